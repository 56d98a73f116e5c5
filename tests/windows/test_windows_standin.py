"""The Windows program under wine with the stand-in security layer in place
of the Windows security functions (wine keeps no access lists): start-up,
the page host and the dispatcher, the key in AppData, the browser start and
Ctrl+C."""
import os
import shutil
import time
import unittest

from wine import KEY_REFUSED, RUNNING, STANDIN, URL_PATTERN, PrefixTestCase, WindowsMessenger


class StandInProgramTest(PrefixTestCase):
    def test_headless_start_serves_the_page_and_keeps_its_key_across_ctrl_c(self):
        first = WindowsMessenger(self.prefix).start()
        self.addCleanup(first.stop)
        status, headers, body = first.request("GET", "/index.html")
        self.assertEqual(status, 200)
        self.assertIn(("Content-Type", "text/html; charset=utf-8"), headers)
        self.assertIn(b"<html", body)
        device = first.rpc({"action": "device"})
        self.assertIs(device["ok"], True)
        self.assertRegex(device["key"], r"^[A-Za-z0-9_-]{43}$")
        self.assertEqual(first.rpc({"action": "nope"})["ok"], False)

        identity = os.path.join(self.prefix.profile, "identity")
        self.assertEqual(os.path.getsize(identity), 32)
        with open(identity, "rb") as file:
            seed = file.read()
        self.assertEqual(first.interrupt(), 0)
        self.assertEqual((first.process.stdout.read(), first.process.stderr.read()), (b"", b""))

        # The profile is intact and is accepted again: the same key, a new token.
        with open(identity, "rb") as file:
            self.assertEqual(file.read(), seed)
        self.assertEqual(sorted(os.listdir(self.prefix.profile)), ["direct", "identity", "instance.lock"])
        second = WindowsMessenger(self.prefix).start()
        self.addCleanup(second.stop)
        self.assertEqual(second.rpc({"action": "device"})["key"], device["key"])
        self.assertNotEqual(second.token, first.token)
        self.assertEqual(second.interrupt(), 0)

    def test_a_folder_that_was_never_protected_is_refused_and_left_alone(self):
        os.makedirs(self.prefix.profile)
        note = os.path.join(self.prefix.profile, "notiz.txt")
        with open(note, "w") as file:
            file.write("bleibt")
        # Without a DACL of its own the folder shows wine's entry for Everyone.
        self.assertEqual(self.prefix.run(STANDIN, "-headless"), (0, KEY_REFUSED + "\n", ""))
        self.assertEqual(os.listdir(self.prefix.profile), ["notiz.txt"])
        self.assertFalse(os.path.exists(self.prefix.profile + ".standin-acl"))

    def test_one_instance_per_profile_and_a_killed_one_blocks_nothing(self):
        first = WindowsMessenger(self.prefix).start()
        self.addCleanup(first.stop)
        before = sorted(os.listdir(self.prefix.profile))
        self.assertEqual(self.prefix.run(STANDIN, "-headless"), (0, RUNNING + "\n", ""))
        self.assertEqual(sorted(os.listdir(self.prefix.profile)), before)
        self.assertIs(first.rpc({"action": "device"})["ok"], True)
        # Killed without any clean-up, as a crash ends it.
        first.process.kill()
        first.process.wait(20)
        second = WindowsMessenger(self.prefix).start()
        self.addCleanup(second.stop)
        self.assertIs(second.rpc({"action": "device"})["ok"], True)
        self.assertEqual(second.interrupt(), 0)

    def test_console_lines_are_shown_right_on_a_terminal_and_stay_utf8_in_a_pipe(self):
        os.makedirs(self.prefix.profile)
        with open(os.path.join(self.prefix.profile, "notiz.txt"), "w") as file:
            file.write("bleibt")
        status, shown = self.prefix.run_on_terminal(STANDIN, "-headless")
        self.assertEqual(status, 0)
        self.assertIn(KEY_REFUSED + "\n", shown)
        process = self.prefix.popen(STANDIN, "-headless")
        out, err = process.communicate(timeout=60)
        self.assertEqual((process.returncode, out, err), (0, (KEY_REFUSED + "\r\n").encode(), b""))

    def test_browser_is_started_through_rundll32_of_the_system_folder(self):
        # A planted rundll32.exe beside the program and in the working folder
        # must not be the one that runs; wine's own hands the URL to xdg-open.
        folder = os.path.join(self.prefix.root, "program")
        os.makedirs(folder, exist_ok=True)
        program = os.path.join(folder, "quorvel-messenger.exe")
        shutil.copy(STANDIN, program)
        with open(os.path.join(folder, "rundll32.exe"), "wb") as file:
            file.write(b"not a program")
        opener_folder = os.path.join(self.prefix.root, "opener")
        os.makedirs(opener_folder, exist_ok=True)
        url_file = os.path.join(opener_folder, "url")
        opener = os.path.join(opener_folder, "xdg-open")
        with open(opener, "w") as file:
            file.write('#!/bin/sh\nprintf "%%s\\n" "$@" > "%s.new" && mv "%s.new" "%s"\n' % (url_file, url_file, url_file))
        os.chmod(opener, 0o755)
        env = {"PATH": opener_folder + os.pathsep + os.environ["PATH"]}
        m = WindowsMessenger(self.prefix, program=program, args=(), env=env, cwd=folder)
        self.addCleanup(m.stop)
        for _ in range(300):
            if os.path.exists(url_file) or m.process.poll() is not None:
                break
            time.sleep(0.1)
        with open(url_file) as file:
            urls = file.read().splitlines()
        self.assertEqual(len(urls), 1, urls)
        self.assertRegex(urls[0], URL_PATTERN)
        self.assertEqual(m.interrupt(), 0)
        # A browser that started prints nothing.
        self.assertEqual((m.process.stdout.read(), m.process.stderr.read()), (b"", b""))


if __name__ == "__main__":
    unittest.main()
