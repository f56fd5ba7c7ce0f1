"""What the SMTP service pages change in mail: settings saved through
console-smtp-basic, -delivery, -resolver, -filter and -rewrite (run under
env -i as cgi-runnerd runs them, as the system administrator, each change
with the page's token) are read by smtp-inboundd, mq-retryd and
mq-deliverd when the launcher starts them again, and the mail sent
afterwards shows them: recipient and hop limits, the Received line, the
error-mail copies of a bounce, the blacklist zone, delivery rules with
each AUTH method and TLS, resolver definitions and their fallback host, a
swap of two rules, filter actions and address rewriting.

Runs on the mail path fixture (tests/mailpath) in network and mount
namespaces of its own, with more peers: an aiosmtpd peer asking for AUTH
on 127.0.0.21:2525, a plain one on 127.0.0.22:25, nothing on 127.0.0.23,
a second dnsmasq on 127.0.0.3, and /etc/resolv.conf naming 127.0.0.2 for
the receiver's blacklist lookups:

    unshare -n -m test_console.py INBOUNDD RETRYD DELIVERD LAUNCHER MCMD PWFORM TESTMOD CGIDIR
"""
import email
import email.header
import email.policy
import os
import re
import smtplib
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mailpath_env import DNS_ADDR, PEER_ADDR, MailpathEnv, module_env, namespace_setup, traced  # noqa: E402
from testproc import FAKETIME_LIB  # noqa: E402

ARGS = None
CGI = None
ENV = None
AUTH_ADDR, B_ADDR, DOWN_ADDR, DNS2_ADDR = "127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.3"
RELAY_USER, RELAY_PW = "relay-u", "Relay-Pw-7"
DONE = "設定が完了しました。".encode("euc-jp")


class ConsoleEnv(MailpathEnv):
    DNS_EXTRA = "".join(
        ["host-record=%s.relay.test,%s\n" % (n, AUTH_ADDR) for n in ("login", "plain", "cram", "mend")] +
        ["host-record=b.relay.test,%s\nhost-record=fb.relay.test,%s\n" % (B_ADDR, B_ADDR),
         "mx-host=down.test,mx.down.test,10\nhost-record=mx.down.test,%s\n" % DOWN_ADDR,
         # listed in the blacklist zone: 127.0.0.5 and 127.0.0.7
         "host-record=5.0.0.127.bl.test,127.0.0.2\nhost-record=7.0.0.127.bl.test,127.0.0.2\n",
         "local=/relay.test/\nlocal=/down.test/\nlocal=/bl.test/\nlocal=/other.test/\n"])
    PEER_NAMES = ("mx.remote.test", "*.relay.test", "mx.other.test")
    # program -> faketime clock of its next starts; with gate, mq-retryd
    # waits for that file before its clock starts
    fake = {}
    gate = None

    def start(self, **kw):
        real = self.retryd, self.deliverd
        d = os.path.join(self.root, "fake")
        os.makedirs(d, exist_ok=True)
        for title, attr in (("mq-retryd", "retryd"), ("mq-deliverd", "deliverd")):
            if title not in self.fake:
                continue
            assert FAKETIME_LIB, "libfaketime is not installed (scripts/install-deps.sh)"
            wait = "while [ ! -e '%s' ]; do sleep 0.05; done\n" % self.gate if self.gate and attr == "retryd" else ""
            wrapper = os.path.join(d, title)
            # The library itself, not the faketime command: that one forks
            # and would leave the daemon behind when the launcher stops it.
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\n%sLD_PRELOAD='%s' FAKETIME='%s' exec '%s' \"$@\"\n"
                        % (wait, FAKETIME_LIB, self.fake[title], getattr(self, attr)))
            os.chmod(wrapper, 0o755)
            setattr(self, attr, wrapper)
        try:
            return MailpathEnv.start(self, **kw)
        finally:
            self.retryd, self.deliverd = real


def setUpModule():
    global ENV
    namespace_setup(addresses=(DNS2_ADDR,), resolver=DNS_ADDR)
    ENV = module_env(ConsoleEnv, ARGS, prepare)


def prepare(env):
    env.add_users(("alice", "bob", "carol", "dave", "errcopy", "watch"), (("postmaster", "alice"),))
    env.add_rule(1, "remote.test", ssl=True)
    os.makedirs(os.path.join(env.root, "opt/valmora/mail/mgcon"), exist_ok=True)
    env.other = os.path.join(env.root, "peer-b")
    env.auth = os.path.join(env.root, "peer-auth")
    env.start_peer(env.auth, AUTH_ADDR, "--port", "2525", "--auth", "%s:%s" % (RELAY_USER, RELAY_PW))
    env.start_peer(env.other, B_ADDR)
    env.start_dnsmasq(DNS2_ADDR, "mx-host=other.test,mx.other.test,10\n"
                      "host-record=mx.other.test,%s\nlocal=/other.test/\n" % B_ADDR,
                      ("other.test", "MX", "mx.other.test"))
    os.umask(0o022)
    env.start()


def tearDownModule():
    if ENV is not None:
        ENV.close()


# --- the pages --------------------------------------------------------------
def cgi(prog, pairs):
    body = "&".join(urllib.parse.quote_from_bytes(k.encode()) + "=" +
                    urllib.parse.quote_from_bytes(v if isinstance(v, bytes) else v.encode("euc-jp"))
                    for k, v in pairs).encode()
    env = ["VALMORA_ROOT=" + ENV.root, "REQUEST_METHOD=POST", "ZAD_USER=sysadm", "ZAD_DOMAIN=",
           "CONTENT_LENGTH=%d" % len(body)]
    r = subprocess.run(["env", "-i"] + env + [os.path.join(CGI, prog + ".cgi")], input=body,
                       capture_output=True, timeout=300)
    assert r.returncode == 0, (prog, r.returncode, r.stderr)
    return r.stdout


TOKEN = {}


def post(prog, *pairs):
    """One change through a page, with the token its forms carry; the page
    must report it done (or show the rule list)."""
    if "t" not in TOKEN:
        page = cgi("console-smtp-basic", [("action", "queue")])
        TOKEN["t"] = re.search(rb'name="mgtoken" value="([0-9a-f]{64})"', page).group(1).decode()
    page = cgi(prog, list(pairs) + [("mgtoken", TOKEN["t"])])
    assert DONE in page or b"func1(" in page, repr(page[-3000:])
    return page


def services2(rcpt="500", snd="100", hop="25", heads=(), errormail="postmaster@example.test", greet="off"):
    post("console-smtp-basic", ("action", "services_cont_modify"), ("rcvmaxrcpt", rcpt), ("sndmaxrcpt", snd),
         ("maxhop", hop), ("etrn", "off"), ("greethost", greet), *[("rcvhead", h) for h in heads],
         ("errormail", errormail))


def delivery_rule(pattern, kind="static", host="", port="", method=None, pw=RELAY_PW, ssl=False,
                  res="default", action="add"):
    pairs = [("action", action), ("pattern", pattern), ("type", "0" if kind == "static" else "1"),
             ("host", host), ("smtp_port", port), ("res", res), ("flag", "8")]
    if method:
        pairs.append(("auth_" + {"cram-md5": "md5"}.get(method, method), method))
    else:
        pw = ""
    pairs += [("user", RELAY_USER if method else ""), ("pass1", pw), ("pass2", pw)]
    return post("console-smtp-delivery", *pairs, ("ssl", "1" if ssl else "0"))


def restart():
    """The daemons read the directory again, as after the service page's
    restart."""
    ENV.wait(ENV.queue_empty, timeout=60, what="an empty queue before the restart")
    ENV.restart()


# --- mail -------------------------------------------------------------------
def message(sender, rcpt, subject, headers=(), body="hello\r\n"):
    head = ["From: <%s>" % sender, "To: <%s>" % rcpt, "Subject: %s" % subject,
            "Date: %s" % email.utils.formatdate(), "Message-Id: <%s.%d@client.test>" % (time.time_ns(), os.getpid())]
    return ("\r\n".join(list(headers) + head) + "\r\n\r\n" + body).encode()


def session(source=None):
    s = smtplib.SMTP("127.0.0.1", ENV.port, timeout=30, source_address=(source, 0) if source else None)
    s.ehlo("client.test")
    return s


def send(sender, rcpts, msg, source=None):
    with session(source) as s:
        s.sendmail(sender, rcpts, msg)


def latest(user, count):
    """user's newest message once the INBOX holds count of them."""
    ENV.wait(lambda: ENV.count(user) >= count, timeout=60, what="message %d for %s" % (count, user))
    msgs = ENV.messages(user)
    return msgs[max(msgs)]


def at_peer(directory, rcpt, subject=None, count=1):
    """The peer's transactions for rcpt (with subject), once count are there."""
    def got():
        m = [t for t in ENV.peer_messages(directory) if rcpt in t["rcpts"] and
             (subject is None or "Subject: %s\r\n" % subject in t["data"])]
        return m if len(m) >= count else None
    return ENV.wait(got, timeout=60, what="%d transaction(s) for %s at %s" % (count, rcpt, directory))


def jis_subject(text):
    return email.header.Header(text, "iso-2022-jp").encode()


class Limits(unittest.TestCase):
    """Service settings 2: limits, the greeting, error-mail copies."""

    @classmethod
    def setUpClass(cls):
        services2(rcpt="3", snd="2", hop="3", greet="on",
                  errormail="\r\nerrcopy@example.test\r\nerr-out@remote.test\r\n")
        restart()

    @classmethod
    def tearDownClass(cls):
        services2()
        restart()

    def test_recipient_limits_in_and_out(self):
        before = {u: ENV.count(u) for u in ("bob", "carol", "dave")}
        with session() as s:
            self.assertEqual(s.mail("alice@example.test")[0], 250)
            codes = [s.rcpt(u + "@example.test") for u in ("bob", "carol", "dave", "alice")]
            self.assertEqual([c for c, _ in codes], [250, 250, 250, 552], codes)
            self.assertEqual(codes[3][1], b"Too many recipients.")
            self.assertEqual(s.data(message("alice@example.test", "bob@example.test", "three of four"))[0], 250)
        for u, n in before.items():
            latest(u, n + 1)
        self.assertFalse([m for m in ENV.messages("alice").values() if b"three of four" in m])
        # Out: at most two recipients in one transaction to the peer.
        rcpts = ["lim%d@remote.test" % i for i in range(3)]
        send("alice@example.test", rcpts, message("alice@example.test", rcpts[0], "three out"))
        ENV.wait(lambda: sum(len(t["rcpts"]) for t in ENV.peer_messages() if "three out" in t["data"]) == 3,
                 timeout=60, what="three recipients at the peer")
        sizes = sorted(len(t["rcpts"]) for t in ENV.peer_messages() if "three out" in t["data"])
        self.assertEqual(sizes, [1, 2])

    def test_hop_limit_and_greeting(self):
        with smtplib.SMTP() as s:
            code, text = s.connect("127.0.0.1", ENV.port)
            self.assertEqual((code, text.split()[0]), (220, b"store1.example.test"))
        rows = [(3, 250), (4, 550)]
        for hops, want in rows:
            heads = ["Received: from h%d.client.test by h%d.relay.test; %s" % (i, i + 1, email.utils.formatdate())
                     for i in range(hops)]
            with session() as s:
                s.mail("alice@example.test")
                s.rcpt("carol@example.test")
                code, text = s.data(message("alice@example.test", "carol@example.test", "%d hops" % hops, heads))
            self.assertEqual(code, want, (hops, text))
            if want == 550:
                self.assertEqual(text, b"Hop count over hop = 4")
        ENV.wait(ENV.queue_empty, timeout=60, what="an empty queue")
        subjects = [m for m in ENV.messages("carol").values() if b"hops\r\n" in m]
        self.assertEqual([re.search(rb"Subject: (\d) hops", m).group(1) for m in subjects], [b"3"])

    def test_bounce_is_copied_to_the_error_mail_list(self):
        copies = ENV.count("errcopy")
        send("lost@remote.test", ["nosuch@example.test"], message("lost@remote.test", "nosuch@example.test",
                                                                 "who is it"), source=PEER_ADDR)
        bounce = at_peer(ENV.peer_dir, "lost@remote.test")[0]
        copy = at_peer(ENV.peer_dir, "err-out@remote.test")[0]
        local = latest("errcopy", copies + 1)
        self.assertIn(bounce["from"], ("", "<>"))
        self.assertEqual(copy["rcpts"], ["err-out@remote.test"])
        for text in (bounce["data"].encode("latin-1"), copy["data"].encode("latin-1"), local):
            self.assertIn(b"nosuch@example.test", text)
            self.assertIn(b"who is it", text)
        m = email.message_from_bytes(local, policy=email.policy.default)
        self.assertEqual(m["Subject"], "Return receipt notification")
        self.assertEqual(m["To"], "errcopy@example.test, err-out@remote.test")


class ReceivedLine(unittest.TestCase):
    def test_received_header_bits(self):
        # check boxes -> the stored copy's Received line
        rows = [((), r"from 127\.0\.0\.6 \(\[127\.0\.0\.6\]\)\r\n\tby store1\.example\.test \(MTA\)\r\n"),
                (("pp",), r"from 127\.0\.0\.6 \(\[127\.0\.0\.6\]\)\r\n\tby store1\.example\.test \(ovix MTA 1\.12\)\r\n"),
                (("host",), r"from client\.test \(\[127\.0\.0\.6\]\)\r\n\tby store1\.example\.test \(MTA\)\r\n"),
                (("smtp",), r"from 127\.0\.0\.6 \(\[127\.0\.0\.6\]\)\r\n\tby store1\.example\.test \(MTA\) with ESMTP\r\n"),
                (("pp", "host", "smtp"),
                 r"from client\.test \(\[127\.0\.0\.6\]\)\r\n\tby store1\.example\.test \(ovix MTA 1\.12\) with ESMTP\r\n")]
        try:
            for heads, want in rows:
                services2(heads=heads)
                restart()
                n = ENV.count("dave")
                send("someone@remote.test", ["dave@example.test"],
                     message("someone@remote.test", "dave@example.test", "received %s" % "+".join(heads)),
                     source="127.0.0.6")
                stored = latest("dave", n + 1).decode("latin-1")
                self.assertRegex(stored, r"\r\nReceived: " + want + r"\tid \S+ for <dave@example\.test>\r\n", heads)
        finally:
            services2()
            restart()


class Blacklist(unittest.TestCase):
    def test_zone_and_exempt_network(self):
        post("console-smtp-basic", ("action", "security_modify"), ("rbl", "bl.test"),
             ("ip", "127.0.0.7/255.255.255.255"), ("t_net", "127.0.0.1"), ("t_domain", ""), ("add", "x"))
        restart()
        try:
            # client address -> greeting code
            rows = [("127.0.0.5", 557), ("127.0.0.6", 220), ("127.0.0.7", 220), ("127.0.0.1", 220)]
            for source, want in rows:
                with smtplib.SMTP(timeout=30, source_address=(source, 0)) as s:
                    code, text = s.connect("127.0.0.1", ENV.port)
                self.assertEqual(code, want, (source, text))
            self.assertIn("access denied by blacklistrule: bl.test", ENV.log())
        finally:
            post("console-smtp-basic", ("action", "security_modify"), ("rbl", ""), ("ip", ""),
                 ("t_net", "127.0.0.1"), ("t_domain", ""), ("add", "x"))
            restart()


class Delivery(unittest.TestCase):
    """Delivery rules and resolver definitions, as the peers see the mail."""

    def test_1_auth_methods_and_tls(self):
        # destination -> (relay host, method, TLS, what the peer saw)
        rows = [("login.dest.test", "login.relay.test", "login", True, ["LOGIN", RELAY_USER]),
                ("plain.dest.test", "plain.relay.test", "plain", False, ["PLAIN", RELAY_USER]),
                ("cram.dest.test", "cram.relay.test", "cram-md5", True, ["CRAM-MD5", RELAY_USER])]
        for dest, host, method, tls, _ in rows:
            delivery_rule(dest, host=host, port="2525", method=method, ssl=tls)
        restart()
        for dest, host, method, tls, auth in rows:
            rcpt = "u@" + dest
            send("alice@example.test", [rcpt], message("alice@example.test", rcpt, "via " + method))
            got = at_peer(ENV.auth, rcpt, "via " + method)
            self.assertEqual(len(got), 1)
            self.assertEqual((got[0]["auth"], got[0]["tls"], got[0]["port"]), (auth, tls, 2525), dest)
        self.assertNotIn(RELAY_PW, ENV.log())

    def test_2_wrong_password_defers_until_the_rule_is_mended(self):
        # (the relay host's first rule governs the connection: a host of its own)
        delivery_rule("mend.dest.test", host="mend.relay.test", port="2525", method="plain", pw="Wrong-Pw-1",
                      ssl=True)
        restart()
        send("alice@example.test", ["u@mend.dest.test"], message("alice@example.test", "u@mend.dest.test", "mend me"))
        ENV.wait(lambda: "smtp_snd auth fail user=%s" % RELAY_USER in ENV.log(), timeout=60, what="the refused AUTH")
        self.assertEqual(len(ENV.queue_files()), 1)
        self.assertNotIn("Wrong-Pw-1", ENV.log())
        delivery_rule("mend.dest.test", host="mend.relay.test", port="2525", method="plain", ssl=True,
                      action="edit")
        ENV.stop()
        ENV.start()
        ENV.retry_pass()
        got = at_peer(ENV.auth, "u@mend.dest.test", "mend me")
        self.assertEqual((got[0]["auth"], got[0]["tls"]), (["PLAIN", RELAY_USER], True))
        ENV.wait(ENV.queue_empty, timeout=60, what="an empty queue")

    def test_3_resolver_definitions_and_fallback(self):
        post("console-smtp-resolver", ("action", "add"), ("type", "second"), ("DNS", DNS2_ADDR), ("hosts", ""),
             ("fbhost", ""), ("add", "x"))
        post("console-smtp-resolver", ("action", "add"), ("type", "withfb"), ("DNS", DNS_ADDR), ("hosts", ""),
             ("fbhost", "fb.relay.test"), ("add", "x"))
        delivery_rule("other.test", kind="dns", res="second")
        delivery_rule("down.test", kind="dns", res="withfb")
        delivery_rule("fb.relay.test", kind="dns")
        restart()
        # other.test is known only to the second name server; mx.down.test
        # refuses connections, so its mail goes to the fallback host.
        for rcpt in ("u@other.test", "u@down.test"):
            send("alice@example.test", [rcpt], message("alice@example.test", rcpt, "to " + rcpt))
            got = at_peer(ENV.other, rcpt, "to " + rcpt)
            self.assertEqual(len(got), 1)
        ENV.wait(lambda: re.search(r"to=<u@down\.test>, .*relay=\[%s\], stat=Sent" % re.escape(B_ADDR), ENV.log()),
                 timeout=60, what="the fallback host's transaction in the log")
        # The same domain through the default definition is not found: a bounce.
        post("console-smtp-delivery", ("action", "edit"), ("pattern", "other.test"), ("type", "1"), ("host", ""),
             ("smtp_port", ""), ("res", "default"), ("flag", "8"), ("user", ""), ("pass1", ""), ("pass2", ""),
             ("ssl", "0"))
        restart()
        n = ENV.count("alice")
        send("alice@example.test", ["v@other.test"], message("alice@example.test", "v@other.test", "not found"))
        notice = latest("alice", n + 1)
        self.assertIn(b"v@other.test", notice)
        self.assertIn(b"Host not found", notice)
        self.assertEqual([t for t in ENV.peer_messages(ENV.other) if "v@other.test" in t["rcpts"]], [])

    def test_4_swap_changes_which_rule_applies(self):
        delivery_rule("*.swap.test", host="b.relay.test")
        delivery_rule("x.swap.test", host="mx.remote.test")
        restart()
        send("alice@example.test", ["u@x.swap.test"], message("alice@example.test", "u@x.swap.test", "before swap"))
        at_peer(ENV.other, "u@x.swap.test", "before swap")
        page = post("console-smtp-delivery", ("action", "shift"), ("pattern1", "*.swap.test"),
                    ("pattern2", "x.swap.test"))
        names = [m.decode() for m in re.findall(rb"func1\('([^']*)'\)", page)]
        self.assertLess(names.index("x.swap.test"), names.index("*.swap.test"))
        restart()
        send("alice@example.test", ["u@x.swap.test"], message("alice@example.test", "u@x.swap.test", "after swap"))
        at_peer(ENV.peer_dir, "u@x.swap.test", "after swap")
        self.assertEqual([t for t in ENV.peer_messages(ENV.other) if "after swap" in t["data"]], [])
        self.assertEqual([t for t in ENV.peer_messages() if "before swap" in t["data"]], [])


class Filters(unittest.TestCase):
    def test_filter_actions(self):
        meeting = jis_subject("会議の件")
        rules = [("f-return", "return", "", "Subject: *会議*", "", ""),
                 ("f-notify", "notify", "from:notify@remote.test", "", "watch@example.test", ""),
                 ("f-forward", "forward", "to:fwd-me@example.test", "", "fwd-out@remote.test", ""),
                 ("f-mark", "mark", "", "X-Priority: 1*", "", "suspect"),
                 ("f-both", "return,notify", "from:spam@remote.test", "", "watch@example.test", ""),
                 ("f-fm", "forward,mark", "to:fm@example.test", "", "fm-out@remote.test", "fm-mark"),
                 ("f-exe", "return", "", "", "", "", "*.exe")]
        for name, action, env, head, mail, mark, *attach in rules:
            post("console-smtp-filter", ("action", "add"), ("filter", name), ("move", action), ("envelope", env),
                 ("header", head), ("attach", "".join(attach)), ("mailaddress", mail), ("header_add", mark),
                 ("add", "x"))
        ENV.add_alias("fwd-me", "bob")
        ENV.add_alias("fm", "dave")
        restart()
        try:
            exe = ["MIME-Version: 1.0", 'Content-Type: multipart/mixed; boundary="b1"']
            exe_body = ("--b1\r\nContent-Type: text/plain\r\n\r\nsee it\r\n--b1\r\n"
                        'Content-Type: application/octet-stream; name="run.exe"\r\n'
                        "Content-Transfer-Encoding: base64\r\n\r\nTVo=\r\n--b1--\r\n")
            watch = ENV.count("watch")
            # refused: by a Japanese header condition, by return,notify, by a file name
            for sender, msg in (("x@remote.test", message("x@remote.test", "bob@example.test", meeting)),
                                ("spam@remote.test", message("spam@remote.test", "bob@example.test", "spam")),
                                ("x@remote.test", message("x@remote.test", "bob@example.test", "program", exe,
                                                          exe_body))):
                with session() as s:
                    s.mail(sender)
                    s.rcpt("bob@example.test")
                    code, text = s.data(msg)
                self.assertEqual((code, text), (553, b"mail rejected by filter"), msg[:200])
            note = latest("watch", watch + 1)
            self.assertIn(b"X-Filter: f-both\r\n", note)
            self.assertIn(b"Subject: spam\r\n", note)
            watch, bob, carol, dave = (ENV.count(u) for u in ("watch", "bob", "carol", "dave"))
            send("notify@remote.test", ["carol@example.test"],
                 message("notify@remote.test", "carol@example.test", "watched", body="secret body\r\n"))
            send("x@remote.test", ["fwd-me@example.test"],
                 message("x@remote.test", "fwd-me@example.test", "forward me", body="whole body\r\n"))
            send("x@remote.test", ["dave@example.test"],
                 message("x@remote.test", "dave@example.test", "marked", ["X-Priority: 1 (Highest)"]))
            note = latest("watch", watch + 1)
            self.assertIn(b"X-Filter: f-notify\r\n", note)
            self.assertIn(b"Subject: watched\r\n", note)
            self.assertNotIn(b"secret body", note)
            self.assertIn(b"secret body", latest("carol", carol + 1))
            fwd = at_peer(ENV.peer_dir, "fwd-out@remote.test", "forward me")[0]["data"]
            self.assertIn("X-Filter: f-forward\r\n", fwd)
            self.assertIn("whole body", fwd)
            self.assertIn(b"Subject: forward me", latest("bob", bob + 1))
            # the mark slot's blanks stay behind the text
            marked = latest("dave", dave + 1)
            self.assertIn(b"Subject: marked\r\n", marked)
            self.assertRegex(marked, rb"\r\nX-Filter: suspect *\r\n\r\n")
            dave = ENV.count("dave")
            send("x@remote.test", ["fm@example.test"], message("x@remote.test", "fm@example.test", "fm"))
            self.assertRegex(latest("dave", dave + 1), rb"\r\nSubject: fm\r\n(.*\r\n)*X-Filter: fm-mark *\r\n\r\n")
            fwd = at_peer(ENV.peer_dir, "fm-out@remote.test", "fm")[0]["data"]
            self.assertIn("X-Filter: f-fm\r\n", fwd)
            for refused in (meeting.encode(), b"Subject: spam", b"Subject: program"):
                self.assertNotIn(refused, b"".join(ENV.messages("bob").values()))
        finally:
            for name, *_ in rules:
                post("console-smtp-filter", ("action", "delete"), ("pattern", name))
            restart()


class Retry(unittest.TestCase):
    """Queue settings: the time-out in the deliverer, the interval and the
    windows in mq-retryd, each under a faked clock."""

    def tearDown(self):
        ENV.fake, ENV.gate = {}, None
        post("console-smtp-basic", ("action", "queue_modify"), ("t_out", "7"), ("inter", "60"),
             ("move", "0:00-24:00"))
        ENV.ldapmodify("dn: ou=Services Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                       "replace: pwkSmtpLoglevel\npwkSmtpLoglevel: 10\n")
        with open(os.path.join(ENV.peer_dir, "tempfail"), "w"):
            pass
        ENV.stop()
        ENV.start()
        ENV.retry_pass()
        ENV.wait(ENV.queue_empty, timeout=60, what="an empty queue")

    def deferred(self, rcpt, subject):
        """A message to rcpt that the peer keeps deferring."""
        ENV.peer_tempfail(rcpt, 1000000)
        send("alice@example.test", [rcpt], message("alice@example.test", rcpt, subject))
        ENV.wait(lambda: re.search(r"to=<%s>.*452 4\.2\.2 Mailbox busy" % re.escape(rcpt), ENV.log()),
                 timeout=60, what="the deferral")

    def test_queue_timeout(self):
        post("console-smtp-basic", ("action", "queue_modify"), ("t_out", "2"), ("inter", "60"),
             ("move", "0:00-24:00"))
        restart()
        n = ENV.count("alice")
        self.deferred("aged@remote.test", "aged")
        # Three days on: the cold mq-retryd hands the message off at once,
        # and the deliverer returns it instead of trying again.
        ENV.fake = {"mq-deliverd": "+3d"}
        ENV.stop()
        ENV.start()
        notice = latest("alice", n + 1)
        self.assertIn(b"563 Message could not be delivered for 2 days", notice)
        self.assertIn(b"aged@remote.test", notice)
        self.assertEqual([t for t in ENV.peer_messages() if "Subject: aged" in t["data"]], [])
        ENV.wait(ENV.queue_empty, timeout=60, what="an empty queue")

    def test_interval_and_windows(self):
        # Every wake of mq-retryd (one a faked minute, 2 s real) logs its
        # check of the windows (level 11, its own clock in the line); the
        # names it hands off are written to the deliverers' lists right
        # after that line and before the next sleep line.  strace sees both
        # in the order mq-retryd writes them.
        post("console-smtp-basic", ("action", "queue_modify"), ("t_out", "7"), ("inter", "1"),
             ("move", "9:00-9:01"))
        ENV.ldapmodify("dn: ou=Services Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                       "replace: pwkSmtpLoglevel\npwkSmtpLoglevel: 11\n")
        restart()
        self.deferred("win@remote.test", "windows")
        ENV.fake = {"mq-retryd": "@2026-12-17 08:57:30 x30"}
        ENV.gate = os.path.join(ENV.root, "fake/go")
        ENV.stop()
        ENV.start()
        pid = ENV.live_pids()["mq-retryd"]
        out = os.path.join(ENV.root, "strace.retry")
        st = subprocess.Popen(["strace", "-f", "-qq", "-y", "-s", "400", "-e", "trace=write", "-o", out,
                               "-p", str(pid)], stderr=subprocess.DEVNULL)
        try:
            ENV.wait(lambda: traced(pid), what="strace attached")
            open(ENV.gate, "w").close()

            def checks():
                return re.findall(r"^2026-12-17 (\d\d:\d\d):\d\d mq-retryd\[\d+\] .*num=249:", ENV.log(), re.M)
            ENV.wait(lambda: any(t >= "09:03" for t in checks()), timeout=120, what="wakes past the window")
        finally:
            st.terminate()
            st.wait(20)
        wakes, handed = [], 0
        with open(out) as f:
            for line in f:
                m = re.search(r'write\(\d+<([^>]*)>, "(.*?)"', line)
                if m is None:
                    continue
                if "/#notify/s" in m.group(1):
                    if wakes:
                        wakes[-1][1] += 1
                    else:
                        handed += 1     # the pass at start
                elif "num=249:" in m.group(2):
                    wakes.append([re.search(r" (\d\d:\d\d:\d\d) ", m.group(2)).group(1), 0])
        self.assertEqual(handed, 1, wakes)
        # a wake logged at a minute's edge may have decided in the other minute
        judged = [(t, n) for t, n in wakes if t[6:] not in ("00", "59")]
        for t, n in judged:
            self.assertEqual(n, 1 if "09:00" <= t[:5] <= "09:01" else 0, wakes)
        for part in (lambda t: t < "09:00", lambda t: "09:00" <= t < "09:02", lambda t: t >= "09:02"):
            self.assertTrue([t for t, _ in judged if part(t[:5])], wakes)
        # one interval (a minute) between wakes
        secs = [sum(int(x) * k for x, k in zip(t.split(":"), (3600, 60, 1))) for t, _ in wakes]
        # (whole seconds in the lines: a wake may show one second early)
        self.assertTrue(all(b - a >= 59 for a, b in zip(secs, secs[1:])), wakes)


class Rewrite(unittest.TestCase):
    def test_rewrite_rules(self):
        # pattern, case, map, targets, types
        rules = [("boss@remote.test", "1", "chief@remote.test", ("h",), ("s",)),
                 ("old-carol@example.test", "1", "carol@example.test", ("e",), ("r",)),
                 ("shout@remote.test", "0", "", ("h",), ("r",)),
                 ("loud@remote.test", "1", "", ("e",), ("s",))]
        words = {"h": "target_header", "e": "target_envelope", "s": "type_send", "r": "type_recv"}
        for pattern, case, mapped, targets, types in rules:
            post("console-smtp-rewrite", ("action", "add"), ("pattern", pattern), ("ccase", case), ("map", mapped),
                 *[(words[t], t) for t in targets + types])
        restart()
        try:
            n = ENV.count("carol")
            send("LOUD@Remote.Test", ["old-carol@example.test"],
                 message("boss@remote.test", "shout@remote.test", "rewritten"))
            stored = latest("carol", n + 1)
            head = stored.split(b"\r\n\r\n", 1)[0]
            self.assertTrue(stored.startswith(b"Return-Path: loud@remote.test\r\n"), stored[:80])
            self.assertIn(b"\r\nFrom: <chief@remote.test>\r\n", head)
            self.assertIn(b"\r\nTo: <SHOUT@REMOTE.TEST>\r\n", head)
            self.assertIn(b"for <carol@example.test>", head)
        finally:
            for pattern, *_ in rules:
                post("console-smtp-rewrite", ("action", "delete"), ("pattern", pattern))
            restart()


if __name__ == "__main__":
    ARGS = [os.path.abspath(a) for a in sys.argv[1:8]]
    CGI = os.path.abspath(sys.argv[8])
    unittest.main(argv=sys.argv[:1] + sys.argv[9:], verbosity=2)
