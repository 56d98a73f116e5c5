"""Start-up and shutdown of the real program: console lines, exit statuses,
the listener, the device key across starts, refusals of a broken profile."""
import base64
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from messenger import BINARY, Messenger, URL_PATTERN, run_once

KEY_REFUSED = "Geräteschlüssel im privaten Profil nicht verfügbar.\n"
RUNNING = "Der Messenger läuft bereits mit diesem Profil.\n"


def wait_for_line(path):
    """The text of a file that a helper script writes, once its line is
    complete (10 s at most); empty when the file never came."""
    for _ in range(200):
        if os.path.exists(path):
            with open(path) as file:
                text = file.read()
            if text.endswith("\n"):
                return text
        time.sleep(0.05)
    return ""


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.config = tempfile.mkdtemp(prefix="quorvel-test-")
        self.addCleanup(shutil.rmtree, self.config, True)

    def test_options(self):
        usage = "Usage of %s:\n  -headless\n    \tLokale Adresse statt Browserstart anzeigen\n" % BINARY
        cases = [
            (["-h"], 0, usage),
            (["--help"], 0, usage),
            (["-x"], 2, "flag provided but not defined: -x\n" + usage),
            (["--headless=maybe"], 2, 'invalid boolean value "maybe" for -headless: parse error\n' + usage),
            (["---headless"], 2, "bad flag syntax: ---headless\n" + usage),
        ]
        for args, status, stderr in cases:
            with self.subTest(args):
                self.assertEqual(run_once(self.config, args), (status, "", stderr))
        self.assertFalse(os.path.exists(os.path.join(self.config, "QUORVEL-Messenger")))

    def test_no_configuration_folder(self):
        env = {"XDG_CONFIG_HOME": "relative/config", "HOME": ""}
        self.assertEqual(run_once(None, env=env), (0, "Kein privater Profilordner.\n", ""))

    def test_headless_forms_and_stop_words(self):
        for args in (["-headless"], ["--headless"], ["-headless=true"], ["-headless", "extra", "-x"]):
            with self.subTest(args):
                m = Messenger(config=self.config, args=args).start()
                m.stop()
                self.assertEqual(m.process.returncode, 0)


REFRESH = re.compile(r'<meta http-equiv="refresh" content="0;url=(http://[^"]+)">')


class BrowserStartTest(unittest.TestCase):
    """The browser gets a private forwarding file, never the URL with its
    token on a command line; a failed start, also one that the opener reports
    only by its exit status, shows the URL instead."""

    def setUp(self):
        self.config = tempfile.mkdtemp(prefix="quorvel-test-")
        self.addCleanup(shutil.rmtree, self.config, True)
        self.home = tempfile.mkdtemp(prefix="quorvel-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.tools = tempfile.mkdtemp(prefix="quorvel-path-")
        self.addCleanup(shutil.rmtree, self.tools, True)

    def start(self, opener_status=0, home=None, runtime=None, path=None):
        """Runs the program with a fake xdg-open that records what it got."""
        opener = os.path.join(self.tools, "xdg-open")
        with open(opener, "w") as file:
            # exec: the signal state is read in the opener's own process, not
            # in the shell while it waits for a child.
            file.write('#!/bin/sh\nt="%s"\nprintf "%%s\\n" "$@" > "$t/args"\ncat "$1" > "$t/page"\n'
                       'stat -c "%%a %%u" "$1" "$(dirname "$1")" > "$t/modes"\n'
                       'tr "\\0" "\\n" < /proc/self/environ > "$t/environ"\n'
                       'if [ %d -ne 0 ]; then echo > "$t/signals"; exit %d; fi\n'
                       'exec grep -E "^Sig(Blk|Ign)" /proc/self/status > "$t/signals"\n'
                       % (self.tools, opener_status, opener_status))
        os.chmod(opener, 0o755)
        env = {"HOME": self.home if home is None else home, "PATH": path or self.tools + os.pathsep + os.environ["PATH"]}
        if runtime is not None:
            env["XDG_RUNTIME_DIR"] = runtime
        else:
            env["XDG_RUNTIME_DIR"] = ""
        m = Messenger(config=self.config, args=(), env=env)
        self.addCleanup(m.stop)
        # A program that never prints the URL it owes must not hang the test.
        watchdog = threading.Timer(30, m.process.kill)
        watchdog.start()
        self.addCleanup(watchdog.cancel)
        return m

    def opened(self):
        """What the opener got: (arguments, page, modes, environment)."""
        wait_for_line(os.path.join(self.tools, "signals"))
        def read(name):
            with open(os.path.join(self.tools, name)) as file:
                return file.read()
        return read("args").splitlines(), read("page"), read("modes").split(), read("environ")

    def finish(self, m):
        m.process.send_signal(signal.SIGINT)
        self.assertEqual(m.process.wait(10), 0)
        return m.process.stdout.read().decode(), m.process.stderr.read().decode()

    def test_forwarding_file_is_private_and_goes_after_the_first_call(self):
        m = self.start()
        args, page, modes, environment = self.opened()
        self.assertEqual(len(args), 1)
        forwarding = args[0]
        folder = os.path.dirname(forwarding)
        # A folder of its own right in the home, not hidden, so that a
        # confined browser may read it too.
        self.assertEqual(os.path.dirname(folder), self.home)
        self.assertTrue(os.path.basename(folder).startswith("quorvel-start-"))
        self.assertTrue(forwarding.endswith(".html"))
        self.assertEqual(modes, ["600", str(os.getuid()), "700", str(os.getuid())])
        url = REFRESH.search(page).group(1)
        match = URL_PATTERN.match(url)
        self.assertIsNotNone(match, page)
        self.assertIn('<a href="%s">' % url, page)
        m.address, m.port, m.token = match.group(1), int(match.group(2)), match.group(3)
        # The token is on no command line and in no environment.
        self.assertNotIn(m.token, "".join(args) + environment)
        with open("/proc/%d/cmdline" % m.process.pid, "rb") as file:
            self.assertNotIn(m.token.encode(), file.read())
        with open(os.path.join(self.tools, "signals")) as file:
            blocked = int(file.readline().split()[1], 16)
            ignored = int(file.readline().split()[1], 16)
        # The browser gets neither a blocked interrupt nor an ignored SIGPIPE.
        self.assertEqual(blocked & (1 << (signal.SIGINT - 1)), 0)
        self.assertEqual(ignored & (1 << (signal.SIGPIPE - 1)), 0)

        self.assertTrue(os.path.exists(forwarding))
        status, _, _ = m.request("GET", "/index.html")
        self.assertEqual(status, 200)
        self.assertTrue(os.path.exists(forwarding))  # the page has not called yet
        self.assertTrue(m.rpc({"action": "device"})["ok"])
        self.assertFalse(os.path.exists(folder))
        self.assertEqual(self.finish(m), ("", ""))

    def test_forwarding_file_goes_at_exit(self):
        m = self.start()
        args, _, _, _ = self.opened()
        self.assertTrue(os.path.exists(args[0]))
        self.assertEqual(self.finish(m), ("", ""))
        self.assertEqual(os.listdir(self.home), [])

    def test_a_home_that_others_can_write_gets_no_forwarding_file(self):
        # Another user could swap the folder for his own between our writing
        # and the browser's reading: the URL is printed instead.
        os.chmod(self.home, 0o777)
        m = self.start().start()  # the URL is the first line
        self.assertFalse(os.path.exists(os.path.join(self.tools, "args")))
        self.assertEqual(os.listdir(self.home), [])
        self.assertEqual(self.finish(m), ("", ""))
        # With the sticky bit nobody can rename our entries: the file goes there.
        os.chmod(self.home, 0o1777)
        m = self.start()
        args, _, _, _ = self.opened()
        self.assertEqual(os.path.dirname(os.path.dirname(args[0])), self.home)
        self.assertEqual(self.finish(m), ("", ""))

    def test_terminate_and_hangup_end_like_the_interrupt(self):
        for ending in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=ending.name):
                if os.path.exists(os.path.join(self.tools, "signals")):
                    os.remove(os.path.join(self.tools, "signals"))
                m = self.start()
                args, _, _, _ = self.opened()
                self.assertTrue(os.path.exists(args[0]))
                m.process.send_signal(ending)
                self.assertEqual(m.process.wait(10), 0)
                self.assertEqual(os.listdir(self.home), [])

    def test_folders_of_killed_starts_are_removed_at_the_next(self):
        # Each start finds the folder that the killed one before it left.
        for _ in range(3):
            if os.path.exists(os.path.join(self.tools, "signals")):
                os.remove(os.path.join(self.tools, "signals"))
            m = self.start()
            args, _, _, _ = self.opened()
            self.assertEqual(os.listdir(self.home), [os.path.basename(os.path.dirname(args[0]))])
            m.process.kill()
            m.process.wait(10)
        os.remove(os.path.join(self.tools, "signals"))
        m = self.start()
        self.opened()
        self.assertEqual(self.finish(m), ("", ""))
        self.assertEqual(os.listdir(self.home), [])

    def test_runtime_folder_when_the_home_takes_nothing(self):
        runtime = tempfile.mkdtemp(prefix="quorvel-runtime-")
        self.addCleanup(shutil.rmtree, runtime, True)
        m = self.start(home="/nonexistent/home", runtime=runtime)
        args, _, _, _ = self.opened()
        self.assertEqual(os.path.dirname(os.path.dirname(args[0])), runtime)
        self.assertEqual(self.finish(m), ("", ""))
        self.assertEqual(os.listdir(runtime), [])

    def test_failed_starts_print_the_url(self):
        empty = tempfile.mkdtemp(prefix="quorvel-path-")
        self.addCleanup(shutil.rmtree, empty, True)
        cases = [
            ("opener ends with status 3", dict(opener_status=3), True),
            ("no opener on the path", dict(path=empty), False),
            ("no folder for the file", dict(home="/nonexistent/home"), False),
        ]
        for label, options, opener_runs in cases:
            with self.subTest(label):
                for name in os.listdir(self.tools):
                    os.remove(os.path.join(self.tools, name))
                m = self.start(**options).start()  # the URL is the first line
                self.assertEqual(os.path.exists(os.path.join(self.tools, "args")), opener_runs)
                self.assertTrue(m.rpc({"action": "device"})["ok"])
                self.assertEqual(self.finish(m), ("", ""))
                self.assertEqual(os.listdir(self.home), [])


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.config = tempfile.mkdtemp(prefix="quorvel-test-")
        self.addCleanup(shutil.rmtree, self.config, True)

    def test_a_crash_leaves_no_core(self):
        # A core would hold the launch token and the device key.
        m = Messenger(config=self.config).start()
        with open("/proc/%d/limits" % m.process.pid) as file:
            core = [line.split()[4:6] for line in file if line.startswith("Max core file size")]
        m.stop()
        self.assertEqual(core, [["0", "0"]])

    def test_only_output_is_the_url_and_interrupt_ends_with_0(self):
        m = Messenger(config=self.config).start()
        m.process.send_signal(signal.SIGINT)
        self.assertEqual(m.process.wait(10), 0)
        self.assertEqual(m.process.stdout.read(), b"")
        self.assertEqual(m.process.stderr.read(), b"")
        m.stop()

    def test_listener_is_loopback_ipv4_only(self):
        m = Messenger(config=self.config).start()
        try:
            for family, address in [(socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.2")]:
                with self.subTest(address), socket.socket(family, socket.SOCK_STREAM) as probe:
                    probe.settimeout(3)
                    self.assertNotEqual(probe.connect_ex((address, m.port)), 0)
        finally:
            m.stop()

    def test_token_is_new_and_key_is_kept_across_starts(self):
        first = Messenger(config=self.config).start()
        key = first.rpc({"action": "device"})["key"]
        first.stop()
        second = Messenger(config=self.config).start()
        try:
            self.assertNotEqual(first.token, second.token)
            self.assertEqual(second.rpc({"action": "device"})["key"], key)
        finally:
            second.stop()
        identity = os.path.join(self.config, "QUORVEL-Messenger", "identity")
        self.assertEqual(os.path.getsize(identity), 32)
        self.assertEqual(stat.S_IMODE(os.stat(identity).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(identity)).st_mode), 0o700)
        self.assertEqual(len(key), 43)
        self.assertEqual(len(base64.urlsafe_b64decode(key + "=")), 32)

    def test_two_instances_on_a_fresh_profile_one_runs_with_one_key(self):
        for round_number in range(5):
            config = os.path.join(self.config, "round%d" % round_number)
            os.mkdir(config)
            outcomes = [None, None]

            def start(slot):
                try:
                    outcomes[slot] = Messenger(config=config).start()
                except AssertionError as refused:
                    outcomes[slot] = str(refused)

            threads = [threading.Thread(target=start, args=(slot,)) for slot in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(30)
            running = [o for o in outcomes if isinstance(o, Messenger)]
            try:
                self.assertEqual(len(running), 1, outcomes)
                self.assertEqual([o for o in outcomes if not isinstance(o, Messenger)],
                                 ["unexpected first line: %r" % RUNNING])
                key = running[0].rpc({"action": "device"})["key"]
                leftovers = [name for name in os.listdir(os.path.join(config, "QUORVEL-Messenger"))
                             if name.startswith(".new-key-")]
                self.assertEqual(leftovers, [])
            finally:
                for instance in running:
                    instance.stop()
            again = Messenger(config=config).start()
            try:
                self.assertEqual(again.rpc({"action": "device"})["key"], key)
            finally:
                again.stop()


def profile_snapshot(profile):
    """Every entry of the profile with its type, size, mode and times."""
    seen = {}
    for folder, folders, files in os.walk(profile):
        for name in folders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            seen[os.path.relpath(path, profile)] = (info.st_mode, info.st_size, info.st_mtime_ns, info.st_ctime_ns)
    return seen


class OneInstanceTest(unittest.TestCase):
    """One running instance per profile: a second start ends with one line
    and touches nothing, and nothing of an instance that is gone blocks the
    next one."""

    def setUp(self):
        self.config = tempfile.mkdtemp(prefix="quorvel-test-")
        self.addCleanup(shutil.rmtree, self.config, True)
        self.profile = os.path.join(self.config, "QUORVEL-Messenger")

    def test_a_second_start_ends_and_touches_nothing(self):
        first = Messenger(config=self.config).start()
        try:
            first.rpc({"action": "direct_add", "id": "A" * 43, "label": "Bea", "ip": "192.0.2.7"})
            before = profile_snapshot(self.profile)
            self.assertEqual(run_once(self.config), (0, RUNNING, ""))
            self.assertEqual(profile_snapshot(self.profile), before)
            self.assertTrue(first.rpc({"action": "device"})["ok"])
        finally:
            first.stop()
        self.assertEqual(first.process.returncode, 0)
        Messenger(config=self.config).start().stop()

    def test_a_killed_instance_does_not_block_the_next_start(self):
        first = Messenger(config=self.config).start()
        first.process.kill()
        first.process.wait(10)
        first.stop()
        second = Messenger(config=self.config).start()
        second.stop()
        self.assertEqual(second.process.returncode, 0)

    def test_the_browser_does_not_keep_the_lock(self):
        # A browser that the program started outlives it; the lock must not
        # pass to it.
        tools = tempfile.mkdtemp(prefix="quorvel-path-")
        self.addCleanup(shutil.rmtree, tools, True)
        with open(os.path.join(tools, "xdg-open"), "w") as opener:
            opener.write('#!/bin/sh\necho $$ > "%s/pid"\nexec sleep 60\n' % tools)
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)
        env = {"PATH": tools + os.pathsep + os.environ["PATH"], "XDG_RUNTIME_DIR": ""}
        first = Messenger(config=self.config, args=(), env=env)
        browser = int(wait_for_line(os.path.join(tools, "pid")))
        self.addCleanup(lambda: os.kill(browser, signal.SIGKILL))
        first.process.send_signal(signal.SIGINT)
        self.assertEqual(first.process.wait(10), 0)
        first.stop()
        second = Messenger(config=self.config).start()
        second.stop()


class BrokenProfileTest(unittest.TestCase):
    """A profile that is not private, or a foreign identity, stops the start
    with one line and status 0; nothing is repaired."""

    def setUp(self):
        self.config = tempfile.mkdtemp(prefix="quorvel-test-")
        self.addCleanup(shutil.rmtree, self.config, True)
        self.profile = os.path.join(self.config, "QUORVEL-Messenger")
        os.mkdir(self.profile, 0o700)

    def assertRefused(self):
        self.assertEqual(run_once(self.config), (0, KEY_REFUSED, ""))

    def test_identity_of_wrong_size(self):
        for size in (0, 31, 33):
            with self.subTest(size):
                identity = os.path.join(self.profile, "identity")
                with open(identity, "wb") as file:
                    file.write(b"k" * size)
                os.chmod(identity, 0o600)
                self.assertRefused()
                with open(identity, "rb") as file:
                    self.assertEqual(file.read(), b"k" * size)

    def test_identity_link_and_folder(self):
        target = os.path.join(self.config, "seed")
        with open(target, "wb") as file:
            file.write(b"s" * 32)
        os.symlink(target, os.path.join(self.profile, "identity"))
        self.assertRefused()
        os.unlink(os.path.join(self.profile, "identity"))
        os.mkdir(os.path.join(self.profile, "identity"), 0o700)
        self.assertRefused()

    def test_foreign_permissions_are_not_repaired(self):
        marker = os.path.join(self.profile, "direct-first")
        open(marker, "wb").close()
        os.chmod(marker, 0o644)
        self.assertRefused()
        self.assertEqual(stat.S_IMODE(os.stat(marker).st_mode), 0o644)
        self.assertFalse(os.path.exists(os.path.join(self.profile, "identity")))
        os.chmod(marker, 0o600)
        os.chmod(self.profile, 0o755)
        self.assertRefused()
        self.assertEqual(stat.S_IMODE(os.stat(self.profile).st_mode), 0o755)

    def test_profile_folder_is_a_link(self):
        real = os.path.join(self.config, "elsewhere")
        os.rename(self.profile, real)
        os.symlink(real, self.profile)
        self.assertRefused()
        self.assertEqual(os.listdir(real), [])


if __name__ == "__main__":
    unittest.main()
