"""End-to-end tests of smtp-inboundd under load: the memory one session may
hold (refused and accepted recipients, MAIL/RSET pairs), session state that
must not carry over from one connection to the next, and two receivers on
one socket.

    test_inbound_load.py DAEMON LAUNCHER
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inbound_env import Env, Dialog, accepted_name, eventually  # noqa: E402

DAEMON = LAUNCHER = None
ENV = None
LIMIT = 50


def setUpModule():
    global ENV
    ENV = Env(DAEMON, LAUNCHER, tag="inbound-load")
    ENV.set_services(pwkSmtpRcvMaxRcpt=LIMIT)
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


if __name__ == "__main__":
    DAEMON, LAUNCHER = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
