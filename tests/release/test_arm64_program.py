"""The Linux ARM64 program under qemu, in the network namespace that
in_namespace.sh makes for this test: its start, a profile that the native
program made, and texts and clips over the direct route in both directions
between the ARM64 program (on 127.0.0.1) and the native one (on ::1)."""
import base64
import json
import shutil
import os
import unittest

from release_files import QEMU
from test_windows_routes import ok, token, webm_clip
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
        arm64_id, native_id = ok(arm64, action="device")["key"], ok(native, action="device")["key"]
        ok(arm64, action="direct_add", id=native_id, label="x86-64", ip="::1")
        ok(native, action="direct_add", id=arm64_id, label="ARM64", ip="127.0.0.1")
        self.assertEqual(ok(arm64, action="direct_listen", ip="127.0.0.1")["listen_ip"], "127.0.0.1")
        self.assertEqual(ok(native, action="direct_listen", ip="::1")["listen_ip"], "::1")

        cases = (("arm64", arm64, native, native_id, arm64_id), ("native", native, arm64, arm64_id, native_id))
        for name, sender, receiver, receiver_id, sender_id in cases:
            with self.subTest(sender=name):
                t = token()
                text = "Grüße über 2343 <&>"
                ok(sender, action="direct_send", peer=receiver_id, token=t, kind="text", text=text)
                got = [m["text"] for m in ok(receiver, action="direct_thread", peer=sender_id)["messages"]
                       if m["id"] == "i_" + t]
                self.assertEqual(got, [text])
                record = os.path.join(sender.profile, "direct", "threads", receiver_id, "o_" + t, "message.json")
                with open(record, "rb") as file:
                    self.assertIs(json.loads(file.read())["delivered"], True)

                c = token()
                data = base64.b64encode(webm_clip(300_000)).decode()
                ok(sender, action="direct_send", peer=receiver_id, token=c, kind="video", text="Clip",
                   mime="video/webm", data=data, duration_ms=4200)
                fetched = ok(receiver, action="direct_media", peer=sender_id, id="i_" + c)
                self.assertEqual((fetched["mime"], fetched["data"]), ("video/webm", data))


if __name__ == "__main__":
    unittest.main()
