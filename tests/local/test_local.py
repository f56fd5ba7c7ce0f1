"""End-to-end tests of local delivery with real daemons: smtp-inboundd and
mq-deliverd under the service launcher, a real slapd, cache files filled by
the cache maintenance commands, and the test mail module.  Run inside new
network and mount namespaces (unshare -n -m), where a hosts file names this
host store1.example.test.

    unshare -n -m test_local.py INBOUNDD DELIVERD LAUNCHER MCMD PWFORM TESTMOD
"""
import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from local_env import DOMAIN, LocalEnv, namespace_setup  # noqa: E402

ARGS = None
ENV = None


def setUpModule():
    global ENV
    namespace_setup()
    ENV = LocalEnv(*ARGS)
    for u in ("alice", "bob", "carol", "dave", "erin"):
        ENV.add_user(u)
    # Every cache file exists before the deliverers open them.
    ENV.add_alias("postmaster", "alice")
    ENV.mcmd("mailaliasmladd", ["-u", "none-ml@" + DOMAIN, "-h", "store1.example.test", "-c",
                                "/opt/valmora/mail/testmod/testmod.so none-ml", "-o", "alice@" + DOMAIN,
                                "-t", "2", "-e", "0"])
    os.umask(0o022)
    ENV.start()


def tearDownModule():
    if ENV is not None:
        ENV.close()


class FirstDelivery(unittest.TestCase):
    def test_first_delivery_creates_the_inbox(self):
        ENV.send("sender@remote.test", ["alice@example.test"], "hello\r\n")
        ENV.wait(lambda: ENV.count("alice") == 1, what="alice's first message")
        msg = ENV.messages("alice")[1]
        recs = ENV.mix("alice")
        self.assertEqual(len(recs), 2)
        self.assertEqual(recs[0][0], 2)
        self.assertEqual(recs[0][2:], (2, 0))
        self.assertLessEqual(abs(recs[0][1] - time.time()), 60)
        hsize = msg.index(b"\r\n\r\n") + 4
        self.assertEqual(recs[1], (1, 0x20, hsize, len(msg)))
        self.assertTrue(msg.startswith(b"Return-Path: sender@remote.test\r\n"), msg[:80])
        # Modes of what the deliverer made, under its umask 017.
        for path, mode in ((ENV.inbox("alice"), 0o760), (os.path.join(ENV.inbox("alice"), "#msg"), 0o760),
                           (os.path.join(ENV.inbox("alice"), "#mix"), 0o660)):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode, path)


if __name__ == "__main__":
    ARGS = sys.argv[1:7]
    unittest.main(argv=[sys.argv[0]] + sys.argv[7:], verbosity=2)
