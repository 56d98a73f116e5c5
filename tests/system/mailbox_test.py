"""The mailbox route: the exchange against good and bad servers, and the
mailbox actions through the real program against the development server."""
import base64
import json
import os
import shutil
import tempfile
import threading
import time
import unittest

from mailbox_peers import DeafServer, DevServer, ParamikoServer, SilentServer, free_port, run_probe
from messenger import Messenger

UNRELIABLE = "Keine verlässliche Bestätigung. Vor erneutem Senden Verlauf prüfen."
UNREACHABLE = "Server nicht erreichbar. Deine gespeicherten Kontakte bleiben verfügbar."
NO_REPLY = "Keine Empfangsbestätigung. Bitte erneut prüfen."
CHANNEL_REFUSED = "Der Messenger ist gerade nicht erreichbar."
LIMIT = 7_100_000


def padded_object(size):
    head, tail = b'{"ok":true,"pad":"', b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


class ExchangeTest(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="quorvel-mailbox-")
        self.addCleanup(shutil.rmtree, self.data, True)

    def accounts(self):
        with open(os.path.join(self.data, "state.json")) as file:
            return len(json.load(file)["accounts"])

    def test_settings_are_checked_before_the_network(self):
        good_key = base64.b64encode(b"\0\0\0\x0bssh-ed25519\0\0\0\x20" + b"k" * 32).decode()
        rsa_key = base64.b64encode(b"\0\0\0\x07ssh-rsa\0\0\0\x01\x03\0\0\0\x01\x01").decode()
        cases = [
            ("localhost:2342", good_key, "Ungültige Serveradresse"),
            ("[fe80::1%lo]:2342", good_key, "Ungültige Serveradresse"),
            ("127.0.0.1", good_key, "Ungültige Serveradresse"),
            ("::1:2342", good_key, "Ungültige Serveradresse"),
            ("127.0.0.1:2342", "@@@", "Serverkennung fehlt"),
            ("127.0.0.1:2342", "", "Serverkennung ungültig"),
            ("127.0.0.1:2342", rsa_key, "Serverkennung ungültig"),
            ("[::1]:%d" % free_port(), good_key, UNREACHABLE),
            ("127.0.0.1:%d" % free_port(), good_key, UNREACHABLE),
        ]
        for endpoint, hostkey, message in cases:
            with self.subTest(endpoint=endpoint, hostkey=hostkey):
                self.assertEqual(run_probe(endpoint, hostkey, b'{"action":"state"}'), ("error", message))

    def test_development_server_round_trip_and_wrong_host_key(self):
        server = DevServer(self.data, "127.0.0.1:0", "-auto-pair")
        try:
            kind, reply = run_probe(server.address, server.hostkey, b'{"action":"state"}')
            self.assertEqual(kind, "reply")
            self.assertIs(json.loads(reply)["ok"], True)
            accounts = self.accounts()
            other = DevServer(tempfile.mkdtemp(dir=self.data), "127.0.0.1:0")
            other.stop()
            self.assertEqual(run_probe(server.address, other.hostkey, b'{"action":"state"}'),
                             ("error", "Falsche Serverkennung. Verbindung gestoppt."))
            # The device key was never offered: no account was paired for it.
            self.assertEqual(self.accounts(), accounts)
        finally:
            server.stop()

    def test_unpaired_device_and_silent_server(self):
        server = DevServer(self.data, "127.0.0.1:0")
        silent = SilentServer()
        try:
            self.assertEqual(run_probe(server.address, server.hostkey, b'{"action":"state"}'),
                             ("error", "SSH-Anmeldung nicht bestätigt. Prüfe Kopplung und Erreichbarkeit."))
            self.assertEqual(run_probe(silent.address, server.hostkey, b"{}", handshake_ms=500),
                             ("error", "SSH-Anmeldung nicht bestätigt. Prüfe Kopplung und Erreichbarkeit."))
        finally:
            server.stop()
            silent.stop()

    def test_replies_of_a_foreign_server(self):
        request = b'{"action":"send", "peer":"x","action":"thread"}'
        cases = [
            (b'{}', ("reply", "{}")),
            (b' {"ok":false,"error":"Kein Konto <x>"}\n', ("reply", '{"error":"Kein Konto \\u003cx\\u003e","ok":false}')),
            (b"null", ("error", NO_REPLY)),
            (b"[]", ("error", NO_REPLY)),
            (b'"x"', ("error", NO_REPLY)),
            (b'{"ok":true} {}', ("error", NO_REPLY)),
            (b"", ("error", NO_REPLY)),
            (padded_object(LIMIT + 1), ("error", NO_REPLY)),
        ]
        for reply, expected in cases:
            with self.subTest(reply=reply[:40]):
                server = ParamikoServer(reply)
                try:
                    self.assertEqual(run_probe(server.address, server.hostkey, request), expected)
                finally:
                    server.stop()
                self.assertEqual(server.requests, [request])

    def test_largest_reply_and_channel_request(self):
        server = ParamikoServer(padded_object(LIMIT), ask=True)
        try:
            kind, reply = run_probe(server.address, server.hostkey, b'{"action":"state"}')
        finally:
            server.stop()
        self.assertEqual(kind, "reply")
        self.assertEqual(len(json.loads(reply)["pad"]), LIMIT - 20)
        self.assertEqual(server.request_answers, [False])

    def test_reply_after_the_transfer_deadline(self):
        server = ParamikoServer(b'{"ok":true}', delay=2.0)
        try:
            self.assertEqual(run_probe(server.address, server.hostkey, b"{}", transfer_ms=500), ("error", NO_REPLY))
        finally:
            server.stop()


class MailboxActionsTest(unittest.TestCase):
    """Two devices of two accounts on the development server, through /rpc."""

    @classmethod
    def setUpClass(cls):
        cls.data = os.environ["QUORVEL_MAILBOX_DATA"]
        cls.endpoint = os.environ["QUORVEL_MAILBOX_ENDPOINT"]
        state = os.path.join(cls.data, "state.json")
        if os.path.exists(state):
            os.remove(state)
        cls.server = DevServer(cls.data, cls.endpoint, "-auto-pair")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.a = Messenger().start()
        self.b = Messenger().start()
        self.addCleanup(self.a.stop)
        self.addCleanup(self.b.stop)

    def test_contacts_messages_and_clips(self):
        a, b = self.a, self.b
        state_a, state_b = a.rpc({"action": "state"}), b.rpc({"action": "state"})
        self.assertEqual((state_a["ok"], state_a["cached"], state_a["contacts"]), (True, True, []))
        with open(os.path.join(a.profile, "contacts.json"), "rb") as file:
            cache = file.read()
        self.assertTrue(cache.startswith(b'{"contacts":[],"id":"%s","label":' % state_a["id"].encode()))
        self.assertIn(b',"saved":', cache)
        self.assertFalse(cache.endswith(b"\n"))
        self.assertEqual([n for n in os.listdir(a.profile) if n.startswith(".contacts-")], [])

        added = a.rpc({"action": "add", "label": "Bea <B>", "id": state_b["id"]})
        self.assertEqual(added["contacts"], [{"id": state_b["id"], "label": "Bea <B>", "mutual": False}])
        self.assertTrue(added["cached"])
        b.rpc({"action": "add", "label": "Anna", "id": state_a["id"]})
        self.assertIs(a.rpc({"action": "state"})["contacts"][0]["mutual"], True)

        token = "ab" * 16
        text = {"action": "send", "peer": state_b["id"], "token": token, "kind": "text", "text": "Hallo & tschüss"}
        first, retry = a.rpc(text), a.rpc(text)
        self.assertTrue(first["ok"])
        self.assertEqual(first, retry)
        self.assertNotIn("cached", first)
        clip = bytes(range(256)) * 40
        sent = a.rpc({"action": "send", "peer": state_b["id"], "token": "cd" * 16, "kind": "audio", "text": "",
                      "mime": "audio/webm", "duration_ms": 1500, "data": base64.b64encode(clip).decode()})
        self.assertTrue(sent["ok"], sent)
        thread = b.rpc({"action": "thread", "peer": state_a["id"]})
        self.assertEqual([(m["kind"], m["text"], m["mine"]) for m in thread["messages"]],
                         [("text", "Hallo & tschüss", False), ("audio", "", False)])
        self.assertNotIn("cached", thread)
        media = b.rpc({"action": "media", "peer": state_a["id"], "id": thread["messages"][1]["id"]})
        self.assertEqual((media["mime"], base64.b64decode(media["data"])), ("audio/webm", clip))

        removed = a.rpc({"action": "remove", "id": state_b["id"]})
        self.assertEqual((removed["contacts"], removed["cached"]), ([], True))
        refused = a.rpc({"action": "thread", "peer": state_b["id"]})
        self.assertIs(refused["ok"], False)
        self.assertNotIn("cached", refused)

    def test_cache_that_cannot_be_written(self):
        os.mkdir(os.path.join(self.a.profile, "contacts.json"), 0o700)
        reply = self.a.rpc({"action": "state"})
        self.assertEqual((reply["ok"], reply["cached"]), (True, False))
        self.assertEqual([n for n in os.listdir(self.a.profile) if n.startswith(".contacts-")], [])
        self.assertIsNone(self.a.rpc({"action": "device"})["saved"])

    def test_saved_book_and_failures_while_the_server_is_away(self):
        a = self.a
        state = a.rpc({"action": "state"})
        self.assertEqual((state["ok"], state["cached"]), (True, True), state)
        self.server.stop()
        try:
            device = a.rpc({"action": "device"})
            self.assertEqual(device["saved"]["id"], state["id"])
            self.assertEqual(set(device["saved"]), {"contacts", "id", "label", "saved"})
            reply = a.rpc({"action": "state"})
            self.assertEqual(reply, {"ok": False, "error": UNREACHABLE})
            broken = DevServer(self.data, self.endpoint, "-no-reply")
            try:
                reply = a.rpc({"action": "send", "peer": "0" * 32, "token": "ef" * 16, "kind": "text", "text": "x"})
                self.assertEqual(reply, {"ok": False, "error": UNRELIABLE})
            finally:
                broken.stop()
        finally:
            type(self).server = DevServer(self.data, self.endpoint, "-auto-pair")

    def test_refused_channel_is_a_failure_before_sending(self):
        self.server.stop()
        try:
            refusing = ParamikoServer(b"", refuse=True, seed_file=os.path.join(self.data, "hostkey"),
                                      address=self.endpoint)
            try:
                reply = self.a.rpc({"action": "send", "peer": "0" * 32, "token": "12" * 16, "kind": "text",
                                    "text": "x"})
            finally:
                refusing.stop()
            # Nothing was written: the page may tell the user so.
            self.assertEqual(reply, {"ok": False, "error": CHANNEL_REFUSED})
            self.assertEqual(refusing.requests, [])
        finally:
            type(self).server = DevServer(self.data, self.endpoint, "-auto-pair")


class QuitWhileExchangingTest(unittest.TestCase):
    """Quitting breaks a mailbox exchange that hangs in any of its phases;
    the program ends at once."""

    def test_quit_ends_the_program_at_once(self):
        endpoint = os.environ["QUORVEL_MAILBOX_ENDPOINT"]
        seed = os.path.join(os.environ["QUORVEL_MAILBOX_DATA"], "hostkey")
        servers = [
            ("connect never answered", lambda: DeafServer(endpoint)),
            ("server never speaks", lambda: SilentServer(endpoint)),
            ("reply never comes", lambda: ParamikoServer(b"{}", delay=60, seed_file=seed, address=endpoint)),
        ]
        for label, make in servers:
            with self.subTest(label):
                server = make()
                m = Messenger().start()
                try:
                    outcome = []

                    def hanging_action():
                        try:
                            outcome.append(m.rpc({"action": "state"}))
                        except Exception as error:  # the connection is closed under it
                            outcome.append(error)

                    action = threading.Thread(target=hanging_action)
                    action.start()
                    time.sleep(0.5)
                    self.assertEqual(outcome, [])  # still waiting for the server
                    status, _, reply = m.request("POST", "/rpc", b'{"action":"quit"}', m.action_headers())
                    self.assertEqual((status, reply), (200, b'{"ok":true}'))
                    started = time.monotonic()
                    self.assertEqual(m.process.wait(10), 0)
                    # 150 ms until the quit, then only the breaking of the exchange.
                    self.assertLess(time.monotonic() - started, 0.75)
                    action.join(10)
                    self.assertEqual(len(outcome), 1)
                    self.assertEqual((m.process.stdout.read(), m.process.stderr.read()), (b"", b""))
                finally:
                    m.stop()
                    server.stop()


if __name__ == "__main__":
    unittest.main()
