"""Starts the real messenger program with a profile of its own and talks to
its page host over real loopback sockets."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BINARY = os.environ["QUORVEL_BINARY"]
URL_PATTERN = re.compile(r"^http://(127\.0\.0\.1:(\d+))/index\.html#([0-9a-f]{48})$")


class Messenger:
    """One running instance (of BINARY unless binary names another build); the
    profile lives under a fresh config folder."""

    def __init__(self, config=None, args=("-headless",), env=None, prefix=(), binary=None):
        self.owns_config = config is None
        self.config = config or tempfile.mkdtemp(prefix="quorvel-test-")
        self.profile = os.path.join(self.config, "QUORVEL-Messenger")
        environment = dict(os.environ)
        environment["XDG_CONFIG_HOME"] = self.config
        if env:
            environment.update(env)
        # prefix: a command that runs the program with other limits or rights
        # (prlimit, setpriv); it must exec the program in its own process.
        self.process = subprocess.Popen([*prefix, binary or BINARY, *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=environment)
        self.url = None

    def start(self):
        line = self.process.stdout.readline().decode()
        match = URL_PATTERN.match(line.rstrip("\n"))
        if not match:
            self.stop()
            raise AssertionError("unexpected first line: %r" % line)
        self.url = line.rstrip("\n")
        self.address, self.port, self.token = match.group(1), int(match.group(2)), match.group(3)
        return self

    def request(self, method, path, body=b"", headers=None, host=None, raw=None, timeout=30):
        """Sends one request on a new connection; returns (status, headers, body)."""
        if raw is None:
            lines = ["%s %s HTTP/1.1" % (method, path), "Host: %s" % (host or self.address), "Connection: close"]
            for name, value in (headers or {}).items():
                lines.append("%s: %s" % (name, value))
            if body or method == "POST":
                lines.append("Content-Length: %d" % len(body))
            raw = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as connection:
            connection.sendall(raw)
            return read_response(connection)

    def action_headers(self, **overrides):
        headers = {"Origin": "http://" + self.address, "X-Quorvel-Messenger": self.token,
                   "Content-Type": "application/json"}
        headers.update(overrides)
        return {name: value for name, value in headers.items() if value is not None}

    def rpc(self, document, raw_body=None):
        body = raw_body if raw_body is not None else json.dumps(document).encode()
        status, _, reply = self.request("POST", "/rpc", body, self.action_headers())
        assert status == 200, (status, reply)
        return json.loads(reply)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()
        if self.owns_config:
            shutil.rmtree(self.config, ignore_errors=True)


def read_response(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    length = next((int(v) for n, v in headers if n.lower() == "content-length"), None)
    body = rest
    deadline = time.monotonic() + 30
    while (length is None or len(body) < length) and time.monotonic() < deadline:
        chunk = connection.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, headers, body


def run_once(config, args=("-headless",), env=None, timeout=30):
    """Runs the program to its end; returns (status, stdout, stderr)."""
    environment = dict(os.environ)
    if config is not None:
        environment["XDG_CONFIG_HOME"] = config
    environment.update(env or {})
    done = subprocess.run([BINARY, *args], capture_output=True, env=environment, timeout=timeout)
    return done.returncode, done.stdout.decode(), done.stderr.decode()
