"""The page host under hostile local clients and under load: bounds on
connections, descriptors and threads, the write path, and what is left after
the load. Every loop here is bounded; the larger figures of a longer run come
from QUORVEL_PAGE_LOAD_SCALE (default 1)."""
import os
import random
import resource
import selectors
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from messenger import Messenger, read_response

HERE = os.path.dirname(os.path.abspath(__file__))
# The test itself holds thousands of connections: the usual 1,024 descriptors
# are raised where the system allows it.
try:
    _soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(_soft, 20_000), max(_hard, 20_000)))
except (OSError, ValueError):
    pass
SCALE = max(1, int(os.environ.get("QUORVEL_PAGE_LOAD_SCALE", "1")))
TICKS = os.sysconf("SC_CLK_TCK")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def figures(pid):
    """Threads, open descriptors, resident kB and CPU seconds of a process."""
    with open("/proc/%d/stat" % pid) as file:
        fields = file.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICKS
    threads = int(fields[17])
    with open("/proc/%d/statm" % pid) as file:
        resident = int(file.read().split()[1]) * PAGE_SIZE // 1024
    descriptors = len(os.listdir("/proc/%d/fd" % pid))
    return {"threads": threads, "descriptors": descriptors, "resident_kb": resident, "cpu": cpu}


def settle(pid, baseline, keys=("threads", "descriptors"), rounds=100):
    """Waits (bounded) until the counts are back at the baseline."""
    now = figures(pid)
    for _ in range(rounds):
        if all(now[key] <= baseline[key] for key in keys):
            break
        time.sleep(0.1)
        now = figures(pid)
    return now


def get(m, name, keep_alive=True):
    return ("GET /%s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (name, m.address, "" if keep_alive else "Connection: close\r\n")
            ).encode()


def open_connections(m, count, first=b"", timeout=10):
    """Opens count connections and sends each the first bytes; returns those
    that the program took (a refused one is simply not in the list)."""
    opened = []
    for _ in range(count):
        try:
            connection = socket.create_connection(("127.0.0.1", m.port), timeout=timeout)
            if first:
                connection.sendall(first)
            opened.append(connection)
        except OSError:
            pass
    return opened


def close_all(connections):
    for connection in connections:
        connection.close()
    connections.clear()


def timed_rpc(m, timeout=10):
    """One real action; (reply, seconds) or (the error, seconds)."""
    started = time.monotonic()
    try:
        status, _, body = m.request("POST", "/rpc", b'{"action":"device"}', m.action_headers(), timeout=timeout)
        outcome = (status, b'"ok":true' in body)
    except OSError as error:
        outcome = error
    return outcome, time.monotonic() - started


def read_to_end(connection):
    data = b""
    while True:
        chunk = connection.recv(1 << 16)
        if not chunk:
            return data
        data += chunk


def send_queues():
    """(local port, bytes in the send queue) of every IPv4 TCP socket here."""
    with open("/proc/net/tcp") as file:
        lines = file.readlines()[1:]
    queues = []
    for line in lines:
        fields = line.split()
        queues.append((int(fields[1].split(":")[1], 16), int(fields[4].split(":")[0], 16)))
    return queues


def cpu_over(pid, seconds):
    before = figures(pid)["cpu"]
    time.sleep(seconds)
    return figures(pid)["cpu"] - before


class ConnectionBoundTest(unittest.TestCase):
    """Idle connections cannot take the page away from the browser, whatever
    limit of the system they run into first."""

    def finish(self, m):
        m.process.send_signal(2)
        self.assertEqual(m.process.wait(10), 0)
        self.assertEqual(m.process.stderr.read(), b"")

    def test_kept_alive_connections_at_the_descriptor_limit(self):
        # 1,024 descriptors, the usual desktop default, and 1,020 connections
        # that each had one answer and stay open.
        m = Messenger(prefix=("prlimit", "--nofile=1024:1024")).start()
        self.addCleanup(m.stop)
        held = open_connections(m, 1020, get(m, "mark.svg"))
        self.addCleanup(close_all, held)
        time.sleep(1)
        outcome, seconds = timed_rpc(m)
        self.assertEqual(outcome, (200, True), "after %.1f s" % seconds)
        self.assertLess(seconds, 5)
        self.assertLess(cpu_over(m.process.pid, 1.0), 0.5)  # no accept loop spinning
        self.assertLessEqual(figures(m.process.pid)["descriptors"], 1024)
        close_all(held)
        self.finish(m)

    def test_no_descriptor_left_makes_accepting_wait(self):
        # So few descriptors that accepting fails long before the bound on
        # connections applies: the loop waits and frees an idle connection.
        probe = Messenger().start()
        base = figures(probe.process.pid)["descriptors"]
        probe.stop()
        m = Messenger(prefix=("prlimit", "--nofile=%d:%d" % (base + 8, base + 8))).start()
        self.addCleanup(m.stop)
        held = open_connections(m, 40, get(m, "mark.svg"), timeout=3)
        self.addCleanup(close_all, held)
        time.sleep(0.5)
        self.assertLess(cpu_over(m.process.pid, 2.0), 0.6)
        outcome, seconds = timed_rpc(m)
        self.assertEqual(outcome, (200, True), "after %.1f s" % seconds)
        close_all(held)
        self.finish(m)

    @unittest.skipUnless(os.geteuid() == 0, "needs a user of its own, which only root can become")
    def test_idle_connections_under_a_process_limit(self):
        # A thread that cannot start closes its connection (or an idle one);
        # the program neither aborts nor stops answering. The limit counts
        # every process of a user, so the program runs as a user of its own.
        user = random.randrange(3_000_000, 3_900_000)
        config = tempfile.mkdtemp(prefix="quorvel-test-")
        self.addCleanup(shutil.rmtree, config, True)
        os.chown(config, user, user)
        prefix = ("prlimit", "--nproc=40:40", "setpriv", "--reuid=%d" % user, "--regid=%d" % user,
                  "--clear-groups")
        m = Messenger(config=config, prefix=prefix, env={"HOME": config}).start()
        self.addCleanup(m.stop)
        held = open_connections(m, 300, get(m, "mark.svg"), timeout=3)
        self.addCleanup(close_all, held)
        time.sleep(0.5)
        self.assertIsNone(m.process.poll())
        answered = [timed_rpc(m)[0] for _ in range(5)]
        self.assertEqual(answered, [(200, True)] * 5)
        status, _, reply = m.request("POST", "/rpc", b'{"action":"quit"}', m.action_headers())
        self.assertEqual((status, reply), (200, b'{"ok":true}'))
        self.assertEqual(m.process.wait(10), 0)
        self.assertEqual(m.process.stderr.read(), b"")


class WritePathTest(unittest.TestCase):
    """A client that does not read its replies ends its connection; a system
    that takes no data makes the program wait, not spin."""

    def test_requests_sent_before_the_last_reply_was_read_get_no_answer(self):
        m = Messenger().start()
        self.addCleanup(m.stop)
        # Three small pipelined requests of a client that reads them later
        # fit into its buffers: all three are answered.
        with socket.create_connection(("127.0.0.1", m.port), timeout=10) as connection:
            connection.sendall(get(m, "mark.svg") * 2 + get(m, "mark.svg", keep_alive=False))
            time.sleep(0.3)
            self.assertEqual(read_to_end(connection).count(b"HTTP/1.1 200 OK\r\n"), 3)
        # A client that sends 2,000 requests for a 34 kB file and reads
        # nothing: the program stops once its replies stay unread.
        with socket.create_connection(("127.0.0.1", m.port), timeout=20) as connection:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            requests = get(m, "messenger.js") * 2000
            sender = threading.Thread(target=lambda: self.send_quietly(connection, requests))
            sender.start()
            time.sleep(2)
            received = 0
            while True:
                try:
                    chunk = connection.recv(1 << 20)
                except OSError:
                    break
                if not chunk:
                    break
                received += len(chunk)
            sender.join(20)
        self.assertLess(received, 200 * 34_000, "%d bytes answered" % received)
        outcome, _ = timed_rpc(m)
        self.assertEqual(outcome, (200, True))

    def test_a_client_that_never_reads_pins_no_buffers(self):
        # Requests one after the other, never a reply read: once the replies
        # stay unread the connection ends instead of filling the system's
        # send buffers (up to 4 MB each).
        m = Messenger().start()
        self.addCleanup(m.stop)
        clients = open_connections(m, 20)
        self.addCleanup(close_all, clients)
        for connection in clients:
            connection.setblocking(False)
        for _ in range(150):
            for connection in clients:
                try:
                    connection.send(get(m, "messenger.js"))
                except OSError:
                    pass
            time.sleep(0.02)
        time.sleep(0.5)
        queued = sum(sent for port, sent in send_queues() if port == m.port)
        self.assertLess(queued, 20 * 256 * 1024, "%d bytes wait in the program's send buffers" % queued)
        outcome, _ = timed_rpc(m)
        self.assertEqual(outcome, (200, True))

    @staticmethod
    def send_quietly(connection, data):
        try:
            connection.sendall(data)
        except OSError:
            pass  # the program closed the connection

    def test_a_send_that_takes_nothing_waits_instead_of_spinning(self):
        work = tempfile.mkdtemp(prefix="quorvel-stall-")
        self.addCleanup(shutil.rmtree, work, True)
        library, log = os.path.join(work, "stall.so"), os.path.join(work, "log")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", library, os.path.join(HERE, "page_send_stall.c"), "-ldl"],
                       check=True)
        m = Messenger(env={"LD_PRELOAD": library, "QUORVEL_STALL_MS": "1500", "QUORVEL_STALL_LOG": log}).start()
        self.addCleanup(m.stop)
        with socket.create_connection(("127.0.0.1", m.port), timeout=20) as connection:
            before = figures(m.process.pid)["cpu"]
            connection.sendall(get(m, "messenger.js"))  # the first large send: the stall begins
            status, _, body = read_response(connection)
            spent = figures(m.process.pid)["cpu"] - before
        _, _, whole = m.request("GET", "/messenger.js")
        self.assertEqual((status, body), (200, whole))
        with open(log) as file:
            refused = int(file.read())
        # Pauses of 1 ms growing to 64 ms: about 30 tries in 1.5 s.
        self.assertLess(refused, 200, "send() tried %d times" % refused)
        self.assertLess(spent, 0.5)


class LoadTest(unittest.TestCase):
    """Load in a bounded run: afterwards threads, descriptors and memory are
    where they were."""

    def test_ten_thousand_page_requests_leave_nothing_behind(self):
        m = Messenger().start()
        self.addCleanup(m.stop)
        pid = m.process.pid
        names = ["index.html", "messenger.js", "mark.svg", "messenger.css", "nothing-here"]

        def client(count, keep_alive):
            done = 0
            while done < count:
                with socket.create_connection(("127.0.0.1", m.port), timeout=20) as connection:
                    for _ in range(min(20 if keep_alive else 1, count - done)):
                        name = names[done % len(names)]
                        connection.sendall(get(m, name, keep_alive))
                        status, _, _ = read_response(connection)
                        assert status in (200, 404), status
                        done += 1
            return done

        client(250, True)  # warm-up: the allocator's heaps as the load uses them
        baseline = figures(pid)
        total = 10_000 * SCALE
        threads = [threading.Thread(target=client, args=(total // 8, index % 2 == 0)) for index in range(8)]
        for thread in threads:
            thread.start()
        rpc_outcomes = [timed_rpc(m)[0] for _ in range(20)]
        for thread in threads:
            thread.join(300)
        after = settle(pid, baseline)
        self.assertEqual(rpc_outcomes, [(200, True)] * 20)
        self.assertLessEqual(after["threads"], baseline["threads"], (baseline, after))
        self.assertLessEqual(after["descriptors"], baseline["descriptors"], (baseline, after))
        self.assertLess(after["resident_kb"] - baseline["resident_kb"], 16 * 1024, (baseline, after))
        print("\n10k requests: before %s after %s" % (baseline, after), flush=True)

    def test_rpc_answered_beside_hundreds_of_idle_and_slow_connections(self):
        # 160 descriptors: the bound on connections is 64, so that the
        # readers below can take every place.
        m = Messenger(prefix=("prlimit", "--nofile=160:160")).start()
        self.addCleanup(m.stop)
        pid = m.process.pid
        baseline = figures(pid)
        held = []
        self.addCleanup(close_all, held)
        held += open_connections(m, 300)  # silent
        held += open_connections(m, 100, get(m, "mark.svg"))  # kept alive
        slow = open_connections(m, 100, get(m, "index.html")[:20])  # header still arriving
        held += slow
        readers = open_connections(m, 100)  # asking for much, reading nothing
        for connection in readers:
            connection.setblocking(False)
            try:
                connection.send(get(m, "messenger.js") * 100)
            except OSError:
                pass
        held += readers
        # More such readers than the bound on connections, with receive
        # buffers so small that a reply soon cannot be written any more: the
        # writers wait for readers that never read.
        for _ in range(100):
            connection = socket.socket()
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            connection.settimeout(10)
            try:
                connection.connect(("127.0.0.1", m.port))
                connection.setblocking(False)
                connection.send(get(m, "messenger.js") * 200)
            except OSError:
                pass
            held.append(connection)
        time.sleep(2.5)
        outcomes = []
        for round_ in range(10):
            for connection in slow:
                try:
                    connection.send(b"X")
                except OSError:
                    pass
            outcome, seconds = timed_rpc(m)
            outcomes.append(outcome)
            self.assertLess(seconds, 5, "round %d" % round_)
            time.sleep(0.2)
        self.assertEqual(outcomes, [(200, True)] * 10)
        close_all(held)
        after = settle(pid, baseline)
        self.assertLessEqual(after["threads"], baseline["threads"], (baseline, after))
        self.assertLessEqual(after["descriptors"], baseline["descriptors"], (baseline, after))

    def test_memory_returns_after_sixteen_thousand_idle_connections(self):
        m = Messenger().start()
        self.addCleanup(m.stop)
        pid = m.process.pid
        # The page as the browser loads it, so that the baseline is a used
        # program, not a fresh one.
        for name in ["index.html", "messenger.js", "capture.js", "messenger.css"]:
            m.request("GET", "/" + name)
        m.rpc({"action": "device"})
        baseline = figures(pid)
        peak = baseline
        batch = 2000
        for _ in range(16_000 * SCALE // batch):
            held = open_connections(m, batch, get(m, "mark.svg"))
            time.sleep(0.05)
            now = figures(pid)
            peak = max(peak, now, key=lambda figure: figure["resident_kb"])
            close_all(held)
        after = settle(pid, baseline)
        time.sleep(0.5)
        after = figures(pid)
        print("\n16k idle connections: before %s peak %s after %s" % (baseline, peak, after), flush=True)
        self.assertLessEqual(after["threads"], baseline["threads"], (baseline, after))
        self.assertLessEqual(after["descriptors"], baseline["descriptors"], (baseline, after))
        self.assertLess(after["resident_kb"], baseline["resident_kb"] + 8 * 1024, (baseline, peak, after))


if __name__ == "__main__":
    unittest.main()
