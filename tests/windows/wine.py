"""Runs the Windows programs under wine, each test file in one prefix of its
own that it makes, boots once and removes at the end."""
import glob
import io
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))

from messenger import URL_PATTERN, Messenger  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
PROGRAMS = os.environ.get("QUORVEL_WINDOWS_PROGRAMS", "")
RELEASE = os.path.join(PROGRAMS, "quorvel-messenger.exe")
STANDIN = os.path.join(PROGRAMS, "quorvel-messenger-standin.exe")
KEY_REFUSED = "Geräteschlüssel im privaten Profil nicht verfügbar."
RUNNING = "Der Messenger läuft bereits mit diesem Profil."
# With console fix-me messages on, wine's own handler tells when it ends a
# process on Ctrl+C; it runs only when the program has no handler of its own,
# and it also ends the process with status 0.
INTERRUPT_DEBUG = "-all,fixme+console"
WINE_DEFAULT_HANDLER = "default_ctrl_handler"
TERMINAL_CONTROL = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


# Under load, wine itself sometimes reports "wine client error:<thread>: "
# for a thread whose call to the wine server was cut off because its process
# was ending, and the thread is ended in the middle of the line. It comes from
# wine's exit, not from the program, and is taken out of what the program wrote.
WINE_EXIT_RACE = re.compile(r"wine client error:[0-9a-f]+: [^\n]*\n?")


def without_exit_race(err):
    return WINE_EXIT_RACE.sub("", err)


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
        err = without_exit_race(err.decode())
        return process.returncode, out.decode().replace("\r\n", "\n"), err.replace("\r\n", "\n")

    def run_on_terminal(self, program, *args, timeout=60):
        """Runs a program with a terminal as its console; returns (status,
        the text it showed without the terminal's control sequences)."""
        master, slave = os.openpty()
        try:
            process = subprocess.Popen([WINE, program, *args], stdin=slave, stdout=slave, stderr=slave,
                                       env=dict(self.env, LANG="C.UTF-8"), cwd=self.root, start_new_session=True)
        finally:
            os.close(slave)
        shown = b""
        try:
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                ready, _, _ = select.select([master], [], [], 0.2)
                if not ready:
                    if process.poll() is not None:
                        break
                    continue
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal closed with the program
                    break
                if not chunk:
                    break
                shown += chunk
            status = process.wait(10)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait(10)
            os.close(master)
        return status, TERMINAL_CONTROL.sub(b"", shown).decode("utf-8", "replace").replace("\r", "")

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
        self.process = prefix.popen(program, *args, env=dict({"WINEDEBUG": INTERRUPT_DEBUG}, **(env or {})), cwd=cwd)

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
        """Ctrl+C: wine turns SIGINT into the console's CTRL_C_EVENT. Our
        handler must take it; wine's own would end the process as well."""
        self.process.send_signal(2)
        status = self.process.wait(timeout)
        # What the program wrote stays readable for the caller.
        err = self.process.stderr.read()
        self.process.stderr.close()
        self.process.stderr = io.BytesIO(err)
        if WINE_DEFAULT_HANDLER.encode() in err:
            raise AssertionError("wine's default handler took Ctrl+C: %r" % err[:300])
        return status

    def stop(self):
        if self.process.poll() is None:
            try:
                self.interrupt()
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()
