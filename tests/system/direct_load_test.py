"""Load on the receiver: a thousand direct sessions from two Go devices while
connections that never log in come and go beside them; afterwards the
messenger holds no more threads or descriptors than before and its memory
has not grown. QUORVEL_LOAD_SESSIONS sets the number of sessions (1000 by
default; tens of thousands for a long run)."""
import json
import os
import random
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from direct_go_test import build_peer, connect_from
from direct_route_test import Device

SESSIONS = int(os.environ.get("QUORVEL_LOAD_SESSIONS", "1000"))
DISTINCT = 50  # messages per Go device; every further session repeats one
WARM_UP = 300  # sessions per Go device before the measurement
SENDERS = 2  # sessions run one after the other per device: at most four at once with the ones ending
# What the heap may grow by after the first round under the same load. Freed
# memory inside the heap stays resident, so its size follows the most
# sessions that ever ran at once, and up to 64 connections that have not
# logged in run beside the contacts' sessions, each with a few hundred KB of
# buffers: measured on two cores with CPU hogs beside, the growth wandered
# from -5 to +8 MB between runs (10,000 sessions: -5 MB). A leak of a
# session's buffers (several hundred KB), or of 24 KB per session, passes
# this after 1,000 sessions.
MEMORY_SLACK_KB = 24 * 1024


def figures(pid):
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            status[name] = value.split()
    return {"threads": int(status["Threads"][0]), "fds": len(os.listdir("/proc/%d/fd" % pid)),
            "rss_kb": int(status["VmRSS"][0])}


class LoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quorvel-load-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.peer = build_peer(cls.work)
        # No cache of ended threads' stacks and two allocator arenas: what the
        # process keeps no longer depends on how many threads happened to run
        # at once, so growth means a leak.
        cls.a = Device(env={"GLIBC_TUNABLES": "glibc.pthread.stack_cache_size=0:glibc.malloc.arena_max=2"})
        cls.addClassCleanup(cls.a.stop)
        cls.seeds = [secrets.token_hex(32) for _ in range(SENDERS)]
        cls.ids = []
        for index, seed in enumerate(cls.seeds):
            go_id = subprocess.run([cls.peer, "id", seed], capture_output=True, text=True, check=True,
                                   timeout=60).stdout.strip()
            cls.ids.append(go_id)
            cls.a.ok(action="direct_add", id=go_id, label="Go %d" % index, ip="::1")
        cls.a.ok(action="direct_listen", ip="127.0.0.1")

    def flood(self, count):
        runs = [subprocess.Popen([self.peer, "flood", "127.0.0.1:2343", self.a.id, seed, str(count), str(DISTINCT)],
                                 stdout=subprocess.PIPE, text=True) for seed in self.seeds]
        results = []
        for run in runs:
            out, _ = run.communicate(timeout=1800)
            results.append(dict(line.split(" ", 1) for line in out.splitlines()))
        return sum(int(r["DELIVERED"]) for r in results), sum(int(r["FAILED"]) for r in results)

    def settled(self, pid, baseline):
        # Sessions end a moment after their sender; connections that never
        # logged in end with the grace time at the latest.
        deadline = time.monotonic() + 30
        while True:
            now = figures(pid)
            if (now["threads"] <= baseline["threads"] and now["fds"] <= baseline["fds"]) or \
                    time.monotonic() > deadline:
                return now
            time.sleep(0.2)

    def test_thousand_sessions_leave_nothing_behind(self):
        pid = self.a.app.process.pid
        idle = figures(pid)
        # The first round stores every message and brings the heap to the
        # size that this load needs.
        (delivered, failed), _ = self.under_churn(WARM_UP)
        self.assertGreaterEqual(delivered, WARM_UP * SENDERS * 0.98)
        baseline = self.settled(pid, idle)

        began = time.monotonic()
        (delivered, failed), churned = self.under_churn(SESSIONS // SENDERS)
        seconds = time.monotonic() - began
        after = self.settled(pid, baseline)
        print("\nload: %s" % json.dumps({"sessions": delivered + failed, "delivered": delivered,
                                          "seconds": round(seconds, 1), "unauthenticated": churned[0],
                                          "before": baseline, "after": after}, sort_keys=True), file=sys.stderr)
        # A session that pushed against the four slots fails and may be retried
        # by its sender; nearly all must get through.
        self.assertGreaterEqual(delivered, (SESSIONS // SENDERS) * SENDERS * 0.98)
        self.assertLessEqual(after["threads"], baseline["threads"])
        self.assertLessEqual(after["fds"], baseline["fds"])
        self.assertLess(after["rss_kb"] - baseline["rss_kb"], MEMORY_SLACK_KB)
        for go_id in self.ids:
            listed = self.a.ok(action="direct_thread", peer=go_id)["messages"]
            self.assertEqual(len(listed), DISTINCT)

    def under_churn(self, count):
        stop = threading.Event()
        churned = []
        churn = threading.Thread(target=self.churn, args=(stop, churned))
        churn.start()
        try:
            return self.flood(count), churned
        finally:
            stop.set()
            churn.join(60)

    @staticmethod
    def churn(stop, churned):
        """Connections from another address that never log in: closed at once,
        after junk, after a version line, or held for a while, at most twenty
        at a time."""
        rng = random.Random()
        held = []
        count = 0
        while not stop.is_set() and count < 100_000:
            try:
                connection = connect_from("127.0.0.2", timeout=5)
            except OSError:
                time.sleep(0.01)
                continue
            count += 1
            kind = rng.random()
            try:
                if kind < 0.3:
                    connection.sendall(secrets.token_bytes(rng.randint(1, 300)))
                elif kind < 0.6:
                    connection.sendall(b"SSH-2.0-churn\r\n")
            except OSError:
                pass
            if kind < 0.8 or len(held) >= 20:
                connection.close()
            else:
                held.append(connection)
            if len(held) >= 20 or (held and rng.random() < 0.1):
                held.pop(0).close()
            time.sleep(0.005)
        for connection in held:
            connection.close()
        churned.append(count)


if __name__ == "__main__":
    unittest.main()
