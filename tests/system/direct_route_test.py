"""The direct route between two real program instances on one machine: one
receives on 127.0.0.1, the other on ::1, both on port 2343, driven only
through their pages' action endpoint."""
import base64
import json
import os
import re
import secrets
import threading
import unittest

from messenger import Messenger

GENERAL = "Die direkte Verbindung oder private Ablage ist nicht verfügbar."
NOT_PAIRED = "Die Gerätekennung stimmt nicht oder die gegenseitige Freigabe fehlt."
UNREACHABLE = "Das Gerät ist auf Port 2343 nicht erreichbar."
TOKEN_TAKEN = "Diese Vorgangskennung gehört bereits zu einer anderen Nachricht."
PEER_FULL = "Der Verlauf dieses Kontakts ist auf seinem Gerät voll; die Nachricht wurde dort nicht gespeichert."
RECORD = re.compile(r"^[io]_[0-9a-f]{32}$")


def webm_clip(size=3000):
    """A WebM file: the EBML header with DocType "webm", then one Segment of
    unknown size holding filler bytes."""
    header = b"\x1a\x45\xdf\xa3\x8f" + b"\x42\x86\x81\x01" + b"\x42\xf7\x81\x01" + b"\x42\x82\x84webm"
    segment = b"\x18\x53\x80\x67\x01\xff\xff\xff\xff\xff\xff\xff"
    return header + segment + secrets.token_bytes(size - len(header) - len(segment))


def mp4_clip(size=4000):
    """An MP4 file: an "ftyp" box, then one "mdat" box of filler bytes."""
    ftyp = b"\x00\x00\x00\x18ftypisom\x00\x00\x02\x00isomiso2"
    payload = size - len(ftyp) - 8
    return ftyp + (payload + 8).to_bytes(4, "big") + b"mdat" + secrets.token_bytes(payload)


def token():
    return secrets.token_hex(16)


class Device:
    """One running instance with its device ID."""

    def __init__(self, env=None):
        self.app = Messenger(env=env).start()
        self.id = self.app.rpc({"action": "device"})["key"]

    def rpc(self, **document):
        return self.app.rpc(document)

    def ok(self, **document):
        reply = self.app.rpc(document)
        assert reply.get("ok") is True, (document.get("action"), reply)
        return reply

    def thread(self, peer):
        return self.ok(action="direct_thread", peer=peer.id)["messages"]

    def thread_folder(self, peer):
        return os.path.join(self.app.profile, "direct", "threads", peer.id)

    def stop(self):
        self.app.stop()


class DirectRouteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Registered at once, so that a failing set-up leaves no instance running.
        cls.a = Device()
        cls.addClassCleanup(cls.a.stop)
        cls.b = Device()
        cls.addClassCleanup(cls.b.stop)
        cls.a.ok(action="direct_add", id=cls.b.id, label="Bea", ip="::1")
        cls.b.ok(action="direct_add", id=cls.a.id, label="Anna", ip="127.0.0.1")
        state = cls.a.ok(action="direct_listen", ip="127.0.0.1")
        assert state["listen"] is True and state["listen_ip"] == "127.0.0.1", state
        state = cls.b.ok(action="direct_listen", ip="0:0::1")
        assert state["listen_ip"] == "::1", state

    def test_text_is_delivered_once_and_listed_on_both_devices(self):
        t = token()
        text = "Hallo <3 & \"mehr\"\nzweite Zeile \u2028 ä"
        self.a.ok(action="direct_send", peer=self.b.id, token=t, kind="text", text=text)
        sent = [m for m in self.a.thread(self.b) if m["id"] == "o_" + t]
        got = [m for m in self.b.thread(self.a) if m["id"] == "i_" + t]
        self.assertEqual(len(sent), 1)
        self.assertEqual(len(got), 1)
        self.assertEqual(sent[0]["text"], text)
        self.assertEqual(got[0]["text"], text)
        self.assertTrue(sent[0]["mine"])
        self.assertFalse(got[0]["mine"])
        self.assertEqual(sent[0]["created"], got[0]["created"])

        # A retry with the same token and content is answered at once; other
        # content under the same token is refused.
        self.a.ok(action="direct_send", peer=self.b.id, token=t, kind="text", text=text)
        reply = self.a.rpc(action="direct_send", peer=self.b.id, token=t, kind="text", text="anders")
        self.assertEqual(reply, {"ok": False, "error": TOKEN_TAKEN})

        # The records on disk: delivered on the sender, the same hash on both.
        with open(os.path.join(self.a.thread_folder(self.b), "o_" + t, "message.json"), "rb") as f:
            mine = json.loads(f.read())
        with open(os.path.join(self.b.thread_folder(self.a), "i_" + t, "message.json"), "rb") as f:
            theirs = json.loads(f.read())
        self.assertTrue(mine["delivered"])
        self.assertTrue(mine["mine"])
        self.assertFalse(theirs["mine"])
        self.assertEqual(mine["hash"], theirs["hash"])
        self.assertEqual(mine["message"], theirs["message"])

    def test_clips_travel_both_ways_and_come_back_whole(self):
        for sender, receiver, kind, mime, clip in (
                (self.b, self.a, "audio", "audio/webm", webm_clip()),
                (self.a, self.b, "video", "video/mp4", mp4_clip()),
                (self.b, self.a, "video", "video/webm", webm_clip(200_000)),
                (self.a, self.b, "audio", "audio/webm", webm_clip(5_200_000))):
            t = token()
            data = base64.b64encode(clip).decode()
            sender.ok(action="direct_send", peer=receiver.id, token=t, kind=kind, text="Gruß",
                      mime=mime, data=data, duration_ms=4200)
            for device, other, name in ((receiver, sender, "i_" + t), (sender, receiver, "o_" + t)):
                listed = [m for m in device.thread(other) if m["id"] == name]
                self.assertEqual(len(listed), 1, name)
                self.assertEqual((listed[0]["kind"], listed[0]["mime"], listed[0]["duration_ms"]),
                                 (kind, mime, 4200))
                fetched = device.ok(action="direct_media", peer=other.id, id=name)
                self.assertEqual((fetched["data"], fetched["mime"]), (data, mime))
                with open(os.path.join(device.thread_folder(other), name, "media"), "rb") as f:
                    self.assertEqual(f.read(), clip)

    def test_sends_at_the_same_time_are_each_stored_once(self):
        same, other1, other2 = token(), token(), token()
        jobs = [(same, "gleich"), (same, "gleich"), (other1, "eins"), (other2, "zwei")]
        replies = [None] * len(jobs)

        def send(index, t, text):
            replies[index] = self.a.rpc(action="direct_send", peer=self.b.id, token=t, kind="text", text=text)

        threads = [threading.Thread(target=send, args=(i, t, text)) for i, (t, text) in enumerate(jobs)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        self.assertEqual(replies, [{"ok": True}] * len(jobs))
        names = [m["id"] for m in self.b.thread(self.a)]
        for t in (same, other1, other2):
            self.assertEqual(names.count("i_" + t), 1, t)

    def test_failed_delivery_is_retried_with_the_first_time(self):
        t = token()
        self.b.ok(action="direct_listen", ip="")
        try:
            reply = self.a.rpc(action="direct_send", peer=self.b.id, token=t, kind="text", text="später")
            self.assertEqual(reply, {"ok": False, "error": UNREACHABLE})
            self.assertNotIn("o_" + t, [m["id"] for m in self.a.thread(self.b)])
            with open(os.path.join(self.a.thread_folder(self.b), "o_" + t, "message.json"), "rb") as f:
                first = json.loads(f.read())
            self.assertFalse(first["delivered"])
        finally:
            self.b.ok(action="direct_listen", ip="::1")
        self.a.ok(action="direct_send", peer=self.b.id, token=t, kind="text", text="später")
        listed = [m for m in self.b.thread(self.a) if m["id"] == "i_" + t]
        self.assertEqual([m["created"] for m in listed], [first["message"]["created"]])

    def test_a_full_thread_on_the_receiver_is_told_to_the_sender(self):
        # The receiver's thread holds 256 records (here: empty record folders
        # made by hand); the sender learns that retrying will not help, and
        # its message stays stored and undelivered.
        folder = self.b.thread_folder(self.a)
        self.b.thread(self.a)  # makes the thread folder
        planted = [os.path.join(folder, "i_" + token()) for _ in range(256)]
        t = token()
        try:
            for path in planted:
                os.mkdir(path, 0o700)
            reply = self.a.rpc(action="direct_send", peer=self.b.id, token=t, kind="text", text="passt nicht")
            self.assertEqual(reply, {"ok": False, "error": PEER_FULL})
            self.assertFalse(os.path.exists(os.path.join(folder, "i_" + t)))
            with open(os.path.join(self.a.thread_folder(self.b), "o_" + t, "message.json"), "rb") as f:
                self.assertFalse(json.loads(f.read())["delivered"])
        finally:
            for path in planted:
                os.rmdir(path)
        # With room again the same token delivers.
        self.a.ok(action="direct_send", peer=self.b.id, token=t, kind="text", text="passt nicht")
        self.assertIn("i_" + t, [m["id"] for m in self.b.thread(self.a)])

    def test_only_the_named_device_with_mutual_consent_is_reached(self):
        # Someone else's device ID at B's address: B's host key does not match.
        stranger = base64.urlsafe_b64encode(secrets.token_bytes(32)).decode().rstrip("=")
        self.a.ok(action="direct_add", id=stranger, label="Fremd", ip="::1")
        try:
            reply = self.a.rpc(action="direct_send", peer=stranger, token=token(), kind="text", text="x")
            self.assertEqual(reply, {"ok": False, "error": NOT_PAIRED})
        finally:
            self.a.ok(action="direct_remove", id=stranger)

        # B no longer has A as a contact: A's key is refused.
        self.b.ok(action="direct_remove", id=self.a.id)
        try:
            reply = self.a.rpc(action="direct_send", peer=self.b.id, token=token(), kind="text", text="x")
            self.assertEqual(reply, {"ok": False, "error": NOT_PAIRED})
        finally:
            self.b.ok(action="direct_add", id=self.a.id, label="Anna", ip="127.0.0.1")

    def test_receiving_is_switched_with_clear_answers(self):
        cases = (
            ("127.0.0.1", "Bitte den bisherigen Empfang zuerst ausschalten."),
            ("203.0.113.9", "Zum Empfangen eine eigene IP-Adresse auswählen."),
            ("fe80::1", "Bitte eine numerische IP-Adresse ohne Port oder DNS-Namen verwenden."),
        )
        for ip, error in cases:
            self.assertEqual(self.a.rpc(action="direct_listen", ip=ip), {"ok": False, "error": error}, ip)
        # Off and on again at once: the port is free again.
        self.assertFalse(self.a.ok(action="direct_listen", ip="")["listen"])
        self.assertTrue(self.a.ok(action="direct_listen", ip="127.0.0.1")["listen"])

    def test_profile_holds_only_whole_records(self):
        for device, other in ((self.a, self.b), (self.b, self.a)):
            folder = device.thread_folder(other)
            for name in os.listdir(folder):
                self.assertFalse(name.startswith(".pending-") or name.startswith(".direct-"), name)
                self.assertRegex(name, RECORD)
                with open(os.path.join(folder, name, "message.json"), "rb") as f:
                    record = json.loads(f.read())
                self.assertEqual(record["message"]["data"], "")
                self.assertEqual(len(record["hash"]), 64)
            mode = os.stat(folder).st_mode & 0o777
            self.assertEqual(mode, 0o700)


if __name__ == "__main__":
    unittest.main()
