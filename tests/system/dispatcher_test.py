"""The action envelope through the real endpoint."""
import os
import unittest

from messenger import Messenger

INVALID = "Nachricht ungültig oder zu groß."
UNKNOWN = "Aktion nicht verfügbar"
DIRECT_REFUSED = "Diese direkte Aktion ist nicht erlaubt."


class DispatcherTest(unittest.TestCase):
    def setUp(self):
        self.m = Messenger().start()
        self.addCleanup(self.m.stop)
        self.marker = os.path.join(self.m.profile, "direct-first")

    def error(self, body):
        reply = self.m.rpc(None, raw_body=body)
        self.assertEqual(set(reply), {"ok", "error"})
        self.assertIs(reply["ok"], False)
        return reply["error"]

    def test_envelope(self):
        cases = [
            (b"null", UNKNOWN), (b"[]", INVALID), (b"", INVALID), (b'"device"', INVALID), (b"3", INVALID),
            (b"true", INVALID), (b'{"action":"device"} x', INVALID), (b'{"action":"device"', INVALID),
            (b'{}', UNKNOWN), (b'{"action":5}', UNKNOWN), (b'{"action":null}', UNKNOWN),
            (b'{"action":"Device"}', UNKNOWN), (b'{"action":"direct"}', UNKNOWN),
            (b'{"action":"quit"}\n', UNKNOWN),
            (b'{"action":"direct_"}', DIRECT_REFUSED), (b'{"action":"direct_nope"}', DIRECT_REFUSED),
            (b'{"action":"startup","direct":"true"}', "Startmodus fehlt."),
            (b'{"action":"startup","direct":1}', "Startmodus fehlt."),
            (b'{"action":"startup"}', "Startmodus fehlt."),
        ]
        for body, message in cases:
            with self.subTest(body):
                self.assertEqual(self.error(body), message)
        self.assertFalse(os.path.exists(self.marker))

    def test_device_and_startup_marker(self):
        device = self.m.rpc({"action": "device"})
        self.assertEqual(device, {"ok": True, "key": device["key"], "saved": None, "direct": False})
        self.assertRegex(device["key"], r"^[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]$")
        for _ in range(2):
            self.assertEqual(self.m.rpc({"action": "startup", "direct": True}), {"ok": True})
            self.assertTrue(os.path.isfile(self.marker))
            self.assertEqual(os.path.getsize(self.marker), 0)
        self.assertIs(self.m.rpc({"action": "device"})["direct"], True)
        for _ in range(2):
            self.assertEqual(self.m.rpc({"action": "startup", "direct": False}), {"ok": True})
            self.assertFalse(os.path.exists(self.marker))
        self.assertIs(self.m.rpc({"action": "device"})["direct"], False)

    def test_later_duplicate_wins(self):
        reply = self.m.rpc(None, raw_body=b'{"action":"device","action":"startup","direct":true}')
        self.assertEqual(reply, {"ok": True})
        self.assertTrue(os.path.exists(self.marker))

    def test_marker_that_cannot_be_removed(self):
        os.mkdir(self.marker, 0o700)
        os.mkdir(os.path.join(self.marker, "inside"), 0o700)
        self.assertEqual(self.error(b'{"action":"startup","direct":false}'),
                         "Startmodus konnte nicht gespeichert werden.")
        self.assertIs(self.m.rpc({"action": "device"})["direct"], True)

    def test_saved_mailbox_book_is_read_within_its_limits(self):
        cache = os.path.join(self.m.profile, "contacts.json")
        head, tail = b'{"contacts":[],"id":null,"label":"', b'","saved":1}'

        def write(size):
            with open(cache, "wb") as file:
                file.write(head + b"x" * (size - len(head) - len(tail)) + tail)

        write(500_000)
        saved = self.m.rpc({"action": "device"})["saved"]
        self.assertEqual((saved["saved"], len(saved["label"])), (1, 500_000 - len(head) - len(tail)))
        write(500_001)
        self.assertIsNone(self.m.rpc({"action": "device"})["saved"])
        for content in (b"[]", b"null", b"{", b""):
            with open(cache, "wb") as file:
                file.write(content)
            self.assertIsNone(self.m.rpc({"action": "device"})["saved"], content)
        valid = os.path.join(self.m.config, "elsewhere.json")
        with open(valid, "wb") as file:
            file.write(b'{"contacts":[],"id":"a","label":"b","saved":1}')
        os.remove(cache)
        os.symlink(valid, cache)
        self.assertIsNone(self.m.rpc({"action": "device"})["saved"])

    def test_mailbox_failure_before_sending_reaches_the_page(self):
        # No mailbox server listens for this build; the failure names the
        # server and so reaches the page as it is.
        self.assertIn(self.error(b'{"action":"state"}'),
                      {"Server nicht erreichbar. Deine gespeicherten Kontakte bleiben verfügbar.",
                       "Falsche Serverkennung. Verbindung gestoppt."})


if __name__ == "__main__":
    unittest.main()
