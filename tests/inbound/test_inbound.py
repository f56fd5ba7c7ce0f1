"""End-to-end tests of smtp-inboundd: the daemon started by the service
launcher against a real slapd, real clients (raw sockets, smtplib, swaks),
exact reply texts, queue files compared byte for byte with golden files,
and the hand-off lines.

    test_inbound.py DAEMON LAUNCHER      (UPDATE_GOLDEN=1 rewrites goldens)
"""
import os
import re
import signal
import smtplib
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inbound_env import Env, Dialog, QNAME, accepted_name, eventually, normalise  # noqa: E402

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
DAEMON = LAUNCHER = None
ENV = None

RULES = """dn: cn=1,ou=Deliver Config,ou=Smtp Config,@BASEDN@
changetype: add
objectClass: organizationalRole
objectClass: postwickServerSmtpDeliverConfig
cn: 1
pwkManagementNumber: 1
pwkPattern: *.relay.test
pwkType: static
pwkHost: smarthost.test

dn: cn=2,ou=Deliver Config,ou=Smtp Config,@BASEDN@
changetype: add
objectClass: organizationalRole
objectClass: postwickServerSmtpDeliverConfig
cn: 2
pwkManagementNumber: 2
pwkPattern: *.norelay.test
pwkType: static

dn: cn=3,ou=Deliver Config,ou=Smtp Config,@BASEDN@
changetype: add
objectClass: organizationalRole
objectClass: postwickServerSmtpDeliverConfig
cn: 3
pwkManagementNumber: 3
pwkPattern: *.test
pwkType: dns
"""


def setUpModule():
    global ENV
    ENV = Env(DAEMON, LAUNCHER)
    ENV.ldapmodify(RULES)
    ENV.set_services(pwkMaxmessagesize=10000, pwkSmtpRcvMaxRcpt=3, pwkSmtpMaxHot=2)


def tearDownModule():
    ENV.close()


def golden(name, data):
    path = os.path.join(GOLDEN, name)
    if os.environ.get("UPDATE_GOLDEN"):
        with open(path, "wb") as f:
            f.write(data)
    with open(path, "rb") as f:
        return f.read()


def session(port, lines, helo="EHLO client.test"):
    """Greeting, greeting command, then each line; the replies."""
    d = Dialog(port)
    out = [d.reply()[0]]
    out.append(d.cmd(helo))
    for l in lines:
        out.append(d.cmd(l))
    return d, out


def send_message(port, mail_from, rcpts, data, helo="EHLO client.test"):
    """One whole transaction over a raw socket; the reply to the data."""
    d, _ = session(port, ["MAIL FROM:<%s>" % mail_from] + ["RCPT TO:<%s>" % r for r in rcpts], helo)
    assert d.cmd("DATA").startswith("354")
    d.send(data)
    r = d.reply()[0]
    d.cmd("QUIT")
    d.close()
    return r


class Dialogs(unittest.TestCase):
    """Replies to every command, as the client sees them."""

    @classmethod
    def setUpClass(cls):
        ENV.set_security(trusted_net=["127.0.0.1"])
        ENV.restart()

    def test_greeting_ehlo_and_command_replies(self):
        d = Dialog(ENV.port)
        self.assertEqual(d.reply(), ["220 ESMTP ovix 1.12 ready"])
        self.assertEqual(d.cmd("ehlo"), "501 bad arg")          # no argument
        self.assertEqual(d.cmd("HELO client.test"),              # EHLO flag set by the refused one
                         ["250-mx.example.test", "250-PIPELINING", "250-SIZE 10000", "250-DSN",
                          "250 8BITMIME"])
        self.assertEqual(d.cmd("EHLO again.test"), "503 duplicate HELO/EHLO")
        table = [
            ("NOOP", "250 ok"), ("HELP", "214 ok"), ("VRFY root", "252 try RCPT"),
            ("EXPN list", "502 Sorry, we do not allow this operation"),
            ("ETRN example.test", "500 bad command"), ("STARTTLS", "500 bad command"),
            ("BOGUS", "500 bad command"), ("RCPT TO:<a@example.test>", "503 need MAIL"),
            ("DATA", "503 need MAIL/RCPT"), ("MAIL FROM:<a@example.test>", "250 <a@example.test> ... Sender ok"),
            ("MAIL FROM:<b@example.test>", "503 duplicate MAIL"), ("DATA", "554 no valid recipients given"),
            ("RSET", "250 ok"), ("MAIL FROM:<a@example.test", "553 parse err"),
            ("MAIL FROM:<> SIZE=10", "250 <> ... Sender ok"), ("RSET", "250 ok"),
            ("MAIL FROM:taro", "250 <taro@example.test> ... Sender ok"),
            ("RCPT TO:<x@example.test", "550 parse err"), ("RCPT TO:a<b@example.test", "550 parse err"),
            ("RCPT TO:<nodomain>", "550 parse err"), ("RCPT TO:<a b@example.test>", "550 invalid address"),
            ("RCPT TO:<a@.example.test>", "550 invalid address"),
            ("RCPT TO:<a@unrouted.invalid>", "550 no route for deliver"),
            ("AUTH PLAIN AGEAYg==", "535 no such user"),
        ]
        for cmd, want in table:
            self.assertEqual(d.cmd(cmd), want, cmd)
        self.assertEqual(d.cmd("QUIT"), "221 mx.example.test closing connection")
        self.assertTrue(d.closed())

    def test_paths_followed_by_anything_but_parameters(self):
        """A path is read whole: after its closing bracket comes nothing or
        blank-separated parameters.  "<bob>@evil.test>" is no local sender
        bob, and no transaction begins with it."""
        d = Dialog(ENV.port)
        d.reply()
        d.cmd("EHLO client.test")
        bad = "501 bad arg"
        sender_ok = "250 <bob@example.test> ... Sender ok"
        table = [
            ("MAIL FROM:<bob>@evil.test>", bad), ("RCPT TO:<taro@example.test>", "503 need MAIL"),
            ("MAIL FROM:<bob> @evil.test>", bad), ("MAIL FROM:<bob@example.test>>", bad),
            ("MAIL FROM:<bob@example.test>SIZE=10", bad), ("MAIL FROM:<<bob@example.test>>", bad),
            ("MAIL FROM:bob@example.test x\"y", bad), ("MAIL FROM:<>@evil.test", bad),
            ("MAIL FROM:<>\tSIZE=10", "250 <> ... Sender ok"), ("RSET", "250 ok"),
            ("MAIL FROM:<bob@example.test> SIZE=10\tBODY=8BITMIME AUTH=<>", sender_ok), ("RSET", "250 ok"),
            ("MAIL FROM:bob@example.test ENVID=x", sender_ok),
            ("RCPT TO:<taro@example.test>@evil.test>", bad), ("RCPT TO:<taro@example.test> @evil.test", bad),
            ("RCPT TO:<taro@example.test>NOTIFY=NEVER", bad), ("RCPT TO:taro@example.test >", bad),
            ("RCPT TO:<taro@example.test> NOTIFY=SUCCESS ORCPT=rfc822;taro@example.test",
             "250 <taro@example.test> ... Recipient ok"),
            ("RCPT TO:<x@example.test", "550 parse err"),
        ]
        for cmd, want in table:
            self.assertEqual(d.cmd(cmd), want, cmd)
        d.cmd("QUIT")
        d.close()

    def test_helo_reply_and_long_command_line(self):
        d = Dialog(ENV.port)
        d.reply()
        self.assertEqual(d.cmd("HELO client.test"), "250 mx.example.test")
        # 2000 bytes: the first 1022 are one command, the rest the next
        d.send("NOOP" + "x" * 1018 + "HELP" + "y" * 976 + "\r\n")
        self.assertEqual(d.reply(), ["250 ok"])
        self.assertEqual(d.reply(), ["214 ok"])
        d.close()

    def test_host_name_file_counts_from_the_next_session(self):
        """The receiver keeps the name it read, but an edited, replaced or
        missing #hostname counts from the next session on."""
        path = os.path.join(ENV.root, "home/mail/#hostname")

        def helo_name():
            d = Dialog(ENV.port)
            d.reply()
            r = d.cmd("HELO client.test")
            d.close()
            return r

        def write(text):
            with open(path, "w") as f:
                f.write(text)

        try:
            self.assertEqual(helo_name(), "250 mx.example.test")
            write("mx.example.tesT\n")      # same size, in place: only the times change
            self.assertEqual(helo_name(), "250 mx.example.tesT")
            write("other.example.test\r\nignored\n")
            os.rename(path, path + ".new")
            os.rename(path + ".new", path)  # another inode
            self.assertEqual(helo_name(), "250 other.example.test")
            os.unlink(path)
            d = Dialog(ENV.port)            # no greeting, no reply: the session ends
            self.assertTrue(d.closed())
            self.assertTrue(eventually(lambda: "smtp-inboundd zad_gethostname" in ENV.log()))
        finally:
            write("mx.example.test\n")
        self.assertEqual(helo_name(), "250 mx.example.test")

    def test_pipelined_commands(self):
        d = Dialog(ENV.port)
        d.reply()
        d.send("EHLO p.test\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<taro@example.test>\r\n"
               "RCPT TO:<bad@unrouted.invalid>\r\nDATA\r\n")
        self.assertEqual(d.reply()[-1], "250 8BITMIME")
        self.assertEqual(d.reply(), ["250 <a@remote.test> ... Sender ok"])
        self.assertEqual(d.reply(), ["250 <taro@example.test> ... Recipient ok"])
        self.assertEqual(d.reply(), ["550 no route for deliver"])
        self.assertEqual(d.reply(), ['354 Enter mail, end with "." on a line by itself'])
        d.send("Subject: p\r\n\r\nbody\r\n.\r\nRSET\r\nQUIT\r\n")
        accepted_name(d.reply()[0])
        self.assertEqual(d.reply(), ["250 ok"])
        self.assertEqual(d.reply(), ["221 mx.example.test closing connection"])

    def test_timeout_and_disconnect_texts(self):
        ENV.set_services(pwkTimeoutRecv=1)
        try:
            ENV.restart()
            d = Dialog(ENV.port)
            d.reply()
            self.assertEqual(d.reply(), ["550 disconnect by timedout"])
            self.assertTrue(d.closed())
            d = Dialog(ENV.port)
            d.reply()
            d.cmd("EHLO t.test")
            d.cmd("MAIL FROM:<a@remote.test>")
            d.cmd("RCPT TO:<taro@example.test>")
            d.cmd("DATA")
            d.send("Subject: slow\r\n")
            self.assertEqual(d.reply(), ["550 disconnected by timeout"])
        finally:
            ENV.set_services(pwkTimeoutRecv=None)
            ENV.restart()
        self.assertIn("disconnected by timeout", ENV.log())


class Reception(unittest.TestCase):
    """Queue files and hand-off lines left by real clients."""

    @classmethod
    def setUpClass(cls):
        ENV.set_security(trusted_net=["127.0.0.1"])
        ENV.restart()

    def setUp(self):
        ENV.clear_queue()

    def test_smtplib_message_queue_file_and_handoff(self):
        ENV.restart()       # a fresh deliverer rotation
        with smtplib.SMTP("127.0.0.1", ENV.port, local_hostname="client.test") as s:
            s.ehlo("client.test")
            refused = s.sendmail("sender@remote.test", ["taro@example.test", "hanako@mail.example.test",
                                                        "v@a.relay.test"],
                                 b"Return-Path: <evil@x.test>\r\nBcc: hidden@x.test\r\n"
                                 b"Received: from a\r\nReceived: from b\r\n"
                                 b"Subject: hello\r\n  folded\r\nX-ovix: filterend\r\n\r\n"
                                 b"line one\r\n..dot\r\n.\r\nend\r\n",
                                 mail_options=["RET=HDRS", "ENVID=env1", "AUTH=<x@remote.test>"],
                                 rcpt_options=["NOTIFY=SUCCESS,FAILURE"])
            self.assertEqual(refused, {})
        names = ENV.queued()
        self.assertEqual(len(names), 1)
        q = ENV.read_queue(names[0])
        self.assertEqual(normalise(q, names[0]), golden("smtplib.q", normalise(q, names[0])))
        # the receiver's own process number is 0: its first hand-off goes to s1
        self.assertTrue(eventually(lambda: ENV.handoff_lines() == {"s1": names[0].encode() + b"\n"}))
        self.assertFalse(os.listdir(ENV.queue("qrcv.tmp")))
        log = ENV.log()
        self.assertRegex(log, r"%s: from=sender@remote.test, size=\d+,  nrcpt=3, msgid=<%s@example.test>, "
                         r"proto=SMTP, relay=\[127.0.0.1\]" % (names[0], names[0]))

    def test_swaks_pipelined_message(self):
        r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(ENV.port), "--pipeline",
                            "--helo", "swaks.test", "--from", "s@remote.test", "--to", "taro@example.test",
                            "--header", "Subject: from swaks", "--header", "Message-Id: <fixed@swaks.test>",
                            "--header", "Date: Thu, 01 Jan 2026 00:00:00 +0900", "--add-header", "X-Mailer: t",
                            "--body", "hello from swaks"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"<-  250  %s  Message accepted for delivery" % QNAME)
        self.assertIn("<-  221 mx.example.test closing connection", r.stdout)
        names = ENV.queued()
        self.assertEqual(len(names), 1)
        q = normalise(ENV.read_queue(names[0]), names[0])
        q = re.sub(rb"HTo: [^\r]*\r\nHFrom: [^\r]*\r\n", b"", q)
        self.assertEqual(q, golden("swaks.q", q))

    def test_handoff_at_next_mail_and_at_connection_end(self):
        ENV.restart()       # a fresh deliverer rotation
        d, _ = session(ENV.port, ["MAIL FROM:<a@remote.test>", "RCPT TO:<taro@example.test>"])
        d.cmd("DATA")
        d.send("Subject: 1\r\n\r\n.\r\n")
        first = accepted_name(d.reply()[0])
        names = [first.encode()]

        def mine():
            # The lines of this session's messages only: a receiver stopped
            # by the restart may still hand off what an earlier test's
            # connection left when that connection ends.
            out = {}
            for k, v in ENV.handoff_lines().items():
                kept = b"".join(l + b"\n" for l in v.split(b"\n") if l in names)
                if kept:
                    out[k] = kept
            return out
        self.assertEqual(mine(), {})
        # the next MAIL hands the accepted message off before its own reply
        self.assertEqual(d.cmd("MAIL FROM:<b@remote.test>"), "250 <b@remote.test> ... Sender ok")
        self.assertEqual(mine(), {"s1": first.encode() + b"\n"})
        d.cmd("RCPT TO:<taro@example.test>")
        d.cmd("DATA")
        d.send("Subject: 2\r\n\r\n.\r\n")
        second = accepted_name(d.reply()[0])
        names.append(second.encode())
        d.close()           # no QUIT: the message is still handed off
        self.assertTrue(eventually(lambda: mine() == {"s1": first.encode() + b"\n",
                                                      "s0": second.encode() + b"\n"}))
        self.assertIn("num=821: NOQUEUE: 550 disconnect by peer from [127.0.0.1]", ENV.log())

    def test_queue_file_named_at_mail_by_kept_threads(self):
        """Threads that ran a session before keep an unnamed file for their
        next MAIL: it must appear as qrcv.tmp/<name> with the mode of a new
        file, alone, and survive the retry daemon's clean-up of qrcv.tmp."""
        tmp = ENV.queue("qrcv.tmp")
        names = []
        for i in range(8):
            d, _ = session(ENV.port, ["MAIL FROM:<a%d@remote.test>" % i])
            during = os.listdir(tmp)
            self.assertEqual(len(during), 1, during)
            st = os.stat(os.path.join(tmp, during[0]))
            self.assertEqual((st.st_mode & 0o7777, st.st_nlink), (0o660, 1))
            if i == 3:
                # an abandoned transaction leaves nothing; the next one starts afresh
                d.cmd("RCPT TO:<taro@example.test>")
                self.assertEqual(d.cmd("RSET"), "250 ok")
                self.assertEqual(os.listdir(tmp), [])
                d.cmd("MAIL FROM:<a%d@remote.test>" % i)
                during = os.listdir(tmp)
                self.assertEqual(len(during), 1)
            d.cmd("RCPT TO:<taro@example.test>")
            d.cmd("DATA")
            d.send("Subject: message %d\r\n\r\nbody %d\r\n.\r\n" % (i, i))
            names.append(accepted_name(d.reply()[0]))
            self.assertEqual(names[-1], during[0])
            d.cmd("QUIT")
            d.close()
            # nothing named is left there for mq-retryd's start to remove
            self.assertEqual(os.listdir(tmp), [])
        self.assertEqual(sorted(ENV.queued()), sorted(names))
        for i, n in enumerate(names):
            q = ENV.read_queue(n)
            self.assertTrue(q.startswith(b"h"), q[:40])
            self.assertIn(b"\r\nF<a%d@remote.test>\r\n" % i, q)
            self.assertIn(b"\r\nHSubject: message %d\r\n" % i, q)
            self.assertTrue(q.endswith(b"\r\nB\r\nbody %d\r\n" % i), q[-40:])
            self.assertEqual(os.stat(os.path.join(ENV.queue("qrcv"), n)).st_mode & 0o7777, 0o660)
        # the kept threads hold their next files, unnamed, in qrcv.tmp
        fds = "/proc/%d/fd" % ENV.pid
        spares = [l for l in (os.readlink(os.path.join(fds, f)) for f in os.listdir(fds))
                  if l.startswith(tmp + "/#") and l.endswith("(deleted)")]
        self.assertTrue(spares)

    def test_body_edge_cases(self):
        """Only CR LF . CR LF ends the data; long lines are read in pieces that
        never count as lines of their own; no header lines without a colon."""
        long_line = b"A" * 4093 + b"..X" + b"\r\n"   # the dots fall into the second piece
        long_dot = b"B" * 4094 + b".\r\n"             # the second piece is ".\r\n"
        data = (b"Subject: edge\r\n\r\n"
                b"one\n.\nstill body\r\n"             # bare-LF dot line: text
                b"two\n.\r\nstill body too\r\n"       # dot after a bare LF: text
                + long_line + long_dot +
                b"..\r\n"                              # two dots: one dot
                b".\r\n")
        r = send_message(ENV.port, "a@remote.test", ["taro@example.test"], data)
        name = accepted_name(r)
        q = ENV.read_queue(name)
        body = q.split(b"\r\nB\r\n", 1)[1]
        self.assertEqual(body, b"one\n.\nstill body\r\ntwo\n.\r\nstill body too\r\n" + long_line
                         + long_dot + b".\r\n")
        # a message whose first line holds no colon is all body
        name = accepted_name(send_message(ENV.port, "a@remote.test", ["taro@example.test"],
                                          b"no header here\r\n.\r\n"))
        q = ENV.read_queue(name)
        self.assertTrue(q.endswith(b"m0\r\nR<taro@example.test>\r\njgroup0\r\nB\r\nno header here\r\n"), q)
        # a long header line is one H line
        hdr = b"X-Long: " + b"h" * 5000 + b"\r\n"
        name = accepted_name(send_message(ENV.port, "a@remote.test", ["taro@example.test"],
                                          hdr + b"Message-Id: <m@x>\r\n\r\nb\r\n.\r\n"))
        q = ENV.read_queue(name)
        self.assertIn(b"jgroup0\r\nH" + hdr + b"HMessage-Id: <m@x>\r\nB\r\nb\r\n", q)

    def test_wire_values_never_start_queue_file_lines(self):
        d = Dialog(ENV.port)
        d.reply()
        d.send("HELO a\rFevil@x\r\n")
        self.assertEqual(d.reply(), ["250 mx.example.test"])
        self.assertEqual(d.cmd("MAIL FROM:<s@remote.test> ENVID=a\rRx AUTH=z\x01"),
                         "250 <s@remote.test> ... Sender ok")
        self.assertEqual(d.cmd("RCPT TO:<taro@example.test> ORCPT=rfc822;t\r@x NOTIFY=NEVER"),
                         "250 <taro@example.test> ... Recipient ok")
        d.cmd("DATA")
        d.send("Subject: x\r\n\r\n.\r\n")
        name = accepted_name(d.reply()[0])
        d.cmd("QUIT")
        d.close()
        q = ENV.read_queue(name)
        head = q.split(b"\r\nH")[0].split(b"\r\n")
        self.assertIn(b"Ga Fevil@x", head)
        # parameters end at the first CR: nothing after it reaches the file
        self.assertIn(b"ea", head)
        self.assertIn(b"orfc822;t", head)
        self.assertEqual([l[:1] for l in head], [b"h", b"w", b"i", b"D", b"f", b"u", b"y", b"S", b"C", b"G",
                                                 b"F", b"e", b"m", b"R", b"o", b"j"])


class Relay(unittest.TestCase):
    """Who may send to whom."""

    def tearDown(self):
        ENV.set_security(trusted_net=["127.0.0.1"])

    def rcpt_replies(self, rcpts):
        d, out = session(ENV.port, ["MAIL FROM:<s@remote.test>"] + ["RCPT TO:<%s>" % r for r in rcpts])
        d.cmd("QUIT")
        d.close()
        return out[3:]

    def test_relay_matrix(self):
        rcpts = ["taro@example.test", "taro@mail.example.test", "u@a.relay.test", "u@b.norelay.test",
                 "u@partner.test", "u@other.test"]
        ENV.set_services(pwkSmtpRcvMaxRcpt=10)
        try:
            ENV.set_security(trusted_net=["127.0.0.1"], trusted_domain=["partner.test"])
            ENV.restart()
            self.assertEqual(self.rcpt_replies(rcpts), [
                "250 <taro@example.test> ... Recipient ok", "250 <taro@mail.example.test> ... Recipient ok",
                "250 <u@a.relay.test> Forward", "554  local rule not correct",
                "250 <u@partner.test> Forward", "250 <u@other.test> Forward"])
            ENV.set_security(trusted_net=["10.0.0.0/255.0.0.0"], trusted_domain=["partner.test"])
            ENV.restart()
            self.assertEqual(self.rcpt_replies(rcpts), [
                "250 <taro@example.test> ... Recipient ok", "250 <taro@mail.example.test> ... Recipient ok",
                "551 User not local; please try another host", "551 User not local; please try another host",
                "250 <u@partner.test> Forward", "551 User not local; please try another host"])
            # the untrusted session's queue file: received names written as the domain
            ENV.clear_queue()
            name = accepted_name(send_message(ENV.port, "s@remote.test",
                                              ["taro@mail.example.test", "u@partner.test"],
                                              b"Subject: r\r\n\r\nx\r\n.\r\n"))
            q = ENV.read_queue(name)
            self.assertIn(b"\r\nfE\r\n", q)
            self.assertIn(b"R<taro@example.test>\r\njgroup0\r\nR<u@partner.test>\r\ndpartner.test\r\n", q)
        finally:
            ENV.set_services(pwkSmtpRcvMaxRcpt=3)
            ENV.restart()

    def test_auth_parameter_from_untrusted_client_is_empty(self):
        ENV.set_security(trusted_net=["10.0.0.0/255.0.0.0"])
        ENV.restart()
        ENV.clear_queue()
        d, out = session(ENV.port, ["MAIL FROM:<s@remote.test> AUTH=<boss@example.test>",
                                    "RCPT TO:<taro@example.test>"])
        d.cmd("DATA")
        d.send("Subject: a\r\n\r\n.\r\n")
        name = accepted_name(d.reply()[0])
        d.close()
        self.assertIn(b"F<s@remote.test>\r\na<>\r\nm0\r\n", ENV.read_queue(name))


class Limits(unittest.TestCase):
    """Size (10000), recipients (3) and hops (2)."""

    @classmethod
    def setUpClass(cls):
        ENV.set_security(trusted_net=["127.0.0.1"])
        ENV.restart()

    def setUp(self):
        ENV.clear_queue()

    def test_size_limit(self):
        head = b"Subject: s\r\n\r\n"
        exact = head + (b"x" * 998 + b"\r\n") * 9 + b"x" * (10000 - len(head) - 9000 - 2) + b"\r\n"
        accepted_name(send_message(ENV.port, "a@remote.test", ["taro@example.test"], exact + b".\r\n"))
        r = send_message(ENV.port, "a@remote.test", ["taro@example.test"], b"y" + exact + b".\r\n")
        self.assertEqual(r, "550 Max message size over (10000)")
        self.assertEqual(len(ENV.queued()), 1)
        self.assertTrue(eventually(lambda: not os.listdir(ENV.queue("qrcv.tmp"))))

    def test_recipient_limit(self):
        d, out = session(ENV.port, ["MAIL FROM:<a@remote.test>", "RCPT TO:<a@example.test>",
                                    "RCPT TO:<b@example.test>", "RCPT TO:<c@example.test>",
                                    "RCPT TO:<bad"])
        self.assertEqual(out[-1], "552 Too many recipients.")
        d.close()

    def test_hop_limit(self):
        def hops(n):
            return b"".join(b"Received: from h%d\r\n" % i for i in range(n)) + b"Subject: h\r\n\r\nb\r\n.\r\n"
        name = accepted_name(send_message(ENV.port, "a@remote.test", ["taro@example.test"], hops(2)))
        self.assertTrue(ENV.read_queue(name).startswith(b"h2     \r\n"))
        self.assertEqual(send_message(ENV.port, "a@remote.test", ["taro@example.test"], hops(3)),
                         "550 Hop count over hop = 3")

    def test_hop_limit_zero_is_no_limit(self):
        ENV.set_services(pwkSmtpMaxHot=None)
        try:
            ENV.restart()
            name = accepted_name(send_message(ENV.port, "a@remote.test", ["taro@example.test"],
                                              b"Received: x\r\n" * 12 + b"\r\nb\r\n.\r\n"))
            self.assertTrue(ENV.read_queue(name).startswith(b"h12    \r\n"))
        finally:
            ENV.set_services(pwkSmtpMaxHot=2)
            ENV.restart()


FILTERS = [("fw", "forward", "to:fw@example.test", "watch@example.test, ext@other.test"),
           ("nt", "notify", "to:nt@example.test", "watch@example.test"),
           ("rj", "return", "to:rj@example.test", "")]


class Filters(unittest.TestCase):
    """Forward and notify copies and refusals by the filter rules."""

    @classmethod
    def setUpClass(cls):
        ldif = ""
        for n, (name, action, env, mail) in enumerate(FILTERS, 1):
            ldif += ("dn: cn=%s,ou=Filter Config,ou=Smtp Config,@BASEDN@\nchangetype: add\n"
                     "objectClass: organizationalRole\nobjectClass: postwickServerSmtpFilterConfig\n"
                     "cn: %s\npwkFilterName: %s\npwkManagementNumber: %d\npwkAction: %s\n"
                     "pwkEnvelope: %s\n%s\n" % (name, name, name, n, action, env,
                                                 "pwkForwardMail: %s\n" % mail if mail else ""))
        ENV.ldapmodify(ldif)
        ENV.set_security(trusted_net=["127.0.0.1"])
        ENV.restart()

    @classmethod
    def tearDownClass(cls):
        ENV.ldapmodify("".join("dn: cn=%s,ou=Filter Config,ou=Smtp Config,@BASEDN@\nchangetype: delete\n\n"
                               % f[0] for f in FILTERS))
        ENV.restart()

    def setUp(self):
        ENV.clear_queue()

    def copies(self, original):
        return [n for n in ENV.queued() if n != original]

    def test_forward_copy(self):
        name = accepted_name(send_message(ENV.port, "a@remote.test", ["fw@example.test"],
                                          b"Subject: f\r\nX-Other: keep\r\n\r\nbody\r\n..dot\r\n.\r\n"))
        self.assertIn(b"\r\nyfilterend \r\n", ENV.read_queue(name))
        self.assertTrue(eventually(lambda: len(self.copies(name)) == 1))
        copy = self.copies(name)[0]
        q = normalise(ENV.read_queue(copy), copy).replace(name.encode(), b"@ORIG@")
        self.assertEqual(q, golden("forward.q", q))
        self.assertTrue(eventually(lambda: copy.encode() in b"".join(ENV.handoff_lines().values())))

    def test_forward_copy_keeps_nul_bytes(self):
        body = b"a" * 100 + b"\0" + b"b" * 5899 + b"\r\n" + b"short\0line\r\n"
        name = accepted_name(send_message(ENV.port, "a@remote.test", ["fw@example.test"],
                                          b"Subject: f\r\n\r\n" + body + b".\r\n"))
        self.assertTrue(eventually(lambda: len(self.copies(name)) == 1))
        self.assertEqual(ENV.read_queue(name).split(b"\r\nB\r\n", 1)[1], body)
        self.assertEqual(ENV.read_queue(self.copies(name)[0]).split(b"\r\nB\r\n", 1)[1], body)

    def test_notify_copy_has_no_body_and_return_refuses(self):
        name = accepted_name(send_message(ENV.port, "a@remote.test", ["nt@example.test"],
                                          b"Subject: n\r\n\r\nsecret body\r\n.\r\n"))
        self.assertTrue(eventually(lambda: len(self.copies(name)) == 1))
        q = ENV.read_queue(self.copies(name)[0])
        self.assertTrue(q.endswith(b"HSubject: n\r\nHMessage-Id: <%s@example.test>\r\nHX-Filter: nt\r\nB\r\n"
                                   % name.encode()), q)
        ENV.clear_queue()
        self.assertEqual(send_message(ENV.port, "a@remote.test", ["rj@example.test"], b"Subject: r\r\n\r\n.\r\n"),
                         "553 mail rejected by filter")
        self.assertEqual(ENV.queued(), [])


class Tls(unittest.TestCase):
    """STARTTLS on the plain port and TLS from the first byte on the TLS port."""

    @classmethod
    def setUpClass(cls):
        cert = ENV.make_certificate()
        open(os.path.join(cert, "ssl-chain"), "w").close()     # empty: ignored
        ENV.set_security(trusted_net=["127.0.0.1"])
        ENV.restart(tls=True)

    @classmethod
    def tearDownClass(cls):
        for n in ("ssl-crt", "ssl-key", "ssl-chain"):
            os.unlink(os.path.join(ENV.root, "home/mail/#cert", n))
        ENV.restart()

    def setUp(self):
        ENV.clear_queue()

    def swaks(self, *args):
        r = subprocess.run(["swaks", "--server", "127.0.0.1", "--from", "s@remote.test", "--to",
                            "taro@example.test", "--helo", "tls.test", "--body", "secret"] + list(args),
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_starttls_and_implicit_tls(self):
        out = self.swaks("--port", str(ENV.port), "-tls")
        self.assertIn("<-  250-STARTTLS", out)
        self.assertIn("<-  220 OK .", out)
        self.assertIn("=== TLS started", out)
        out = self.swaks("--port", str(ENV.tls_port), "--tls-on-connect")
        self.assertNotIn("STARTTLS", out)
        self.assertTrue(eventually(lambda: len(ENV.queued()) == 2))
        for n in ENV.queued():
            head = ENV.read_queue(n).split(b"\r\n")
            self.assertIn(b"fEIS", head)
            self.assertIn(b"Gtls.test", head)     # the greeting after STARTTLS
        d = Dialog(ENV.port)
        d.reply()
        d.cmd("EHLO x.test")
        self.assertRegex(d.cmd("STARTTLS now"), r"^550 \S* ?BAD arguments invalid$")
        self.assertTrue(d.closed())
        d.close()


class Processes(unittest.TestCase):
    """Accept lock, SIGHUP and SIGTERM."""

    @classmethod
    def setUpClass(cls):
        ENV.set_security(trusted_net=["127.0.0.1"])

    def test_two_processes_share_one_socket(self):
        ENV.stop()
        ENV.clear_queue()
        port, procs = ENV.receivers()
        try:
            def deliver(n):
                for i in range(n):
                    accepted_name(send_message(port, "a@remote.test", ["taro@example.test"],
                                               b"Subject: %d\r\n\r\nb\r\n.\r\n" % i))
            deliver(6)
            # one process that served ends; the other goes on serving the socket
            before = set(ENV.queued())
            gone = [p for p in procs if p.pid in {int(n.split(".")[1]) for n in before}][0]
            survivor = [p for p in procs if p is not gone][0]
            # SIGTERM ends at once: let the last session hand its message off first
            self.assertTrue(eventually(lambda: len(b"".join(ENV.handoff_lines().values()).split()) == 6))
            gone.send_signal(signal.SIGTERM)
            self.assertEqual(gone.wait(10), 0)
            deliver(6)
            later = set(ENV.queued()) - before
            self.assertEqual(len(later), 6)
            self.assertEqual({int(n.split(".")[1]) for n in later}, {survivor.pid})
            self.assertEqual({int(n.split(".")[1]) for n in ENV.queued()}, {p.pid for p in procs})
            want = sorted(n.encode() for n in ENV.queued())
            self.assertTrue(eventually(lambda: sorted(b"".join(ENV.handoff_lines().values()).split()) == want),
                            (ENV.handoff_lines(), want))
            lines = ENV.handoff_lines()
            for body in lines.values():
                self.assertTrue(all(len(l) >= 23 for l in body.split(b"\n")[:-1]))
            self.assertTrue(os.path.exists(os.path.join(ENV.root, "tmp/.smtp.lock")))
        finally:
            for p in procs:
                if p.poll() is None:
                    p.send_signal(signal.SIGTERM)
            for p in procs:
                self.assertEqual(p.wait(10), 0)

    def test_sighup_lets_open_session_finish_and_sigterm_ends_at_once(self):
        ENV.restart()
        marker = os.path.join(ENV.root, "var/run/mail", str(ENV.pid))
        self.assertTrue(os.path.exists(marker))
        d, _ = session(ENV.port, ["MAIL FROM:<a@remote.test>", "RCPT TO:<taro@example.test>"])
        os.kill(ENV.pid, signal.SIGHUP)
        self.assertTrue(eventually(lambda: not os.path.exists(marker)))
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", ENV.port), timeout=2).recv(1) or (_ for _ in ()).throw(OSError())
        self.assertEqual(d.cmd("DATA")[:3], "354")
        d.send("Subject: hup\r\n\r\n.\r\n")
        accepted_name(d.reply()[0])
        self.assertEqual(d.cmd("QUIT"), "221 mx.example.test closing connection")
        ENV.proc.wait(60)
        self.assertIn("closing service by signal: SIGHUP", ENV.log())
        ENV.proc = None
        ENV.out.close()
        # SIGTERM: at once, even with a session open
        ENV.start()
        d = Dialog(ENV.port)
        d.reply()
        os.kill(ENV.pid, signal.SIGTERM)
        self.assertTrue(d.closed())
        ENV.proc.wait(60)
        self.assertIn("terminate by signal: SIGTERM", ENV.log())
        ENV.proc = None
        ENV.out.close()

    def test_wrong_argument_count(self):
        r = subprocess.run([DAEMON, "smtp", "3"], capture_output=True, text=True, env=ENV.env)
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stdout, "smtp-inboundd: cannot execute from shell\n")


if __name__ == "__main__":
    DAEMON, LAUNCHER = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
