"""End-to-end tests of the SMTP service pages (console-smtp-basic,
-delivery, -filter, -rewrite, -resolver, -schedule): the programs run under
a clean environment (env -i, the variables cgi-runnerd sets) against a real
slapd; the service control runs the console script, the command gate and
the launcher of the component server cs1 (a network namespace of its own,
tests/cmdgate/gate_env.py), where smtp-inboundd, mq-retryd and mq-deliverd
read what the pages wrote.

    unshare -n -m test_smtp.py BUILD_DIR
"""
import contextlib
import os
import re
import select
import signal
import smtplib
import socket
import threading
import subprocess
import sys
import unittest
import urllib.parse

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests/cmdgate"))
from gate_env import Env  # noqa: E402
import testproc  # noqa: E402

BUILD = None
ENV = None
LDAP = {}
BASEDN = "dc=valmora,dc=test"
D = "example.test"
CS1 = "10.99.1.2"
BAD_TOKEN = "この操作は受け付けられません。".encode("euc-jp")


def euc(s):
    return s.encode("euc-jp")


def setUpModule():
    global ENV
    ENV = Env(BUILD, gates=("cs1",))
    try:
        start_suite()
    except BaseException:
        tearDownModule()
        raise


def start_suite():
    for g in ENV.gates.values():
        g.start()
    LDAP["pw"] = "test-dir-pw"
    out = subprocess.run([SRC + "/tests/support/slapd-start.sh", ENV.top + "/ldap", BASEDN,
                          LDAP["pw"], SRC + "/ldap/sample.ldif"],
                         capture_output=True, text=True, check=True)
    LDAP["port"], LDAP["pid"] = [int(x) for x in out.stdout.split()]
    conf = ("uri=ldap://127.0.0.1:%d/\nbasedn=%s\nbinddn=cn=admin,%s\nbindpw=%s\n"
            "timelimit=30\nhost=127.0.0.1\nport=%d\nuserid=root\ngroupid=root\n"
            % (LDAP["port"], BASEDN, BASEDN, LDAP["pw"], LDAP["port"]))
    cs1 = ENV.gates["cs1"].root
    forward(("10.99.1.1", LDAP["port"]), ("127.0.0.1", LDAP["port"]))
    # A second address on the link to cs1: a client outside the relay network.
    subprocess.run(["ip", "addr", "add", "10.99.1.3/24", "dev", "vh1"], check=True)
    for root, addr in ((ENV.client, "127.0.0.1"), (cs1, "10.99.1.1")):
        with open(os.open(root + "/opt/valmora/mail/zad.conf",
                          os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(conf.replace("127.0.0.1", addr))
    for d in ("opt/valmora/mail/mgcon/bin", "home/mail/#tmp"):
        os.makedirs(os.path.join(ENV.client, d), exist_ok=True)
    for s in ("mgcon_ssh_service", "mgcon_ssh_expireadd"):
        os.symlink(SRC + "/platform/mgcon/" + s, ENV.client + "/opt/valmora/mail/mgcon/bin/" + s)
    # Starting the daemons outlasts the test gates' short time-out.
    with open(ENV.client + "/opt/valmora/mail/cmdgate.conf", "w") as f:
        f.write("TIMEOUT=300\n")
    r = run_in(ENV.client, [BUILD + "/tests/cmdgate/syncdrv", "server-add", "cs1"])
    assert r.stdout.strip() == "0", r.stdout
    # cs1: a mail server whose launcher runs the three SMTP daemons.
    for d in ("opt/valmora/mail/bin", "opt/valmora/mail/svc", "var/run/mail", "home/mail/#tmp",
              "home/mail/#notify", "home/mail/#cert"):
        os.makedirs(os.path.join(cs1, d), exist_ok=True)
    for d in ("qrcv", "qrcv.tmp", "qsnd", "qsnd.tmp"):
        os.makedirs(os.path.join(cs1, "home/mail/#queue", D, d), exist_ok=True)
    os.symlink(BUILD + "/platform/launcher/svc-launcher", cs1 + "/opt/valmora/mail/bin/svc-launcher")
    with open(cs1 + "/opt/valmora/mail/svc/maild.base", "w") as f:
        f.write("address = %s\nstop_timeout = 10\ndeliverers = 1\n"
                "[smtp-inboundd]\nprogram = %s/smtpd/smtp-inboundd\nport = 25\n"
                "[mq-retryd]\nprogram = %s/smtpd/retry/mq-retryd\nrestart = signal\nrestart_arg2 = -r\n"
                "[mq-deliverd]\nprogram = %s/smtpd/deliver/mq-deliverd\nrestart = signal\n"
                % (CS1, BUILD, BUILD, BUILD))


def forward(listen, to):
    """Relays TCP connections to listen on to the address to (threads of
    this test): the gate hosts reach the test's slapd through it."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(listen)
    srv.listen(64)

    def pump(a, b):
        try:
            while True:
                r, _, _ = select.select([a, b], [], [])
                for x in r:
                    data = x.recv(65536)
                    if not data:
                        return
                    (b if x is a else a).sendall(data)
        except OSError:
            pass
        finally:
            a.close()
            b.close()

    def accept():
        while True:
            c, _ = srv.accept()
            try:
                u = socket.create_connection(to)
            except OSError:
                c.close()
                continue
            threading.Thread(target=pump, args=(c, u), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def tearDownModule():
    if ENV:
        cs1 = ENV.gates["cs1"]
        try:
            # The launcher left by the service tests, and its daemons.
            with open(cs1.root + "/opt/valmora/mail/svc/maild.pid") as f:
                os.kill(int(f.read()), signal.SIGKILL)
        except (OSError, ValueError):
            pass
    if LDAP.get("pid"):
        os.kill(LDAP.pop("pid"), signal.SIGKILL)
    if ENV:
        ENV.close()


def run_in(root, argv):
    r = subprocess.run(argv, env=dict(os.environ, VALMORA_ROOT=root), capture_output=True)
    if r.returncode != 0:
        raise RuntimeError("%s: %d %r %r" % (argv, r.returncode, r.stdout, r.stderr))
    r.stdout = r.stdout.decode("latin-1")
    return r


def ldapmodify(ldif, add=False):
    subprocess.run(["ldapmodify"] + (["-a"] if add else []) +
                   ["-x", "-H", "ldap://127.0.0.1:%d/" % LDAP["port"],
                    "-D", "cn=admin," + BASEDN, "-w", LDAP["pw"]],
                   input=ldif.replace("@BASEDN@", BASEDN), text=True, check=True,
                   capture_output=True)


def search(base, filt="(objectClass=*)", attrs=()):
    """[(dn, {attr: [values]})] below base, values as text (UTF-8)."""
    out = subprocess.run(["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H",
                          "ldap://127.0.0.1:%d/" % LDAP["port"], "-D", "cn=admin," + BASEDN,
                          "-w", LDAP["pw"], "-b", base + "," + BASEDN, filt] + list(attrs),
                         capture_output=True).stdout.decode()
    import base64
    entries = []
    for block in out.strip().split("\n\n"):
        if not block.strip():
            continue
        vals, dn = {}, None
        for line in block.split("\n"):
            k, _, v = line.partition(": ")
            if k.endswith(":"):
                k, v = k[:-1], base64.b64decode(v).decode("utf-8", "replace")
            if k == "dn":
                dn = v
            else:
                vals.setdefault(k, []).append(v)
        entries.append((dn, vals))
    return entries


def entry(base):
    e = search(base, attrs=()) if False else search(base)
    return e[0][1] if e else {}


def dump():
    """The whole directory, operational stamps left out."""
    return subprocess.run(["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H",
                           "ldap://127.0.0.1:%d/" % LDAP["port"], "-D", "cn=admin," + BASEDN,
                           "-w", LDAP["pw"], "-b", BASEDN], capture_output=True,
                          check=True).stdout


def enc(pairs):
    return "&".join(urllib.parse.quote_from_bytes(k if isinstance(k, bytes) else k.encode()) +
                    "=" + urllib.parse.quote_from_bytes(v if isinstance(v, bytes) else v.encode())
                    for k, v in pairs).encode()


def cgi(prog, pairs=(), user="sysadm", domain="", method="POST", query="", body=None):
    env = ["VALMORA_ROOT=" + ENV.client, "REQUEST_METHOD=" + method, "ZAD_USER=" + user,
           "ZAD_DOMAIN=" + domain]
    if body is None:
        body = enc(pairs)
    if method == "POST":
        env.append("CONTENT_LENGTH=%d" % len(body))
    else:
        env.append("QUERY_STRING=" + query)
    r = testproc.run_clean([BUILD + "/mng/" + prog + ".cgi"], env, input=body,
                           capture_output=True, timeout=300)
    assert r.returncode == 0, (prog, r.returncode, r.stderr)
    return r.stdout


TOKEN = {}


def token():
    if "t" not in TOKEN:
        page = cgi("console-smtp-basic", [("action", "queue")])
        TOKEN["t"] = re.search(rb'name="mgtoken" value="([0-9a-f]{64})"', page).group(1).decode()
    return TOKEN["t"]


def post(prog, pairs):
    return cgi(prog, list(pairs) + [("mgtoken", token())])


def refused(requests):
    """The pages of (program, form) requests, each posted with the token,
    several at a time: for requests the programs refuse, which only read
    the directory (the caller compares it before and after them all)."""
    token()
    return testproc.each_at_once(lambda r: post(*r), requests)


def log_text():
    try:
        with open(ENV.client + "/opt/valmora/mail/log/svclog.log", "rb") as f:
            return f.read().decode("euc-jp", "replace")
    except FileNotFoundError:
        return ""


DONE = euc("設定が完了しました。") + b"<BR>\n" + euc("サービスの再起動後に有効になります。")


class Basic(unittest.TestCase):
    def test_services_1(self):
        page = cgi("console-smtp-basic", [("action", "services")])
        self.assertIn(euc("基本設定１詳細"), page)
        pairs = [("action", "services_modify"), ("port", ""), ("sport", "2465"), ("backlog", "50"),
                 ("send_tout", "300"), ("recive_tout", "120"), ("move", "2000"),
                 ("rcprocess", "1"), ("cvmaxthread", "20"), ("ndprocess", "1"),
                 ("ndmaxthread", "20"), ("ndmaxthread", "21"), ("loglevel", ""),
                 ("auth", "login"), ("auth", "plain")]
        page = post("console-smtp-basic", pairs)
        self.assertIn(DONE, page)
        e = entry("ou=Services Config,ou=Smtp Config")
        self.assertEqual(e["pwkSmtpPort"], ["25"])
        self.assertEqual(e["pwkSmtpSport"], ["2465"])
        self.assertEqual(e["pwkMaxmessagesize"], ["2000"])
        self.assertEqual(e["pwkSmtpLoglevel"], ["10"])
        self.assertEqual(e["pwkSmtpSndMailMaxThread"], ["21"])
        self.assertEqual(e["pwkAuth"], ["login,plain"])
        page = cgi("console-smtp-basic", [("action", "services")])
        self.assertEqual(page.count(b" CHECKED"), 2)
        self.assertIn(b'NAME="port" SIZE=10 VALUE="25"', page)

    def test_services_2_list_and_boxes(self):
        base = [("action", "services_cont_modify"), ("rcvmaxrcpt", "7"), ("sndmaxrcpt", ""),
                ("maxhop", "9"), ("etrn", "on"), ("greethost", "off")]
        for boxes in ([], [("rcvhead", "pp"), ("rcvhead", "host"), ("rcvhead", "smtp")],
                      [("rcvhead", "host")]):
            page = post("console-smtp-basic", base + boxes +
                        [("errormail", "\r\n\r\na@example.test\r\n\r\n\r\nb@example.test\r\n\r\n")])
            self.assertIn(DONE, page)
            e = entry("ou=Services Config2,ou=Smtp Config")
            self.assertEqual(e["pwkErrorMailCopy"], ["a@example.test", "b@example.test"])
            bits = {0: 0, 3: 7, 1: 2}[len(boxes)]
            self.assertEqual(e["pwkSmtpRcvHeadCustom"], [str(bits)])
            self.assertEqual(e["pwkSmtpSndMaxRcpt"], ["100"])
            self.assertEqual(e["pwkSmtpEtrn"], ["1"])
        post("console-smtp-basic", base + [("errormail", "")])
        self.assertEqual(entry("ou=Services Config2,ou=Smtp Config")["pwkErrorMailCopy"],
                         ["postmaster@example.test"])

    def test_security(self):
        page = post("console-smtp-basic", [
            ("action", "security_modify"), ("rbl", "bl.test\r\n"), ("ip", "10.99.1.0/255.255.255.0"),
            ("t_net", "\r\n127.0.0.0/255.0.0.0\r\n\r\n10.99.1.2\r\n"), ("t_domain", "relay.test"),
            ("add", "x")])
        self.assertIn(DONE, page)
        e = entry("ou=Security Config,ou=Smtp Config")
        self.assertEqual(e["pwkRbl"], ["bl.test"])
        self.assertEqual(e["pwkTrustedNet"], ["127.0.0.0/255.0.0.0", "10.99.1.2"])
        page = cgi("console-smtp-basic", [("action", "security")])
        self.assertIn(b"127.0.0.0/255.0.0.0\n10.99.1.2</TEXTAREA>", page)
        self.assertIn(euc("使用するブラックリスト"), page)

    def test_queue_windows(self):
        ok = post("console-smtp-basic", [("action", "queue_modify"), ("t_out", ""), ("inter", "30"),
                                          ("move", "9:00-12:00,13:00-18:00")])
        self.assertIn(DONE, ok)
        e = entry("ou=Queue Config,ou=Smtp Config")
        self.assertEqual(e["pwkQueueTimeout"], ["5"])
        self.assertEqual(e["pwkQueueActive"], ["9:00-12:00,13:00-18:00"])
        page = cgi("console-smtp-basic", [("action", "queue")])
        self.assertIn(b'VALUE="9:00-12:00,13:00-18:00"', page)
        before = dump()
        for windows, msg in (("9:0-12:00", "1個目の定時配送時間の入力エラー(分)2です。"),
                             ("9:00-12:00,13:00-25:00", "2個目の定時配送時間の数値範囲エラーです（2-3）。"),
                             ("9:00-12:00,13:00-18:0,1:00-2:00", "2個目の定時配送時間(分)の入力エラーです（4-1）。"),
                             ("9:00-12:00;x", "1個目の定時配送時間(4分)の入力エラーです（4-4）。"),
                             ("1:00-2:00," * 60 + "1:00-2:00", None)):
            page = post("console-smtp-basic", [("action", "queue_modify"), ("t_out", "5"),
                                               ("inter", "60"), ("move", windows)])
            self.assertNotIn(DONE, page, windows)
            if msg:
                self.assertIn(euc(msg), page)
            else:
                self.assertIn(euc("再送処理時間帯の入力エラーです。"), page)
        self.assertEqual(dump(), before)
        self.assertIn(DONE, post("console-smtp-basic", [("action", "queue_modify"), ("t_out", "5"),
                                                        ("inter", "60"), ("move", ":00-24:59")]))

    def test_refusals_change_nothing(self):
        """Bad fields, forged requests, domain administrators: the error page,
        the directory as it was."""
        rows = [
            ("services_modify", [("port", "65536")], "ポート番号の入力エラーです。"),
            ("services_modify", [("port", "0x1")], "ポート番号の入力エラーです。"),
            ("services_modify", [("port", "25"), ("sport", "-1")], "SSL通信ポート番号の入力エラーです。"),
            ("services_modify", [("port", "25"), ("sport", "465"), ("backlog", "0")], "バックログの入力エラーです。"),
            ("services_cont_modify", [("rcvmaxrcpt", "1;x")], "受信最大RCPT数の入力エラーです。"),
            ("services_cont_modify", [("rcvmaxrcpt", "1"), ("sndmaxrcpt", "1"), ("maxhop", "1"),
                                      ("etrn", "on"), ("greethost", "on"), ("errormail", "a@b\r\n" * 103)],
             "エラーメール送信者リストの入力エラーです。"),
            ("security_modify", [("rbl", "x" * 512)], "ブラックリストの入力エラーです。"),
            ("security_modify", [("rbl", "bl.test\tx")], "ブラックリストの入力文字エラーです。"),
            ("security_modify", [("rbl", ""), ("ip", "10.0.0.0/8")], "ブラックリストの除外ネットワークの入力エラーです。"),
            ("security_modify", [("rbl", ""), ("ip", ""), ("t_net", "10.0.0.1\n10.0.0.256")],
             "中継を許可する中継元ネットワークの入力エラーです。"),
            ("security_modify", [("rbl", ""), ("ip", ""), ("t_net", "x)(cn=*")],
             "中継を許可する中継元ネットワークの入力エラーです。"),
            ("security_modify", [("rbl", ""), ("ip", ""), ("t_net", ""), ("t_domain", "\xe3\x81\x82")],
             "中継を許可する中継先ドメイン名の入力文字エラーです。"),
            ("queue_modify", [("t_out", "0")], "タイムアウトの入力エラーです。"),
            ("queue_modify", [("t_out", "5"), ("inter", "$(id)")], "インターバルの入力エラーです。"),
        ]
        before = dump()
        pages = refused([("console-smtp-basic", [("action", action)] + fields)
                         for action, fields, _ in rows])
        for (action, fields, msg), page in zip(rows, pages):
            self.assertIn(euc(msg), page, (action, fields))
        self.assertEqual(dump(), before)
        good = [("action", "queue_modify"), ("t_out", "6"), ("inter", "60"), ("move", "0:00-24:00")]
        self.assertIn(BAD_TOKEN, cgi("console-smtp-basic", good))
        self.assertIn(BAD_TOKEN, cgi("console-smtp-basic", good + [("mgtoken", "0" * 64)]))
        page = cgi("console-smtp-basic", good + [("mgtoken", token())], user="alice", domain=D)
        self.assertIn(euc("この操作はシステム管理者のみ実行できます。"), page)
        for prog in ("console-smtp-delivery", "console-smtp-filter", "console-smtp-rewrite",
                     "console-smtp-resolver", "console-smtp-schedule"):
            page = cgi(prog, [("action", "append")], user="alice", domain=D)
            self.assertIn(euc("この操作はシステム管理者のみ実行できます。"), page, prog)
        self.assertEqual(dump(), before)
        self.assertIn(euc("処理動作が指示されていません。"), cgi("console-smtp-basic", [("action", "x")]))


def rule_names(kind):
    """Rule names of a container in list order (by management number)."""
    es = search("ou=%s Config,ou=Smtp Config" % kind, "(pwkManagementNumber=*)")
    es.sort(key=lambda e: int(e[1]["pwkManagementNumber"][0]))
    return [e[1]["cn"][0] for e in es]


def listed(page):
    return [m.decode("euc-jp") for m in re.findall(rb"func1\('([^']*)'\)", page)]


class Delivery(unittest.TestCase):
    P = "console-smtp-delivery"

    def add(self, pattern, kind="0", host="relay.test", port="", method=None, user="", pw="", ssl="0",
            res="default"):
        pairs = [("action", "add"), ("pattern", pattern), ("type", kind), ("host", host),
                 ("smtp_port", port), ("res", res), ("flag", "8")]
        if method:
            pairs.append(("auth_" + {"cram-md5": "md5"}.get(method, method), method))
        pairs += [("user", user), ("pass1", pw), ("pass2", pw), ("ssl", ssl)]
        return post("console-smtp-delivery", pairs)

    def test_1_add_edit_swap(self):
        page = self.add("*.one.test", port="2525", method="login", user="u1", pw="Secret-1")
        self.assertIn(euc("配送ルール詳細"), page)
        page = self.add("*.two.test", kind="1", host="")
        page = self.add("*.three.test")
        self.assertEqual(listed(page), ["*.one.test", "*.two.test", "*.three.test"])
        self.assertEqual(rule_names("Deliver"), ["*.one.test", "*.two.test", "*.three.test"])
        nums = [e[1]["pwkManagementNumber"][0] for e in search("ou=Deliver Config,ou=Smtp Config",
                                                                 "(pwkManagementNumber=*)")]
        self.assertEqual(len(set(nums)), len(nums))
        e = entry("cn=*.one.test,ou=Deliver Config,ou=Smtp Config")
        self.assertEqual(e["pwkPort"], ["2525"])
        self.assertNotIn("Secret-1", str(e["pwkPasswd"]))
        # The edit page never carries the password; the placeholder keeps it.
        page = cgi(self.P, [("action", "edit_change"), ("pattern", "*.one.test")])
        self.assertNotIn(b"Secret-1", page)
        self.assertIn(b'VALUE="********"', page)
        stored = e["pwkPasswd"]
        page = post(self.P, [("action", "edit"), ("pattern", "*.one.test"), ("type", "0"),
                             ("host", "relay2.test"), ("smtp_port", ""), ("res", "default"),
                             ("flag", "7"), ("auth_plain", "plain"), ("user", "u1"),
                             ("pass1", "********"), ("pass2", "********"), ("ssl", "1")])
        e = entry("cn=*.one.test,ou=Deliver Config,ou=Smtp Config")
        self.assertEqual(e["pwkPasswd"], stored)
        self.assertEqual(e["pwkAuth"], ["plain"])
        self.assertNotIn("pwkPort", e)
        self.assertEqual(rule_names("Deliver")[0], "*.one.test")
        # Swap the second and third.
        before = {n: entry("cn=%s,ou=Deliver Config,ou=Smtp Config" % n) for n in rule_names("Deliver")}
        page = post(self.P, [("action", "shift"), ("pattern1", "*.two.test"), ("pattern2", "*.three.test")])
        self.assertEqual(listed(page), ["*.one.test", "*.three.test", "*.two.test"])
        after = {n: entry("cn=%s,ou=Deliver Config,ou=Smtp Config" % n) for n in rule_names("Deliver")}
        for n in before:
            b, a = dict(before[n]), dict(after[n])
            b.pop("pwkManagementNumber"), a.pop("pwkManagementNumber")
            self.assertEqual(a, b)
        self.assertEqual(after["*.two.test"]["pwkManagementNumber"],
                         before["*.three.test"]["pwkManagementNumber"])
        # A swap with a missing rule writes nothing (the other keeps its relay).
        d0 = dump()
        page = post(self.P, [("action", "shift"), ("pattern1", "*.one.test"), ("pattern2", "nope")])
        self.assertIn(euc("配送ルール編集エラー。"), page)
        self.assertEqual(dump(), d0)
        # Clearing the method removes method, user and password.
        post(self.P, [("action", "edit"), ("pattern", "*.one.test"), ("type", "0"),
                      ("host", "relay2.test"), ("smtp_port", ""), ("res", "default"), ("flag", "7"),
                      ("user", ""), ("pass1", ""), ("pass2", ""), ("ssl", "0")])
        e = entry("cn=*.one.test,ou=Deliver Config,ou=Smtp Config")
        for a in ("pwkAuth", "pwkUser", "pwkPasswd"):
            self.assertNotIn(a, e)
        self.assertNotIn("Secret-1", log_text())

    def test_2_refusals(self):
        rows = [
            (dict(host=""), "staticの場合は、ホスト名は省略出来ません。"),
            (dict(user="u"), "認証方法が設定されていません。"),
            (dict(method="login", user="u", pw="a"), None),
            (dict(port="0"), "SMTPポートの入力エラーです。"),
            (dict(port="65536"), "SMTPポートの入力エラーです。"),
            (dict(pattern="a\r\nb"), "パターン名の入力エラーです。"),
            (dict(pattern="x" * 256), "パターン名の入力エラーです。"),
            (dict(host="h\x01"), "ホスト名の入力エラーです。"),
            (dict(method="login", user="u" * 64, pw="p"), "ユーザ名の入力エラーです。"),
            (dict(pattern="*.one.test"), "そのパターン名はすでに登録されています。"),
        ]
        self.add("*.one.test") if "*.one.test" not in rule_names("Deliver") else None
        before = dump()
        for kw, msg in rows:
            args = dict(pattern=kw.pop("pattern", "new.test"))
            args.update(kw)
            if msg is None:   # different passwords
                pairs = [("action", "add"), ("pattern", "new.test"), ("type", "0"), ("host", "h"),
                         ("smtp_port", ""), ("res", "default"), ("flag", "8"), ("auth_login", "login"),
                         ("user", "u"), ("pass1", "a"), ("pass2", "b"), ("ssl", "0")]
                page = post(self.P, pairs)
                self.assertIn(euc("パスワードが一致しません。"), page)
            else:
                page = self.add(**args)
                self.assertIn(euc(msg), page, kw)
        # An over-long request to the fixed 8204-byte reader.
        page = cgi(self.P, body=enc([("action", "add"), ("pattern", "p" * 8200)]))
        self.assertIn(euc("POSTデータ取得失敗"), page)
        page = cgi(self.P, [("action", "delete"), ("pattern", "*.one.test")])
        self.assertIn(BAD_TOKEN, page)
        self.assertEqual(dump(), before)

    def test_3_no_resolver(self):
        saved = search("ou=Resolver Config,ou=Smtp Config", "(pwkNettype=*)")
        for dn, _ in saved:
            subprocess.run(["ldapdelete", "-x", "-H", "ldap://127.0.0.1:%d/" % LDAP["port"],
                            "-D", "cn=admin," + BASEDN, "-w", LDAP["pw"], dn], check=True)
        try:
            page = cgi(self.P, [("action", "append")])
            self.assertIn(euc("先に名前解決定義を登録して下さい。"), page)
            self.assertNotIn(b'NAME="pattern"', page)
        finally:
            post("console-smtp-resolver", [("action", "add"), ("type", "default"), ("DNS", "127.0.0.2")])


class Filter(unittest.TestCase):
    P = "console-smtp-filter"

    def test_filters(self):
        head = euc("Subject: 会議") + b"\r\n\r\n" + euc("From: 山田")
        page = post(self.P, [("action", "add"), ("filter", "f1"), ("move", "return,notify"),
                             ("envelope", ""), ("header", head), ("attach", ""),
                             ("mailaddress", "watch@example.test"), ("header_add", ""), ("add", "x")])
        self.assertEqual(listed(page), ["f1"])
        e = entry("cn=f1,ou=Filter Config,ou=Smtp Config")
        self.assertEqual(e["pwkHeader"], ["Subject: 会議", "From: 山田"])
        page = cgi(self.P, [("action", "edit_change"), ("pattern", "f1")])
        self.assertIn(b'<OPTION VALUE="return,notify" SELECTED>', page)
        self.assertIn(euc("Subject: 会議\nFrom: 山田"), page)
        rows = [
            ([("filter", "f2"), ("move", "forward")], "転送メールアドレスは省略出来ません。"),
            ([("filter", "f2"), ("move", "return")], "動作以外の指定が一つ以上必要です。"),
            ([("filter", "f2"), ("move", "mark")], "ヘッダの付加は省略出来ません。"),
            ([("filter", "f2"), ("move", "forward"), ("envelope", ""), ("header", ""), ("attach", ""),
              ("mailaddress", "nobody")], "転送メールアドレスの形式エラーです。"),
            ([("filter", "f2"), ("move", "return"), ("envelope", ""), ("header", b"\x8e")],
             "ヘッダの入力文字エラーです。"),
            ([("filter", "f2"), ("move", "return"), ("envelope", ""), ("header", b"\x83\x5c")],
             "ヘッダの入力文字エラーです。"),
            ([("filter", "f\x1b2"), ("move", "return"), ("envelope", "a")], "フィルタ名の入力エラーです。"),
            ([("filter", "f1"), ("move", "return"), ("envelope", "a")], "そのフィルタ名はすでに登録されています。"),
        ]
        before = dump()
        for fields, msg in rows:
            page = post(self.P, [("action", "add")] + fields)
            self.assertIn(euc(msg), page, fields)
        self.assertEqual(dump(), before)
        post(self.P, [("action", "add"), ("filter", "f2"), ("move", "forward,mark"), ("envelope", "a@b"),
                      ("header", ""), ("attach", ""), ("mailaddress", "w@example.test"),
                      ("header_add", "spam"), ("add", "x")])
        page = post(self.P, [("action", "shift"), ("pattern1", "f1"), ("pattern2", "f2")])
        self.assertEqual(listed(page), ["f2", "f1"])
        page = post(self.P, [("action", "delete"), ("pattern", "f2")])
        self.assertEqual(listed(page), ["f1"])


class Rewrite(unittest.TestCase):
    P = "console-smtp-rewrite"

    def test_rewrites(self):
        shapes = [([("target_header", "h")], [("type_send", "s")], 1, 1),
                  ([("target_envelope", "e")], [("type_recv", "r")], 2, 2),
                  ([("target_header", "h"), ("target_envelope", "e")],
                   [("type_send", "s"), ("type_recv", "r")], 3, 3),
                  ([("target_header", "h"), ("target_envelope", "e")], [("type_recv", "r")], 3, 2)]
        for i, (t, ty, target, kind) in enumerate(shapes):
            post(self.P, [("action", "add"), ("pattern", "r%d@example.test" % i), ("ccase", "1"),
                          ("map", "" if i else "m@example.test")] + t + ty)
            e = entry("cn=r%d@example.test,ou=Rewrite Config,ou=Smtp Config" % i)
            words = {1: ("header", "send"), 2: ("envelope", "recv"), 3: ("both", "both")}
            self.assertEqual((e["pwkRewritTarget"], e["pwkRewritType"]),
                             ([words[target][0]], [words[kind][1]]))
        self.assertNotIn("pwkMap", entry("cn=r1@example.test,ou=Rewrite Config,ou=Smtp Config"))
        page = cgi(self.P, [("action", "edit_change"), ("pattern", "r2@example.test")])
        self.assertEqual(page.count(b" CHECKED"), 4)
        before = dump()
        for fields, msg in (([("target_header", "h")], "タイプが設定されてません。"),
                            ([("type_send", "s")], "ターゲットが設定されてません。")):
            page = post(self.P, [("action", "add"), ("pattern", "x@y"), ("ccase", "1"), ("map", "")] + fields)
            self.assertIn(euc(msg), page)
        self.assertEqual(dump(), before)


class Resolver(unittest.TestCase):
    P = "console-smtp-resolver"

    def test_resolvers(self):
        page = post(self.P, [("action", "add"), ("type", "r1"), ("DNS", "10.0.0.1\r\n10.0.0.2"),
                             ("hosts", ""), ("fbhost", "fb.test"), ("add", "x")])
        self.assertIn("r1", listed(page))
        e = entry("cn=r1,ou=Resolver Config,ou=Smtp Config")
        self.assertEqual(e["pwkDns"], ["10.0.0.1", "10.0.0.2"])
        before = dump()
        for fields, msg in (([("type", "r2"), ("DNS", "10.0.0.1/24")], "DNSの入力エラーです。"),
                            ([("type", "r2"), ("DNS", "10.0.0.1\r\n")], "DNSの入力エラーです。"),
                            ([("type", "r2"), ("DNS", "")], "DNSが登録されていません。"),
                            ([("type", "x" * 256), ("DNS", "10.0.0.1")], "タイプの入力エラーです。"),
                            ([("type", "r1"), ("DNS", "10.0.0.1")], "そのタイプはすでに登録されています。")):
            page = post(self.P, [("action", "add")] + fields + [("hosts", ""), ("fbhost", "")])
            self.assertIn(euc(msg), page, fields)
        self.assertEqual(dump(), before)
        post(self.P, [("action", "modify_exec"), ("type", "r1"), ("dns", "10.0.0.3"), ("hosts", ""),
                      ("fbhost", "")])
        e = entry("cn=r1,ou=Resolver Config,ou=Smtp Config")
        self.assertEqual((e["pwkDns"], "pwkFallbackHost" in e), (["10.0.0.3"], False))
        page = post(self.P, [("action", "delete"), ("type", "r1")])
        self.assertNotIn("r1", listed(page))


class Schedule(unittest.TestCase):
    P = "console-smtp-schedule"
    TIME = "/opt/valmora/mail/mgcon/expire.time"

    def test_time(self):
        for h, m, want in (("7", "5", "07:05"), ("23", "59", "23:59"), ("", "", "12:00")):
            page = post(self.P, [("action", "expire"), ("expire_hour", h), ("expire_min", m)])
            with open(ENV.client + self.TIME) as f:
                self.assertEqual(f.read(), want + "\n")
            hh, mm = want.split(":")
            self.assertIn(('NAME="expire_hour" SIZE=2 MAXLENGTH=2 VALUE="%s"' % hh).encode(), page)
            self.assertIn(('NAME="expire_min" SIZE=2 MAXLENGTH=2 VALUE="%s"' % mm).encode(), page)
        post(self.P, [("action", "expire"), ("expire_hour", "8"), ("expire_min", "30")])
        for h, m, msg in (("24", "0", "時間の指定は”０〜２３”の範囲で指定して下さい"),
                          ("-5", "0", "時間の指定は”０〜２３”の範囲で指定して下さい"),
                          ("1", "1;x", "分の指定は”０〜５９”の範囲で指定して下さい"),
                          ("1", "60", "分の指定は”０〜５９”の範囲で指定して下さい")):
            page = post(self.P, [("action", "expire"), ("expire_hour", h), ("expire_min", m)])
            self.assertIn(euc(msg), page)
            with open(ENV.client + self.TIME) as f:
                self.assertEqual(f.read(), "08:30\n")
        self.assertIn(BAD_TOKEN, cgi(self.P, [("action", "expire"), ("expire_hour", "1"), ("expire_min", "1")]))
        # A read-back that gives no valid time shows 12:00.
        with open(ENV.client + self.TIME, "w") as f:
            f.write("25:00\n")
        page = cgi(self.P, [("action", "main")])
        self.assertIn(b'VALUE="12"', page)
        self.assertNotIn(b"expget", page)
        self.assertEqual(os.listdir(ENV.client + "/home/mail/#tmp"), [])


def smtp_session(port, source=None):
    s = smtplib.SMTP(CS1, port, timeout=30, source_address=(source, 0) if source else None)
    code, ehlo = s.ehlo("client.test")
    return s, ehlo.decode()


class Service(unittest.TestCase):
    """The pages' settings reach the daemons of cs1 after a restart through
    the service script."""
    P = "console-smtp-schedule"

    def service(self, op):
        return cgi(self.P, [("action", "smtp_service_" + op)] +
                   ([] if op == "stat" else [("mgtoken", token())]))

    def check_relay_and_size(self, port, limit):
        """Relay allowed from the relay network (10.99.1.1), refused from
        another address; a message of the size limit is taken, one byte more
        is not."""
        def message(n):
            head = b"From: a@client.test\r\nSubject: size\r\n\r\n"
            return head + b"x" * (n - len(head) - 2) + b"\r\n"
        s, _ = smtp_session(port)
        s.mail("a@client.test")
        self.assertEqual(s.rcpt("x@relay.test")[0], 250)
        self.assertEqual(s.data(message(limit))[0], 250)
        s.mail("a@client.test")
        s.rcpt("x@relay.test")
        self.assertEqual(s.data(message(limit + 1))[0] // 100, 5)
        s.quit()
        s, _ = smtp_session(port, source="10.99.1.3")
        s.mail("a@client.test")
        self.assertEqual(s.rcpt("x@relay.test")[0] // 100, 5)
        self.assertEqual(s.rcpt("x@open.test")[0], 250)   # a relay domain
        s.quit()

    def markers(self):
        return sorted(os.listdir(ENV.gates["cs1"].root + "/var/run/mail"))

    def test_service_control(self):
        page = self.service("stat")
        self.assertTrue(page.startswith(b"Content-type: text/html; charset=euc-jp\n\n"), page)
        self.assertIn(b"maild: not running", page)
        self.assertIn(b"[cs1] exit 0", page)
        # Settings first, then up: the listener takes the stored port.
        post("console-smtp-basic", [("action", "services_modify"), ("port", "2525"), ("sport", "465"),
                                    ("backlog", "128"), ("send_tout", "600"), ("recive_tout", "180"),
                                    ("move", "3000"), ("rcprocess", "1"), ("cvmaxthread", "20"),
                                    ("ndprocess", "1"), ("ndmaxthread", "20"), ("ndmaxthread", "20"),
                                    ("loglevel", "10"), ("auth", "login")])
        post("console-smtp-basic", [("action", "security_modify"), ("rbl", ""), ("ip", ""),
                                    ("t_net", "10.99.1.1"), ("t_domain", "open.test"), ("add", "x")])
        for dom in ("relay.test", "open.test"):
            Delivery.add(None, dom, kind="1", host="")
        page = self.service("up")
        self.assertIn(b"maild: started", page)
        self.assertIn(("listening smtp-inboundd plain %s:2525" % CS1).encode(), page)
        s, ehlo = smtp_session(2525)
        self.assertIn("SIZE 3000", ehlo)
        self.assertRegex(ehlo, r"AUTH LOGIN\n")
        s.quit()
        self.check_relay_and_size(2525, 3000)
        self.assertTrue(self.markers())
        page = self.service("stat")
        self.assertIn(b"maild: running", page)
        # A change takes effect after reup: new port, new limit, new methods.
        post("console-smtp-basic", [("action", "services_modify"), ("port", "2526"), ("sport", "465"),
                                    ("backlog", "128"), ("send_tout", "600"), ("recive_tout", "180"),
                                    ("move", "5000"), ("rcprocess", "1"), ("cvmaxthread", "20"),
                                    ("ndprocess", "1"), ("ndmaxthread", "20"), ("ndmaxthread", "20"),
                                    ("loglevel", "10"), ("auth", "plain")])
        page = self.service("reup")
        self.assertIn(b"maild: stopped", page)
        self.assertIn(b"maild: started", page)
        s, ehlo = smtp_session(2526)
        self.assertIn("SIZE 5000", ehlo)
        self.assertRegex(ehlo, r"AUTH PLAIN\n")
        s.quit()
        with self.assertRaises(OSError):
            smtp_session(2525)
        self.check_relay_and_size(2526, 5000)
        page = self.service("down")
        self.assertIn(b"maild: stopped", page)
        self.assertEqual(self.markers(), [])
        with self.assertRaises(OSError):
            smtp_session(2526)
        # Forged requests run nothing.
        page = cgi(self.P, [("action", "smtp_service_up")])
        self.assertIn(BAD_TOKEN, page)
        self.assertIn(b"maild: not running", self.service("stat"))


@contextlib.contextmanager
def unreadable_access_list(service, clients):
    """The access entry of service turned into a referral to a closed port
    while the block runs, then made again with clients."""
    def ldap(tool, ldif):
        subprocess.run([tool, "-M", "-x", "-H", "ldap://127.0.0.1:%d/" % LDAP["port"], "-D",
                        "cn=admin," + BASEDN, "-w", LDAP["pw"]], input=ldif, text=True, check=True,
                       capture_output=True)
    dn = "cn=%s,ou=Access Config,%s" % (service, BASEDN)
    ldap("ldapdelete", dn + "\n")
    ldap("ldapadd", "dn: %s\nobjectClass: referral\nobjectClass: extensibleObject\ncn: %s\n"
         "ref: ldap://127.0.0.1:9/%s\n" % (dn, service, dn))
    try:
        yield
    finally:
        ldap("ldapdelete", dn + "\n")
        ldap("ldapadd", "dn: %s\nobjectClass: organizationalRole\nobjectClass: "
             "postwickServerAccessConfig%s\ncn: %s\npwkClient: %s\n"
             % (dn, service.capitalize(), service, clients))


class PopImap(unittest.TestCase):
    """console-pop and console-imap: settings with their defaults, access
    lists, refusals that write nothing, the service script on cs1."""

    def test_settings_and_lists(self):
        for prog, p, conf, want in (
                ("console-pop", "pop", "Pop", ["110", "995", "128", "600", "180", "4", "250", "10"]),
                ("console-imap", "imap", "Imap", ["143", "993", "128", "1800", "180", "4", "250", "10"])):
            names = ["port", "ssl_port", "back_log", "time_out", "auth_time_out", "process", "thread",
                     "loglevel"]
            page = post(prog, [("action", p + "_modify")] + [(n, "") for n in names])
            self.assertIn(DONE.replace(b"<BR>", b"<br>"), page)
            e = entry("ou=%s Config" % conf)
            attrs = ["Port", "Sport", "Backlog", "Timeout", "Authtimeout", "MaxProcess", "MaxThread",
                     "Loglevel"]
            self.assertEqual([e["pwk%s%s" % (conf, a)][0] for a in attrs], want)
            page = post(prog, [("action", "a_%s_modify" % p),
                               ("client", "\r\n192.168.0.0/255.255.0.0\r\n\r\n10.0.0.1\r\n")])
            self.assertIn(b"<br>", page)
            self.assertEqual(entry("cn=%s,ou=Access Config" % p)["pwkClient"],
                             ["192.168.0.0/255.255.0.0", "10.0.0.1"])
            page = cgi(prog, [("action", p)])
            self.assertIn(b"192.168.0.0/255.255.0.0\n10.0.0.1</TEXTAREA>", page)
            rows = [
                ([("action", p + "_modify"), ("port", "65536")], "ポート番号の入力エラーです。"),
                ([("action", p + "_modify"), ("port", ""), ("ssl_port", "x")], "ssl通信ポート番号の入力エラーです。"),
                ([("action", p + "_modify"), ("port", ""), ("ssl_port", ""), ("back_log", "0")],
                 "バックログの入力エラーです。"),
                ([("action", "a_%s_modify" % p), ("client", "10.0.0.0/8")], "ネットワーク情報の入力エラーです。"),
                ([("action", "a_%s_modify" % p), ("client", "x)(uid=*")], "ネットワーク情報の入力エラーです。"),
                ([("action", "a_%s_modify" % p), ("client", "10.0.0.1\r\n" * 60)],
                 "ネットワーク情報の入力エラーです。"),
                ([("action", "a_%s_modify" % p), ("client", "0" * 600 + "1.2.3.4")],
                 "ネットワーク情報の入力エラーです。"),
            ]
            before = dump()
            pages = refused([(prog, pairs) for pairs, _ in rows])
            for (pairs, msg), page in zip(rows, pages):
                self.assertIn(euc(msg), page, pairs)
            self.assertIn(BAD_TOKEN, cgi(prog, [("action", "a_%s_modify" % p), ("client", "")]))
            self.assertIn(euc("この操作はシステム管理者のみ実行できます。"),
                          cgi(prog, [("action", "a_%s_modify" % p), ("client", ""), ("mgtoken", token())],
                              user="alice", domain=D))
            self.assertEqual(dump(), before)
            # The empty list is stored as such (every client admitted).
            post(prog, [("action", "a_%s_modify" % p), ("client", "")])
            self.assertNotIn("pwkClient", entry("cn=%s,ou=Access Config" % p))
            page = cgi(prog, [("action", p + "_service_stat")])
            self.assertIn(("%sd: not running" % p).encode(), page)

    def test_unreadable_list_shows_its_error(self):
        """An access list the directory will not give shows the read error,
        never an empty box that a save would store as "every client"."""
        for prog, p in (("console-pop", "pop"), ("console-imap", "imap")):
            post(prog, [("action", "a_%s_modify" % p), ("client", "10.0.0.1")])
            with unreadable_access_list(p, "10.0.0.1"):
                page = cgi(prog, [("action", p)])
                self.assertIn(euc("アクセス設定情報（%s）検索エラー。" % p), page)
                self.assertNotIn(b"TEXTAREA", page)
            page = cgi(prog, [("action", p)])
            self.assertIn(b"10.0.0.1</TEXTAREA>", page)
            post(prog, [("action", "a_%s_modify" % p), ("client", "")])


# Values no field takes: directory filter and DN text, line breaks, shell
# words, broken EUC-JP and Shift_JIS bytes; each table below adds the
# field's own edges (numbers out of range, masks as prefix lengths, lengths
# one over the record).
HOSTILE = [b"x)(cn=*", b",ou=x", b"a\r\nb", b"a;touch /tmp/x", b"$(id)", b"`id`", b"\xa4",
           b"\x8e", b"\x83\x5c", b"a\x00b", b"a\x1bb"]
HOSTILE_NUMBERS = HOSTILE + [b"-1", b"1 ", b"0x19", b"1.5", b"99999999999", b"123456789012"]
HOSTILE_IPS = HOSTILE + [b"10.0.0.0/8", b"10.0.0.0/24", b"00000000000001.2.3.4", b"01234.1.1.1",
                         b"256.1.1.1", b"1.2.3.4.5", b"1.2.3.4/255.255.255.0/1", b"65536",
                         b"1.2.3.4;id", b" 1.2.3.4"]
# Bytes that are no whole EUC-JP text: a lone lead byte, a lone SS2, SS2
# with a byte outside half-width kana, SS3 cut short, Shift_JIS pairs.
BROKEN_EUC = [b"\xa4", b"\x8e", b"\x8e\xe0", b"\x8f\xa1", b"\x83\x5c", b"\x81\x40", b"\xff\xfe"]
CTRL = [b"a\r\nb", b"a\nb", b"a\x00b", b"a\x1bb", b"a\x7fb"]


def euc_msg(label, reason="の入力エラーです。"):
    return euc(label) + euc(reason)


def replaced(form, name, value):
    """form with the first item called name set to value (the programs
    read most items by position)."""
    out, done = [], False
    for k, v in form:
        if k == name and not done:
            out.append((k, value))
            done = True
        else:
            out.append((k, v))
    assert done, name
    return out


def scripts_state():
    """What a run of a console script would change: the spool-cleaning
    time and the command gate of cs1 (the service script)."""
    try:
        with open(ENV.client + Schedule.TIME, "rb") as f:
            t = f.read()
    except FileNotFoundError:
        t = None
    return t, ENV.gates["cs1"].log()


class Hostile(unittest.TestCase):
    """Every field of every SMTP page: a hostile value gives the field's
    error page, the directory stays as it was and no console script runs."""

    SERVICES = [("action", "services_modify"), ("port", "25"), ("sport", "465"), ("backlog", "128"),
                ("send_tout", "600"), ("recive_tout", "180"), ("move", "0"), ("rcprocess", "2"),
                ("cvmaxthread", "250"), ("ndprocess", "2"), ("ndmaxthread", "250"),
                ("ndmaxthread", "250"), ("loglevel", "10"), ("auth", "login")]
    CONT = [("action", "services_cont_modify"), ("rcvmaxrcpt", "500"), ("sndmaxrcpt", "100"),
            ("maxhop", "25"), ("etrn", "off"), ("greethost", "off"), ("rcvhead", "pp"),
            ("errormail", "postmaster@example.test")]
    SECURITY = [("action", "security_modify"), ("rbl", ""), ("ip", ""), ("t_net", "10.0.0.1"),
                ("t_domain", "relay.test"), ("add", "x")]
    QUEUE = [("action", "queue_modify"), ("t_out", "5"), ("inter", "60"), ("move", "0:00-24:00")]
    DELIVERY = [("action", "add"), ("pattern", "hostile.test"), ("type", "0"), ("host", "relay.test"),
                ("smtp_port", "25"), ("res", "default"), ("flag", "8"), ("auth_login", "login"),
                ("user", "u"), ("pass1", "p"), ("pass2", "p"), ("ssl", "0")]
    FILTER = [("action", "add"), ("filter", "hostile"), ("move", "forward,mark"), ("envelope", "a@b"),
              ("header", "Subject: x"), ("attach", "x.exe"), ("mailaddress", "w@example.test"),
              ("header_add", "spam"), ("add", "x")]
    REWRITE = [("action", "add"), ("pattern", "hostile@example.test"), ("ccase", "1"),
               ("map", "m@example.test"), ("target_header", "h"), ("type_send", "s")]
    RESOLVER = [("action", "add"), ("type", "hostile"), ("DNS", "10.0.0.1"), ("hosts", "/etc/hosts"),
                ("fbhost", "fb.test"), ("add", "x")]

    def rows(self):
        """(program, form, text the page must hold)."""
        out = []

        def field(prog, form, name, values, msg, actions=None):
            for action in actions or [dict(form)["action"]]:
                for value in values:
                    out.append((prog, replaced(replaced(form, "action", action), name, value), msg))

        basic = "console-smtp-basic"
        labels = ["ポート番号", "SSL通信ポート番号", "バックログ", "送信タイムアウト", "受信タイムアウト",
                  "最大受信メールサイズ", "受信プロセス数", "受信最大スレッド数", "送信プロセス数",
                  "送信キュー最大スレッド数", "送信メール最大スレッド数", "ログレベル"]
        for i, label in enumerate(labels):
            values = HOSTILE_NUMBERS + ([b"65536"] if i < 2 else [])
            if i >= 2:
                values = values + [b"1000000000"]
            form = list(self.SERVICES)
            for v in values:
                f = list(form)
                f[i + 1] = (f[i + 1][0], v)
                out.append((basic, f, euc_msg(label)))
        field(basic, self.SERVICES, "auth", [v for v in HOSTILE if v != b"a\x00b"] + [b"LOGIN", b"md5"],
              euc_msg("認証方法"))
        for name, label in (("rcvmaxrcpt", "受信最大RCPT数"), ("sndmaxrcpt", "送信最大RCPT数"),
                            ("maxhop", "最大ホップ数")):
            field(basic, self.CONT, name, HOSTILE_NUMBERS, euc_msg(label))
        field(basic, self.CONT, "errormail", CTRL[2:] + [b"a@b\r\n" * 103], euc_msg("エラーメール送信者リスト"))
        field(basic, self.SECURITY, "rbl", [b"x" * 512], euc_msg("ブラックリスト"))
        field(basic, self.SECURITY, "rbl", BROKEN_EUC + CTRL[2:] + [b"\t"],
              euc_msg("ブラックリスト", "の入力文字エラーです。"))
        field(basic, self.SECURITY, "ip", HOSTILE_IPS + [b"1.2.3.4\n" * 100],
              euc_msg("ブラックリストの除外ネットワーク"))
        field(basic, self.SECURITY, "t_net", HOSTILE_IPS + [b"1.2.3.4/" + b"0" * 600 + b"1.0.0.0"],
              euc_msg("中継を許可する中継元ネットワーク"))
        field(basic, self.SECURITY, "t_domain", BROKEN_EUC + CTRL[2:],
              euc_msg("中継を許可する中継先ドメイン名", "の入力文字エラーです。"))
        field(basic, self.SECURITY, "t_domain", [b"x" * 512], euc_msg("中継を許可する中継先ドメイン名"))
        field(basic, self.QUEUE, "t_out", HOSTILE_NUMBERS + [b"0"], euc_msg("タイムアウト"))
        field(basic, self.QUEUE, "inter", HOSTILE_NUMBERS + [b"0"], euc_msg("インターバル"))
        field(basic, self.QUEUE, "move", HOSTILE + [b"9:00-12:00\r\n", b"9:00-12:00,", b"-1:00-2:00"],
              euc("0:00〜24:00-0:00〜24:00の間で指定して下さい。"))
        field(basic, self.QUEUE, "move", [b"1:00-2:00," * 52 + b"1:00-2:00"], euc_msg("再送処理時間帯"))

        delivery, both = "console-smtp-delivery", ["add", "edit"]
        field(delivery, self.DELIVERY, "pattern", CTRL + [b"x" * 256], euc_msg("パターン名"), both)
        field(delivery, self.DELIVERY, "host", CTRL + [b"x" * 256], euc_msg("ホスト名"), both)
        field(delivery, self.DELIVERY, "smtp_port", HOSTILE_NUMBERS + [b"0", b"65536"],
              euc_msg("SMTPポート"), both)
        field(delivery, self.DELIVERY, "res", [b"x" * 256], euc_msg("名前解決定義タイプ"), both)
        field(delivery, self.DELIVERY, "user", CTRL + [b"u" * 64], euc_msg("ユーザ名"), both)
        for v in CTRL + [b"p" * 64]:
            for action in both:
                f = replaced(replaced(replaced(self.DELIVERY, "action", action), "pass1", v), "pass2", v)
                out.append((delivery, f, euc_msg("パスワード")))
        field(delivery, self.DELIVERY, "auth_login", HOSTILE + [b"LOGIN", b"digest-md5"],
              euc_msg("認証方法"), both)

        filt = "console-smtp-filter"
        field(filt, self.FILTER, "filter", CTRL + [b"f" * 256], euc_msg("フィルタ名"), both)
        field(filt, self.FILTER, "move", HOSTILE + [b"forward,forward", b"m" * 64, b"return,"],
              euc_msg("動作"), both)
        field(filt, self.FILTER, "envelope", [b"e" * 512], euc_msg("エンベロープ"), both)
        field(filt, self.FILTER, "header", [b"h" * 256], euc_msg("ヘッダ"), both)
        field(filt, self.FILTER, "header", [euc("Subject: 会議") + b for b in BROKEN_EUC],
              euc_msg("ヘッダ", "の入力文字エラーです。"), both)
        field(filt, self.FILTER, "attach", CTRL + [b"a" * 256], euc_msg("添付指定"), both)
        field(filt, self.FILTER, "attach", BROKEN_EUC, euc_msg("添付指定", "の入力文字エラーです。"), both)
        field(filt, self.FILTER, "mailaddress", [b"x)(cn=*", b"$(id)", b"w" * 510 + b"@x"],
              euc("転送メールアドレスの形式エラーです。"), both)
        field(filt, self.FILTER, "mailaddress", [b"w@x\r\nRCPT TO:<y@z>", b"w@x\x00y"],
              euc_msg("転送メールアドレス"), both)
        field(filt, self.FILTER, "header_add", CTRL + [b"x" * 256], euc_msg("付加ヘッダ"), both)
        field(filt, self.FILTER, "header_add", BROKEN_EUC, euc_msg("付加ヘッダ", "の入力文字エラーです。"),
              both)

        rewrite = "console-smtp-rewrite"
        field(rewrite, self.REWRITE, "pattern", CTRL + [b"x" * 256], euc_msg("パターン名"), both)
        field(rewrite, self.REWRITE, "map", CTRL + [b"x" * 256], euc_msg("マップ"), both)

        res, res_both = "console-smtp-resolver", ["add", "modify_exec"]
        field(res, self.RESOLVER, "type", CTRL + [b"x" * 256], euc_msg("タイプ"), res_both)
        field(res, self.RESOLVER, "DNS", HOSTILE_IPS + [b"10.0.0.1\r\n" * 60 + b"10.0.0.1"],
              euc_msg("DNS"), res_both)
        field(res, self.RESOLVER, "hosts", CTRL + [b"x" * 256], euc_msg("Hostsファイル"), res_both)
        field(res, self.RESOLVER, "fbhost", CTRL + [b"x" * 256], euc_msg("フォールバックMXホスト"), res_both)

        # Names of existing rules the list pages post back: over the
        # record or with control bytes, refused before any lookup.
        for prog, bad, key, actions in (
                (delivery, "パターン名が不適切です。", "pattern", ("delete", "edit_change")),
                (filt, "フィルタ名が不適切です。", "pattern", ("delete", "edit_change")),
                (rewrite, "パターン名が不適切です。", "pattern", ("delete", "edit_change")),
                (res, "タイプの入力エラーです。", "type", ("delete", "modify"))):
            for action in actions:
                for v in CTRL + [b"x" * 256]:
                    out.append((prog, [("action", action), (key, v)], euc(bad)))
            if prog != res:
                for v in CTRL + [b"x" * 256]:
                    out.append((prog, [("action", "shift"), ("pattern1", "hostile"), ("pattern2", v)],
                                euc(bad)))

        sched = "console-smtp-schedule"
        for v in HOSTILE_NUMBERS + [b"24", b"100", b"1\r\n"]:
            out.append((sched, [("action", "expire"), ("expire_hour", v), ("expire_min", "0")],
                        euc("時間の指定は”０〜２３”の範囲で指定して下さい")))
        for v in HOSTILE_NUMBERS + [b"60", b"100", b"1\r\n"]:
            out.append((sched, [("action", "expire"), ("expire_hour", "1"), ("expire_min", v)],
                        euc("分の指定は”０〜５９”の範囲で指定して下さい")))
        return out

    def test_1_every_field(self):
        before, scripts = dump(), scripts_state()
        rows = self.rows()
        for (prog, form, msg), page in zip(rows, refused([(prog, form) for prog, form, _ in rows])):
            self.assertIn(msg, page, (prog, form))
            self.assertNotIn(DONE, page, (prog, form))
        self.assertEqual(dump(), before)
        self.assertEqual(scripts_state(), scripts)

    def test_2_over_buffer_and_forged(self):
        """Requests over each reader's buffer or a value over the record
        width; changes without the token; a domain administrator."""
        before, scripts = dump(), scripts_state()
        over = [("console-smtp-basic", [("action", "queue_modify"), ("move", "x" * 307200)]),
                ("console-smtp-delivery", [("action", "add"), ("pattern", "p" * 8200)]),
                ("console-smtp-filter", [("action", "add"), ("filter", "f" * 8192)]),
                ("console-smtp-rewrite", [("action", "add"), ("pattern", "p" * 8192)]),
                ("console-smtp-resolver", [("action", "add"), ("type", "t" * 8192)]),
                ("console-smtp-schedule", [("action", "expire"), ("expire_hour", "1" * 1030)]),
                ("console-smtp-schedule", [("action", "smtp_service_up"), ("pad", "x" * 1030)])]
        for prog, form in over:
            page = post(prog, form)
            # The filter, rewrite and resolver lists answer a request they
            # cannot read with the short error page.
            self.assertTrue(euc("POSTデータ取得失敗") in page or b"Error Occured." in page, (prog, page))
            self.assertNotIn(b"<FORM", page, prog)
        programs = {
            "console-smtp-basic": ["services", "services_modify", "services_cont",
                                   "services_cont_modify", "security", "security_modify", "queue",
                                   "queue_modify"],
            "console-smtp-delivery": ["list", "append", "add", "edit_change", "edit", "delete", "shift"],
            "console-smtp-filter": ["list", "append", "add", "edit_change", "edit", "delete", "shift"],
            "console-smtp-rewrite": ["list", "append", "add", "edit_change", "edit", "delete", "shift"],
            "console-smtp-resolver": ["list", "append", "add", "modify", "modify_exec", "delete"],
            "console-smtp-schedule": ["main", "expire", "smtp_service_up", "smtp_service_reup",
                                      "smtp_service_down", "smtp_service_stat"],
        }
        # Changes whose request is whole without further items (the
        # save forms' own token checks are in the tests above).
        changes = {"delete", "shift", "expire", "smtp_service_up", "smtp_service_reup",
                   "smtp_service_down"}
        def answers(row):
            prog, action, form = row
            pages = [cgi(prog, form + [("mgtoken", token())], user="alice", domain=D)]
            if action in changes and prog != "console-smtp-basic":
                pages += [cgi(prog, form), cgi(prog, form + [("mgtoken", "f" * 64)])]
            return pages
        rows = [(prog, action, [("action", action), ("pattern", "*.one.test"), ("type", "default"),
                                ("expire_hour", "1"), ("expire_min", "1")])
                for prog, actions in programs.items() for action in actions]
        for (prog, action, _), pages in zip(rows, testproc.each_at_once(answers, rows)):
            self.assertIn(euc("この操作はシステム管理者のみ実行できます。"), pages[0], (prog, action))
            self.assertNotIn(b"<FORM", pages[0], (prog, action))
            for page in pages[1:]:
                self.assertIn(BAD_TOKEN, page, (prog, action))
        self.assertEqual(dump(), before)
        self.assertEqual(scripts_state(), scripts)

    def test_3_directory_text_in_names_is_only_a_name(self):
        """Filter text in a rule name names that rule alone: deleting
        "*" or "x)(cn=*" removes no other rule, and a rule called so is
        found, shown and deleted as itself."""
        post("console-smtp-rewrite", self.REWRITE)
        try:
            before = dump()
            for prog in ("console-smtp-delivery", "console-smtp-filter", "console-smtp-rewrite",
                         "console-smtp-resolver"):
                key = "type" if prog.endswith("resolver") else "pattern"
                for name in ("*", "x)(cn=*", "*)(|(cn=*", "cn=hostile,ou=Smtp Config", ",ou=x", "\\2a"):
                    post(prog, [("action", "delete"), (key, name)])
            self.assertEqual(dump(), before)
            name = "x)(cn=*"
            form = replaced(self.REWRITE, "pattern", name)
            page = post("console-smtp-rewrite", form)
            self.assertIn(name, listed(page))
            self.assertIn(name, rule_names("Rewrite"))
            page = cgi("console-smtp-rewrite", [("action", "edit_change"), ("pattern", name)])
            self.assertIn(b'VALUE="m@example.test"', page)
            before = rule_names("Rewrite")
            page = post("console-smtp-rewrite", [("action", "delete"), ("pattern", name)])
            self.assertEqual(rule_names("Rewrite"), [n for n in before if n != name])
        finally:
            post("console-smtp-rewrite", [("action", "delete"), ("pattern", "hostile@example.test")])


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
