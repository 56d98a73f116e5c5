"""Our SSH engine against OpenSSH on loopback.

client        our client against sshd: every cipher and MAC, a direct-tcpip
              channel with extra data to a local TCP peer, strict kex, a
              "session" channel, wrong pinned host key, refused client key
client-rekey  sshd with RekeyLimit 1M re-exchanges keys again and again while
              20 MiB go through our client each way
server        ssh against our server: every cipher and MAC through ssh -W,
              "session" refused with "Nicht erlaubt", strict kex, refused key
server-rekey  ssh with RekeyLimit=1M moves 20 MiB each way through our server

Our client cannot send an "exec" request, so it proves a custom channel open
against sshd with "direct-tcpip" (host, port, originator, port), and ssh
reaches our server's channel through -W, which opens "direct-tcpip" too.
"""
import os
import pwd
import re
import socket
import sys
import time

import interop_common as ic

SSHD = "/usr/sbin/sshd"
PRIVSEP_DIR = "/run/sshd"
SSHD_START_ATTEMPTS = 5
SMALL_DOCUMENT = 1 << 20
LARGE_DOCUMENT = 20 << 20
SSH_USER = "orlix-direct"
HOST_ALIAS = "quorvel-probe"

# (cipher, MAC, the MAC name OpenSSH logs for it)
CIPHERS = [
    ("aes128-gcm@openssh.com", None, "<implicit>"),
    ("chacha20-poly1305@openssh.com", None, "<implicit>"),
    ("aes128-ctr", "hmac-sha2-256", "hmac-sha2-256"),
    ("aes128-ctr", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-256-etm@openssh.com"),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sshd:
    """sshd -D -e on a free loopback port with one ed25519 host key."""

    def __init__(self, folder, host_key, authorized_lines, extra_config=(), log_level="DEBUG3"):
        os.makedirs(PRIVSEP_DIR, mode=0o755, exist_ok=True)
        authorized = os.path.join(folder, "authorized_keys")
        with open(authorized, "w") as f:
            f.write("".join(line + "\n" for line in authorized_lines))
        for attempt in range(SSHD_START_ATTEMPTS):
            self.port = free_port()
            config = os.path.join(folder, "sshd_config")
            with open(config, "w") as f:
                f.write("\n".join([
                    "Port %d" % self.port,
                    "ListenAddress 127.0.0.1",
                    "HostKey %s" % host_key.private,
                    "AuthorizedKeysFile %s" % authorized,
                    "StrictModes no",
                    "UsePAM no",
                    "PidFile %s" % os.path.join(folder, "sshd.pid"),
                    "LogLevel %s" % log_level,
                    "PubkeyAuthentication yes",
                    "PasswordAuthentication no",
                    "KbdInteractiveAuthentication no",
                    "PermitRootLogin prohibit-password",
                    "AllowTcpForwarding yes",
                    "UseDNS no",
                ] + list(extra_config)) + "\n")
            self.proc = ic.Process([SSHD, "-f", config, "-D", "-e"], folder, "sshd-%d" % attempt)
            if self.proc.wait_for(r"Server listening on 127\.0\.0\.1 port %d" % self.port, stream="err"):
                return
            self.proc.stop()
            if "Address already in use" not in self.proc.err():
                raise RuntimeError("sshd did not start: " + ic.shorten(self.proc.err()))
        raise RuntimeError("sshd found no free port")

    def mark(self):
        return len(self.proc.err())

    def log_since(self, mark, until=r"Connection closed|Disconnected from|Close session|closed by",
                  timeout=5):
        """The log of the connections since the mark, once a line shows that
        the connection ended (sshd's children write a little after we exit)."""
        end = time.monotonic() + timeout
        while True:
            text = self.proc.err()[mark:]
            if re.search(until, text) or time.monotonic() > end:
                return text
            time.sleep(0.05)

    def stop(self):
        self.proc.stop()


def login_user():
    return pwd.getpwuid(os.getuid()).pw_name


# ---- our client against sshd ----

def client_cases(args, cases):
    keys = os.path.join(args.work, "keys")
    os.makedirs(keys)
    host = ic.Key(keys, "host")
    other_host = ic.Key(keys, "other-host")
    device = ic.Key(keys, "device")
    stranger = ic.Key(keys, "stranger")
    user = login_user()
    sshd = Sshd(args.work, host, [device.public_line])
    sink = ic.EchoAfterEofServer()
    try:
        def transfer(folder, check, cipher, mac, logged_mac):
            data_path = ic.write_random(os.path.join(folder, "data"), SMALL_DOCUMENT)
            out_path = os.path.join(folder, "reply")
            mark = sshd.mark()
            status, _, err = ic.probe_client(
                args.probe, sshd.port, device, user, host.public, "direct-tcpip", input_path=data_path,
                output_path=out_path, extra=["--direct-tcpip", "127.0.0.1:%d" % sink.port],
                ciphers=cipher, macs=mac)
            log = sshd.log_since(mark)
            check(status == 0, "probe client status %s: %s" % (status, ic.shorten(err)))
            with open(data_path, "rb") as f:
                expected = ic.reply_for(f.read())
            with open(out_path, "rb") as f:
                reply = f.read()
            check(reply == expected, "reply differs: %d bytes, want %d" % (len(reply), len(expected)))
            for direction in ("client->server", "server->client"):
                line = "kex: %s cipher: %s MAC: %s compression" % (direction, cipher, logged_mac)
                check(line in log, "sshd did not log '%s'" % line)
            check("will use strict KEX ordering" in log, "sshd did not agree on strict kex")
            chosen = ic.negotiated_of(err)
            want = {"cipher-out": cipher, "cipher-in": cipher, "mac-out": mac or "aead", "mac-in": mac or "aead",
                    "strict": "1", "kex": "curve25519-sha256"}
            check(all(chosen.get(k) == v for k, v in want.items()), "our client negotiated %s" % chosen)

        for cipher, mac, logged_mac in CIPHERS:
            cases.run("client direct-tcpip %s %s" % (cipher, mac or "aead"), transfer, cipher, mac, logged_mac)

        def session(folder, check):
            status, _, err = ic.probe_client(args.probe, sshd.port, device, user, host.public, "session",
                                             extra=["--open-only"])
            check(status == 0 and "opened session" in err, "session open failed: %s" % ic.shorten(err))

        cases.run("client session channel opens", session)

        def wrong_host_key(folder, check):
            mark = sshd.mark()
            status, _, err = ic.probe_client(args.probe, sshd.port, device, user, other_host.public, "session",
                                             extra=["--open-only"])
            log = sshd.log_since(mark)
            fault = ic.fault_of(err)
            check(status == 1 and fault and fault["kind"] == "hostKeyMismatch",
                  "want hostKeyMismatch, got status %s: %s" % (status, ic.shorten(err)))
            check("userauth-request" not in log, "our client went on to authenticate with a wrong host key")

        cases.run("client refuses a host key that is not pinned", wrong_host_key)

        def refused_key(folder, check):
            status, _, err = ic.probe_client(args.probe, sshd.port, stranger, user, host.public, "session",
                                             extra=["--open-only"])
            fault = ic.fault_of(err)
            check(status == 1 and fault and fault["kind"] == "authentication",
                  "want authentication fault, got status %s: %s" % (status, ic.shorten(err)))

        cases.run("client with a key sshd does not know", refused_key)
    finally:
        sink.close()
        sshd.stop()


def client_rekey_cases(args, cases):
    keys = os.path.join(args.work, "keys")
    os.makedirs(keys)
    host = ic.Key(keys, "host")
    device = ic.Key(keys, "device")
    sshd = Sshd(args.work, host, [device.public_line], ["RekeyLimit 1M"])
    sink = ic.EchoAfterEofServer()
    try:
        def transfer(folder, check, cipher, mac):
            data_path = ic.write_random(os.path.join(folder, "data"), LARGE_DOCUMENT)
            out_path = os.path.join(folder, "reply")
            mark = sshd.mark()
            status, _, err = ic.probe_client(
                args.probe, sshd.port, device, login_user(), host.public, "direct-tcpip", input_path=data_path,
                output_path=out_path, extra=["--direct-tcpip", "127.0.0.1:%d" % sink.port],
                ciphers=cipher, macs=mac)
            log = sshd.log_since(mark)
            check(status == 0, "probe client status %s: %s" % (status, ic.shorten(err)))
            expected = (ic.file_sha256(data_path) + "\n").encode()
            with open(out_path, "rb") as f:
                head = f.read(len(expected))
            check(head == expected, "the local peer saw other bytes than we sent")
            check(os.path.getsize(out_path) == len(expected) + LARGE_DOCUMENT,
                  "reply has %d bytes, want %d" % (os.path.getsize(out_path), len(expected) + LARGE_DOCUMENT))
            check(ic.file_sha256(out_path) == ic.sha256_hex(expected + open(data_path, "rb").read()),
                  "the echoed bytes differ")
            kexinits = log.count("SSH2_MSG_KEXINIT sent")
            check(kexinits >= 3, "sshd sent KEXINIT %d times; the transfer should force re-exchanges" % kexinits)
            check(ic.exchanges_of(err) >= 3, "our client counted %d key exchanges" % ic.exchanges_of(err))

        cases.run("client 20 MiB with sshd RekeyLimit 1M, aes128-gcm", transfer, "aes128-gcm@openssh.com", None)
        cases.run("client 20 MiB with sshd RekeyLimit 1M, aes128-ctr etm", transfer, "aes128-ctr",
                  "hmac-sha2-256-etm@openssh.com")
    finally:
        sink.close()
        sshd.stop()

    # Now our side starts the re-exchanges, against an sshd that starts none.
    folder = os.path.join(args.work, "own-rekey-sshd")
    os.makedirs(folder)
    sshd = Sshd(folder, host, [device.public_line])
    sink = ic.EchoAfterEofServer()
    try:
        def own_rekey(folder, check):
            data_path = ic.write_random(os.path.join(folder, "data"), LARGE_DOCUMENT)
            out_path = os.path.join(folder, "reply")
            mark = sshd.mark()
            status, _, err = ic.probe_client(
                args.probe, sshd.port, device, login_user(), host.public, "direct-tcpip", input_path=data_path,
                output_path=out_path, extra=["--direct-tcpip", "127.0.0.1:%d" % sink.port,
                                             "--rekey-every", str(2 << 20)],
                ciphers="chacha20-poly1305@openssh.com")
            log = sshd.log_since(mark)
            check(status == 0, "probe client status %s: %s" % (status, ic.shorten(err)))
            with open(data_path, "rb") as f:
                expected_sha = ic.sha256_hex(ic.reply_for(f.read()))
            check(os.path.exists(out_path) and ic.file_sha256(out_path) == expected_sha, "the reply differs")
            received = log.count("SSH2_MSG_KEXINIT received")
            check(received >= 5, "sshd received KEXINIT %d times, want one per 2 MiB" % received)
            check(ic.exchanges_of(err) >= 5, "our client counted %d key exchanges" % ic.exchanges_of(err))

        cases.run("client starts re-exchanges every 2 MiB, sshd follows, chacha20-poly1305", own_rekey)
    finally:
        sink.close()
        sshd.stop()


# ---- ssh against our server ----

def ssh_command(port, key, known_hosts, *extra):
    return ["ssh", "-F", "/dev/null", "-p", str(port), "-i", key.private, "-l", SSH_USER,
            "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-o", "BatchMode=yes",
            "-o", "UserKnownHostsFile=" + known_hosts, "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "StrictHostKeyChecking=yes", "-o", "HostKeyAlias=" + HOST_ALIAS,
            "-o", "ConnectTimeout=10", "-o", "UpdateHostKeys=no"] + list(extra) + ["127.0.0.1"]


def server_setup(args):
    keys = os.path.join(args.work, "keys")
    os.makedirs(keys)
    host = ic.Key(keys, "host")
    device = ic.Key(keys, "device")
    stranger = ic.Key(keys, "stranger")
    known_hosts = os.path.join(keys, "known_hosts")
    with open(known_hosts, "w") as f:
        f.write("%s %s\n" % (HOST_ALIAS, host.public_line))
    return host, device, stranger, known_hosts


def server_cases(args, cases):
    host, device, stranger, known_hosts = server_setup(args)

    def session_rejected(folder, check):
        with ic.start_probe_server(args.probe, folder, "probe", host, [device.public_line],
                                   ["direct-tcpip"]) as server:
            status, _, err = ic.run(ssh_command(server.port, device, known_hosts, "-vvv"), timeout=30,
                                    log_path=os.path.join(folder, "ssh.err"))
            server.wait(10)
            check("channel 0: open failed: administratively prohibited: Nicht erlaubt" in err,
                  "ssh did not report the rejection text (status %s)" % status)
            check("will use strict KEX ordering" in err, "ssh did not agree on strict kex")
            check("Authenticated to" in err, "ssh did not authenticate")
            check("channel session rejected" in server.out(), "our server saw no session channel")

    cases.run("server refuses session with Nicht erlaubt", session_rejected)

    def refused_key(folder, check):
        with ic.start_probe_server(args.probe, folder, "probe", host, [device.public_line],
                                   ["direct-tcpip"]) as server:
            status, _, err = ic.run(ssh_command(server.port, stranger, known_hosts, "-v"), timeout=30,
                                    log_path=os.path.join(folder, "ssh.err"))
            server.wait(10)
            check(status == 255 and "Permission denied (publickey)" in err,
                  "want 'Permission denied (publickey)', got status %s: %s" % (status, ic.shorten(err[-600:])))
            check("auth-check user=%s known=0" % SSH_USER in server.out(), "our callback was not asked")
            check("authenticated" not in server.out(), "our server let a refused key in")

    cases.run("server refuses a key it does not know", refused_key)

    def transfer(folder, check, cipher, mac, logged_mac):
        data_path = ic.write_random(os.path.join(folder, "data"), SMALL_DOCUMENT)
        out_path = os.path.join(folder, "reply")
        extra = ["-vvv", "-c", cipher, "-W", "127.0.0.1:9"] + (["-m", mac] if mac else [])
        with ic.start_probe_server(args.probe, folder, "probe", host, [device.public_line],
                                   ["direct-tcpip"], reply="echo") as server:
            status, _, err = ic.run(ssh_command(server.port, device, known_hosts, *extra), timeout=30,
                                    stdin_path=data_path, stdout_path=out_path,
                                    log_path=os.path.join(folder, "ssh.err"))
            server.wait(10)
            check(status == 0, "ssh status %s: %s" % (status, ic.shorten(err[-600:])))
            check(ic.file_sha256(out_path) == ic.file_sha256(data_path), "echo through our server differs")
            line = "kex: server->client cipher: %s MAC: %s compression" % (cipher, logged_mac)
            check(line in err, "ssh did not log '%s'" % line)
            check("will use strict KEX ordering" in err, "ssh did not agree on strict kex")
            check("channel direct-tcpip accepted extra=" in server.out(), "our server saw no direct-tcpip channel")

    for cipher, mac, logged_mac in CIPHERS:
        cases.run("server ssh -W %s %s" % (cipher, mac or "aead"), transfer, cipher, mac, logged_mac)


def server_rekey_cases(args, cases):
    host, device, _, known_hosts = server_setup(args)

    def transfer(folder, check, cipher, mac):
        data_path = ic.write_random(os.path.join(folder, "data"), LARGE_DOCUMENT)
        out_path = os.path.join(folder, "reply")
        extra = ["-v", "-o", "RekeyLimit=1M", "-c", cipher, "-W", "127.0.0.1:9"] + (["-m", mac] if mac else [])
        with ic.start_probe_server(args.probe, folder, "probe", host, [device.public_line],
                                   ["direct-tcpip"], reply="echo") as server:
            status, _, err = ic.run(ssh_command(server.port, device, known_hosts, *extra), timeout=120,
                                    stdin_path=data_path, stdout_path=out_path,
                                    log_path=os.path.join(folder, "ssh.err"))
            server.wait(10)
            check(status == 0, "ssh status %s: %s" % (status, ic.shorten(err[-600:])))
            check(os.path.getsize(out_path) == LARGE_DOCUMENT,
                  "echo has %d bytes, want %d" % (os.path.getsize(out_path), LARGE_DOCUMENT))
            check(ic.file_sha256(out_path) == ic.file_sha256(data_path), "echo through our server differs")
            kexinits = err.count("SSH2_MSG_KEXINIT sent")
            check(kexinits >= 3, "ssh sent KEXINIT %d times; the transfer should force re-exchanges" % kexinits)
            check(ic.exchanges_of(server.out()) >= 3,
                  "our server counted %d key exchanges" % ic.exchanges_of(server.out()))

    cases.run("server 20 MiB with ssh RekeyLimit=1M, chacha20-poly1305", transfer,
              "chacha20-poly1305@openssh.com", None)
    cases.run("server 20 MiB with ssh RekeyLimit=1M, aes128-ctr hmac-sha2-256", transfer, "aes128-ctr",
              "hmac-sha2-256")


MODES = {"client": client_cases, "client-rekey": client_rekey_cases,
         "server": server_cases, "server-rekey": server_rekey_cases}


def main():
    args = ic.parse_args(list(MODES))
    if os.geteuid() != 0 and args.mode.startswith("client"):
        print("sshd needs root here; skipped")
        return ic.SKIP
    cases = ic.Cases(args.work)
    MODES[args.mode](args, cases)
    return cases.finish()


if __name__ == "__main__":
    sys.exit(main())
