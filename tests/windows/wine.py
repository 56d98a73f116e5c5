"""Runs the Windows programs under wine, each test file in one prefix of its
own that it makes, boots once and removes at the end."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))

from messenger import URL_PATTERN, Messenger  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
PROGRAMS = os.environ.get("QUORVEL_WINDOWS_PROGRAMS", "")
RELEASE = os.path.join(PROGRAMS, "quorvel-messenger.exe")
STANDIN = os.path.join(PROGRAMS, "quorvel-messenger-standin.exe")
KEY_REFUSED = "Geräteschlüssel im privaten Profil nicht verfügbar."


class Prefix:
    """A booted wine prefix under a temporary folder."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="quorvel-wine-", dir=os.environ.get("QUORVEL_WINE_ROOT"))
        self.path = os.path.join(self.root, "prefix")
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all")
        try:
            subprocess.run([WINE, "wineboot", "-i"], env=self.env, capture_output=True, timeout=120, check=True)
            roaming = [p for p in glob.glob(os.path.join(self.path, "drive_c", "users", "*", "AppData", "Roaming"))
                       if os.sep + "Public" + os.sep not in p]
            assert len(roaming) == 1, roaming
            self.appdata = roaming[0]
        except BaseException:
            self.close()
            raise

    @property
    def profile(self):
        return os.path.join(self.appdata, "QUORVEL-Messenger")

    def reset_profile(self):
        shutil.rmtree(self.profile, ignore_errors=True)
        for stale in glob.glob(self.profile + ".*"):
            os.remove(stale)

    def popen(self, program, *args, env=None, cwd=None):
        environment = dict(self.env)
        environment.update(env or {})
        return subprocess.Popen([WINE, program, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=environment, cwd=cwd or self.root)

    def run(self, program, *args, env=None, cwd=None, timeout=60):
        """Runs a program to its end; returns (status, stdout, stderr) with
        the console's line ends as on Linux."""
        process = self.popen(program, *args, env=env, cwd=cwd)
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            raise
        return process.returncode, out.decode().replace("\r\n", "\n"), err.decode().replace("\r\n", "\n")

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True, timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)


class PrefixTestCase(unittest.TestCase):
    """Tests that share one prefix per class and start each with no profile."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = Prefix()
        cls.addClassCleanup(cls.prefix.close)

    def setUp(self):
        self.prefix.reset_profile()


class WindowsMessenger:
    """One running Windows instance under wine, driven like the Linux one."""

    def __init__(self, prefix, program=STANDIN, args=("-headless",), env=None, cwd=None):
        self.prefix = prefix
        self.profile = prefix.profile
        self.process = prefix.popen(program, *args, env=env, cwd=cwd)

    def start(self):
        line = self.process.stdout.readline().decode().replace("\r\n", "\n").rstrip("\n")
        match = URL_PATTERN.match(line)
        if not match:
            self.stop()
            raise AssertionError("unexpected first line: %r" % line)
        self.url = line
        self.address, self.port, self.token = match.group(1), int(match.group(2)), match.group(3)
        return self

    # The page host is reached over real loopback sockets, as from Linux.
    request = Messenger.request
    action_headers = Messenger.action_headers
    rpc = Messenger.rpc

    def interrupt(self, timeout=20):
        """Ctrl+C: wine turns SIGINT into the console's CTRL_C_EVENT."""
        self.process.send_signal(2)
        return self.process.wait(timeout)

    def stop(self):
        if self.process.poll() is None:
            try:
                self.interrupt()
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()
