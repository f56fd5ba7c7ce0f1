"""End-to-end tests of the user settings module prefweb.so: webhostd,
smtp-inboundd and mq-deliverd started by the launcher against a real slapd
and account cache, a command gate (cmdgated) on this host that the
password change pushes through, raw sockets and Chromium (puppeteer-core).
Runs in its own network and mount namespaces (unshare -n -m), where a hosts
file names this host store1.example.test.

    test_prefweb.py INBOUNDD DELIVERD LAUNCHER MCMD PWFORM TESTMOD WEBHOSTD PREFWEB.SO BUILD NODE-PREFIX
"""
import calendar
import email
import email.header
import hashlib
import hmac
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SRC, "tests/local"))
sys.path.insert(0, os.path.join(SRC, "tests/web"))
sys.path.insert(0, os.path.join(SRC, "tests/support"))
sys.path.insert(0, os.path.join(SRC, "tests/cmdgate"))
import gate_env  # noqa: E402
from local_env import LocalEnv, namespace_setup  # noqa: E402
from web_env import free_port, make_signed_cert, request  # noqa: E402
import inject  # noqa: E402

INBOUNDD, DELIVERD, LAUNCHER, MCMD, PWFORM, TESTMOD, WEBHOSTD, PREFWEB, BUILD, NODE_PREFIX = sys.argv[1:11]
del sys.argv[1:11]
HOST = "store1.example.test"
MOD = "/prefweb/prefweb.so"
GATE_KEY = "id=gate\npassword=Pw-0f-the-gate\n"
# alice and bob as the directory has them (ldap/sample.ldif)
PASSWORDS = {"alice": "alicepw1", "bob": "bobpass2", "carol": "carolpw3"}
E = None
HOSTS_DIR = None
GATE = None


def tag(sid):
    """How log lines name a session or ticket."""
    return hashlib.sha256(sid.encode()).hexdigest()[:8]


def stored(password):
    return subprocess.run([PWFORM, "2", password], check=True, capture_output=True, text=True).stdout.strip()


def cache_user(name, bits):
    E.mcmd("mailusersadd", data='"%s@example.test","%s","%s","%s",-1,0,0,%d\n'
           % (name, stored(PASSWORDS[name]), HOST, name, bits))


def setUpModule():
    global E, HOSTS_DIR, GATE
    HOSTS_DIR = namespace_setup()
    E = LocalEnv(INBOUNDD, DELIVERD, LAUNCHER, MCMD, PWFORM, TESTMOD)
    try:
        E.http, E.https = free_port(), free_port()
        E.ldapmodify("dn: ou=Http Config,@BASEDN@\nchangetype: modify\nreplace: pwkHttpPort\n"
                     "pwkHttpPort: %d\n-\nreplace: pwkHttpSport\npwkHttpSport: %d\n-\n"
                     "replace: pwkHttpLoglevel\npwkHttpLoglevel: 41\n-\nreplace: pwkHttpTimeout\n"
                     "pwkHttpTimeout: 900\n" % (E.http, E.https))
        make_signed_cert(os.path.join(E.root, "pki"), HOST, os.path.join(E.root, "home/mail/#cert/ssl-key"),
                         os.path.join(E.root, "home/mail/#cert/ssl-crt"))
        E.ldapmodify("dn: ou=Userconf Config,@BASEDN@\nchangetype: modify\nreplace: pwkUserconfLoglevel\n"
                     "pwkUserconfLoglevel: 41\n")
        root = os.path.join(E.root, "opt/valmora/mail/httpd-root/prefweb")
        os.makedirs(root)
        shutil.copy(PREFWEB, os.path.join(root, "prefweb.so"))
        for d in ("html", "chtml", "hdml"):
            shutil.copytree(os.path.join(SRC, "webmod/prefweb", d), os.path.join(root, d))
        shutil.copy(os.path.join(SRC, "webmod/prefweb/root/index.html"), root)
        shutil.copy(os.path.join(SRC, "webmod/prefweb/vacation.txt"), os.path.join(E.root, "opt/valmora/mail"))
        with open(os.path.join(E.root, "opt/valmora/mail/local.conf"), "a") as f:
            f.write("prefweb_vacation=1\n")
        for d in ("home/mail/#tmp.wm", "home/mail/example.test", "var/run", "var/run/cmdgated", "opt/valmora/mail/log"):
            os.makedirs(os.path.join(E.root, d), exist_ok=True)
        E.env["TZ"] = "UTC"
        # This host is the installation's one component server too.
        E.ldapmodify("dn: uid=%s,ou=Struct Server,@BASEDN@\nchangetype: add\nobjectClass: uidObject\n"
                     "objectClass: organizationalRole\nobjectClass: postwickServerStructServer\nuid: %s\n"
                     "cn: %s\npwkIp: 127.0.0.1\npwkSyncTime: 20020101000000Z\n" % (HOST, HOST, HOST))
        start_gate()
        cache_user("alice", 0x7f)
        cache_user("bob", 0)
        cache_user("carol", 0x7f)
        E.alias_caches()
        os.umask(0o022)
        E.start(web=(WEBHOSTD, E.http, E.https), web_restart=True)
        E.wait(lambda: "num=708: webhostd service started" in E.log(), what="webhostd")
    except BaseException:
        tearDownModule()
        raise


def start_gate():
    """cmdgated on this host (port 220 of this namespace), with the host's
    certificate as the installation's trust set and the maintenance
    commands installed, so the password push reaches this server's cache."""
    global GATE
    r = subprocess.run([os.path.join(BUILD, "cmdgate/cmdgated"), "-i"], env=E.env, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    mail = os.path.join(E.root, "opt/valmora/mail")
    with open(os.open(os.path.join(mail, "cmdgate.key"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(GATE_KEY)
    with open(os.path.join(mail, "cmdgate.conf"), "w") as f:
        f.write("TIMEOUT=3\n")
    with open(os.path.join(mail, "cmdgated.conf"), "w") as f:
        f.write("LOGLEVEL=41\nTIMEOUT=3\n")
    shutil.copy(os.path.join(E.root, "home/mail/#cert/ssl-self-crt"), os.path.join(mail, "servers.pem"))
    subprocess.run(["bash", os.path.join(SRC, "scripts/link-mcmd.sh"), E.root, BUILD], check=True)
    start_gate_daemon()


def start_gate_daemon():
    global GATE
    GATE = subprocess.Popen([os.path.join(BUILD, "cmdgate/cmdgated"), "-f"], env=E.env)
    E.wait(lambda: os.listdir(os.path.join(E.root, "var/run/cmdgated")), what="cmdgated")


def stop_gate():
    global GATE
    if GATE:
        GATE.terminate()
        GATE.wait()
        GATE = None
        for f in os.listdir(os.path.join(E.root, "var/run/cmdgated")):
            os.unlink(os.path.join(E.root, "var/run/cmdgated", f))


def tearDownModule():
    stop_gate()
    if E:
        E.close()
    subprocess.run(["umount", "/etc/hosts"])
    shutil.rmtree(HOSTS_DIR, ignore_errors=True)


# --- HTTP ------------------------------------------------------------------
def raw(target, method="GET", headers="", body=b"", ctype="application/x-www-form-urlencoded", tls=False,
        source=None):
    head = "%s %s HTTP/1.0\r\nHost: %s\r\n%s" % (method, target, HOST, headers)
    if method == "POST":
        head += "Content-Type: %s\r\nContent-Length: %d\r\n" % (ctype, len(body))
    return request(E.https if tls else E.http, head.encode("latin-1") + b"\r\n" + body, tls=tls, source=source)


def split(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def form(fields):
    return "&".join("%s=%s" % (k, urllib.parse.quote(v if isinstance(v, bytes) else v.encode("cp932"), safe=""))
                    for k, v in fields.items()).encode()


def login(user="alice", password=None, agent="Mozilla/5.0"):
    reply = raw(MOD, "POST", "User-Agent: %s\r\n" % agent,
                form({"type": "login", "name": user + "@example.test",
                      "passwd": PASSWORDS[user] if password is None else password}))
    head, body = split(reply)
    m = re.search(r"pwCR=([0-9A-F]{14})", head)
    return (m.group(1) if m else None), head, body


def get(query, sid=None, agent="Mozilla/5.0"):
    h = "User-Agent: %s\r\n" % agent
    if sid:
        h += "Cookie: pwCR=%s\r\n" % sid
    return split(raw(MOD + "?" + query, headers=h))


def post(fields, sid, agent="Mozilla/5.0", extra=""):
    return split(raw(MOD, "POST", "User-Agent: %s\r\nCookie: pwCR=%s\r\n%s" % (agent, sid, extra), form(fields)))


def session_token(sid):
    with open(os.path.join(E.root, "home/mail/#prefweb/#formkey"), "rb") as f:
        return hmac.new(f.read(), sid.encode(), hashlib.sha256).hexdigest()[:32]


def token_of(body):
    m = re.search(rb'NAME="token" VALUE="([0-9a-f]{32})"', body)
    assert m, body[:2000]
    return m.group(1).decode()


def settings(sid):
    _, body = get("type=init", sid)
    return body, token_of(body)


def sjis(text):
    return text.encode("cp932")


def userfile(user, name):
    try:
        with open(os.path.join(E.userdir(user), name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def stored_password(user):
    """The user's password entry as the directory holds it."""
    return subprocess.run(["ldapsearch", "-x", "-LLL", "-H", "ldap://127.0.0.1:%d/" % E.ldap_port,
                           "-D", "cn=admin,dc=valmora,dc=test", "-w", E.pw, "-b",
                           "uid=%s,ou=People,ou=example.test,dc=valmora,dc=test" % user, "userPassword"],
                          capture_output=True, text=True, check=True).stdout


def session_file(sid):
    base = os.path.join(E.root, "home/mail/#prefweb")
    for b in os.listdir(base):
        p = os.path.join(base, b, sid)
        if os.path.exists(p):
            return b, p
    return None, None


def webhostd_pid():
    with open(os.path.join(E.root, "launch.out")) as f:
        return int(re.findall(r"started webhostd pid (\d+)", f.read())[-1])


def webhostd_restarted(started):
    """Waits until the launcher has started webhostd again after a death by
    a signal and it serves (started: its start lines in the log before)."""
    E.wait(lambda: E.log().count("num=708: webhostd service started") > started, what="webhostd started again")


def restart_webhostd():
    started = E.log().count("num=708: webhostd service started")
    os.kill(webhostd_pid(), signal.SIGKILL)
    webhostd_restarted(started)


def set_vacation_switch(on):
    """prefweb_vacation= of local.conf, read by the module at its start."""
    path = os.path.join(E.root, "opt/valmora/mail/local.conf")
    with open(path) as f:
        lines = [l for l in f if not l.startswith("prefweb_vacation=")]
    with open(path, "w") as f:
        f.writelines(lines + ["prefweb_vacation=%d\n" % on])
    restart_webhostd()


def strace_webhostd(syscall, path, fault):
    """strace on every thread of webhostd, injecting fault ("signal=KILL",
    "error=EIO") on entering syscall on path (a name, or a descriptor open
    on it); returns the strace process once all threads are traced."""
    return inject.attach(webhostd_pid(), syscall, [path], fault, E.wait)


def kill_webhostd_at(syscall, path, action):
    """Runs action (a request) while strace kills webhostd with SIGKILL on
    entering syscall on path (a name, or a descriptor open on it)."""
    started = E.log().count("num=708: webhostd service started")
    st = strace_webhostd(syscall, path, "signal=KILL")
    try:
        try:
            action()
        except OSError:
            pass
        st.wait(timeout=60)
    finally:
        if st.poll() is None:
            st.kill()
            st.wait()
    webhostd_restarted(started)


def fail_webhostd_at(syscall, path, err, action):
    """The result of action (a request) run while syscall on path fails with
    the error err in webhostd."""
    st = strace_webhostd(syscall, path, "error=" + err)
    try:
        return action()
    finally:
        inject.detach(st)


def messages_with(user, needle):
    return [m for m in E.messages(user).values() if needle in m]


class Login(unittest.TestCase):
    def test_login_session_file_and_pages(self):
        sid, head, _ = login()
        self.assertTrue(sid, head)
        self.assertRegex(head, r"^HTTP/1\.[01] 302 ")
        self.assertIn("num=3: 127.0.0.1: login alice@example.test [%s]" % tag(sid), E.log())
        self.assertIn("Location: http://%s:%d%s?type=init\r\n" % (HOST, E.http, MOD), head)
        bucket, path = session_file(sid)
        c = [ord(x) for x in sid[:4]]
        self.assertEqual(int(bucket, 16), (((c[0] * 5 + c[1]) * 5 + c[2]) * 5 + c[3]) & 0x1F)
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual([l[:1] for l in lines[:7]], [b"d", b"u", b"s", b"i", b"p", b"q", b"a"])
        self.assertEqual(lines[0], b"dexample.test")
        self.assertEqual(lines[1], b"ualice")
        self.assertEqual(lines[4], b"p0")
        self.assertEqual(lines[6], b"a127")
        self.assertNotIn(PASSWORDS["alice"].encode(), open(path, "rb").read())
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        key = os.path.join(E.root, "home/mail/#prefweb/#sesskey")
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        self.assertEqual(os.path.getsize(key), 32)
        body, _ = settings(sid)
        self.assertTrue(body.startswith(b"<HTML>"), body[:40])
        self.assertTrue(body.rstrip().endswith(b"</HTML>"))
        for part in (b'id="passwdform"', b'id="forwardform"', b'id="vacationform"'):
            self.assertIn(part, body)
        self.assertIn(sjis("ユーザ設定"), body)
        self.assertIn(b"alice@example.test", body)
        # logout: cookie expired at once, session file gone
        head, body = get("type=logout", sid)
        self.assertRegex(head, r"Set-Cookie: pwCR=%s; Domain=%s; expires=[^;]+ GMT;" % (sid, HOST))
        self.assertIsNone(session_file(sid)[1])
        _, body = get("type=help", sid)
        self.assertIn(sjis("セッションが見つかりません。"), body)

    def test_idle_limit_falls_back_to_the_http_time_out(self):
        # no pwkUserconfTimeout, pwkHttpTimeout 900 seconds
        for idle, alive in ((890, True), (910, False)):
            sid, _, _ = login()
            _, path = session_file(sid)
            t = time.time() - idle
            os.utime(path, (t, t))
            _, body = get("type=help", sid)
            self.assertEqual(b'id="account"' in body, alive, idle)
            self.assertEqual(os.path.exists(path), alive, idle)
        self.assertRegex(E.log(), r"num=893: 127\.0\.0\.1: logout alice@example\.test \[%s\]: TIMEOUT" % tag(sid))
        self.assertNotIn(sid, E.log())

    def test_bob_without_bits_sees_no_section_but_vacation(self):
        sid, _, _ = login("bob")
        self.assertTrue(sid)
        body, tok = settings(sid)
        self.assertNotIn(b'id="passwdform"', body)
        self.assertNotIn(b'id="forwardform"', body)
        self.assertIn(b'id="vacationform"', body)
        _, body = post({"type": "forward", "token": tok, "forward": "x@example.test"}, sid)
        self.assertIn(sjis("ユーザ設定：転送先設定は許可されていません。"), body)
        self.assertIsNone(userfile("bob", "#forward"))
        self.assertIn("invalid request bob@example.test", E.log())

    def test_login_refusals(self):
        cases = [
            ({"type": "login", "name": "", "passwd": "x"}, "アカウントを入力してください"),
            ({"type": "login", "name": "alice"}, "パスワードを入力してください"),
            ({"type": "login", "name": "alice", "passwd": ""}, "アカウントもしくはパスワードが間違っています"),
            ({"type": "login", "name": "alice", "passwd": "wrong"}, "アカウントもしくはパスワードが間違っています"),
            ({"type": "login", "name": "alice", "passwd": "alicepw1" + "x" * 60},
             "アカウントもしくはパスワードが間違っています"),
            ({"type": "login", "name": "@example.test", "passwd": "x"}, "アカウントもしくはパスワードが間違っています"),
            ({"type": "login", "name": "nobody", "passwd": "x"}, "アカウントもしくはパスワードが間違っています"),
        ]
        for fields, text in cases:
            head, body = split(raw(MOD, "POST", "User-Agent: Mozilla/5.0\r\n", form(fields)))
            self.assertIn(sjis(text), body, fields)
            self.assertNotIn("pwCR=", head, fields)
        # capital letters in the name are lower-cased
        sid, _, _ = login("alice", agent="Mozilla/5.0")
        head, _ = split(raw(MOD, "POST", "User-Agent: Mozilla/5.0\r\n",
                            form({"type": "login", "name": "ALICE@Example.TEST", "passwd": "alicepw1"})))
        self.assertIn("pwCR=", head)

    def test_phone_login_carries_esa(self):
        sid, head, _ = login(agent="DoCoMo/2.0 P903i")
        self.assertRegex(head, r"Location: http://%s:%d%s\?type=init&esa=%s\r\n" % (HOST, E.http, re.escape(MOD), sid))
        _, body = get("type=init&esa=" + sid, agent="DoCoMo/2.0 P903i")
        self.assertIn(b'id="passwdform"', body)
        _, body = get("type=init", agent="DoCoMo/2.0 P903i")
        self.assertIn(b'ISTYLE="3"', body, "the phone's login page")

    def test_error_pages_and_forged_cookies(self):
        cases = [
            ("", "必須パラメータ(type)がありません"),
            ("type=help", "HTTP COOKIE が見つかりません。"),
            ("type=whatever", "HTTP COOKIE が見つかりません。"),
        ]
        for q, text in cases:
            _, body = get(q) if q else split(raw(MOD + "?x=1"))
            self.assertIn(sjis(text), body, q)
        # expired cookie at init: login page and the cookie deleted 1500 minutes back
        head, body = get("type=init", "0123456789ABCD")
        self.assertIn(b'NAME="passwd"', body)
        m = re.search(r"Set-Cookie: pwCR=0123456789ABCD; Domain=%s; expires=(.*) GMT;" % HOST, head)
        self.assertTrue(m, head)
        when = calendar.timegm(time.strptime(m.group(1), "%a, %d-%b-%Y %H:%M:%S"))
        self.assertLess(abs(when - (time.time() - 1500 * 60)), 120, "1500 minutes back")
        _, head = get("type=init")[0], get("type=init")[0]
        self.assertNotIn("Set-Cookie", head)
        sid, _, _ = login()
        # The lower-case cookie below is a forgery only where the id holds a
        # letter: an id of digits alone (one in 720) is its own lower case,
        # and its type=logout would end this very session.
        while sid == sid.lower():
            sid, _, _ = login()
        _, body = get("type=bogus", sid)
        self.assertIn(sjis("要求電文が不正です"), body)
        # forged cookies: no file touched, no header injected
        tree = lambda: [sorted(os.walk(os.path.join(E.root, "home/mail", d))) for d in ("example.test", "#prefweb")]
        before = tree()
        for forged in ("../../../etc/passwd", "0123456789ABC", "0123456789ABCDE", sid.lower(),
                       sid + "%0d%0aX-Evil: 1", "..%2f..%2fx"):
            for q in ("type=init", "type=logout", "type=help", "type=vacation"):
                head, body = split(raw(MOD + "?" + q, headers="Cookie: pwCR=%s\r\nUser-Agent: Mozilla/5.0\r\n"
                                       % urllib.parse.unquote(forged).replace("\r\n", "")))
                self.assertNotIn("X-Evil", head)
                self.assertNotIn("Set-Cookie: pwCR=../", head)
            head, _ = get("type=init&esa=" + forged, agent="DoCoMo/2.0")
            self.assertNotIn("X-Evil", head)
        self.assertEqual(before, tree())
        # a session file without user or domain is no session
        b, path = session_file(sid)
        fake = "ABCDEF01234567"
        c = [ord(x) for x in fake[:4]]
        fb = "%02x" % ((((c[0] * 5 + c[1]) * 5 + c[2]) * 5 + c[3]) & 0x1F)
        with open(os.path.join(E.root, "home/mail/#prefweb", fb, fake), "w") as f:
            f.write("d\nu\ni0\np0\nq0\na127\n")
        _, body = get("type=init", fake)
        self.assertIn(b'NAME="passwd"', body)
        _, body = get("type=help", fake)
        self.assertIn(sjis("セッションが見つかりません。"), body)


class Tickets(unittest.TestCase):
    """The storage server's half of the hand-over: another server asks for a
    ticket over TLS (this host is a storage server of the installation), the
    browser redeems it here."""

    def ask(self, password, tls=True, source=None):
        data = form({"type": "tlogin", "neme": "alice@example.test", "passwd": password, "ip": "10.0.0.9"})
        return split(raw(MOD, "POST", body=data, tls=tls, source=source))[1]

    def test_ticket_carries_the_password_and_bits_and_works_once(self):
        answer = self.ask(PASSWORDS["alice"])
        m = re.match(rb"^<ticket>([0-9A-F]{14})</ticket>$", answer)
        self.assertTrue(m, answer)
        ticket = m.group(1).decode()
        base = os.path.join(E.root, "home/mail/#prefweb/ticket")
        path = [os.path.join(base, b, ticket) for b in os.listdir(base) if os.path.exists(os.path.join(base, b, ticket))]
        lines = open(path[0], "rb").read().split(b"\n")
        self.assertEqual([l[:1] for l in lines[:7]], [b"d", b"u", b"s", b"i", b"p", b"q", b"a"])
        self.assertEqual((lines[4], lines[6]), (b"p25", b"a127"))
        self.assertNotIn(PASSWORDS["alice"].encode(), b"\n".join(lines))
        head, _ = get("type=tlogin&name=" + ticket)
        self.assertIn("Location: http://%s:%d%s?type=init\r\n" % (HOST, E.http, MOD), head)
        sid = re.search(r"Set-Cookie: pwCR=([0-9A-F]{14}); Domain=%s" % HOST, head).group(1)
        body, tok = settings(sid)
        self.assertIn(b'id="passwdform"', body)
        # the sealed password came along: a change presents it to the directory
        _, body = post({"type": "passwd", "token": tok, "passwd1": "abcdef", "passwd2": "abcdeg"}, sid)
        self.assertIn(sjis("：【エラー】パスワードが異なります"), body)
        _, body = get("type=tlogin&name=" + ticket)
        self.assertIn(sjis("ログイン処理で内部エラーが発生しました"), body)
        self.assertIn("find_ticket: ticket not found", E.log())

    def test_refused_ticket_requests(self):
        self.assertEqual(self.ask(PASSWORDS["alice"], tls=False), b"<noticket></noticket>")
        self.assertEqual(self.ask(PASSWORDS["alice"], source="127.0.0.3"), b"<noticket></noticket>")
        for bad in ("wrong", "", PASSWORDS["alice"] + "x" * 60):
            self.assertEqual(self.ask(bad), b"<noticket></noticket>", bad)

    def test_expired_ticket(self):
        ticket = re.match(rb"^<ticket>([0-9A-F]{14})</ticket>$", self.ask(PASSWORDS["alice"])).group(1).decode()
        base = os.path.join(E.root, "home/mail/#prefweb/ticket")
        for b in os.listdir(base):
            p = os.path.join(base, b, ticket)
            if os.path.exists(p):
                t = time.time() - 302
                os.utime(p, (t, t))
        _, body = get("type=tlogin&name=" + ticket)
        self.assertIn(sjis("ログイン処理で内部エラーが発生しました"), body)
        self.assertIn("find_ticket: ticket expired", E.log())


class SecondComponentServer(unittest.TestCase):
    """cs1: a component server in a network namespace of its own (10.99.1.2,
    its own root, cache and cmdgated, as tests/cmdgate makes them): a
    password changed on the page reaches its cache through its gate too."""

    @classmethod
    def setUpClass(cls):
        class Host(gate_env.Env):
            def __init__(self):     # only what a gate host needs of the gates' environment
                self.build, self.top = BUILD, os.path.join(E.root, "gates")
        os.makedirs(os.path.join(E.root, "gates"))
        cls.gate = gate_env.Gate(Host(), "cs1", 1)
        try:
            shutil.copy(os.path.join(E.root, "opt/valmora/mail/zad.conf"), cls.gate.path("/opt/valmora/mail/"))
            cls.run_there([os.path.join(BUILD, "zad/tools/acctcache-build"), "-i", "x"])
            cls.run_there([cls.gate.path("/opt/valmora/mail/mcmd/mailusersadd")],
                          '"alice@example.test","%s","%s","alice",-1,0,0,127\n' % (stored(PASSWORDS["alice"]), HOST))
            with open("/etc/hosts", "a") as f:
                f.write("%s cs1\n" % cls.gate.addr)
            with open(os.path.join(E.root, "opt/valmora/mail/servers.pem"), "a") as f:
                f.write(open(cls.gate.path("/home/mail/#cert/ssl-self-crt")).read())
            cls.gate.start()
            E.ldapmodify("dn: uid=cs1,ou=Struct Server,@BASEDN@\nchangetype: add\nobjectClass: uidObject\n"
                         "objectClass: organizationalRole\nobjectClass: postwickServerStructServer\nuid: cs1\n"
                         "cn: cs1\npwkIp: %s\npwkSyncTime: 20020101000000Z\n" % cls.gate.addr)
        except BaseException:
            cls.gate.close()
            raise

    @classmethod
    def tearDownClass(cls):
        E.ldapmodify("dn: uid=cs1,ou=Struct Server,@BASEDN@\nchangetype: delete\n")
        cls.gate.close()

    @classmethod
    def run_there(cls, argv, data=None):
        r = subprocess.run(argv, env=cls.gate.environ(), input=data, capture_output=True, text=True)
        assert r.returncode == 0, (argv, r.stdout, r.stderr)
        return r.stdout

    def alice_there(self):
        out = self.run_there([os.path.join(BUILD, "zad/tools/listcache-build"), "-d", "example.test", "-t", "user"])
        return [l for l in out.splitlines() if l.lower().startswith('"alice@') or l.lower().startswith("alice@")]

    def test_password_change_reaches_the_second_servers_cache(self):
        before = self.alice_there()
        self.assertEqual(len(before), 1, before)
        sid, _, _ = login()
        _, tok = settings(sid)
        new = "Pushed-pw-7"
        try:
            _, body = post({"type": "passwd", "token": tok, "passwd1": new, "passwd2": new}, sid)
            self.assertIn(sjis("：パスワードを変更しました"), body)
            E.wait(lambda: self.alice_there() != before, what="the push on cs1")
            self.assertIn("exec /opt/valmora/mail/mcmd/mailusersadd", self.gate.log())
            self.assertNotIn(new, "\n".join(self.alice_there()))
            E.wait(lambda: login("alice", new)[0], what="login with the new password here")
        finally:
            PASSWORDS["alice"] = new
            post({"type": "passwd", "token": tok, "passwd1": "alicepw1", "passwd2": "alicepw1"}, sid)
            PASSWORDS["alice"] = "alicepw1"
        E.wait(lambda: self.alice_there() == before or login("alice")[0], what="the password back")
        E.wait(lambda: login("alice")[0], what="login with the password again")


class HandOver(unittest.TestCase):
    """store2.example.test (127.0.0.2, own root, name and CA-signed
    certificate; the same directory and cache) hands a user kept on this
    server over: the ticket is asked over TLS checked against the
    installation's trust set, the browser redeems it here."""

    @classmethod
    def setUpClass(cls):
        E.ldapmodify("dn: uid=store2.example.test,ou=Stsvr Config,@BASEDN@\nchangetype: add\n"
                     "objectClass: uidObject\nobjectClass: organizationalRole\n"
                     "objectClass: postwickServerStsvrConfig\nuid: store2.example.test\n"
                     "cn: store2.example.test\npwkIp: 127.0.0.2\n")
        pki = os.path.join(E.root, "pki2")
        key, crt = os.path.join(pki, "ssl-key"), os.path.join(pki, "ssl-crt")
        make_signed_cert(pki, "store2.example.test", key, crt)
        cls.A = E.start_web_server(
            "store2", "127.0.0.2", "store2.example.test", WEBHOSTD, E.http, E.https,
            copies=("home/mail/#cache", "opt/valmora/mail/local.conf", "opt/valmora/mail/vacation.txt"))
        cls.root = cls.A[0]
        for src, dst in ((key, "home/mail/#cert/ssl-key"), (crt, "home/mail/#cert/ssl-crt"),
                         (os.path.join(E.root, "home/mail/#cert/ssl-crt"), "opt/valmora/mail/servers.pem")):
            shutil.copy(src, os.path.join(cls.root, dst))

    @classmethod
    def tearDownClass(cls):
        E.stop_web_server(cls.A)

    def on_a(self, fields):
        return split(request(E.http, ("POST %s HTTP/1.0\r\nHost: store2.example.test\r\nUser-Agent: Mozilla/5.0\r\n"
                                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
                                      % (MOD, len(form(fields)))).encode() + form(fields), host="127.0.0.2"))

    def test_a_user_kept_here_logging_in_there_gets_a_session_here_only(self):
        head, body = self.on_a({"type": "login", "name": "alice@example.test", "passwd": PASSWORDS["alice"]})
        m = re.search(r"Location: http://%s:%d%s\?type=tlogin&name=([0-9A-F]{14})\r\n" % (HOST, E.http, MOD), head)
        self.assertTrue(m, head + body.decode("latin-1"))
        self.assertNotIn("Set-Cookie", head, "store2 makes no session")
        ticket = m.group(1)
        head, _ = get("type=tlogin&name=" + ticket)
        self.assertIn("Location: http://%s:%d%s?type=init\r\n" % (HOST, E.http, MOD), head)
        sid = re.search(r"Set-Cookie: pwCR=([0-9A-F]{14}); Domain=%s" % HOST, head).group(1)
        self.assertTrue(session_file(sid)[1])
        body, _ = settings(sid)
        self.assertIn(b'id="passwdform"', body)
        self.assertIn(b"alice@example.test", body)
        # store2 holds no session, no ticket and no user folder
        store = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(self.root, "home/mail/#prefweb"))
                 for f in files if not f.startswith("#")]
        self.assertEqual(store, [])
        self.assertFalse(os.path.exists(os.path.join(self.root, "home/mail/example.test/alice")))
        # the ticket works once
        head, body = get("type=tlogin&name=" + ticket)
        self.assertNotIn("Set-Cookie", head)
        # a wrong password on store2 asks for no ticket and gets the login page's text
        head, body = self.on_a({"type": "login", "name": "alice@example.test", "passwd": "wrong"})
        self.assertNotIn("Location", head)
        self.assertNotIn("Set-Cookie", head)
        self.assertIn(sjis("アカウントもしくはパスワードが間違っています"), body)

    def test_a_certificate_outside_the_trust_set_ends_the_hand_over(self):
        # store2 trusting only its own certificate: this server's is refused
        trust = os.path.join(self.root, "opt/valmora/mail/servers.pem")
        kept = open(trust, "rb").read()
        shutil.copy(os.path.join(self.root, "home/mail/#cert/ssl-crt"), trust)
        try:
            tickets = os.path.join(E.root, "home/mail/#prefweb/ticket")
            count = lambda: sum(len(fs) for _, _, fs in os.walk(tickets))
            n = count()
            head, body = self.on_a({"type": "login", "name": "alice@example.test", "passwd": PASSWORDS["alice"]})
            self.assertNotIn("Location", head)
            self.assertIn(sjis("格納サーバへの接続に失敗しました"), body)
            self.assertEqual(count(), n, "no ticket made")
        finally:
            with open(trust, "wb") as f:
                f.write(kept)


class Changes(unittest.TestCase):
    def test_changes_need_post_and_the_sessions_token(self):
        sid, _, _ = login()
        other, _, _ = login("carol")
        _, other_tok = settings(other)
        _, tok = settings(sid)
        before = {n: userfile("alice", n) for n in ("#forward", "#vacation", "#vacation.msg")}
        attempts = [
            ("POST", {"type": "forward", "forward": "evil@example.test"}),
            ("POST", {"type": "forward", "forward": "evil@example.test", "token": ""}),
            ("POST", {"type": "forward", "forward": "evil@example.test", "token": other_tok}),
            ("POST", {"type": "vacation", "vinbox": "on", "vacation": "x", "token": "0" * 32}),
            ("POST", {"type": "passwd", "passwd1": "evilpw1", "passwd2": "evilpw1"}),
            ("GET", {"type": "forward", "forward": "evil@example.test", "token": tok}),
        ]
        for method, fields in attempts:
            if method == "GET":
                _, body = get(form(fields).decode(), sid)
            else:
                _, body = post(fields, sid)
            self.assertIn(sjis("要求電文が不正です"), body, fields)
        self.assertEqual(before, {n: userfile("alice", n) for n in before})
        # the password is the same: a login with it works
        self.assertTrue(login()[0])
        # a multipart form is not read at all
        mp = (b"--b\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nforward\r\n--b\r\n"
              b"Content-Disposition: form-data; name=\"token\"\r\n\r\n" + tok.encode() + b"\r\n--b\r\n"
              b"Content-Disposition: form-data; name=\"forward\"\r\n\r\nevil@example.test\r\n--b--\r\n")
        _, body = split(raw(MOD, "POST", "Cookie: pwCR=%s\r\n" % sid, mp, "multipart/form-data; boundary=b"))
        self.assertIn(sjis("必須パラメータ(type)がありません"), body)
        # 8 MB and more
        _, body = split(raw(MOD, "POST", "Cookie: pwCR=%s\r\n" % sid, b"type=forward&forward=" + b"a" * (8 << 20)))
        self.assertIn(sjis("要求電文が大きすぎます"), body)
        # page values only the module sets
        _, body = post({"type": "forward", "token": tok, "forward": "bob@example.test",
                        "skelton": "/etc/passwd", "cookie": "X", "expire": "99999"}, sid)
        self.assertNotIn(b"root:", body)
        self.assertEqual(userfile("alice", "#forward"), b"bob@example.test")
        self.assertEqual(post({"type": "forward", "token": tok}, sid)[1].count(sjis("：転送先を設定しました")), 1)
        self.assertEqual(userfile("alice", "#forward"), b"")

    def test_forward_texts(self):
        sid, _, _ = login()
        _, tok = settings(sid)
        cases = [
            ({"forward": "\r\n\r\nbob@example.test\r\n\r\n\r\ncarol@example.test\r\n\r\n", "inbox": "on"},
             b"INBOX\nbob@example.test\ncarol@example.test\n", "：転送先を設定しました"),
            ({"inbox": "on"}, b"INBOX\n", "：転送先を設定しました"),
            ({"forward": "bob@example.test"}, b"bob@example.test", "：転送先を設定しました"),
            # the keep-a-copy line as the page shows one of another case
            ({"forward": "inbox\r\ncarol@example.test"}, b"inbox\ncarol@example.test", "：転送先を設定しました"),
            ({"forward": "bob@example.test"}, b"bob@example.test", "：転送先を設定しました"),
        ] + [
            # only mail addresses: command, file and include lines, bare
            # names and anything else change nothing
            ({"forward": text, "inbox": "on"}, b"bob@example.test", "：【エラー】不正な文字が含まれています。")
            for text in ("|/bin/sh -c id", "/tmp/mbox", ":include:/etc/aliases", "bob",
                         "carol@example.test\r\n|/usr/bin/logger x", "|cmd@example.test", "/x@example.test",
                         "Bob <bob@example.test>", "bob@example.test, carol@example.test", "# note",
                         "bob@@example.test", "bob@example..test", "bob@-example.test", ".bob@example.test",
                         "bob@example.test ", b"carol@example.test\x00|/bin/sh")
        ] + [
            ({"forward": "山田@example.test"}, b"bob@example.test", "：【エラー】不正な文字が含まれています。"),
        ]
        for fields, content, text in cases:
            f = dict(fields, type="forward", token=tok)
            _, body = post(f, sid)
            self.assertIn(sjis(text), body, fields)
            self.assertEqual(userfile("alice", "#forward"), content, fields)
        self.assertIn(sjis("山田@example.test"), body, "shown as posted")
        # a lower-case inbox line is text, unchecked
        with open(os.path.join(E.userdir("alice"), "#forward"), "wb") as f:
            f.write(b"inbox\nbob@example.test")
        body, _ = settings(sid)
        self.assertIn(b"inbox\nbob@example.test</TEXTAREA>", body)
        self.assertIn(b'NAME="inbox" VALUE="on">', body)
        # an interrupted update is rolled back at the next page
        d = E.userdir("alice")
        with open(os.path.join(d, "#forward"), "wb") as f:
            f.write(b"INBOX\nhalf")
        with open(os.path.join(d, "#forward.old"), "wb") as f:
            f.write(b"INBOX\nbob@example.test")
        with open(os.path.join(d, "#forward.new"), "wb") as f:
            f.write(b"INBOX\ncarol@example.test")
        body, _ = settings(sid)
        self.assertIn(b'VALUE="on" CHECKED>', body)
        self.assertIn(b">bob@example.test</TEXTAREA>", body)
        self.assertEqual(userfile("alice", "#forward"), b"INBOX\nbob@example.test")
        self.assertIsNone(userfile("alice", "#forward.old"))
        self.assertIsNone(userfile("alice", "#forward.new"))
        post({"type": "forward", "token": tok}, sid)

    def test_forward_reaches_the_deliverer(self):
        sid, _, _ = login()
        _, tok = settings(sid)
        _, body = post({"type": "forward", "token": tok, "forward": "bob@example.test", "inbox": "on"}, sid)
        self.assertIn(sjis("：転送先を設定しました"), body)
        self.assertEqual(userfile("alice", "#forward"), b"INBOX\nbob@example.test")
        E.send("dave@remote.test", ["alice@example.test"], "forward me\r\n",
               ["Subject: fwd-check", "From: <dave@remote.test>"])
        E.wait(lambda: messages_with("bob", b"Subject: fwd-check"), what="forwarded copy")
        E.wait(lambda: messages_with("alice", b"Subject: fwd-check"), what="kept copy")
        post({"type": "forward", "token": tok}, sid)

    def test_vacation_reply_sent_once_and_not_after_switching_off(self):
        sid, _, _ = login()
        body, tok = settings(sid)
        default = open(os.path.join(SRC, "webmod/prefweb/vacation.txt"), "rb").read()
        self.assertIn(default.replace(b"\r\n", b"\n").split(b"\n")[0], body, "the default text")
        text = "ただいま出張中です。\r\n１８日に戻ります。"
        _, body = post({"type": "vacation", "token": tok, "vinbox": "on", "vacation": text}, sid)
        self.assertIn(sjis("：不在通知を設定しました"), body)
        self.assertIn(b'NAME="vinbox" VALUE="on" CHECKED>', body)
        self.assertEqual(userfile("alice", "#vacation"), b"")
        self.assertEqual(userfile("alice", "#vacation.msg"), sjis(text))
        for i in (1, 2):
            E.send("carol@example.test", ["alice@example.test"], "hello %d\r\n" % i,
                   ["Subject: away-%d" % i, "From: <carol@example.test>"])
            E.wait(lambda: messages_with("alice", b"Subject: away-%d" % i), what="message %d" % i)
        replies = E.wait(lambda: messages_with("carol", b"X-Vacation:"), what="vacation reply")
        E.wait(lambda: userfile("alice", "#vacation") == b"carol@example.test\n", what="answered list")
        msg = email.message_from_bytes(replies[0])
        self.assertEqual(msg.get_content_charset(), "iso-2022-jp")
        self.assertIn(text.replace("\r\n", "\n"), msg.get_payload(decode=True).decode("iso2022_jp").replace("\r\n", "\n"))
        body, _ = settings(sid)
        self.assertIn(b"carol@example.test", body, "the answered senders")
        # off: the text and list kept as .bak; no reply any more
        _, body = post({"type": "vacation", "token": tok, "vacation": text}, sid)
        self.assertIn(sjis("：不在通知を設定しました"), body)
        self.assertIsNone(userfile("alice", "#vacation"))
        self.assertEqual(userfile("alice", "#vacation.bak"), b"carol@example.test\n")
        self.assertEqual(userfile("alice", "#vacation.msg.bak"), sjis(text))
        self.assertIn(b'NAME="vinbox" VALUE="on">', body)
        self.assertIn(sjis("１８日に戻ります。"), body)
        E.send("dave@example.test", ["alice@example.test"], "hello 3\r\n",
               ["Subject: away-3", "From: <dave@example.test>"])
        E.wait(lambda: messages_with("alice", b"Subject: away-3"), what="message 3")
        self.assertEqual(len(messages_with("carol", b"X-Vacation:")), 1)
        # 1000 bytes pass, 1001 do not; 500 double-byte characters are 1000 bytes
        _, body = post({"type": "vacation", "token": tok, "vacation": "あ" * 501}, sid)
        self.assertIn(sjis("：【エラー】最大入力文字数 1000文字を超えました"), body)
        self.assertEqual(userfile("alice", "#vacation.msg.bak"), sjis(text))
        _, body = post({"type": "vacation", "token": tok, "vacation": "あ" * 500}, sid)
        self.assertIn(sjis("：不在通知を設定しました"), body)

    def test_two_saves_at_once_under_deliveries(self):
        sid, _, _ = login("carol")
        _, tok = settings(sid)
        a = "\n".join("a%d@example.test" % i for i in range(60))
        b = "\n".join("b%d@example.test" % i for i in range(90))
        errors = []

        def saver(text):
            for _ in range(15):
                _, body = post({"type": "forward", "token": tok, "forward": text, "inbox": "on"}, sid)
                if sjis("：転送先を設定しました") not in body:
                    errors.append(body[:300])
        ts = [threading.Thread(target=saver, args=(t,)) for t in (a, b)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        self.assertEqual(errors, [])
        content = userfile("carol", "#forward")
        self.assertIn(content, (b"INBOX\n" + a.encode(), b"INBOX\n" + b.encode()))
        for n in ("#forward.old", "#forward.new"):
            self.assertIsNone(userfile("carol", n))
        post({"type": "forward", "token": tok}, sid)


class Password(unittest.TestCase):
    def test_checks(self):
        sid, _, _ = login("carol")
        _, tok = settings(sid)
        cases = [
            ({}, "：【エラー】パスワードを入力してください"),
            ({"passwd1": "ab", "passwd2": "ab"}, "：【エラー】パスワードは3〜32文字で入力してください"),
            ({"passwd1": "a" * 33, "passwd2": "a" * 33}, "：【エラー】パスワードは3〜32文字で入力してください"),
            ({"passwd1": "ab", "passwd2": "abcdef"}, "：【エラー】パスワードは3〜32文字で入力してください"),
            ({"passwd1": b"abc\xe9", "passwd2": b"abc\xe9"}, "：【エラー】不正な文字が含まれています。"),
            ({"passwd1": "abcdef", "passwd2": "abcdeg"}, "：【エラー】パスワードが異なります"),
        ] + [
            # a NUL would leave only what comes before it; no control byte can be typed at a login
            ({"passwd1": p, "passwd2": p}, "：【エラー】不正な文字が含まれています。")
            for p in (b"abc\x00defgh", b"carolpw3\x00", "New\tpw1", "New\npw1", "New\rpw1", b"New\x1bpw1")
        ]
        before = stored_password("carol")
        for fields, text in cases:
            _, body = post(dict(fields, type="passwd", token=tok), sid)
            self.assertIn(sjis(text), body, fields)
            self.assertEqual(stored_password("carol"), before, fields)
        self.assertIsNone(login("carol", "abc")[0])
        self.assertTrue(login("carol")[0])

    def test_change_reaches_directory_cache_and_session(self):
        sid, _, _ = login()
        _, tok = settings(sid)
        b, path = session_file(sid)
        old_line = open(path, "rb").read().split(b"\n")[2]
        # a tab cannot be typed at a login form: the page refuses it and nothing changes
        _, body = post({"type": "passwd", "token": tok, "passwd1": "New\tpw", "passwd2": "New\tpw"}, sid)
        self.assertIn(sjis("：【エラー】不正な文字が含まれています。"), body)
        self.assertTrue(login()[0])
        new = "New pw 42"
        _, body = post({"type": "passwd", "token": tok, "passwd1": new, "passwd2": new}, sid)
        self.assertIn(sjis("：パスワードを変更しました"), body)
        self.assertIn("passwd changed alice@example.test", E.log())
        # directory: stored in the system's form, not in the clear
        out = stored_password("alice")
        self.assertNotIn(new, out)
        self.assertRegex(out, r"userPassword:(: |\s*\{)")
        # the session keeps the new password (sealed again), the file replaced whole
        lines = open(path, "rb").read().split(b"\n")
        self.assertNotEqual(lines[2], old_line)
        self.assertNotIn(new.encode(), open(path, "rb").read())
        # this server's cache through its gate, no restart: the same webhostd logs in with it
        E.wait(lambda: login("alice", new)[0], what="login with the new password")
        self.assertIsNone(login("alice")[0])
        # a second change in the same session presents the new password
        PASSWORDS["alice"] = new
        _, body = post({"type": "passwd", "token": tok, "passwd1": "alicepw1", "passwd2": "alicepw1"}, sid)
        self.assertIn(sjis("：パスワードを変更しました"), body)
        PASSWORDS["alice"] = "alicepw1"
        E.wait(lambda: login("alice")[0], what="login with the password again")


    def test_gate_down_gives_a_bounded_page_and_the_directory_keeps_the_change(self):
        sid, _, _ = login()
        _, tok = settings(sid)
        stop_gate()
        try:
            start = time.time()
            _, body = post({"type": "passwd", "token": tok, "passwd1": "Gate-down1", "passwd2": "Gate-down1"}, sid)
            self.assertLess(time.time() - start, 180, "below webhostd's deadline")
            # the directory took it, so the page says so and the session has it
            self.assertIn(sjis("：パスワードを変更しました"), body)
            self.assertTrue(login()[0], "the cache keeps the old one until a push reaches it")
        finally:
            start_gate_daemon()
        # with the gate back, the next change (presenting the session's new
        # password) reaches the cache again
        _, body = post({"type": "passwd", "token": tok, "passwd1": "alicepw1", "passwd2": "alicepw1"}, sid)
        self.assertIn(sjis("：パスワードを変更しました"), body)
        E.wait(lambda: login()[0], what="login after the gate is back")


class Interrupted(unittest.TestCase):
    """webhostd killed (SIGKILL) at each step of a save: the next page and
    the next delivery agree on the content before the save."""

    def test_forward_save_killed_at_each_step(self):
        d = E.userdir("carol")
        fw = os.path.join(os.path.realpath(d), "#forward")
        old, new = b"INBOX\nbob@example.test", b"alice@example.test"
        steps = [("openat", fw + ".new"), ("fsync", fw + ".new"), ("ftruncate", fw), ("unlink", fw + ".new")]
        for i, (syscall, path) in enumerate(steps):
            sid, _, _ = login("carol")
            _, tok = settings(sid)
            _, body = post({"type": "forward", "token": tok, "forward": "bob@example.test", "inbox": "on"}, sid)
            self.assertIn(sjis("：転送先を設定しました"), body)
            kill_webhostd_at(syscall, path, lambda: post({"type": "forward", "token": tok,
                                                         "forward": "alice@example.test"}, sid))
            self.assertTrue(os.path.exists(fw + ".old"), syscall)
            self.assertEqual(userfile("carol", "#forward.old"), old, syscall)
            subject = b"killed-%d" % i

            def delivered():
                E.send("dave@remote.test", ["carol@example.test"], "after a kill\r\n",
                       ["Subject: " + subject.decode(), "From: <dave@remote.test>"])
                E.wait(lambda: messages_with("bob", b"Subject: " + subject), what="forwarded copy " + syscall)
                E.wait(lambda: messages_with("carol", b"Subject: " + subject), what="kept copy " + syscall)

            def page():
                body, _ = settings(sid)
                self.assertIn(b">bob@example.test</TEXTAREA>", body, syscall)
                self.assertIn(b'NAME="inbox" VALUE="on" CHECKED>', body, syscall)
            # the deliverer settles the files first in one half of the rows,
            # the page in the other
            for check in ((delivered, page) if i % 2 == 0 else (page, delivered)):
                check()
            self.assertEqual(userfile("carol", "#forward"), old, syscall)
            for n in ("#forward.old", "#forward.new"):
                self.assertIsNone(userfile("carol", n), (syscall, n))
        E.wait(lambda: messages_with("carol", b"Subject: killed-3"), what="last delivery")
        self.assertEqual([m for m in messages_with("alice", b"Subject: killed-")], [], "the new content never acted")
        sid, _, _ = login("carol")
        _, tok = settings(sid)
        post({"type": "forward", "token": tok}, sid)

    def test_vacation_save_failures_log_their_steps(self):
        # a failure at each stage of a save: the line of the failed step,
        # the stage's line and the roll-back's, the setting as it was
        d = os.path.realpath(E.userdir("carol"))
        lst, msg = os.path.join(d, "#vacation"), os.path.join(d, "#vacation.msg")
        old, new = "Out until Monday.", "Out until Tuesday."
        rows = [
            ("openat", msg + ".tmp", "EACCES", True,
             [(335, "open(%s.tmp): Permission denied" % msg), (304, "cannot write vacation msg")]),
            ("fsync", msg + ".tmp", "EIO", True,
             [(339, "fsync(%s.tmp): Input/output error" % msg), (304, "cannot write vacation msg")]),
            ("openat", lst + ".tmp", "ENOSPC", True,
             [(352, "open(%s.tmp): No space left on device" % lst), (305, "cannot write vacation msg"),
              (312, "rollback start"), (316, "rollback ok")]),
            ("rename,renameat,renameat2", lst, "EROFS", False,
             [(309, "rename(%s,%s.bak): Read-only file system" % (lst, lst))]),
        ]
        sid, _, _ = login("carol")
        for syscall, path, err, turn_on, want in rows:
            _, tok = settings(sid)
            _, body = post({"type": "vacation", "token": tok, "vinbox": "on", "vacation": old}, sid)
            self.assertIn(sjis("：不在通知を設定しました"), body)
            before = {n: userfile("carol", n) for n in ("#vacation", "#vacation.msg")}
            fields = {"type": "vacation", "token": tok}
            if turn_on:
                fields.update(vinbox="on", vacation=new)
            mark = len(E.log())
            _, body = fail_webhostd_at(syscall, path, err, lambda: post(fields, sid))
            self.assertIn(sjis("：【エラー】不在通知の登録に失敗しました"), body, (syscall, path))
            E.wait(lambda: "num=%d: " % want[-1][0] in E.log()[mark:], what="log line %d" % want[-1][0])
            lines = re.findall(r"num=(3[0-5]\d): ([^\r\n]*)", E.log()[mark:])
            self.assertEqual([(int(n), t) for n, t in lines], want, (syscall, path))
            self.assertEqual({n: userfile("carol", n) for n in before}, before, (syscall, path))
        _, tok = settings(sid)
        post({"type": "vacation", "token": tok}, sid)

    def test_vacation_text_save_killed(self):
        d = os.path.realpath(E.userdir("carol"))
        msg = os.path.join(d, "#vacation.msg")
        old, new = "Away until Monday.", "Back on Friday."
        # before the new text is on disk, at its rename, after the rename
        steps = [("fsync", msg + ".tmp", old), ("rename,renameat,renameat2", msg + ".tmp", old), ("fsync", d, new)]
        for i, (syscall, path, kept) in enumerate(steps):
            sid, _, _ = login("carol")
            _, tok = settings(sid)
            _, body = post({"type": "vacation", "token": tok, "vinbox": "on", "vacation": old}, sid)
            self.assertIn(sjis("：不在通知を設定しました"), body)
            self.assertEqual(userfile("carol", "#vacation"), b"")
            kill_webhostd_at(syscall, path, lambda: post({"type": "vacation", "token": tok, "vinbox": "on",
                                                           "vacation": new}, sid))
            self.assertEqual(userfile("carol", "#vacation.msg"), kept.encode(), syscall)
            E.send("bob@example.test", ["carol@example.test"], "are you there\r\n",
                   ["Subject: away-killed-%d" % i, "From: <bob@example.test>"])
            replies = E.wait(lambda: messages_with("bob", b"Subject: Re: away-killed-%d" % i), what="vacation reply")
            self.assertIn(kept.encode(), replies[0], syscall)
            body, _ = settings(sid)
            self.assertIn(b">" + kept.encode() + b"</TEXTAREA>", body, syscall)
            self.assertIn(b'NAME="vinbox" VALUE="on" CHECKED>', body, syscall)
            for n in ("#vacation.msg.old", "#vacation.msg.new", "#vacation.old"):
                self.assertIsNone(userfile("carol", n), (syscall, n))
        _, body = post({"type": "vacation", "token": tok}, sid)
        self.assertIn(sjis("：不在通知を設定しました"), body)
        self.assertIsNone(userfile("carol", "#vacation"))


class Titles(unittest.TestCase):
    def test_titles_by_service_bits_and_the_vacation_switch(self):
        T, NONE, NOOP = "ユーザ設定", "設定は許可されていません。", "操作は許可されていません。"
        NP, NF, NV = ("ユーザ設定：%sは許可されていません。" % x for x in ("パスワード変更", "転送先設定", "不在通知設定"))
        # switch, service bits: titles of init, passwd, forward, vacation
        rows = [
            (1, 0x7f, (T, T, T, T)),
            (1, 0x10, (T, T, NF, T)),
            (1, 0x20, (T, NP, T, T)),
            (1, 0, (T, NP, NF, T)),
            (0, 0x7f, (T, T, T, NV)),
            (0, 0x30, (T, T, T, NV)),
            (0, 0x10, (T, T, NF, NV)),
            (0, 0x20, (T, NP, T, NV)),
            (0, 0, (NONE, NOOP, NOOP, NOOP)),
        ]
        try:
            switch = 1
            for on, bits, titles in rows:
                if on != switch:
                    set_vacation_switch(on)
                    switch = on
                cache_user("carol", bits)
                sid, _, _ = login("carol")
                _, body = get("type=init", sid)
                # a page without any form carries no token: the test makes
                # the session's one as the server does
                tok = session_token(sid)
                pages = [body]
                for op in ("passwd", "forward", "vacation"):
                    pages.append(post({"type": op, "token": tok}, sid)[1])
                for page, title in zip(pages, titles):
                    self.assertIn(b'<H2 id="title">' + sjis(title) + b"</H2>", page, (on, hex(bits), title))
                self.assertEqual(b'id="vacationform"' in body, bool(on), (on, hex(bits)))
        finally:
            if switch != 1:
                set_vacation_switch(1)
            cache_user("carol", 0x7f)


class Browser(unittest.TestCase):
    def test_chromium(self):
        modules = os.path.join(NODE_PREFIX, "node_modules")
        env = dict(os.environ, NODE_PATH=modules, PORT=str(E.http), HOST=HOST, USER="alice@example.test",
                   PASS=PASSWORDS["alice"], BOB="bob@example.test", BOBPASS=PASSWORDS["bob"],
                   TEXT="休暇中です。月曜に戻ります。")
        p = subprocess.run(["node", os.path.join(HERE, "browser_prefweb.js")], env=env,
                           capture_output=True, text=True, timeout=240)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(userfile("alice", "#forward"), b"INBOX\nbob@example.test")
        self.assertEqual(userfile("alice", "#vacation.msg"), sjis("休暇中です。月曜に戻ります。"))
        self.assertEqual(userfile("alice", "#vacation"), b"")
        for n in os.listdir(E.userdir("alice")):
            if n.startswith("#vacation") or n.startswith("#forward"):
                os.unlink(os.path.join(E.userdir("alice"), n))


if __name__ == "__main__":
    unittest.main(verbosity=2)
