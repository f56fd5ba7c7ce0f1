"""End-to-end tests of cmdgated, the client command `cmdgate` and the
library's gate client, with gates cs1 and cs2 in network namespaces of their
own and a Python TLS server playing a wrong gate.

    unshare -n -m test_gate.py BUILD_DIR
"""
import contextlib
import datetime
import fcntl
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gate_env import Env  # noqa: E402

BUILD = None
ENV = None
MCMD = "/opt/valmora/mail/mcmd/"
ECHOARGS = "#!/bin/sh\nfor a; do echo \"[$a]\"; done\nexec /bin/cat\n"
EXITWITH = "#!/bin/sh\necho \"failed $1\"\n[ \"$1\" = kill ] && kill -9 $$\nexit $1\n"
FAKE = "127.0.0.5"
FAKE_BAD = "127.0.0.6"
# Leaves for names of their own signed by a key the trust set holds: cs1's,
# and that of a server certificate made as a CA, as older installations have.
FORGED = {"forged1": "127.0.0.7", "forged2": "127.0.0.8"}


def setUpModule():
    global ENV
    ENV = Env(BUILD, gates=("cs1", "cs2"),
              extra_hosts=[(FAKE, "fake"), (FAKE_BAD, "fakebad")] +
              [(a, n) for n, a in FORGED.items()])
    for g in ENV.gates.values():
        g.start()
    cs1 = ENV.gates["cs1"]
    with open(cs1.path(MCMD + "echoargs"), "w") as f:
        f.write(ECHOARGS)
    os.chmod(cs1.path(MCMD + "echoargs"), 0o755)
    with open(cs1.path(MCMD + "exitwith"), "w") as f:
        f.write(EXITWITH)
    os.chmod(cs1.path(MCMD + "exitwith"), 0o755)
    os.symlink("/bin/touch", cs1.path(MCMD + "evil"))
    FakeGate.start_all()


def tearDownModule():
    FakeGate.stop_all()
    if ENV:
        ENV.close()


def trust_context():
    ctx = ssl.create_default_context(cafile=ENV.trust_file())
    return ctx


def source_address(i):
    """An address of this side of cs1's link besides its own (10.99.1.1),
    for clients that come from elsewhere."""
    addr = "10.99.1.%d" % (21 + i)
    r = subprocess.run(["ip", "addr", "add", addr + "/32", "dev", "vh1"], capture_output=True,
                       text=True)
    assert r.returncode == 0 or "already assigned" in r.stderr, r.stderr
    return addr


def wait_for(test, cond, limit=120):
    deadline = time.time() + limit
    while not cond():
        test.assertLess(time.time(), deadline)
        time.sleep(0.1)


@contextlib.contextmanager
def silent_clients(gate, count, source, tls=False):
    """count connections to the gate, the i-th from the address source(i),
    that say nothing (after the TLS handshake when tls is set), with the
    gate on TIMEOUT=600 so that none ends by the line deadline; the
    connections, closed at the end."""
    socks = []
    gate.stop()
    gate.conf("TIMEOUT=600\n")
    gate.start()
    try:
        for i in range(count):
            s = socket.socket()
            socks.append(s)
            s.bind((source(i), 0))
            s.connect((gate.name, 220))
            if tls:
                try:
                    socks[-1] = trust_context().wrap_socket(s, server_hostname=gate.name)
                except (OSError, ssl.SSLError):
                    pass    # refused
        yield socks
    finally:
        for s in socks:
            s.close()
        gate.stop()
        gate.conf()
        gate.start()


class Dialog:
    """A raw TLS connection to a gate."""

    def __init__(self, host):
        raw = socket.create_connection((host, 220), timeout=60)
        self.s = trust_context().wrap_socket(raw, server_hostname=host)
        self.buf = b""

    def line(self):
        while b"\n" not in self.buf:
            d = self.s.recv(4096)
            if not d:
                break
            self.buf += d
        l, _, self.buf = self.buf.partition(b"\n")
        return l

    def send(self, data):
        self.s.sendall(data)

    def rest(self, timeout=60):
        self.s.settimeout(timeout)
        out = self.buf
        try:
            while True:
                d = self.s.recv(65536)
                if not d:
                    break
                out += d
        except (ssl.SSLError, ConnectionResetError):
            pass
        self.s.close()
        return out

    def login(self, cmd, greeting=b"VMGATE/1", cred=b"!gate:Pw-0f-the-gate"):
        self.challenge = self.line()
        self.send(greeting + b"\n" + cred + b"\n" + cmd.encode() + b"\n")


class GateServer(unittest.TestCase):
    def test_certificate_fields(self):
        cs1 = ENV.gates["cs1"]
        for f in ("ssl-self-crt", "ssl-self-key"):
            self.assertEqual(os.stat(cs1.path("/home/mail/#cert/" + f)).st_mode & 0o7777, 0o600)
        text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in",
                               cs1.path("/home/mail/#cert/ssl-self-crt")],
                              capture_output=True, text=True, check=True).stdout
        for want in ("Version: 3 (0x2)", "Serial Number: 4311744512 (0x101000000)",
                     "Signature Algorithm: sha256WithRSAEncryption", "Public-Key: (2048 bit)",
                     "Subject: CN = cs1", "Issuer: CN = cs1", "DNS:cs1", "CA:FALSE",
                     "Digital Signature, Key Encipherment"):
            self.assertIn(want, text)
        self.assertNotIn("Certificate Sign", text)
        dates = subprocess.run(["openssl", "x509", "-noout", "-startdate", "-enddate", "-in",
                                cs1.path("/home/mail/#cert/ssl-self-crt")],
                               capture_output=True, text=True, check=True).stdout
        fmt = "%b %d %H:%M:%S %Y GMT"
        start, end = [datetime.datetime.strptime(l.split("=", 1)[1].replace("  ", " "), fmt)
                      for l in dates.splitlines()]
        self.assertEqual(end - start, datetime.timedelta(days=265))

    def test_s_client_verifies_and_gets_the_challenge(self):
        p = subprocess.Popen(["openssl", "s_client", "-connect", "cs1:220", "-CAfile",
                              ENV.trust_file(), "-verify_hostname", "cs1",
                              "-verify_return_error", "-quiet"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        first = p.stdout.readline()
        p.kill()
        p.communicate()
        self.assertRegex(first.decode().rstrip("\n"), r"^[@-}]{80}$")
        # The same certificate does not pass for another name.
        r = subprocess.run(["openssl", "s_client", "-connect", "cs1:220", "-CAfile",
                            ENV.trust_file(), "-verify_hostname", "cs2",
                            "-verify_return_error"], input=b"", capture_output=True)
        self.assertNotEqual(r.returncode, 0)

    def test_before_authentication_a_client_holds_little(self):
        cs1 = ENV.gates["cs1"]
        # Sessions that say nothing after the handshake fill the table of
        # unauthenticated sessions, from five addresses (one address gets a
        # quarter of it): one more is refused at once.  (A long TIMEOUT
        # here, so that none of them ends while the others are still
        # coming.)
        start = len(cs1.log())
        with silent_clients(cs1, 65, lambda i: source_address(i % 5), tls=True):
            wait_for(self, lambda: "64 sessions before authentication, one more refused"
                     in cs1.log()[start:])
        # Each line in time (TIMEOUT=3), but all of them together not: the
        # session ends before the command.  (The first session to get its
        # challenge also shows the table free again for the tests after.)
        deadline = time.time() + 60
        while True:
            try:
                d = Dialog("cs1")
                d.challenge = d.line()
                if d.challenge:
                    break
            except (OSError, ssl.SSLError):
                pass
            self.assertLess(time.time(), deadline)
            time.sleep(0.2)
        time.sleep(2)
        d.send(b"VMGATE/1\n")
        time.sleep(2)
        try:
            d.send(b"!gate:Pw-0f-the-gate\n" + MCMD.encode() + b"echoargs\n")
        except (OSError, ssl.SSLError):
            pass
        self.assertNotIn(b"++++", d.rest())

    def test_a_flood_from_one_address_leaves_the_others_served(self):
        """Seventy silent connections from one address hold no more than
        its share of the unauthenticated sessions: a client from another
        address is served while they are there, and the gate ends the silent
        ones at the handshake's deadline, not after TIMEOUT."""
        cs1 = ENV.gates["cs1"]
        start = len(cs1.log())
        with silent_clients(cs1, 70, lambda i: source_address(0)) as flood:
            wait_for(self, lambda: "one more refused" in cs1.log()[start:])
            # Every flood connection has been taken by the gate before the
            # client comes.
            wait_for(self, lambda: cs1.accept_queue() == 0)
            rc, out = ENV.cmdgate("cs1", MCMD + "echoargs", "served")
            self.assertEqual((rc, out), (0, b"[served]\n"))
            log = cs1.log()[start:]
            self.assertIn("16 sessions before authentication from %s, one more refused"
                          % source_address(0), log)
            self.assertNotIn("64 sessions before authentication", log)
            for s in flood:
                s.settimeout(120)
                self.assertEqual(s.recv(1), b"")
            self.assertIn("accept: Connection timed out", cs1.log()[start:])

    def test_challenges_differ(self):
        a, b = Dialog("cs1"), Dialog("cs1")
        ca, cb = a.line(), b.line()
        a.s.close()
        b.s.close()
        for c in (ca, cb):
            self.assertRegex(c.decode(), r"^[@-}]{80}$")
        self.assertNotEqual(ca, cb)

    def test_refused_sessions_run_nothing(self):
        cs1 = ENV.gates["cs1"]
        cases = [
            # (greeting, credentials, log number)
            (b"VMGATE/12", b"!gate:Pw-0f-the-gate", "num=15"),
            (b"VMGATE/2", b"!gate:Pw-0f-the-gate", "num=17"),
            (b"VMGATE/1", b"!gate:wrong", "num=24"),
            (b"VMGATE/1", b"!other:Pw-0f-the-gate", "num=23"),
            (b"VMGATE/1", b"gate:Pw-0f-the-gate", "num=20"),
        ]
        for i, (greet, cred, num) in enumerate(cases):
            target = "/home/mail/refused%d" % i
            d = Dialog("cs1")
            d.login(MCMD + "mkdir -p " + target, greet, cred)
            self.assertEqual(d.rest(), b"", greet + cred)
            self.assertFalse(os.path.exists(cs1.path(target)))
            self.assertIn(num, cs1.log())
        self.assertNotIn("Pw-0f-the-gate", cs1.log())
        self.assertNotIn("wrong", cs1.log())

    def test_bytes_outside_tls_end_the_session_with_its_log_line(self):
        cs1 = ENV.gates["cs1"]
        d = Dialog("cs1")
        d.line()
        os.write(d.s.fileno(), b"VMGATE/1\n" * 4)     # past the TLS layer
        self.assertEqual(d.rest(), b"")
        deadline = time.time() + 60     # the gate may log after the client saw the end
        while "cmdgated_recv1" not in cs1.log() and time.time() < deadline:
            time.sleep(0.05)
        self.assertRegex(cs1.log(), r"num=300: SSL_recv: ERROR_SSL\n.*num=14 sys: cmdgated_recv1: ")

    def test_paths_outside_the_command_folder_run_nothing(self):
        cs1 = ENV.gates["cs1"]
        for i, prog in enumerate([MCMD + "../../../../usr/bin/touch", MCMD + "evil",
                                  "/usr/bin/touch", "usr/bin/touch", MCMD + "nosuch",
                                  MCMD]):
            target = cs1.path("/home/mail/escaped%d" % i)
            d = Dialog("cs1")
            d.login(prog + " " + target)
            out = d.rest()
            self.assertNotIn(b"++++", out, prog)
            self.assertEqual(out.count(b"\n"), 1, prog)
            self.assertFalse(os.path.exists(target), prog)
        self.assertIn("num=34", cs1.log())

    def test_ten_words_give_eight_arguments(self):
        rc, out = ENV.cmdgate("cs1", MCMD + "echoargs", *"a b c d e f g h i".split())
        self.assertEqual(rc, 0)
        self.assertEqual(out, b"[a]\n[b]\n[c]\n[d]\n[e]\n[f]\n[g]\n[h i]\n")

    def test_end_mark_split_over_records(self):
        d = Dialog("cs1")
        d.login(MCMD + "echoargs")
        self.assertEqual(d.line(), b"++++")
        for piece in (b"ab@", b"@c@", b"Ed-after-the-mark"):
            d.send(piece)
            time.sleep(0.2)
        self.assertEqual(d.rest(), b"ab@c")

    def test_a_megabyte_each_way_at_once(self):
        data = os.urandom(1 << 20) + b"@@E@"
        rc, out = ENV.cmdgate("cs1", MCMD + "echoargs", input=data)
        self.assertEqual(rc, 0)
        self.assertEqual(out, data)

    def test_idle_client_is_dropped(self):
        d = Dialog("cs1")
        d.line()
        t0 = time.monotonic()
        self.assertEqual(d.rest(timeout=20), b"")
        self.assertLess(time.monotonic() - t0, 15)

    def test_client_killed_mid_input_changes_nothing(self):
        cs1 = ENV.gates["cs1"]
        p = subprocess.Popen([ENV.client + "/opt/valmora/mail/cmdgate", "cs1",
                              MCMD + "mgcon_ssh_mkf", "/home/mail/#cache/partial"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        p.stdin.write(b"x" * 200000)
        p.stdin.flush()
        time.sleep(1)
        p.kill()
        p.wait()
        # until the gate has seen the client go (the limit only stops a hang)
        deadline = time.time() + 60
        while "num=48" not in cs1.log() and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("num=48", cs1.log())
        self.assertEqual([f for f in os.listdir(cs1.path("/home/mail/#cache"))
                          if f.startswith("partial")], [])
        # The same through to its end lands whole.
        rc, out = ENV.cmdgate("cs1", MCMD + "mgcon_ssh_mkf", "/home/mail/#cache/partial",
                              input=b"x" * 200000)
        self.assertEqual((rc, out), (0, b""))
        with open(cs1.path("/home/mail/#cache/partial"), "rb") as f:
            self.assertEqual(f.read(), b"x" * 200000)

    def test_client_command_output_that_cannot_be_written(self):
        with open("/dev/full", "wb") as full:
            r = subprocess.run([ENV.client + "/opt/valmora/mail/cmdgate", "cs1", MCMD + "echoargs"],
                               input=b"some output\n", stdout=full, timeout=60)
        self.assertEqual(r.returncode, 3)
        self.assertIn("write: No space left on device", ENV.client_log())

    def test_client_command_exits_with_the_commands_status(self):
        for arg, rc in (("0", 0), ("1", 1), ("7", 7), ("kill", 137)):
            self.assertEqual(ENV.cmdgate("cs1", MCMD + "exitwith", arg),
                             (rc, b"failed " + arg.encode() + b"\n"), arg)
        # A command the gate refuses to start: a gate failure, no output.
        self.assertEqual(ENV.cmdgate("cs1", MCMD + "nosuch"), (3, b""))

    def test_status_frames_follow_the_output(self):
        d = Dialog("cs1")
        d.login(MCMD + "exitwith 5", greeting=b"VMGATE/S")
        self.assertEqual(d.line(), b"++++")
        d.send(b"@E")
        self.assertEqual(d.rest(), b"=9\nfailed 5\n$5\n")
        # An old client still gets the plain output, no status.
        d = Dialog("cs1")
        d.login(MCMD + "exitwith 5")
        self.assertEqual(d.line(), b"++++")
        d.send(b"@E")
        self.assertEqual(d.rest(), b"failed 5\n")

    def test_client_command_refuses_arguments_the_gate_would_split(self):
        for arg in ("a b", "", "a\nb", "a\tb"):
            rc, out = ENV.cmdgate("cs1", MCMD + "echoargs", arg)
            self.assertEqual((rc, out), (2, b""), repr(arg))


class FakeGate:
    """Python TLS servers on port 220 of fake (trusted certificate) and
    fakebad (certificate outside the trust set) that answer wrongly on
    demand."""

    mode = "ok"
    received = b""
    servers = []
    client_pid = None

    @classmethod
    def start_all(cls):
        certs = {}
        for name in ("fake", "fakebad"):
            root = tempfile.mkdtemp(dir=ENV.top)
            os.makedirs(root + "/home/mail")
            with open(root + "/home/mail/#hostname", "w") as f:
                f.write(name + "\n")
            subprocess.run([BUILD + "/cmdgate/cmdgated", "-i"], check=True,
                           env=dict(os.environ, VALMORA_ROOT=root))
            certs[name] = root + "/home/mail/#cert/"
        old = cls.forge(certs)
        with open(certs["fake"] + "ssl-self-crt") as f:
            ENV.write_trust(list(ENV.gates), extra_pem=f.read() + old)
        for name, addr in [("fake", FAKE), ("fakebad", FAKE_BAD)] + list(FORGED.items()):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(certs[name] + "ssl-self-crt", certs[name] + "ssl-self-key")
            ls = socket.socket()
            ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            ls.bind((addr, 220))
            ls.listen(8)
            cls.servers.append(ls)
            threading.Thread(target=cls.serve, args=(ls, ctx), daemon=True).start()

    @staticmethod
    def forge(certs):
        """Makes the forged leaves (with their issuer in the chain they
        present); returns the old-style server certificate for the trust set."""
        d = tempfile.mkdtemp(dir=ENV.top)
        run = lambda *a: subprocess.run(a, cwd=d, check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=oldsrv", "-addext", "subjectAltName=DNS:oldsrv", "-addext",
            "basicConstraints=critical,CA:TRUE", "-keyout", "old.key", "-out", "old.crt")
        cs1 = ENV.gates["cs1"].path("/home/mail/#cert/")
        issuers = {"forged1": (cs1 + "ssl-self-crt", cs1 + "ssl-self-key"),
                   "forged2": (d + "/old.crt", d + "/old.key")}
        for name, (ca, cakey) in issuers.items():
            with open(d + "/ext.cnf", "w") as f:
                f.write("[leaf]\nsubjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n" % name)
            run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
                "-keyout", name + ".key", "-out", name + ".csr")
            run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", ca, "-CAkey", cakey,
                "-set_serial", "7", "-days", "2", "-extfile", "ext.cnf", "-extensions", "leaf",
                "-out", name + ".crt")
            certs[name] = d + "/" + name + "."
            with open(d + "/" + name + ".ssl-self-crt", "w") as out:
                for part in (d + "/" + name + ".crt", ca):
                    with open(part) as f:
                        out.write(f.read())
            os.rename(d + "/" + name + ".key", d + "/" + name + ".ssl-self-key")
        with open(d + "/old.crt") as f:
            return f.read()

    @classmethod
    def stop_all(cls):
        for ls in cls.servers:
            ls.close()

    @classmethod
    def serve(cls, ls, ctx):
        while True:
            try:
                c, _ = ls.accept()
            except OSError:
                return
            try:
                s = ctx.wrap_socket(c, server_side=True)
                cls.session(s)
            except (OSError, ssl.SSLError):
                pass
            finally:
                c.close()

    @classmethod
    def session(cls, s):
        mode = cls.mode
        s.settimeout(5)
        if mode == "cut":
            cls.cut_after_challenge(s)
            return
        s.sendall(b"@" * {"short": 79, "long": 81}.get(mode, 80) + b"\n")
        got = b""
        try:
            if mode == "hang":
                time.sleep(4)
                return
            while got.count(b"\n") < 3:
                d = s.recv(4096)
                if not d:
                    break
                got += d
            if mode == "close":
                return
            s.sendall(b"NO\n" if mode == "reply" else b"++++\n")
            if mode == "stall":
                time.sleep(4)       # reads none of the input
                return
            if mode == "reset":
                # Reads one piece of the input (the client is past the
                # reply) and no more; once the client waits for room to
                # send more, cuts the connection (RST): the client's next
                # step is a write.
                s.recv(1)
                while client_state(cls.client_pid) != "S":
                    time.sleep(0.05)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if mode == "garbage":
                os.write(s.fileno(), b"not a TLS record\n" * 4)    # past the TLS layer
                time.sleep(1)
                return
            while not got.endswith(b"@E"):
                d = s.recv(4096)
                if not d:
                    break
                got += d
            s.sendall(b"done\n")
            s = s.unwrap()   # a gate ends with its close alert
        except (OSError, ssl.SSLError):
            pass
        finally:
            cls.received = got
            try:
                s.close()
            except OSError:
                pass


    @classmethod
    def cut_after_challenge(cls, s):
        """Reads nothing of the opening: the challenge goes out while the
        client is held still, then the connection is cut (RST).  The client
        reads the challenge, and its next step, sending its lines, fails."""
        while cls.client_pid is None:
            time.sleep(0.01)
        pid = cls.client_pid
        cls.received = b""
        os.kill(pid, signal.SIGSTOP)
        try:
            while client_state(pid) != "T":
                time.sleep(0.01)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(b"@" * 80 + b"\n")
            # The reset would drop what the client's side has not yet
            # acknowledged (its kernel does, while the process stands).
            while unacknowledged(s):
                time.sleep(0.01)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        finally:
            os.kill(pid, signal.SIGCONT)


def unacknowledged(s):
    """Bytes a socket has sent or still holds that the peer has not
    acknowledged."""
    return struct.unpack("i", fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def client_state(pid):
    """The state letter of a process (R, S, D, ...)."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class LibraryClient(unittest.TestCase):
    def call(self, how, host, timeout, inp, out, cmd):
        FakeGate.client_pid = None
        p = subprocess.Popen([BUILD + "/tests/cmdgate/gatecall", how, host, str(timeout),
                              inp or "-", out or "-", cmd], stdout=subprocess.PIPE, text=True)
        FakeGate.client_pid = p.pid
        stdout, _ = p.communicate(timeout=60)
        return int(stdout.strip())

    def out_path(self, name):
        return "/tmp/" + name

    def real(self, p):
        return ENV.client + p

    def test_cases_against_real_gate(self):
        out = self.out_path("at-sign")
        self.assertEqual(self.call("text", "cs1", 10, "a@b\n", out, MCMD + "echoargs"), 0)
        with open(self.real(out)) as f:
            self.assertEqual(f.read(), "a@b\n")
        empty = self.out_path("empty")
        self.assertEqual(self.call("text", "cs1", 0, None, empty,
                                   MCMD + "rm -f /home/mail/#cache/nothing-here"), 0)
        self.assertEqual(os.path.getsize(self.real(empty)), 0)
        src = self.real("/tmp/infile")
        with open(src, "wb") as f:
            f.write(b"line@1\n" * 5000)
        self.assertEqual(self.call("file", "cs1", 10, "/tmp/infile", out, MCMD + "echoargs"), 0)
        with open(self.real(out), "rb") as f:
            self.assertEqual(f.read(), b"line@1\n" * 5000)

    def test_wrong_gates_give_minus_one_and_no_file(self):
        cases = [
            # (fake mode, host, timeout, result, log text)
            ("short", "fake", 10, -1, "invalid server"),
            ("long", "fake", 10, -1, "invalid server"),
            ("reply", "fake", 10, -1, "command not started"),
            ("close", "fake", 10, -1, "auth error(fake): FIN"),
            ("garbage", "fake", 10, -1, "SSL_read: ERROR_SSL"),
            ("hang", "fake", 2, 1, "timeout"),
            ("ok", "fakebad", 10, -1, "SSL_connect: ERROR_SSL"),
            ("ok", "nosuch.invalid", 10, -1, "resolve(nosuch.invalid)"),
        ]
        for mode, host, timeout, want, logtext in cases:
            FakeGate.mode = mode
            FakeGate.received = b""
            out = self.out_path("wrong-" + mode + host)
            self.assertEqual(self.call("text", host, timeout, "in", out, MCMD + "echoargs"), want,
                             mode + host)
            self.assertFalse(os.path.exists(self.real(out)), mode + host)
            self.assertIn(logtext, ENV.client_log(), mode + host)
            if mode in ("short", "long"):
                time.sleep(0.5)
                self.assertEqual(FakeGate.received, b"")
        # Input the gate does not take within the time: the flush of the
        # input times out; a gate that cuts the connection: the send fails.
        with open(self.real("/tmp/big"), "wb") as f:
            f.write(b"x" * (16 << 20))
        for mode, timeout, want, logtext in (
                ("stall", 2, 1, "cmdgate: zad_con_flush(fake): timeout"),
                ("reset", 30, -1, "zad_ssl_send: ")):
            FakeGate.mode = mode
            out = self.out_path("wrong-" + mode)
            self.assertEqual(self.call("file", "fake", timeout, "/tmp/big", out, MCMD + "x"), want,
                             mode)
            self.assertFalse(os.path.exists(self.real(out)), mode)
            self.assertIn(logtext, ENV.client_log(), mode)
        # A gate that cuts the connection during the opening: the client's
        # lines cannot be sent, and the log says so (not that a flush timed
        # out).
        FakeGate.mode = "cut"
        start = len(ENV.client_log())
        out = self.out_path("wrong-cut")
        self.assertEqual(self.call("text", "fake", 10, "in", out, MCMD + "x"), -1)
        self.assertFalse(os.path.exists(self.real(out)))
        log = ENV.client_log()[start:]
        self.assertIn("SSL_write: ERROR_SYSCALL: ", log)
        self.assertIn("cmdgate: zad_con_send(fake): timeout", log)
        self.assertNotIn("zad_con_flush", log)
        # A leaf that a trusted certificate's key signed is not trusted: the
        # library client and the client command send nothing to it.
        FakeGate.mode = "ok"
        for host in FORGED:
            FakeGate.received = b""
            out = self.out_path("forged-" + host)
            self.assertEqual(self.call("text", host, 10, "in", out, MCMD + "echoargs"), -1, host)
            self.assertFalse(os.path.exists(self.real(out)), host)
            self.assertEqual(ENV.cmdgate(host, MCMD + "echoargs")[0] != 0, True, host)
            time.sleep(0.5)
            self.assertEqual(FakeGate.received, b"", host)
        # A time-out without an output file touches no file.
        FakeGate.mode = "hang"
        self.assertEqual(self.call("text", "fake", 2, "in", None, MCMD + "echoargs"), 1)
        FakeGate.mode = "ok"
        out = self.out_path("right")
        self.assertEqual(self.call("text", "fake", 10, "a@b", out, MCMD + "x"), 0)
        self.assertIn(b"VMGATE/1\n!gate:Pw-0f-the-gate\n" + MCMD.encode() + b"x\na@@b@E",
                      FakeGate.received)
        self.assertNotIn("Pw-0f-the-gate", ENV.client_log())

    def test_client_command_takes_no_unframed_output_for_data(self):
        # A gate that answers without frames and status: the client command
        # fails and passes none of that text on.
        FakeGate.mode = "ok"
        self.assertEqual(ENV.cmdgate("fake", MCMD + "x"), (3, b""))
        self.assertIn(b"VMGATE/S\n", FakeGate.received)
        self.assertIn("cmdgate(fake): bad output frame", ENV.client_log())


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
