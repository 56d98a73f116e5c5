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

    def test_browser_start_hands_over_the_url_and_prints_nothing(self):
        tools = tempfile.mkdtemp(prefix="quorvel-path-")
        self.addCleanup(shutil.rmtree, tools, True)
        opener = os.path.join(tools, "xdg-open")
        with open(opener, "w") as file:
            # exec: the signal state is read in the opener's own process, not
            # in the shell while it waits for a child.
            file.write('#!/bin/sh\necho "$1" > "%s/url"\nexec grep -E "^Sig(Blk|Ign)" /proc/self/status > "%s/signals"\n'
                       % (tools, tools))
        os.chmod(opener, 0o755)
        env = dict(os.environ, XDG_CONFIG_HOME=self.config, PATH=tools + os.pathsep + os.environ["PATH"])
        process = subprocess.Popen([BINARY], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            url_file = os.path.join(tools, "url")
            signals = os.path.join(tools, "signals")
            for _ in range(200):
                if os.path.exists(signals):
                    with open(signals) as file:
                        if file.read().count("\n") == 2:
                            break
                time.sleep(0.05)
            with open(url_file) as file:
                url = file.read().strip()
            self.assertRegex(url, URL_PATTERN)
            with open(os.path.join(tools, "signals")) as file:
                blocked = int(file.readline().split()[1], 16)
                ignored = int(file.readline().split()[1], 16)
            # The browser gets neither a blocked interrupt nor an ignored SIGPIPE.
            self.assertEqual(blocked & (1 << (signal.SIGINT - 1)), 0)
            self.assertEqual(ignored & (1 << (signal.SIGPIPE - 1)), 0)
        finally:
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=10)
        self.assertEqual((process.returncode, out, err), (0, b"", b""))

    def test_browser_start_failure_prints_url(self):
        # Without -headless and without any opener on PATH the URL is printed.
        empty = tempfile.mkdtemp(prefix="quorvel-path-")
        self.addCleanup(shutil.rmtree, empty, True)
        m = Messenger(config=self.config, args=(), env={"PATH": empty}).start()
        m.stop()


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.config = tempfile.mkdtemp(prefix="quorvel-test-")
        self.addCleanup(shutil.rmtree, self.config, True)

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

    def test_two_instances_on_a_fresh_profile_share_one_key(self):
        for round_number in range(5):
            config = os.path.join(self.config, "round%d" % round_number)
            os.mkdir(config)
            instances = [None, None]

            def start(slot):
                instances[slot] = Messenger(config=config).start()

            threads = [threading.Thread(target=start, args=(slot,)) for slot in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(30)
            try:
                keys = {instance.rpc({"action": "device"})["key"] for instance in instances}
                self.assertEqual(len(keys), 1)
                leftovers = [name for name in os.listdir(os.path.join(config, "QUORVEL-Messenger"))
                             if name.startswith(".new-key-")]
                self.assertEqual(leftovers, [])
            finally:
                for instance in instances:
                    if instance:
                        instance.stop()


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
