#!/usr/bin/python3
"""Makes the release downloads in BINARY_DIR/release, each with a .sha256
file beside it in the form that `sha256sum -c` reads:

  quorvel-messenger-VERSION-windows-amd64.zip
  quorvel-messenger-VERSION-linux-amd64.zip
  quorvel-messenger-VERSION-linux-arm64.zip
  quorvel-messenger_VERSION_amd64.deb
  quorvel-messenger_VERSION_arm64.deb

Each archive holds one folder of its own name with the program and its
German LIESMICH.txt. The Windows and the Linux ARM64 programs are cross-built
in BINARY_DIR/windows and BINARY_DIR/arm64 with the native build's settings
(BINARY_DIR/release-settings.cmake, a CMake initial cache). Downloads of a
build pinned to the development set-up carry "-dev" in their version (Debian:
"~dev"), and the build says so in one line.

  release.py --source-dir S --binary-dir B --version V --linux-program P
             --settings BINARY_DIR/release-settings.cmake --development-hostkey K
"""
import argparse
import gzip
import hashlib
import ipaddress
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zipfile

PRODUCT = "quorvel-messenger"
MAINTAINER = "QUORVEL <messenger@quorvel.example>"


def development_reasons(endpoint, hostkey, pairing_url, development_hostkey):
    """What ties a build to the development set-up; empty for a release."""
    reasons = []
    host = endpoint.rsplit(":", 1)[0].strip("[]")
    try:
        loopback = ipaddress.ip_address(host).is_loopback
    except ValueError:
        loopback = host == "localhost"
    if loopback:
        reasons.append("QUORVEL_MAILBOX_ENDPOINT=%s" % endpoint)
    if hostkey == development_hostkey:
        reasons.append("the development QUORVEL_MAILBOX_HOSTKEY")
    pairing_host = urllib.parse.urlsplit(pairing_url).hostname or ""
    if pairing_host == "example" or pairing_host.endswith(".example"):
        reasons.append("QUORVEL_PAIRING_URL=%s" % pairing_url)
    return reasons


def build_reasons(settings, development_hostkey):
    """development_reasons of the settings a build was made with."""
    return development_reasons(settings["QUORVEL_MAILBOX_ENDPOINT"], settings["QUORVEL_MAILBOX_HOSTKEY"],
                               settings["QUORVEL_PAIRING_URL"], development_hostkey)


def version_name(version, reasons):
    return version + "-dev" if reasons else version


def debian_version(version):
    """The version as a Debian package carries it: 0.1.1~dev sorts before
    0.1.1."""
    return version.replace("-dev", "~dev")


def run(*command, cwd=None, env=None, capture=False):
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE if capture else None, text=True)
    if done.returncode != 0:
        sys.exit("release: %s failed" % " ".join(command[:3]))
    return done.stdout


def read_settings(path):
    """The values of the initial cache that the native build wrote."""
    settings = {}
    with open(path, encoding="utf-8") as file:
        for match in re.finditer(r'^set\((\w+) "((?:[^"\\]|\\.)*)" CACHE', file.read(), re.M):
            settings[match.group(1)] = re.sub(r"\\(.)", r"\1", match.group(2))
    return settings


def cross_build(source_dir, folder, toolchain, settings_file, extra=()):
    run("cmake", "-S", source_dir, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-C", settings_file,
        "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(source_dir, "cmake", toolchain), *extra, capture=True)
    run("cmake", "--build", folder, "--target", PRODUCT)


def needed_versions(program, prefix):
    """The highest symbol version of one library family that a Linux program
    needs, e.g. GLIBC_2.34."""
    dump = run("readelf", "-V", "-W", program, capture=True)
    found = set(re.findall(r"Name: (%s_[0-9.]+)" % prefix, dump))
    return max(found, key=lambda name: [int(part) for part in name.split("_")[1].split(".")])


def fill(template, values):
    """Fills @NAME@ and makes every title underline as long as its title."""
    with open(template, encoding="utf-8") as file:
        text = file.read()
    for name, value in values.items():
        text = text.replace("@%s@" % name, value)
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        sys.exit("release: %s leaves %s unfilled" % (template, ", ".join(left)))
    lines = text.split("\n")
    for index in range(1, len(lines)):
        if re.fullmatch(r"(=+|-+)", lines[index]) and lines[index - 1]:
            lines[index] = lines[index][0] * len(lines[index - 1])
    return "\n".join(lines)


def write_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    with open(path + ".sha256", "w", encoding="ascii") as file:
        file.write("%s  %s\n" % (digest.hexdigest(), os.path.basename(path)))


def write_zip(path, folder, entries):
    """entries: (name, bytes, mode); written as one folder with the modes
    that unzip restores."""
    stamp = time.localtime()[:6]
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        directory = zipfile.ZipInfo(folder + "/", stamp)
        directory.external_attr = (0o40755 << 16) | 0x10
        archive.writestr(directory, b"")
        for name, data, mode in entries:
            info = zipfile.ZipInfo(folder + "/" + name, stamp)
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            archive.writestr(info, data)
    os.replace(path + ".tmp", path)


def stripped(program, strip):
    with tempfile.TemporaryDirectory() as work:
        copy = os.path.join(work, os.path.basename(program))
        shutil.copyfile(program, copy)
        run(strip, copy)
        with open(copy, "rb") as file:
            return file.read()


def mailbox_text(endpoint, hostkey, reasons):
    """The read-me's paragraph on the mailbox server the program is pinned to."""
    if reasons:
        return ("Dies ist ein Entwicklungsstand, nicht zur Weitergabe: der Messenger ist\n"
                "an den Entwicklungs-Postfachserver %s gebunden, der nur zum\n"
                "Ausprobieren auf dem eigenen Rechner läuft. Sein Hostschlüssel:\n\n"
                "  ssh-ed25519 %s" % (endpoint, hostkey))
    return ("Der Messenger ist an den Postfachserver %s gebunden und nimmt nur\n"
            "dessen Hostschlüssel an:\n\n  ssh-ed25519 %s" % (endpoint, hostkey))


def gzipped(path, data):
    """gzip -9n, as Debian wants its documentation."""
    with open(path, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as file:
            file.write(data)


def debian_package(out_dir, program, architecture, version, settings, source_dir, reasons):
    """Builds PRODUCT_VERSION_ARCH.deb with the program (its bytes) in
    /usr/bin, a desktop entry and the mark as icon; Depends comes from
    dpkg-shlibdeps."""
    deb_version = debian_version(version)
    name = "%s_%s_%s.deb" % (PRODUCT, deb_version, architecture)
    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "root")
        for folder in ("DEBIAN", "usr/bin", "usr/share/applications", "usr/share/icons/hicolor/scalable/apps",
                       "usr/share/doc/" + PRODUCT, "usr/share/man/man1"):
            os.makedirs(os.path.join(root, folder), 0o755)
        with open(os.path.join(root, "usr/bin", PRODUCT), "wb") as file:
            file.write(program)
        shutil.copyfile(os.path.join(source_dir, "ui", "mark.svg"),
                        os.path.join(root, "usr/share/icons/hicolor/scalable/apps", PRODUCT + ".svg"))
        shutil.copyfile(os.path.join(source_dir, "packaging", "debian", PRODUCT + ".desktop"),
                        os.path.join(root, "usr/share/applications", PRODUCT + ".desktop"))
        with open(os.path.join(source_dir, "packaging", "debian", PRODUCT + ".1"), "rb") as page:
            gzipped(os.path.join(root, "usr/share/man/man1", PRODUCT + ".1.gz"), page.read())
        doc = os.path.join(root, "usr/share/doc", PRODUCT)
        shutil.copyfile(os.path.join(source_dir, "packaging", "debian", "copyright"), os.path.join(doc, "copyright"))
        changelog = fill(os.path.join(source_dir, "packaging", "debian", "changelog"),
                         {"VERSION": deb_version, "MAINTAINER": MAINTAINER,
                          "DATE": time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime())})
        gzipped(os.path.join(doc, "changelog.gz"), changelog.encode())

        # dpkg-shlibdeps reads the package names from a debian/control.
        control_dir = os.path.join(work, "shlibs")
        os.makedirs(os.path.join(control_dir, "debian"))
        with open(os.path.join(control_dir, "debian", "control"), "w", encoding="utf-8") as file:
            file.write("Source: %s\nMaintainer: %s\n\nPackage: %s\nArchitecture: any\n"
                       % (PRODUCT, MAINTAINER, PRODUCT))
        environment = dict(os.environ, DEB_HOST_ARCH=architecture)
        if architecture == "arm64":
            environment["DEB_HOST_MULTIARCH"] = "aarch64-linux-gnu"
            environment["DEB_HOST_GNU_TYPE"] = "aarch64-linux-gnu"
        found = run("dpkg-shlibdeps", "-O", "-e", os.path.join(root, "usr/bin", PRODUCT), cwd=control_dir,
                    env=environment, capture=True)
        depends = re.search(r"^shlibs:Depends=(.*)$", found, re.M).group(1)

        size = 0
        sums = []
        for folder, _, files in os.walk(root):
            for entry in sorted(files):
                path = os.path.join(folder, entry)
                relative = os.path.relpath(path, root)
                if relative.startswith("DEBIAN"):
                    continue
                size += os.path.getsize(path)
                with open(path, "rb") as file:
                    sums.append("%s  %s\n" % (hashlib.md5(file.read()).hexdigest(), relative))
        with open(os.path.join(root, "DEBIAN", "md5sums"), "w", encoding="utf-8") as file:
            file.writelines(sorted(sums, key=lambda line: line.split("  ", 1)[1]))
        pinned = settings["QUORVEL_MAILBOX_ENDPOINT"]
        if reasons:
            pinned += " (Entwicklungsstand, nicht zur Weitergabe)"
        control = fill(os.path.join(source_dir, "packaging", "debian", "control"),
                       {"PACKAGE": PRODUCT, "VERSION": deb_version, "ARCHITECTURE": architecture,
                        "MAINTAINER": MAINTAINER, "INSTALLED_SIZE": str((size + 1023) // 1024),
                        "DEPENDS": depends, "PINNED": pinned})
        with open(os.path.join(root, "DEBIAN", "control"), "w", encoding="utf-8") as file:
            file.write(control)
        for folder, folders, files in os.walk(root):
            for entry in folders:
                os.chmod(os.path.join(folder, entry), 0o755)
            for entry in files:
                path = os.path.join(folder, entry)
                os.chmod(path, 0o755 if entry == PRODUCT and folder.endswith("usr/bin") else 0o644)
        os.chmod(root, 0o755)
        run("dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, os.path.join(out_dir, name), capture=True)
    return os.path.join(out_dir, name)


def build(args):
    settings = read_settings(args.settings)
    reasons = build_reasons(settings, args.development_hostkey)
    version = version_name(args.version, reasons)
    if reasons:
        print("Development downloads (version %s), pinned to the development set-up by %s; a release sets "
              "QUORVEL_MAILBOX_ENDPOINT, QUORVEL_MAILBOX_HOSTKEY and QUORVEL_PAIRING_URL"
              % (version, ", ".join(reasons)), flush=True)

    source = args.source_dir
    windows_dir = os.path.join(args.binary_dir, "windows")
    arm64_dir = os.path.join(args.binary_dir, "arm64")
    cross_build(source, windows_dir, "mingw-w64.cmake", args.settings,
                ["-DQUORVEL_SODIUM_MINGW=" + os.path.join(args.binary_dir, "libsodium-mingw")])
    cross_build(source, arm64_dir, "aarch64-linux-gnu.cmake", args.settings)

    out_dir = os.path.join(args.binary_dir, "release")
    os.makedirs(out_dir, exist_ok=True)
    for stale in os.listdir(out_dir):
        if stale.startswith(PRODUCT):
            os.remove(os.path.join(out_dir, stale))

    common = {"VERSION": version, "MAILBOX": mailbox_text(settings["QUORVEL_MAILBOX_ENDPOINT"],
                                                          settings["QUORVEL_MAILBOX_HOSTKEY"], reasons),
              "PAIRING_URL": settings["QUORVEL_PAIRING_URL"]}
    platforms = (
        ("windows-amd64", os.path.join(windows_dir, PRODUCT + ".exe"), "x86_64-w64-mingw32-strip",
         "LIESMICH-windows.txt", {}),
        ("linux-amd64", args.linux_program, "strip", "LIESMICH-linux.txt", {"ARCH": "x86-64"}),
        ("linux-arm64", os.path.join(arm64_dir, PRODUCT), "aarch64-linux-gnu-strip", "LIESMICH-linux.txt",
         {"ARCH": "ARM64"}),
    )
    programs = {}
    for platform, program, strip, readme, values in platforms:
        folder = "%s-%s-%s" % (PRODUCT, version, platform)
        data = stripped(program, strip)
        values = dict(common, ARCHIVE=folder + ".zip", **values)
        if platform.startswith("linux"):
            glibc = needed_versions(program, "GLIBC")
            values["GLIBC"] = "%s (%s)" % (glibc.split("_")[1], glibc)
            values["GLIBCXX"] = needed_versions(program, "GLIBCXX")
        text = fill(os.path.join(source, "packaging", readme), values)
        if platform.startswith("windows"):
            text = text.replace("\n", "\r\n")
        path = os.path.join(out_dir, folder + ".zip")
        write_zip(path, folder, [(os.path.basename(program), data, 0o755), ("LIESMICH.txt", text.encode(), 0o644)])
        write_sha256(path)
        print(path, flush=True)
        programs[platform] = data

    for platform, architecture in (("linux-amd64", "amd64"), ("linux-arm64", "arm64")):
        path = debian_package(out_dir, programs[platform], architecture, version, settings, source, reasons)
        write_sha256(path)
        print(path, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--source-dir", "--binary-dir", "--version", "--linux-program", "--settings",
                   "--development-hostkey"):
        parser.add_argument(option, required=True)
    build(parser.parse_args())


if __name__ == "__main__":
    main()
