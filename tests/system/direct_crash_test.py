"""A messenger killed in the middle of storing a message leaves no half
record: every record folder is whole, or the message is absent.

The random-kill run kills one of two devices a few hundred times while both
send to each other and the victim changes its contacts; QUORVEL_CRASH_KILLS
sets how many kills (300 by default; a few thousand for a long run), and
QUORVEL_CRASH_SECONDS how long they may take at most (240 by default): on a
slow machine the run ends early with the kills done by then."""
import base64
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from direct_route_test import webm_clip, token, RECORD as RECORD_NAME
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


HERE = os.path.dirname(os.path.abspath(__file__))


class FlushTest(unittest.TestCase):
    def test_a_new_thread_folder_is_flushed_in_its_parent(self):
        # The messenger runs with a small library beside it that logs every
        # folder it makes and every flush.
        work = tempfile.mkdtemp(prefix="quorvel-sync-")
        self.addCleanup(shutil.rmtree, work, True)
        library, log = os.path.join(work, "sync_log.so"), os.path.join(work, "log")
        compiled = subprocess.run(["cc", "-shared", "-fPIC", "-o", library, os.path.join(HERE, "direct_sync_log.c"),
                                   "-ldl", "-lpthread"], capture_output=True)
        if compiled.returncode != 0:
            raise unittest.SkipTest("no C compiler for the flush log: %s" % compiled.stderr)
        app = Messenger(env={"LD_PRELOAD": library, "QUORVEL_SYNC_LOG": log}).start()
        self.addCleanup(app.stop)
        contact = base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
        self.assertTrue(app.rpc({"action": "direct_add", "id": contact, "label": "Neu", "ip": "127.66.1.1"})["ok"])
        self.assertTrue(app.rpc({"action": "direct_thread", "peer": contact})["ok"])
        with open(log) as f:
            events = f.read().splitlines()
        direct = os.path.realpath(os.path.join(app.profile, "direct"))
        for child, parent in ((direct, os.path.dirname(direct)), (direct + "/threads", direct),
                              (direct + "/threads/" + contact, direct + "/threads")):
            made = [i for i, e in enumerate(events) if e == "mkdir " + child or
                    (e.startswith("mkdir ") and os.path.realpath(e[6:]) == child)]
            self.assertEqual(len(made), 1, (child, events))
            self.assertIn("fsync " + parent, events[made[0]:], child)


SMALL_CLIP = webm_clip(32_000)
SMALL_DATA = base64.b64encode(SMALL_CLIP).decode()
KILLS = int(os.environ.get("QUORVEL_CRASH_KILLS", "300"))
KILL_SECONDS = float(os.environ.get("QUORVEL_CRASH_SECONDS", "240"))
# Fewer kills than this within the time means something hangs, not a slow machine.
MIN_KILLS = min(KILLS, 30)
LEFTOVER = (".pending-", ".direct-")


class Side:
    """One device of the random-kill run: a profile that outlives its
    processes, the address it receives on, and what it must still hold."""

    def __init__(self, name, ip):
        self.name, self.ip = name, ip
        self.config = None
        self.app = None
        self.id = None
        self.contacts = None  # the contact IDs as last confirmed by the program
        self.receipted = set()  # tokens the other side got a receipt for

    def start(self, test):
        self.app = Messenger(config=self.config).start()
        self.app.owns_config = False
        self.config = self.app.config
        self.id = self.app.rpc({"action": "device"})["key"]
        state = self.app.rpc({"action": "direct_state"})
        test.assertTrue(state["ok"], state)
        if self.contacts is not None:
            test.assertEqual(sorted(c["id"] for c in state["contacts"]), sorted(self.contacts))
        deadline = time.monotonic() + 10
        while True:
            reply = self.app.rpc({"action": "direct_listen", "ip": self.ip})
            if reply.get("ok") or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        test.assertTrue(reply.get("ok"), reply)

    def kill(self):
        self.app.process.send_signal(signal.SIGKILL)
        self.app.process.wait(10)
        self.app.stop()
        self.app = None

    def stop(self):
        if self.app:
            self.app.stop()
            self.app = None

    def direct(self, *names):
        return os.path.join(self.config, "QUORVEL-Messenger", "direct", *names)

    def rpc(self, document):
        """The reply, or None when the program died under the request."""
        try:
            return self.app.rpc(document)
        except Exception:
            return None


class RandomKillTest(unittest.TestCase):
    def setUp(self):
        self.a, self.b = Side("A", "::1"), Side("B", "127.0.0.1")
        self.stranger = base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
        self.figures = {"receipts": 0, "leftovers_seen": 0, "contacts_changes": 0}
        self.errors = {}  # the sends' failure texts, counted

    def tearDown(self):
        for side in (self.a, self.b):
            side.stop()
            if side.config:
                shutil.rmtree(side.config, ignore_errors=True)

    def test_kills_while_receiving_sending_and_writing_contacts(self):
        rng = random.Random(os.environ.get("QUORVEL_CRASH_SEED"))
        for side in (self.a, self.b):
            side.start(self)
        for side, other in ((self.a, self.b), (self.b, self.a)):
            self.assertTrue(side.app.rpc({"action": "direct_add", "id": other.id, "label": other.name,
                                          "ip": other.ip})["ok"])
            side.contacts = [other.id]
        began = time.monotonic()
        kills = 0
        while kills < KILLS and time.monotonic() - began < KILL_SECONDS:
            kill = kills
            kills += 1
            victim, other = (self.a, self.b) if rng.random() < 0.5 else (self.b, self.a)
            stop = threading.Event()
            change = {"done": list(victim.contacts), "pending": None}
            faults = []
            workers = [self.worker(faults, self.send_until, sender, receiver, stop, rng.random())
                       for sender, receiver in ((self.a, self.b), (self.b, self.a))]
            workers.append(self.worker(faults, self.toggle_until, victim, stop, change))
            for worker in workers:
                worker.start()
            time.sleep(rng.uniform(0, 0.15))
            victim.kill()
            stop.set()
            for worker in workers:
                worker.join(90)
            self.assertEqual(faults, [], "kill %d" % kill)
            self.assertFalse(any(worker.is_alive() for worker in workers), "a request hangs after kill %d" % kill)

            allowed = [sorted(change["done"])] + ([sorted(change["pending"])] if change["pending"] else [])
            self.check_profile(victim, other, allowed, "kill %d of %s" % (kill, victim.name))
            self.check_profile(other, victim, None, "kill %d, beside %s" % (kill, victim.name))
            victim.contacts = self.listed_contacts(victim)
            victim.start(self)
            folder = victim.direct("threads", other.id)
            for name in os.listdir(folder) if os.path.isdir(folder) else []:
                self.assertFalse(name.startswith(LEFTOVER), "left after the start: " + name)
            reply = victim.app.rpc({"action": "direct_thread", "peer": other.id})
            self.assertTrue(reply["ok"], reply)
            if max(self.records(self.a, self.b), self.records(self.b, self.a)) > 200:
                self.clear_threads()
        figures = dict(self.figures, kills=kills, seconds=round(time.monotonic() - began, 1), send_errors=self.errors)
        print("\nrandom kills: %s" % json.dumps(figures, sort_keys=True), file=sys.stderr)
        self.assertGreaterEqual(kills, MIN_KILLS, figures)

    @staticmethod
    def worker(faults, target, *args):
        """A thread whose failed checks reach the test."""
        def run():
            try:
                target(*args)
            except Exception as fault:  # noqa: BLE001 - handed to the main thread
                faults.append(repr(fault))
        return threading.Thread(target=run)

    def send_until(self, sender, receiver, stop, clip_share):
        for _ in range(20):
            if stop.is_set():
                return
            t = token()
            document = {"action": "direct_send", "peer": receiver.id, "token": t, "kind": "text", "text": "Hallo"}
            if random.random() < clip_share:
                document.update(kind="audio", text="", mime="audio/webm", data=SMALL_DATA, duration_ms=1000)
            reply = sender.rpc(document)
            if reply is None:
                return
            if reply.get("ok"):
                receiver.receipted.add(t)
                self.figures["receipts"] += 1
            else:
                self.errors[reply.get("error")] = self.errors.get(reply.get("error"), 0) + 1

    def toggle_until(self, victim, stop, change):
        while not stop.is_set():
            wanted = ([c for c in change["done"] if c != self.stranger] if self.stranger in change["done"]
                      else change["done"] + [self.stranger])
            change["pending"] = wanted
            if self.stranger in wanted:
                document = {"action": "direct_add", "id": self.stranger, "label": "Fremd", "ip": "127.66.1.1"}
            else:
                document = {"action": "direct_remove", "id": self.stranger}
            reply = victim.rpc(document)
            if reply is None:
                return
            self.assertTrue(reply.get("ok"), reply)
            change["done"], change["pending"] = wanted, None
            self.figures["contacts_changes"] += 1

    def listed_contacts(self, side):
        with open(side.direct("contacts.json"), "rb") as f:
            return [entry["id"] for entry in json.loads(f.read())]

    def records(self, side, other):
        folder = side.direct("threads", other.id)
        return len(os.listdir(folder)) if os.path.isdir(folder) else 0

    def check_profile(self, side, other, allowed_contacts, where):
        if allowed_contacts is not None:
            self.assertIn(sorted(self.listed_contacts(side)), allowed_contacts, where)
        folder = side.direct("threads", other.id)
        names = os.listdir(folder) if os.path.isdir(folder) else []
        for name in names:
            if not RECORD_NAME.match(name):
                self.assertTrue(name.startswith(LEFTOVER), (where, name))
                self.figures["leftovers_seen"] += 1
                continue
            record_folder = os.path.join(folder, name)
            with open(os.path.join(record_folder, "message.json"), "rb") as f:
                record = json.loads(f.read())
            self.assertEqual((record["message"]["id"], len(record["hash"]), record["mine"]),
                             (name[2:], 64, name.startswith("o_")), where)
            media = os.path.join(record_folder, "media")
            if record["message"]["kind"] == "audio":
                with open(media, "rb") as f:
                    self.assertEqual(f.read(), SMALL_CLIP, (where, name))
            else:
                self.assertFalse(os.path.exists(media), (where, name))
            for entry in os.listdir(record_folder):
                self.assertTrue(entry in ("message.json", "media") or entry.startswith(".direct-"), (where, entry))
        # Every message whose sender got the receipt is stored here.
        missing = {t for t in side.receipted if "i_" + t not in names}
        self.assertEqual(missing, set(), where)

    def clear_threads(self):
        for side in (self.a, self.b):
            side.stop()
        for side, other in ((self.a, self.b), (self.b, self.a)):
            shutil.rmtree(side.direct("threads", other.id))
            side.receipted.clear()
        for side in (self.a, self.b):
            side.start(self)


if __name__ == "__main__":
    unittest.main()
