"""End-to-end tests of smtp-inboundd under hostile input and faults: the
daemon started by the service launcher against a real slapd, raw SMTP
clients, the cache maintenance command, and slapd stopped with SIGSTOP.

    test_inbound_faults.py DAEMON LAUNCHER PWFORM MCMD
"""
import base64
import hashlib
import hmac
import os
import re
import signal
import socket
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
    ENV.auth_setup(MCMD, "login,plain,cram-md5")


def tearDownModule():
    ENV.close()


def greet(port):
    d = Dialog(port)
    d.reply()
    d.cmd("EHLO client.test")
    return d


def gone(pid):
    """The process has ended (a zombie until the launcher reaps it)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            return "zombie" in f.read()
    except FileNotFoundError:
        return True


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode()


def add_user(user):
    ENV.add_user(PWFORM, user, PASSWORD)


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


class StopWhileFull(unittest.TestCase):
    """SIGTERM and SIGHUP while every session slot is held by an idle client."""

    SLOTS = 6

    @classmethod
    def setUpClass(cls):
        ENV.ldapmodify("dn: ou=Services Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                       "replace: pwkSmtpRcvMaxProcess\npwkSmtpRcvMaxProcess: 1\n-\n"
                       "replace: pwkSmtpRcvMaxThread\npwkSmtpRcvMaxThread: %d\n" % cls.SLOTS)

    @classmethod
    def tearDownClass(cls):
        ENV.ldapmodify("dn: ou=Services Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                       "delete: pwkSmtpRcvMaxProcess\n-\ndelete: pwkSmtpRcvMaxThread\n")
        ENV.restart()

    def fill(self):
        """Idle clients, each greeted, in every slot; one more is not
        greeted (it waits in the listen queue)."""
        ENV.restart()
        clients = []
        for _ in range(self.SLOTS):
            s = socket.create_connection(("127.0.0.1", ENV.port), timeout=60)
            clients.append(s)
            self.assertTrue(s.recv(100).startswith(b"220"))
        s = socket.create_connection(("127.0.0.1", ENV.port), timeout=1)
        clients.append(s)
        with self.assertRaises(socket.timeout, msg="every client was greeted: the slot limit is not in force"):
            s.recv(100)
        return clients

    def test_sigterm_ends_at_once(self):
        clients = self.fill()
        os.kill(ENV.pid, signal.SIGTERM)
        # gone while the idle sessions are still open
        self.assertTrue(eventually(lambda: gone(ENV.pid)), "still running after SIGTERM")
        self.assertIn("terminate by signal: SIGTERM", ENV.log())
        for c in clients:
            c.close()
        ENV.stop()

    def test_sighup_closes_at_once_and_ends_with_the_sessions(self):
        clients = self.fill()
        marker = os.path.join(ENV.root, "var/run/mail", str(ENV.pid))
        self.assertTrue(os.path.exists(marker))
        os.kill(ENV.pid, signal.SIGHUP)
        self.assertTrue(eventually(lambda: "closing service by signal: SIGHUP" in ENV.log()
                                   and not os.path.exists(marker)))
        # No new client is served; the running sessions still are.
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", ENV.port), timeout=1).recv(1) or (_ for _ in ()).throw(OSError())
        first = clients[0]
        first.sendall(b"NOOP\r\n")
        self.assertEqual(first.recv(100), b"250 ok\r\n")
        for c in clients:
            c.close()
        self.assertTrue(eventually(lambda: gone(ENV.pid)))
        ENV.stop()


class CacheBuiltLater(unittest.TestCase):
    """A receiver started before the account cache exists."""

    def test_auth_works_once_the_cache_is_built(self):
        cache = os.path.join(ENV.root, "home/mail/#cache")
        plain = "AUTH PLAIN " + b64("\0alice\0" + PASSWORD)
        for state in ("missing", "damaged"):
            with self.subTest(cache=state):
                for n in os.listdir(cache):
                    os.unlink(os.path.join(cache, n))
                if state == "damaged":
                    with open(os.path.join(cache, "user.db"), "wb") as f:
                        f.write(b"not a database\n" * 300)
                ENV.restart()
                d = greet(ENV.port)
                self.assertEqual(d.cmd(plain), "535 no such user")
                if state == "damaged":
                    os.unlink(os.path.join(cache, "user.db"))
                add_user("alice")
                self.assertEqual(d.cmd(plain), "235 ok")
                d.close()
                d = greet(ENV.port)
                self.assertEqual(d.cmd(plain), "235 ok")
                d.close()


class AuthHygiene(unittest.TestCase):
    """Answers pipelined behind a refused AUTH, "*" in LOGIN, NULs in names."""

    @classmethod
    def setUpClass(cls):
        add_user("alice")
        ENV.ldapmodify("dn: ou=Services Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                       "replace: pwkSmtpLoglevel\npwkSmtpLoglevel: 21\n")
        ENV.restart()

    @classmethod
    def tearDownClass(cls):
        ENV.ldapmodify("dn: ou=Services Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                       "replace: pwkSmtpLoglevel\npwkSmtpLoglevel: 10\n")     # the base tree's

    def test_answer_pipelined_behind_a_refused_auth_is_not_traced(self):
        secret = b64("\0alice\0" + PASSWORD)
        user, pw = b64("alice"), b64(PASSWORD)
        for first, answers, replies in (
                ("AUTH PLAIN", [secret], ["504 not supported", "500 bad command"]),
                ("AUTH LOGIN " + user, [pw], ["504 not supported", "500 bad command"]),
                ("AUTH X-UNKNOWN", [pw], ["504 not supported", "500 bad command"])):
            with self.subTest(command=first):
                noops = ENV.log().count(">> NOOP")
                d = greet(ENV.port)
                d.send("".join(l + "\r\n" for l in [first] + answers + ["NOOP"]))
                self.assertEqual([d.reply()[0] for _ in replies], replies)
                self.assertEqual(d.reply(), ["250 ok"])
                d.close()
                self.assertTrue(eventually(lambda: ENV.log().count(">> NOOP") > noops), ENV.log()[-1500:])
                log = ENV.log()
                self.assertIn(">> (auth answer)", log)
                for a in answers:
                    self.assertNotIn(a, log)
                self.assertNotIn(PASSWORD, log)

    def test_star_cancels_login_at_either_prompt(self):
        d = greet(ENV.port)
        self.assertEqual(d.cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6")
        self.assertEqual(d.cmd("*"), "501 auth canceled")
        self.assertEqual(d.cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6")
        self.assertEqual(d.cmd(b64("alice")), "334 UGFzc3dvcmQ6")
        self.assertEqual(d.cmd("*"), "501 auth canceled")
        # The session goes on, unauthenticated.
        self.assertEqual(d.cmd("NOOP"), "250 ok")
        d.close()
        self.assertIn("auth_login canceled", ENV.log())

    def test_names_and_passwords_holding_a_nul_are_refused(self):
        def cram(d, user, pw):
            r = d.cmd("AUTH CRAM-MD5")
            challenge = base64.b64decode(r[4:])
            digest = hmac.new(pw.encode(), challenge, hashlib.md5).hexdigest()
            return d.cmd(b64(user + " " + digest))

        def login(d, user, pw):
            self.assertEqual(d.cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6")
            self.assertEqual(d.cmd(b64(user)), "334 UGFzc3dvcmQ6")
            return d.cmd(b64(pw))

        plain = lambda d, u, p: d.cmd("AUTH PLAIN " + b64("\0%s\0%s" % (u, p)))  # noqa: E731
        for mech, run, refused in (("LOGIN", login, "535 no such user"), ("PLAIN", plain, "535 ng"),
                                   ("CRAM-MD5", cram, "535 ng")):
            with self.subTest(mech=mech):
                d = greet(ENV.port)
                self.assertEqual(run(d, "alice\0junk", PASSWORD), refused)
                self.assertEqual(run(d, "alice", PASSWORD), "235 ok")      # the account itself works
                if mech != "CRAM-MD5":
                    self.assertTrue(run(d, "alice", PASSWORD + "\0junk").startswith("535 "))
                    self.assertTrue(run(d, "alice", PASSWORD[:4] + "\0" + PASSWORD[4:]).startswith("535 "))
                d.close()


class StoppedDirectory(unittest.TestCase):
    """A receiver started while slapd is stopped (SIGSTOP): connect and bind
    wait at most the time limit, then count as the directory being down."""

    LIMIT = 1           # zad.conf timelimit, seconds
    RETRIES = 10        # the frame's retries after a server-down result

    def set_limit(self, seconds):
        path = os.path.join(ENV.root, "opt/valmora/mail/zad.conf")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(re.sub(r"(?m)^timelimit=\d+$", "timelimit=%d" % seconds, text))

    def setUp(self):
        ENV.stop()
        self.set_limit(self.LIMIT)
        os.kill(ENV.slapd_pid, signal.SIGSTOP)

    def tearDown(self):
        os.kill(ENV.slapd_pid, signal.SIGCONT)
        ENV.stop()
        self.set_limit(30)

    def launcher_says(self, pattern):
        ENV.out.seek(0)
        return re.search(pattern, ENV.out.read())

    def test_gives_up_within_the_limit_and_retries(self):
        t0 = time.time()
        ENV.start(greet=False)
        # Without the limit each attempt would wait for the stopped directory
        # for good (or the default 30 s): 11 attempts well past the guard.
        self.assertTrue(eventually(lambda: self.launcher_says(r"exited smtp-inboundd pid %d status 255" % ENV.pid),
                                   120), "still waiting for the directory")
        self.assertGreater(time.time() - t0, self.RETRIES)     # the retries were made
        self.assertIn("BIND  : Timed out(0xfffffffb)", ENV.log())
        self.assertIn("smtp-inboundd zad_conf_init error", ENV.log())

    def test_serves_once_the_directory_resumes(self):
        ENV.start(greet=False)
        d = Dialog(ENV.port, timeout=1)
        with self.assertRaises(socket.timeout):
            d.reply()
        # resumed once an attempt has timed out
        self.assertTrue(eventually(lambda: "BIND  : Timed out" in ENV.log()))
        os.kill(ENV.slapd_pid, signal.SIGCONT)
        d.s.settimeout(60)
        self.assertTrue(d.reply()[0].startswith("220 "))
        self.assertEqual(d.cmd("QUIT"), "221 mx.example.test closing connection")
        d.close()
        self.assertIsNone(self.launcher_says(r"exited smtp-inboundd"))


if __name__ == "__main__":
    DAEMON, LAUNCHER, PWFORM, MCMD = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main(verbosity=2)
