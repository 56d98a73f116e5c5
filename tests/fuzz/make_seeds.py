#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz targets into seeds/<target>/.

The seeds are kept in the repository; this script shows how they were made
and makes them again after a format change. Regression inputs of crashes are
kept next to them under names starting with "crash-" and are not touched.
"""

import base64
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "seeds", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def json_seeds():
    docs = {
        "action": '{"action":"direct_send","peer":"AAAA","token":"0123456789abcdef0123456789abcdef"}',
        "nested": ' {"a":[1,2.5,-0,1e400,1e-400,{"b":null,"c":true}],"A":"x","a":"later"} ',
        "escapes": r'{"t":"\u00e4\ud83d\ude00\ud800 \udc00 <>&\u2028\"\\\/\b\f\n\r\t","k\u212aind":1}',
        "numbers": "[0,-0,123456789012345678901234567890,9007199254740993,1.5e-7,1e21,5e-324,-1.7976931348623157e308]",
        "invalid-utf8": b'{"x":"\xff\xc3(\xe2\x82","\xc0\xaf":1}',
        "null": "null",
        "deep": "[" * 40 + "]" * 40,
    }
    for name, doc in docs.items():
        write("json", name, doc)


def direct_seeds():
    webm = b"\x1a\x45\xdf\xa3" + b"\x42\x82\x84webm" + bytes(range(32))
    mp4 = b"\x00\x00\x00\x18ftypisom" + bytes(range(24))
    docs = {
        "text": '{"id":"0123456789abcdef0123456789abcdef","kind":"text","text":"Hallo\\nWelt","created":1700000000,"mime":"","duration_ms":0,"data":""}',
        "audio": '{"id":"0123456789abcdef0123456789abcdef","kind":"audio","text":"","created":1700000000,"mime":"audio/webm","duration_ms":1200,"data":"%s"}'
        % base64.b64encode(webm).decode(),
        "video": '{"id":"0123456789abcdef0123456789abcdef","kind":"video","text":"Clip","created":1700000000,"mime":"video/mp4","duration_ms":42000,"data":"%s"}'
        % base64.b64encode(mp4).decode(),
        "folded-keys": '{"ID":"0123456789abcdef0123456789abcdef","Kind":"text","TEXT":"x","id":"fedcba9876543210fedcba9876543210","k\\u212aind":"text","created":null}',
        "receipt": '{"ok":true,"id":"0123456789abcdef0123456789abcdef","hash":"%s"}' % ("ab" * 32),
        # The stored files of the direct folder, read by the same target.
        "contacts": '[{"id":"B","label":"Bea \u00fc","ip":"192.0.2.7"},null,{"ID":"A","Label":"Ali","IP":"fd00::7"},{"id":"B","label":"again","ip":""}]',
        "record": '{"sequence":9007199254740993,"message":{"id":"0123456789abcdef0123456789abcdef","kind":"audio","text":"","created":1700000000,"mime":"audio/webm","duration_ms":1200,"data":""},"mine":true,"delivered":false,"hash":"%s"}'
        % ("cd" * 32),
    }
    for name, doc in docs.items():
        write("direct_wire", name, doc)


HOST = "127.0.0.1:41000"
TOKEN = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"


def rpc(body, extra=""):
    return (
        "POST /rpc HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nX-Quorvel-Messenger: %s\r\n"
        "Content-Type: application/json\r\n%sContent-Length: %d\r\n\r\n%s" % (HOST, HOST, TOKEN, extra, len(body), body)
    )


def web_seeds():
    write("web_host", "page", "GET /index.html HTTP/1.1\r\nHost: %s\r\n\r\n" % HOST)
    write(
        "web_host",
        "pipelined",
        "GET /messenger.js HTTP/1.1\r\nHost: %s\r\n\r\nGET /mark.svg? HTTP/1.1\r\nHost: %s\r\n\r\n"
        "HEAD /%%69ndex.html HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (HOST, HOST, HOST),
    )
    write("web_host", "action", rpc('{"action":"device"}'))
    write("web_host", "quit", rpc('{"action":"quit"}'))
    body = '{"action":"startup","x":[1,2]}'
    chunked = (
        "POST /rpc HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nX-Quorvel-Messenger: %s\r\n"
        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n"
        % (HOST, HOST, TOKEN, len(body), body)
    )
    write("web_host", "chunked", chunked)
    write("web_host", "bad-gate", "POST /rpc HTTP/1.1\r\nHost: %s\r\nHost: other\r\nContent-Length: 2\r\n\r\n{}" % HOST)
    write("web_host", "two-actions", rpc('{"action":"a"}') + rpc('{"Action":"b","n":1e5}'))


def ssh_string(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack(">I", len(data)) + data


def plain_packet(payload):
    padding = 8 - (len(payload) + 5) % 8
    if padding < 4:
        padding += 8
    return struct.pack(">IB", len(payload) + padding + 1, padding) + payload + b"\0" * padding


def kexinit(strict):
    lists = [
        "curve25519-sha256," + strict,
        "ssh-ed25519",
        "aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr",
        "aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr",
        "hmac-sha2-256-etm@openssh.com,hmac-sha2-256",
        "hmac-sha2-256-etm@openssh.com,hmac-sha2-256",
        "none",
        "none",
        "",
        "",
    ]
    return bytes([20]) + b"\x42" * 16 + b"".join(ssh_string(x) for x in lists) + b"\0" + b"\0\0\0\0"


def record(op, data=b""):
    if isinstance(data, str):
        data = data.encode()
    return bytes([op]) + struct.pack(">H", len(data)) + data


def ssh_seeds():
    client = b"SSH-2.0-OpenSSH_9.2\r\n" + plain_packet(kexinit("kex-strict-c-v00@openssh.com"))
    client += plain_packet(bytes([30]) + ssh_string(bytes(range(1, 33))))
    write("ssh_session", "raw-client", bytes([0]) + client)
    server = b"SSH-2.0-OpenSSH_9.2\r\n" + plain_packet(kexinit("kex-strict-s-v00@openssh.com"))
    server += plain_packet(bytes([31]) + ssh_string(b"\0\0\0\x0bssh-ed25519" + ssh_string(bytes(32))) + ssh_string(bytes(32)) + ssh_string(bytes(83)))
    write("ssh_session", "raw-server", bytes([1]) + server)
    document = b'{"id":"0123456789abcdef0123456789abcdef"}'
    # A client that signs in, opens the channel, sends a document, ends it.
    session = record(1) + record(2) + record(3, document) + record(4, b"x")
    for suite in range(6):
        write("ssh_session", "client-script-%d" % suite, bytes([2 + 4 * suite]) + session)
    write("ssh_session", "client-rekey", bytes([2]) + record(1) + record(5) + record(2) + record(3, document) + record(5) + record(4))
    write("ssh_session", "client-other-type", bytes([6]) + record(1) + record(2, "session") + record(2) + record(0, bytes([80]) + ssh_string("tcpip-forward") + b"\1"))
    write("ssh_session", "client-empty-channel", bytes([2]) + record(1) + record(2) + record(4))
    write("ssh_session", "client-wrong-user", bytes([2]) + record(1, "root") + record(1))
    # A server that accepts the client, confirms its channel, answers, ends.
    answer = b'{"ok":true,"id":"0123456789abcdef0123456789abcdef","hash":""}'
    reply = record(1) + record(2) + record(3, answer) + record(4, b"x")
    for suite in range(6):
        write("ssh_session", "server-script-%d" % suite, bytes([3 + 4 * suite]) + reply)
    write("ssh_session", "server-rekey", bytes([3]) + record(1) + record(5) + record(2) + record(3, answer) + record(4, b"x"))
    write("ssh_session", "server-banner", bytes([7]) + record(0, bytes([6]) + ssh_string("ssh-userauth")) + record(0, bytes([53]) + ssh_string("Hallo") + ssh_string("")) + record(0, bytes([52])))


def decoder_seeds():
    # Modes from 0xC0 on: base64 standard (0xC0), URL-safe (0xC4), UTF-8
    # rules (0xC1), case folding and white space (0xC2), numeric IP text (0xC3).
    write("decoders", "base64-std", b"\xc0" + base64.b64encode(bytes(range(40))))
    write("decoders", "base64-url", b"\xc4" + base64.urlsafe_b64encode(bytes(range(32))).rstrip(b"="))
    write("decoders", "utf8", b"\xc1" + "Grüße \u2028 😀".encode() + b"\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\xe2\x82")
    write("decoders", "ip-v4", b"\xc3192.168.178.20")
    write("decoders", "ip-v6", b"\xc3fd00:0:0:0:0:0:0:2")
    write("decoders", "ip-mapped", b"\xc3::FFFF:127.0.0.1")
    write("decoders", "unicode", b"\xc2" + " \u00a0KELVIN \u212a \u00df\u1e9e ΣΣς\u3000".encode())


if __name__ == "__main__":
    decoder_seeds()
    json_seeds()
    direct_seeds()
    web_seeds()
    ssh_seeds()
