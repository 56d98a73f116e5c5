"""Our SSH engine against paramiko on loopback (run with /usr/bin/python3).

server  a paramiko server that accepts "quorvel-direct-v1" through
        check_channel_request, with our client: data both ways with EOF,
        paramiko's global request and its channel open towards our client
        refused, "session" refused by paramiko, a key paramiko does not know
client  a paramiko client against our server: Transport.open_channel of
        "quorvel-direct-v1", data both ways with EOF, an "exec" channel
        request with want-reply answered with failure, a global request
        answered with failure, "session" refused with "Nicht erlaubt"

paramiko speaks aes128-ctr only of our ciphers, with both of our MACs, and
curve25519-sha256@libssh.org for the key exchange.
"""
import logging
import os
import socket
import sys
import threading

import paramiko

import interop_common as ic

CHANNEL_TYPE = "quorvel-direct-v1"
USER = "orlix-direct"
DOCUMENT = 3 << 20
PEER_SECONDS = 20
MACS = ["hmac-sha2-256", "hmac-sha2-256-etm@openssh.com"]


class LogLines(logging.Handler):
    """Keeps paramiko's log lines, which carry what its API drops (the
    description text of a channel open failure)."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())

    def text(self):
        return "\n".join(self.lines)


def bounded(call, seconds=PEER_SECONDS):
    """Runs a paramiko call that has no time-out of its own on a thread.
    Returns ("done", value), ("raised", exception) or ("hung", None)."""
    outcome = ["hung", None]

    def body():
        try:
            outcome[:] = ["done", call()]
        except Exception as error:
            outcome[:] = ["raised", error]

    worker = threading.Thread(target=body, daemon=True)
    worker.start()
    worker.join(seconds)
    return tuple(outcome)


def read_to_eof(channel, limit=64 << 20):
    channel.settimeout(PEER_SECONDS)
    chunks, size = [], 0
    while True:
        block = channel.recv(1 << 16)
        if not block:
            return b"".join(chunks)
        chunks.append(block)
        size += len(block)
        if size > limit:
            raise RuntimeError("peer sent more than %d bytes" % limit)


# ---- paramiko server, our client ----

class DirectServer(paramiko.ServerInterface):
    def __init__(self, authorized):
        self.authorized = authorized
        self.offered = []

    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_publickey(self, username, key):
        self.offered.append((username, key.get_name() + " " + key.get_base64()))
        if username == USER and key.get_name() + " " + key.get_base64() == self.authorized:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == CHANNEL_TYPE:
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


class ParamikoServer:
    """Serves one connection on a thread and records what it saw."""

    def __init__(self, host_key, authorized):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(PEER_SECONDS)
        self.port = self.listener.getsockname()[1]
        self.host_key = paramiko.Ed25519Key(filename=host_key.private)
        self.interface = DirectServer(authorized)
        self.seen = {}
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError as error:
            self.seen["error"] = "no connection: %s" % error
            return
        transport = paramiko.Transport(conn)
        self.transport = transport
        try:
            transport.add_server_key(self.host_key)
            transport.start_server(server=self.interface)
            channel = transport.accept(PEER_SECONDS)
            if channel is None:
                self.seen["channel"] = None
                return
            self.seen["channel"] = CHANNEL_TYPE
            self.seen["cipher"] = (transport.remote_cipher, transport.local_cipher)
            self.seen["mac"] = (transport.remote_mac, transport.local_mac)
            # Both while our client is busy with the channel: it must answer
            # them on the way without losing its data.
            self.seen["global"] = bounded(
                lambda: transport.global_request("keepalive@openssh.com", wait=True))
            self.seen["open"] = bounded(lambda: transport.open_channel(CHANNEL_TYPE, timeout=PEER_SECONDS))
            data = read_to_eof(channel)
            self.seen["received"] = data
            channel.sendall(ic.reply_for(data))
            channel.shutdown_write()
            channel.close()
        except Exception as error:
            self.seen["error"] = "%s: %s" % (type(error).__name__, error)
        finally:
            self.done = True

    def close(self):
        self.thread.join(PEER_SECONDS)
        if getattr(self, "transport", None):
            self.transport.close()
        self.listener.close()


def server_cases(args, cases):
    keys = os.path.join(args.work, "keys")
    os.makedirs(keys)
    host = ic.Key(keys, "host")
    device = ic.Key(keys, "device")
    stranger = ic.Key(keys, "stranger")

    def transfer(folder, check, mac):
        LOG.lines.clear()
        server = ParamikoServer(host, device.public_line)
        try:
            data_path = ic.write_random(os.path.join(folder, "data"), DOCUMENT)
            out_path = os.path.join(folder, "reply")
            status, _, err = ic.probe_client(args.probe, server.port, device, USER, host.public, CHANNEL_TYPE,
                                             input_path=data_path, output_path=out_path, macs=mac)
            server.close()
            seen = server.seen
            check(status == 0, "probe client status %s: %s" % (status, ic.shorten(err)))
            check("error" not in seen, "paramiko server: %s" % seen.get("error"))
            with open(data_path, "rb") as f:
                data = f.read()
            check(seen.get("received") == data, "paramiko got %s bytes, want %d (or other bytes)"
                  % (len(seen.get("received") or b""), len(data)))
            with open(out_path, "rb") as f:
                check(f.read() == ic.reply_for(data), "our client read another reply than paramiko sent")
            check(seen.get("cipher") == ("aes128-ctr", "aes128-ctr"), "cipher %s" % (seen.get("cipher"),))
            check(seen.get("mac") == (mac, mac), "MAC %s, want %s" % (seen.get("mac"), mac))
            check("Kex: curve25519-sha256@libssh.org" in LOG.text(), "paramiko agreed on another kex")
            chosen = ic.negotiated_of(err)
            check(chosen.get("kex") == "curve25519-sha256@libssh.org" and chosen.get("strict") == "0"
                  and chosen.get("mac-out") == mac, "our client negotiated %s" % chosen)
            check(seen.get("global") == ("done", None),
                  "global request with want-reply: want failure, got %s" % (seen.get("global"),))
            outcome = seen.get("open") or ("missing", None)
            check(outcome[0] == "raised" and isinstance(outcome[1], paramiko.ChannelException)
                  and outcome[1].code == 3,
                  "channel opened towards our client: want refusal with code 3, got %s" % (outcome,))
        finally:
            server.close()

    for mac in MACS:
        cases.run("paramiko server, our client, aes128-ctr %s" % mac, transfer, mac)

    def session_refused(folder, check):
        server = ParamikoServer(host, device.public_line)
        try:
            status, _, err = ic.probe_client(args.probe, server.port, device, USER, host.public, "session",
                                             extra=["--open-only"])
            fault = ic.fault_of(err)
            check(status == 1 and fault and fault["kind"] == "channelRejected" and fault["reason"] == 1,
                  "want channelRejected with code 1, got status %s: %s" % (status, ic.shorten(err)))
        finally:
            server.close()

    cases.run("paramiko server refuses session, our client reports code 1", session_refused)

    def refused_key(folder, check):
        server = ParamikoServer(host, device.public_line)
        try:
            status, _, err = ic.probe_client(args.probe, server.port, stranger, USER, host.public, CHANNEL_TYPE,
                                             extra=["--open-only"])
            fault = ic.fault_of(err)
            check(status == 1 and fault and fault["kind"] == "authentication",
                  "want authentication fault, got status %s: %s" % (status, ic.shorten(err)))
            offered = [k for _, k in server.interface.offered]
            check(offered and all(k == stranger.public_line for k in offered),
                  "paramiko was offered %s" % offered)
        finally:
            server.close()

    cases.run("paramiko server refuses our key", refused_key)


# ---- paramiko client, our server ----

def connect(port, host, key, mac=None):
    sock = socket.create_connection(("127.0.0.1", port), timeout=PEER_SECONDS)
    transport = paramiko.Transport(sock)
    if mac:
        transport.get_security_options().digests = (mac,)
    transport.start_client(timeout=PEER_SECONDS)
    seen = transport.get_remote_server_key()
    if seen.get_name() + " " + seen.get_base64() != host.public_line:
        transport.close()
        raise RuntimeError("our server showed another host key")
    transport.auth_publickey(USER, paramiko.Ed25519Key(filename=key.private))
    return transport


def client_cases(args, cases):
    keys = os.path.join(args.work, "keys")
    os.makedirs(keys)
    host = ic.Key(keys, "host")
    device = ic.Key(keys, "device")
    stranger = ic.Key(keys, "stranger")

    def transfer(folder, check, mac):
        with ic.start_probe_server(args.probe, folder, "probe", host, [device.public_line], [CHANNEL_TYPE],
                                   reply="echo") as server:
            transport = connect(server.port, host, device, mac)
            try:
                check((transport.local_cipher, transport.local_mac) == ("aes128-ctr", mac),
                      "negotiated %s %s" % (transport.local_cipher, transport.local_mac))
                # A refused channel request closes the channel in paramiko, so
                # it gets a channel of its own; the connection must go on.
                refused = transport.open_channel(CHANNEL_TYPE, timeout=PEER_SECONDS)
                outcome = bounded(lambda: refused.exec_command("true"))
                check(outcome[0] == "raised" and isinstance(outcome[1], paramiko.SSHException),
                      "exec request with want-reply: want failure, got %s" % (outcome,))
                outcome = bounded(lambda: transport.global_request("keepalive@openssh.com", wait=True))
                check(outcome == ("done", None), "global request: want failure, got %s" % (outcome,))

                data = os.urandom(DOCUMENT)
                channel = transport.open_channel(CHANNEL_TYPE, timeout=PEER_SECONDS)
                channel.settimeout(PEER_SECONDS)
                channel.sendall(data)
                channel.shutdown_write()
                echo = read_to_eof(channel)
                check(echo == data, "echo has %d bytes, want %d (or other bytes)" % (len(echo), len(data)))
                channel.close()
            finally:
                transport.close()
            server.wait(10)
            check("authenticated user=%s" % USER in server.out(), "our server did not log the user")

    for mac in MACS:
        cases.run("paramiko client, our server, aes128-ctr %s" % mac, transfer, mac)

    def session_refused(folder, check):
        with ic.start_probe_server(args.probe, folder, "probe", host, [device.public_line],
                                   [CHANNEL_TYPE], reply="sha256") as server:
            transport = connect(server.port, host, device)
            try:
                LOG.lines.clear()
                outcome = bounded(lambda: transport.open_channel("session", timeout=PEER_SECONDS))
                check(outcome[0] == "raised" and isinstance(outcome[1], paramiko.ChannelException)
                      and outcome[1].code == 1, "want ChannelException code 1, got %s" % (outcome,))
                check("open FAILED: Nicht erlaubt" in LOG.text(),
                      "paramiko did not see the text 'Nicht erlaubt': %s" % ic.shorten(LOG.text()))
                # The connection stays usable after the refusal.
                channel = transport.open_channel(CHANNEL_TYPE, timeout=PEER_SECONDS)
                channel.sendall(b"after the refusal")
                channel.shutdown_write()
                reply = read_to_eof(channel)
                check(reply == (ic.sha256_hex(b"after the refusal") + "\n").encode(),
                      "reply after the refusal: %r" % reply[:100])
            finally:
                transport.close()

    cases.run("paramiko client sees session refused with Nicht erlaubt", session_refused)

    def refused_key(folder, check):
        with ic.start_probe_server(args.probe, folder, "probe", host, [device.public_line],
                                   [CHANNEL_TYPE]) as server:
            outcome = bounded(lambda: connect(server.port, host, stranger))
            check(outcome[0] == "raised" and isinstance(outcome[1], paramiko.AuthenticationException),
                  "want AuthenticationException, got %s" % (outcome,))
            if outcome[0] == "done":
                outcome[1].close()
            check("authenticated" not in server.out(), "our server let a refused key in")

    cases.run("paramiko client with a key our server refuses", refused_key)


MODES = {"server": server_cases, "client": client_cases}
LOG = LogLines()


def main():
    args = ic.parse_args(list(MODES))
    logging.getLogger("paramiko").addHandler(LOG)
    logging.getLogger("paramiko").setLevel(logging.DEBUG)
    cases = ic.Cases(args.work)
    MODES[args.mode](args, cases)
    return cases.finish()


if __name__ == "__main__":
    sys.exit(main())
