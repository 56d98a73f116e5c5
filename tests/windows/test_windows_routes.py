"""Both routes between the Windows program under wine (with the stand-in
security layer) and Linux instances: texts and clips over the direct route
in both directions, with receipts, and the mailbox route through the
development mailbox server."""
import base64
import json
import os
import secrets
import shutil
import unittest

import wine  # noqa: F401  (puts the Linux test helpers on the path)
import messenger
from mailbox_peers import DevServer
from wine import PrefixTestCase, WindowsMessenger


def token():
    return secrets.token_hex(16)


def webm_clip(size):
    header = b"\x1a\x45\xdf\xa3\x8f" + b"\x42\x86\x81\x01" + b"\x42\xf7\x81\x01" + b"\x42\x82\x84webm"
    segment = b"\x18\x53\x80\x67\x01\xff\xff\xff\xff\xff\xff\xff"
    return header + segment + secrets.token_bytes(size - len(header) - len(segment))


def ok(instance, **document):
    reply = instance.rpc(document)
    assert reply.get("ok") is True, (document.get("action"), reply)
    return reply


def direct_both_ways(test, first, second):
    """Texts and clips over the direct route from each of two instances,
    given as (label, instance), to the other: the first listens on
    127.0.0.1, the second on ::1."""
    (first_label, a), (second_label, b) = first, second
    a_id, b_id = ok(a, action="device")["key"], ok(b, action="device")["key"]
    ok(a, action="direct_add", id=b_id, label=second_label, ip="::1")
    ok(b, action="direct_add", id=a_id, label=first_label, ip="127.0.0.1")
    test.assertEqual(ok(a, action="direct_listen", ip="127.0.0.1")["listen_ip"], "127.0.0.1")
    test.assertEqual(ok(b, action="direct_listen", ip="::1")["listen_ip"], "::1")

    for label, sender, receiver, sender_id, receiver_id in ((first_label, a, b, a_id, b_id),
                                                            (second_label, b, a, b_id, a_id)):
        with test.subTest(sender=label):
            t = token()
            text = "Grüße über 2343 <&>"
            # "ok" true only after the receipt with the message's hash came back.
            ok(sender, action="direct_send", peer=receiver_id, token=t, kind="text", text=text)
            got = [m for m in ok(receiver, action="direct_thread", peer=sender_id)["messages"] if m["id"] == "i_" + t]
            test.assertEqual([m["text"] for m in got], [text])
            record = os.path.join(sender.profile, "direct", "threads", receiver_id, "o_" + t, "message.json")
            with open(record, "rb") as file:
                test.assertIs(json.loads(file.read())["delivered"], True)

            c = token()
            data = base64.b64encode(webm_clip(300_000)).decode()
            ok(sender, action="direct_send", peer=receiver_id, token=c, kind="video", text="Clip",
               mime="video/webm", data=data, duration_ms=4200)
            fetched = ok(receiver, action="direct_media", peer=sender_id, id="i_" + c)
            test.assertEqual((fetched["mime"], fetched["data"]), ("video/webm", data))
            test.assertEqual(ok(sender, action="direct_media", peer=receiver_id, id="o_" + c)["data"], data)


class RoutesTest(PrefixTestCase):
    def setUp(self):
        super().setUp()
        self.windows = WindowsMessenger(self.prefix).start()
        self.addCleanup(self.windows.stop)

    def test_direct_texts_and_clips_travel_both_ways_with_receipts(self):
        linux = messenger.Messenger().start()
        self.addCleanup(linux.stop)
        direct_both_ways(self, ("Windows", self.windows), ("Linux", linux))

    def test_mailbox_route_reaches_the_development_server(self):
        data = os.environ["QUORVEL_MAILBOX_DATA"]
        state = os.path.join(data, "state.json")
        if os.path.exists(state):
            os.remove(state)
        server = DevServer(data, os.environ["QUORVEL_MAILBOX_ENDPOINT"], "-auto-pair")
        self.addCleanup(server.stop)
        linux = messenger.Messenger(binary=os.environ["QUORVEL_MAILBOX_BINARY"]).start()
        self.addCleanup(linux.stop)

        mine, theirs = ok(self.windows, action="state"), ok(linux, action="state")
        self.assertIs(mine["cached"], True)
        with open(os.path.join(self.prefix.profile, "contacts.json"), "rb") as file:
            self.assertTrue(file.read().startswith(b'{"contacts":[],"id":"%s"' % mine["id"].encode()))
        ok(self.windows, action="add", label="Linux", id=theirs["id"])
        ok(linux, action="add", label="Windows", id=mine["id"])
        ok(self.windows, action="send", peer=theirs["id"], token=token(), kind="text", text="Hallo von Windows")
        ok(linux, action="send", peer=mine["id"], token=token(), kind="text", text="Hallo von Linux")
        for instance, peer in ((self.windows, theirs["id"]), (linux, mine["id"])):
            thread = ok(instance, action="thread", peer=peer)["messages"]
            self.assertEqual(sorted(m["text"] for m in thread), ["Hallo von Linux", "Hallo von Windows"])


if __name__ == "__main__":
    unittest.main()
