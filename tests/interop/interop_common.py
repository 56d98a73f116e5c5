"""Shared pieces of the interop drivers: arguments, keys, peer processes with
bounded waits, a loopback TCP sink, and a table of checked cases.

Every wait here has a time-out and every process started here is stopped on
the way out, so a hanging peer fails its case instead of the whole run.
"""
import argparse
import base64
import hashlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

SKIP = 77
PROCESS_STOP_SECONDS = 5
LINE_WAIT_SECONDS = 15
CASE_SECONDS = 90


def parse_args(modes, extra=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=modes)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--work", required=True)
    if extra:
        extra(parser)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work, mode=0o700)
    return args


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n
    return path


# ---- keys ----

class Key:
    """An ed25519 key in every form the peers want: OpenSSH private key file,
    its public line, and the raw 32-byte seed file that our probe and the Go
    peer read."""

    def __init__(self, folder, name):
        self.private = os.path.join(folder, name)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", self.private],
                       check=True, timeout=30, stdin=subprocess.DEVNULL)
        with open(self.private + ".pub") as f:
            self.public_line = " ".join(f.read().split()[:2])
        self.public = self.private + ".pub"
        self.seed = self.private + ".seed"
        fd = os.open(self.seed, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(openssh_ed25519_seed(self.private))


def _take_string(blob, at):
    (length,) = struct.unpack(">I", blob[at:at + 4])
    end = at + 4 + length
    if end > len(blob):
        raise ValueError("truncated key")
    return blob[at + 4:end], end


def openssh_ed25519_seed(path):
    """The seed of an unencrypted "openssh-key-v1" ed25519 private key."""
    with open(path) as f:
        lines = [l.strip() for l in f if l.strip() and not l.startswith("-----")]
    blob = base64.b64decode("".join(lines))
    magic = b"openssh-key-v1\0"
    if not blob.startswith(magic):
        raise ValueError("not an OpenSSH private key")
    at = len(magic)
    cipher, at = _take_string(blob, at)
    _kdf, at = _take_string(blob, at)
    _kdf_options, at = _take_string(blob, at)
    (count,) = struct.unpack(">I", blob[at:at + 4])
    at += 4
    if cipher != b"none" or count != 1:
        raise ValueError("encrypted or multi-key file")
    _public, at = _take_string(blob, at)
    private, _ = _take_string(blob, at)
    check1, check2 = struct.unpack(">II", private[:8])
    key_type, p = _take_string(private, 8)
    _pub, p = _take_string(private, p)
    secret, p = _take_string(private, p)
    if check1 != check2 or key_type != b"ssh-ed25519" or len(secret) != 64:
        raise ValueError("not an ed25519 key")
    return secret[:32]


# ---- processes ----

class Process:
    """A peer process whose output goes to files in the case folder."""

    def __init__(self, command, folder, name, stdin=None, env=None):
        self.name = name
        self.out_path = os.path.join(folder, name + ".out")
        self.err_path = os.path.join(folder, name + ".err")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(command, stdout=self._out, stderr=self._err,
                                     stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                     env=env, start_new_session=True)

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=LINE_WAIT_SECONDS, stream="out"):
        """Waits until the output matches; returns the match or None."""
        end = time.monotonic() + timeout
        regex = re.compile(pattern)
        while time.monotonic() < end:
            text = self.out() if stream == "out" else self.err()
            found = regex.search(text)
            if found:
                return found
            if self.proc.poll() is not None:
                text = self.out() if stream == "out" else self.err()
                return regex.search(text)
            time.sleep(0.02)
        return None

    def wait(self, timeout):
        """The exit status, or None when the process did not end in time."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            if self.wait(PROCESS_STOP_SECONDS) is None:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.wait(PROCESS_STOP_SECONDS)
        self._out.close()
        self._err.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def run(command, timeout=CASE_SECONDS, stdin_path=None, stdout_path=None, env=None, log_path=None):
    """Runs a command to its end; returns (status, stdout bytes, stderr text).
    A command that outlives the time-out is killed and reports status None.
    The stderr text is also kept in log_path when one is given."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    stdout = open(stdout_path, "wb") if stdout_path else subprocess.PIPE
    try:
        proc = subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                env=env, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=timeout)
            status = proc.returncode
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate(timeout=PROCESS_STOP_SECONDS)
            status = None
    finally:
        if stdin_path:
            stdin.close()
        if stdout_path:
            stdout.close()
    if log_path:
        with open(log_path, "wb") as f:
            f.write(err)
    return status, out or b"", err.decode("utf-8", "replace")


# ---- our probe ----

def start_probe_server(probe, folder, name, host_key, authorized, accept, reply="echo",
                       connections=1, ciphers=None, macs=None, timeout=CASE_SECONDS):
    authorized_path = os.path.join(folder, name + ".authorized")
    with open(authorized_path, "w") as f:
        f.write("".join(line + "\n" for line in authorized))
    command = [probe, "server", "--listen", "127.0.0.1:0", "--host-key", host_key.seed,
               "--authorized", authorized_path, "--accept", ",".join(accept), "--reply", reply,
               "--connections", str(connections), "--timeout", str(timeout)]
    if ciphers:
        command += ["--ciphers", ciphers]
    if macs:
        command += ["--macs", macs]
    server = Process(command, folder, name)
    found = server.wait_for(r"listening (\d+)")
    if not found or found.group(1) == "0":
        server.stop()
        raise RuntimeError("probe server did not start: " + server.err())
    server.port = int(found.group(1))
    return server


def probe_client(probe, port, key, user, host_public, channel_type, input_path=None, output_path=None,
                 extra=(), ciphers=None, macs=None, timeout=CASE_SECONDS, log_path=None):
    """Runs our client once; returns (status, reply bytes, stderr text)."""
    command = [probe, "client", "--connect", "127.0.0.1:%d" % port, "--key", key.seed, "--user", user,
               "--host-key", host_public, "--type", channel_type, "--timeout", str(timeout)]
    command += list(extra)
    if input_path:
        command += ["--input", input_path]
    if ciphers:
        command += ["--ciphers", ciphers]
    if macs:
        command += ["--macs", macs]
    if output_path:
        command += ["--output", output_path]
    if log_path is None and output_path:
        log_path = os.path.join(os.path.dirname(output_path), "probe-client.err")
    return run(command, timeout=timeout + 10, log_path=log_path)


def fault_of(stderr):
    """The probe's fault line as a dict, or None."""
    found = re.search(r'fault step=(\S+) kind=(\S+) reason=(\d+) text="(.*?)" message="(.*?)"', stderr)
    if not found:
        return None
    return {"step": found.group(1), "kind": found.group(2), "reason": int(found.group(3)),
            "text": found.group(4), "message": found.group(5)}


def negotiated_of(text):
    """The probe's "negotiated ..." line as a dict, or {}."""
    found = re.search(r"negotiated (.*)", text)
    if not found:
        return {}
    return dict(item.split("=", 1) for item in found.group(1).split())


def exchanges_of(text):
    """The number of key exchanges the probe reported at its end, or 0."""
    found = re.search(r"exchanges=(\d+)", text)
    return int(found.group(1)) if found else 0


# ---- a loopback TCP sink for direct-tcpip ----

class EchoAfterEofServer:
    """Reads each connection to its end, then answers with the SHA-256 hex
    line of what arrived followed by the same bytes, and closes."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(CASE_SECONDS)
        chunks = []
        try:
            while True:
                block = conn.recv(1 << 16)
                if not block:
                    break
                chunks.append(block)
            data = b"".join(chunks)
            self.received.append(len(data))
            conn.sendall(reply_for(data))
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=PROCESS_STOP_SECONDS)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def reply_for(data):
    """What the echo-after-EOF peers answer for a document."""
    return (sha256_hex(data) + "\n").encode() + data


# ---- cases ----

class Cases:
    """Runs named cases, each with its own folder; one failing case does not
    stop the others. The exit status is 1 when any case failed."""

    def __init__(self, work):
        self.work = work
        self.failed = []

    def run(self, name, body, *args):
        folder = os.path.join(self.work, re.sub(r"[^A-Za-z0-9_.-]", "_", name))
        os.makedirs(folder, exist_ok=True)
        problems = []

        def check(condition, message):
            if not condition:
                problems.append(message)
            return condition

        try:
            body(folder, check, *args)
        except Exception as error:  # a broken case must not hide the next ones
            problems.append("%s: %s" % (type(error).__name__, error))
        if problems:
            self.failed.append(name)
            print("FAIL %s" % name)
            for p in problems:
                print("     %s" % p)
            print("     (logs in %s)" % folder)
        else:
            print("ok   %s" % name)
        sys.stdout.flush()

    def finish(self):
        if self.failed:
            print("%d case(s) failed: %s" % (len(self.failed), ", ".join(self.failed)))
            return 1
        return 0


def shorten(text, limit=600):
    text = text.strip()
    return text if len(text) <= limit else text[:limit] + " ..."
