"""The Debian packages of the archives target: their fields and files, a
Depends that names the package of every shared library the program needs,
lintian without errors, and each package installed by dpkg into a fresh root
that the test makes (its package database a copy of this machine's, so that
dpkg checks Depends against real packages), the program started from there
(the arm64 one under qemu)."""
import configparser
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from release_files import QEMU, RELEASE_DIR, settings, sha256_checks, started_headless, version
import release  # noqa: E402  (on the path by release_files)

ARCHITECTURES = {"amd64": ("x86_64-linux-gnu", ()), "arm64": ("aarch64-linux-gnu", (QEMU,))}


def deb_name(architecture):
    return "quorvel-messenger_%s_%s.deb" % (release.debian_version(version()), architecture)


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], capture_output=True, text=True, check=True).stdout


def needed_libraries(program):
    dump = subprocess.run(["readelf", "-d", "-W", program], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dump)


def owner(library, triplet, architecture):
    """The package that holds a shared library of one architecture here."""
    for folder in ("/usr/lib/" + triplet, "/lib/" + triplet):
        path = os.path.join(folder, library)
        if os.path.exists(path):
            found = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
            if found.returncode == 0:
                return found.stdout.split(":")[0]
    raise AssertionError("no package holds %s for %s" % (library, architecture))


class DebianPackagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quorvel-deb-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)

    def unpacked(self, architecture):
        folder = os.path.join(self.work, "unpacked-" + architecture)
        if not os.path.isdir(folder):
            dpkg_deb("--extract", os.path.join(RELEASE_DIR, deb_name(architecture)), folder)
        return folder

    def test_fields_files_and_desktop_entry(self):
        for architecture in ARCHITECTURES:
            with self.subTest(architecture=architecture):
                name = deb_name(architecture)
                sha256_checks(self, name)
                deb = os.path.join(RELEASE_DIR, name)
                info = dpkg_deb("--info", deb)
                fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", info, re.M))
                self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                                 ("quorvel-messenger", release.debian_version(version()), architecture))
                self.assertIn(settings()["QUORVEL_MAILBOX_ENDPOINT"], info)
                listing = dpkg_deb("--contents", deb).splitlines()
                contents = {line.split()[5].lstrip(".") for line in listing}
                for path in ("/usr/bin/quorvel-messenger", "/usr/share/applications/quorvel-messenger.desktop",
                             "/usr/share/icons/hicolor/scalable/apps/quorvel-messenger.svg",
                             "/usr/share/doc/quorvel-messenger/copyright"):
                    self.assertIn(path, contents)
                for line in listing:
                    self.assertIn(" root/root ", line)

                path = os.path.join(self.unpacked(architecture), "usr/share/applications/quorvel-messenger.desktop")
                entry = configparser.ConfigParser(interpolation=None)
                entry.optionxform = str
                entry.read(path, encoding="utf-8")
                desktop = entry["Desktop Entry"]
                self.assertEqual((desktop["Type"], desktop["Exec"], desktop["Icon"], desktop["Terminal"]),
                                 ("Application", "quorvel-messenger", "quorvel-messenger", "true"))
                self.assertEqual(desktop["Name"], "QUORVEL Messenger")
                self.assertIn("über das Postfach", desktop["Comment"])
                result = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
                self.assertEqual((result.returncode, result.stdout), (0, ""))

    def test_depends_names_the_package_of_every_shared_library(self):
        for architecture, (triplet, _) in ARCHITECTURES.items():
            with self.subTest(architecture=architecture):
                depends = dpkg_deb("--field", os.path.join(RELEASE_DIR, deb_name(architecture)), "Depends")
                named = {part.split()[0] for part in depends.split(",")}
                program = os.path.join(self.unpacked(architecture), "usr/bin/quorvel-messenger")
                libraries = needed_libraries(program)
                self.assertIn("libsodium.so.23", libraries)
                self.assertIn("libgcrypt.so.20", libraries)
                self.assertEqual({owner(library, triplet, architecture) for library in libraries}, named)

    def test_lintian_finds_no_error(self):
        for architecture in ARCHITECTURES:
            with self.subTest(architecture=architecture):
                done = subprocess.run(["lintian", "--fail-on", "error", "--allow-root",
                                       os.path.join(RELEASE_DIR, deb_name(architecture))],
                                      capture_output=True, text=True, timeout=300)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertNotRegex(done.stdout, r"(?m)^E: ")

    def test_installs_into_a_fresh_root_and_starts_from_there(self):
        for architecture, (_, runner) in ARCHITECTURES.items():
            with self.subTest(architecture=architecture):
                root = os.path.join(self.work, "root-" + architecture)
                admin = os.path.join(root, "var/lib/dpkg")
                for folder in ("info", "updates", "triggers"):
                    os.makedirs(os.path.join(admin, folder))
                shutil.copyfile("/var/lib/dpkg/status", os.path.join(admin, "status"))
                shutil.copyfile("/var/lib/dpkg/arch", os.path.join(admin, "arch"))
                done = subprocess.run(["dpkg", "--root=" + root, "--force-script-chrootless", "--install",
                                       os.path.join(RELEASE_DIR, deb_name(architecture))],
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                listed = subprocess.run(["dpkg", "--root=" + root, "--listfiles", "quorvel-messenger"],
                                        capture_output=True, text=True, check=True).stdout
                self.assertIn("/usr/bin/quorvel-messenger", listed.split())

                config = os.path.join(self.work, "config-" + architecture)
                with started_headless(self, [*runner, os.path.join(root, "usr/bin/quorvel-messenger")], config):
                    pass


if __name__ == "__main__":
    unittest.main()
