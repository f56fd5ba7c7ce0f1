"""End-to-end tests of console-users and console-bulk: the programs run
under a clean environment (env -i, the variables cgi-runnerd sets) against
a real slapd, with the storage servers cs1 and cs2 as command gates in
network namespaces of their own (tests/cmdgate/gate_env.py).

    unshare -n -m test_users.py BUILD_DIR
"""
import base64
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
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

CS2 = """dn: uid=cs2,ou=Stsvr Config,@BASEDN@
objectClass: uidObject
objectClass: organizationalRole
objectClass: postwickServerStsvrConfig
uid: cs2
cn: cs2
pwkIp: 10.99.2.2

dn: cn=example.test,ou=domainconfig,@BASEDN@
changetype: modify
add: pwkStsvr
pwkStsvr: cs2
"""


def euc(s):
    return s.encode("euc-jp")


def setUpModule():
    global ENV
    ENV = Env(BUILD, gates=("cs1", "cs2"))
    try:
        start_suite()
    except BaseException:
        tearDownModule()
        raise


def start_suite():
    for g in ENV.gates.values():
        g.start()
    ldif = os.path.join(ENV.top, "sample.ldif")
    with open(os.path.join(SRC, "ldap/sample.ldif")) as f:
        sample = f.read().replace("store1.example.test", "cs1")
    with open(ldif, "w") as f:
        f.write(sample)
    LDAP["pw"] = "test-dir-pw"
    out = subprocess.run([SRC + "/tests/support/slapd-start.sh", ENV.top + "/ldap", BASEDN,
                          LDAP["pw"], ldif], capture_output=True, text=True, check=True)
    LDAP["port"], LDAP["pid"] = [int(x) for x in out.stdout.split()]
    ldapmodify(CS2.split("\n\n")[0] + "\n")
    ldapmodify(CS2.split("\n\n")[1], add=False)
    conf = ("uri=ldap://127.0.0.1:%d/\nbasedn=%s\nbinddn=cn=admin,%s\nbindpw=%s\n"
            "timelimit=30\nhost=127.0.0.1\nport=%d\nuserid=nobody\ngroupid=nogroup\n"
            % (LDAP["port"], BASEDN, BASEDN, LDAP["pw"], LDAP["port"]))
    roots = [ENV.client] + [g.root for g in ENV.gates.values()]
    for root in roots:
        with open(os.open(root + "/opt/valmora/mail/zad.conf",
                          os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(conf)
        os.makedirs(root + "/home/mail/" + D, exist_ok=True)
    # Each host's account cache from the directory, the hosts at once.
    testproc.each_at_once(lambda root: run_in(root, [BUILD + "/zad/tools/acctcache-build", "-i",
                                                     "x"]), roots)
    for d in ("opt/valmora/mail/mgcon/bin", "opt/valmora/mail/mgcon/lock", "home/mail/#tmp"):
        os.makedirs(os.path.join(ENV.client, d), exist_ok=True)
    for g in ("cs1", "cs2"):
        r = run_in(ENV.client, [BUILD + "/tests/cmdgate/syncdrv", "server-add", g])
        assert r.stdout.strip() == "0", r.stdout


def tearDownModule():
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


def ldapmodify(ldif, add=True):
    subprocess.run(["ldapmodify"] + (["-a"] if add else []) +
                   ["-x", "-H", "ldap://127.0.0.1:%d/" % LDAP["port"],
                    "-D", "cn=admin," + BASEDN, "-w", LDAP["pw"]],
                   input=ldif.replace("@BASEDN@", BASEDN), text=True, check=True,
                   capture_output=True)


def dump():
    """The whole directory, operational stamps left out."""
    out = subprocess.run(["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H",
                          "ldap://127.0.0.1:%d/" % LDAP["port"], "-D", "cn=admin," + BASEDN,
                          "-w", LDAP["pw"], "-b", BASEDN], capture_output=True,
                         check=True).stdout
    return out


def entry(uid, attrs=("mailHost", "pwkStatus", "cn", "pwkAuthority", "mailQuota",
                      "pwkAllowedServiceAccess", "userPassword")):
    out = subprocess.run(["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H",
                          "ldap://127.0.0.1:%d/" % LDAP["port"], "-D", "cn=admin," + BASEDN,
                          "-w", LDAP["pw"], "-b", "ou=People,ou=%s,%s" % (D, BASEDN),
                          "(uid=%s)" % uid] + list(attrs), capture_output=True,
                         check=True).stdout.decode("latin-1")
    vals = {}
    for line in out.split("\n"):
        if ": " in line and not line.startswith("dn:"):
            k, v = line.split(": ", 1)
            if k.endswith(":"):
                v = base64.b64decode(v).decode("utf-8", "replace")
            vals.setdefault(k.rstrip(":"), v)
    return vals


def enc(pairs):
    return "&".join(urllib.parse.quote_from_bytes(k if isinstance(k, bytes) else k.encode()) +
                    "=" + urllib.parse.quote_from_bytes(v if isinstance(v, bytes) else v.encode())
                    for k, v in pairs).encode()


def cgi(prog, body=b"", user="sysadm", domain="", method="POST", query="", ctype=None):
    env = ["VALMORA_ROOT=" + ENV.client, "REQUEST_METHOD=" + method, "ZAD_USER=" + user,
           "ZAD_DOMAIN=" + domain]
    if method == "POST":
        env.append("CONTENT_LENGTH=%d" % len(body))
    else:
        env.append("QUERY_STRING=" + query)
    if ctype:
        env.append("CONTENT_TYPE=" + ctype)
    r = testproc.run_clean([BUILD + "/mng/" + prog + ".cgi"], env, input=body,
                           capture_output=True, timeout=120)
    assert r.returncode == 0, (prog, r.returncode, r.stderr)
    return r.stdout


TOKENS = {}


def token(user="sysadm", domain=""):
    """The administrator's action token, as a page gives it; fetched once
    per administrator (it holds for the day and the next)."""
    if (user, domain) not in TOKENS:
        page = cgi("console-users", method="GET", query="action=synchro_manage&domain_name=" + D,
                   user=user, domain=domain)
        TOKENS[user, domain] = re.search(rb'name="mgtoken" value="([0-9a-f]{64})"',
                                         page).group(1).decode()
    return TOKENS[user, domain]


SERVICES = [("smtp", "smtp"), ("pop3", "pop3"), ("imap", "imap"), ("webmail", "webmail"),
            ("password", "password"), ("forward", "forward")]


def add_form(user, pw="pw-1", full="Full Name", server="cs1", spool="100", expire="30",
             authority="0", domain=D, tok=True, services=SERVICES, tokuser="sysadm",
             tokdomain=""):
    pairs = [("action", "add"), ("domain", domain), ("user_id", user), ("pass1", pw),
             ("pass2", pw), ("user_name", full), ("revdn", server), ("spool", spool),
             ("expire", expire), ("authority", authority)] + list(services)
    if tok:
        pairs.append(("mgtoken", token(tokuser, tokdomain)))
    return enc(pairs)


def edit_form(user, server, full="Full Name", pw="********", moto="cs1", authority="0"):
    pairs = [("action", "edit"), ("domain_name", D), ("user_id", user), ("pass1", pw),
             ("pass2", pw), ("user_name", full), ("stsvr_saki", server), ("spool", "100"),
             ("expire", "30"), ("authority", authority), ("stsvr_moto", moto)] + SERVICES
    pairs.append(("mgtoken", token()))
    return enc(pairs)


def tree(root):
    """Every file and folder below root with its contents."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            out[os.path.relpath(os.path.join(dirpath, d), root) + "/"] = None
        for f in filenames:
            p = os.path.join(dirpath, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = fh.read()
    return out


def gate_logs():
    return {g: len(ENV.gates[g].log()) for g in ENV.gates}


def mail_state():
    return {g: tree(ENV.gates[g].path("/home/mail/" + D)) for g in ENV.gates}


def cache_users(gate):
    r = run_in(ENV.gates[gate].root, [BUILD + "/zad/tools/listcache-build", "-d", D, "-t",
                                       "user"])
    return r.stdout


USERS_ERR = b"content-type: text/html\n\n<html><head><title>" + euc("エラー") + \
    b"</title></head>\n<body bgcolor=\"#FFFFFF\">\n<br>\n<br>\n<font size=\"5\"><b>\n"


# The heads of the error pages: the program's own, the submenu's (the user
# name rule) and the reader's.
ERROR_HEADS = (USERS_ERR, b"content-type: text/html; charset=euc-jp\n\n<html><head><title>" +
               euc("サブメニュー") + b"</title>", b"Content-type: text/html\n\n<html><center>\nError")


def users_error(text):
    return USERS_ERR + euc("エラー：" + text) + b"\n</b></font>\n</body></html>\n"


class Pages(unittest.TestCase):
    maxDiff = None

    def test_reader_failures_and_error_pages_byte_for_byte(self):
        err = (b"Content-type: text/html\n\n<html><center>\nError Occured.<br>- Type 0 : "
               b"Unknown Error -\n</center></html>\n")
        # A body shorter than its length, a value over its record.
        r = subprocess.run(["env", "-i", "VALMORA_ROOT=" + ENV.client, "REQUEST_METHOD=POST",
                            "CONTENT_LENGTH=50", BUILD + "/mng/console-users.cgi"], input=b"a=1",
                           capture_output=True)
        self.assertEqual(r.stdout, err)
        self.assertEqual(cgi("console-users", enc([("action", "add"), ("d", "x" * 8192)])), err)
        rule_first = (b"content-type: text/html; charset=euc-jp\n\n<html><head><title>" +
                      euc("サブメニュー") + b"</title></head>\n<body bgcolor=\"#FFFFFF\">\n"
                      b"<br>\n<br>\n<font size=\"5\"><b>\n" +
                      euc("ユーザ名の先頭文字,最終文字に { -  .  _ } は使用できません。") +
                      b"<br>\n</b></font>\n</body></html>\n")
        self.assertEqual(cgi("console-users", add_form("-abc")), rule_first)
        self.assertEqual(cgi("console-users", add_form("ab")),
                         users_error("ユーザ名が短すぎます。"))
        self.assertEqual(cgi("console-users", add_form("abc", spool="-2")),
                         users_error("スプールサイズの入力エラーです。"))
        self.assertEqual(cgi("console-users", add_form("abc", full=b"Yamada \xbb")),
                         users_error("氏名の入力エラーです。"))
        self.assertEqual(cgi("console-users", add_form("abc", authority="2")),
                         users_error("ユーザ権限の入力エラーです。"))
        self.assertEqual(cgi("console-users", add_form("abc", server="cs10")),
                         users_error("格納サーバ名が登録されていません。"))
        self.assertEqual(cgi("console-users", add_form("abc", tok=False)),
                         users_error("この操作は受け付けられません。ページを開き直してから、"
                                     "もう一度実行して下さい。"))

    def test_top_page_and_unknown_actions(self):
        for q in ("action=nosuch&domain_name=" + D, "domain_name=" + D, ""):
            page = cgi("console-users", method="GET", query=q)
            self.assertIn(euc("ユーザ情報管理機能"), page, q)
            self.assertTrue(page.startswith(b"content-type: text/html; charset=euc-jp\n\n"))

    def test_shown_values_are_escaped(self):
        page = cgi("console-users", method="GET",
                   query="action=synchro_manage&domain_name=" +
                   urllib.parse.quote_from_bytes(b'x"\xa4</script><b>\');alert(1)//'))
        self.assertNotIn(b"<b>", page)
        self.assertNotIn(b"</script><", page)
        self.assertIn(b'x\\x22?\\x3c/script\\x3e\\x3cb\\x3e\\x27);alert(1)//', page)
        self.assertIn(b'VALUE="x&quot;?&lt;/script&gt;&lt;b&gt;&#39;);alert(1)//"', page)

    def test_every_page_escapes_what_it_shows(self):
        """A domain name in the request and a full name and a server name in
        the directory, each with quotes, markup, a NUL and a lone EUC-JP lead
        byte, come out escaped on every page that prints them."""
        v = b'x"\xa4\'<s>\x00</script>&'
        html = b'x&quot;?&#39;&lt;s&gt;?&lt;/script&gt;&amp;'
        jsv = b'x\\x22?\\x27\\x3cs\\x3e?\\x3c/script\\x3e\\x26'
        dom = urllib.parse.quote_from_bytes(v)
        # Pages that need the domain in the directory refuse this one; the
        # others print it.
        for action, prints in (("console-users", True), ("user_edit_search", True),
                               ("user_delete_search", True), ("user_delete", True),
                               ("user_all_del", True), ("synchro_manage", True),
                               ("user_add", False), ("user_account", False),
                               ("user_all_add", False), ("admin_add", False)):
            page = cgi("console-users", method="GET",
                       query="action=%s&domain_name=%s&user_name=&func=" % (action, dom))
            self.assertNotIn(b"<s>", page, action)
            self.assertNotIn(b"\x00", page, action)
            self.assertNotIn(b"</script><", page, action)
            if prints:
                self.assertIn(b'VALUE="' + html + b'"', page, action)
        for action in ("console-users", "synchro_manage"):
            page = cgi("console-users", method="GET",
                       query="action=%s&domain_name=%s" % (action, dom))
            self.assertIn(jsv if action == "synchro_manage" else b"x%22%A4%27%3Cs%3E%00", page)
        # user_edit with its 検索 button lists the users it finds.
        page = cgi("console-users", enc([("action", "user_edit"), ("domain_name", v),
                                         ("user_name", "a*"), ("func", "検索".encode("euc-jp"))]))
        self.assertIn(b'VALUE="' + html + b'"', page)
        # Stored values: a full name, and a server name of the domain.
        full = b'Mr "<s>" &amp; \'q\''
        cgi("console-users", add_form("escaped1", full=full))
        ldapmodify("dn: cn=example.test,ou=domainconfig,@BASEDN@\nchangetype: modify\n"
                   "add: pwkStsvr\npwkStsvr: cs\"<s>'\n", add=False)
        try:
            page = cgi("console-users", enc([("action", "edit_change"), ("domain_name", D),
                                             ("user_name", "escaped1")]))
            self.assertIn(b'NAME="user_name" SIZE=50 VALUE="Mr &quot;&lt;s&gt;&quot; &amp;amp; '
                          b'&#39;q&#39;"', page)
            for page in (page, cgi("console-users", method="GET",
                                   query="action=user_add&domain_name=" + D),
                         cgi("console-users", method="GET",
                             query="action=user_all_add&domain_name=" + D),
                         cgi("console-users", method="GET",
                             query="action=user_account&domain_name=" + D)):
                self.assertNotIn(b"<s>", page)
                self.assertIn(b"cs&quot;&lt;s&gt;&#39;", page)
        finally:
            ldapmodify("dn: cn=example.test,ou=domainconfig,@BASEDN@\nchangetype: modify\n"
                       "delete: pwkStsvr\npwkStsvr: cs\"<s>'\n", add=False)
            cgi("console-users", enc([("action", "delete"), ("domain_name", D),
                                      ("user_name", "escaped1"), ("mgtoken", token())]))
        # The bulk result rows show the refused names escaped.
        page = cgi("console-bulk", multipart(b"xyz", [
            ("action", b"user_del", None), ("domain_name", D.encode(), None),
            ("del_file", b'<s>"x\n', "u.txt"), ("mgtoken", token().encode(), None)]))
        self.assertIn(b"<TR><td nowrap>&lt;s&gt;&quot;x</td></TR>", page)


class Changes(unittest.TestCase):
    maxDiff = None

    def test_01_add_edit_and_counts(self):
        before = len(ENV.client_log())
        page = cgi("console-users", add_form("frank1", full=euc("山田 太郎"), services=[
            ("imap", "imap"), ("forward", "forward")]))
        self.assertIn(euc("ユーザ情報管理機能"), page)
        # the added user reaches the servers with the next propagation
        self.assertIn(euc("ユーザ <b>frank1</b> を追加しました。<BR>"
                          "メールとログインに使えるのは、同期管理で情報を適用した後です。"), page)
        e = entry("frank1")
        self.assertEqual((e["mailHost"], e["pwkStatus"], e["mailQuota"]), ("cs1", "0", "100"))
        log = ENV.client_log()[before:]
        self.assertIn("num=500: user (frank1@example.test) add : sysadm", log)
        # Adding again: refused, nothing changed.
        snap = dump()
        self.assertEqual(cgi("console-users", add_form("frank1")),
                         users_error("このドメインに対するそのユーザ名は、すでに登録されています。"))
        self.assertEqual(dump(), snap)
        # Edit keeping the password, then clearing it.
        pw = entry("frank1")["userPassword"]
        cgi("console-users", edit_form("frank1", "cs1", full="Frank"))
        self.assertEqual(entry("frank1")["userPassword"], pw)
        self.assertEqual(entry("frank1")["cn"], "Frank")
        cgi("console-users", edit_form("frank1", "cs1", pw=""))
        self.assertNotIn("userPassword", entry("frank1"))
        # The account counts read the local cache of the console host.
        run_in(ENV.client, [BUILD + "/zad/tools/acctcache-build", "-d", D])
        page = cgi("console-users", method="GET", query="action=user_account&domain_name=" + D)
        self.assertRegex(page, rb"<TD>cs1</TD><TD ALIGN=\"right\">\d+ " + euc("人"))

    def test_02_domain_administrator_acts_on_the_own_domain_only(self):
        page = cgi("console-users", add_form("gina1", domain="other.test", tokuser="alice",
                                              tokdomain=D), user="alice", domain=D)
        self.assertIn(euc("ユーザ情報管理機能"), page)
        self.assertEqual(entry("gina1")["mailHost"], "cs1")
        # sysadm's token does not serve alice, nor alice's sysadm.
        snap = dump()
        body = add_form("gina2")
        self.assertIn(euc("この操作は受け付けられません"), cgi("console-users", body, user="alice",
                                                       domain=D))
        self.assertEqual(dump(), snap)

    def test_03_hostile_values_change_nothing(self):
        hostile = [b"(", b"*)(uid=*", b",ou=x", b"..", b"a/b", b"a;b", b"$(id)", b"`id`",
                   b"ab\xa4", b"ab\x8e", b"ab\x8f\xa1", b"ab\x83\x5c", b"ab\x00c", b"ab%zz",
                   b"x" * 65]
        logs, state, snap = gate_logs(), mail_state(), dump()
        fields = {"user_id": lambda v: add_form(v),
                  "revdn": lambda v: add_form("hostile1", server=v),
                  "spool": lambda v: add_form("hostile1", spool=v),
                  "expire": lambda v: add_form("hostile1", expire=v),
                  "authority": lambda v: add_form("hostile1", authority=v),
                  "pass": lambda v: add_form("hostile1", pw=v + b"x" * 32)}
        rows = [(name, v, form(v)) for name, form in fields.items() for v in hostile]
        pages = testproc.each_at_once(lambda row: cgi("console-users", row[2]), rows)
        for (name, v, _), page in zip(rows, pages):
            self.assertTrue(page.startswith(b"content-type: text/html"), (name, v))
            self.assertIn(b"<b>\n", page, (name, v))
            self.assertNotIn(euc("ユーザ情報管理機能"), page, (name, v))
        # Full names that are not whole EUC-JP are refused; the others are
        # stored as they are, nothing else.
        for i, v in enumerate([b"ab\xa4", b"ab\x8e", b"ab\x8f\xa1", b"ab\x83\x5c"]):
            self.assertEqual(cgi("console-users", add_form("hostile%d" % i, full=v)),
                             users_error("氏名の入力エラーです。"))
        self.assertEqual(dump(), snap)
        self.assertEqual(gate_logs(), logs)
        self.assertEqual(mail_state(), state)
        for i, v in enumerate([b"*)(uid=*", b"$(id)", b",ou=x"]):
            cgi("console-users", add_form("literal%d" % i, full=v))
            self.assertEqual(entry("literal%d" % i)["cn"], v.decode())

    def test_06_synchro_and_domain_administrator(self):
        cgi("console-users", add_form("ivy11", server="cs2"))
        self.assertNotIn("ivy11@example.test", cache_users("cs2"))
        body = enc([("action", "synchro_exec"), ("domain_name", D), ("mgtoken", token())])
        page = cgi("console-users", body)
        self.assertIn(euc("ユーザ情報の適用が完了しました"), page)
        for g in ("cs1", "cs2"):
            self.assertRegex(cache_users(g), r"(?m)^ivy11@example\.test,[^,]*,cs2,")
        self.assertEqual([f for f in os.listdir(ENV.client + "/home/mail/#cache")
                          if f.endswith("result") and f[0].isdigit()], [])
        # A server that cannot be reached: the page says the run failed.
        ENV.gates["cs2"].stop()
        try:
            page = cgi("console-users", enc([("action", "synchro_exec"), ("domain_name", D),
                                             ("mgtoken", token())]))
        finally:
            ENV.gates["cs2"].start()
        self.assertIn(b'alert("' + euc("ユーザ情報の適用が失敗しました") + b'")', page)
        self.assertNotIn(euc("ユーザ情報の適用が完了しました"), page)
        self.assertIn(euc("ユーザ情報の適用が完了しました"), cgi("console-users", body))
        body = enc([("action", "admin_add_exec"), ("domain_name", D), ("now_admin", "alice"),
                    ("new_admin", "ivy11"), ("func", "x"), ("mgtoken", token())])
        page = cgi("console-users", body)
        self.assertIn(b"<b>ivy11</b>", page)
        self.assertEqual(entry("ivy11")["pwkAuthority"], "1")
        # Nothing chosen in the list of present administrators: a browser
        # sends no now_admin at all.
        cgi("console-users", add_form("ivy12", server="cs1"))
        body = enc([("action", "admin_add_exec"), ("domain_name", D), ("new_admin", "ivy12"),
                    ("func", "x"), ("mgtoken", token())])
        self.assertIn(b"<b>ivy12</b>", cgi("console-users", body))
        self.assertEqual(entry("ivy12")["pwkAuthority"], "1")
        page = cgi("console-users", method="GET", query="action=admin_add&domain_name=" + D)
        self.assertRegex(page, rb'NAME="now_admin"[^<]*>\n(<OPTION VALUE="[a-z0-9]+">[a-z0-9]+\n)*'
                               rb'<OPTION VALUE="ivy11">ivy11')


class Mailboxes(unittest.TestCase):
    """Moves and deletions: the mailboxes on the storage servers, through
    their gates."""
    maxDiff = None

    def test_04_move_between_storage_servers(self):
        cgi("console-users", add_form("Bob", server="cs1"))
        cs1, cs2 = ENV.gates["cs1"], ENV.gates["cs2"]
        box = cs1.path("/home/mail/%s/bob" % D)
        os.makedirs(box + "/INBOX/#msg")
        with open(box + "/INBOX/#msg/1", "wb") as f:
            f.write(b"Subject: hi\r\n\r\nbody\r\n" * 100)
        with open(box + "/INBOX/#mix", "wb") as f:
            f.write(os.urandom(64))
        # The folder of a user named bob.tgz beside it, on both servers.
        for g in (cs1, cs2):
            os.makedirs(g.path("/home/mail/%s/bob.tgz" % D), exist_ok=True)
            with open(g.path("/home/mail/%s/bob.tgz/keep" % D), "w") as f:
                f.write(g.name)
        before = tree(box)
        # The new server's gate is down: nothing changes.
        cs2.stop()
        page = cgi("console-users", edit_form("Bob", "cs2"))
        cs2.start()
        self.assertIn(euc("ユーザ編集に失敗しました"), page)
        self.assertEqual((entry("Bob")["mailHost"], entry("Bob")["pwkStatus"]), ("cs1", "0"))
        self.assertEqual(tree(box), before)
        # The unpack fails (a folder is in the way): rolled back, active on cs1.
        os.makedirs(cs2.path("/home/mail/%s/bob/in-the-way" % D))
        page = cgi("console-users", edit_form("Bob", "cs2"))
        self.assertEqual(page, users_error("ユーザ編集に失敗しました。"))
        self.assertEqual((entry("Bob")["mailHost"], entry("Bob")["pwkStatus"]), ("cs1", "0"))
        self.assertEqual(tree(box), before)
        os.rmdir(cs2.path("/home/mail/%s/bob/in-the-way" % D))
        os.rmdir(cs2.path("/home/mail/%s/bob" % D))
        # The archive the failed run left on cs2 stays there; the copy now
        # fails (its target cannot be written): rolled back too.
        self.assertTrue(os.path.isfile(cs2.path("/home/mail/%s/#bob.tgz" % D)))
        os.unlink(cs2.path("/home/mail/%s/#bob.tgz" % D))
        os.makedirs(cs2.path("/home/mail/%s/#bob.tgz/x" % D))
        page = cgi("console-users", edit_form("Bob", "cs2"))
        self.assertEqual(page, users_error("ユーザ編集に失敗しました。"))
        self.assertEqual((entry("Bob")["mailHost"], entry("Bob")["pwkStatus"]), ("cs1", "0"))
        self.assertFalse(os.path.exists(cs1.path("/home/mail/%s/#bob.tgz" % D)))
        subprocess.run(["rm", "-rf", cs2.path("/home/mail/%s/#bob.tgz" % D)], check=True)
        # Now through.
        page = cgi("console-users", edit_form("Bob", "cs2"))
        self.assertIn(b'NAME="func"', page)   # the edit search form follows
        self.assertEqual((entry("Bob")["mailHost"], entry("Bob")["pwkStatus"]), ("cs2", "0"))
        self.assertEqual(tree(cs2.path("/home/mail/%s/bob" % D)), before)
        self.assertFalse(os.path.exists(box))
        for g in (cs1, cs2):
            with open(g.path("/home/mail/%s/bob.tgz/keep" % D)) as f:
                self.assertEqual(f.read(), g.name)
            self.assertEqual([n for n in os.listdir(g.path("/home/mail/" + D))
                              if n.startswith("#")], [])
            self.assertRegex(cache_users(g.name), r"(?m)^bob@example\.test,[^,]*,cs2,")
        log = ENV.client_log()
        self.assertIn("num=504: /opt/valmora/mail/cmdgate cs1 /opt/valmora/mail/mcmd/tar zcvf "
                      "/home/mail/example.test/#bob.tgz /home/mail/example.test/bob : sysadm", log)
        self.assertRegex(log, r"num=505: \d+ : sysadm")

    def test_04b_move_from_an_unreadable_mailbox_changes_nothing(self):
        """cs1's gate without the right to read past file modes: a folder of
        the mailbox it cannot read stops the move at its size, a message it
        cannot read stops the packing; each time the account stays active
        on cs1 with its mailbox as it was and no archive anywhere."""
        cgi("console-users", add_form("Rita", server="cs1"))
        cs1, cs2 = ENV.gates["cs1"], ENV.gates["cs2"]
        box = cs1.path("/home/mail/%s/rita" % D)
        os.makedirs(box + "/INBOX/#msg")
        with open(box + "/INBOX/#msg/1", "wb") as f:
            f.write(b"Subject: kept\r\n\r\nbody\r\n")
        cs1.stop()
        cs1.start(wrap=["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"])
        try:
            for locked in (box + "/INBOX/#msg", box + "/INBOX/#msg/1"):
                mode = os.stat(locked).st_mode & 0o7777
                os.chmod(locked, 0)
                try:
                    before, logs = tree(box), len(cs2.log())
                    page = cgi("console-users", edit_form("Rita", "cs2"))
                finally:
                    os.chmod(locked, mode)
                self.assertEqual(page, users_error("ユーザ編集に失敗しました。"), locked)
                e = entry("Rita")
                self.assertEqual((e["mailHost"], e["pwkStatus"]), ("cs1", "0"), locked)
                self.assertEqual(tree(box), before, locked)
                self.assertNotIn("mcmd/tar", cs2.log()[logs:], locked)
                for g in (cs1, cs2):
                    self.assertEqual([n for n in os.listdir(g.path("/home/mail/" + D))
                                      if n.startswith("#")], [], locked)
                self.assertFalse(os.path.exists(cs2.path("/home/mail/%s/rita" % D)), locked)
            # The packing was reached the second time only.
            log = ENV.client_log()
            self.assertEqual(log.count("mcmd/tar zcvf /home/mail/example.test/#rita.tgz"), 1)
            # The old server's gate stopped: nothing is asked of the new one.
            cs1.stop()
            before, logs = tree(box), len(cs2.log())
            self.assertEqual(cgi("console-users", edit_form("Rita", "cs2")),
                             users_error("ユーザ編集に失敗しました。"))
            e = entry("Rita")
            self.assertEqual((e["mailHost"], e["pwkStatus"]), ("cs1", "0"))
            self.assertEqual(tree(box), before)
            self.assertEqual(cs2.log()[logs:], "")
        finally:
            cs1.stop()
            cs1.start()

    def test_05_delete(self):
        cgi("console-users", add_form("henry1", server="cs1"))
        os.makedirs(ENV.gates["cs1"].path("/home/mail/%s/henry1/INBOX" % D))
        run_in(ENV.client, [BUILD + "/zad/tools/acctcache-build", "-d", D])
        self.assertIn("henry1@example.test", cache_users("cs1"))
        body = enc([("action", "delete"), ("domain_name", D), ("user_name", "henry1")])
        snap = dump()
        self.assertIn(euc("この操作は受け付けられません"), cgi("console-users", body))
        self.assertEqual(dump(), snap)
        page = cgi("console-users", body + b"&mgtoken=" + token().encode())
        self.assertIn(euc("削除したいユーザ名"), page)
        self.assertEqual(entry("henry1"), {})
        self.assertFalse(os.path.exists(ENV.gates["cs1"].path("/home/mail/%s/henry1" % D)))
        self.assertNotIn("henry1@example.test", cache_users("cs1"))
        self.assertIn("num=502: user (henry1@example.test) delete : sysadm", ENV.client_log())
        # The suspension reached cs1 before the removal did.
        log = ENV.gates["cs1"].log()
        self.assertLess(log.rindex("mcmd/mailusersadd"), log.rindex("mcmd/mailuserdel"))


class EveryField(unittest.TestCase):
    maxDiff = None

    def test_07_hostile_values_on_every_field(self):
        """Every field of every changing request, hostile: the error page,
        nothing in the directory, on the gates or on the console host."""
        cgi("console-users", add_form("hostedit", server="cs1"))
        tok = token()
        alice_tok = token("alice", D)
        logs, state, snap, files = gate_logs(), mail_state(), dump(), client_state()
        q = lambda v: urllib.parse.quote_from_bytes(v).encode()  # noqa: E731
        edit = lambda field, old, v: edit_form("hostedit", "cs1").replace(  # noqa: E731
            b"&%s=%s" % (field.encode(), old), b"&%s=%s" % (field.encode(), q(v)))
        # (request, field): the form with a value there; the values that
        # field's own rule must refuse besides the table.
        forms = {
            ("add", "domain"): (lambda v: add_form("hostile1", domain=v), []),
            ("add", "user_name"): (lambda v: add_form("hostile1", full=v + b"\x8e"), None),
            ("add", "pass2"): (lambda v: add_form("hostile1").replace(b"pass2=pw-1", b"pass2=" + q(v)), []),
            ("edit", "user_id"): (lambda v: edit_form(v, "cs1"), []),
            ("edit", "stsvr_saki"): (lambda v: edit_form("hostedit", v),
                                     [b"cs1 ", b"CS1", b"cs10", b"cs1\x00", b"other.test"]),
            ("edit", "spool"): (lambda v: edit("spool", b"100", v), [b"10485761", b"1 ", b"-2"]),
            ("edit", "expire"): (lambda v: edit("expire", b"30", v), [b"366", b"-2", b"3O"]),
            ("edit", "authority"): (lambda v: edit_form("hostedit", "cs1", authority=v),
                                    [b"2", b"-1", b"01", b"1 ", b" 1", b""]),
            ("edit", "domain_name"): (lambda v: edit("domain_name", b"example.test", v), []),
            ("delete", "user_name"): (lambda v: enc([("action", "delete"), ("domain_name", D),
                                                     ("user_name", v), ("mgtoken", tok)]), []),
            ("delete", "domain_name"): (lambda v: enc([("action", "delete"), ("domain_name", v),
                                                       ("user_name", "hostedit"), ("mgtoken", tok)]), []),
            ("admin", "new_admin"): (lambda v: enc([("action", "admin_add_exec"), ("domain_name", D),
                                                    ("now_admin", "alice"), ("new_admin", v),
                                                    ("func", "x"), ("mgtoken", tok)]), []),
            ("admin", "domain_name"): (lambda v: enc([("action", "admin_add_exec"), ("domain_name", v),
                                                      ("now_admin", "alice"), ("new_admin", "hostedit"),
                                                      ("func", "x"), ("mgtoken", tok)]), []),
            ("synchro", "domain_name"): (lambda v: enc([("action", "synchro_exec"), ("domain_name", v),
                                                        ("mgtoken", tok)]), []),
        }
        done = [euc(t) for t in ("ユーザ情報管理機能", "変更したいユーザ名", "削除したいユーザ名",
                                 "管理者に追加しました", "ユーザ情報の適用が完了しました")]
        rows = []
        for (what, name), (form, extra) in forms.items():
            raw = RAW if extra is not None else []
            for v in HOSTILE + (extra or []) + [None] * len(raw):
                if v is None:
                    r = raw[0]
                    raw = raw[1:]
                    body = with_raw(form(b"placeholder-x"), name, r)
                else:
                    r, body = v, form(v)
                rows.append((what, name, r, body))
        pages = testproc.each_at_once(lambda row: cgi("console-users", row[3]), rows)
        for (what, name, r, _), page in zip(rows, pages):
            if what == "synchro":
                self.assertIn(b'alert("' + euc("ユーザ情報の適用が失敗しました"), page, r)
            else:
                self.assertTrue(page.startswith(ERROR_HEADS), (what, name, r, page))
            for t in done:
                self.assertNotIn(t, page, (what, name, r))
        # Over the buffer: a value over the fixed record, a request over
        # the body limit, a body shorter than its length.
        err = (b"Content-type: text/html\n\n<html><center>\nError Occured.<br>- Type 0 : "
               b"Unknown Error -\n</center></html>\n")
        for body in (add_form("hostile1", full=b"x" * 9000),
                     edit_form("hostedit", "cs1") + b"&x=" + b"y" * 9000,
                     enc([("action", "delete"), ("domain_name", D), ("user_name", "hostedit"),
                          ("mgtoken", tok), ("n" * 21, "v")])):
            self.assertEqual(cgi("console-users", body), err)
        # A domain administrator naming another domain acts on the own one:
        # other.test's names and servers mean nothing there.
        self.assertNotIn(euc("削除したいユーザ名"), cgi(
            "console-users", enc([("action", "delete"), ("domain_name", "other.test"),
                                  ("user_name", "nosuch9"), ("mgtoken", alice_tok)]),
            user="alice", domain=D))
        self.assertEqual(cgi("console-users", enc(
            [("action", "edit"), ("domain_name", "other.test"), ("user_id", "hostedit"),
             ("pass1", "********"), ("pass2", "********"), ("user_name", "x"),
             ("stsvr_saki", "cs10"), ("spool", "1"), ("expire", "1"), ("authority", "1"),
             ("stsvr_moto", "cs1")] + SERVICES + [("mgtoken", alice_tok)]),
            user="alice", domain=D), users_error("格納サーバ名が登録されていません。"))
        # Bulk: every form field; the lines themselves add nothing.
        rows, dels = [], []
        for v in HOSTILE + RAW:
            for field in ("domain_name", "stsvrname", "spool_max", "expire_max"):
                vals = {"domain_name": D.encode(), "stsvrname": b"cs1", "spool_max": b"",
                        "expire_max": b"30"}
                vals[field] = v
                rows.append((field, v, multipart(b"xyz", [("action", b"user_add", None)] +
                                                 [(k, vals[k], None) for k in vals] +
                                                 [("add_file", b"hostile9,pw,x\n", "u.txt"),
                                                  ("mgtoken", tok.encode(), None)])))
            dels.append(multipart(b"xyz", [("action", b"user_del", None), ("domain_name", v, None),
                                           ("del_file", b"hostedit\n", "u.txt"),
                                           ("mgtoken", tok.encode(), None)]))
        pages = testproc.each_at_once(lambda row: cgi("console-bulk", row[2]), rows)
        for (field, v, _), page in zip(rows, pages):
            self.assertTrue(page.startswith(b"content-type: text/html"), (field, v))
            self.assertIn(euc("エラー："), page, (field, v))
        testproc.each_at_once(lambda body: cgi("console-bulk", body), dels)
        lines = b"\n".join(x + b",pw,x" for x in HOSTILE + RAW) + b"\n"
        page = cgi("console-bulk", multipart(b"xyz", [
            ("action", b"user_add", None), ("domain_name", D.encode(), None),
            ("stsvrname", b"cs1", None), ("add_file", lines, "u.txt"),
            ("mgtoken", tok.encode(), None)]))
        self.assertEqual(len(re.findall(euc("フォーマット不正"), page)), len(HOSTILE + RAW))
        page = cgi("console-bulk", multipart(b"xyz", [
            ("action", b"user_del", None), ("domain_name", D.encode(), None),
            ("del_file", b"\n".join(HOSTILE + RAW) + b"\n", "u.txt"),
            ("mgtoken", tok.encode(), None)]))
        self.assertEqual(len(re.findall(rb"<TR><td nowrap>", page)), len(HOSTILE + RAW))
        # alice's bulk delete naming other.test removes nothing of it.
        body = multipart(b"xyz", [("action", b"user_del", None), ("domain_name", b"other.test", None),
                                  ("del_file", b"nosuch9\n", "u.txt"),
                                  ("mgtoken", alice_tok.encode(), None)])
        cgi("console-bulk", body, user="alice", domain=D)
        self.assertEqual(dump(), snap)
        self.assertEqual(gate_logs(), logs)
        self.assertEqual(mail_state(), state)
        self.assertEqual(client_state(), files)


HOSTILE = [b"(", b"*)(uid=*", b",ou=x", b"..", b"a/b", b"a;b", b"$(id)", b"`id`", b"ab\xa4",
           b"ab\x8e", b"ab\x8f\xa1", b"ab\x83\x5c", b"ab\x00c", b"x" * 300]
# Written into the body as they stand: "%" without two hex digits, an
# encoded NUL.
RAW = [b"ab%zz", b"ab%00c", b"ab%", b"ab%4"]


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def admin_host():
    """adminhostd (HTTPS, Basic authentication) and cgi-runnerd started by
    the service launcher on the console host's root; yields the HTTPS port
    of the console (host name mx.example.test)."""
    root = ENV.client
    ports = {k: free_port() for k in ("http", "https", "admin", "admins")}
    ldapmodify("dn: ou=Http Config,@BASEDN@\nchangetype: modify\n" + "-\n".join(
        "replace: %s\n%s: %d\n" % (k, k, ports[v]) for k, v in (
            ("pwkHttpPort", "http"), ("pwkHttpSport", "https"), ("pwkHttpAdminPort", "admin"),
            ("pwkHttpAdminSslPort", "admins"))), add=False)
    cert = root + "/home/mail/#cert"
    os.makedirs(cert, exist_ok=True)
    with open(root + "/home/mail/#hostname", "w") as f:
        f.write("mx.example.test\n")
    # (made once: a second console of the same test serves the same one)
    if not (os.path.exists(cert + "/ssl-key") and os.path.exists(cert + "/ssl-crt")):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                        "2", "-subj", "/CN=mx.example.test", "-keyout", cert + "/ssl-key",
                        "-out", cert + "/ssl-crt"], check=True, capture_output=True)
    conf = os.path.join(ENV.top, "launch.conf")
    with open(conf, "w") as f:
        f.write("address = 127.0.0.1\nstop_timeout = 15\n[adminhostd]\nprogram = %s\n"
                "port = %d\ntls_port = %d\n[cgi-runnerd]\nprogram = %s\n"
                % (BUILD + "/webhostd/adminhostd", ports["admin"], ports["admins"],
                   BUILD + "/webhostd/cgi-runnerd"))
    out = testproc.output_file(os.path.join(ENV.top, "launch.out"))
    proc = subprocess.Popen([BUILD + "/platform/launcher/svc-launcher", conf], stdout=out,
                            stderr=subprocess.STDOUT, env=dict(os.environ, VALMORA_ROOT=root))
    try:
        # Until both are up; the limit only guards against a hang.
        for _ in range(2400):
            if proc.poll() is not None:
                break
            out.seek(0)
            m = re.search(r"started adminhostd pid (\d+)", out.read())
            if m and ("adminhostd[%s] fac=4 lvl=5 num=708: adminhostd service started" % m.group(1)
                      in ENV.client_log()) and os.path.exists(root + "/home/mail/#cgisock"):
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("adminhostd did not start")
        out.seek(0)
        assert proc.poll() is None, out.read()
        yield ports["admins"]
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        out.close()


def client_state():
    """The console host's files, its log left out."""
    t = tree(ENV.client)
    return {k: v for k, v in t.items() if not k.startswith("opt/valmora/mail/log")}


def with_raw(body, name, raw):
    """body with the value of field name replaced by raw bytes, unencoded."""
    head, sep, rest = body.partition(b"&" + name.encode() + b"=")
    assert sep, name
    tail = rest.find(b"&")
    return head + sep + raw + (rest[tail:] if tail >= 0 else b"")


def multipart(boundary, parts, crlf=True):
    nl = b"\r\n" if crlf else b"\n"
    out = b""
    for name, value, fname in parts:
        out += b"--" + boundary + nl
        if fname:
            out += (b'Content-Disposition: form-data; name="%s"; filename="%s"' %
                    (name.encode(), fname.encode()) + nl + b"Content-Type: text/plain" + nl)
        else:
            out += b'Content-Disposition: form-data; name="%s"' % name.encode() + nl
        out += nl + value + nl
    return out + b"--" + boundary + b"--" + nl


class Bulk(unittest.TestCase):
    maxDiff = None

    def upload(self, action, lines, crlf=True, boundary=b"----WebKitFormBoundaryAbC123xYz"):
        nl = b"\r\n" if crlf else b"\n"
        parts = [("action", action, None), ("domain_name", D.encode(), None)]
        if action == b"user_add":
            parts += [("stsvrname", b"cs1", None), ("spool_max", b"", None),
                      ("expire_max", b"30", None), ("add_file", nl.join(lines) + nl, "u.txt")]
        else:
            parts += [("del_file", nl.join(lines) + nl, "u.txt")]
        parts.append(("mgtoken", token().encode(), None))
        return cgi("console-bulk", multipart(boundary, parts, crlf))

    def test_add_and_delete(self):
        lines = [b"carl1,pw1," + euc("カール"), b"dan22,,Dan", b"eve33", b"..,pw,x",
                 b"a,ou=x", b"x" * 1100 + b",pw,y", b"fay44,pw,Fay,ignored", b"",
                 b"------WebKitFormBoundaryAbC123xYz-not-mine"]
        for crlf in (True, False):
            page = self.upload(b"user_add", lines, crlf)
            rows = re.findall(rb"<TR><td nowrap colspan=3>(\d+) " + euc("件目"), page)
            self.assertEqual(rows, [b"2", b"3", b"4", b"5", b"6", b"8"], crlf)
            self.assertEqual(entry("carl1")["cn"], "カール")
            self.assertEqual(entry("fay44")["cn"], "Fay")
            if crlf:
                self.assertNotIn(b"<td nowrap>carl1", page)
            else:
                # The second run finds both already there.
                self.assertIn(b"<td nowrap>carl1</td><td nowrap>********</td>", page)
        page = self.upload(b"user_del", [b"carl1", b"", b"..", b"a,ou=x", b"fay44,rest"])
        self.assertEqual(entry("carl1"), {})
        self.assertEqual(entry("fay44"), {})
        self.assertEqual(re.findall(rb"<TR><td nowrap>([^<]*)</td></TR>", page), [b"..", b"a"])

    def test_refusals(self):
        snap = dump()
        body = multipart(b"xyz", [("action", b"user_add", None), ("domain_name", D.encode(), None),
                                  ("stsvrname", b"cs1", None),
                                  ("add_file", b"ivan1,pw,Ivan\n", "u.txt")])
        self.assertIn(euc("この操作は受け付けられません"), cgi("console-bulk", body))
        body = multipart(b"xyz", [("action", b"user_add", None), ("domain_name", D.encode(), None),
                                  ("stsvrname", b"cs10", None),
                                  ("add_file", b"ivan1,pw,Ivan\n", "u.txt"),
                                  ("mgtoken", token().encode(), None)])
        self.assertIn(euc("格納サーバ名が登録されていません。"), cgi("console-bulk", body))
        body = multipart(b"xyz", [("action", b"nothing", None), ("mgtoken", token().encode(), None)])
        self.assertIn(euc("処理動作が指示されていません。"), cgi("console-bulk", body))
        self.assertEqual(dump(), snap)



def many_users(first, last, domain="many.test"):
    return "".join("dn: uid=%d,ou=People,ou=%s,@BASEDN@\nobjectClass: inetOrgPerson\n"
                   "uid: %d\ncn: U%d\nsn: U%d\nmail: %d@%s\n\n" % (i, domain, i, i, i, i, domain)
                   for i in range(first, last + 1))


class UserListLimit(unittest.TestCase):
    """The user lists of the edit and delete pages name every user up to
    1,000 matches and give the too-many text past them (the directory asked
    for no more than that); entries without mail are no users."""

    @classmethod
    def setUpClass(cls):
        ldapmodify("dn: ou=many.test,@BASEDN@\nobjectClass: organizationalUnit\nou: many.test\n\n"
                   "dn: ou=People,ou=many.test,@BASEDN@\nobjectClass: organizationalUnit\n"
                   "ou: People\n\n"
                   "dn: uid=nomail,ou=People,ou=many.test,@BASEDN@\nobjectClass: inetOrgPerson\n"
                   "uid: nomail\ncn: No Mail\nsn: nomail\n\n" + many_users(1, 1000))

    def options(self, action, text):
        pairs = [("action", action), ("domain_name", "many.test"), ("user_name", text)]
        if action == "user_edit":
            pairs.append(("func", "検索".encode("euc-jp")))
        page = cgi("console-users", enc(pairs))
        return re.findall(rb'<OPTION VALUE="([^"]*)">([^\n]*)\n', page)

    def test_list_up_to_its_limit_and_too_many_past_it(self):
        too_many = [(b"", euc("該当ユーザが多過ぎます。もう少し条件を絞り込んで下さい"))]
        none = [(b"", euc("該当ユーザは見つかりませんでした"))]
        every = [(b"%d" % i, b"%d" % i) for i in range(1, 1001)]
        for action in ("user_edit", "user_delete"):
            # 1,000 users and one entry without mail: every user, by number.
            self.assertEqual(self.options(action, ""), every, action)
            self.assertEqual(self.options(action, "99*"),
                             [(b"%d" % i, b"%d" % i) for i in (99, 990, 991, 992, 993, 994, 995,
                                                               996, 997, 998, 999)], action)
            self.assertEqual(self.options(action, "nomail"), none, action)
        ldapmodify(many_users(1001, 1001))
        try:
            for action in ("user_edit", "user_delete"):
                self.assertEqual(self.options(action, ""), too_many, action)
                self.assertEqual(self.options(action, "*"), too_many, action)
                self.assertEqual(self.options(action, "100*"),
                                 [(b"100", b"100"), (b"1000", b"1000"), (b"1001", b"1001")])
        finally:
            subprocess.run(["ldapdelete", "-x", "-H", "ldap://127.0.0.1:%d/" % LDAP["port"],
                            "-D", "cn=admin," + BASEDN, "-w", LDAP["pw"],
                            "uid=1001,ou=People,ou=many.test," + BASEDN], check=True)


BULK_LINES = [euc("bwX1,pw1,ブラウザ 一"), b"bwX2,,No Password", b"bwX3", b"..,pw,x", b"a,ou=x",
              b"y" * 1100 + b",pw,y", b"bwX4,pw,Four,extra", b"", b"------WebKitFormBoundaryxyz--",
              b"bwX5,pw,Five"]


@unittest.skipUnless(os.environ.get("VALMORA_NODE"), "no node folder with puppeteer-core")
class Browser(unittest.TestCase):
    """Chromium as the domain administrator alice through every user page,
    served by adminhostd and cgi-runnerd (started by the launcher) on the
    console host, with the real slapd, gates and server files behind the
    pages."""
    maxDiff = None

    def test_domain_administrator_in_chromium(self):
        import json
        dom = ENV.client + "/opt/valmora/mail/mgcon/adm/domain"
        os.makedirs(dom, exist_ok=True)
        for prog in ("console-users", "console-bulk"):
            shutil.copy(BUILD + "/mng/%s.cgi" % prog, dom)
        with open(dom + "/users.html", "w") as f:
            f.write('<html><script>document.write(\'<frameset cols="0,*"><frame name="menu" '
                    'src="about:blank"><frame name="main" src="console-users.cgi?'
                    'action=console-users&domain_name=\' + location.search.slice(1) + '
                    '\'"></frameset>\');</script></html>\n')
        files = {}
        for name, nl, tag in (("lf", b"\n", b"a"), ("crlf", b"\r\n", b"c")):
            files[name] = os.path.join(ENV.top, "bulk-%s.txt" % name)
            with open(files[name], "wb") as f:
                f.write(nl.join(x.replace(b"bwX", b"bw" + tag) for x in BULK_LINES) + nl)
        # Mailboxes on cs1 for the user that moves and the one deleted.
        cs1, cs2 = ENV.gates["cs1"], ENV.gates["cs2"]
        for u in ("galice1", "gdel1"):
            os.makedirs(cs1.path("/home/mail/%s/%s/INBOX/#msg" % (D, u)))
            with open(cs1.path("/home/mail/%s/%s/INBOX/#msg/1" % (D, u)), "wb") as f:
                f.write(b"Subject: for %s\r\n\r\n" % u.encode() + os.urandom(3000))
        box = tree(cs1.path("/home/mail/%s/galice1" % D))

        # The account counts read this host's user cache: it follows cs1's
        # (the test host is no component server of its own).
        cache = ENV.client + "/home/mail/#cache/"
        # (Clean-ups run last first: the links go before the cache is made
        # again.)
        self.addCleanup(run_in, ENV.client, [BUILD + "/zad/tools/acctcache-build", "-i", "x"])
        for f in ("user.db", "user.lk"):
            if os.path.lexists(cache + f):
                os.unlink(cache + f)
            os.symlink(cs1.path("/home/mail/#cache/" + f), cache + f)
            self.addCleanup(os.unlink, cache + f)

        with admin_host() as port:
            env = dict(os.environ, NODE_PATH=os.path.join(os.environ["VALMORA_NODE"],
                                                          "node_modules"),
                       BASE="https://mx.example.test:%d/adm/domain" % port,
                       USER="alice@example.test", PASS="alicepw1", DOMAIN="other.test",
                       LF_FILE=files["lf"], CRLF_FILE=files["crlf"])
            p = subprocess.run(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                     "users_gates_browser.js")],
                               env=env, capture_output=True, text=True, timeout=500)
        out = p.stdout
        self.assertEqual(p.returncode, 0, out + p.stderr)
        for step in ("add galice1", "add gdel1", "admin galice1", "move galice1",
                     "clear password galice1", "delete gdel1", "apply", "apply after bulk"):
            self.assertIn("ok " + step + "\n", out)
        self.assertIn("dialog ユーザ名(gdel1)を本当に削除してもよろしいですか？\n", out)
        self.assertEqual(out.count("dialog ドメイン名(example.test)の情報を適用します。\n"), 2)
        self.assertEqual(out.count("dialog ユーザ情報の適用が完了しました\n"), 2)
        # alice's domain, whatever the URL named.
        e = entry("galice1")
        self.assertEqual((e["mailHost"], e["pwkStatus"], e["pwkAuthority"]), ("cs2", "0", "1"))
        self.assertNotIn("userPassword", e)
        self.assertIn("userPassword", entry("bwa1"))
        self.assertEqual(tree(cs2.path("/home/mail/%s/galice1" % D)), box)
        self.assertFalse(os.path.exists(cs1.path("/home/mail/%s/galice1" % D)))
        self.assertEqual(entry("gdel1"), {})
        self.assertFalse(os.path.exists(cs1.path("/home/mail/%s/gdel1" % D)))
        # The counts are the directory's, per server, before the bulk files.
        people = subprocess.run(
            ["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H",
             "ldap://127.0.0.1:%d/" % LDAP["port"], "-D", "cn=admin," + BASEDN, "-w", LDAP["pw"],
             "-b", "ou=People,ou=%s,%s" % (D, BASEDN), "(&(uid=*)(!(uid=postmaster))(!(uid=bw*)))",
             "mailHost"], capture_output=True, text=True, check=True).stdout
        counts = json.loads(out.split("ok counts ")[1].split("\n")[0])
        for srv in ("cs1", "cs2"):
            n = people.count("mailHost: %s\n" % srv)
            self.assertIn("%s\t%d 人" % (srv, n), counts)
        # Both files: the failure rows of the same lines (an empty line is
        # no line), CR before LF dropped.
        for name, tag, srv in (("lf", "a", "cs1"), ("crlf", "c", "cs2")):
            # (after the two cells of the page's head bar)
            rows = json.loads(out.split("ok bulk %s " % name)[1].split("\n")[0])[2:]
            self.assertEqual(rows, ["%d 件目、フォーマット不正" % i for i in (2, 3, 4, 5, 6, 8)],
                             name)
            self.assertEqual(entry("bw%s1" % tag)["cn"], "ブラウザ 一")
            self.assertEqual(entry("bw%s4" % tag)["cn"], "Four")
            self.assertEqual(entry("bw%s5" % tag)["mailHost"], srv)
            for u in ("bw%s2" % tag, "bw%s3" % tag, "------WebKitFormBoundaryxyz--"):
                self.assertEqual(entry(u), {})
        # The last apply reached every server's cache.
        for g in ("cs1", "cs2"):
            cache = cache_users(g)
            for u, srv in (("galice1", "cs2"), ("bwa1", "cs1"), ("bwa5", "cs1"),
                           ("bwc1", "cs2"), ("bwc5", "cs2")):
                self.assertRegex(cache, r"(?m)^%s@example\.test,[^,]*,%s," % (u, srv), g)
            self.assertNotIn("gdel1@", cache, g)
        log = ENV.client_log()
        for line in ("user (galice1@example.test) add : alice@example.test",
                     "user (galice1@example.test) admin add : alice@example.test",
                     "user (gdel1@example.test) delete : alice@example.test"):
            self.assertIn(line, log)

if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
