"""End-to-end tests of console-system: the program under a clean
environment (env -i, the variables cgi-runnerd sets) against a real slapd
whose configuration lies where the console scripts look for it; the
directory administrator change runs mgcon_ssh_ldapconf, which restarts that
slapd and changes zad.conf here and, through the command gate, on the
component server cs1 (a network namespace of its own).

    unshare -n -m test_system.py BUILD_DIR
"""
import functools
import glob
import os
import re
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
BAD_TOKEN = "この操作は受け付けられません。".encode("euc-jp")
SYSADM_ONLY = "この操作はシステム管理者のみ実行できます。".encode("euc-jp")
CARO_ENC = "Mq3mPqlkRnA="          # the encoded form of "carolpw3"


def euc(s):
    return s.encode("euc-jp")


def mail(p):
    return ENV.client + "/opt/valmora/mail/" + p


def setUpModule():
    global ENV
    ENV = Env(BUILD, gates=("cs1",))
    try:
        start_suite()
    except BaseException:
        tearDownModule()
        raise


def start_suite():
    ENV.gates["cs1"].start()
    LDAP["pw"] = "test-dir-pw"
    LDAP["dn"] = "cn=admin," + BASEDN
    out = subprocess.run([SRC + "/tests/support/slapd-start.sh", ENV.client + "/ldap", BASEDN,
                          LDAP["pw"], SRC + "/ldap/sample.ldif"],
                         capture_output=True, text=True, check=True)
    LDAP["port"], LDAP["pid"] = [int(x) for x in out.stdout.split()]
    conf = ("uri=ldap://127.0.0.1:%d/\nbasedn=%s\nbinddn=cn=admin,%s\nbindpw=%s\n"
            "timelimit=30\nhost=127.0.0.1\nport=%d\nuserid=root\ngroupid=root\n"
            % (LDAP["port"], BASEDN, BASEDN, LDAP["pw"], LDAP["port"]))
    for root in (ENV.client, ENV.gates["cs1"].root):
        with open(os.open(root + "/opt/valmora/mail/zad.conf",
                          os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(conf)
    os.makedirs(mail("mgcon/bin"), exist_ok=True)
    os.makedirs(ENV.client + "/home/mail/#tmp", exist_ok=True)
    for s in ("mgcon_ssh_ldapconf", "mgcon_ssh_ldifbackup"):
        os.symlink(SRC + "/platform/mgcon/" + s, mail("mgcon/bin/" + s))
    r = subprocess.run([BUILD + "/tests/cmdgate/syncdrv", "server-add", "cs1"],
                       env=dict(os.environ, VALMORA_ROOT=ENV.client), capture_output=True, text=True)
    assert r.stdout.strip() == "0", r.stdout + r.stderr
    ldap("ldapadd", "dn: uid=sysadm,ou=People,%s\nobjectClass: inetOrgPerson\n"
         "objectClass: uidObject\nobjectClass: postwickServerUser\nobjectClass: inetLocalMailRecipient\n"
         "uid: sysadm\ncn: System\n"
         "sn: admin\npwkPasswd: %s\npwkAuthority: 2\n" % (BASEDN, CARO_ENC))


def tearDownModule():
    pids = {LDAP.get("pid")}
    try:
        with open(ENV.client + "/ldap/slapd.pid") as f:
            pids.add(int(f.read()))
    except (OSError, ValueError, AttributeError):
        pass
    for pid in pids - {None}:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    if ENV:
        ENV.close()


def ldap(tool, ldif="", dn=None, pw=None, args=()):
    return subprocess.run([tool, "-x", "-H", "ldap://127.0.0.1:%d/" % LDAP["port"],
                           "-D", dn or LDAP["dn"], "-w", pw or LDAP["pw"]] + list(args),
                          input=ldif, text=True, capture_output=True)


def search(base, filt="(objectClass=*)", *attrs):
    r = ldap("ldapsearch", args=["-LLL", "-o", "ldif-wrap=no", "-b", base, filt] + list(attrs))
    assert r.returncode == 0, r.stderr
    return r.stdout


def dump():
    """Everything a refused request must leave as it was."""
    files = []
    for p in (ENV.client + "/ldap/slapd.conf", ENV.client + "/ldap/slapd.pid", mail("zad.conf"),
              ENV.gates["cs1"].root + "/opt/valmora/mail/zad.conf"):
        with open(p, "rb") as f:
            files.append(f.read())
    entries = sorted(search(BASEDN).split("\n\n"))
    return files, entries, sorted(glob.glob(mail("mgcon/ldif/*")))


def cgi(body=b"", user="sysadm", domain="", method="POST", query=""):
    env = ["VALMORA_ROOT=" + ENV.client, "REQUEST_METHOD=" + method, "ZAD_USER=" + user,
           "ZAD_DOMAIN=" + domain]
    if method == "POST":
        env.append("CONTENT_LENGTH=%d" % len(body))
    else:
        env.append("QUERY_STRING=" + query)
    r = testproc.run_clean([BUILD + "/mng/console-system.cgi"], env, input=body,
                           capture_output=True, timeout=300)
    assert r.returncode == 0, (r.returncode, r.stderr)
    return r.stdout


def form(pairs):
    return "&".join("%s=%s" % (urllib.parse.quote_from_bytes(k if isinstance(k, bytes) else k.encode()),
                               urllib.parse.quote_from_bytes(v if isinstance(v, bytes) else v.encode()))
                    for k, v in pairs).encode()


TOKENS = {}


def token(user="sysadm", domain=""):
    """The administrator's action token as the page gives it, fetched once
    (it holds for the day and the next)."""
    if (user, domain) not in TOKENS:
        page = cgi(method="GET", query="action=main", user=user, domain=domain)
        TOKENS[user, domain] = re.search(rb'name="mgtoken" value="([0-9a-f]{64})"',
                                         page).group(1).decode()
    return TOKENS[user, domain]


def value(page, name):
    assert re.search(rb'NAME="%s"' % name.encode(), page), page.decode("euc-jp", "replace")[:600]
    return re.search(rb'NAME="%s"[^>]*VALUE="([^"]*)"' % name.encode(), page).group(1).decode("euc-jp")


def admin(name, pw, pw2=None, tok=None):
    pairs = [("action", "modify"), ("ADMIN_NAME", name), ("ADMIN_PASSWD", pw),
             ("ADMIN_PASSWD2", pw if pw2 is None else pw2)]
    return cgi(form(pairs + [("mgtoken", tok or token())]))


def root(name, pw, pw2=None):
    pairs = [("action", "ldapconf_modify"), ("ROOT_NAME", name), ("ROOT_PASSWD", pw),
             ("ROOT_PASSWD2", pw if pw2 is None else pw2)]
    return cgi(form(pairs + [("mgtoken", token())]))


def slapd_pid():
    with open(ENV.client + "/ldap/slapd.pid") as f:
        return int(f.read())


def entry(uid):
    return search("ou=People," + BASEDN, "(uid=%s)" % uid, "pwkPasswd", "pwkAuthority", "cn")


class System(unittest.TestCase):
    maxDiff = None

    def test_1_page(self):
        page = cgi(method="GET", query="action=main")
        self.assertTrue(page.startswith(b"Content-type: text/html; charset=euc-jp\n\n"), page[:80])
        self.assertIn(euc("<TITLE>システム</TITLE>"), page)
        self.assertEqual(value(page, "ADMIN_NAME"), "sysadm")
        self.assertEqual(value(page, "ROOT_NAME"), "admin")
        for f in ("ADMIN_PASSWD", "ADMIN_PASSWD2", "ROOT_PASSWD", "ROOT_PASSWD2"):
            self.assertEqual(value(page, f), "********")
        self.assertEqual(value(page, "spool"), "10240")
        self.assertIn(b'"console-restore.cgi?action=ldif_restore"', page)
        self.assertIn(b'HREF="system_help.html" TARGET="help"', page)
        self.assertIn(euc("停止します。サービス再開のためには手動で各サーバを起動する必要が"), page)
        self.assertNotIn(b"alert(", page)
        self.assertTrue(page.rstrip().endswith(b"</HTML>"))
        # The directory administrator's password is nowhere on the page.
        self.assertNotIn(LDAP["pw"].encode(), page)

    def test_2_refusals_change_nothing(self):
        before = dump()
        log_before = ENV.client_log()
        # The requests, run several at a time once the table is made.
        P = functools.partial
        name_err = euc("エラー：設定サーバ管理者名の入力エラーです。")
        pw_err = euc("エラー：設定サーバ管理者パスワードの入力エラーです。")
        admin_err = euc("エラー：システム管理者名の入力エラーです。")
        rows = [
            (P(root, "", "pw1"), euc("設定サーバ管理者名が登録されていません。")),
            (P(root, "boss", "", ""), euc("設定サーバ管理者パスワードが登録されていません。")),
            (P(root, "boss", "pw1", ""), euc("設定サーバ管理者パスワード（再入力）が登録されていません。")),
            (P(root, "boss", "pw1", "pw2"), euc("パスワードが一致しません。")),
            (P(root, "boss", "********"), pw_err),
        ]
        for n in ("x)(uid=*", ",ou=x", "a=b", "a+b", 'a"b', "a\\b", "a\r\nb", "a;rm -rf /",
                  "<b>", "#x", " x", "x ", "a\tb", "x" * 65):
            rows.append((P(root, n, "pw1"), name_err))
        rows.append((P(cgi, form([("action", "ldapconf_modify"), ("ROOT_NAME", "管理".encode("euc-jp")),
                                   ("ROOT_PASSWD", "pw1"), ("ROOT_PASSWD2", "pw1"),
                                   ("mgtoken", token())])), name_err))
        rows.append((P(cgi, form([("action", "ldapconf_modify"), ("ROOT_NAME", b"\x83\x5c"),
                                   ("ROOT_PASSWD", "pw1"), ("ROOT_PASSWD2", "pw1"),
                                   ("mgtoken", token())])), name_err))
        for p in ("p,w", "p=w", "p+w", 'p"w', "p\\w", "p\r\nw", "p\x01w", "p" * 80):
            rows.append((P(root, "boss", p), pw_err))
        rows += [
            (P(admin, "", "pw1"), euc("システム管理者名が登録されていません。")),
            (P(admin, "sysadm", "a", "b"), euc("パスワードが一致しません。")),
            (P(admin, "sysadm", "a\r\nb"), euc("エラー：システム管理者パスワードの入力エラーです。")),
        ]
        for n in ("x)(uid=*", ",ou=x", "..", "a\r\nb", "alice@example.test", "a b", "$(id)"):
            rows.append((P(admin, n, "pw1"), admin_err))
        rows += [
            (P(cgi, form([("action", "serverconf_modify"), ("spool", ""), ("expire", "3"),
                          ("mgtoken", token())])), euc("Quotaが入力されていません。")),
            (P(cgi, form([("action", "serverconf_modify"), ("spool", "3"), ("expire", ""),
                          ("mgtoken", token())])), euc("Expireが入力されていません。")),
            (P(cgi, b"action=main&x=" + b"A" * 8300), euc("POSTデータ取得失敗")),
        ]
        for p in (b"p\x00w", b"p\x1bw", b"p" * 300):
            rows.append((P(admin, "sysadm", p), euc("エラー：システム管理者パスワードの入力エラーです。")))
        # Every change needs the token: missing or wrong.
        wrong = "0" * 64
        for action in (b"action=modify&ADMIN_NAME=x1&ADMIN_PASSWD=a&ADMIN_PASSWD2=a",
                       b"action=ldapconf_modify&ROOT_NAME=x1&ROOT_PASSWD=a&ROOT_PASSWD2=a",
                       b"action=serverconf_modify&spool=1&expire=1"):
            rows.append((P(cgi, action), BAD_TOKEN))
            rows.append((P(cgi, action + b"&mgtoken=" + wrong.encode()), BAD_TOKEN))
        rows.append((P(cgi, method="GET", query="action=ldif_backup"), BAD_TOKEN))
        # A domain administrator gets nothing, whatever token it brings.
        tok = token()
        for body in (b"action=main",
                     b"action=modify&ADMIN_NAME=x1&ADMIN_PASSWD=a&ADMIN_PASSWD2=a&mgtoken=" + tok.encode(),
                     b"action=ldapconf_modify&ROOT_NAME=x1&ROOT_PASSWD=a&ROOT_PASSWD2=a&mgtoken="
                     + tok.encode(),
                     b"action=serverconf_modify&spool=1&expire=1&mgtoken=" + tok.encode()):
            rows.append((P(cgi, body, user="alice", domain="example.test"), SYSADM_ONLY))
        rows.append((P(cgi, method="GET", query="action=ldif_backup&mgtoken=" + tok, user="alice",
                            domain="example.test"), SYSADM_ONLY))
        pages = testproc.each_at_once(lambda row: row[0](), rows)
        for i, ((_, want), page) in enumerate(zip(rows, pages)):
            self.assertIn(want, page, "row %d: %r" % (i, page[:300]))
            self.assertNotIn(b"<FORM", page, "row %d" % i)
        self.assertEqual(dump(), before)
        log = ENV.client_log()[len(log_before):]
        for n in (400, 401, 403, 404, 405, 412, 414, 415):
            self.assertNotIn("num=%d:" % n, log)
        self.assertNotIn("pw1", log)

    def test_3_administrator(self):
        # Unchanged: "********" keeps the stored password.
        page = admin("sysadm", "********")
        self.assertEqual(value(page, "ADMIN_NAME"), "sysadm")
        self.assertIn("pwkPasswd: " + CARO_ENC, entry("sysadm"))
        self.assertIn("num=404: user (sysadm) modify : sysadm", ENV.client_log())
        # A new password.
        admin("sysadm", "Other-pw9")
        self.assertNotIn(CARO_ENC, entry("sysadm"))
        self.assertIn("pwkPasswd: ", entry("sysadm"))
        stored = re.search(r"pwkPasswd: (\S+)", entry("sysadm")).group(1)
        # Renamed with "********": the new one has the stored password and the
        # authority, the old one is gone.
        page = admin("root2", "********")
        self.assertEqual(value(page, "ADMIN_NAME"), "root2")
        self.assertEqual(entry("sysadm"), "")
        e = entry("root2")
        self.assertIn("pwkPasswd: " + stored, e)
        self.assertIn("pwkAuthority: 2", e)
        self.assertIn("cn: root2", e)
        log = ENV.client_log()
        self.assertIn("num=403: user (root2) add : sysadm", log)
        self.assertIn("num=405: user (sysadm) delete : sysadm", log)
        self.assertNotIn("Other-pw9", log)
        # Back under the old name with the old password (the token is the
        # acting administrator's, who is still "sysadm" to the web server).
        admin("sysadm", "carolpw3")
        self.assertIn("pwkPasswd: " + CARO_ENC, entry("sysadm"))
        self.assertEqual(entry("root2"), "")
        # A failed lookup of the current administrator changes nothing.
        tok = token()
        ldap("ldapmodify", "dn: uid=sysadm,ou=People,%s\nchangetype: modify\n"
             "replace: pwkAuthority\npwkAuthority: 0\n" % BASEDN)
        try:
            before = dump()
            page = admin("other1", "pw1", tok=tok)
            self.assertIn(euc("エラー：ユーザ検索に失敗しました。"), page)
            self.assertIn("num=417: ZADERR user () search error : sysadm", ENV.client_log())
            self.assertEqual(dump(), before)
            self.assertIn(euc("エラー：ユーザ検索に失敗しました。"),
                          cgi(method="GET", query="action=main"))
        finally:
            ldap("ldapmodify", "dn: uid=sysadm,ou=People,%s\nchangetype: modify\n"
                 "replace: pwkAuthority\npwkAuthority: 2\n" % BASEDN)

    def test_4_mailbox_values(self):
        conf = "ou=Server Mail Config," + BASEDN
        page = cgi(form([("action", "serverconf_modify"), ("spool", "20480"), ("expire", "45"),
                         ("mgtoken", token())]))
        self.assertIn(euc('alert("メールボックスシステム値の変更が完了しました。\\n'
                          '値を有効にするためには全サーバを再起動して下さい。");'), page)
        self.assertEqual(value(page, "spool"), "20480")
        out = search(conf)
        self.assertIn("pwkSystemMailQuota: 20480", out)
        self.assertIn("pwkSystemMailExpire: 45", out)
        self.assertIn("pwkDigestConfirm: ", out)
        cgi(form([("action", "serverconf_modify"), ("spool", "abc"), ("expire", "7"),
                  ("mgtoken", token())]))
        self.assertIn("pwkSystemMailQuota: 0", search(conf))
        cgi(form([("action", "serverconf_modify"), ("spool", "10240"), ("expire", "0"),
                  ("mgtoken", token())]))

    def test_5_backup(self):
        page = cgi(method="GET", query="action=ldif_backup&mgtoken=" + token())
        self.assertIn(euc('alert("設定サーバ情報のバックアップが完了しました。\\n'
                          '作成されたバックアップファイルはリストアで確認出来ます。");'), page)
        self.assertTrue(page.rstrip().endswith(b"</HTML>"))
        files = glob.glob(mail("mgcon/ldif/*.ldif"))
        self.assertEqual(len(files), 1, files)
        self.assertRegex(os.path.basename(files[0]), r"^\d{14}\.ldif$")
        self.assertEqual(os.stat(files[0]).st_mode & 0o777, 0o600)
        with open(files[0]) as f:
            text = f.read()
        self.assertIn("dn: %s\n" % BASEDN, text)
        self.assertIn("dn: uid=sysadm,ou=People,%s\n" % BASEDN, text)
        self.assertIn("dn: ou=Server Mail Config,%s\n" % BASEDN, text)
        self.assertIn("num=401: ldif backup : sysadm", ENV.client_log())
        # A second one in the same second does not overwrite the first.
        cgi(method="GET", query="action=ldif_backup&mgtoken=" + token())
        self.assertEqual(len(glob.glob(mail("mgcon/ldif/*.ldif"))), 2)

    def test_6_directory_administrator(self):
        # The script is held until the test lets it go: the page must have
        # come whole (output closed) while the directory is still untouched.
        real = mail("mgcon/bin/mgcon_ssh_ldapconf")
        os.rename(real, real + ".real")
        go = ENV.top + "/go"
        with open(real, "w") as f:
            f.write("#!/bin/bash\nwhile [ ! -e %s ]; do sleep 0.05; done\nexec %s.real\n" % (go, real))
        os.chmod(real, 0o755)
        new_pw = "N3w pw$(id);`x`&|"
        old_pid = slapd_pid()
        body = form([("action", "ldapconf_modify"), ("ROOT_NAME", "Manager"),
                     ("ROOT_PASSWD", new_pw), ("ROOT_PASSWD2", new_pw), ("mgtoken", token())])
        p = subprocess.Popen(
            ["env", "-i", "VALMORA_ROOT=" + ENV.client, "REQUEST_METHOD=POST", "ZAD_USER=sysadm",
             "ZAD_DOMAIN=", "CONTENT_LENGTH=%d" % len(body), BUILD + "/mng/console-system.cgi"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        p.stdin.write(body)
        p.stdin.close()
        page = p.stdout.read()       # to the end of the output
        p.stdout.close()
        self.assertIsNone(p.poll())  # the program is still at the script
        self.assertTrue(page.rstrip().endswith(b"</HTML>"), page[-200:])
        self.assertEqual(value(page, "ROOT_NAME"), "Manager")
        self.assertNotIn(new_pw.encode(), page)
        self.assertEqual(slapd_pid(), old_pid)
        open(go, "w").close()
        self.assertEqual(p.wait(timeout=300), 0)
        # slapd runs again with the new administrator only.
        new_dn = "cn=Manager," + BASEDN
        self.assertNotEqual(slapd_pid(), old_pid)
        r = ldap("ldapsearch", dn=new_dn, pw=new_pw, args=["-LLL", "-b", BASEDN, "-s", "base"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotEqual(ldap("ldapsearch", args=["-LLL", "-b", BASEDN, "-s", "base"]).returncode, 0)
        with open(ENV.client + "/ldap/slapd.conf") as f:
            sconf = f.read()
        self.assertIn('rootdn   "%s"' % new_dn, sconf)
        self.assertRegex(sconf, r"\nrootpw   \{SSHA\}\S+\n")
        self.assertNotIn(new_pw, sconf)
        # zad.conf here and on cs1 bind as the new administrator.
        for root in (ENV.client, ENV.gates["cs1"].root):
            path = root + "/opt/valmora/mail/zad.conf"
            with open(path) as f:
                z = f.read()
            self.assertIn("\nbinddn=%s\nbindpw=%s\n" % (new_dn, new_pw), z, root)
            self.assertIn("uri=ldap://127.0.0.1:%d/\n" % LDAP["port"], z)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        LDAP["dn"], LDAP["pw"] = new_dn, new_pw
        # Console pages bind with the new administrator.
        page = cgi(method="GET", query="action=main")
        self.assertEqual(value(page, "ROOT_NAME"), "Manager")
        self.assertEqual(value(page, "ADMIN_NAME"), "sysadm")
        log = ENV.client_log()
        self.assertIn("num=400: ldapconf modify : sysadm", log)
        self.assertNotIn(new_pw, log)
        self.assertNotIn(new_pw, ENV.gates["cs1"].log())
        self.assertFalse(os.path.exists(ENV.client + "/ldap/slapd.conf.old"))


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
