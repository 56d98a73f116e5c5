"""Mailbox servers for the tests: the development server of the project, and
deliberately bad servers on paramiko or plain sockets."""
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

SERVER = os.environ.get("QUORVEL_MAILBOX_SERVER")
PROBE = os.environ.get("QUORVEL_EXCHANGE_PROBE")


class DevServer:
    """The development mailbox server on a data folder and address."""

    def __init__(self, data, address, *flags):
        self.process = subprocess.Popen([SERVER, "serve", data, address, *flags], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        first = self.process.stdout.readline().decode().split()
        second = self.process.stdout.readline().decode().split()
        if len(first) != 2 or first[0] != "hostkey" or len(second) != 2:
            self.stop()
            raise AssertionError("server did not start: %r %r" % (first, second))
        self.hostkey = first[1]
        self.address = second[1]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()
        self.process.stderr.close()


def close_listener(listener):
    """Closes a listener that another thread may be blocked on in accept(),
    which a bare close() would not wake, nor free the port."""
    try:
        listener.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    listener.close()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run_probe(endpoint, hostkey, request, handshake_ms=16000, transfer_ms=170000, seed=None):
    """One exchange through the real client code; returns ("reply"|"error", text)."""
    with tempfile.NamedTemporaryFile() as seed_file:
        seed_file.write(seed or os.urandom(32))
        seed_file.flush()
        done = subprocess.run([PROBE, endpoint, hostkey, seed_file.name, str(handshake_ms), str(transfer_ms)],
                              input=request, capture_output=True, timeout=120)
    assert done.returncode == 0, done
    kind, _, text = done.stdout.decode().rstrip("\n").partition(" ")
    return kind, text


class SilentServer:
    """Accepts TCP connections and never says a word."""

    def __init__(self, address="127.0.0.1:0"):
        host, _, port = address.rpartition(":")
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, int(port)))
        self.listener.listen(4)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        try:
            while True:
                connection, _ = self.listener.accept()
                self.held.append(connection)
        except OSError:
            pass

    def stop(self):
        close_listener(self.listener)
        for connection in self.held:
            connection.close()


class DeafServer:
    """Listens and never accepts; its backlog is filled, so that a further
    connection attempt is never answered."""

    def __init__(self, address):
        host, _, port = address.rpartition(":")
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, int(port)))
        self.listener.listen(0)
        self.fillers = []
        for _ in range(2):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex((host, int(port)))
            self.fillers.append(filler)
        time.sleep(0.2)

    def stop(self):
        for filler in self.fillers:
            filler.close()
        self.listener.close()


class ParamikoServer:
    """A mailbox server on paramiko that answers with prepared bytes.

    reply: the bytes written after the request's end-of-file; delay: seconds
    to wait before answering; ask: send a channel request that wants a reply
    before answering; refuse: refuse the channel open; seed_file: a raw
    ed25519 seed for the host key (the development server's "hostkey" file)
    instead of a fresh key; address: where to listen. The request as it
    arrived is kept in .requests."""

    def __init__(self, reply, delay=0.0, ask=False, refuse=False, seed_file=None, address="127.0.0.1:0"):
        import paramiko  # only importable from Debian's /usr/bin/python3
        self.paramiko = paramiko
        if seed_file:
            import nacl.signing
            with open(seed_file, "rb") as file:
                signing = nacl.signing.SigningKey(file.read())
            self.key = paramiko.Ed25519Key.__new__(paramiko.Ed25519Key)
            self.key.public_blob = None
            self.key._signing_key, self.key._verifying_key = signing, signing.verify_key
        else:
            folder = tempfile.mkdtemp(prefix="quorvel-paramiko-")
            try:
                key_path = os.path.join(folder, "hostkey")
                subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key_path], check=True)
                self.key = paramiko.Ed25519Key(filename=key_path)
            finally:
                shutil.rmtree(folder, ignore_errors=True)
        import base64
        self.hostkey = base64.b64encode(self.key.asbytes()).decode()
        self.reply, self.delay, self.ask, self.refuse = reply, delay, ask, refuse
        self.requests, self.request_answers = [], []
        self.stopping = threading.Event()
        host, _, port = address.rpartition(":")
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, int(port)))
        self.listener.listen(4)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        paramiko = self.paramiko
        outer = self

        class Interface(paramiko.ServerInterface):
            def check_auth_publickey(self, username, key):
                return paramiko.AUTH_SUCCESSFUL if username == "orlix" else paramiko.AUTH_FAILED

            def get_allowed_auths(self, username):
                return "publickey"

            def check_channel_request(self, kind, chanid):
                if kind == "quorvel-messenger-v1" and not outer.refuse:
                    return paramiko.OPEN_SUCCEEDED
                return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        transport = paramiko.Transport(connection)
        transport.add_server_key(self.key)
        transport.start_server(server=Interface())
        channel = transport.accept(2 if self.refuse else 20)
        if channel is None:
            transport.close()
            return
        request = b""
        while True:
            chunk = channel.recv(1 << 16)
            if not chunk:
                break
            request += chunk
        self.requests.append(request)
        if self.ask:
            event = threading.Event()
            answers = self.request_answers

            # paramiko closes a channel whose own request failed; here the
            # answer is only recorded.
            def on_success(channel, message):
                answers.append(True)
                channel.event.set()

            def on_failure(channel, message):
                answers.append(False)
                channel.event.set()

            table = dict(paramiko.Transport._channel_handler_table)
            table[paramiko.common.MSG_CHANNEL_SUCCESS] = on_success
            table[paramiko.common.MSG_CHANNEL_FAILURE] = on_failure
            transport._channel_handler_table = table
            # paramiko has no public call for a channel request that wants a
            # reply; this builds the message as the RFC defines it.
            message = paramiko.Message()
            message.add_byte(paramiko.common.cMSG_CHANNEL_REQUEST)
            message.add_int(channel.remote_chanid)
            message.add_string("quorvel-probe@example.invalid")
            message.add_boolean(True)
            channel.event = event
            channel.event_ready = False
            transport._send_user_message(message)
            event.wait(10)
        self.stopping.wait(self.delay)
        try:
            channel.sendall(self.reply)
            channel.shutdown_write()
            channel.close()
        except Exception:
            pass
        time.sleep(0.2)
        transport.close()

    def stop(self):
        self.stopping.set()
        close_listener(self.listener)
        self.thread.join(30)
