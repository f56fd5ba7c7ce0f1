"""End-to-end tests of console-lists: the program under a clean environment
(env -i, the variables cgi-runnerd sets) against a real slapd, with the
storage servers cs1 and cs2 as command gates in network namespaces of their
own, the list file commands there and the console scripts on this host.
The suite of console-users (test_users.py) provides the hosts.

    unshare -n -m test_lists.py BUILD_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_users as tu  # noqa: E402
from test_users import D, euc, enc, tree  # noqa: E402

SCRIPTS = ("mgcon_ssh_list-init", "mgcon_ssh_mltranadd", "mgcon_ssh_mltrandel",
           "mgcon_ssh_helpmsg", "mgcon_ssh_mlgrant")
ADDED = euc("メーリングリストを追加しました。")


def setUpModule():
    tu.setUpModule()
    lists_setup()


def lists_setup():
    """The storage servers write list files as root; the console scripts."""
    root_conf = None
    for g in tu.ENV.gates.values():
        conf = g.path("/opt/valmora/mail/zad.conf")
        with open(conf) as f:
            root_conf = f.read().replace("userid=nobody", "userid=root") \
                .replace("groupid=nogroup", "groupid=root")
        with open(conf, "w") as f:
            f.write(root_conf)
    bindir = tu.ENV.client + "/opt/valmora/mail/mgcon/bin"
    for s in SCRIPTS:
        shutil.copy(os.path.join(tu.SRC, "platform/mgcon", s), bindir)


def tearDownModule():
    tu.tearDownModule()


def lists(pairs, method="POST", user="sysadm", domain="", prog="console-lists", wrap=()):
    """A console program with the pairs: (exit status, page); wrap: a
    command line the program runs under."""
    body = enc(pairs)
    env = ["VALMORA_ROOT=" + tu.ENV.client, "REQUEST_METHOD=" + method, "ZAD_USER=" + user,
           "ZAD_DOMAIN=" + domain]
    env += ["CONTENT_LENGTH=%d" % len(body)] if method == "POST" else \
        ["QUERY_STRING=" + body.decode()]
    prog_path = tu.BUILD + "/mng/" + prog + ".cgi"
    stdin = body if method == "POST" else b""
    if wrap:
        r = subprocess.run(list(wrap) + ["env", "-i"] + env + [prog_path], input=stdin,
                           capture_output=True, timeout=120)
    else:
        r = tu.testproc.run_clean([prog_path], env, input=stdin, capture_output=True,
                                  timeout=120)
    assert r.returncode in (0, 255), r
    return r.returncode, r.stdout


def add(ml, owner="alice@example.test", host="cs1", tok=True, **kw):
    pairs = [("action", "add_exec"), ("domain_name", D), ("ml_name", ml), ("owner", owner),
             ("mailhost", host), ("expire", kw.get("expire", "")),
             ("journal", kw.get("journal", "")), ("precedence", kw.get("precedence", "list")),
             ("defstatus", kw.get("defstatus", "1")), ("dgttim", kw.get("dgttim", "")),
             ("mllogread", kw.get("mllogread", "1"))]
    if tok:
        pairs.append(("mgtoken", tu.token()))
    return lists(pairs)


def edit(ml, owner="alice@example.test", **kw):
    pairs = [("action", "edit_exec"), ("domain_name", D), ("ml_name", ml), ("owner", owner),
             ("expire", kw.get("expire", "7")), ("journal", kw.get("journal", "1000")),
             ("precedence", kw.get("precedence", "list")),
             ("defstatus", kw.get("defstatus", "1")), ("dgttim", kw.get("dgttim", "13:00")),
             ("mllogread", kw.get("mllogread", "1")), ("mgtoken", tu.token())]
    pairs += kw.get("extra", [])
    return lists(pairs)


def delete(ml, host="cs1"):
    return lists([("action", "delete"), ("domain_name", D), ("ml_name", ml),
                  ("mailhost", host), ("mgtoken", tu.token())])


def ctl(ml, gate="cs1"):
    return tu.ENV.gates[gate].path("/home/mail/#mlcontrol/%s/%s" % (D, ml))


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def aliases(ml):
    """The list aliases of ml in the directory: uid -> (owner, config, mailHost)."""
    out = subprocess.run(["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H",
                          "ldap://127.0.0.1:%d/" % tu.LDAP["port"], "-D", "cn=admin," +
                          tu.BASEDN, "-w", tu.LDAP["pw"], "-b", "ou=Group,ou=%s,%s" %
                          (D, tu.BASEDN), "(|(uid=%s)(uid=owner-%s)(uid=%s-control))" %
                          (ml, ml, ml)], capture_output=True, check=True).stdout.decode()
    return sorted(re.findall(r"^uid: (.*)$", out, re.M))


def servers_state():
    return {g: tree(tu.ENV.gates[g].path("/home/mail")) for g in tu.ENV.gates}


def list_files(gate):
    """A server's list folders, archives and schedules (not its caches)."""
    return {k: v for k, v in tree(tu.ENV.gates[gate].path("/home/mail")).items()
            if not k.startswith("#cache")}


def refresh_client_cache():
    """This host's list cache as a component server's (the test host is none)."""
    for f in ("aliasml.db", "aliasml.lk"):
        shutil.copy(tu.ENV.gates["cs1"].path("/home/mail/#cache/" + f),
                    tu.ENV.client + "/home/mail/#cache/" + f)


def follow_cs1_cache(test):
    """This host's list cache follows cs1's until the test ends (the
    browser's searches read it)."""
    cache = tu.ENV.client + "/home/mail/#cache/"
    for f in ("aliasml.db", "aliasml.lk"):
        os.unlink(cache + f)
        os.symlink(tu.ENV.gates["cs1"].path("/home/mail/#cache/" + f), cache + f)
    # (Clean-ups run last first: the links go before the copy is made.)
    test.addCleanup(refresh_client_cache)
    for f in ("aliasml.db", "aliasml.lk"):
        test.addCleanup(os.unlink, cache + f)


INIT = ("cmd=on on on on on on on on on on on\nsubject=edit\nsubjectf=[%M:%S]\nvstrml=grant\n"
        "vstrc=grant\nprecedence={p}\njournal={j}\ntime={t}\nreplyedit=add\n"
        "replyto={ml}@example.test\ndefstatus={d}\nconfirm=0\nmaxsummary=1000\n\n")


class Lists(unittest.TestCase):
    maxDiff = None

    def test_1_add_edit_search_delete(self):
        st, page = add("ml1")
        self.assertEqual(st, 0, page.decode("euc-jp", "replace"))
        self.assertIn(ADDED, page)
        self.assertEqual(aliases("ml1"), ["ml1", "ml1-control", "owner-ml1"])
        c = ctl("ml1")
        self.assertEqual(read(c + "/init"), INIT.format(p="list", j="1000", t="13:00", ml="ml1",
                                                        d="1").encode())
        for f in ("member", "active", "grant", "lock"):
            self.assertIsNotNone(read(c + "/" + f), f)
        self.assertTrue(os.path.isdir(tu.ENV.gates["cs1"].path(
            "/home/mail/#listbox/%s/ml1/INBOX" % D)))
        self.assertIn(b"subscribe", read(c + "/msg/help"))
        self.assertEqual(read(tu.ENV.gates["cs1"].path("/home/mail/#mltran/%s/ml1" % D)),
                         b"13:00\n")
        # The component servers' caches hold the three addresses.
        for g in ("cs1", "cs2"):
            ml = tu.run_in(tu.ENV.gates[g].root, [tu.BUILD + "/zad/tools/listcache-build",
                                                  "-d", D, "-t", "ml"]).stdout
            for a in ("ml1@", "owner-ml1@", "ml1-control@"):
                self.assertIn(a, ml, g)

        # A second add of the same name is refused before anything runs.
        before = servers_state()
        st, page = add("ml1")
        self.assertEqual(st, 255)
        self.assertNotIn(ADDED, page)
        self.assertEqual(servers_state(), before)

        # Search: the main entry only.
        refresh_client_cache()
        st, page = lists([("action", "search"), ("domain_name", D), ("key_mlname", "ml*")],
                         method="GET")
        self.assertIn(b"<TD>ml1</TD><TD>alice@example.test</TD><TD>cs1</TD>", page)
        self.assertNotIn(b"<TD>owner-ml1</TD>", page)
        self.assertNotIn(b"<TD>ml1-control</TD>", page)

        # The edit page shows stored values whole, also from lines ending
        # in CR LF as the engine and list-ctl write them; saving it
        # unchanged keeps them (and every other line) as they were.
        init = INIT.format(p="bulk", j="50", t="1:00,2:00,3:00,14:00", ml="ml1", d="3")
        for end in ("\r\n", "\n"):
            with open(c + "/init", "w", newline="") as f:
                f.write(init.replace("\n", end))
            st, page = lists([("action", "edit"), ("domain_name", D), ("ml_name", "ml1")])
            self.assertIn(b'NAME="dgttim" SIZE=30 VALUE="1:00,2:00,3:00,14:00"', page, repr(end))
            self.assertIn(b'<OPTION VALUE="bulk" SELECTED>', page, repr(end))
            self.assertIn(b'NAME="defstatus" VALUE="3" CHECKED', page, repr(end))
        st, page = edit("ml1", journal="50", precedence="bulk", defstatus="3",
                        dgttim="1:00,2:00,3:00,14:00", expire="0")
        self.assertEqual(st, 0, page.decode("euc-jp", "replace"))
        self.assertEqual(read(c + "/init"), init.encode())
        # A change writes the four lines and keeps the rest.
        st, page = edit("ml1", owner="bob@example.test", journal="20", precedence="junk",
                        defstatus="2", dgttim="8:30,13:00")
        self.assertEqual(st, 0, page.decode("euc-jp", "replace"))
        self.assertEqual(read(c + "/init"), INIT.format(p="junk", j="20", t="8:30,13:00",
                                                        ml="ml1", d="2").encode())
        self.assertEqual(read(tu.ENV.gates["cs1"].path("/home/mail/#mltran/%s/ml1" % D)),
                         b"8:30,13:00\n")

        # Delete: the stored server's files, whatever server the form names.
        tu.run_in(tu.ENV.gates["cs1"].root, [tu.BUILD + "/platform/mcmd/bin/mlwelcome", "-a",
                                             D, "ml1"])
        cs2 = list_files("cs2")
        st, page = delete("ml1", host="cs2")
        self.assertEqual(st, 0, page.decode("euc-jp", "replace"))
        self.assertEqual(aliases("ml1"), [])
        self.assertFalse(os.path.exists(c))
        self.assertFalse(os.path.exists(tu.ENV.gates["cs1"].path(
            "/home/mail/#listbox/%s/ml1" % D)))
        self.assertIsNone(read(tu.ENV.gates["cs1"].path("/home/mail/#mltran/%s/ml1" % D)))
        self.assertEqual(list_files("cs2"), cs2)

    def test_2_hostile_input_changes_nothing(self):
        st, page = add("ml2")
        self.assertEqual(st, 0)
        before_dir, before_srv = tu.dump(), servers_state()
        logs = tu.gate_logs()
        rows = []
        for name in ("..", "a/b", "ml;id", "$(id)", "x)(cn=*", "-ml", "ml.", "a" * 32, "",
                     "ml2\nx"):
            rows.append(("add", dict(ml=name)))
            rows.append(("edit", dict(ml=name)))
            rows.append(("delete", dict(ml=name)))
        for field in ("precedence", "journal", "dgttim", "defstatus", "expire", "mllogread"):
            for bad in ("list\nvstrml=grant", "1\r", "1\x00", "\xa4", "\x83\x5c"):
                rows.append(("add", {"ml": "ml3", field: bad}))
                rows.append(("edit", {"ml": "ml2", field: bad}))
        for owner in ("nobody", "a@b\nvstrml=deny", "a@b c", "x" * 510 + "@b"):
            rows.append(("add", dict(ml="ml3", owner=owner)))
            rows.append(("edit", dict(ml="ml2", owner=owner)))
        rows.append(("add", dict(ml="ml3", host="cs10")))     # not a storage server of D
        rows.append(("add", dict(ml="ml3", host="cs1 x")))
        rows.append(("add", dict(ml="ml3", dgttim="8:3x,9:00")))
        rows.append(("add", dict(ml="ml3", dgttim="25:00")))
        rows.append(("add", dict(ml="ml3", journal="-5")))
        rows.append(("add", dict(ml="ml3", tok=False)))
        def run(row):
            what, kw = row
            kw = {k: v.encode("latin-1") if isinstance(v, str) and k != "ml" else v
                  for k, v in kw.items()}
            if what == "add":
                return add(kw.pop("ml"), **kw)
            if what == "edit":
                return edit(kw.pop("ml"), **kw)
            return delete(kw["ml"])
        for (what, kw), (st, page) in zip(rows, tu.testproc.each_at_once(run, rows)):
            self.assertEqual(st, 255, (what, kw, page.decode("euc-jp", "replace")))
            self.assertNotIn(ADDED, page)
        self.assertEqual(tu.dump(), before_dir)
        self.assertEqual(servers_state(), before_srv)
        self.assertEqual(tu.gate_logs(), logs)

        # The digest time messages.
        st, page = add("ml3", dgttim="8:30,13:0")
        self.assertIn(euc("2個目の定時配送時間(4分)の入力エラーです。"), page)
        st, page = add("ml3", dgttim="25:00")
        self.assertIn(euc("1個目の定時配送時間の数値範囲エラーです。"), page)
        st, page = add("ml3", dgttim="8:3x,9:00")
        self.assertIn(euc("1個目の定時配送時間(1分)の入力エラーです。"), page)

    def test_3_unreadable_settings_change_nothing(self):
        st, page = add("ml4")
        self.assertEqual(st, 0)
        c = ctl("ml4")
        init = read(c + "/init")
        before = tu.dump()
        # The gate stopped: no page of values, no change.
        tu.ENV.gates["cs1"].stop()
        try:
            st, page = lists([("action", "edit"), ("domain_name", D), ("ml_name", "ml4")])
            self.assertNotIn(b'NAME="journal"', page)
            st, page = edit("ml4", owner="carol@example.test")
            self.assertEqual(st, 255)
        finally:
            tu.ENV.gates["cs1"].start()
        self.assertEqual(tu.dump(), before)
        self.assertEqual(read(c + "/init"), init)
        # initadm -l failing (the settings file gone): an error, nothing written.
        os.unlink(c + "/init")
        st, page = edit("ml4", owner="carol@example.test")
        self.assertEqual(st, 255)
        self.assertIsNone(read(c + "/init"))
        self.assertEqual(tu.dump(), before)


    def test_4_domain_administrator_acts_on_the_own_domain(self):
        pairs = [("action", "add_exec"), ("domain_name", "other.test"), ("ml_name", "ml6"),
                 ("owner", "alice@example.test"), ("mailhost", "cs1"), ("precedence", "list"),
                 ("defstatus", "1"), ("mllogread", "1"),
                 ("mgtoken", tu.token("alice@example.test", D))]
        st, page = lists(pairs, user="alice@example.test", domain=D)
        self.assertEqual(st, 0, page.decode("euc-jp", "replace"))
        self.assertEqual(aliases("ml6"), ["ml6", "ml6-control", "owner-ml6"])
        self.assertTrue(os.path.isdir(ctl("ml6")))
        # sysadm's token is not alice's.
        pairs[-1] = ("mgtoken", tu.token())
        pairs[2] = ("ml_name", "ml7")
        st, page = lists(pairs, user="alice@example.test", domain=D)
        self.assertEqual(st, 255)
        self.assertEqual(aliases("ml7"), [])

    def test_5_failed_add_is_taken_back(self):
        """A step failing after the list's folder (and aliases) were made:
        what the add made goes again, what was there before stays, and the
        name can be added once the cause is gone."""
        cs1 = tu.ENV.gates["cs1"]
        box = lambda ml: cs1.path("/home/mail/#listbox/%s/%s" % (D, ml))  # noqa: E731
        sched = lambda ml: cs1.path("/home/mail/#mltran/%s/%s" % (D, ml))  # noqa: E731
        # The owner alias's name is taken by a plain alias: the list alias
        # made before it goes, the plain alias stays.
        body = enc([("action", "add_exec"), ("domain_name", D), ("alias_name", "owner-ml8"),
                    ("alias_type", "0"), ("alias_config", "a@x.test"), ("alias_stsvr", "cs1"),
                    ("mgtoken", tu.token())])
        self.assertIn(euc("エイリアスを追加しました。"), tu.cgi("console-aliases", body))
        # The schedule cannot be written (a folder in its place): the three
        # aliases go again.
        os.makedirs(sched("ml9") + "/x")
        for ml, left, msg in (("ml8", ["owner-ml8"], "エイリアス（ＭＬオーナ用）登録に失敗しました。"),
                              ("ml9", [], "メーリングリストの設定に失敗しました。")):
            st, page = add(ml)
            self.assertEqual(st, 255, ml)
            self.assertIn(euc(msg), page)
            self.assertNotIn(ADDED, page)
            self.assertEqual(aliases(ml), left)
            self.assertFalse(os.path.exists(ctl(ml)), ml)
            self.assertFalse(os.path.exists(box(ml)), ml)
            for g in ("cs1", "cs2"):
                cache = tu.run_in(tu.ENV.gates[g].root, [tu.BUILD + "/zad/tools/listcache-build",
                                                         "-d", D, "-t", "ml"]).stdout
                self.assertNotIn(ml + "@", cache)
                self.assertNotIn(ml + "-control@", cache)
        self.assertIn("ML add (ml9@example.test) undo left files on cs1", tu.ENV.client_log())
        shutil.rmtree(sched("ml9"))
        st, page = add("ml9")
        self.assertEqual(st, 0, page.decode("euc-jp", "replace"))
        self.assertEqual(aliases("ml9"), ["ml9", "ml9-control", "owner-ml9"])
        self.assertEqual(read(sched("ml9")), b"13:00\n")


class ListSettings(unittest.TestCase):
    maxDiff = None

    def test_6_settings_unread_or_unknown_change_nothing(self):
        """Every page and every save of the settings, with the server's
        gate stopped, initadm -l failing, or a choice in init the pages do
        not offer: the error page, init byte for byte as it was, no
        initadm -a run, the directory unchanged."""
        st, page = add("ml10")
        self.assertEqual(st, 0, page.decode("euc-jp", "replace"))
        c = ctl("ml10")
        good = read(c + "/init")
        cmds = [(w, "on") for w in CMDS] + [("confirm", "0"), ("vtrcmt", "grant"),
                                            ("maxsmry", "1000")]
        head = [("subject", "edit"), ("subjectfmt", "[%M:%S]"), ("replytoedit", "add"),
                ("replyto", "ml10@example.test"), ("list-status", "")]
        runs = [
            lambda: lists([("action", "edit"), ("domain_name", D), ("ml_name", "ml10")]),
            lambda: edit("ml10", owner="carol@example.test", precedence="bulk"),
            lambda: prog_form("console-list-commands", "command", "ml10", tok=False),
            lambda: prog_form("console-list-commands", "command_edit", "ml10", cmds),
            lambda: prog_form("console-list-commands", "head", "ml10", tok=False),
            lambda: prog_form("console-list-commands", "head_check", "ml10", head),
            lambda: prog_form("console-list-commands", "head_edit", "ml10", head),
            lambda: prog_form("console-list-grants", "grant", "ml10", tok=False),
            lambda: prog_form("console-list-grants", "edit", "ml10", [("vstrml", "deny")]),
        ]
        unknown = [("precedence=list", "precedence=urgent"), ("defstatus=1", "defstatus=7"),
                   ("confirm=0", "confirm=yes"), ("vstrml=grant", "vstrml=member"),
                   ("vstrc=grant", "vstrc=some"), ("replyedit=add", "replyedit=append"),
                   ("subject=edit", "subject=EDIT"),
                   ("cmd=on on on on on on on on on on on", "cmd=on on on maybe on on on on on on"),
                   ("cmd=on on on on on on on on on on on", "cmd=on on on")]
        conditions = [("gate stopped", None), ("no init", None)] + unknown
        # (The directory once around them all: no condition may change it.)
        before = tu.dump()
        for what, bad in conditions:
            text = good if what != "no init" else None
            if bad:
                text = good.replace(what.encode(), bad.encode())
                self.assertNotEqual(text, good, what)
            if text is None:
                os.unlink(c + "/init")
            else:
                with open(c + "/init", "wb") as f:
                    f.write(text)
            logs = {g: tu.ENV.gates[g].log() for g in tu.ENV.gates}
            if what == "gate stopped":
                tu.ENV.gates["cs1"].stop()
            try:
                for i, (st, page) in enumerate(tu.testproc.each_at_once(lambda run: run(), runs)):
                    # (head_check asks the archive's number first: with the
                    # gate stopped that is what it cannot read.)
                    self.assertTrue(euc("メーリングリストの設定を読めません。") in page or
                                    (i == 5 and what == "gate stopped" and
                                     euc("メールシーケンス番号を取得できません。") in page),
                                    (what, bad, i, page.decode("euc-jp", "replace")[-400:]))
            finally:
                if what == "gate stopped":
                    tu.ENV.gates["cs1"].start()
            self.assertEqual(read(c + "/init"), text, (what, bad))
            for g in tu.ENV.gates:
                self.assertNotIn("initadm -a", tu.ENV.gates[g].log()[len(logs[g]):], (what, bad))
        self.assertEqual(tu.dump(), before)
        # The text as the pages know it: a change goes through.
        with open(c + "/init", "wb") as f:
            f.write(good)
        st, page = edit("ml10", precedence="bulk", journal="1000", dgttim="13:00", expire="0")
        self.assertEqual(st, 0, page.decode("euc-jp", "replace"))
        self.assertEqual(read(c + "/init"), good.replace(b"precedence=list", b"precedence=bulk"))


def prog_form(prog, action, ml, pairs=(), host="cs1", tok=True, wrap=()):
    """A positional list program: action, domain, list, server, then pairs."""
    p = [("action", action), ("domain_name", D), ("ml_name", ml), ("host_name", host)]
    p += list(pairs)
    if tok:
        p.append(("mgtoken", tu.token()))
    return lists(p, prog=prog, wrap=wrap)


def init_lines(ml):
    return read(ctl(ml) + "/init").decode().split("\n")


def archive_next(ml):
    return tu.run_in(tu.ENV.gates["cs1"].root, [tu.BUILD + "/listproc/cmd/list-status", "-l",
                                                 D, ml]).stdout


CMDS = ("help", "subscribe", "unsubscribe", "member", "off", "on", "summary", "get", "stat",
        "digest", "push")


class ListPages(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        st, page = add("ml5")
        assert st == 0, page

    def cmd_pairs(self, **kw):
        words = {c: "on" for c in CMDS}
        words.update({k: v for k, v in kw.items() if k in CMDS})
        pairs = [(c, words[c]) for c in CMDS if words[c] is not None]
        pairs += [("confirm", kw.get("confirm", "0")), ("vtrcmt", kw.get("vtrcmt", "grant")),
                  ("maxsmry", kw.get("maxsmry", "1000"))]
        return pairs

    def test_command_limits(self):
        st, page = prog_form("console-list-commands", "command", "ml5", tok=False)
        self.assertIn(b'NAME="push" VALUE="on" CHECKED', page)
        self.assertIn(b'NAME="vtrcmt" VALUE="grant" CHECKED', page)
        before = read(ctl("ml5") + "/init")
        logs = tu.gate_logs()
        # Refusals: nothing written, nothing run on the server.
        for kw in ({"help": "on\nvstrml=deny"}, {"get": "yes"}, {"push": None},
                   {"confirm": "2"}, {"vtrcmt": "all"}, {"maxsmry": "0"},
                   {"maxsmry": "12\n"}, {"maxsmry": "-1"}):
            st, page = prog_form("console-list-commands", "command_edit", "ml5",
                                 self.cmd_pairs(**kw))
            self.assertNotIn(b"CHECKED", page, kw)
        for ml in ("..", "ml;id", "x)(cn=*", "a/b"):
            prog_form("console-list-commands", "command_edit", ml, self.cmd_pairs())
        prog_form("console-list-commands", "command_edit", "ml5", self.cmd_pairs(), tok=False)
        self.assertEqual(read(ctl("ml5") + "/init"), before)
        self.assertEqual(tu.gate_logs(), logs)
        # A change, with a forged server: the list's own is used.
        st, page = prog_form("console-list-commands", "command_edit", "ml5",
                             self.cmd_pairs(help="off", push="off", confirm="1", vtrcmt="part",
                                            maxsmry=""), host="cs2")
        self.assertIn(b'NAME="help" VALUE="off" CHECKED', page)
        lines = init_lines("ml5")
        self.assertEqual(lines[0], "cmd=off on on on on on on on on on off")
        self.assertIn("confirm=1", lines)
        self.assertIn("vstrc=part", lines)
        self.assertIn("maxsummary=500", lines)
        self.assertEqual(len(lines), len(before.decode().split("\n")))
        self.assertFalse(os.path.exists(ctl("ml5", "cs2")))

    def test_settings_the_text_lacks_are_added(self):
        """A save whose line is missing from the settings text adds it after
        the last setting (the text's empty last line stays last), with the
        value the page took; every other line is kept."""
        st, page = add("ml11")
        self.assertEqual(st, 0, page.decode("euc-jp", "replace"))
        good = read(ctl("ml11") + "/init").decode()
        cases = [
            (("confirm=", "maxsummary="),
             lambda: prog_form("console-list-commands", "command_edit", "ml11",
                               self.cmd_pairs(confirm="1", maxsmry="200")),
             ["confirm=1", "maxsummary=200"]),
            (("journal=", "time="), lambda: edit("ml11", journal="20", dgttim="8:30"),
             ["journal=20", "time=8:30"]),
            (("vstrml=",),
             lambda: prog_form("console-list-grants", "edit", "ml11",
                               [("vstrml", "deny"), ("vstrml2", "deny")]),
             ["vstrml=deny"]),
        ]
        for gone, save, want in cases:
            text = "".join(x for x in good.splitlines(True) if not x.startswith(gone))
            self.assertTrue(text.endswith("\n\n"), text)
            with open(ctl("ml11") + "/init", "w") as f:
                f.write(text)
            st, page = save()
            self.assertEqual(st, 0, (gone, page.decode("euc-jp", "replace")[-400:]))
            self.assertEqual(read(ctl("ml11") + "/init").decode(),
                             text[:-1] + "".join(w + "\n" for w in want) + "\n", gone)
            # The page that saved shows the value it stored.
            if gone[0] == "confirm=":
                st, page = prog_form("console-list-commands", "command", "ml11", tok=False)
                self.assertIn(b'<OPTION VALUE="1" SELECTED>', page)
        st, page = delete("ml11")
        self.assertEqual(st, 0, page.decode("euc-jp", "replace"))

    def test_headers_and_sequence_number(self):
        def head(action, subject=True, fmt="[%M:%S]", edit="add", to="ml5@example.test",
                 number=""):
            pairs = ([("subject", "edit")] if subject else []) + [
                ("subjectfmt", fmt), ("replytoedit", edit), ("replyto", to),
                ("list-status", number)]
            return prog_form("console-list-commands", action, "ml5", pairs)
        self.assertEqual(archive_next("ml5"), "1")
        before = read(ctl("ml5") + "/init")
        for kw in (dict(fmt="x" * 64), dict(fmt="[%M]\nvstrml=deny"), dict(edit="replace"),
                   dict(edit="add", to=""), dict(to="a@b\r\nBcc: x@y"), dict(to="nobody"),
                   dict(number="-5"), dict(number="5x"), dict(number="99999999999")):
            st, page = head("head_check", **kw)
            self.assertNotIn(b"Subject", page, kw)
        self.assertEqual(read(ctl("ml5") + "/init"), before)
        self.assertEqual(archive_next("ml5"), "1")
        st, page = head("head_check", subject=False, fmt="", edit="change",
                        to="talk@example.test", number="10")
        self.assertIn(b"Subject", page)
        lines = init_lines("ml5")
        for want in ("subject=noedit", "subjectf=[%M:%S]", "replyedit=change",
                     "replyto=talk@example.test"):
            self.assertIn(want, lines)
        self.assertEqual(archive_next("ml5"), "10")
        # A lower number asks first and changes nothing until confirmed.
        text = read(ctl("ml5") + "/init")
        cut = "exec /opt/valmora/mail/mcmd/list-status -e example.test ml5 4\n"
        st, page = head("head_check", number="4")
        self.assertIn(euc("ヘッダ編集実行確認"), page)
        self.assertEqual(read(ctl("ml5") + "/init"), text)
        self.assertNotIn(cut, tu.ENV.gates["cs1"].log())
        # Its OK cuts the archive from 4 on (list-status keeps the next
        # number where it was: numbers are never given twice).
        st, page = head("head_edit", number="4")
        self.assertIn(cut, tu.ENV.gates["cs1"].log())
        self.assertEqual(archive_next("ml5"), "10")
        self.assertIn("subject=edit", init_lines("ml5"))

    def test_domain_administrator_on_the_list_programs(self):
        """alice@example.test naming other.test acts on her own domain's
        list; a token made for sysadm serves her on none of the programs."""
        def as_alice(prog, action, pairs, tok=True):
            p = [("action", action), ("domain_name", "other.test"), ("ml_name", "ml5"),
                 ("host_name", "cs1")] + list(pairs)
            if tok:
                p.append(("mgtoken", tu.token("alice@example.test", D)))
            return lists(p, prog=prog, user="alice@example.test", domain=D)
        st, page = as_alice("console-list-commands", "command", [], tok=False)
        self.assertIn(b'NAME="domain_name" VALUE="example.test"', page)
        self.assertIn(b'NAME="vtrcmt"', page)
        before, logs = read(ctl("ml5") + "/init"), tu.gate_logs()
        forged = [("mgtoken", tu.token())]
        for prog, action, pairs in (
                ("console-list-commands", "command_edit", self.cmd_pairs(help="off")),
                ("console-list-grants", "edit", [("vstrml", "deny"), ("vstrml2", "deny")]),
                ("console-list-messages", "welcome_modify", [("welcomemsg", "x")])):
            as_alice(prog, action, pairs + forged, tok=False)
        self.assertEqual(read(ctl("ml5") + "/init"), before)
        self.assertEqual(tu.gate_logs(), logs)
        st, page = as_alice("console-list-commands", "command_edit",
                            self.cmd_pairs(summary="off"))
        self.assertEqual(init_lines("ml5")[0], "cmd=%s" % " ".join(
            ("off" if w == "summary" else "on") for w in CMDS))
        st, page = as_alice("console-list-grants", "edit", [("vstrml", "deny"),
                                                            ("vstrml2", "deny")])
        self.assertIn("vstrml=deny", init_lines("ml5"))
        st, page = as_alice("console-list-messages", "welcome_modify",
                            [("welcomemsg", euc("アリスより"))])
        self.assertEqual(read(ctl("ml5") + "/msg/welcome"), "アリスより".encode("iso-2022-jp"))
        # Back as it was for the other tests.
        prog_form("console-list-commands", "command_edit", "ml5", self.cmd_pairs())
        prog_form("console-list-grants", "edit", "ml5", [])
        prog_form("console-list-messages", "welcome_modify", "ml5", [("welcomemsg", "")])
        self.assertIsNone(read(ctl("ml5") + "/msg/welcome"))

    def test_messages(self):
        st, page = prog_form("console-list-messages", "message", "ml5", tok=False)
        self.assertIn(b"subscribe           become a member", page)   # the default help
        self.assertIn(b'NAME="welcomemsg" COLS=45 ROWS=15></TEXTAREA>', page)
        self.assertNotIn(euc("（メッセージは設定されていません）"), page)
        help_text = "こんにちは\r\nテスト <b>\r\n"
        st, page = prog_form("console-list-messages", "help_modify", "ml5",
                             [("helpmsg", euc(help_text))])
        self.assertEqual(read(ctl("ml5") + "/msg/help"), help_text.encode("iso-2022-jp"))
        self.assertIn(euc("こんにちは\nテスト &lt;b&gt;\n"), page)
        before = read(ctl("ml5") + "/msg/help")
        for bad in (b"\x83\x5c", b"ok\xa4", b"a\x00b"):
            prog_form("console-list-messages", "help_modify", "ml5", [("helpmsg", bad)])
        st, page = prog_form("console-list-messages", "welcome_modify", "ml5",
                             [("welcomemsg", "w" * 513)])
        self.assertIn(euc("welcomeメッセージの入力エラーです。"), page)
        self.assertEqual(read(ctl("ml5") + "/msg/help"), before)
        self.assertIsNone(read(ctl("ml5") + "/msg/welcome"))
        st, page = prog_form("console-list-messages", "welcome_modify", "ml5",
                             [("welcomemsg", euc("ようこそ"))])
        self.assertEqual(read(ctl("ml5") + "/msg/welcome"), "ようこそ".encode("iso-2022-jp"))
        # The directory's copy is shown when the server gives nothing.
        prog_form("console-list-messages", "welcome_add", "ml5",
                  [("welcomemsg", euc("ディレクトリの歓迎"))])
        tu.ENV.gates["cs1"].stop()
        try:
            st, page = prog_form("console-list-messages", "message", "ml5", tok=False)
        finally:
            tu.ENV.gates["cs1"].start()
        self.assertIn(euc("ディレクトリの歓迎"), page)
        # An over-long request is the failure page, nothing changed.
        st, page = prog_form("console-list-messages", "help_modify", "ml5",
                             [("helpmsg", euc("あ") * 11000)])
        self.assertIn(b"Error Occured", page)
        self.assertEqual(read(ctl("ml5") + "/msg/help"), before)

    def test_sender_restriction(self):
        with open(ctl("ml5") + "/grant", "w") as f:
            f.write("a@example.test\nb@example.test\n")
        st, page = prog_form("console-list-grants", "grant", "ml5", tok=False)
        self.assertIn(b'NAME="vstrml2" VALUE="member" CHECKED DISABLED', page)
        st, page = prog_form("console-list-grants", "edit", "ml5",
                             [("vstrml", "deny"), ("vstrml2", "deny")], host="cs2")
        self.assertIn("vstrml=deny", init_lines("ml5"))
        self.assertEqual(read(ctl("ml5") + "/grant"), b"a@example.test\nb@example.test\n")
        self.assertIn(b'NAME="vstrml2" VALUE="deny" CHECKED>', page)
        before = read(ctl("ml5") + "/init")
        for pairs in ([("vstrml", "deny\nvstrc=grant")], [("vstrml", "deny"), ("vstrml2", "x")]):
            prog_form("console-list-grants", "edit", "ml5", pairs)
        prog_form("console-list-grants", "edit", "ml5", [], tok=False)
        self.assertEqual(read(ctl("ml5") + "/init"), before)
        st, page = prog_form("console-list-grants", "edit", "ml5",
                             [("vstrml", "deny"), ("vstrml2", "member")])
        self.assertEqual(read(ctl("ml5") + "/grant"), b"")
        self.assertIn("vstrml=deny", init_lines("ml5"))
        st, page = prog_form("console-list-grants", "edit", "ml5", [])
        self.assertIn("vstrml=grant", init_lines("ml5"))


class ListPageFields(unittest.TestCase):
    """The summary limit kept as typed after its number; the message page
    whole before the program's pause."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        st, page = add("ml12")
        assert st == 0, page

    def test_summary_limit_is_read_by_its_leading_number(self):
        refused = euc("最大返送サマリー数の入力エラーです。")
        for typed, stored in (("12abc", "12abc"), (" +7 x", " +7 x"),
                              ("99999999999", "99999999999"), ("0", None), ("-3", None),
                              ("abc", None), ("0x10", None), ("12\tx", None)):
            before = init_lines("ml12")
            st, page = prog_form("console-list-commands", "command_edit", "ml12",
                                 ListPages.cmd_pairs(self, maxsmry=typed))
            if stored is None:
                self.assertIn(refused, page, typed)
                self.assertEqual(init_lines("ml12"), before, typed)
            else:
                self.assertNotIn(refused, page, typed)
                self.assertIn("maxsummary=" + stored, init_lines("ml12"), typed)
                self.assertIn(b'NAME="maxsmry" SIZE=20 VALUE="%s"' % stored.encode(), page, typed)

    def test_message_page_is_whole_before_the_pause(self):
        """The program pauses a second after its page, with the page written
        and its output handed off first, so the web server has the whole
        page at once.  Seen in the program's system calls, not in times."""
        trace = os.path.join(tu.ENV.top, "strace.messages")
        st, page = prog_form("console-list-messages", "message", "ml12", tok=False,
                             wrap=["strace", "-qq", "-o", trace, "-e",
                                   "trace=write,dup2,dup3,close,clock_nanosleep,nanosleep"])
        self.assertEqual(st, 0)
        self.assertTrue(page.endswith(b"</BODY>\n</HTML>\n"), page[-200:])
        with open(trace) as f:
            calls = f.read().splitlines()
        writes = [i for i, c in enumerate(calls) if re.match(r"write\([12],", c)]
        pause = [i for i, c in enumerate(calls)
                 if re.match(r"(clock_)?nanosleep\(.*\{tv_sec=1, tv_nsec=0\}", c)]
        handed = [i for i, c in enumerate(calls) if re.match(r"dup[23]\(\d+, 1", c)]
        self.assertEqual(len(pause), 1, calls[-10:])
        self.assertLess(writes[-1], pause[0], calls[-10:])
        self.assertTrue(handed and writes[-1] < handed[0] < pause[0], calls[-10:])


class SearchScale(unittest.TestCase):
    def test_search_over_ten_thousand_lists(self):
        lines = []
        for i in range(10001):
            ml = "ml%05d" % i
            lines.append('"%s@big.test","/opt/valmora/mail/listproc/listproc.so %s","cs1",'
                         '"o@big.test",2,0' % (ml, ml))
            lines.append('"owner-%s@big.test","o@big.test","cs1","%s",0,0' % (ml, ml))
        r = subprocess.run([tu.ENV.client + "/opt/valmora/mail/mcmd/mailaliasmladds"],
                           input="\n".join(lines) + "\n", text=True, capture_output=True,
                           env=dict(os.environ, VALMORA_ROOT=tu.ENV.client))
        self.assertEqual(r.returncode, 0, r.stderr)
        import resource
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        st, page = lists([("action", "search"), ("domain_name", "big.test"),
                          ("key_mlname", "*"), ("page", "3")], method="GET")
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        self.assertIn(euc("検索結果が一万を超えました。"), page)
        self.assertIn(euc("検索結果 3 / 500 ページ （10000件）"), page)
        self.assertIn(b"<TD>ml00040</TD>", page)
        self.assertNotIn(b"owner-ml", page)
        # The work of one search, measured as the processor time it took.
        self.assertLess(cpu, 1.0)


@unittest.skipUnless(os.environ.get("VALMORA_NODE"), "no node folder with puppeteer-core")
class Browser(unittest.TestCase):
    """Chromium through the list pages, served by a CGI host on the loopback
    of the test's namespace as the system administrator (the pages, the
    gates and the servers' files are the real ones)."""

    def test_list_pages_in_chromium(self):
        import http.server
        import threading
        www = os.path.join(tu.ENV.top, "www")
        os.makedirs(www + "/cgi-bin", exist_ok=True)
        for prog in ("console-lists", "console-list-commands", "console-list-messages",
                     "console-list-grants"):
            os.symlink(tu.BUILD + "/mng/%s.cgi" % prog, www + "/cgi-bin/%s.cgi" % prog)
        os.environ.update(ZAD_USER="sysadm", ZAD_DOMAIN="")

        class Handler(http.server.CGIHTTPRequestHandler):
            # Started as a child process, not after a fork that would switch
            # to "nobody": the console runs as the host's own user.
            have_fork = False

            def __init__(self, *a, **kw):
                super().__init__(*a, directory=www, **kw)

            def log_message(self, *a):
                pass

        follow_cs1_cache(self)
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        t = threading.Thread(target=httpd.serve_forever, daemon=True)
        t.start()
        try:
            env = dict(os.environ, NODE_PATH=os.path.join(os.environ["VALMORA_NODE"],
                                                          "node_modules"),
                       BASE="http://127.0.0.1:%d/cgi-bin" % httpd.server_address[1], DOMAIN=D)
            p = subprocess.run(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                     "lists_browser.js")],
                               env=env, capture_output=True, text=True, timeout=300)
        finally:
            httpd.shutdown()
            t.join()
            httpd.server_close()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        for step in ("add web1", "refuse ml;id", "search web1", "edit web1", "command limits",
                     "headers", "welcome", "senders", "delete"):
            self.assertIn("ok " + step + "\n", p.stdout)
        self.assertEqual(aliases("web1"), [])
        self.assertFalse(os.path.exists(ctl("web1")))


@unittest.skipUnless(os.environ.get("VALMORA_NODE"), "no node folder with puppeteer-core")
class GatesBrowser(unittest.TestCase):
    """Chromium as the domain administrator alice, through adminhostd and
    cgi-runnerd (started by the launcher) on the console host: a list of
    her domain made, shown, changed and deleted on the real servers."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        # One Chromium for both steps.
        sys.path.insert(0, os.path.join(tu.SRC, "tests/web"))
        from browser_fixture import SharedBrowser
        cls.browser = SharedBrowser(os.path.join(os.environ["VALMORA_NODE"], "node_modules"),
                                    ["--disable-quic",
                                     "--host-resolver-rules=MAP mx.example.test 127.0.0.1"])

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def browse(self, port, step):
        import json
        env = dict(os.environ, NODE_PATH=os.path.join(os.environ["VALMORA_NODE"], "node_modules"),
                   BASE="https://mx.example.test:%d/adm/domain" % port, HOST="mx.example.test",
                   USER="alice@example.test", PASS="alicepw1", DOMAIN="other.test",
                   MODE="gates", ML="galml", STEP=step)
        p = subprocess.run(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                 "lists_browser.js")],
                           env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr + tu.ENV.client_log()[-3000:])
        out = {}
        for line in p.stdout.split("\n"):
            for key in ("ok edit page after ", "ok edit page ", "ok delete "):
                if line.startswith(key):
                    out[key.strip()] = json.loads(line[len(key):])
                    break
        return p.stdout, out

    def test_domain_administrator_makes_a_list_in_chromium(self):
        dom = tu.ENV.client + "/opt/valmora/mail/mgcon/adm/domain"
        os.makedirs(dom, exist_ok=True)
        for prog in ("console-lists", "console-list-commands", "console-list-messages",
                     "console-list-grants"):
            shutil.copy(tu.BUILD + "/mng/%s.cgi" % prog, dom)
        follow_cs1_cache(self)
        c = ctl("galml")
        box = tu.ENV.gates["cs1"].path("/home/mail/#listbox/%s/galml" % D)
        with tu.admin_host() as port:
            text, shown = self.browse(port, "add")
            # alice's domain, whatever the URL named.
            self.assertIn("ok add page of example.test\n", text)
            self.assertIn("ok add galml\n", text)
            self.assertIn("ok edit galml\n", text)
            self.assertEqual(aliases("galml"), ["galml", "galml-control", "owner-galml"])
            for g in ("cs1", "cs2"):
                cache = tu.run_in(tu.ENV.gates[g].root, [tu.BUILD + "/zad/tools/listcache-build",
                                                         "-d", D, "-t", "ml"]).stdout
                for a in ("galml@", "owner-galml@", "galml-control@"):
                    self.assertIn(a, cache, g)
            # list-init's control folder and archive on the list's server.
            for f in ("member", "active", "grant", "lock"):
                self.assertIsNotNone(read(c + "/" + f), f)
            self.assertIn(b"subscribe", read(c + "/msg/help"))
            self.assertTrue(os.path.isdir(box + "/INBOX"))
            self.assertFalse(os.path.exists(ctl("galml", "cs2")))
            # The edit page showed what init held, before and after the change.
            self.assertEqual(read(c + "/init"), INIT.format(p="junk", j="20", t="8:30,13:00",
                                                            ml="galml", d="1").encode())
            for key, prec, journal in (("ok edit page", "list", "1000"),
                                       ("ok edit page after", "junk", "20")):
                page = shown[key]
                self.assertEqual((page["precedence"], page["journal"], page["dgttim"],
                                  page["defstatus"], page["owner"]),
                                 (prec, journal, "8:30,13:00", "1", "alice@example.test"), key)
            self.assertEqual(read(tu.ENV.gates["cs1"].path("/home/mail/#mltran/%s/galml" % D)),
                             b"8:30,13:00\n")
            text, shown = self.browse(port, "delete")
        self.assertEqual(aliases("galml"), [])
        self.assertFalse(os.path.exists(c))
        self.assertFalse(os.path.exists(box))
        self.assertIsNone(read(tu.ENV.gates["cs1"].path("/home/mail/#mltran/%s/galml" % D)))
        log = tu.ENV.client_log()
        for line in ("ML add (galml@example.test) : alice@example.test",
                     "ml (galml@example.test) modify : alice@example.test",
                     "ML (galml@example.test) delete ok : alice@example.test"):
            self.assertIn(line, log)


if __name__ == "__main__":
    tu.BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
