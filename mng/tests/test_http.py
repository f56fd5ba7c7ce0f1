"""End-to-end tests of console-http, console-pop and console-imap: the
programs under a clean environment (env -i) against a real slapd, on the
suite of test_smtp.py (slapd, the command gate cs1 in a network namespace
of its own).  The service buttons run the console script, the gate and the
launcher of cs1, where webhostd and the POP and IMAP stand-ins read what
the pages wrote; a second address of this side (10.99.1.3) is the client
outside the access lists.

    unshare -n -m test_http.py BUILD_DIR
"""
import os
import re
import signal
import socket
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_smtp as T  # noqa: E402
from test_smtp import euc, cgi, post, token, entry, dump, BAD_TOKEN, D  # noqa: E402

CS1 = T.CS1
INSIDE, OUTSIDE = "10.99.1.1", "10.99.1.3"
SERVICES = ("webhostd", "popd", "imapd")
HTTP_NAMES = ["port", "sport", "backlog", "timeout", "manage_port", "https_port", "process",
              "thread", "loglevel"]
HTTP_ATTRS = ["Port", "Sport", "Backlog", "Timeout", "AdminPort", "AdminSslPort", "Process",
              "MaxThread", "Loglevel"]
SYSADM_ONLY = euc("この操作はシステム管理者のみ実行できます。")


def setUpModule():
    T.setUpModule()
    cs1 = T.ENV.gates["cs1"].root
    os.makedirs(cs1 + "/opt/valmora/mail/httpd-root", exist_ok=True)
    with open(cs1 + "/opt/valmora/mail/httpd-root/hello.html", "w") as f:
        f.write("hello\n")
    os.makedirs(cs1 + "/var/run/webhostd", exist_ok=True)
    svc = cs1 + "/opt/valmora/mail/svc/"
    with open(svc + "webhostd.base", "w") as f:
        f.write("address = %s\nstop_timeout = 10\n[webhostd]\nprogram = %s/webhostd/webhostd\n"
                "port = 80\ntls_port = 443\n" % (CS1, T.BUILD))
    for name in ("popd", "imapd"):
        with open(svc + name + ".base", "w") as f:
            f.write("address = %s\nstop_timeout = 10\n[%s]\nprogram = %s/platform/popimapd/popimapd\n"
                    "port = 110\ntls_port = 995\n" % (CS1, name, T.BUILD))


def tearDownModule():
    if T.ENV:
        for name in SERVICES:
            try:
                with open(T.ENV.gates["cs1"].root + "/opt/valmora/mail/svc/%s.pid" % name) as f:
                    os.kill(int(f.read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
    T.tearDownModule()


def cs1_log():
    try:
        with open(T.ENV.gates["cs1"].root + "/opt/valmora/mail/log/svclog.log", "rb") as f:
            return f.read().decode("latin-1")
    except FileNotFoundError:
        return ""


def http_get(port, source=None, path="/hello.html"):
    s = socket.create_connection((CS1, port), timeout=60,
                                 source_address=(source, 0) if source else None)
    s.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
    out = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
    s.close()
    return out


def greeting(port, source):
    """The first line the server says and its answer to the end of the
    session."""
    s = socket.create_connection((CS1, port), timeout=60, source_address=(source, 0))
    f = s.makefile("rb")
    first = f.readline()
    if first.startswith(b"+OK"):
        s.sendall(b"QUIT\r\n")
        f.readline()
    elif first.startswith(b"* OK"):
        s.sendall(b"a1 LOGOUT\r\n")
        f.readline()
        f.readline()
    f.close()
    s.close()
    return first


def refused(port):
    try:
        socket.create_connection((CS1, port), timeout=30).close()
    except OSError:
        return True
    return False


class Http(unittest.TestCase):
    P = "console-http"

    def service(self, op):
        return cgi(self.P, [("action", "http_service_" + op)] +
                   ([] if op == "stat" else [("mgtoken", token())]))

    def settings(self, **kw):
        vals = dict(port="8080", sport="8443", backlog="128", timeout="3600", manage_port="50080",
                    https_port="50443", process="4", thread="250", loglevel="10")
        vals.update(kw)
        page = post(self.P, [("action", "http_modify")] + [(n, vals[n]) for n in HTTP_NAMES])
        self.assertIn(euc("サービス（webhostd）の再起動後に有効になります。"), page)

    def stored_http(self):
        e = entry("ou=Http Config")
        return [e.get("pwkHttp" + a, [""])[0] for a in HTTP_ATTRS]

    def test_1_settings_and_modules(self):
        page = post(self.P, [("action", "http_modify")] + [(n, "") for n in HTTP_NAMES])
        self.assertIn(euc("設定が完了しました。"), page)
        self.assertEqual(self.stored_http(), ["80", "443", "128", "3600", "50080", "50443", "4", "250", "10"])
        page = cgi(self.P, [("action", "http")])
        self.assertIn(euc("HTTPサーバ詳細"), page)
        self.assertIn(b'NAME="manage_port" SIZE=10 VALUE="50080"', page)
        self.assertIn(b'location = "adminhostd_reup.cgi"', page)
        # The module settings, each with its defaults and its result text.
        for pairs, base, want, service in (
                ([("action", "webmailconf_modify"), ("timeout", ""), ("loglevel", "12"),
                  ("smtphost", "smtp.example.test")],
                 "ou=Webmail Config", {"pwkWebmailTimeout": ["3600"], "pwkWebmailLoglevel": ["12"],
                                       "pwkHost": ["smtp.example.test"]}, "webhostd"),
                ([("action", "userconfconf_modify"), ("timeout", "600"), ("loglevel", "")],
                 "ou=Userconf Config", {"pwkUserconfTimeout": ["600"], "pwkUserconfLoglevel": ["10"]},
                 "webhostd"),
                ([("action", "stashwebconf_modify"), ("timeout", "700"), ("loglevel", "11")],
                 "ou=Stashweb Config", {"pwkStashwebTimeout": ["700"], "pwkStashwebLoglevel": ["11"]},
                 "adminhostd"),
                ([("action", "mllogconf_modify"), ("loglevel", "")], "ou=Mllog Config",
                 {"pwkMllogLoglevel": ["10"]}, "webhostd")):
            page = post(self.P, pairs)
            self.assertIn(euc("サービス（%s）の再起動後に有効になります。" % service), page, pairs)
            e = entry(base)
            for k, v in want.items():
                self.assertEqual(e.get(k), v, (base, k))
        page = cgi(self.P, [("action", "http")])
        self.assertIn(b'NAME="smtphost" SIZE=50 VALUE="smtp.example.test"', page)
        # An empty sending host deletes the stored one.
        post(self.P, [("action", "webmailconf_modify"), ("timeout", "60"), ("loglevel", "10"),
                      ("smtphost", "")])
        self.assertNotIn("pwkHost", entry("ou=Webmail Config"))
        # The access list: line ends and blank lines go, the lines stay.
        post(self.P, [("action", "a_http_modify"), ("client", "\r\n192.168.0.0/255.255.0.0\r\n\r\n10.0.0.1\r\n")])
        self.assertEqual(entry("cn=http,ou=Access Config")["pwkClient"], ["192.168.0.0/255.255.0.0", "10.0.0.1"])
        page = cgi(self.P, [("action", "http")])
        self.assertIn(b"192.168.0.0/255.255.0.0\n10.0.0.1</TEXTAREA>", page)
        post(self.P, [("action", "a_http_modify"), ("client", "")])
        self.assertNotIn("pwkClient", entry("cn=http,ou=Access Config"))
        # A list the directory will not give: the read error, no box a save
        # would store as the list that admits every client.
        with T.unreadable_access_list("http", "10.0.0.1"):
            page = cgi(self.P, [("action", "http")])
            self.assertIn(euc("アクセス設定情報（http）検索エラー。"), page)
            self.assertNotIn(b"TEXTAREA", page)
        post(self.P, [("action", "a_http_modify"), ("client", "")])

    def test_2_refusals_change_nothing(self):
        http = [("action", "http_modify")]
        rows = [
            (http + [("port", "65536")], "ポート番号の入力エラーです。"),
            (http + [("port", "x)(uid=*")], "ポート番号の入力エラーです。"),
            (http + [("port", "80"), ("sport", "1;id")], "SSL通信ポート番号の入力エラーです。"),
            (http + [("port", ""), ("sport", ""), ("backlog", "0")], "バックログの入力エラーです。"),
            (http + [("port", ""), ("sport", ""), ("backlog", ""), ("timeout", "1\r\n2")],
             "HTTP受信タイマの入力エラーです。"),
            # Administration ports beyond 65535 would leave adminhostd unable to start.
            (http + [("port", ""), ("sport", ""), ("backlog", ""), ("timeout", ""), ("manage_port", "65536")],
             "管理用HTTPポートの入力エラーです。"),
            (http + [("port", ""), ("sport", ""), ("backlog", ""), ("timeout", ""), ("manage_port", ""),
                     ("https_port", "999999999")], "管理用HTTPSポートの入力エラーです。"),
            (http + [(n, "") for n in HTTP_NAMES[:6]] + [("process", "-1")], "プロセス数の入力エラーです。"),
            (http + [(n, "") for n in HTTP_NAMES[:7]] + [("thread", "0")], "最大スレッド数の入力エラーです。"),
            (http + [(n, "") for n in HTTP_NAMES[:8]] + [("loglevel", "1000000000")], "ログレベルの入力エラーです。"),
            ([("action", "webmailconf_modify"), ("timeout", "0")], "WEBMAIL通信監視タイマの入力エラーです。"),
            ([("action", "webmailconf_modify"), ("timeout", ""), ("loglevel", "0")], "ログレベルの入力エラーです。"),
            ([("action", "webmailconf_modify"), ("timeout", ""), ("loglevel", ""),
              ("smtphost", "smtp.test\r\nRCPT TO:<x@y>")], "メール送信ホストの入力エラーです。"),
            ([("action", "webmailconf_modify"), ("timeout", ""), ("loglevel", ""),
              ("smtphost", b"\x8e")], "メール送信ホストの入力文字エラーです。"),
            ([("action", "webmailconf_modify"), ("timeout", ""), ("loglevel", ""),
              ("smtphost", b"\x83\x5c")], "メール送信ホストの入力文字エラーです。"),
            ([("action", "webmailconf_modify"), ("timeout", ""), ("loglevel", ""), ("smtphost", "h" * 256)],
             "メール送信ホストの入力エラーです。"),
            ([("action", "userconfconf_modify"), ("timeout", "../1")], "ユーザ設定通信監視タイマの入力エラーです。"),
            ([("action", "stashwebconf_modify"), ("timeout", "$(id)")],
             "メールボックス管理通信監視タイマの入力エラーです。"),
            ([("action", "mllogconf_modify"), ("loglevel", "0")], "ログレベルの入力エラーです。"),
        ]
        for value in ("10.0.0.0/8", "x)(uid=*", ",ou=x", "..", "10.0.0.1;id", "10.0.0.1\r\n10.0.0.256",
                      "10.0.0.1\r\n" * 60, "0" * 600 + "1.2.3.4", "0" * 505 + "1.2.3.4\r\n10.0.0.1",
                      b"\xa4\xa2", b"\x8e"):
            rows.append(([("action", "a_http_modify"), ("client", value)], "ネットワーク情報の入力エラーです。"))
        # One picture of the directory before and after the whole table: a
        # request that wrote anything would show in it.
        before = dump()
        pages = T.refused([(self.P, pairs) for pairs, _ in rows])
        for (pairs, msg), page in zip(rows, pages):
            self.assertIn(euc(msg), page, pairs)
        self.assertEqual(dump(), before)
        # Every number of every page with the hostile values of the SMTP
        # pages' table; ports also one past the last.
        labels = ["ポート番号", "SSL通信ポート番号", "バックログ", "HTTP受信タイマ", "管理用HTTPポート",
                  "管理用HTTPSポート", "プロセス数", "最大スレッド数", "ログレベル"]
        forms = [(self.P, [("action", "http_modify")] + [(n, "") for n in HTTP_NAMES],
                  dict(zip(HTTP_NAMES, labels)), {"port", "sport", "manage_port", "https_port"})]
        for action, timer in (("webmailconf_modify", "WEBMAIL通信監視タイマ"),
                              ("userconfconf_modify", "ユーザ設定通信監視タイマ"),
                              ("stashwebconf_modify", "メールボックス管理通信監視タイマ")):
            forms.append((self.P, [("action", action), ("timeout", ""), ("loglevel", "")],
                          {"timeout": timer, "loglevel": "ログレベル"}, set()))
        forms.append((self.P, [("action", "mllogconf_modify"), ("loglevel", "")],
                      {"loglevel": "ログレベル"}, set()))
        names = ["port", "ssl_port", "back_log", "time_out", "auth_time_out", "process", "thread",
                 "loglevel"]
        labels = ["ポート番号", "ssl通信ポート番号", "バックログ", "無通信監視タイマ", "認証完了無通信監視タイマ",
                  "プロセス数", "最大スレッド数", "ログレベル"]
        for prog, p in (("console-pop", "pop"), ("console-imap", "imap")):
            forms.append((prog, [("action", p + "_modify")] + [(n, "") for n in names],
                          dict(zip(names, labels)), {"port", "ssl_port"}))
        table = []
        for prog, base, fields, ports in forms:
            for name, label in fields.items():
                for v in T.HOSTILE_NUMBERS + ([b"65536"] if name in ports else [b"1000000000"]):
                    table.append((prog, T.replaced(base, name, v), label + "の入力エラーです。"))
        host = [("action", "webmailconf_modify"), ("timeout", ""), ("loglevel", "")]
        for v in T.CTRL + [b"h" * 256]:
            table.append((self.P, host + [("smtphost", v)], "メール送信ホストの入力"))
        for v in T.BROKEN_EUC:
            table.append((self.P, host + [("smtphost", v)], "メール送信ホストの入力文字エラーです。"))
        for prog, action in (("console-http", "a_http_modify"), ("console-pop", "a_pop_modify"),
                             ("console-imap", "a_imap_modify")):
            for v in T.HOSTILE_IPS + [b"10.0.0.1\r\n" * 60]:
                table.append((prog, [("action", action), ("client", v)], "ネットワーク情報の入力エラーです。"))
        pages = T.refused([(prog, pairs) for prog, pairs, _ in table])
        for (prog, pairs, msg), page in zip(table, pages):
            self.assertIn(euc(msg), page, (prog, pairs))
        self.assertEqual(dump(), before)
        # Forged requests and domain administrators change nothing and run nothing.
        self.assertIn(BAD_TOKEN, cgi(self.P, [("action", "a_http_modify"), ("client", "")]))
        self.assertIn(BAD_TOKEN, cgi(self.P, [("action", "http_service_up"), ("mgtoken", "0" * 64)]))
        for prog, action in (("console-http", "http_modify"), ("console-http", "http"),
                             ("console-http", "http_service_up"), ("console-pop", "pop_service_up"),
                             ("console-imap", "a_imap_modify")):
            page = cgi(prog, [("action", action), ("mgtoken", token())], user="alice@example.test", domain=D)
            self.assertIn(SYSADM_ONLY, page, (prog, action))
        # A request past the reader's limits is refused whole.
        page = cgi(self.P, body=b"action=a_http_modify&client=" + b"1" * 70000)
        self.assertNotIn(euc("設定が完了しました。"), page)
        self.assertEqual(dump(), before)
        self.assertIn(b"webhostd: not running", self.service("stat"))

    def test_3_service_control(self):
        """Ports, threads, log level and access list reach webhostd on cs1
        after up and reup through the script."""
        page = self.service("stat")
        self.assertTrue(page.startswith(b"Content-type: text/html; charset=euc-jp\n\n"), page)
        self.assertIn(b"webhostd: not running", page)
        self.settings(port="8080", thread="250", loglevel="10")
        post(self.P, [("action", "a_http_modify"), ("client", "")])
        page = self.service("up")
        self.assertIn(b"webhostd: started", page)
        self.assertIn(("listening webhostd plain %s:8080" % CS1).encode(), page)
        self.assertIn(b"[cs1] exit 0", page)
        self.assertIn(b"hello", http_get(8080))
        self.assertIn(b"hello", http_get(8080, source=OUTSIDE))   # the empty list admits everyone
        self.assertIn(b"webhostd: running", self.service("stat"))
        pid1 = int(re.search(rb"started webhostd pid (\d+)", page).group(1))
        # Two idle connections leave room for a third with 250 threads.
        idle = [socket.create_connection((CS1, 8080), timeout=60) for _ in range(2)]
        self.assertIn(b"hello", http_get(8080))
        for s in idle:
            s.close()
        self.assertNotIn("webhostd[%d] fac=4 lvl=11" % pid1, cs1_log())

        # New port, two threads, log level 41, a list naming this side only.
        self.settings(port="8081", thread="2", loglevel="41")
        post(self.P, [("action", "a_http_modify"), ("client", INSIDE + "\r\n")])
        page = self.service("reup")
        self.assertIn(b"webhostd: stopped", page)
        self.assertIn(b"webhostd: started", page)
        pid2 = int(re.search(rb"started webhostd pid (\d+)", page).group(1))
        self.assertTrue(refused(8080))
        self.assertIn(b"hello", http_get(8081, source=INSIDE))
        self.assertIn(b"400 access denied", http_get(8081, source=OUTSIDE))
        log = cs1_log()
        self.assertIn("webhostd[%d] fac=4 lvl=11 num=707: ssl disabled" % pid2, log)
        # Two slots: with two idle clients a third waits until one leaves.
        idle = [socket.create_connection((CS1, 8081), timeout=60) for _ in range(2)]
        third = socket.create_connection((CS1, 8081), timeout=60)
        third.sendall(b"GET /hello.html HTTP/1.0\r\n\r\n")
        third.settimeout(1.5)
        with self.assertRaises(socket.timeout):
            third.recv(10)
        idle[0].close()
        third.settimeout(60)
        self.assertTrue(third.recv(10).startswith(b"HTTP/1."))
        third.close()
        idle[1].close()
        page = self.service("down")
        self.assertIn(b"webhostd: stopped", page)
        self.assertTrue(refused(8081))
        self.assertIn(BAD_TOKEN, cgi(self.P, [("action", "http_service_up")]))
        self.assertIn(b"webhostd: not running", self.service("stat"))


class PopImapService(unittest.TestCase):
    """The POP and IMAP stand-ins started, restarted and stopped through the
    pages: the stored port, the greeting inside the list, the refusal
    outside it."""

    def test_pop_and_imap(self):
        for prog, p, port, ok, no in (("console-pop", "pop", 1110, b"+OK", b"-ERR access denied"),
                                      ("console-imap", "imap", 1143, b"* OK", b"* BYE access denied")):
            def service(op):
                return cgi(prog, [("action", "%s_service_%s" % (p, op))] +
                           ([] if op == "stat" else [("mgtoken", token())]))
            names = ["port", "ssl_port", "back_log", "time_out", "auth_time_out", "process", "thread",
                     "loglevel"]
            post(prog, [("action", p + "_modify"), ("port", str(port))] + [(n, "") for n in names[1:]])
            post(prog, [("action", "a_%s_modify" % p), ("client", "")])
            page = service("up")
            self.assertIn(("%sd: started" % p).encode(), page)
            self.assertTrue(greeting(port, OUTSIDE).startswith(ok))
            post(prog, [("action", p + "_modify"), ("port", str(port + 1))] + [(n, "") for n in names[1:]])
            post(prog, [("action", "a_%s_modify" % p), ("client", "10.99.1.0/255.255.255.254")])
            page = service("reup")
            self.assertIn(("%sd: stopped" % p).encode(), page)
            self.assertIn(("listening %sd plain %s:%d" % (p, CS1, port + 1)).encode(), page)
            self.assertTrue(refused(port))
            self.assertTrue(greeting(port + 1, INSIDE).startswith(ok))
            self.assertEqual(greeting(port + 1, OUTSIDE).rstrip(), no)
            self.assertIn(("%sd: running" % p).encode(), service("stat"))
            self.assertIn(("listening %sd tls %s:%d" % (p, CS1, {"pop": 995, "imap": 993}[p])).encode(),
                          page)
            self.assertIn(("%sd: stopped" % p).encode(), service("down"))
            self.assertTrue(refused(port + 1))
            # A TLS port stored as 0 is no TLS listener, not one on any free port.
            post(prog, [("action", p + "_modify"), ("port", str(port)), ("ssl_port", "0")] +
                 [(n, "") for n in names[2:]])
            page = service("up")
            self.assertIn(("listening %sd plain %s:%d" % (p, CS1, port)).encode(), page)
            self.assertNotIn(("listening %sd tls" % p).encode(), page)
            self.assertTrue(greeting(port, INSIDE).startswith(ok))
            self.assertIn(("%sd: stopped" % p).encode(), service("down"))


if __name__ == "__main__":
    T.BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
