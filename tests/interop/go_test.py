"""Our SSH engine against Go's x/crypto/ssh on loopback.

server  Go's server with our client: a 7,000,000-byte document echoed through
        one "quorvel-direct-v1" channel with each cipher and MAC, Go's global
        request and its channel open towards our client refused on the way,
        "session" refused by Go with its text
client  Go's client with our server: the same document both ways with each
        cipher and MAC, a global and an "exec" request with want-reply
        answered with failure, "session" refused with "Nicht erlaubt" as
        ssh.OpenChannelError's Message

Go's x/crypto/ssh here has no strict kex, so these runs also cover the plain
sequence numbering.
"""
import os
import re
import sys

import interop_common as ic

CHANNEL_TYPE = "quorvel-direct-v1"
USER = "orlix-direct"
DOCUMENT = 7000000
CIPHERS = [
    ("aes128-gcm@openssh.com", None),
    ("chacha20-poly1305@openssh.com", None),
    ("aes128-ctr", "hmac-sha2-256"),
    ("aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
]


def algorithm_flags(cipher, mac):
    flags = ["-ciphers", cipher]
    if mac:
        flags += ["-macs", mac]
    return flags


def keys(args):
    folder = os.path.join(args.work, "keys")
    os.makedirs(folder)
    return ic.Key(folder, "host"), ic.Key(folder, "device"), ic.Key(folder, "stranger")


def start_go_server(args, folder, host, device, cipher=None, mac=None, stderr=0):
    command = [args.go_peer, "server", "-host-key", host.seed, "-authorized", device.public,
               "-stderr", str(stderr)]
    if cipher:
        command += algorithm_flags(cipher, mac)
    server = ic.Process(command, folder, "go-server")
    found = server.wait_for(r"listening (\d+)")
    if not found:
        server.stop()
        raise RuntimeError("Go server did not start: " + ic.shorten(server.out() + server.err()))
    server.port = int(found.group(1))
    return server


def server_cases(args, cases):
    host, device, stranger = keys(args)

    def transfer(folder, check, cipher, mac, rekey_every=None, stderr=0):
        data_path = ic.write_random(os.path.join(folder, "data"), DOCUMENT)
        out_path = os.path.join(folder, "reply")
        extra = ["--rekey-every", str(rekey_every)] if rekey_every else []
        with start_go_server(args, folder, host, device, cipher, mac, stderr) as server:
            status, _, err = ic.probe_client(args.probe, server.port, device, USER, host.public, CHANNEL_TYPE,
                                             input_path=data_path, output_path=out_path, ciphers=cipher, macs=mac,
                                             extra=extra)
            server.wait(15)
            out = server.out()
            check(status == 0, "probe client status %s: %s" % (status, ic.shorten(err)))
            check("received=%d sha256=%s" % (DOCUMENT, ic.file_sha256(data_path)) in out,
                  "Go received something else: %s" % ic.shorten(out))
            check(os.path.exists(out_path) and ic.file_sha256(out_path) == ic.file_sha256(data_path),
                  "the echo our client read differs")
            check("global-request ok=false err=<nil>" in out, "Go's global request: %s" % ic.shorten(out))
            check("open-towards-client rejected reason=3" in out,
                  "Go's channel open towards our client was not refused with code 3: %s" % ic.shorten(out))
            chosen = ic.negotiated_of(err)
            check(chosen.get("cipher-out") == cipher and chosen.get("mac-in") == (mac or "aead")
                  and chosen.get("strict") == "0", "our client negotiated %s" % chosen)
            if stderr:
                check("extended-data written=%d" % stderr in out, "Go could not write its extended data")
            if rekey_every:
                # One re-exchange asked for per step; one asked for while the
                # previous one still runs is joined to the next, which a busy
                # machine makes common. Half of them must have come through,
                # beside the first exchange.
                asked = DOCUMENT // rekey_every
                check(ic.exchanges_of(err) >= 1 + asked // 2,
                      "our client counted %d key exchanges for %d asked for" % (ic.exchanges_of(err), asked))

    for cipher, mac in CIPHERS:
        cases.run("Go server, our client, %s %s" % (cipher, mac or "aead"), transfer, cipher, mac)
    cases.run("Go server follows our re-exchanges every 1 MiB, aes128-gcm", transfer,
              "aes128-gcm@openssh.com", None, 1 << 20)
    # More extended data than our window holds: it is dropped, yet its window
    # must be given back, or Go's writer stalls.
    cases.run("Go server writes 5 MiB of extended data, our client drops it", transfer,
              "chacha20-poly1305@openssh.com", None, None, 5 << 20)

    def session_refused(folder, check):
        with start_go_server(args, folder, host, device) as server:
            status, _, err = ic.probe_client(args.probe, server.port, device, USER, host.public, "session",
                                             extra=["--open-only"])
            fault = ic.fault_of(err)
            check(status == 1 and fault and fault["kind"] == "channelRejected" and fault["reason"] == 1
                  and fault["text"] == "Nicht erlaubt",
                  "want channelRejected 1 'Nicht erlaubt', got status %s: %s" % (status, ic.shorten(err)))

    cases.run("Go server refuses session, our client reports code and text", session_refused)

    def refused_key(folder, check):
        with start_go_server(args, folder, host, device) as server:
            status, _, err = ic.probe_client(args.probe, server.port, stranger, USER, host.public, CHANNEL_TYPE,
                                             extra=["--open-only"])
            fault = ic.fault_of(err)
            check(status == 1 and fault and fault["kind"] == "authentication",
                  "want authentication fault, got status %s: %s" % (status, ic.shorten(err)))

    cases.run("Go server refuses our key", refused_key)


def go_client(args, port, host, key, channel_type, size, cipher=None, mac=None):
    command = [args.go_peer, "client", "-connect", "127.0.0.1:%d" % port, "-key", key.seed, "-user", USER,
               "-host-key", host.public, "-type", channel_type, "-size", str(size)]
    if cipher:
        command += algorithm_flags(cipher, mac)
    status, out, err = ic.run(command, timeout=90)
    return status, out.decode("utf-8", "replace") + err


def client_cases(args, cases):
    host, device, stranger = keys(args)

    def transfer(folder, check, cipher, mac):
        with ic.start_probe_server(args.probe, folder, "probe", host, [device.public_line], [CHANNEL_TYPE],
                                   reply="echo", ciphers=cipher, macs=mac) as server:
            status, out = go_client(args, server.port, host, device, CHANNEL_TYPE, DOCUMENT, cipher, mac)
            server.wait(15)
            check(status == 0, "Go client status %s: %s" % (status, ic.shorten(out)))
            check("sent=%d echo=%d same=true" % (DOCUMENT, DOCUMENT) in out,
                  "the echo differs: %s" % ic.shorten(out))
            check("global-request ok=false err=<nil>" in out, "global request: %s" % ic.shorten(out))
            check("channel-request ok=false err=<nil>" in out, "exec request: %s" % ic.shorten(out))
            check("channel done received=%d" % DOCUMENT in server.out(),
                  "our server: %s" % ic.shorten(server.out() + server.err()))
            chosen = ic.negotiated_of(server.out())
            check(chosen.get("cipher-in") == cipher and chosen.get("mac-out") == (mac or "aead")
                  and chosen.get("strict") == "0", "our server negotiated %s" % chosen)

    for cipher, mac in CIPHERS:
        cases.run("Go client, our server, %s %s" % (cipher, mac or "aead"), transfer, cipher, mac)

    def session_refused(folder, check):
        with ic.start_probe_server(args.probe, folder, "probe", host, [device.public_line],
                                   [CHANNEL_TYPE]) as server:
            status, out = go_client(args, server.port, host, device, "session", 0)
            check('open rejected reason=1 message="Nicht erlaubt"' in out,
                  "Go's OpenChannelError: %s" % ic.shorten(out))

    cases.run("Go client sees session refused with Nicht erlaubt", session_refused)

    def refused_key(folder, check):
        with ic.start_probe_server(args.probe, folder, "probe", host, [device.public_line],
                                   [CHANNEL_TYPE]) as server:
            status, out = go_client(args, server.port, host, stranger, CHANNEL_TYPE, 0)
            check(status == 1 and re.search(r"handshake: .*unable to authenticate", out),
                  "want an authentication failure, got status %s: %s" % (status, ic.shorten(out)))
            check("authenticated" not in server.out(), "our server let a refused key in")

    cases.run("Go client with a key our server refuses", refused_key)


MODES = {"server": server_cases, "client": client_cases}


def main():
    args = ic.parse_args(list(MODES), lambda p: p.add_argument("--go-peer", required=True))
    cases = ic.Cases(args.work)
    MODES[args.mode](args, cases)
    return cases.finish()


if __name__ == "__main__":
    sys.exit(main())
