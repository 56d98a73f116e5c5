"""The page host as the browser and hostile local programs see it."""
import json
import os
import socket
import time
import unittest

from messenger import Messenger

SECURITY_HEADERS = [
    ("Cache-Control", "no-store"),
    ("X-Content-Type-Options", "nosniff"),
    ("Permissions-Policy", "microphone=(self), camera=(self), geolocation=()"),
    ("Referrer-Policy", "no-referrer"),
    ("Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src blob:; "
     "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"),
]
NOT_FOUND = b"404 page not found\n"


def profile_listing(messenger):
    entries = []
    for root, folders, files in os.walk(messenger.profile):
        for name in folders + files:
            path = os.path.join(root, name)
            entries.append((path, os.lstat(path).st_size))
    return sorted(entries)


class WebHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.m = Messenger().start()

    @classmethod
    def tearDownClass(cls):
        cls.m.stop()

    def assertSecurityHeaders(self, headers):
        self.assertEqual(headers[:5], SECURITY_HEADERS)

    def test_gate_refuses_with_plain_404(self):
        m = self.m
        good = m.action_headers()
        before = profile_listing(m)
        body = b'{"action":"startup","direct":true}'
        cases = [
            ("localhost host", "POST", "/rpc", good, "localhost:%d" % m.port),
            ("host without port", "POST", "/rpc", good, "127.0.0.1"),
            ("query", "POST", "/rpc?x=1", good, None),
            ("GET of rpc", "GET", "/rpc", good, None),
            ("PUT", "PUT", "/rpc", good, None),
            ("lower-case post", "post", "/rpc", good, None),
            ("no origin", "POST", "/rpc", m.action_headers(Origin=None), None),
            ("foreign origin", "POST", "/rpc", m.action_headers(Origin="http://localhost:%d" % m.port), None),
            ("no token", "POST", "/rpc", m.action_headers(**{"X-Quorvel-Messenger": None}), None),
            ("wrong token", "POST", "/rpc", m.action_headers(**{"X-Quorvel-Messenger": "0" * 48}), None),
            ("token case", "POST", "/rpc", m.action_headers(**{"X-Quorvel-Messenger": m.token.upper()}), None),
            ("charset", "POST", "/rpc", m.action_headers(**{"Content-Type": "application/json; charset=utf-8"}), None),
            ("text type", "POST", "/rpc", m.action_headers(**{"Content-Type": "text/plain"}), None),
            ("path case", "POST", "/RPC", good, None),
        ]
        for label, method, path, headers, host in cases:
            with self.subTest(label):
                status, response_headers, reply = m.request(method, path, body, headers, host=host)
                self.assertEqual(status, 404)
                self.assertEqual(reply, NOT_FOUND)
                self.assertSecurityHeaders(response_headers)
                self.assertIn(("Content-Type", "text/plain; charset=utf-8"), response_headers)
        self.assertEqual(profile_listing(m), before)
        self.assertFalse(os.path.exists(os.path.join(m.profile, "direct-first")))

    def test_token_header_name_is_case_insensitive(self):
        m = self.m
        headers = m.action_headers(**{"X-Quorvel-Messenger": None, "x-quorvel-messenger": m.token})
        status, _, reply = m.request("POST", "/rpc", b'{"action":"device"}', headers)
        self.assertEqual(status, 200)
        self.assertTrue(json.loads(reply)["ok"])

    def test_static_files(self):
        m = self.m
        table = {
            "index.html": "text/html; charset=utf-8",
            "messenger.js": "text/javascript",
            "capture.js": "text/javascript",
            "messenger.css": "text/css",
            "mark.svg": "image/svg+xml",
            "manifest.webmanifest": "application/manifest+json",
        }
        for name, content_type in table.items():
            with self.subTest(name):
                status, headers, body = m.request("GET", "/" + name)
                self.assertEqual(status, 200)
                self.assertSecurityHeaders(headers)
                self.assertIn(("Content-Type", content_type), headers)
                self.assertGreater(len(body), 0)
        for _ in range(2):  # the embedded file itself stays unchanged
            _, _, page = m.request("GET", "/index.html?")
            self.assertIn(b'data-mode="client"', page)
            self.assertNotIn(b'data-mode="pair"', page)
        _, _, encoded = m.request("GET", "/index%2Ehtml")
        self.assertIn(b'data-mode="client"', encoded)

    def test_static_refusals(self):
        m = self.m
        for label, method, path in [("query", "GET", "/index.html?x=1"), ("HEAD", "HEAD", "/index.html"),
                                    ("root", "GET", "/"), ("unknown", "GET", "/favicon.ico"),
                                    ("folder prefix", "GET", "/ui/index.html"), ("POST page", "POST", "/index.html"),
                                    ("bad escape", "GET", "/index%2.html"), ("absolute form", "GET",
                                    "http://%s/index.html" % m.address)]:
            with self.subTest(label):
                status, headers, body = m.request(method, path)
                self.assertEqual(status, 404)
                self.assertSecurityHeaders(headers)
                if method != "HEAD":
                    self.assertEqual(body, NOT_FOUND)
        status, _, _ = m.request("GET", "/index.html", host="localhost:%d" % m.port)
        self.assertEqual(status, 404)

    def test_header_limit(self):
        m = self.m
        raw = ("GET /index.html HTTP/1.1\r\nHost: %s\r\nX-Fill: %s\r\n\r\n" % (m.address, "a" * 9000)).encode()
        status, headers, _ = m.request(None, None, raw=raw)
        self.assertEqual(status, 431)
        self.assertNotIn(SECURITY_HEADERS[0], headers)

    def test_body_limit(self):
        m = self.m
        prefix = b'{"action":"device","pad":"'
        suffix = b'"}'
        exact = prefix + b"x" * (7_100_000 - len(prefix) - len(suffix)) + suffix
        self.assertEqual(len(exact), 7_100_000)
        reply = m.rpc(None, raw_body=exact)
        self.assertTrue(reply["ok"])
        self.assertEqual(reply["key"], m.rpc({"action": "device"})["key"])
        over = prefix + b"x" * (7_100_001 - len(prefix) - len(suffix)) + suffix
        status, headers, body = m.request("POST", "/rpc", over, m.action_headers())
        self.assertEqual((status, body), (413, "Nachricht zu groß\n".encode()))
        self.assertSecurityHeaders(headers)

    def test_unfinished_header_is_dropped_by_the_header_time_out(self):
        m = self.m
        with socket.create_connection(("127.0.0.1", m.port), timeout=20) as connection:
            connection.sendall(("GET /index.html HTTP/1.1\r\nHost: %s\r\n" % m.address).encode())
            started = time.monotonic()
            self.assertEqual(connection.recv(100), b"")
            self.assertGreater(time.monotonic() - started, 3)

    def test_keep_alive_serves_several_requests(self):
        m = self.m
        request = ("GET /mark.svg HTTP/1.1\r\nHost: %s\r\n\r\n" % m.address).encode()
        from messenger import read_response
        with socket.create_connection(("127.0.0.1", m.port), timeout=10) as connection:
            for _ in range(3):
                connection.sendall(request)
                status, _, body = read_response(connection)
                self.assertEqual(status, 200)
                self.assertTrue(body.startswith(b"<svg"))

    def test_six_slots_then_429(self):
        m = self.m
        body = b'{"action":"device"}'
        head = ["POST /rpc HTTP/1.1", "Host: " + m.address, "Content-Length: %d" % len(body)]
        head += ["%s: %s" % item for item in m.action_headers().items()]
        head = ("\r\n".join(head) + "\r\n\r\n").encode()
        slow = []
        try:
            for _ in range(6):  # bodies still arriving hold their slots
                connection = socket.create_connection(("127.0.0.1", m.port), timeout=10)
                connection.sendall(head + body[:5])
                slow.append(connection)
            time.sleep(0.3)
            status, headers, reply = m.request("POST", "/rpc", body, m.action_headers())
            self.assertEqual((status, reply), (429, b"Ausgelastet\n"))
            self.assertSecurityHeaders(headers)
            status, _, _ = m.request("GET", "/index.html")  # pages are not counted
            self.assertEqual(status, 200)
            slow[0].sendall(body[5:])
            from messenger import read_response
            status, _, reply = read_response(slow[0])
            self.assertEqual(status, 200)
            self.assertTrue(json.loads(reply)["ok"])
            admitted = None
            for _ in range(50):  # the slot comes back right after the reply
                admitted, _, reply = m.request("POST", "/rpc", body, m.action_headers())
                if admitted == 200:
                    break
                time.sleep(0.05)
            self.assertEqual(admitted, 200)
        finally:
            for connection in slow:
                connection.close()


class QuitTest(unittest.TestCase):
    def test_near_misses_are_ordinary_actions(self):
        m = Messenger().start()
        try:
            for body in [b'{"action": "quit"}', b'{"action":"quit"} ', b'{"action":"quit","x":1}',
                         b' {"action":"quit"}', b'{"action":"Quit"}']:
                with self.subTest(body):
                    status, _, reply = m.request("POST", "/rpc", body, m.action_headers())
                    self.assertEqual(reply, '{"error":"Aktion nicht verfügbar","ok":false}\n'.encode())
            self.assertIsNone(m.process.poll())
            started = time.monotonic()
            status, headers, reply = m.request("POST", "/rpc", b'{"action":"quit"}', m.action_headers())
            self.assertEqual((status, reply), (200, b'{"ok":true}'))
            self.assertIn(("Content-Type", "application/json"), headers)
            self.assertEqual(m.process.wait(10), 0)
            elapsed = time.monotonic() - started
            self.assertGreaterEqual(elapsed, 0.14)
            self.assertEqual(m.process.stdout.read(), b"")
        finally:
            m.stop()


if __name__ == "__main__":
    unittest.main()
