"""A device of the direct route built on AsyncSSH (run with /usr/bin/python3),
so that the messenger meets an SSH stack that refuses every request before
the sign-in is confirmed.

    asyncssh_peer.py id SEED_HEX
    asyncssh_peer.py receive ADDR PORT SEED_HEX ALLOW_ID DOC_FILE [--rekey-bytes N] [--delay-ms MS]
                     [--disconnect REASON] [--rekey-after BYTES]
    asyncssh_peer.py send ADDR PORT HOST_ID SEED_HEX DOC_FILE [--rekey-bytes N]

receive prints "READY" once it listens, then for every connection the
document it read ("STORED <id>"), answered with a receipt that carries the
hash computed here, "KEX <n>" with the key exchanges of that connection, and
how the connection ended ("END clean" for a DISCONNECT by application, else
"END <what AsyncSSH saw>"); it serves until its standard input ends. --delay-ms holds every
packet that it sends for that long first, a stand-in for a slow network;
--disconnect hangs up with that DISCONNECT reason at the sign-in.
send delivers DOC_FILE to a receiver and prints "RECEIPT <json>",
"HASH <hex>" and "KEX <n>". --rekey-bytes makes AsyncSSH re-exchange keys
whenever it has sent that many bytes since the last exchange; --rekey-after
has the receiver start one once it has read that many bytes of the document.
"""
import asyncio
import base64
import hashlib
import json
import sys

import asyncssh
from asyncssh.channel import SSHTCPChannel
from asyncssh.connection import SSHConnection, SSHServerConnection
from asyncssh.constants import MSG_NEWKEYS
from asyncssh.stream import SSHReader, SSHTCPStreamSession, SSHWriter

USER = "orlix-direct"
CHANNEL_TYPE = "quorvel-direct-v1"
DEADLINE_SECONDS = 60
MAX_DOCUMENT = 7_100_000
FIELDS = ("id", "kind", "text", "created", "mime", "duration_ms", "data")


def key_of(seed_hex):
    seed = bytes.fromhex(seed_hex)
    return asyncssh.import_private_key(openssh_private(seed))


def openssh_private(seed):
    """An unencrypted "openssh-key-v1" file for the ed25519 key of a seed."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives import serialization
    key = Ed25519PrivateKey.from_private_bytes(seed)
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH,
                             serialization.NoEncryption())


def raw_public(key):
    blob = key.public_data
    # string "ssh-ed25519", string key
    name_len = int.from_bytes(blob[:4], "big")
    return blob[8 + name_len:]


def device_id(key):
    return base64.urlsafe_b64encode(raw_public(key)).rstrip(b"=").decode()


def public_of_id(text):
    raw = base64.urlsafe_b64decode(text + "=")
    blob = len(b"ssh-ed25519").to_bytes(4, "big") + b"ssh-ed25519" + len(raw).to_bytes(4, "big") + raw
    return asyncssh.import_public_key(b"ssh-ed25519 " + base64.b64encode(blob))


def encode_string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif code < 0x20 or ch in "<>&" or code in (0x2028, 0x2029):
            out.append("\\u%04x" % code)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def message_hash(document):
    """The hash of a message document: SHA-256 over its canonical encoding."""
    message = json.loads(document)
    lowered = {key.lower(): value for key, value in message.items()}
    parts = []
    for field in FIELDS:
        value = lowered.get(field, 0 if field in ("created", "duration_ms") else "")
        parts.append('"%s":%s' % (field, value if isinstance(value, int) else encode_string(value)))
    canonical = ("{" + ",".join(parts) + "}").encode()
    return hashlib.sha256(canonical).hexdigest()


def with_send_delay(conn, seconds):
    """Holds every packet that the connection writes for a while, in order."""
    transport_write = conn._transport.write
    loop = asyncio.get_event_loop()
    state = {"at": 0.0}

    def write(data):
        due = max(loop.time() + seconds, state["at"])
        state["at"] = due
        loop.call_at(due, lambda: transport_write(data) if not conn._transport.is_closing() else None)

    conn._transport.write = write


def direct_open(self, packet):
    """Takes a channel of the direct route: no extra data."""
    packet.check_end()
    handler = self._quorvel_handler
    return self.create_tcp_channel(), SSHTCPStreamSession(lambda reader, writer: handler(self, reader, writer))


SSHServerConnection._process_quorvel_direct_v1_open = direct_open


async def open_direct(conn):
    chan = conn.create_tcp_channel()
    session = await SSHTCPChannel._open_forward(chan, SSHTCPStreamSession, CHANNEL_TYPE.encode())
    return SSHReader(session, chan), SSHWriter(session, chan)


async def read_document(reader, rekey_after=0, conn=None):
    data = bytearray()
    while True:
        block = await reader.read(1 << 16)
        if not block:
            return bytes(data)
        if rekey_after and len(data) < rekey_after <= len(data) + len(block):
            # What AsyncSSH does itself once its byte limit is reached; it
            # counts only what it sends, and a receiver sends little.
            conn._send_kexinit()
            conn._kexinit_sent = True
        data += block
        if len(data) > MAX_DOCUMENT:
            raise RuntimeError("document too large")


def kex_count(conn):
    return conn._kex_count if hasattr(conn, "_kex_count") else -1


def count_kex():
    """Counts the NEWKEYS that every connection receives: one per completed
    key exchange."""
    handlers = dict(SSHConnection._packet_handlers)
    original = handlers[MSG_NEWKEYS]

    def counted(self, *args):
        self._kex_count = getattr(self, "_kex_count", 0) + 1
        return original(self, *args)

    handlers[MSG_NEWKEYS] = counted
    SSHConnection._packet_handlers = handlers


count_kex()


async def receive(addr, port, seed, allow, doc_file, rekey_bytes, delay_ms, disconnect, rekey_after):
    host_key = key_of(seed)
    allowed = public_of_id(allow)

    async def handle(conn, reader, writer):
        try:
            document = await asyncio.wait_for(read_document(reader, rekey_after, conn), DEADLINE_SECONDS)
            with open(doc_file, "wb") as f:
                f.write(document)
            message = json.loads(document)
            receipt = {"ok": True, "id": message["id"], "hash": message_hash(document)}
            writer.write(json.dumps(receipt, separators=(",", ":")).encode() + b"\n")
            writer.write_eof()
            print("STORED", message["id"], flush=True)
        finally:
            print("KEX", kex_count(conn), flush=True)
            writer.close()

    class Server(asyncssh.SSHServer):
        def connection_made(self, conn):
            self.conn = conn
            conn._quorvel_handler = handle
            if delay_ms:
                with_send_delay(conn, delay_ms / 1000.0)

        def connection_lost(self, exc):
            # How the sender ended the connection: "clean" is its DISCONNECT
            # by application.
            print("END", "clean" if exc is None else "%s: %s" % (type(exc).__name__, exc), flush=True)

        def begin_auth(self, username):
            return True

        def public_key_auth_supported(self):
            return True

        def validate_public_key(self, username, key):
            if disconnect:
                self.conn.disconnect(disconnect, "Anmeldung hier beendet")
                return False
            return username == USER and key.public_data == allowed.public_data

    options = {}
    if rekey_bytes:
        options["rekey_bytes"] = rekey_bytes
    server = await asyncssh.create_server(Server, addr, port, server_host_keys=[host_key],
                                          login_timeout=DEADLINE_SECONDS, reuse_address=True, **options)
    print("READY", flush=True)
    loop = asyncio.get_event_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


async def send(addr, port, host_id, seed, doc_file, rekey_bytes):
    client_key = key_of(seed)
    host = public_of_id(host_id)
    with open(doc_file, "rb") as f:
        document = f.read()
    options = {}
    if rekey_bytes:
        options["rekey_bytes"] = rekey_bytes
    conn = await asyncio.wait_for(asyncssh.connect(
        addr, port, username=USER, client_keys=[client_key], known_hosts=([host], [], []),
        agent_path=None, config=None, **options), DEADLINE_SECONDS)
    try:
        reader, writer = await open_direct(conn)
        writer.write(document)
        writer.write_eof()
        receipt = await asyncio.wait_for(read_document(reader), DEADLINE_SECONDS)
        print("RECEIPT", receipt.decode().rstrip("\n"), flush=True)
        print("HASH", message_hash(document), flush=True)
        print("KEX", kex_count(conn), flush=True)
    finally:
        conn.close()
        await conn.wait_closed()


def option(args, name, default=0):
    if name in args:
        at = args.index(name)
        value = int(args[at + 1])
        del args[at:at + 2]
        return value
    return default


def main():
    args = sys.argv[1:]
    rekey_bytes = option(args, "--rekey-bytes")
    delay_ms = option(args, "--delay-ms")
    disconnect = option(args, "--disconnect")
    rekey_after = option(args, "--rekey-after")
    if args[:1] == ["id"] and len(args) == 2:
        print(device_id(key_of(args[1])))
        return 0
    if args[:1] == ["receive"] and len(args) == 6:
        asyncio.run(receive(args[1], int(args[2]), args[3], args[4], args[5], rekey_bytes, delay_ms, disconnect,
                              rekey_after))
        return 0
    if args[:1] == ["send"] and len(args) == 6:
        asyncio.run(send(args[1], int(args[2]), args[3], args[4], args[5], rekey_bytes))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
