"""The Linux ARM64 program under qemu, in the network namespace that
in_namespace.sh makes for this test: its start, a profile that the native
program made, and texts and clips over the direct route in both directions
between the ARM64 program (on 127.0.0.1) and the native one (on ::1)."""
import shutil
import os
import unittest

from release_files import QEMU
from test_windows_routes import direct_both_ways, ok
import messenger

ARM64 = os.environ["QUORVEL_ARM64_PROGRAM"]


class Arm64ProgramTest(unittest.TestCase):
    def test_start_prints_the_address_and_takes_a_profile_of_the_native_program(self):
        native = messenger.Messenger().start()
        self.addCleanup(native.stop)
        native_id = ok(native, action="device")["key"]
        config = native.config
        native.owns_config = False
        native.stop()
        self.addCleanup(shutil.rmtree, config, True)

        arm64 = messenger.Messenger(config, prefix=(QEMU,), binary=ARM64).start()
        self.addCleanup(arm64.stop)
        self.assertRegex(arm64.url, messenger.URL_PATTERN)
        self.assertEqual(ok(arm64, action="device")["key"], native_id)
        arm64.stop()
        self.assertEqual(arm64.process.returncode, 0)

    def test_direct_texts_and_clips_travel_both_ways_with_receipts(self):
        arm64 = messenger.Messenger(prefix=(QEMU,), binary=ARM64).start()
        self.addCleanup(arm64.stop)
        native = messenger.Messenger().start()
        self.addCleanup(native.stop)
        direct_both_ways(self, ("ARM64", arm64), ("x86-64", native))


if __name__ == "__main__":
    unittest.main()
