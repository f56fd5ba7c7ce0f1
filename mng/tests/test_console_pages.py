"""The console as a new administrator meets it, on the console host of
test_users.py with its gates cs1 and cs2 (cs1 also a mail server,
mailhost.py): the console's files as the install rules lay them out (the
static pages, help pages, images, name and version files; the programs of
this build in their installed places), served by adminhostd and
cgi-runnerd.  Chromium opens the entry pages and every frame of a domain's
home and follows every link and image: none answers 404 but the pages the
README names as outside the suite.  A list made on the list pages gets its
members on the member page (console-list-members, list-admin on cs1
through the gate), and mail to it reaches each member numbered.  The
member page's refusals are checked under env -i.

    unshare -n -m test_console_pages.py BUILD_DIR [Class...]
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests/web"))
import mailhost  # noqa: E402
import test_console_mail as tcm  # noqa: E402
import test_domains as td  # noqa: E402
import test_lists as tl  # noqa: E402
import test_users as tu  # noqa: E402
from test_users import D, euc  # noqa: E402
from web_env import SYSADM, SYSADM_PW  # noqa: E402
from browser_fixture import SharedBrowser  # noqa: E402

# The console pages the README names as outside the suite: the console
# links them, nothing serves them.
OUTSIDE = ("console-list-grant-members.cgi", "console-list-subscribers.cgi",
           "console-list-banners.cgi", "adminhostd_reup.cgi", "console-restore.cgi")
MEMBERS = ("tm1@example.test", "tm2@example.test", "tm3@example.test")
BROWSER = []


def setUpModule():
    tu.setUpModule()
    tl.lists_setup()
    td.BUILD = tu.BUILD
    td.domains_setup()
    tu.ldapmodify("dn: uid=%s,ou=People,@BASEDN@\nobjectClass: inetOrgPerson\n"
                  "objectClass: uidObject\nobjectClass: postwickServerUser\n"
                  "objectClass: inetLocalMailRecipient\nuid: %s\ncn: System\nsn: admin\n"
                  "pwkPasswd: Mq3mPqlkRnA=\npwkAuthority: 2\n" % (SYSADM, SYSADM))
    install_console()
    tcm.MAIL["cs1"] = mailhost.MailHost(tu.ENV.gates["cs1"], tu.BUILD, D)
    tcm.MAIL["cs1"].start()
    if os.environ.get("VALMORA_NODE"):
        # One Chromium for every browser run of the module.
        BROWSER.append(SharedBrowser(os.path.join(os.environ["VALMORA_NODE"], "node_modules"),
                                     ["--disable-quic",
                                      "--host-resolver-rules=MAP mx.example.test 127.0.0.1"]))


def tearDownModule():
    for b in BROWSER:
        b.close()
    tcm.tearDownModule()


def install_console():
    """The console component installed by its rules into a staging folder,
    then laid into the console host's root: the static files as installed,
    each program as this build's binary in its installed place (the staged
    copies look for the suite's libraries in the installed tree).  The
    console scripts stay the fixtures' own."""
    stage = tempfile.mkdtemp(dir=tu.ENV.top)
    subprocess.run(["cmake", "--install", tu.BUILD, "--prefix", stage, "--component", "mgcon"],
                   check=True, capture_output=True)
    top = os.path.join(stage, "opt/valmora/mail/mgcon")
    for dirpath, _, files in os.walk(top):
        rel = os.path.relpath(dirpath, top)
        if rel.split(os.sep)[0] == "bin":
            continue
        dest = os.path.join(tu.ENV.client, "opt/valmora/mail/mgcon", rel)
        os.makedirs(dest, exist_ok=True)
        for f in files:
            src = os.path.join(tu.BUILD, "mng", f) if f.endswith(".cgi") else \
                os.path.join(dirpath, f)
            shutil.copy(src, dest)
    shutil.rmtree(stage)


def browse(port, **env):
    env = dict(os.environ, NODE_PATH=os.path.join(os.environ["VALMORA_NODE"], "node_modules"),
               ORIGIN="https://mx.example.test:%d" % port, HOST="mx.example.test", DOMAIN=D,
               **env)
    p = subprocess.run(["node", os.path.join(HERE, "console_pages_browser.js")], env=env,
                       capture_output=True, text=True, timeout=540)
    return p


def member_page(action, pairs=(), user="sysadm", domain="", tok=True, ml="team"):
    p = [("action", action), ("domain_name", D), ("ml_name", ml), ("host_name", "cs2")]
    p += list(pairs)
    if tok:
        p.append(("mgtoken", tu.token(user, domain if domain else "")))
    return tl.lists(p, prog="console-list-members", user=user, domain=domain)


def member_file(ml="team"):
    return tl.read(tl.ctl(ml) + "/member")


@unittest.skipUnless(os.environ.get("VALMORA_NODE"), "no node folder with puppeteer-core")
class Pages(unittest.TestCase):
    maxDiff = None

    def test_1_every_link_and_image_of_the_console_answers(self):
        """The system administrator's entry and menu, every page they lead
        to, a domain's home with its three frames (as the system
        administrator and as the domain administrator alice): every link,
        frame and image answers, every image shows; only the README's
        outside pages are missing."""
        with open(os.path.join(tu.SRC, "README.md")) as f:
            readme = f.read()
        for name in ("grant member", "subscriber", "banner", "restart of the administration",
                     "directory restore"):
            self.assertIn(name, " ".join(readme.split()))
        tcm.add_users(["crawl1"])
        st, page = tl.add("seen1", owner="crawl1@" + D)
        self.assertEqual(st, 0, page.decode("euc-jp", "replace"))
        tl.follow_cs1_cache(self)
        # The two crawls only read: both at once, each in a browser context
        # of its own.
        crawls = {"sysadm": dict(USER=SYSADM, PASS=SYSADM_PW, START="/adm/index.html"),
                  "alice": dict(USER="alice@example.test", PASS="alicepw1",
                                START="/adm/domain/index.html")}
        with tu.admin_host() as port:
            runs = dict(zip(crawls, tu.testproc.each_at_once(
                lambda who: browse(port, MODE="crawl", ML="seen1", **crawls[who]), crawls)))
        for who, p in runs.items():
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr + tu.ENV.client_log()[-3000:])
            result = json.loads(p.stdout.strip().splitlines()[-1])
            missing = [(u, s, f) for u, s, f in result["failed"]
                       if u.split("?")[0].rsplit("/", 1)[-1] not in OUTSIDE]
            self.assertEqual(missing, [], who)
            visited = "\n".join(result["visited"])
            # What the run went through: the entries, each frame of the home,
            # the list pages, help pages and images.
            for want in ("console-home.cgi?action=domain_menu", "console-home.cgi?action=domain_up",
                         "console-home.cgi?action=domain_main", "console-users.cgi",
                         "console-aliases.cgi", "console-lists.cgi", "console-list-members.cgi",
                         "_help.html"):
                self.assertIn(want, visited, who)
            if who == "sysadm":
                for want in ("/adm/menu.html", "console-domains.cgi", "/adm/03smtp/smtp_detail.html",
                             "console-smtp-basic.cgi", "console-pop.cgi", "console-http.cgi",
                             "console-system.cgi", "console-servers.cgi", "console-stores.cgi"):
                    self.assertIn(want, visited, who)
            self.assertGreaterEqual(len(result["images"]), 5, who)
            self.assertEqual([i for i in result["images"] if i[1] == 0], [], who)
            # The main frame shows the console's name and version.
            self.assertRegex(result["main"], r"valmora mail Management Console\s*\nVer 1\.0", who)

    def test_2_members_added_on_the_member_page_get_the_mail_numbered(self):
        """alice makes the list team on cs1, adds three members and a fourth
        on the member page, removes the fourth; mail to the list reaches the
        three numbered."""
        tcm.add_users([m.split("@")[0] for m in MEMBERS])
        tl.follow_cs1_cache(self)
        with tu.admin_host() as port:
            p = browse(port, MODE="members", USER="alice@example.test", PASS="alicepw1",
                       ML="team", MEMBERS=",".join(MEMBERS), EXTRA="gone@example.test")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr + tu.ENV.client_log()[-3000:])
        for step in ("add team", "members added", "member removed"):
            self.assertIn("ok " + step + "\n", p.stdout)
        shown = json.loads(p.stdout.strip().splitlines()[-1])
        self.assertEqual(shown, [[m, "配送"] for m in MEMBERS])
        self.assertEqual(member_file(), "".join(m + " ON \r\n" for m in MEMBERS).encode())
        self.assertEqual(tl.read(tl.ctl("team") + "/active"),
                         "".join(m + "\r\n" for m in MEMBERS).encode())
        log = tu.ENV.client_log()
        self.assertIn("ml (team@example.test) member add (4) : alice@example.test", log)
        self.assertIn("ml (team@example.test) member delete (1) : alice@example.test", log)
        mail = tcm.MAIL["cs1"]
        for n, subject in ((1, "hello team"), (2, "second")):
            codes, data = mail.send("tm1@" + D, ["team@" + D], "posting\r\n",
                                    headers=["From: tm1@" + D, "Subject: " + subject])
            self.assertEqual((codes["team@" + D], data), (250, 250))
            for m in MEMBERS:
                user = m.split("@")[0]
                mail.wait(lambda: mail.count(user) >= n, what=user + "'s copy %d" % n)
        for m in MEMBERS:
            self.assertEqual(mail.subjects(m.split("@")[0]),
                             ["[team:1] hello team", "[team:2] second"])
        self.assertEqual(mail.count("gone"), 0)


class Members(unittest.TestCase):
    """The member page under env -i: what it refuses changes nothing."""

    @classmethod
    def setUpClass(cls):
        st, page = tl.add("mref", owner="alice@" + D)
        assert st == 0, page.decode("euc-jp", "replace")

    def test_refusals_change_nothing(self):
        st, page = member_page("add", [("members", "a@example.test\r\nb@example.test")],
                               ml="mref")
        self.assertIn(euc("メンバを登録しました。"), page)
        before, logs = member_file("mref"), tu.gate_logs()
        self.assertEqual(before, b"a@example.test ON \r\nb@example.test ON \r\n")
        rows = [
            # Addresses that would break the member file, or are none.
            ("add", [("members", "c@example.test\r\nd e@example.test")], {}),
            ("add", [("members", "c@example.test\nnobody")], {}),
            ("add", [("members", "@example.test")], {}),
            ("add", [("members", "c@")], {}),
            ("add", [("members", "c@example.test\x00x")], {}),
            ("add", [("members", "c@example.test\tON")], {}),
            ("add", [("members", "\xa4\xa2@example.test")], {}),
            ("add", [("members", "x" * 250 + "@example.test")], {}),
            ("add", [("members", "\r\n\r\n")], {}),
            ("add", [], {}),
            ("delete", [("member", "a@example.test b")], {}),
            # No token, or another administrator's.
            ("add", [("members", "c@example.test")], {"tok": False}),
            ("delete", [("member", "a@example.test")], {"tok": False}),
            # A list name that is no list, or not a name.
            ("add", [("members", "c@example.test")], {"ml": "nolist"}),
            ("add", [("members", "c@example.test")], {"ml": "../mref"}),
            # No such action.
            ("list", [("members", "c@example.test")], {}),
        ]
        pages = tu.testproc.each_at_once(
            lambda row: member_page(row[0], [(k, v.encode("latin-1")) for k, v in row[1]],
                                    **row[2]), rows)
        for (action, pairs, kw), (st, page) in zip(rows, pages):
            self.assertNotIn(euc("メンバを登録しました。"), page, (action, pairs, kw))
            self.assertNotIn(euc("メンバを削除しました。"), page, (action, pairs, kw))
        # alice with sysadm's token, and alice naming another domain: her
        # own domain's list, with her own token only.
        st, page = tl.lists([("action", "add"), ("domain_name", "other.test"), ("ml_name", "mref"),
                             ("members", "c@example.test"), ("mgtoken", tu.token())],
                            prog="console-list-members", user="alice@example.test", domain=D)
        self.assertNotIn(euc("メンバを登録しました。"), page)
        self.assertEqual(member_file("mref"), before)
        self.assertEqual(tu.gate_logs(), logs)
        st, page = tl.lists([("action", "add"), ("domain_name", "other.test"), ("ml_name", "mref"),
                             ("members", "C@example.test"),
                             ("mgtoken", tu.token("alice@example.test", D))],
                            prog="console-list-members", user="alice@example.test", domain=D)
        self.assertIn(euc("メンバを登録しました。"), page)
        self.assertEqual(member_file("mref"), before + b"C@example.test ON \r\n")
        # Shown escaped; removed again.
        st, page = member_page("member", tok=False, ml="mref")
        self.assertIn(b"<TD>C@example.test</TD>", page)
        self.assertIn(euc("メンバ一覧（3人）"), page)
        st, page = member_page("delete", [("member", "c@example.test")], ml="mref")
        self.assertIn(euc("メンバを削除しました。"), page)
        self.assertEqual(member_file("mref"), before)
        # The gate stopped: the page says so and shows no member list.
        tu.ENV.gates["cs1"].stop()
        try:
            st, page = member_page("member", tok=False, ml="mref")
        finally:
            tu.ENV.gates["cs1"].start()
        self.assertIn(euc("メンバを読めません。"), page)
        self.assertNotIn(b"a@example.test", page)


if __name__ == "__main__":
    tu.BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
