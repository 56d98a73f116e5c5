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
# Keys are re-exchanged in the middle of a clip: the AsyncSSH receiver starts
# an exchange once it has read this much, the AsyncSSH sender whenever it has
# sent this much.
REKEY_AFTER = 1 << 20
REKEY_BYTES = 1 << 20
CLIP_BYTES = 3_000_000
TEXT = "Grüße <b>&</b> \u2028 \"zitiert\"\n\tEnde"
# Texts sent one after the other: an unclean end showed in about half of
# such sends before the sender waited for the receiver's CHANNEL_CLOSE.
TEXT_SENDS = 8
NOT_PAIRED = "Die Gerätekennung stimmt nicht oder die gegenseitige Freigabe fehlt."
GENERAL = "Die direkte Verbindung oder private Ablage ist nicht verfügbar."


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
            rekey = ["--rekey-after", str(REKEY_AFTER)] if kind == "video" else []
            with ic.Process([*PEER_COMMAND, "receive", PEER_ADDRESS, "2343", seed, device.id, doc_path, *rekey],
                            folder, "asyncssh", stdin=subprocess.PIPE) as peer:
                check(peer.wait_for(r"READY") is not None, "AsyncSSH did not start: %s" % ic.shorten(peer.err()))
                for round_number in range(TEXT_SENDS if kind == "text" else 1):
                    t = token()
                    request = dict(action="direct_send", peer=ident, token=t, kind=kind, text=TEXT)
                    data = ""
                    if kind == "video":
                        data = base64.b64encode(clip()).decode()
                        request.update(text="", mime="video/webm", data=data, duration_ms=4200)
                    reply = device.rpc(**request)
                    check(reply == {"ok": True}, "send: %s; AsyncSSH: %s" % (reply, ic.shorten(peer.err())))
                    ended = peer.wait_for(r"(?s)(?:END .*?\n.*?){%d}" % (round_number + 1))
                    check(ended is not None, "AsyncSSH did not finish")
                    lines = lines_of(peer.out())
                    check(["STORED", t] in lines, "AsyncSSH did not store %s" % t)
                    with open(doc_path, "rb") as f:
                        sent = json.loads(f.read())
                    check((sent.get("id"), sent.get("kind"), sent.get("data")) == (t, kind, data),
                          "AsyncSSH got another message")
                peer.proc.stdin.close()
                ends = [value for name, value in lines_of(peer.out()) if name == "END"]
                check(ends and all(end == "clean" for end in ends), "how AsyncSSH saw the ends: %s" % ends)
                if kind == "video":
                    kex = [int(value) for name, value in lines_of(peer.out()) if name == "KEX"]
                    check(kex and kex[0] >= 2, "key exchanges during the clip: %s" % kex)

        cases.run("messenger sends texts to AsyncSSH and ends each connection cleanly", deliver, "text")
        cases.run("messenger sends a clip to AsyncSSH, keys re-exchanged meanwhile", deliver, "video")

        def refused(folder, check, reason, sentence):
            with ic.Process([*PEER_COMMAND, "receive", PEER_ADDRESS, "2343", seed, device.id,
                             os.path.join(folder, "received"), "--disconnect", str(reason)], folder, "asyncssh",
                            stdin=subprocess.PIPE) as peer:
                check(peer.wait_for(r"READY") is not None, "AsyncSSH did not start: %s" % ic.shorten(peer.err()))
                reply = device.rpc(action="direct_send", peer=ident, token=token(), kind="text", text="abgewiesen")
                check(reply == {"ok": False, "error": sentence}, "reason %d: %s" % (reason, reply))

        # The receiver's DISCONNECT tells a refused sign-in from a refusal of
        # what we spoke.
        for reason, sentence in ((14, NOT_PAIRED), (15, NOT_PAIRED), (2, GENERAL), (7, GENERAL)):
            cases.run("AsyncSSH hangs up at the sign-in with reason %d" % reason, refused, reason, sentence)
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
                                       "--rekey-bytes", str(REKEY_BYTES)], timeout=STEP_SECONDS)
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
