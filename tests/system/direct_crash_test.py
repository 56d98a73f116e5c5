"""A messenger killed in the middle of storing a message leaves no half
record: every record folder is whole, or the message is absent."""
import base64
import json
import os
import re
import signal
import socket
import time
import unittest

from direct_route_test import webm_clip, token
from messenger import Messenger

RECORD = re.compile(r"^[io]_[0-9a-f]{32}$")
# Every round may store its message before the kill; 2 MB clips keep all of
# them within a thread's size limit.
CLIP = webm_clip(2_000_000)
ROUNDS = 16
UNREACHABLE = "Das Gerät ist auf Port 2343 nicht erreichbar."


class CrashTest(unittest.TestCase):
    def setUp(self):
        self.contact = base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
        self.data = base64.b64encode(CLIP).decode()
        self.app = None
        self.config = None

    def tearDown(self):
        if self.app:
            self.app.owns_config = True
            self.app.stop()

    def start(self):
        self.app = Messenger(config=self.config).start()
        self.config = self.app.config
        self.app.owns_config = False
        return self.app

    def send_body(self, t):
        return json.dumps({"action": "direct_send", "peer": self.contact, "token": t, "kind": "audio",
                           "mime": "audio/webm", "data": self.data, "duration_ms": 1000}).encode()

    def folder(self):
        return os.path.join(self.config, "QUORVEL-Messenger", "direct", "threads", self.contact)

    def test_kill_during_save_leaves_whole_records_only(self):
        # Nothing listens at the contact's address, so a send ends right after
        # its first save; one whole send tells how long the kills may wait.
        app = self.start()
        app.rpc({"action": "direct_add", "id": self.contact, "label": "Weg", "ip": "127.66.1.1"})
        began = time.monotonic()
        self.assertEqual(app.rpc(None, raw_body=self.send_body(token()))["error"], UNREACHABLE)
        whole = time.monotonic() - began
        app.stop()

        last = None
        for round_ in range(1, ROUNDS + 1):
            app = self.start()
            last = self.send_body(token())
            request = ("POST /rpc HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nX-Quorvel-Messenger: %s\r\n"
                       "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                       % (app.address, app.address, app.token, len(last))).encode() + last
            with socket.create_connection(("127.0.0.1", app.port), timeout=30) as connection:
                connection.sendall(request)
                time.sleep(whole * round_ / ROUNDS)
                app.process.send_signal(signal.SIGKILL)
                app.process.wait(10)
            app.stop()
            self.check_whole()

        # The history still reads, and the message of the last killed send can
        # be sent again under its token.
        app = self.start()
        reply = app.rpc({"action": "direct_thread", "peer": self.contact})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(app.rpc(None, raw_body=last)["error"], UNREACHABLE)
        self.check_whole()

    def check_whole(self):
        if not os.path.isdir(self.folder()):
            return
        for name in os.listdir(self.folder()):
            if not RECORD.match(name):
                self.assertTrue(name.startswith(".pending-") or name.startswith(".direct-"), name)
                continue
            with open(os.path.join(self.folder(), name, "message.json"), "rb") as f:
                record = json.loads(f.read())
            self.assertEqual(record["message"]["id"], name[2:])
            with open(os.path.join(self.folder(), name, "media"), "rb") as f:
                self.assertEqual(f.read(), CLIP, name)


if __name__ == "__main__":
    unittest.main()
