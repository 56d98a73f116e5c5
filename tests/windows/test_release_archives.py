"""The release archives: made by the documented build target, checked with
sha256sum, unpacked as a user would, and each program started from its
unpacked folder (the Windows one under wine, where the real profile check
refuses the profile, as wine keeps no access lists)."""
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest
import zipfile

from wine import KEY_REFUSED, URL_PATTERN, Prefix

VERSION = "0.1.1"
PROGRAMS = {"windows-amd64": "quorvel-messenger.exe", "linux-amd64": "quorvel-messenger"}


def unpack(archive, into):
    """Unpacks with the modes that the archive records, as unzip does."""
    with zipfile.ZipFile(archive) as zipped:
        for entry in zipped.infolist():
            path = zipped.extract(entry, into)
            mode = entry.external_attr >> 16
            if mode and not entry.is_dir():
                os.chmod(path, stat.S_IMODE(mode))


class ReleaseArchivesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build = os.environ["QUORVEL_BUILD_DIR"]
        subprocess.run(["cmake", "--build", build, "--target", "archives"], check=True, capture_output=True,
                       timeout=900)
        cls.release = os.path.join(build, "release")
        cls.unpacked = tempfile.mkdtemp(prefix="quorvel-archives-")
        cls.addClassCleanup(shutil.rmtree, cls.unpacked, True)

    def folder(self, platform):
        name = "quorvel-messenger-%s-%s" % (VERSION, platform)
        archive = os.path.join(self.release, name + ".zip")
        done = subprocess.run(["sha256sum", "-c", name + ".zip.sha256"], cwd=self.release, capture_output=True,
                              text=True)
        self.assertEqual((done.returncode, done.stdout), (0, name + ".zip: OK\n"))
        unpack(archive, self.unpacked)
        folder = os.path.join(self.unpacked, name)
        self.assertEqual(sorted(os.listdir(folder)), sorted(["LIESMICH.txt", PROGRAMS[platform]]))
        with open(os.path.join(folder, "LIESMICH.txt"), encoding="utf-8") as file:
            readme = file.read()
        for needed in ("QUORVEL-Messenger", "-headless", "2343", "2342", "Kopplungsseite", VERSION):
            self.assertIn(needed, readme)
        return folder

    def test_linux_archive_starts_from_its_folder(self):
        folder = self.folder("linux-amd64")
        program = os.path.join(folder, "quorvel-messenger")
        self.assertTrue(os.access(program, os.X_OK))
        config = tempfile.mkdtemp(prefix="quorvel-config-")
        self.addCleanup(shutil.rmtree, config, True)
        process = subprocess.Popen(["./quorvel-messenger", "-headless"], cwd=folder, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=dict(os.environ, XDG_CONFIG_HOME=config))
        try:
            self.assertRegex(process.stdout.readline().decode().rstrip("\n"), URL_PATTERN)
            self.assertTrue(os.path.isfile(os.path.join(config, "QUORVEL-Messenger", "identity")))
        finally:
            process.send_signal(signal.SIGINT)
            self.assertEqual(process.wait(20), 0)
            process.stdout.close()
            process.stderr.close()

    def test_windows_archive_starts_from_its_folder_under_wine(self):
        folder = self.folder("windows-amd64")
        prefix = Prefix()
        self.addCleanup(prefix.close)
        self.assertEqual(prefix.run(os.path.join(folder, "quorvel-messenger.exe"), "-headless", cwd=folder),
                         (0, KEY_REFUSED + "\n", ""))
        self.assertEqual(os.listdir(prefix.profile), [])


if __name__ == "__main__":
    unittest.main()
