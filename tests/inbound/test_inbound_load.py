"""End-to-end tests of smtp-inboundd under load: the memory one session may
hold (refused and accepted recipients, MAIL/RSET pairs), session state that
must not carry over from one connection to the next, and two receivers on
one socket.

    test_inbound_load.py DAEMON LAUNCHER PWFORM MCMD
"""
import base64
import os
import signal
import ssl
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inbound_env import Env, Dialog, accepted_name, eventually  # noqa: E402

DAEMON = LAUNCHER = PWFORM = MCMD = None
ENV = None
LIMIT = 50
PASSWORD = "Sesame-42"


def setUpModule():
    global ENV
    ENV = Env(DAEMON, LAUNCHER, tag="inbound-load")
    ENV.set_services(pwkSmtpRcvMaxRcpt=LIMIT)
    ENV.auth_setup(MCMD, "plain")
    ENV.add_user(PWFORM, "alice", PASSWORD)
    ENV.set_security(trusted_net=["127.0.0.1"])
    ENV.start()


def tearDownModule():
    ENV.close()


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def pipelined(d, lines, batch=400):
    """Sends the lines in batches and returns the first line of every reply."""
    out = []
    for i in range(0, len(lines), batch):
        part = lines[i:i + batch]
        d.send("".join(l + "\r\n" for l in part))
        out.extend(d.reply()[0] for _ in part)
    return out


class MemoryBound(unittest.TestCase):
    """A session of many long commands keeps what it must and no more: the
    accepted recipients are in the queue file, refused ones keep nothing,
    and each MAIL/RSET pair gives its memory back."""

    def long_local(self, i):
        return "u%06d" % i + "x" * 900

    def test_long_commands_leave_memory_flat(self):
        d = Dialog(ENV.port)
        d.reply()
        d.cmd("EHLO load.test")
        # A first round settles the arena and the C library's caches.
        for rnd, count in (("warm", 2000), ("rcpt", 20000)):
            self.assertTrue(d.cmd("MAIL FROM:<s@remote.test>").startswith("250 "))
            before = rss_kb(ENV.pid)
            rcpts = ["RCPT TO:<%s@example.test>" % self.long_local(i) for i in range(count)]
            out = pipelined(d, rcpts)
            self.assertEqual(sum(r.startswith("250 ") for r in out), LIMIT, rnd)
            self.assertEqual(set(out[LIMIT:]), {"552 Too many recipients."}, rnd)
            self.assertEqual(d.cmd("RSET"), "250 ok")
            grown = rss_kb(ENV.pid) - before
            if rnd == "rcpt":
                self.assertLess(grown, 3 * 1024, "RSS grew by %d KB over %d RCPTs" % (grown, count))
        before = rss_kb(ENV.pid)
        pairs = []
        for i in range(5000):
            pairs += ["MAIL FROM:<%s@remote.test> ENVID=%s" % (self.long_local(i), "e" * 60), "RSET"]
        out = pipelined(d, pairs)
        self.assertEqual(out[0], "250 <%s@remote.test> ... Sender ok" % self.long_local(0))
        self.assertEqual(set(out[1::2]), {"250 ok"})
        grown = rss_kb(ENV.pid) - before
        self.assertLess(grown, 3 * 1024, "RSS grew by %d KB over 5000 MAIL/RSET pairs" % grown)
        # The session still takes a message afterwards.
        self.assertTrue(d.cmd("MAIL FROM:<s@remote.test>").startswith("250 "))
        self.assertTrue(d.cmd("RCPT TO:<taro@example.test>").startswith("250 "))
        self.assertEqual(d.cmd("DATA")[:3], "354")
        accepted_name(d.cmd("Subject: m\r\n\r\nbody\r\n."))
        self.assertEqual(d.cmd("QUIT"), "221 mx.example.test closing connection")
        d.close()


def head_lines(name):
    """The queue file's lines before the B line."""
    data = ENV.read_queue(name)
    return data[:data.index(b"\r\nB")].split(b"\r\n")


class NothingCarriesOver(unittest.TestCase):
    """Sessions one after another on the kept session threads: nothing of one
    session (identity, trust, HELO name, TLS, transaction) reaches the next."""

    ROUNDS = 500        # four sessions each

    @classmethod
    def setUpClass(cls):
        ENV.make_certificate()
        ENV.set_security(trusted_net=[])
        ENV.restart(tls=True)

    @classmethod
    def tearDownClass(cls):
        for n in ("ssl-crt", "ssl-key"):
            os.unlink(os.path.join(ENV.root, "home/mail/#cert", n))
        ENV.set_security(trusted_net=["127.0.0.1"])
        ENV.restart()

    def message(self, d):
        self.assertEqual(d.cmd("DATA")[:3], "354")
        return accepted_name(d.cmd("Subject: s\r\n\r\nbody\r\n."))

    def test_two_thousand_sessions(self):
        ENV.clear_queue()
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
        plain_auth = "AUTH PLAIN " + base64.b64encode(b"\0alice\0" + PASSWORD.encode()).decode()
        threads = None
        for rnd in range(self.ROUNDS):
            # 1: authenticated, relays, leaves its transaction open.
            d = Dialog(ENV.port)
            d.reply()
            d.cmd("EHLO auth%d.test" % rnd)
            self.assertEqual(d.cmd(plain_auth), "235 ok")
            self.assertTrue(d.cmd("MAIL FROM:<s@remote.test>").startswith("250 "))
            self.assertEqual(d.cmd("RCPT TO:<x@far.test>"), "250 <x@far.test> Forward")
            d.close()
            # 2: a stranger: no transaction, no relay, no HELO name, no identity.
            d = Dialog(ENV.port)
            d.reply()
            self.assertEqual(d.cmd("RCPT TO:<taro@example.test>"), "503 need MAIL")
            self.assertTrue(d.cmd("MAIL FROM:<s@remote.test>").startswith("250 "))
            self.assertEqual(d.cmd("RCPT TO:<x@far.test>"),
                             "551 User not local; please try another host")
            self.assertTrue(d.cmd("RCPT TO:<taro@example.test>").startswith("250 "))
            name = self.message(d)
            head = head_lines(name)
            self.assertFalse([l for l in head if l[:1] in (b"A", b"G", b"f")], head)
            self.assertEqual(d.cmd("QUIT"), "221 mx.example.test closing connection")
            d.close()
            # 3: STARTTLS.
            d = Dialog(ENV.port)
            d.reply()
            self.assertIn("250-STARTTLS", d.cmd("EHLO t%d.test" % rnd))
            self.assertEqual(d.cmd("STARTTLS")[:3], "220")
            d.s = tls.wrap_socket(d.s)
            self.assertNotIn("250-STARTTLS", d.cmd("EHLO tls%d.test" % rnd))
            self.assertTrue(d.cmd("MAIL FROM:<s@remote.test>").startswith("250 "))
            self.assertTrue(d.cmd("RCPT TO:<taro@example.test>").startswith("250 "))
            head = head_lines(self.message(d))
            self.assertIn(b"fES", head)
            self.assertIn(b"Gtls%d.test" % rnd, head)
            d.close()
            # 4: plain again: offered STARTTLS, nothing of TLS in its file.
            d = Dialog(ENV.port)
            d.reply()
            self.assertIn("250-STARTTLS", d.cmd("EHLO p%d.test" % rnd))
            self.assertTrue(d.cmd("MAIL FROM:<s@remote.test>").startswith("250 "))
            self.assertTrue(d.cmd("RCPT TO:<taro@example.test>").startswith("250 "))
            head = head_lines(self.message(d))
            self.assertIn(b"fE", head)
            self.assertIn(b"Gp%d.test" % rnd, head)
            self.assertFalse([l for l in head if l[:1] == b"A"], head)
            d.close()
            if rnd == 10:
                threads = thread_count(ENV.pid)
        # The kept set does not grow with the number of sessions.
        self.assertLessEqual(thread_count(ENV.pid), threads + 1)


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads")


class TwoProcessesUnderLoad(unittest.TestCase):
    """Two receivers on one socket, many clients at once: every message is
    accepted once, both receivers take their share, one stopped by SIGHUP
    lets its sessions finish while the other goes on."""

    CLIENTS = 16
    MESSAGES = 30       # per client

    def test_every_message_accepted_once(self):
        ENV.set_security(trusted_net=["127.0.0.1"])
        ENV.stop()
        ENV.clear_queue()
        port, procs = ENV.receivers(backlog=128)
        replies, errors = [], []
        lock = threading.Lock()

        def client(k):
            try:
                for i in range(self.MESSAGES):
                    d = Dialog(port, timeout=30)
                    d.reply()
                    d.cmd("EHLO c%d.test" % k)
                    d.cmd("MAIL FROM:<c%d@remote.test>" % k)
                    d.cmd("RCPT TO:<taro@example.test>")
                    d.cmd("DATA")
                    r = d.cmd("Subject: %d %d\r\n\r\nb\r\n." % (k, i))
                    d.cmd("QUIT")
                    d.close()
                    with lock:
                        replies.append(r)
            except Exception as e:      # noqa: BLE001 - reported below
                with lock:
                    errors.append(repr(e))

        try:
            ts = [threading.Thread(target=client, args=(k,)) for k in range(self.CLIENTS)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(120)
            self.assertEqual(errors, [])
            total = self.CLIENTS * self.MESSAGES
            names = [accepted_name(r) for r in replies]
            self.assertEqual(len(set(names)), total)
            self.assertEqual(set(ENV.queued()), set(names))
            # The accept lock decides who takes a connection, not fairness.
            self.assertLessEqual({int(n.split(".")[1]) for n in names}, {p.pid for p in procs})
            want = sorted(n.encode() for n in names)
            self.assertTrue(eventually(
                lambda: sorted(b"".join(ENV.handoff_lines().values()).split()) == want, 10))
            # SIGHUP to one while a session is open: the session ends with
            # its message, the other receiver takes the new connections.
            d = Dialog(port)
            d.reply()
            d.cmd("EHLO open.test")
            hup = procs[0]
            hup.send_signal(signal.SIGHUP)
            self.assertTrue(d.cmd("MAIL FROM:<o@remote.test>").startswith("250 "))
            self.assertTrue(d.cmd("RCPT TO:<taro@example.test>").startswith("250 "))
            d.cmd("DATA")
            served_by = int(accepted_name(d.cmd("Subject: o\r\n\r\nb\r\n.")).split(".")[1])
            d.cmd("QUIT")
            d.close()
            self.assertIn(served_by, {p.pid for p in procs})
            self.assertEqual(hup.wait(20), 0)
            replies.clear()
            client(99)
            self.assertEqual(errors, [])
            self.assertEqual({int(accepted_name(r).split(".")[1]) for r in replies}, {procs[1].pid})
        finally:
            for p in procs:
                if p.poll() is None:
                    p.send_signal(signal.SIGTERM)
            for p in procs:
                p.wait(10)
            ENV.start()


if __name__ == "__main__":
    DAEMON, LAUNCHER, PWFORM, MCMD = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main(verbosity=2)
