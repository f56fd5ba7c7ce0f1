"""Chromium (puppeteer-core) against console-users and console-bulk behind
adminhostd and cgi-runnerd started by the launcher, over HTTPS, as the
system administrator and as the domain administrator alice@example.test;
the directory is read back with ldapsearch.

    test_browser.py BUILD_DIR NODE-PREFIX
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import unittest

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests/web"))
from web_env import WebEnv, HOST, SYSADM, SYSADM_PW, DOMADM, DOMADM_PW, BASEDN  # noqa: E402
from browser_fixture import SharedBrowser  # noqa: E402

BUILD = None
NODE = None
BROWSER = None
HERE = os.path.dirname(os.path.abspath(__file__))
FRAMES = ('<html><frameset cols="0,*"><frame name="menu" src="about:blank">'
          '<frame name="main" src="console-users.cgi?action=console-users&domain_name=%s">'
          '</frameset></html>\n')


def puppeteer(prefix):
    """puppeteer-core@24 in the web tests' node folder (installed from npm once)."""
    mod = os.path.join(prefix, "node_modules", "puppeteer-core")
    if not os.path.isdir(mod):
        os.makedirs(prefix, exist_ok=True)
        subprocess.run(["npm", "install", "--prefix", prefix, "--no-audit", "--no-fund",
                        "--loglevel=error", "puppeteer-core@24"], check=True)
    return os.path.join(prefix, "node_modules")


def setUpModule():
    """One Chromium for every console script of the test process (they ask
    for these switches)."""
    global BROWSER
    BROWSER = SharedBrowser(puppeteer(NODE), ["--disable-quic",
                                              "--host-resolver-rules=MAP %s 127.0.0.1" % HOST])


def tearDownModule():
    if BROWSER:
        BROWSER.close()


def console_env(build, programs):
    """A WebEnv of the programs of build with its certificate and the console
    programs copied in: (path below the console root, program name) pairs."""
    e = WebEnv(build + "/webhostd/webhostd", build + "/platform/launcher/svc-launcher",
               build + "/webhostd/cgi-runnerd")
    try:
        e.make_certificate()
        for path, prog in programs:
            os.makedirs(os.path.dirname(e.admroot + "/" + path), exist_ok=True)
            shutil.copy(build + "/mng/" + prog + ".cgi", e.admroot + "/" + path)
        return e
    except BaseException:
        e.close()
        raise


class Browser(unittest.TestCase):
    maxDiff = None

    def entry(self, e, uid):
        out = subprocess.run(["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H",
                              "ldap://127.0.0.1:%d/" % e.ldap_port, "-D", "cn=admin," + BASEDN,
                              "-w", e.pw, "-b", BASEDN, "(uid=%s)" % uid, "cn", "userPassword",
                              "mailHost"], capture_output=True, text=True, check=True).stdout
        vals = {}
        for line in out.split("\n"):
            if ": " in line:
                k, v = line.split(": ", 1)
                if k.endswith(":"):
                    v = base64.b64decode(v).decode()
                vals[k.rstrip(":")] = v
        return vals

    def run_js(self, e, modules, user, pw, mode, domain, upload=""):
        env = dict(os.environ, NODE_PATH=modules, ADMS=str(e.ports["admins"]), HOST=HOST,
                   USER=user, PASS=pw, MODE=mode, UPLOAD=upload, DOMAIN=domain)
        p = subprocess.run(["node", os.path.join(HERE, "users_browser.js")], env=env,
                           capture_output=True, text=True, timeout=240)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr + e.log()[-3000:])
        return p.stdout

    def test_console_users_in_chromium(self):
        modules = puppeteer(NODE)
        e = console_env(BUILD, [("adm/domain/%s.cgi" % p, p)
                              for p in ("console-users", "console-bulk")])
        try:
            dom = e.admroot + "/adm/domain"
            for d in ("example.test", "other.test"):
                with open(dom + "/users-%s.html" % d, "w") as f:
                    f.write(FRAMES % d)
            # users.html?<domain> picks the frameset of that domain
            with open(dom + "/users.html", "w") as f:
                f.write('<html><script>location.replace("users-" + location.search.slice(1) + '
                        '".html");</script></html>\n')
            upload = os.path.join(e.root, "bulk.txt")
            with open(upload, "wb") as f:
                f.write(b"bulk1,pw1,Bulk One\nbulk2,,No Password\n..,pw,x\n")
            e.start(servers=("adminhostd",))
            out = self.run_js(e, modules, SYSADM, SYSADM_PW, "sysadm", "example.test", upload)
            self.assertIn("ok add webuser1", out)
            first = self.entry(e, "webuser1")
            self.assertEqual(first["mailHost"], "store1.example.test")
            self.assertIn("ok edit webuser1", out)
            # The bulk page lists the two malformed lines only.
            self.assertIn('"2 件目、フォーマット不正","3 件目、フォーマット不正"', out)
            self.assertEqual(self.entry(e, "bulk1")["cn"], "Bulk One")
            self.assertEqual(self.entry(e, "webuser1")["cn"], "Hanako Yamada")
            self.assertEqual(self.entry(e, "webuser1")["userPassword"], first["userPassword"])
            # alice acts on example.test whatever the URL names.
            out = self.run_js(e, modules, DOMADM, DOMADM_PW, "alice", "other.test")
            self.assertIn("ok add webalice1", out)
            self.assertIn("ou=example.test", subprocess.run(
                ["ldapsearch", "-LLL", "-x", "-H", "ldap://127.0.0.1:%d/" % e.ldap_port, "-D",
                 "cn=admin," + BASEDN, "-w", e.pw, "-b", BASEDN, "(uid=webalice1)", "dn"],
                capture_output=True, text=True, check=True).stdout)
            self.assertIn("user (webalice1@example.test) add : alice@example.test", e.log())
        finally:
            e.close()

    def test_list_add_page_as_a_domain_administrator(self):
        """alice@example.test through adminhostd and cgi-runnerd: the add
        page is her domain's whatever the URL names, a hostile list name is
        refused, and an add that cannot make the list on its server says
        so and leaves the directory as it was."""
        modules = puppeteer(NODE)
        e = console_env(BUILD, [("adm/domain/console-lists.cgi", "console-lists")])
        try:
            os.makedirs(e.admroot + "/bin", exist_ok=True)
            e.start(servers=("adminhostd",))

            def directory():
                return subprocess.run(["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H",
                                       "ldap://127.0.0.1:%d/" % e.ldap_port, "-D",
                                       "cn=admin," + BASEDN, "-w", e.pw, "-b", BASEDN],
                                      capture_output=True, text=True, check=True).stdout
            before = directory()
            env = dict(os.environ, NODE_PATH=modules, MODE="alice", HOST=HOST, USER=DOMADM,
                       PASS=DOMADM_PW, DOMAIN="other.test",
                       BASE="https://%s:%d/adm/domain" % (HOST, e.ports["admins"]))
            p = subprocess.run(["node", os.path.join(HERE, "lists_browser.js")], env=env,
                               capture_output=True, text=True, timeout=240)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr + e.log()[-3000:])
            self.assertEqual(p.stdout.count("ok add page of example.test\n"), 2, p.stdout)
            self.assertIn("ok refuse ml;id\n", p.stdout)
            self.assertIn("ok add failed " + json.dumps(
                ["メーリングリストの作成に失敗しました。格納サーバの状態を確認して下さい。"],
                ensure_ascii=False), p.stdout)
            self.assertEqual(directory(), before)
        finally:
            e.close()


class DomainPages(unittest.TestCase):
    maxDiff = None

    def test_domain_pages_in_chromium(self):
        modules = puppeteer(NODE)
        e = console_env(BUILD, [("adm/console-domains.cgi", "console-domains"),
                              ("adm/domain/console-home.cgi", "console-home"),
                              ("adm/domain/console-aliases.cgi", "console-aliases")])
        try:
            adm = e.admroot + "/adm"
            os.makedirs(e.admroot + "/bin", exist_ok=True)
            os.makedirs(e.admroot + "/lock", exist_ok=True)
            os.symlink(adm + "/console-domains.cgi", e.admroot + "/bin/domain-purge")
            e.start(servers=("adminhostd",))
            env = dict(os.environ, NODE_PATH=modules, ADMS=str(e.ports["admins"]), HOST=HOST,
                       USER=SYSADM, PASS=SYSADM_PW, MODE="sysadm")

            def browse(**kw):
                env.update(kw)
                p = subprocess.run(["node", os.path.join(HERE, "domains_browser.js")], env=env,
                                   capture_output=True, text=True, timeout=240)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr + e.log()[-3000:])
                return p
            p = browse()
            self.assertIn("ok list", p.stdout)
            self.assertIn("ok add", p.stdout)
            self.assertIn("は既に追加されています", p.stdout)
            self.assertIn("ok edit", p.stdout)
            # The entries as added and edited (before the deletion's job
            # takes them).
            out = subprocess.run(["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H",
                                  "ldap://127.0.0.1:%d/" % e.ldap_port, "-D", "cn=admin," + BASEDN,
                                  "-w", e.pw, "-b", BASEDN, "(|(cn=new.test)(uid=new.test))"],
                                 capture_output=True, text=True, check=True).stdout
            self.assertIn("pwkRecvdn: mx.new.test", out)
            self.assertIn("pwkStsvr: store9.example.test", out)
            self.assertIn("pwkLdapIp: 192.0.2.8", out)
            self.assertIn("pwkLdapBindpw: ", out)
            # A component server whose gate does not run, for 同期管理
            # below (registered after the add, which would push new.test's
            # postmaster to it).
            # The folder of the console host's account cache, where 同期管理
            # makes its work files and its result.
            os.makedirs(e.path("home/mail/#cache"), exist_ok=True)
            r = subprocess.run([BUILD + "/tests/cmdgate/syncdrv", "server-add", "localhost"],
                               env=dict(os.environ, VALMORA_ROOT=e.root), capture_output=True,
                               text=True)
            self.assertEqual(r.stdout.strip(), "0", r.stdout + r.stderr)
            # new.test's postmaster, its domain administrator, with a
            # password of its own: a linked domain's home has no user
            # console.
            e.ldapadd("dn: uid=postmaster,ou=People,ou=new.test,@BASEDN@\nchangetype: modify\n"
                      "replace: userPassword\nuserPassword: {CRYPT}XadbichaepwJw\n")
            p = browse(MODE="newadm", USER="postmaster@new.test", PASS=DOMADM_PW)
            self.assertIn('ok menu ["エイリアス管理","メーリングリスト管理","同期管理"]', p.stdout)
            p = browse(MODE="sysdel", USER=SYSADM, PASS=SYSADM_PW)
            self.assertIn("ドメイン名(new.test)を本当に削除してもよろしいでしょうか？", p.stdout)
            self.assertIn("削除中", p.stdout.split("ok delete")[1])
            self.assertNotIn("ext-secret", e.log())
            # The alias pages: added, its list changed, then deleted.
            self.assertIn("ok alias add", p.stdout)
            self.assertIn('ok alias edit "c@x.test"', p.stdout)
            self.assertIn("ok alias delete " + json.dumps("エイリアス名(webalias)を本当に削除してもよろしいですか？",
                                                          ensure_ascii=False), p.stdout)
            self.assertNotIn("uid: webalias", subprocess.run(
                ["ldapsearch", "-LLL", "-x", "-H", "ldap://127.0.0.1:%d/" % e.ldap_port, "-D",
                 "cn=admin," + BASEDN, "-w", e.pw, "-b", BASEDN, "(uid=webalias)", "uid"],
                capture_output=True, text=True, check=True).stdout)
            # The domain home as alice: the frames and the menu of her domain.
            p = browse(USER=DOMADM, PASS=DOMADM_PW, MODE="alice")
            self.assertIn('ok menu ["ユーザ管理","エイリアス管理","メーリングリスト管理","同期管理"]',
                          p.stdout)
            self.assertIn("example.test", p.stdout.split("ok up")[1])
            # 同期管理 names the server it could not reach.
            self.assertIn("ok synchro " + json.dumps("情報の適用が完了しました\n"
                                                     "サーバ(localhost) への適用は失敗しました",
                                                     ensure_ascii=False), p.stdout)
        finally:
            e.close()


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv[1])
    NODE = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
