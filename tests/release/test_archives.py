"""The release archives as a user meets them: made by the archives target
(the test release_downloads), checked with sha256sum, unpacked, read and
started from their folders: Linux x64 natively, Linux ARM64 under qemu, and
Windows under wine, where the real profile check refuses the profile, as
wine keeps no access lists."""
import os
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest
import unicodedata
import zipfile

from release_files import QEMU, RELEASE_DIR, development_build, settings, sha256_checks, started_headless, version
import release  # noqa: E402  (on the path by release_files)
from test_windows_program import SYSTEM_DLLS, imported_dlls
from wine import KEY_REFUSED, Prefix

PROGRAMS = {"windows-amd64": "quorvel-messenger.exe", "linux-amd64": "quorvel-messenger",
            "linux-arm64": "quorvel-messenger"}


def unpack(archive, into):
    """Unpacks with the modes that the archive records, as unzip does."""
    with zipfile.ZipFile(archive) as zipped:
        for entry in zipped.infolist():
            path = zipped.extract(entry, into)
            mode = entry.external_attr >> 16
            if mode and not entry.is_dir():
                os.chmod(path, stat.S_IMODE(mode))


def width(line):
    """Characters as a monospaced read-me shows them."""
    return len(unicodedata.normalize("NFC", line))


def resource(program, kind):
    """One resource of a Windows program, raw, as wrestool extracts it."""
    return subprocess.run(["wrestool", "--extract", "--raw", "--type=%d" % kind, program], capture_output=True,
                          check=True).stdout


class ArchivesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.version = version()
        cls.settings = settings()
        cls.unpacked = tempfile.mkdtemp(prefix="quorvel-archives-")
        cls.addClassCleanup(shutil.rmtree, cls.unpacked, True)
        cls.folders = {}
        for platform in PROGRAMS:
            name = "quorvel-messenger-%s-%s" % (cls.version, platform)
            unpack(os.path.join(RELEASE_DIR, name + ".zip"), cls.unpacked)
            cls.folders[platform] = os.path.join(cls.unpacked, name)

    def readme(self, platform):
        with open(os.path.join(self.folders[platform], "LIESMICH.txt"), "rb") as file:
            raw = file.read()
        if platform.startswith("windows"):
            self.assertNotRegex(raw, rb"[^\r]\n", "Windows read-me with bare line feeds")
        else:
            self.assertNotIn(b"\r", raw)
        return raw.decode("utf-8").replace("\r\n", "\n")

    def test_each_archive_is_one_folder_with_the_program_and_its_readme(self):
        names = sorted(os.listdir(RELEASE_DIR))
        for platform, program in PROGRAMS.items():
            with self.subTest(platform=platform):
                name = "quorvel-messenger-%s-%s.zip" % (self.version, platform)
                self.assertIn(name, names)
                sha256_checks(self, name)
                folder = os.path.basename(self.folders[platform])
                with zipfile.ZipFile(os.path.join(RELEASE_DIR, name)) as zipped:
                    self.assertEqual(sorted(zipped.namelist()),
                                     sorted([folder + "/", folder + "/LIESMICH.txt", folder + "/" + program]))
                self.assertTrue(os.access(os.path.join(self.folders[platform], program), os.X_OK))
        # Development builds never carry a release's names.
        self.assertEqual(development_build(), all("-dev-" in n or "~dev_" in n for n in names))

    def test_every_program_is_pinned_like_the_native_build(self):
        # The cross builds take over the native build's settings, seen with
        # strings as anyone can see them.
        values = [self.settings[name].encode() for name in
                  ("QUORVEL_MAILBOX_ENDPOINT", "QUORVEL_MAILBOX_HOSTKEY", "QUORVEL_PAIRING_URL")]
        for platform, program in PROGRAMS.items():
            with self.subTest(platform=platform):
                with open(os.path.join(self.folders[platform], program), "rb") as file:
                    data = file.read()
                for value in values:
                    self.assertIn(value, data)

    def test_readmes_in_the_words_of_the_page(self):
        endpoint, key = self.settings["QUORVEL_MAILBOX_ENDPOINT"], self.settings["QUORVEL_MAILBOX_HOSTKEY"]
        for platform in PROGRAMS:
            with self.subTest(platform=platform):
                text = self.readme(platform)
                lines = text.split("\n")
                self.assertIn(self.version, lines[0])
                for above, line in zip(lines, lines[1:]):
                    if re.fullmatch(r"=+|-+", line):
                        self.assertEqual(len(line), width(above), above)
                flat = " ".join(text.split())
                self.assertIn(endpoint, flat)
                self.assertIn(key, flat.replace(" ", ""))
                self.assertEqual(development_build(), "Entwicklungsstand" in flat)
                self.assertIn(self.settings["QUORVEL_PAIRING_URL"], flat)
                for word in ("Gerätekennung", "„Mein Gerät“", "Kontaktkarte", "QUORVEL-Messenger", "-headless",
                             "2343", "2342", "Kopplungsseite", "neuen Gerätekennung"):
                    self.assertIn(word, flat)
                for formal in ("Geräte-ID", "Gerätebereich", "repariert nichts"):
                    self.assertNotIn(formal, flat)
                self.assertNotRegex(flat, r"\b(Sie|Ihnen|Ihre?[mnrs]?)\b")
                self.assertIn("quorvel-messenger-%s-%s.zip.sha256" % (self.version, platform), flat)

    def test_windows_readme_in_windows_terms(self):
        flat = " ".join(self.readme("windows-amd64").split())
        for phrase in ("ab Windows 10 (64 Bit)", "symbolische Verknüpfung", "Verzeichnisverbindung", "SmartScreen",
                       "„Weitere Informationen“", "„Trotzdem ausführen“", "in einem Terminal",
                       "indem du das Konsolenfenster schließt", "Get-FileHash", "-eq"):
            self.assertIn(phrase, flat)

    def test_linux_readmes_name_the_least_libraries_their_program_needs(self):
        for platform in ("linux-amd64", "linux-arm64"):
            with self.subTest(platform=platform):
                flat = " ".join(self.readme(platform).split())
                program = os.path.join(self.folders[platform], "quorvel-messenger")
                for family in ("GLIBC", "GLIBCXX"):
                    named = set(re.findall(r"\b%s_[0-9.]*[0-9]" % family, flat))
                    self.assertEqual(named, {release.needed_versions(program, family)})

    def test_linux_archives_start_from_their_folders(self):
        for platform, runner in (("linux-amd64", ()), ("linux-arm64", (QEMU,))):
            with self.subTest(platform=platform):
                folder = self.folders[platform]
                config = tempfile.mkdtemp(prefix="quorvel-config-")
                self.addCleanup(shutil.rmtree, config, True)
                with started_headless(self, [*runner, "./quorvel-messenger"], config, cwd=folder):
                    self.assertTrue(os.path.isfile(os.path.join(config, "QUORVEL-Messenger", "identity")))

    def test_windows_archive_starts_from_its_folder_under_wine(self):
        folder = self.folders["windows-amd64"]
        prefix = Prefix()
        self.addCleanup(prefix.close)
        self.assertEqual(prefix.run(os.path.join(folder, "quorvel-messenger.exe"), "-headless", cwd=folder),
                         (0, KEY_REFUSED + "\n", ""))
        self.assertEqual(os.listdir(prefix.profile), [])

    def test_windows_program_has_the_mark_as_icon_and_its_version(self):
        program = os.path.join(self.folders["windows-amd64"], "quorvel-messenger.exe")
        icons = tempfile.mkdtemp(prefix="quorvel-icon-")
        self.addCleanup(shutil.rmtree, icons, True)
        subprocess.run(["wrestool", "--extract", "--type=14", "--output=" + icons, program], check=True)
        [icon] = os.listdir(icons)
        listed = subprocess.run(["icotool", "--list", os.path.join(icons, icon)], capture_output=True, text=True,
                                check=True).stdout
        sizes = {int(size) for size in re.findall(r"--width=(\d+)", listed)}
        self.assertLessEqual({16, 32, 48, 256}, sizes)

        info = resource(program, 16)
        fixed = info.index(struct.pack("<I", 0xFEEF04BD))
        file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", info, fixed + 8)
        numbers = tuple(int(part) for part in os.environ["QUORVEL_VERSION"].split("."))
        for high, low in ((file_ms, file_ls), (product_ms, product_ls)):
            self.assertEqual((high >> 16, high & 0xFFFF, low >> 16), numbers)
        strings = dict(re.findall(r"(\w+)\x00+([^\x00]+)", info.decode("utf-16-le", "replace")))
        self.assertEqual(strings.get("ProductName"), "QUORVEL Messenger")
        self.assertEqual(strings.get("CompanyName"), "QUORVEL")
        self.assertEqual(strings.get("ProductVersion"), os.environ["QUORVEL_VERSION"])
        self.assertEqual(strings.get("OriginalFilename"), "quorvel-messenger.exe")
        self.assertLessEqual(imported_dlls(program), SYSTEM_DLLS)


if __name__ == "__main__":
    unittest.main()
