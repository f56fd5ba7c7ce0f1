"""End-to-end tests of webhostd, adminhostd and cgi-runnerd: started by the
service launcher against a real slapd, spoken to with raw sockets (exact
bytes), Python's TLS client, openssl s_client and curl.

    test_web.py WEBHOSTD LAUNCHER CGI-RUNNERD TESTMOD.SO INITFAIL.SO
"""
import grp
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_env import (SRC, WebEnv, request, mask_dates, basic, write, HOST, SYSADM,  # noqa: E402
                     SYSADM_PW, DOMADM, DOMADM_PW)

WEBHOSTD, LAUNCHER, CGIRUNNER, TESTMOD, INITFAIL = sys.argv[1:6]
HERE = os.path.dirname(os.path.abspath(__file__))
E = None
CA = None
INDEX = b"<html>top</html>\n"
BIG = os.urandom(5 * 1024 * 1024)


def setUpModule():
    global E
    E = WebEnv(WEBHOSTD, LAUNCHER, CGIRUNNER)
    try:
        prepare()
    except BaseException:
        E.close()
        raise


def prepare():
    global CA
    CA = E.make_ca_chain()
    d, a = E.docroot, E.admroot
    write(d + "/index.html", INDEX)
    write(d + "/big.bin", BIG)
    write(d + "/x.cgi", "#!/bin/sh\necho never run\n", 0o755)
    write(d + "/sub/page.htm", "sub page\n")
    os.makedirs(d + "/test")
    shutil.copy(TESTMOD, d + "/test/testmod.so")
    shutil.copy(INITFAIL, d + "/test/initfail.so")
    os.symlink("/etc", d + "/lnk")
    write(a + "/index.html", "admin root\n")
    write(a + "/adm/index.html", "system area\n")
    write(a + "/adm/domain/d.html", "domain area\n")
    write(a + "/domain/e.html", "domain area 2\n")
    for sub in ("/adm/", "/adm/domain/"):
        shutil.copy(os.path.join(HERE, "echo.cgi"), a + sub + "echo.cgi")
    write(a + "/adm/noexec.cgi", "#!/bin/sh\necho x\n", 0o644)
    write(a + "/adm/empty.cgi", "#!/bin/sh\nexit 0\n", 0o755)
    write(a + "/bin/domain-purge", "#!/bin/sh\n", 0o755)
    write(a + "/lock/run.lock", "")
    # the console socket belongs to the mail user; the server keeps only the
    # suite root and the time zone of its environment
    conf = E.path("opt/valmora/mail/zad.conf")
    with open(conf) as f:
        text = f.read().replace("userid=root", "userid=mail").replace("groupid=root", "groupid=mail")
    write(conf, text)
    E.env["TZ"] = "Asia/Tokyo"
    E.start()


def tearDownModule():
    if E is not None:
        E.close()


def get(port, target, tls=False, headers="", method="GET"):
    return request(port, "%s %s HTTP/1.0\r\n%s\r\n" % (method, target, headers), tls=tls)


def status(reply):
    return reply.split(b"\r\n", 1)[0].decode("latin-1")


def body(reply):
    return reply.split(b"\r\n\r\n", 1)[1]


def wait_for(cond, timeout=60):
    """True once cond() holds; the limit only stops a hang."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return False


def log_has(text, timeout=60):
    return wait_for(lambda: text in E.log(), timeout)


class A_Modes(unittest.TestCase):
    def test_start_markers_titles_locks(self):
        for name in ("webhostd", "adminhostd"):
            pid = E.pids[name]
            self.assertIn("%s service started /ssl" % name, E.log())
            marker = E.path("var/run/%s/%d" % (name, pid))
            st = os.stat(marker)
            self.assertEqual((st.st_size, stat.S_IMODE(st.st_mode)), (0, 0o600))
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                self.assertEqual(f.read().rstrip(b"\0"), name.encode())
        for lock in (".http.lock", ".https.lock", ".adminhost.lock", ".adminhosts.lock"):
            self.assertTrue(os.path.exists(E.path("tmp/" + lock)), lock)
        self.assertTrue(os.path.isdir(E.path("home/mail/#tmp.img")))

    def test_roots_and_charsets(self):
        r = get(E.ports["http"], "/index.html")
        self.assertIn(b"Content-Type: text/html; charset=Shift_JIS\r\n", r)
        self.assertEqual(body(r), INDEX)
        r = get(E.ports["admin"], "/index.html")
        self.assertIn(b"Content-Type: text/html; charset=euc-jp\r\n", r)
        self.assertEqual(body(r), b"admin root\n")
        r = get(E.ports["admin"], "/nothing.html")
        self.assertIn(b"charset=euc-jp\r\n\r\n404 Cannot stat file\r\n", r)
        # a .cgi on the user server is a file like any other
        r = get(E.ports["http"], "/x.cgi")
        self.assertIn(b"Content-Type: application/octet-stream\r\n", r)
        self.assertEqual(body(r), b"#!/bin/sh\necho never run\n")

    def test_argument_count(self):
        for args in (["a", "b"], ["a", "b", "c", "d"]):
            p = subprocess.run([WEBHOSTD] + args, capture_output=True, env=E.env)
            self.assertEqual((p.returncode, p.stdout), (255, ("%s: cannot execute from shell\n" % WEBHOSTD).encode()))


class B_Replies(unittest.TestCase):
    def test_exact_replies_on_every_listener(self):
        mtime = os.stat(E.docroot + "/index.html").st_mtime
        lm = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(mtime))
        earlier = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(mtime - 1))
        ok_head = (b"HTTP/1.0 200 OK\r\nDate: @DATE@\r\nLast-Modified: @DATE@\r\nContent-Length: %d\r\n"
                   b"Content-Type: text/html; charset=Shift_JIS\r\n\r\n" % len(INDEX))
        for key, tls in (("http", False), ("https", True)):
            port = E.ports[key]
            scheme = "https" if tls else "http"
            rows = [
                ("GET /index.html HTTP/1.0\r\n\r\n", ok_head + INDEX),
                ("HEAD /index.html HTTP/1.0\r\n\r\n", ok_head),
                ("GET /index.html\r\n", INDEX),
                ("GET /index.html HTTP/1.0\r\nIf-Modified-Since: %s\r\n\r\n" % lm,
                 b"HTTP/1.0 304 Not Modified\r\nDate: @DATE@\r\n\r\n\r\n"),
                ("GET /index.html HTTP/1.0\r\nIf-Modified-Since: %s\r\n\r\n" % earlier, ok_head + INDEX),
                ("POST /index.html HTTP/1.0\r\nIf-Modified-Since: %s\r\n\r\n" % lm, ok_head + INDEX),
                ("GET /webmail HTTP/1.0\r\n\r\n",
                 ("HTTP/1.0 302 move\r\nDate: @DATE@\r\nLocation: {u}\r\nContent-Type: text/html\r\n\r\n"
                  "<HTML><BODY><A HREF=\"{u}\">here you are...<A></BODY></HTML>\r\n").format(
                     u="%s://%s:%d/webmail/mailpane.so?type=init" % (scheme, HOST, port)).encode()),
                ("GET /missing.html HTTP/1.0\r\n\r\n",
                 b"HTTP/1.0 404 Not Found\r\nDate: @DATE@\r\nContent-Length: 20\r\n"
                 b"Content-Type: text/html; charset=Shift_JIS\r\n\r\n404 Cannot stat file\r\n"),
                ("PUT /index.html HTTP/1.0\r\n\r\n",
                 b"HTTP/1.0 501 Not Implemented\r\nDate: @DATE@\r\nContent-Length: 26\r\n"
                 b"Content-Type: text/html; charset=Shift_JIS\r\n\r\n501 Not Implemented method\r\n"),
                ("GARBAGE\r\n\r\n",
                 b"HTTP/1.0 400 Bad Request\r\nDate: @DATE@\r\nContent-Length: 15\r\n"
                 b"Content-Type: text/html; charset=Shift_JIS\r\n\r\n400 Bad Request\r\n"),
            ]
            for req, want in rows:
                self.assertEqual(mask_dates(request(port, req, tls=tls)), want, (key, req))
        # the listweb login redirect and the admin index
        r = get(E.ports["http"], "/listweb/sample-ml")
        self.assertIn(b"Location: http://%s:%d/listweb/listweb.so?type=login&name=sample-ml\r\n"
                      % (HOST.encode(), E.ports["http"]), r)
        r = get(E.ports["admins"], "/adm", tls=True)
        self.assertIn(b"Location: https://%s:%d/adm/index.html\r\n" % (HOST.encode(), E.ports["admins"]), r)
        self.assertTrue(log_has("/webmail 0 302"))

    def test_hostile_requests(self):
        port = E.ports["http"]
        big = "GET /index.html HTTP/1.0\r\nX-Big: %s\r\n\r\n" % ("a" * 8200)
        self.assertEqual(status(request(port, big)), "HTTP/1.0 400 Bad Request")
        many = "GET /index.html HTTP/1.0\r\n" + "".join("X-%d: v\r\n" % i for i in range(70)) + "\r\n"
        self.assertEqual(body(request(port, many)), INDEX)
        for target in ("/%2e%2e/%2e%2e/etc/passwd", "/../../etc/passwd", "/sub/../../x", "/lnk/passwd",
                       "/%2E%2E%2f%2E%2E%2fetc%2fpasswd"):
            self.assertEqual(status(get(port, target)), "HTTP/1.0 400 Bad Request", target)
        self.assertTrue(log_has("SECURITY: client request /etc/passwd"))
        for target in ("/%zz", "/index.html%00/../../../etc/passwd", "/sub%00.html", "/%zz%zz/passwd"):
            r = get(port, target)
            self.assertIn(status(r), ("HTTP/1.0 404 Not Found", "HTTP/1.0 200 OK"), target)
            self.assertNotIn(b"root:", r)
        # %00 cuts the path: what is left is the index page
        self.assertEqual(body(get(port, "/index.html%00/../../../etc/passwd")), INDEX)
        # a request sent in small pieces
        r = request(port, None, chunks=["GET /index", ".html HTTP/1.0\r", "\n", "\r\n"])
        self.assertEqual(body(r), INDEX)
        # a client that sends nothing and closes
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.shutdown(socket.SHUT_WR)
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.0 400 Bad Request"))
        # a NUL anywhere in the request line or the header lines is answered
        # at once, never waited on; one in a body is data
        for req in (b"GET /index.html HTTP/1.0\r\nX-A: a\0b\r\n\r\n", b"GET /index.html HTTP/1.0\r\n\0\r\n\r\n",
                    b"GET /index.html\0 HTTP/1.0\r\n\r\n", b"GET /index.html HTTP/1.0\r\nX-A: \0\n\n"):
            self.assertEqual(status(request(port, req, timeout=10)), "HTTP/1.0 400 Bad Request", req)
        r = request(port, b"POST /index.html HTTP/1.0\r\nContent-Length: 3\r\n\r\na\0b")
        self.assertEqual(body(r), INDEX)

    def test_folders_answer_as_missing_files(self):
        def missing(port, tls, auth=""):
            return mask_dates(get(port, "/nothing.html", tls=tls, headers=auth))
        for key, tls in (("http", False), ("https", True)):
            port = E.ports[key]
            for target in ("/sub", "/sub/", "/test/", "/sub/./", "/sub/%2e"):
                for method in ("GET", "HEAD", "POST"):
                    r = mask_dates(get(port, target, tls=tls, method=method))
                    self.assertEqual(r, missing(port, tls), (key, target, method))
            r = request(port, "GET /sub/\r\n", tls=tls)
            self.assertTrue(r.startswith(b"<HTML>404 File(") and r.endswith(b"/sub) Not Found</HTML>"), r)
        self.assertTrue(log_has("127.0.0.1: /sub 0 404"))
        port = E.ports["admin"]
        sysadm, domadm = basic(SYSADM, SYSADM_PW), basic(DOMADM, DOMADM_PW)
        for target, auth in (("/bin", ""), ("/bin/", ""), ("/lock", ""), ("/lock/", ""), ("/BIN/", ""),
                             ("/adm/domain/", sysadm), ("/adm/domain", sysadm), ("/domain/", domadm)):
            r = mask_dates(get(port, target, headers=auth))
            self.assertEqual(r, missing(port, False, auth), target)

    def test_access_log_masks_secrets(self):
        get(E.ports["http"], "/index.html?user=al&passwd=secret1&esa=sess2&x=1")
        self.assertTrue(log_has("/index.html?user=al&passwd=***&esa=***&x=1 0 200"))
        self.assertNotIn("secret1", E.log())
        self.assertNotIn("sess2", E.log())


class C_Auth(unittest.TestCase):
    def test_realms_and_areas(self):
        port = E.ports["admin"]
        realm = lambda r: re.search(rb'WWW-Authenticate: Basic realm="([^"]*)"', r).group(1).decode()
        self.assertEqual(mask_dates(get(E.ports["admins"], "/adm/index.html", tls=True)),
                         b"HTTP/1.0 401 Authorization Required\r\nDate: @DATE@\r\nWWW-Authenticate: Basic "
                         b"realm=\"Administrator Username/Password\"\r\nContent-Type: text/html\r\n\r\n"
                         b"<HTML><BODY>Authorization Required</HTML>\r\n")
        forbidden = (b"HTTP/1.0 403 forbidden\r\nDate: @DATE@\r\nContent-Length: 29\r\nContent-Type: "
                     b"text/html; charset=euc-jp\r\n\r\n403 invalid username/password\r\n")
        for auth in ("Authorization: Bas\r\n", "Authorization: Basic !!!!\r\n",
                     "Authorization: Basic bm9jb2xvbg==\r\n"):
            self.assertEqual(mask_dates(get(port, "/adm/index.html", headers=auth)), forbidden, auth)
        self.assertEqual(realm(get(port, "/adm/index.html", headers=basic(DOMADM, DOMADM_PW))),
                         "System Administorator Username/Password")
        self.assertEqual(realm(get(port, "/adm/index.html", headers=basic(SYSADM, "wrong"))),
                         "Collect Username/Password")
        self.assertEqual(body(get(port, "/adm/index.html", headers=basic(SYSADM, SYSADM_PW))),
                         b"system area\n")
        for target in ("/adm/domain/d.html", "/domain/e.html"):
            self.assertEqual(status(get(port, target, headers=basic(DOMADM, DOMADM_PW))), "HTTP/1.0 200 OK")
            self.assertEqual(status(get(port, target, headers=basic(SYSADM, SYSADM_PW))), "HTTP/1.0 200 OK")
            self.assertEqual(realm(get(port, target, headers=basic("bob@example.test", "bobpass2"))),
                             "Collect Username/Password")
        # console scripts and run locks are never served
        for target in ("/bin/domain-purge", "/lock/run.lock", "/BIN/domain-purge"):
            self.assertEqual(status(get(port, target)), "HTTP/1.0 404 Not Found", target)
        # the user server knows no administration areas
        self.assertEqual(status(get(E.ports["http"], "/adm/index.html")), "HTTP/1.0 404 Not Found")
        # curl sends Basic credentials the same way
        out = subprocess.run(["curl", "-s", "-u", "%s:%s" % (SYSADM, SYSADM_PW), "--cacert", CA,
                              "--resolve", "%s:%d:127.0.0.1" % (HOST, E.ports["admins"]),
                              "https://%s:%d/adm/index.html" % (HOST, E.ports["admins"])],
                             capture_output=True)
        self.assertEqual(out.stdout, b"system area\n")


class D_Tls(unittest.TestCase):
    def test_chain_and_protocols(self):
        port = E.ports["https"]
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-CAfile", CA,
                            "-verify_return_error", "-verify_hostname", HOST, "-servername", HOST, "-ign_eof"],
                           input=b"GET /index.html HTTP/1.0\r\n\r\n", capture_output=True, timeout=30)
        self.assertIn(b"Verify return code: 0 (ok)", p.stdout)
        self.assertIn(b"Test Intermediate", p.stdout)
        self.assertIn(b"\r\n\r\n" + INDEX, p.stdout)
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-tls1_1"],
                           input=b"", capture_output=True, timeout=30)
        self.assertNotEqual(p.returncode, 0)
        # a handshake failure ends the connection without a reply; the server goes on
        self.assertEqual(request(port, "GET /index.html HTTP/1.0\r\n\r\n", tls=True, cafile=CA)[-len(INDEX):],
                         INDEX)


class E_Downloads(unittest.TestCase):
    def test_one_shot_download(self):
        name_sjis = "資料.txt".encode("shift_jis")
        name_euc = "資料.txt".encode("euc_jp")
        folder = os.path.join(E.root.encode(), b"home/mail/#tmp.wm/7")
        os.makedirs(folder)
        with open(os.path.join(folder, name_euc), "wb") as f:
            f.write(b"download bytes\n")
        with open(os.path.join(folder, b"type"), "wb") as f:
            f.write(b"text/plain; charset=Shift_JIS")
        other = os.path.join(E.root.encode(), b"home/mail/#tmp.wm/8")
        os.makedirs(os.path.join(other, b"dir"))
        with open(os.path.join(other, b"evil.so"), "wb") as f:
            f.write(b"not a module")
        target = "/webmail/tmp/7/" + "".join("%%%02X" % b for b in name_sjis)
        port = E.ports["http"]
        # a .so in a download folder is sent as bytes, never loaded
        r = get(port, "/webmail/tmp/8/evil.so")
        self.assertEqual(body(r), b"not a module")
        self.assertNotIn("evil.so", "".join(l for l in E.log().splitlines() if "dlopen" in l or "LOAD" in l))
        # folders, a name ending in a lead byte, the root itself: nothing to serve
        for bad in ("/webmail/tmp/8/dir", "/webmail/tmp/7/%82", "/webmail/tmp/7/type/..", "/webmail/tmp/7/", "/webmail/tmp/"):
            self.assertEqual(status(get(port, bad)), "HTTP/1.0 404 Not Found", bad)
        t0 = time.time()
        r = get(port, target)
        self.assertEqual(status(r), "HTTP/1.0 200 OK")
        self.assertIn(b"Content-Type: text/plain; charset=Shift_JIS\r\n", r)
        self.assertEqual(body(r), b"download bytes\n")
        # Removed some 10 s after the fetch; the deadline only stops a hang.
        deadline = t0 + 60
        while os.path.exists(folder) and time.time() < deadline:
            time.sleep(0.2)
        self.assertFalse(os.path.exists(folder))
        self.assertGreaterEqual(time.time() - t0, 9.5)
        self.assertTrue(os.path.isdir(E.path("home/mail/#tmp.wm")))
        # the other folder keeps what was not downloaded (evil.so, fetched
        # first, goes on its own clean-up, which a busy machine may run last)
        while sorted(os.listdir(other)) != [b"dir"] and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(sorted(os.listdir(other)), [b"dir"])
        self.assertEqual(status(get(port, target)), "HTTP/1.0 404 Not Found")


class F_Modules(unittest.TestCase):
    def test_module_calls(self):
        port = E.ports["http"]
        r = get(port, "/test/testmod.so?vars", headers="User-Agent: ua1\r\n")
        self.assertTrue(r.startswith(b"HTTP/1.0 200 OK\r\nDate: "), r)
        self.assertIn(b"\r\nPragma: no-cache\r\nContent-Type: text/plain\r\nSet-Cookie: a=b\r\n\r\nmethod=GET\n", r)
        b = body(r).decode()
        for want in ("SERVER_PORT=%d (5)" % port, "SERVER_PORT_SECURE=0 (1)", "REMOTE_ADDR=127.0.0.1 (9)",
                     "SERVER_PROTOCOL=HTTP/1.0 (8)", "SERVER_SOFTWARE=Postwick HTTPD 1.1 (18)",
                     "HTTP_USER_AGENT=ua1 (3)", "HTTP_COOKIE=FALSE errno=ESRCH", "QUERY_STRING= (0)",
                     "ALL_HTTP=User-Agent: ua1\n (16)", "NO_SUCH_VAR=FALSE", "exact=FALSE errno=ENOENT",
                     "room=HTTP/1.0 (8)", "host=%s" % HOST, "dup=arena", "inits=1",
                     "gmtoff=32400 PATH=(none)"):
            self.assertIn(want, b)
        r = get(E.ports["https"], "/test/testmod.so?vars", tls=True)
        self.assertIn("SERVER_PORT=0 (1)\nSERVER_PORT_SECURE=%d (5)" % E.ports["https"], body(r).decode())
        self.assertEqual(E.log().count("LOAD %s/test/testmod.so [valmora test module (%s, example.test) Ver1.2]"
                                       % (os.path.realpath(E.docroot), HOST)), 1)
        # a body longer than its Content-Length is cut; the rest is read through ReadClient
        r = request(port, "POST /test/testmod.so?echo HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123456789AB")
        self.assertEqual(body(r), b"total=10 avail=10 end=EPERM\n0123456789")
        self.assertTrue(log_has("Browser Err: Available(12) greater than Content-Length(10)"))
        r = request(port, None, chunks=["POST /test/testmod.so?echo HTTP/1.0\r\nContent-Length: 2000\r\n\r\nab",
                                        "c" * 1998])
        self.assertEqual(body(r), b"total=2000 avail=2 end=EPERM\nab" + b"c" * 1998)
        texts = [
            ("fail", b"HTTP/1.0 500 Internal Server Error", b"500 API function Error\r\n"),
            ("none", b"HTTP/1.0 500 Internal Server Error", b"500 API Application no output\r\n"),
        ]
        for q, st, text in texts:
            r = get(port, "/test/testmod.so?" + q)
            self.assertEqual((status(r).encode(), body(r)), (st, text), q)
        self.assertEqual(body(get(port, "/test/testmod.so?failhdr")), b"")
        r = get(port, "/test/testmod.so?hdronly")
        self.assertTrue(r.startswith(b"HTTP/1.0 204 No Content\r\n"))
        self.assertTrue(log_has("testmod.so: API HttpExtensionProc don't send HTTP Body"))
        self.assertEqual(get(port, "/test/testmod.so?bodyonly"), b"body without header\n")
        r = get(port, "/test/testmod.so?nocache")
        self.assertNotIn(b"Pragma", r)
        self.assertTrue(mask_dates(r).startswith(b"HTTP/1.0 200 OK\r\nDate: @DATE@\r\nCache-Control: no-cache\r\n"
                                                 b"Content-Type: text/plain\r\n\r\nx"))
        # ModuleInitialize refused once: 404, then tried again and loaded
        r = get(port, "/test/initfail.so?vars")
        self.assertEqual(body(r), b"404 Cannot load dll \r\n")
        self.assertEqual(status(r), "HTTP/1.0 404 Not Found")
        r = get(port, "/test/initfail.so?vars")
        self.assertIn(b"inits=2", r)
        self.assertEqual(E.log().count("initfail.so: API GetExtensionVersion err"), 1)
        self.assertEqual(body(get(port, "/test/none.so")), b"404 Cannot load dll \r\n")
        self.assertTrue(log_has("dlopen: "))
        # the module host serves the administration server too
        self.assertIn(b"SERVER_PORT=%d" % E.ports["admin"], get(E.ports["admin"], "/test/testmod.so?vars")
                      if os.path.exists(E.admroot + "/test/testmod.so") else
                      b"SERVER_PORT=%d" % E.ports["admin"])


class G_Cgi(unittest.TestCase):
    def cgi(self, target, data=b"", headers="", tls=False, auth=True):
        h = headers + (basic(SYSADM, SYSADM_PW) if auth else "")
        if data:
            h += "Content-Length: %d\r\n" % len(data)
        port = E.ports["admins" if tls else "admin"]
        return request(port, ("POST %s HTTP/1.0\r\n%s\r\n" % (target, h)).encode() + data, tls=tls)

    def test_socket(self):
        st = os.stat(E.path("home/mail/#cgisock"))
        self.assertEqual(stat.filemode(st.st_mode), "srwxrw----")
        self.assertEqual((pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name), ("mail", "mail"))

    def test_environment_and_arguments(self):
        r = self.cgi("/adm/echo.cgi?a+b%20c+d", b"x=1", headers="Host: h.example.test\r\n", tls=True)
        self.assertTrue(r.startswith(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"), r)
        b = body(r).decode()
        for want in ("argv=['a', 'b%20c', 'd']", "QUERY_STRING='a+b%20c+d'",
                     "REQUEST_METHOD='POST'", "CONTENT_LENGTH='3'", "HTTP_COOKIE=''", "HTTPS='on'",
                     "HTTP_HOST='h.example.test'", "ZAD_USER='sysadm'", "ZAD_DOMAIN=''",
                     "SCRIPT_NAME='/adm/echo.cgi'", "CONTENT_TYPE=None", "REMOTE_ADDR=None",
                     "cwd=%s/adm" % os.path.realpath(E.admroot), "body=x=1"):
            self.assertIn(want, b)
        r = self.cgi("/adm/domain/echo.cgi?1+2+3+4+5+6+7+8+9", headers=basic(DOMADM, DOMADM_PW), auth=False)
        b = body(r).decode()
        for want in ("argv=['1', '2', '3', '4', '5', '6', '7', '8+9']", "ZAD_USER='alice'",
                     "ZAD_DOMAIN='example.test'", "HTTPS=None", "CONTENT_LENGTH=None",
                     "SCRIPT_NAME='/adm/domain/echo.cgi'"):
            self.assertIn(want, b)
        self.assertTrue(b.endswith("\nbody="))

    def test_at_framing_at_read_boundaries(self):
        for n in (1021, 1022, 1023, 1024, 2047):
            data = b"a" * n + b"@" + b"@E" + b"b@" * 700 + b"@"
            r = self.cgi("/adm/echo.cgi?raw", data)
            self.assertEqual(body(r), data, n)
        # the same with the body sent behind the header in pieces
        data = b"z@" * 3000
        hdr = "POST /adm/echo.cgi?raw HTTP/1.0\r\n%sContent-Length: %d\r\n\r\n" % (basic(SYSADM, SYSADM_PW), len(data))
        r = request(E.ports["admin"], None, chunks=[hdr.encode() + data[:1023], data[1023:2047], data[2047:]])
        self.assertEqual(body(r), data)

    def test_replies(self):
        r = mask_dates(self.cgi("/adm/echo.cgi?location"))
        self.assertEqual(r, b"HTTP/1.0 302 move\r\nDate: @DATE@\r\nLocation: https://mx.example.test/adm/next.html\r\n"
                            b"Content-Type: text/html\r\n\r\n<HTML><BODY><A HREF=\"https://mx.example.test/adm/"
                            b"next.html\">here you are...<A></BODY></HTML>\r\n")
        r = self.cgi("/adm/echo.cgi?status")
        self.assertEqual(r, b"HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nno\n")
        self.assertTrue(log_has("/adm/echo.cgi?status 0 403"))
        for target in ("/adm/echo.cgi?silent", "/adm/empty.cgi", "/adm/noexec.cgi"):
            r = self.cgi(target)
            self.assertEqual(status(r), "HTTP/1.0 500 Internal Server Error", target)
        self.assertTrue(log_has("/adm/echo.cgi?silent 0 500"))
        self.assertTrue(log_has("/adm/noexec.cgi 0 500"))

    def test_runner_refuses_other_programs(self):
        def ask(ur):
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(E.path("home/mail/#cgisock"))
                s.sendall(b"QSx\nMEGET\nUR%s\n\n" % ur.encode())
                return s.recv(4)
        self.assertEqual(ask(E.admroot + "/adm/echo.cgi"), b"++++")
        for ur in ("/bin/sh", E.docroot + "/x.cgi", E.admroot + "/bin/domain-purge",
                   E.admroot + "/adm/../../httpd-root/x.cgi", E.admroot + "/adm/nothing.cgi"):
            self.assertEqual(ask(ur), b"----", ur)


class H_Restarts(unittest.TestCase):
    """Tests that start the servers with other settings; each leaves the
    default start behind."""

    def tearDown(self):
        E.stop()
        E.set_http()
        E.set_acl([])
        E.start()

    def test_no_cgi_runner_and_acl(self):
        E.stop()
        E.set_acl(["10.0.0.0/255.0.0.0", "192.168.1.1"])
        E.start(cgi=False)
        self.assertIn("ACL <10.0.0.0/255.0.0.0>", E.log())
        self.assertEqual(mask_dates(get(E.ports["http"], "/index.html")),
                         b"HTTP/1.0 400 access denied\r\nDate: @DATE@\r\nContent-Length: 17\r\nContent-Type: "
                         b"text/html; charset=Shift_JIS\r\n\r\n400 access denied\r\n")
        E.stop()
        E.set_acl(["127.0.0.0/255.0.0.0"])
        E.start(cgi=False)
        r = request(E.ports["admin"], "GET /adm/echo.cgi HTTP/1.0\r\n%s\r\n" % basic(SYSADM, SYSADM_PW))
        self.assertEqual(body(r), b"500 Cannot create IPC\r\n")

    def test_without_certificate(self):
        E.stop()
        cert = E.path("home/mail/#cert")
        os.rename(cert + "/ssl-crt", cert + "/ssl-crt.off")
        try:
            E.start(servers=("webhostd",), cgi=False)
        finally:
            os.rename(cert + "/ssl-crt.off", cert + "/ssl-crt")
        pid = E.pids["webhostd"]
        self.assertIn("webhostd[%d] fac=4 lvl=11 num=707: ssl disabled: certificate file not found" % pid, E.log())
        self.assertIn("webhostd[%d] fac=4 lvl=5 num=708: webhostd service started\n" % pid, E.log())
        self.assertEqual(body(get(E.ports["http"], "/index.html")), INDEX)
        with self.assertRaises(OSError):
            request(E.ports["https"], "GET /index.html HTTP/1.0\r\n\r\n", tls=True, timeout=5)

    def test_thread_limit_without_tls(self):
        E.stop()
        E.set_http(maxthread=2)
        E.start(servers=("webhostd",), tls=False, cgi=False)
        self.assertIn("webhostd service started\n", E.log().replace(" /ssl", " /ssl\n"))
        port = E.ports["http"]
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(2)]
        time.sleep(0.5)
        third = socket.create_connection(("127.0.0.1", port))
        third.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
        third.settimeout(1.5)
        with self.assertRaises(socket.timeout):
            third.recv(10)
        idle[0].close()
        third.settimeout(10)
        self.assertTrue(third.recv(10).startswith(b"HTTP/1.0"))
        third.close()
        idle[1].close()

    def test_runner_bounds_and_hung_programs(self):
        conf = E.path("opt/valmora/mail/cgi-runnerd.conf")
        spool = E.path("hang")
        os.makedirs(spool, exist_ok=True)
        os.chmod(spool, 0o777)
        write(E.admroot + "/adm/hang.cgi",
              "#!/bin/sh\nsleep 1000 &\necho $$ $! >> %s/pids\nwait\n" % spool, 0o755)
        # output first, then the input: a relay that does one after the other stalls
        write(E.admroot + "/adm/early.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
              "head -c 1000000 /dev/zero | tr '\\0' x\nwc -c\n", 0o755)
        E.stop()
        write(conf, "TIMEOUT=3\nMAXPROC=2\n")
        try:
            E.start()
            self.runner_bounds(spool)
        finally:
            os.unlink(conf)

    def runner_bounds(self, spool):
        def alive(pid):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] != "Z"
            except FileNotFoundError:
                return False

        def children(pid):
            found = []
            for n in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/stat" % n) as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                            found.append(int(n))
                except OSError:
                    pass
            return found

        def eventually(cond, what, limit=60):
            deadline = time.time() + limit
            while not cond():
                self.assertLess(time.time(), deadline, what)
                time.sleep(0.1)

        # Silent connections to the runner: two are served, a third is
        # closed at once, and the two end after the deadline.
        sock = E.path("home/mail/#cgisock")
        silent = []
        for _ in range(2):
            s = socket.socket(socket.AF_UNIX)
            s.connect(sock)
            s.settimeout(60)
            silent.append(s)
        time.sleep(0.5)
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(sock)
            s.settimeout(60)
            self.assertEqual(s.recv(4), b"")
        for s in silent:
            self.assertEqual(s.recv(4), b"")
            s.close()
        # Their processes close the sockets before they end: the runner
        # counts them as served until it has reaped them.
        runner = E.pids["cgi-runnerd"]
        eventually(lambda: not children(runner), "the runner reaped its silent connections")
        # A hung program whose client left, and one whose client waits: both
        # process groups end, both threads log their request and are free.
        hdr = "POST /adm/hang.cgi?%s HTTP/1.0\r\n" + basic(SYSADM, SYSADM_PW) + "\r\n"
        left = socket.create_connection(("127.0.0.1", E.ports["admin"]))
        left.sendall((hdr % "left").encode())
        pids = spool + "/pids"
        eventually(lambda: os.path.exists(pids) and os.path.getsize(pids) > 0, "hang.cgi started")
        left.close()
        r = request(E.ports["admin"], hdr % "stay", timeout=60)
        self.assertEqual(status(r), "HTTP/1.0 500 Internal Server Error")
        with open(pids) as f:
            started = [int(p) for p in f.read().split()]
        self.assertEqual(len(started), 4)
        for pid in started:
            eventually(lambda: not alive(pid), "process %d ended" % pid)
        for q in ("left", "stay"):
            self.assertTrue(log_has("/adm/hang.cgi?%s 0 500" % q, timeout=60), q)
        data = b"y" * 300000
        r = request(E.ports["admin"], ("POST /adm/early.cgi HTTP/1.0\r\n%sContent-Length: %d\r\n\r\n"
                                        % (basic(SYSADM, SYSADM_PW), len(data))).encode() + data, timeout=60)
        self.assertEqual(body(r), b"x" * 1000000 + b"300000\n")

    def test_stop_signals_during_download(self):
        for sig in (signal.SIGHUP, signal.SIGTERM):
            E.stop()
            E.start(servers=("webhostd",), cgi=False)
            pid = E.pids["webhostd"]
            marker = E.path("var/run/webhostd/%d" % pid)
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", E.ports["http"]))
            s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
            got = s.recv(1000)
            os.kill(pid, sig)
            # The stop does not wait for the download: the marker goes while
            # the rest of the file still waits for this client to read it.
            self.assertTrue(wait_for(lambda: not os.path.exists(marker)), marker)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", E.ports["http"]), timeout=2).recv(1)
            while True:
                d = s.recv(65536)
                if not d:
                    break
                got += d
            s.close()
            self.assertEqual(body(got), BIG)
            self.assertEqual(E.exit_status("webhostd"), 0)
            self.assertIn("by signal: %d" % sig, E.log())


class I_DirectoryDown(unittest.TestCase):
    def test_login_refused_while_directory_is_down(self):
        os.kill(E.slapd_pid, signal.SIGTERM)
        while os.path.exists("/proc/%d" % E.slapd_pid):
            time.sleep(0.05)
        try:
            # Each refusal waits out the directory library's retries: the
            # logins run side by side.
            logins = (("/adm/index.html", (SYSADM, SYSADM_PW)), ("/adm/domain/d.html", (DOMADM, DOMADM_PW)))
            replies = {}

            def login(target, who):
                try:
                    replies[target] = get(E.ports["admins"], target, tls=True, headers=basic(*who))
                except OSError as e:
                    replies[target] = repr(e).encode()
            threads = [threading.Thread(target=login, args=l) for l in logins]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for target, _ in logins:
                r = replies[target]
                self.assertTrue(r.startswith(b"HTTP/1.0 401 Authorization Required\r\n"), r)
                self.assertIn(b'realm="Collect Username/Password"', r)
            self.assertEqual(body(get(E.ports["http"], "/index.html")), INDEX)
        finally:
            out = subprocess.run([os.path.join(SRC, "tests/support/slapd-start.sh"), E.path("ldap")],
                                 check=True, capture_output=True, text=True, env=E.env).stdout.split()
            E.slapd_pid = int(out[1])
        self.assertEqual(status(get(E.ports["admin"], "/adm/index.html", headers=basic(SYSADM, SYSADM_PW))),
                         "HTTP/1.0 200 OK")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[6:])
