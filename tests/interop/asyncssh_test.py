"""The messenger against a device of the direct route built on AsyncSSH
(run with /usr/bin/python3), which refuses every request that arrives before
the sign-in is confirmed.

receiver  the messenger sends a text and a clip to an AsyncSSH receiver on
          127.0.0.2, which re-exchanges keys during the clip
sender    an AsyncSSH client sends a text and a clip to the messenger's
          receiver on 127.0.0.1 and re-exchanges keys during the clip

Both use port 2343 (the direct route's fixed port) and the real program.
"""
import argparse
import base64
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))

import interop_common as ic  # noqa: E402

PEER = os.path.join(HERE, "asyncssh_peer.py")
PYTHON = "/usr/bin/python3"
PEER_COMMAND = [PYTHON, "-W", "ignore", PEER]
STEP_SECONDS = 90
PEER_ADDRESS = "127.0.0.2"
# AsyncSSH re-exchanges keys after this many bytes of its own output: during
# a clip, whose window adjustments (receiver) or data (sender) pass it.
REKEY_BYTES = 256
CLIP_BYTES = 3_000_000
TEXT = "Grüße <b>&</b> \u2028 \"zitiert\"\n\tEnde"


def clip():
    from direct_route_test import webm_clip
    return webm_clip(CLIP_BYTES)


def peer_id(seed):
    return subprocess.run([*PEER_COMMAND, "id", seed], capture_output=True, text=True, check=True,
                          timeout=STEP_SECONDS).stdout.strip()


def lines_of(text):
    return [line.split(" ", 1) for line in text.splitlines() if " " in line]


def receiver_cases(args, cases):
    from direct_route_test import Device, token
    seed = secrets.token_hex(32)
    ident = peer_id(seed)
    device = Device()
    try:
        device.ok(action="direct_add", id=ident, label="AsyncSSH", ip=PEER_ADDRESS)

        def deliver(folder, check, kind):
            doc_path = os.path.join(folder, "received")
            with ic.Process([*PEER_COMMAND, "receive", PEER_ADDRESS, "2343", seed, device.id, doc_path,
                             "--rekey-bytes", str(REKEY_BYTES)], folder, "asyncssh",
                            stdin=subprocess.PIPE) as peer:
                check(peer.wait_for(r"READY") is not None, "AsyncSSH did not start: %s" % ic.shorten(peer.err()))
                t = token()
                request = dict(action="direct_send", peer=ident, token=t, kind=kind, text=TEXT)
                data = ""
                if kind == "video":
                    data = base64.b64encode(clip()).decode()
                    request.update(text="", mime="video/webm", data=data, duration_ms=4200)
                reply = device.rpc(**request)
                check(reply == {"ok": True}, "send: %s; AsyncSSH: %s" % (reply, ic.shorten(peer.err())))
                check(peer.wait_for(r"KEX (\d+)") is not None, "AsyncSSH did not finish")
                peer.proc.stdin.close()
                seen = dict(lines_of(peer.out()))
                check(seen.get("STORED") == t, "AsyncSSH stored %s" % seen.get("STORED"))
                if kind == "video":
                    check(int(seen.get("KEX", "0")) >= 2, "key exchanges during the clip: %s" % seen.get("KEX"))
                with open(doc_path, "rb") as f:
                    sent = json.loads(f.read())
                check((sent.get("id"), sent.get("kind"), sent.get("data")) == (t, kind, data),
                      "AsyncSSH got another message")
                check("Connection lost" not in peer.err() and "reset" not in peer.err().lower(),
                      "AsyncSSH saw no clean end: %s" % ic.shorten(peer.err()))

        cases.run("messenger sends a text to AsyncSSH", deliver, "text")
        cases.run("messenger sends a clip to AsyncSSH, keys re-exchanged meanwhile", deliver, "video")
    finally:
        device.stop()


def sender_cases(args, cases):
    from direct_route_test import Device, token
    seed = secrets.token_hex(32)
    ident = peer_id(seed)
    device = Device()
    try:
        device.ok(action="direct_add", id=ident, label="AsyncSSH", ip="::1")
        device.ok(action="direct_listen", ip="127.0.0.1")

        def deliver(folder, check, kind):
            t = token()
            message = {"id": t, "kind": kind, "text": TEXT, "created": 1766467200, "mime": "",
                       "duration_ms": 0, "data": ""}
            if kind == "audio":
                message.update(text="", mime="audio/webm", duration_ms=1500,
                               data=base64.b64encode(clip()).decode())
            doc_path = os.path.join(folder, "document")
            with open(doc_path, "wb") as f:
                f.write(json.dumps(message).encode() + b"\n")
            status, out, err = ic.run([*PEER_COMMAND, "send", "127.0.0.1", "2343", device.id, seed, doc_path,
                                       "--rekey-bytes", str(1 << 20)], timeout=STEP_SECONDS)
            seen = dict(lines_of(out.decode()))
            check(status == 0 and "RECEIPT" in seen, "AsyncSSH send: %s %s" % (status, err.strip()[-600:]))
            if "RECEIPT" not in seen:
                return
            check(json.loads(seen["RECEIPT"]) == {"ok": True, "id": t, "hash": seen["HASH"]},
                  "receipt %s, want hash %s" % (seen["RECEIPT"], seen["HASH"]))
            if kind == "audio":
                check(int(seen.get("KEX", "0")) >= 2, "key exchanges during the clip: %s" % seen.get("KEX"))
            listed = [m for m in device.ok(action="direct_thread", peer=ident)["messages"] if m["id"] == "i_" + t]
            check(len(listed) == 1 and listed[0]["kind"] == kind, "the messenger lists %s" % listed)

        cases.run("AsyncSSH sends a text to the messenger", deliver, "text")
        cases.run("AsyncSSH sends a clip to the messenger, keys re-exchanged meanwhile", deliver, "audio")
    finally:
        device.stop()


MODES = {"receiver": receiver_cases, "sender": sender_cases}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=list(MODES))
    parser.add_argument("--work", required=True)
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    try:
        import asyncssh  # noqa: F401
    except ImportError:
        print("AsyncSSH is not installed", file=sys.stderr)
        return ic.SKIP
    os.environ["QUORVEL_BINARY"] = os.path.abspath(args.binary)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work, mode=0o700)
    cases = ic.Cases(args.work)
    MODES[args.mode](args, cases)
    return cases.finish()


if __name__ == "__main__":
    sys.exit(main())
