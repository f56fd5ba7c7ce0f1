"""End-to-end tests of the receiver's AUTH, STARTTLS, DNS blacklists and
ETRN: smtp-inboundd started by the service launcher against a real slapd,
users put into the local account cache by the cache maintenance commands,
real swaks and openssl s_client, and a real dnsmasq serving the blacklist
zones.

    test_inbound_ext.py DAEMON LAUNCHER PWFORM MCMD
"""
import base64
import concurrent.futures
import hashlib
import hmac
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inbound_env import Env, Dialog, eventually  # noqa: E402

DAEMON = LAUNCHER = PWFORM = MCMD = None
ENV = None
FORMS = ["digest", "plain", "crypt", "md5"]
PASSWORD = "Sesame-42"


def setUpModule():
    global ENV
    ENV = Env(DAEMON, LAUNCHER, tag="inbound-ext")
    mcmd_dir = os.path.join(ENV.root, "opt/valmora/mail/mcmd")
    os.makedirs(mcmd_dir, exist_ok=True)
    os.makedirs(os.path.join(ENV.root, "home/mail/#cache"), exist_ok=True)
    os.symlink(MCMD, os.path.join(mcmd_dir, "mailusersadd"))
    ENV.ldapmodify("dn: ou=Services Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                   "replace: pwkAuth\npwkAuth: login,plain,cram-md5\n")
    ENV.ldapmodify("dn: cn=1,ou=Deliver Config,ou=Smtp Config,@BASEDN@\nchangetype: add\n"
                   "objectClass: organizationalRole\nobjectClass: postwickServerSmtpDeliverConfig\n"
                   "cn: 1\npwkManagementNumber: 1\npwkPattern: *.test\npwkType: dns\n")


def tearDownModule():
    ENV.close()


def set_form(form):
    ENV.ldapmodify("dn: ou=Server Mail Config,@BASEDN@\nchangetype: modify\n"
                   "replace: pwkDigestConfirm\npwkDigestConfirm: %s\n" % form)


def add_users(form):
    """alice (may use SMTP) and bob (may not), passwords in the form's shape."""
    code = FORMS.index(form)
    stored = subprocess.run([PWFORM, str(code), PASSWORD], check=True, capture_output=True,
                            text=True).stdout.strip()
    lines = "".join('"%s@example.test","%s","store1","%s",0,0,0,%d\n' % (u, stored, u, svc)
                    for u, svc in (("alice", 1 | 2), ("bob", 2)))
    r = subprocess.run([os.path.join(ENV.root, "opt/valmora/mail/mcmd/mailusersadd")],
                       input=lines, text=True, capture_output=True, env=ENV.env)
    assert r.returncode == 0, r.stderr


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode()


def greet(port):
    d = Dialog(port)
    d.reply()
    return d, d.cmd("EHLO client.test")


def auth_line(ehlo):
    return [l for l in ehlo if l.startswith("250-AUTH")]


def login(d, user, pw):
    r = d.cmd("AUTH LOGIN")
    assert r == "334 VXNlcm5hbWU6", r
    r = d.cmd(b64(user))
    assert r == "334 UGFzc3dvcmQ6", r
    return d.cmd(b64(pw))


def cram(d, user, pw):
    r = d.cmd("AUTH CRAM-MD5")
    if not r.startswith("334 "):
        return r, None
    challenge = base64.b64decode(r[4:]).decode()
    digest = hmac.new(pw.encode(), challenge.encode(), hashlib.md5).hexdigest()
    return d.cmd(b64("%s %s" % (user, digest))), challenge


def swaks(*args):
    return subprocess.run(["swaks", "--server", "127.0.0.1", "--from", "a@example.test",
                           "--to", "someone@remote.test", "--helo", "client.test",
                           "--body", "hello"] + list(args),
                          capture_output=True, text=True, timeout=30)


class Auth(unittest.TestCase):
    """Every mechanism against every stored password form."""

    @classmethod
    def setUpClass(cls):
        ENV.set_security(trusted_net=[])

    def setUp(self):
        ENV.clear_queue()

    def start(self, form):
        set_form(form)
        add_users(form)
        ENV.restart()

    def test_each_form_each_mechanism(self):
        for form in FORMS:
            with self.subTest(form=form):
                self.start(form)
                readable = form in ("digest", "plain")
                d, ehlo = greet(ENV.port)
                self.assertEqual(auth_line(ehlo),
                                 ["250-AUTH CRAM-MD5 LOGIN PLAIN" if readable else "250-AUTH LOGIN PLAIN"])
                # Failure replies, mechanism by mechanism.
                self.assertEqual(login(d, "alice", "wrong"), "535 login failed")
                self.assertEqual(login(d, "nobody", PASSWORD), "535 no such user")
                self.assertEqual(login(d, "bob", PASSWORD), "535 ng")
                self.assertEqual(login(d, "alice@elsewhere.test", PASSWORD), "535 invalid domain")
                self.assertEqual(d.cmd("AUTH PLAIN " + b64("\0alice\0wrong")), "535 ng")
                self.assertEqual(d.cmd("AUTH PLAIN " + b64("\0nobody\0" + PASSWORD)), "535 no such user")
                self.assertEqual(d.cmd("AUTH PLAIN " + b64("\0bob\0" + PASSWORD)), "535 ng")
                if readable:
                    self.assertEqual(cram(d, "alice", "wrong")[0], "535 ng")
                    self.assertEqual(cram(d, "nobody", PASSWORD)[0], "535 ng")
                    self.assertEqual(cram(d, "bob", PASSWORD)[0], "535 ng")
                    self.assertEqual(cram(d, "alice@elsewhere.test", PASSWORD)[0], "535 invalid domain")
                else:
                    self.assertEqual(d.cmd("AUTH CRAM-MD5"), "504 NO unsupported mechanism")
                self.assertEqual(d.cmd("AUTH DIGEST-MD5"), "504 not supported")
                self.assertEqual(d.cmd("AUTH PLAIN"), "504 not supported")
                # Still untrusted: relaying stays refused.
                self.assertEqual(d.cmd("MAIL FROM:<a@example.test>")[:3], "250")
                self.assertNotEqual(d.cmd("RCPT TO:<x@remote.test>")[:3], "250")
                d.close()

                # Success through swaks, each mechanism it can speak here.
                mechs = ["LOGIN", "PLAIN"] + (["CRAM-MD5"] if readable else [])
                with concurrent.futures.ThreadPoolExecutor(len(mechs)) as pool:
                    runs = list(pool.map(lambda m: swaks("--port", str(ENV.port), "--auth", m, "--auth-user",
                                                         "alice", "--auth-password", PASSWORD), mechs))
                for r in runs:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn("<-  235 ok", r.stdout)
                self.assertTrue(eventually(lambda: len(ENV.queued()) == len(mechs)))
                for n in ENV.queued():
                    self.assertIn(b"\r\nA<alice@example.test>\r\n", ENV.read_queue(n))
                ENV.clear_queue()

    def test_received_name_plain_rules_and_second_auth(self):
        self.start("digest")
        d, _ = greet(ENV.port)
        # A received name of the domain finds the domain's own account.
        self.assertEqual(login(d, "alice@mail.example.test", PASSWORD), "235 ok")
        self.assertEqual(cram(d, "alice@mail.example.test", PASSWORD)[0], "235 ok")
        self.assertEqual(d.cmd("AUTH PLAIN " + b64("\0alice@mail.example.test\0" + PASSWORD)), "235 ok")
        # Authorisation identity: empty or the user itself, nothing else.
        self.assertEqual(d.cmd("AUTH PLAIN " + b64("alice\0alice\0" + PASSWORD)), "235 ok")
        self.assertEqual(d.cmd("AUTH PLAIN " + b64("bob\0alice\0" + PASSWORD)), "535 ng")
        # Responses without their NULs are refused, never read past.
        self.assertEqual(d.cmd("AUTH PLAIN " + b64("alice" + PASSWORD)), "535 ng")
        self.assertEqual(d.cmd("AUTH PLAIN " + b64("\0alice" + PASSWORD)), "535 ng")
        self.assertEqual(d.cmd("AUTH PLAIN " + b64("\0alice\0" + PASSWORD + "\0x")), "535 ng")
        # The failed AUTH cleared the identity, the session stays trusted.
        self.assertEqual(d.cmd("MAIL FROM:<a@example.test>")[:3], "250")
        self.assertEqual(d.cmd("RCPT TO:<x@remote.test>")[:3], "250")
        d.cmd("DATA")
        d.send("Subject: t\r\n\r\nbody\r\n.\r\n")
        self.assertTrue(d.reply()[0].startswith("250"))
        d.cmd("QUIT")
        self.assertTrue(eventually(lambda: len(ENV.queued()) == 1))
        q = ENV.read_queue(ENV.queued()[0])
        self.assertNotIn(b"\r\nA<", q)
        self.assertIn(b"\r\nfEI\r\n", q)
        # Cancelled CRAM-MD5.
        d, _ = greet(ENV.port)
        self.assertTrue(d.cmd("AUTH CRAM-MD5").startswith("334 "))
        self.assertEqual(d.cmd("*"), "501 auth canceled")
        d.close()
        log = ENV.log()
        self.assertNotIn(PASSWORD, log)
        self.assertNotIn(b64("\0alice\0" + PASSWORD), log)

    def test_lost_connection_inside_the_exchange_is_logged_once(self):
        self.start("plain")
        self.assertTrue(eventually(lambda: "num=821:" in ENV.log()))   # the start-up probe
        time.sleep(0.2)
        ends = ENV.log().count("num=821:")
        for cmd, num in (("AUTH CRAM-MD5", 784), ("AUTH LOGIN", 794)):
            d, _ = greet(ENV.port)
            self.assertTrue(d.cmd(cmd).startswith("334 "))
            d.close()
            self.assertTrue(eventually(lambda: "num=%d: NOQUEUE: 550 disconnected by peer" % num in ENV.log()),
                            ENV.log()[-2000:])
        time.sleep(0.2)
        # The end of the connection is not logged a second time.
        self.assertEqual(ENV.log().count("num=821:"), ends)

    def test_cram_challenges_are_unique_and_rfc_shaped(self):
        self.start("plain")
        dialogs = [greet(ENV.port)[0] for _ in range(4)]
        seen = set()
        for d in dialogs:
            r = d.cmd("AUTH CRAM-MD5")
            self.assertTrue(r.startswith("334 "), r)
            ch = base64.b64decode(r[4:]).decode()
            self.assertRegex(ch, r"^<[0-9a-f.]+@example\.test>$")
            seen.add(ch)
            d.close()
        self.assertEqual(len(seen), 4)


def queue_file(name, rcpts):
    """A committed queue file with the given recipients, written by hand."""
    lines = ["h0     ", "w" + "processing".ljust(253), "i5f000000", "Dexample.test",
             "F<s@remote.test>", "m0"]
    for r in rcpts:
        lines += ["R<%s>" % r, "d" + r.split("@")[1]]
    lines += ["HSubject: t", "B", "body", ""]
    with open(os.path.join(ENV.queue("qrcv"), name), "w") as f:
        f.write("\r\n".join(lines))


def handed_off():
    return b"".join(ENV.handoff_lines().values()).decode()


class Etrn(unittest.TestCase):
    Q1, Q2, Q3, Q4 = ("26121703050112301.00001", "26121703050112302.00001",
                      "26121703050112303.00001", "26121703050112304.00001")

    @classmethod
    def setUpClass(cls):
        ENV.set_services(pwkSmtpEtrn=1)
        ENV.restart()

    @classmethod
    def tearDownClass(cls):
        ENV.set_services(pwkSmtpEtrn=None)
        ENV.clear_queue()

    def setUp(self):
        ENV.clear_queue()
        queue_file(self.Q1, ["a@example.test"])
        queue_file(self.Q2, ["x@remote.test", "b@sub.example.test"])
        queue_file(self.Q3, ["c@badexample.test"])
        queue_file(self.Q4 + ".old", ["d@old.test"])
        queue_file(self.Q4, ["e@other.test"])

    def etrn(self, arg):
        d, ehlo = greet(ENV.port)
        self.assertIn("250-ETRN", ehlo)
        r = d.cmd("ETRN" + arg)
        d.cmd("QUIT")
        d.close()
        return r

    def test_replies_and_the_handoffs_they_start(self):
        cases = [(" example.test", "250 OK, Queuing for node started", {self.Q1}),
                 (" @example.test", "250 OK, Queuing for node started", {self.Q1, self.Q2}),
                 (" \tEXAMPLE.TEST other.test", "250 OK, Queuing for node started", {self.Q1, self.Q4}),
                 (" old.test", "251 OK, no messages waiting for node ..", set()),
                 (" @ample.test", "251 OK, no messages waiting for node ..", set()),
                 (" nowhere.test", "251 OK, no messages waiting for node ..", set()),
                 ("  \t", "550 Syntax Error", set()),
                 # Quoted arguments lose their quotes and backslashes; a
                 # literal ("{") or an unclosed quote ends the list.
                 (' "example.test" other.test', "250 OK, Queuing for node started", {self.Q1, self.Q4}),
                 (' "ex\\ample.test"', "250 OK, Queuing for node started", {self.Q1}),
                 (' other.test "@example.test"', "250 OK, Queuing for node started",
                  {self.Q1, self.Q2, self.Q4}),
                 (' "example.test"other.test', "250 OK, Queuing for node started", {self.Q1}),
                 (' "example.test other.test"', "251 OK, no messages waiting for node ..", set()),
                 (' {12} example.test', "251 OK, no messages waiting for node ..", set()),
                 (' other.test {12} example.test', "250 OK, Queuing for node started", {self.Q4}),
                 (' "example.test', "251 OK, no messages waiting for node ..", set())]
        for arg, reply, names in cases:
            with self.subTest(arg=arg):
                for n in list(ENV.handoff_lines()):
                    os.unlink(ENV.notify(n))
                self.assertEqual(self.etrn(arg), reply)
                self.assertEqual(set(handed_off().split()), names)


class StartTls(unittest.TestCase):
    """STARTTLS with real clients, and what the session forgets at it."""

    @classmethod
    def setUpClass(cls):
        ENV.make_certificate()
        ENV.set_security(trusted_net=[])
        set_form("plain")
        add_users("plain")
        ENV.restart(tls=True)

    @classmethod
    def tearDownClass(cls):
        for n in ("ssl-crt", "ssl-key"):
            os.unlink(os.path.join(ENV.root, "home/mail/#cert", n))
        ENV.restart()

    def setUp(self):
        ENV.clear_queue()

    def test_openssl_and_swaks_handshakes(self):
        r = subprocess.run(["openssl", "s_client", "-starttls", "smtp", "-connect",
                            "127.0.0.1:%d" % ENV.port, "-crlf", "-quiet"],
                           input="EHLO after.test\nQUIT\n", capture_output=True, text=True,
                           timeout=30)
        self.assertIn("250-mx.example.test", r.stdout)
        self.assertIn("250-AUTH CRAM-MD5 LOGIN PLAIN", r.stdout)
        self.assertNotIn("STARTTLS", r.stdout)
        self.assertIn("221 mx.example.test closing connection", r.stdout)
        r = swaks("--port", str(ENV.port), "-tls", "--auth", "LOGIN", "--auth-user", "alice",
                  "--auth-password", PASSWORD)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("=== TLS started", r.stdout)
        after = r.stdout.split("=== TLS started", 1)[1]
        self.assertIn(" ~> EHLO client.test", after)
        self.assertNotIn("STARTTLS", after)
        self.assertIn("<~  235 ok", after)
        self.assertTrue(eventually(lambda: len(ENV.queued()) == 1))
        q = ENV.read_queue(ENV.queued()[0])
        self.assertIn(b"\r\nfEIS\r\n", q)
        self.assertIn(b"\r\nA<alice@example.test>\r\n", q)

    def tls_session(self, before, pipelined):
        """Commands in clear, then STARTTLS with more commands in the same
        packet; the TLS socket and the reply to STARTTLS."""
        import ssl
        d, _ = greet(ENV.port)
        for line in before:
            d.cmd(line)
        d.send("STARTTLS\r\n" + "".join(l + "\r\n" for l in pipelined))
        r = d.line()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        tls = ctx.wrap_socket(d.s, server_hostname="mx.example.test")
        t = Dialog.__new__(Dialog)
        t.s, t.buf = tls, b""
        return t, r

    def test_plaintext_pipelined_after_starttls_is_not_executed(self):
        t, r = self.tls_session([], ["MAIL FROM:<evil@remote.test>", "RCPT TO:<x@example.test>"])
        self.assertEqual(r, "220 OK .")
        ehlo = t.cmd("EHLO again.test")
        self.assertEqual(ehlo[0], "250-mx.example.test")
        # Neither plaintext command ran: there is no transaction.
        self.assertEqual(t.cmd("RCPT TO:<x@example.test>"), "503 need MAIL")
        self.assertEqual(t.cmd("QUIT"), "221 mx.example.test closing connection")

    def test_session_state_is_forgotten_at_starttls(self):
        t, r = self.tls_session(["AUTH PLAIN " + b64("\0alice\0" + PASSWORD),
                                 "MAIL FROM:<a@example.test>"], [])
        self.assertEqual(r, "220 OK .")
        # No open transaction, no identity, no trust from it: relaying is refused.
        self.assertEqual(t.cmd("RCPT TO:<x@example.test>"), "503 need MAIL")
        t.cmd("EHLO again.test")
        self.assertEqual(t.cmd("MAIL FROM:<a@example.test>")[:3], "250")
        self.assertNotEqual(t.cmd("RCPT TO:<x@remote.test>")[:3], "250")
        self.assertEqual(t.cmd("RCPT TO:<taro@example.test>")[:3], "250")
        t.cmd("DATA")
        t.send("Subject: t\r\n\r\nbody\r\n.\r\n")
        self.assertTrue(t.reply()[0].startswith("250"))
        t.cmd("QUIT")
        self.assertTrue(eventually(lambda: len(ENV.queued()) == 1))
        q = ENV.read_queue(ENV.queued()[0])
        self.assertNotIn(b"\r\nA<", q)
        self.assertIn(b"\r\nfES\r\n", q)
        self.assertIn(b"\r\nGagain.test\r\n", q)


if __name__ == "__main__":
    DAEMON, LAUNCHER, PWFORM, MCMD = (os.path.abspath(a) for a in sys.argv[1:5])
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
