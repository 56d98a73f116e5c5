"""The messenger against a second device built on Go's x/crypto/ssh and Go's
JSON encoder, in both directions: Go receives on ::1, the messenger on
127.0.0.1, both on port 2343."""
import base64
import json
import os
import secrets
import shutil
import socket
import subprocess
import time
import tempfile
import threading
import unittest

from direct_route_test import Device, webm_clip, token

HERE = os.path.dirname(os.path.abspath(__file__))
GOPATH = "/usr/share/gocode"
STEP_SECONDS = 90
# How long the send pause holds a sending thread after a short packet.
PAUSE_MS = 1500
NO_RECEIPT = "Keine eindeutige Empfangsquittung. Mit derselben Vorgangskennung erneut versuchen."
PEER_FULL = "Der Verlauf dieses Kontakts ist auf seinem Gerät voll; die Nachricht wurde dort nicht gespeichert."


def build_peer(folder):
    if not shutil.which("go") or not os.path.isdir(os.path.join(GOPATH, "src/golang.org/x/crypto/ssh")):
        raise unittest.SkipTest("Go's x/crypto/ssh is not installed")
    env = dict(os.environ, GO111MODULE="off", GOPATH=GOPATH, GOCACHE=os.path.join(folder, "cache"))
    binary = os.path.join(folder, "direct_go_peer")
    subprocess.run(["go", "build", "-o", binary, os.path.join(HERE, "direct_go_peer.go")], env=env,
                   check=True, timeout=300, capture_output=True)
    return binary


class GoPeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quorvel-go-")
        cls.peer = build_peer(cls.work)
        cls.seed = secrets.token_hex(32)
        cls.go_id = subprocess.run([cls.peer, "id", cls.seed], capture_output=True, text=True,
                                   check=True, timeout=STEP_SECONDS).stdout.strip()
        cls.a = Device()
        cls.addClassCleanup(cls.a.stop)
        cls.a.ok(action="direct_add", id=cls.go_id, label="Go", ip="::1")
        # Three more contacts, each a Go device of its own.
        cls.others = [secrets.token_hex(32) for _ in range(3)]
        for index, seed in enumerate(cls.others):
            other = subprocess.run([cls.peer, "id", seed], capture_output=True, text=True, check=True,
                                   timeout=STEP_SECONDS).stdout.strip()
            cls.a.ok(action="direct_add", id=other, label="Go %d" % index, ip="::1")
        cls.a.ok(action="direct_listen", ip="127.0.0.1")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def go_send(self, document, seed=None, first=None):
        path = os.path.join(self.work, "doc-" + secrets.token_hex(4))
        with open(path, "wb") as f:
            f.write(document)
        args = [self.peer, "send", "127.0.0.1:2343", self.a.id, seed or self.seed, path]
        if first:
            args.append(first)
        out = subprocess.run(args, capture_output=True, text=True, timeout=STEP_SECONDS).stdout
        return dict(line.split(" ", 1) for line in out.splitlines() if " " in line)

    def go_contact(self):
        return type("GoDevice", (), {"id": self.go_id})

    def stored_record(self, name):
        folder = self.a.thread_folder(self.go_contact())
        with open(os.path.join(folder, name, "message.json"), "rb") as f:
            return json.loads(f.read())

    def test_messenger_sends_to_go(self):
        for kind, text, mime, data, duration in (
                ("text", "Grüße <b>&</b> \u2028 \"zitiert\"\n\tEnde", "", "", None),
                ("audio", "", "audio/webm", base64.b64encode(webm_clip()).decode(), 1500)):
            t = token()
            doc_path = os.path.join(self.work, "received-" + t)
            go = subprocess.Popen([self.peer, "receive", "[::1]:2343", self.seed, self.a.id, doc_path],
                                  stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(go.stdout.readline().strip(), "READY")
                request = dict(action="direct_send", peer=self.go_id, token=t, kind=kind, text=text)
                if mime:
                    request.update(mime=mime, data=data, duration_ms=duration)
                self.a.ok(**request)
                self.assertEqual(go.stdout.readline().strip(), "STORED " + t)
            finally:
                go.kill()
                go.wait(STEP_SECONDS)
                go.stdout.close()
            with open(doc_path, "rb") as f:
                document = f.read()
            self.assertTrue(document.endswith(b"}\n"))
            sent = json.loads(document)
            self.assertEqual((sent["id"], sent["kind"], sent["text"], sent["data"]), (t, kind, text, data))
            # Go's encoder accepted our receipt hash as its own: the record is delivered.
            record = self.stored_record("o_" + t)
            self.assertTrue(record["delivered"])

    def test_receipts_that_do_not_confirm_the_message(self):
        # Go answers with a receipt of its own making; only "ok" true for this
        # very message and its hash confirms, "ok" false for it tells a full
        # thread, and everything else is a missing receipt.
        other_id, other_hash = "0" * 32, "0" * 64
        for answer, expected in (
                ('{"ok":true,"id":"{id}","hash":"{hash}"}', {"ok": True}),
                ('{"ok":false,"id":"{id}","hash":"{hash}"}', {"ok": False, "error": PEER_FULL}),
                ('{"ok":false,"id":"%s","hash":"{hash}"}' % other_id, {"ok": False, "error": NO_RECEIPT}),
                ('{"ok":false,"id":"{id}","hash":"%s"}' % other_hash, {"ok": False, "error": NO_RECEIPT}),
                ('{"ok":true,"id":"%s","hash":"{hash}"}' % other_id, {"ok": False, "error": NO_RECEIPT}),
                ('{"ok":true,"id":"{id}","hash":"%s"}' % other_hash, {"ok": False, "error": NO_RECEIPT}),
                ('{"ok":true,"id":"{id}","hash":"{hash}","x":1}', {"ok": False, "error": NO_RECEIPT}),
                ('{"ok":true,"id":"{id}","hash":"{HASH}"}', {"ok": False, "error": NO_RECEIPT}),
                ('{"ok":true,"id":"{id}","hash":"{hash}"}{}', {"ok": False, "error": NO_RECEIPT}),
                (' ', {"ok": False, "error": NO_RECEIPT})):
            t = token()
            doc_path = os.path.join(self.work, "answered-" + t)
            go = subprocess.Popen([self.peer, "answer", "[::1]:2343", self.seed, self.a.id, doc_path, answer],
                                  stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(go.stdout.readline().strip(), "READY")
                reply = self.a.rpc(action="direct_send", peer=self.go_id, token=t, kind="text", text="Quittung?")
            finally:
                go.kill()
                go.wait(STEP_SECONDS)
                go.stdout.close()
            self.assertEqual(reply, expected, answer)
            self.assertEqual(self.stored_record("o_" + t)["delivered"], expected["ok"], answer)

    def test_go_sends_to_messenger(self):
        t = token()
        message = {"id": t, "kind": "text", "text": "von Go <3", "created": 1766467200, "mime": "",
                   "duration_ms": 0, "data": ""}
        answer = self.go_send(json.dumps(message).encode() + b"\n")
        receipt = json.loads(answer["RECEIPT"])
        self.assertEqual(receipt, {"ok": True, "id": t, "hash": answer["HASH"]})
        self.assertEqual(self.stored_record("i_" + t)["hash"], answer["HASH"])
        # The same message again is stored once and answered alike.
        again = self.go_send(json.dumps(message).encode())
        self.assertEqual(json.loads(again["RECEIPT"]), receipt)
        listed = [m for m in self.a.thread(self.go_contact()) if m["id"] == "i_" + t]
        self.assertEqual(len(listed), 1)

        # Keys in other letter case and escapes change nothing of the hash.
        t2 = token()
        odd = ('{"ID":"%s","Kind":"text","TEXT":"\\u0048allo","created":1766467200}' % t2).encode()
        answer = self.go_send(odd)
        self.assertEqual(json.loads(answer["RECEIPT"])["hash"], answer["HASH"])

    def test_switching_receiving_off_breaks_a_waiting_send(self):
        doc_path = os.path.join(self.work, "silent-" + secrets.token_hex(4))
        go = subprocess.Popen([self.peer, "silent", "[::1]:2343", self.seed, self.a.id, doc_path],
                              stdout=subprocess.PIPE, text=True)
        replies = []
        t = token()
        try:
            self.assertEqual(go.stdout.readline().strip(), "READY")
            sender = threading.Thread(target=lambda: replies.append(self.a.rpc(
                action="direct_send", peer=self.go_id, token=t, kind="text", text="wartet")))
            sender.start()
            self.assertEqual(go.stdout.readline().strip(), "SILENT")
            began = time.monotonic()
            self.a.ok(action="direct_listen", ip="")
            sender.join(STEP_SECONDS)
            self.assertLess(time.monotonic() - began, 10)
        finally:
            go.kill()
            go.wait(STEP_SECONDS)
            go.stdout.close()
            self.a.ok(action="direct_listen", ip="127.0.0.1")
        # Go read the whole document up to its end-of-file: the message may be
        # stored there, so the sender must not say that it was not sent.
        with open(doc_path, "rb") as f:
            received = f.read()
        self.assertTrue(received.endswith(b"}\n"), received)
        sent = json.loads(received)
        sent.pop("created")
        self.assertEqual(sent, {"id": t, "kind": "text", "text": "wartet", "mime": "", "duration_ms": 0, "data": ""})
        self.assertEqual(replies, [{"ok": False, "error": NO_RECEIPT}])

    def test_a_send_broken_right_after_its_end_of_file_reports_the_missing_receipt(self):
        # The end-of-file has gone out, but the sending thread has not yet
        # returned from it when receiving is switched off: a moment that a busy
        # machine makes likely. The peer may hold the message by then, so the
        # page must be told to retry with the same token.
        library = os.path.join(self.work, "send_pause.so")
        compiled = subprocess.run(["cc", "-shared", "-fPIC", "-o", library, os.path.join(HERE, "direct_send_pause.c"),
                                   "-ldl"], capture_output=True)
        if compiled.returncode != 0:
            raise unittest.SkipTest("no C compiler for the send pause: %s" % compiled.stderr)
        slow = Device(env={"LD_PRELOAD": library, "QUORVEL_SEND_PAUSE_MS": str(PAUSE_MS)})
        self.addCleanup(slow.stop)
        slow.ok(action="direct_add", id=self.go_id, label="Go", ip="::1")
        doc_path = os.path.join(self.work, "paused-" + secrets.token_hex(4))
        go = subprocess.Popen([self.peer, "silent", "[::1]:2343", self.seed, slow.id, doc_path],
                              stdout=subprocess.PIPE, text=True)
        replies = []
        t = token()
        try:
            self.assertEqual(go.stdout.readline().strip(), "READY")
            sender = threading.Thread(target=lambda: replies.append(slow.rpc(
                action="direct_send", peer=self.go_id, token=t, kind="text", text="angehalten")))
            sender.start()
            self.assertEqual(go.stdout.readline().strip(), "SILENT")
            slow.ok(action="direct_listen", ip="")
            sender.join(STEP_SECONDS)
        finally:
            go.kill()
            go.wait(STEP_SECONDS)
            go.stdout.close()
        with open(doc_path, "rb") as f:
            self.assertEqual(json.loads(f.read())["id"], t)
        self.assertEqual(replies, [{"ok": False, "error": NO_RECEIPT}])

    def test_refusals_seen_by_go(self):
        t = token()
        doc = json.dumps({"id": t, "kind": "text", "text": "x", "created": 1766467200}).encode()
        # Another channel type first is refused with its text; the direct channel still works.
        answer = self.go_send(doc, first="session")
        self.assertEqual(answer["REJECTED"], "1 Nicht erlaubt")
        self.assertTrue(json.loads(answer["RECEIPT"])["ok"])
        # Eight requests are considered; a ninth ends the connection.
        answer = self.go_send(doc, first="session*7")
        self.assertEqual(answer["REJECTIONS"], "7")
        self.assertTrue(json.loads(answer["RECEIPT"])["ok"])
        answer = self.go_send(doc, first="session*8")
        self.assertEqual(answer["REJECTIONS"], "8")
        self.assertIn("OPEN", answer)
        # An unknown key or an invalid message gets no receipt, and nothing is stored.
        for refused in ({"kind": "text", "text": "x", "created": 1, "x": 1},
                        {"kind": "text", "text": "a\rb", "created": 1},
                        {"kind": "audio", "mime": "audio/webm", "data": "AAAA", "duration_ms": 1, "created": 1}):
            t2 = token()
            answer = self.go_send(json.dumps(dict(refused, id=t2)).encode())
            self.assertEqual(answer["RECEIPT"], "", refused)
            self.assertNotIn("i_" + t2, os.listdir(self.a.thread_folder(self.go_contact())))
        # Another message under a stored ID is refused as well.
        answer = self.go_send(json.dumps({"id": t, "kind": "text", "text": "anders", "created": 1766467200}).encode())
        self.assertEqual(answer["RECEIPT"], "")
        # A device that is not a contact cannot log in.
        answer = self.go_send(doc, seed=secrets.token_hex(32))
        self.assertIn("HANDSHAKE", answer)

    def test_idle_connections_do_not_keep_contacts_out(self):
        # Forty connections from another address that never log in, some of
        # them after a version line: the contact still gets through, and none
        # of them outlives the grace time for the login.
        idle = []
        try:
            for index in range(40):
                connection = connect_from("127.0.0.2")
                if index % 4 == 0:
                    connection.sendall(b"SSH-2.0-idle\r\n")
                idle.append(connection)
            t = token()
            doc = json.dumps({"id": t, "kind": "text", "text": "trotzdem", "created": 1766467200}).encode()
            answer = self.go_send(doc)
            self.assertTrue(json.loads(answer.get("RECEIPT", "{}") or "{}").get("ok"), answer)
            began = time.monotonic()
            for connection in idle:
                self.assertTrue(ends(connection, 30), "an idle connection stayed open")
            self.assertLess(time.monotonic() - began, 20)
        finally:
            for connection in idle:
                connection.close()

    def test_contact_delivers_while_connections_churn(self):
        # Two dozen loops from another address connect, send a version line,
        # wait to be cut off and come again, thousands of times a second;
        # the contact's packets each come 20 ms late, so its handshake takes
        # a few hundred milliseconds: every message still gets its receipt.
        stop = threading.Event()

        def churn():
            for _ in range(200_000):
                if stop.is_set():
                    return
                try:
                    with connect_from("127.0.0.2", timeout=15) as connection:
                        connection.sendall(b"SSH-2.0-churn\r\n")
                        while connection.recv(65536):
                            pass
                except OSError:
                    time.sleep(0.001)

        path = LaggedPath("127.0.0.3", ("127.0.0.1", 2343), 0.02)
        self.addCleanup(path.close)
        loops = [threading.Thread(target=churn) for _ in range(24)]
        for loop in loops:
            loop.start()
        try:
            time.sleep(0.5)
            out = subprocess.run([self.peer, "flood", "%s:%d" % path.address, self.a.id, self.others[2], "20", "20"],
                                 capture_output=True, text=True, timeout=STEP_SECONDS).stdout
            result = dict(line.split(" ", 1) for line in out.splitlines())
            self.assertEqual((result["DELIVERED"], result["FAILED"]), ("20", "0"))
        finally:
            stop.set()
            for loop in loops:
                loop.join(30)

    def hold(self, seed):
        holder = subprocess.Popen([self.peer, "hold", "127.0.0.1:2343", self.a.id, seed],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (holder.kill(), holder.wait(STEP_SECONDS), holder.stdout.close(),
                                 holder.stdin.close()))
        self.assertEqual(holder.stdout.readline().strip(), "HELD")
        return holder

    def test_four_contact_sessions_at_a_time(self):
        holders = [self.hold(seed) for seed in [self.seed] + self.others]
        # A fifth session of a contact ends after its login, before a channel.
        t = token()
        doc = json.dumps({"id": t, "kind": "text", "text": "fünfte", "created": 1766467200}).encode()
        answer = self.go_send(doc, seed=self.others[0])
        self.assertIn("OPEN", answer)
        folder = self.a.thread_folder(self.go_contact())
        self.assertNotIn("i_" + t, os.listdir(folder) if os.path.isdir(folder) else [])
        # Once one session ends its slot is free again.
        holders[0].stdin.close()
        holders[0].wait(STEP_SECONDS)
        deadline = time.monotonic() + 10
        while "OPEN" in answer and time.monotonic() < deadline:
            time.sleep(0.1)
            answer = self.go_send(doc)
        self.assertTrue(json.loads(answer["RECEIPT"])["ok"], answer)

    def test_a_silent_contact_cannot_keep_others_out(self):
        # One contact logs in four times and stays silent: it gets two of the
        # four slots (the other two sessions wait for them), another contact
        # delivers, and the silent ones end long before the session's
        # deadline.
        holders = [self.hold(self.seed) for _ in range(4)]
        t = token()
        doc = json.dumps({"id": t, "kind": "text", "text": "daneben", "created": 1766467200}).encode()
        answer = self.go_send(doc, seed=self.others[1])
        self.assertTrue(json.loads(answer.get("RECEIPT", "{}") or "{}").get("ok"), answer)
        for holder in holders:
            self.assertEqual(line_within(holder, 45), "ENDED")

    def test_switching_receiving_off_breaks_sessions_in_their_handshake(self):
        busy = []
        try:
            for _ in range(6):
                connection = socket.create_connection(("127.0.0.1", 2343), timeout=10)
                busy.append(connection)
                self.assertTrue(connection.recv(256).startswith(b"SSH-2.0-"))
            began = time.monotonic()
            self.a.ok(action="direct_listen", ip="")
            for connection in busy:
                self.assertTrue(ends(connection, 10))
            self.assertLess(time.monotonic() - began, 5)
        finally:
            for connection in busy:
                connection.close()
            self.a.ok(action="direct_listen", ip="")
            self.a.ok(action="direct_listen", ip="127.0.0.1")


class LaggedPath:
    """A TCP relay from source:ephemeral to target that holds every chunk
    lag seconds in either direction, as a slower network would."""

    def __init__(self, source, target, lag):
        self.server = socket.create_server((source, 0))
        self.server.settimeout(0.2)
        self.address = self.server.getsockname()[:2]
        self.source, self.target, self.lag = source, target, lag
        self.stop = threading.Event()
        self.accepter = threading.Thread(target=self.accept, daemon=True)
        self.accepter.start()

    def accept(self):
        while not self.stop.is_set():
            try:
                inbound, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                outbound = socket.create_connection(self.target, timeout=10, source_address=(self.source, 0))
            except OSError:
                inbound.close()
                continue
            for a, b in ((inbound, outbound), (outbound, inbound)):
                threading.Thread(target=self.relay, args=(a, b), daemon=True).start()

    def relay(self, source, target):
        try:
            source.settimeout(None)
            while True:
                data = source.recv(65536)
                if not data:
                    break
                time.sleep(self.lag)
                target.sendall(data)
        except OSError:
            pass
        for end in (source, target):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.stop.set()
        self.accepter.join(5)
        self.server.close()


def connect_from(source, timeout=10):
    return socket.create_connection(("127.0.0.1", 2343), timeout=timeout, source_address=(source, 0))


def line_within(process, seconds):
    """The process's next output line, or None when none comes in time."""
    got = []
    reader = threading.Thread(target=lambda: got.append(process.stdout.readline().strip()), daemon=True)
    reader.start()
    reader.join(seconds)
    return got[0] if got else None


def ends(connection, seconds):
    """Reads until the peer closes; False when it is still open after seconds."""
    connection.settimeout(seconds)
    try:
        while connection.recv(4096):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


if __name__ == "__main__":
    unittest.main()
