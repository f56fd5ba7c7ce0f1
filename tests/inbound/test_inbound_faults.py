"""End-to-end tests of smtp-inboundd under hostile input and faults: the
daemon started by the service launcher against a real slapd, raw SMTP
clients, the cache maintenance command, and slapd stopped with SIGSTOP.

    test_inbound_faults.py DAEMON LAUNCHER PWFORM MCMD
"""
import base64
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inbound_env import Env, Dialog, accepted_name, eventually  # noqa: E402

DAEMON = LAUNCHER = PWFORM = MCMD = None
ENV = None
PASSWORD = "Sesame-42"


def setUpModule():
    global ENV
    ENV = Env(DAEMON, LAUNCHER, tag="inbound-faults")
    ENV.ldapmodify("dn: cn=1,ou=Deliver Config,ou=Smtp Config,@BASEDN@\nchangetype: add\n"
                   "objectClass: organizationalRole\nobjectClass: postwickServerSmtpDeliverConfig\n"
                   "cn: 1\npwkManagementNumber: 1\npwkPattern: *.test\npwkType: dns\n")


def tearDownModule():
    ENV.close()


def greet(port):
    d = Dialog(port)
    d.reply()
    d.cmd("EHLO client.test")
    return d


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode()


class DataLoop(unittest.TestCase):
    """The end of data after long lines, and NUL bytes in long lines."""

    @classmethod
    def setUpClass(cls):
        ENV.set_security(trusted_net=["127.0.0.1"])
        ENV.restart()

    def setUp(self):
        ENV.clear_queue()

    def transaction(self, data):
        """DATA, the text, "." and QUIT in one write (as a pipelining client
        sends them); the replies to the data and to QUIT, and the queue file."""
        d = greet(ENV.port)
        self.assertEqual(d.cmd("MAIL FROM:<a@remote.test>")[:3], "250")
        self.assertEqual(d.cmd("RCPT TO:<taro@example.test>")[:3], "250")
        self.assertEqual(d.cmd("DATA")[:3], "354")
        d.send(data + b".\r\nQUIT\r\n")
        end, quit = d.reply()[0], d.reply()[0]
        d.close()
        return end, quit, ENV.read_queue(accepted_name(end))

    def test_last_line_lengths_around_the_read_pieces(self):
        # 4,093 and 8,187 bytes put the CR of the last line at the end of
        # one read piece and its LF at the start of the next.
        for n in (4092, 4093, 4094, 8187, 8188):
            with self.subTest(length=n):
                last = b"x" * n + b"\r\n"
                end, quit, q = self.transaction(b"Subject: %d\r\n\r\nfirst\r\n" % n + last)
                self.assertEqual(quit, "221 mx.example.test closing connection")
                self.assertEqual(q.split(b"\r\nB\r\n", 1)[1], b"first\r\n" + last)
        # The same for a message that is all header.
        hdr = b"X-Long: " + b"h" * (4093 - 8) + b"\r\n"
        end, quit, q = self.transaction(hdr)
        self.assertEqual(quit, "221 mx.example.test closing connection")
        self.assertIn(b"\r\nH" + hdr, q)
        self.assertTrue(q.endswith(b"\r\nB\r\n"), q[-40:])

    def test_nul_bytes_are_stored_byte_for_byte(self):
        long_nul = b"a" * 100 + b"\0" + b"b" * 5899 + b"\r\n"        # 6,000 bytes of text
        rows = [long_nul,
                b"\0" * 4094 + b"\r\n",                               # a whole piece of NULs
                b"c" * 4093 + b"\0\r\n",                              # NUL last in the first piece
                b"short\0line\r\n"]
        for line in rows:
            with self.subTest(length=len(line)):
                end, quit, q = self.transaction(b"Subject: nul\r\n\r\n" + line + b"after\r\n")
                self.assertEqual(quit, "221 mx.example.test closing connection")
                self.assertEqual(q.split(b"\r\nB\r\n", 1)[1], line + b"after\r\n")


if __name__ == "__main__":
    DAEMON, LAUNCHER, PWFORM, MCMD = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main(verbosity=2)
