"""End-to-end tests of the web module runtime: the test module webrtmod.so
served by webhostd (started by the launcher against a real slapd, with a
real account cache), spoken to with raw sockets, curl and Python.

    test_webrt.py WEBHOSTD LAUNCHER WEBRTMOD.SO CACHEFILL
"""
import calendar
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "web"))
import web_env  # noqa: E402
from web_env import WebEnv, make_signed_cert, request  # noqa: E402

WEBHOSTD, LAUNCHER, MODULE, CACHEFILL = sys.argv[1:5]
MOD = "/webrt/webrtmod.so"
# password, storage server, name, quota, expiry, status, allowed services
ACCOUNTS = {
    "alice@example.test": '"{CRYPT}XadbichaepwJw","%s","Alice",1000,0,0,15',
    "bob@example.test": '"{MD5}$1$k3Lm9Qz2$ao0OyDZZIBMc0gVDaU6uZ0","%s","Bob",0,0,0,8',
    "carol@example.test": '"{CRYPT}XadbichaepwJw","%s","Carol",0,0,1,15',
}


def tag(sid):
    """How log lines name a session or ticket."""
    return hashlib.sha256(sid.encode()).hexdigest()[:8]


def make_env(host, address, stsvr, servers, ports=None):
    """A webhostd on address named host, its accounts stored on stsvr, the
    storage-server list servers {name: ip} (besides the sample's store1),
    its own CA-signed certificate; ports: those of another server."""
    e = WebEnv(WEBHOSTD, LAUNCHER)
    try:
        if ports:
            e.ports.update(ports)
            e.set_http()
        with open(e.path("home/mail/#hostname"), "w") as f:
            f.write(host + "\n")
        os.makedirs(e.path("home/mail/#cache"), exist_ok=True)
        os.makedirs(e.path("home/mail/example.test"), exist_ok=True)
        args = [CACHEFILL, e.path("home/mail/#cache/user.db")]
        for k, v in ACCOUNTS.items():
            args += [k, v % stsvr]
        subprocess.run(args, check=True)
        open(e.path("home/mail/#cache/user.lk"), "w").close()
        for name, ip in servers.items():
            if name != "store1.example.test":
                e.ldapadd("dn: uid=%s,ou=Stsvr Config,@BASEDN@\nobjectClass: uidObject\n"
                          "objectClass: organizationalRole\nobjectClass: postwickServerStsvrConfig\n"
                          "uid: %s\ncn: %s\npwkIp: %s\n" % (name, name, name, ip))
        make_cert(e, host)
        os.makedirs(e.path("opt/valmora/mail/httpd-root/webrt"), exist_ok=True)
        shutil.copy(MODULE, e.path("opt/valmora/mail/httpd-root/webrt/webrtmod.so"))
        shutil.copytree(os.path.join(HERE, "html"), e.path("opt/valmora/mail/httpd-root/webrt/html"))
        e.env["TZ"] = "Asia/Tokyo"
        e.address = address
        start(e, address)
    except BaseException:
        e.close()
        raise
    return e


def make_cert(e, host):
    """A CA of this server's own and a leaf for host: ssl-crt, ssl-key."""
    e.ca = make_signed_cert(e.path("pki"), host, e.path("home/mail/#cert/ssl-key"), e.path("home/mail/#cert/ssl-crt"))


def start(e, address):
    """WebEnv.start with the listening address of this server: the launch
    configuration it writes names that address."""
    def open_conf(path, mode="r", *a, **k):
        f = open(path, mode, *a, **k)
        if path.endswith("launch.conf") and "w" in mode:
            write = f.write
            f.write = lambda text: write(text.replace("address = 127.0.0.1", "address = " + address))
        return f
    web_env.open = open_conf
    try:
        e.start(servers=("webhostd",), cgi=False)
    finally:
        del web_env.open


def raw(e, target, method="GET", headers="", body=b"", tls=False, source=None):
    """One request to e from source (an address of this machine); every byte
    of the reply."""
    head = "%s %s HTTP/1.0\r\n%s" % (method, target, headers)
    if method == "POST":
        head += "Content-Length: %d\r\n" % len(body)
    data = head.encode("latin-1") + b"\r\n" + body
    port = e.ports["https" if tls else "http"]
    if source is None and getattr(e, "address", "127.0.0.1") == "127.0.0.1":
        return request(port, data, tls=tls)
    return request(port, data, tls=tls, timeout=30, host=e.address, source=source or "127.0.0.1")


def split(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def curl(e, *args):
    cmd = ["curl", "-s", "-i", "--max-time", "30", "--resolve", "mx.example.test:%d:127.0.0.1" % e.ports["http"]]
    return subprocess.run(cmd + list(args), capture_output=True, check=True).stdout


def chromium(e, url, rules="MAP mx.example.test 127.0.0.1"):
    """The DOM that Chromium builds for url after following redirects."""
    cmd = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
           "--user-data-dir=" + e.path("chromium"), "--host-resolver-rules=" + rules,
           "--virtual-time-budget=5000", "--dump-dom", url]
    r = subprocess.run(cmd, capture_output=True, timeout=120)
    return r.stdout.decode("utf-8", "replace")


E = None


def setUpModule():
    global E
    E = make_env("mx.example.test", "127.0.0.1", "mx.example.test",
                 {"store1.example.test": "127.0.0.1"})


def tearDownModule():
    if E is not None:
        E.close()


def url(e, query=""):
    return "http://mx.example.test:%d%s%s" % (e.ports["http"], MOD, query)


def echo_entries(body):
    return re.findall(rb"<LI>\[(.*?)\]=\[(.*?)\]", body, re.S)


class A_Forms(unittest.TestCase):
    def test_urlencoded_quirks_and_module_values(self):
        r = raw(E, MOD, "POST", body=b"type=echo&a=1&a=2&b&x=%41%4g+y&%zz=%zz&skelton=/etc/passwd"
                                      b"&cookie=0123456789ABCD&expire=9&c=")
        head, body = split(r)
        self.assertIn("HTTP/1.0 200 Ok", head)
        self.assertIn("Content-Type: text/html; charset=shift_jis", head)
        self.assertNotIn("Set-Cookie", head)
        self.assertEqual(echo_entries(body), [(b"type:1", b"echo"), (b"a:1", b"1"), (b"a:2", b"2"),
                                              (b"b&amp;x:1", b"A%4g y"), (b"%zz:1", b"%zz"), (b"c:1", b"")])
        self.assertIn("\u30a8\u30b3\u30fc".encode("cp932"), body)   # the template's own text

    def test_user_agent_classes(self):
        for agent, dev in (("Mozilla/4.0 (compatible; MSIE 6.0)", b"2817"), ("DoCoMo/1.0/P503i", b"2"),
                           ("Mozilla/5.0 Chrome", b"769"), ("curl/7.88", b"1")):
            _, body = split(raw(E, MOD + "?type=echo", headers="User-Agent: %s\r\n" % agent))
            self.assertIn(b"\x92\x5b\x96\x96 " + dev + b"</P>", body, agent)   # 端末 <dev>

    def test_multipart_from_curl(self):
        name = "\u65e5\u672c\u8a9e.txt"          # 日本語.txt
        with open(E.path("upload.txt"), "wb") as f:
            f.write(b"file\r\nbytes\x00\xff")
        with open(E.path("empty.txt"), "wb"):
            pass
        r = curl(E, "-F", "type=echo", "-F", "subject=\u4ef6\u540d", "-F",
                 "attachment=@%s;filename=%s" % (E.path("upload.txt"), name),
                 "-F", "attachment=@%s;filename=" % E.path("empty.txt"), url(E))
        head, body = split(r)
        entries = echo_entries(body)
        self.assertIn((b"subject:1", "\u4ef6\u540d".encode("utf-8")), entries)
        files = re.findall(rb"<LI>(.*?) (\d+) ([0-9a-f]*)", body)
        self.assertEqual(len(files), 1, body)   # the empty file field is gone
        self.assertEqual(files[0][0], name.encode("utf-8"))
        self.assertEqual(files[0][1], b"13")
        self.assertEqual(files[0][2], b"66696c650d0a627974657300ff")

    @unittest.skipUnless(shutil.which("chromium"), "no chromium")
    def test_chromium_renders_shift_jis_page(self):
        dom = chromium(E, url(E, "?type=echo&x=%93%fa%96%7b"))   # 日本 in Shift_JIS
        self.assertIn("<title>\u30a8\u30b3\u30fc</title>", dom)
        self.assertIn("<li>[x:1]=[\u65e5\u672c]</li>", dom.replace("\n", ""))

    @unittest.skipUnless(shutil.which("chromium"), "no chromium")
    def test_chromium_uploads_a_file_with_a_japanese_name(self):
        src = os.path.join(HERE, "html/upload.html")
        shutil.copy(src, E.path("opt/valmora/mail/httpd-root/webrt/upload.html"))
        dom = chromium(E, "http://mx.example.test:%d/webrt/upload.html" % E.ports["http"]).replace("\n", "")
        self.assertIn("<li>[subject:1]=[\u4ef6\u540d\u3067\u3059]</li>", dom)
        files = re.findall(r"<li>([^<\[]*?) (\d+) ([0-9a-f]*)</li>", dom)
        self.assertEqual(files, [("\u65e5\u672c\u8a9e.txt", "11", "66696c650d0a6279746573")])

    def test_multipart_edge_cases(self):
        lf = b"--b\nContent-Disposition: form-data; name=\"type\"\n\necho\n--b--\n"
        r = raw(E, MOD, "POST", headers="Content-Type: multipart/form-data; boundary=b\r\n", body=lf)
        self.assertIn(b"200 Internal Server Error", r.split(b"\r\n")[0])   # no type: no page
        crlf = (b"--b\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\necho\r\n--b--\r\n"
                b"epilogue text\r\n")
        r = raw(E, MOD, "POST", headers="Content-Type: multipart/form-data; boundary=b\r\n", body=crlf)
        files = re.findall(rb"<LI>(.*?) (\d+) ([0-9a-f]*)", split(r)[1])
        self.assertEqual(files, [(b"", b"15", b"6570696c6f67756520746578740d0a")])
        r = raw(E, MOD, "POST", headers="Content-Type: multipart/form-data\r\n", body=crlf)
        self.assertTrue(r.startswith(b"HTTP/1.0 200 Internal Server Error"), r[:80])

    def test_eight_megabytes_are_refused_after_draining(self):
        big = b"type=echo&x=" + b"a" * (8192 * 1024)
        t0 = time.time()
        r = raw(E, MOD, "POST", body=big)
        self.assertTrue(r.startswith(b"HTTP/1.0 200 Internal Server Error"), r[:80])
        self.assertTrue(r.endswith(b"too big"))
        self.assertLess(time.time() - t0, 60)
        self.assertIn("WEBRECV maximum recv size limit exceeded [%d]" % len(big), E.log())
        small = b"type=echo&x=" + b"a" * 1000
        self.assertIn(b"[x:1]", raw(E, MOD, "POST", body=small))


def cookie_of(head):
    m = re.search(r"Set-Cookie: pwMR=([0-9A-F]{14}); Domain=mx.example.test;", head)
    return m.group(1) if m else None


class B_Sessions(unittest.TestCase):
    def login(self, name, pw):
        return split(raw(E, MOD, "POST", body=("type=login&name=%s&passwd=%s" % (name, pw)).encode()))

    def test_login_init_logout(self):
        head, body = self.login("ALICE", "alicepw1")
        self.assertIn("HTTP/1.0 302 move", head)
        self.assertIn("Location: http://mx.example.test:%d%s?type=init" % (E.ports["http"], MOD), head)
        sid = re.search(r"Set-Cookie: pwMR=([0-9A-F]{14}); expires=\w{3}, \d\d-\w{3}-\d{4} [\d:]{8} GMT; "
                        r"Domain=mx.example.test;", head).group(1)
        bucket = "%02x" % (((ord(sid[0]) * 5 + ord(sid[1])) * 5 + ord(sid[2])) * 5 + ord(sid[3]) & 31)
        path = E.path("home/mail/#webrt/%s/%s" % (bucket, sid))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"dexample.test\nualice\ni16777343\np587\nq1000\n")
        with open(E.path("home/mail/example.test/alice/#web/#conf/mailaddr"), "rb") as f:
            self.assertEqual(f.read(), b"alice@example.test")
        head, body = split(raw(E, MOD + "?type=init", headers="Cookie: pwMR=%s\r\n" % sid))
        self.assertIn(b"alice@example.test", body)
        self.assertIn("Set-Cookie: pwMR=%s; Domain=mx.example.test; expires=" % sid, head)
        # Within 600 seconds idle the session stays (a minute inside the
        # limit, so that a slow request cannot cross it), at 601 it ends.
        for idle, alive in ((540, True), (601, False)):
            subprocess.run(["touch", "-d", "@%d" % (time.time() - idle), path], check=True)
            _, body = split(raw(E, MOD + "?type=init", headers="Cookie: pwMR=%s\r\n" % sid))
            self.assertEqual(b"alice@example.test" in body, alive, idle)
            if alive:
                self.assertGreater(os.stat(path).st_mtime, time.time() - 30)
        self.assertFalse(os.path.exists(path))
        head, _ = self.login("alice", "alicepw1")
        sid = re.search(r"pwMR=([0-9A-F]{14})", head).group(1)
        head, body = split(raw(E, MOD + "?type=logout", headers="Cookie: pwMR=%s\r\n" % sid))
        self.assertRegex(head, r"Set-Cookie: pwMR=%s; Domain=mx.example.test; expires=" % sid)
        self.assertIn("\u30ed\u30b0\u30a2\u30a6\u30c8".encode("cp932"), body)
        self.assertIn("127.0.0.1: logout alice@example.test [%s]: COMMAND" % tag(sid), E.log())
        self.assertNotIn(sid, E.log())

    def test_wrong_password_waits_and_forged_cookies_find_nothing(self):
        t0 = time.time()
        head, body = self.login("alice", "wrong")
        self.assertGreaterEqual(time.time() - t0, 1.0)
        self.assertIn("200 Ok", head)
        self.assertIn("\u30d1\u30b9\u30ef\u30fc\u30c9\u304c\u9593\u9055".encode("cp932"), body)
        self.assertIsNone(cookie_of(head))
        store = E.path("home/mail/#webrt")
        before = sorted((p, os.stat(os.path.join(p, n)).st_mtime) for p, _, ns in os.walk(store) for n in ns)
        for forged in ("../../x", "0123456789ABC", "0123456789ABCDE", "FFFFFFFFFFFFFF", "0123456789ABCG"):
            _, body = split(raw(E, MOD + "?type=init", headers="Cookie: pwMR=%s\r\n" % forged))
            self.assertIn(b'NAME="passwd"', body, forged)
        after = sorted((p, os.stat(os.path.join(p, n)).st_mtime) for p, _, ns in os.walk(store) for n in ns)
        self.assertEqual(before, after)
        head, body = self.login("carol", "alicepw1")
        self.assertIn("\u4fdd\u5b88".encode("cp932"), body)   # under maintenance

    def test_source_push_and_error_after_partial_page(self):
        head, body = split(raw(E, MOD + "?type=source"))
        with open(os.path.join(HERE, "html/echo.html"), "rb") as f:
            self.assertEqual(body, f.read())
        self.assertIn("Content-Type: text/plain\r\nContent-Length: %d" % len(body), head)
        head, body = split(raw(E, MOD + "?type=push"))
        self.assertIn("Content-Type: text/html; charset=Shift_JIS", head)
        self.assertTrue(body.startswith(b'<HTML><BODY BGCOLOR="white"'))
        self.assertTrue(body.endswith(b"\x92\x69\x8a\x4b 1</P>\r\n<P>\x92\x69\x8a\x4b 2</P>\r\n</BODY></HTML>"))
        head, body = split(raw(E, MOD + "?type=partial"))
        self.assertIn("200 Ok", head)
        self.assertTrue(body.endswith(b"<P>part of a page</P>\r\n\x83\x47\x83\x89\x81\x5b"), body)


def send_form(e, how, pairs):
    """The form pairs [(name, value)] to the module by GET, urlencoded POST
    or a multipart body; every byte of the reply, split."""
    if how == "multipart":
        data = b"".join(b'--b\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                        % (n.encode(), v.encode("latin-1")) for n, v in pairs) + b"--b--\r\n"
        return split(raw(e, MOD, "POST", headers="Content-Type: multipart/form-data; boundary=b\r\n", body=data))
    q = urllib.parse.urlencode(pairs, quote_via=urllib.parse.quote)
    if how == "get":
        return split(raw(e, MOD + "?" + q))
    return split(raw(e, MOD, "POST", body=q.encode()))


FORMS = ("get", "post", "multipart")


class D_ModuleValues(unittest.TestCase):
    """The template, the cookie and its expiry are the module's: no request
    parameter in any spelling a lookup of them would match reaches them."""

    def test_no_template_from_the_request(self):
        secret = E.path("secret.html")
        with open(secret, "w") as f:
            f.write("SECRET-FILE-TEXT &&type;\n")
        for how in FORMS:
            for name in ("skelton", "SKELTON", "skelton.x", "SKELTON.X", "Skelton.X", "skelton.y", "skelton.x:1"):
                for target in (secret, "/etc/passwd"):
                    head, body = send_form(E, how, [("type", "echo"), (name, target)])
                    case = (how, name, target)
                    self.assertIn("HTTP/1.0 200 Ok", head, case)
                    self.assertNotIn(b"SECRET-FILE-TEXT", body, case)
                    self.assertNotIn(b"root:", body, case)
                    self.assertIn("\u30a8\u30b3\u30fc".encode("cp932"), body, case)   # the echo template
                    self.assertEqual(echo_entries(body), [(b"type:1", b"echo")], case)

    def test_no_header_line_or_session_from_the_request(self):
        hostile = ("ATTACKER\r\nSet-Cookie: admin=1", "0123456789ABCD", "1\r\nX-Injected: 1")
        names = ("cookie", "cookie.x", "COOKIE.X", "cookie.y", "expire.x", "EXPIRE.X")
        for how in FORMS:
            for op in ("echo", "push"):
                for name in names:
                    for value in hostile:
                        head, _ = send_form(E, how, [("type", op), (name, value)])
                        case = (how, op, name, value)
                        self.assertTrue(head.startswith("HTTP/1.0 200 Ok\r\n"), case)
                        self.assertNotIn("Set-Cookie", head, case)
                        self.assertNotIn("admin=1", head, case)
                        self.assertNotIn("X-Injected", head, case)

    def test_login_redirect_sets_only_its_own_session(self):
        for how in FORMS:
            for name, value in (("cookie.x", "ATTACKER\r\nSet-Cookie: admin=1"), ("cookie.x", "0123456789ABCD"),
                                ("COOKIE.Y", "0123456789ABCD"), ("expire.x", "315360000"),
                                ("expire.x", "1\r\nX-Injected: 1")):
                head, _ = send_form(E, how, [(name, value), ("type", "login"), ("name", "alice"),
                                             ("passwd", "alicepw1")])
                case = (how, name, value)
                self.assertIn("HTTP/1.0 302 move", head, case)
                self.assertNotIn("admin=1", head, case)
                self.assertNotIn("X-Injected", head, case)
                cookies = re.findall(r"Set-Cookie: (.*)", head)
                self.assertEqual(len(cookies), 1, case)
                m = re.match(r"pwMR=([0-9A-F]{14}); expires=(\w{3}, \d\d-\w{3}-\d{4} [\d:]{8}) GMT; "
                             r"Domain=mx.example.test;\r?$", cookies[0])
                self.assertIsNotNone(m, (case, cookies))
                self.assertNotEqual(m.group(1), "0123456789ABCD", case)
                expires = calendar.timegm(time.strptime(m.group(2), "%a, %d-%b-%Y %H:%M:%S"))
                self.assertLess(expires, time.time() + 86400, case)   # the module's 600 s, not ten years
                _, body = split(raw(E, MOD + "?type=init", headers="Cookie: pwMR=%s\r\n" % m.group(1)))
                self.assertIn(b"alice@example.test", body, case)


class C_HandOver(unittest.TestCase):
    """A (front.example.test on 127.0.0.2) hands alice over to B
    (store1.example.test on 127.0.0.1): same ports, own roots, directories,
    host names and CA-signed certificates."""

    @classmethod
    def setUpClass(cls):
        cls.B = make_env("store1.example.test", "127.0.0.1", "store1.example.test", {})
        try:
            cls.A = make_env("front.example.test", "127.0.0.2", "store1.example.test", {},
                             ports=dict(cls.B.ports))
        except BaseException:
            cls.B.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.A.close()
        cls.B.close()

    def trust(self, env, cert):
        with open(cert) as src, open(env.path("opt/valmora/mail/servers.pem"), "w") as dst:
            dst.write(src.read())

    def login_on_a(self):
        return split(raw(self.A, MOD, "POST", body=b"type=login&name=alice&passwd=alicepw1", source="127.0.0.2"))

    def test_login_on_a_ends_as_session_on_b(self):
        self.trust(self.A, self.B.path("home/mail/#cert/ssl-crt"))
        head, body = self.login_on_a()
        m = re.search(r"Location: http://store1.example.test:%d%s\?type=tlogin&name=([0-9A-F]{14})"
                      % (self.B.ports["http"], MOD), head)
        self.assertIsNotNone(m, head + body.decode("latin-1") + self.A.log()[-3000:])
        ticket = m.group(1)
        self.assertIsNone(re.search("pwMR=", head), "A makes no session")
        head, _ = split(raw(self.B, MOD + "?type=tlogin&name=" + ticket))
        self.assertIn("Location: http://store1.example.test:%d%s?type=init" % (self.B.ports["http"], MOD), head)
        sid = re.search(r"Set-Cookie: pwMR=([0-9A-F]{14});.* Domain=store1.example.test;", head).group(1)
        _, body = split(raw(self.B, MOD + "?type=init", headers="Cookie: pwMR=%s\r\n" % sid))
        self.assertIn(b"alice@example.test", body)
        r = raw(self.B, MOD + "?type=tlogin&name=" + ticket)
        self.assertTrue(r.startswith(b"HTTP/1.0 200 Internal Server Error"), "a ticket works once")
        # The ticket lines name ticket and session by their tags only (the
        # ticket itself stands in the request line, used up by then).
        log = self.B.log()
        for line in ("send ticket: %s" % tag(ticket), "recv ticket: %s" % tag(ticket),
                     "find_ticket: %s example.test alice" % tag(sid)):
            self.assertIn(line, log)
        self.assertNotIn(sid, log)
        self.assertEqual([l for l in log.splitlines() if ticket in l and re.search(r"num=7[45]\d:", l)], [])

    @unittest.skipUnless(shutil.which("chromium"), "no chromium")
    def test_chromium_follows_by_host_name(self):
        self.trust(self.A, self.B.path("home/mail/#cert/ssl-crt"))
        start = "http://front.example.test:%d%s?type=login&name=alice&passwd=alicepw1" % (self.A.ports["http"], MOD)
        dom = chromium(self.A, start, "MAP front.example.test 127.0.0.2, MAP store1.example.test 127.0.0.1")
        self.assertIn('<p id="who">\u3088\u3046\u3053\u305d alice@example.test \u3055\u3093</p>', dom)
        self.assertIn("<title>\u53d7\u4fe1\u7bb1</title>", dom)

    def test_untrusted_certificate_is_refused(self):
        # Not B's own certificate: another server's, or the one whose key
        # signed B's (trusting it must not let its key vouch for any name).
        for cert in (self.A.path("home/mail/#cert/ssl-crt"), self.B.ca):
            self.trust(self.A, cert)
            head, body = self.login_on_a()
            self.assertIn("200 Internal Server Error", head, cert)
            self.assertEqual(body, b"hand-over failed", cert)
            self.assertIn("TLS with store1.example.test refused", self.A.log())

    def test_ticket_requests_need_tls_and_a_server_address(self):
        data = b"type=tlogin&neme=alice@example.test&passwd=alicepw1&ip=10.0.0.9"
        self.assertEqual(split(raw(self.B, MOD, "POST", body=data))[1], b"<noticket></noticket>")
        r = raw(self.B, MOD, "POST", body=data, tls=True, source="127.0.0.3")
        self.assertEqual(split(r)[1], b"<noticket></noticket>")
        r = raw(self.B, MOD, "POST", body=data, tls=True)
        self.assertRegex(split(r)[1], rb"^<ticket>[0-9A-F]{14}</ticket>$")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
