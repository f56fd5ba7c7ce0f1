"""What the console makes, mailed: the console programs run under a clean
environment (env -i) against a real slapd, as in test_users.py, and the
storage server cs1 (a gate host in a network namespace of its own) runs
smtp-inboundd, mq-deliverd and listproc.so on its root (mailhost.py).
Mail goes to cs1 over SMTP; what reaches the mailboxes, the list archive
and the replies shows that the servers read what the pages wrote.

    unshare -n -m test_console_mail.py BUILD_DIR [Class...]
"""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mailhost  # noqa: E402
import test_domains as td  # noqa: E402
import test_lists as tl  # noqa: E402
import test_users as tu  # noqa: E402
from test_users import D, euc  # noqa: E402

MAIL = {}


def setUpModule():
    tu.setUpModule()
    tl.lists_setup()
    td.BUILD = tu.BUILD
    td.domains_setup()
    MAIL["cs1"] = mailhost.MailHost(tu.ENV.gates["cs1"], tu.BUILD, D)
    MAIL["cs1"].start()


def tearDownModule():
    for m in MAIL.values():
        m.stop()
    tu.tearDownModule()


def add_users(names, server="cs1", domain=D):
    """Users added with console-users, then 同期管理 (the servers' caches)."""
    for name in names:
        page = tu.cgi("console-users", tu.add_form(name, server=server, domain=domain))
        assert euc("ユーザ情報管理機能") in page, page.decode("euc-jp", "replace")
    page = tu.cgi("console-users", tu.enc([("action", "synchro_exec"), ("domain_name", domain),
                                           ("mgtoken", tu.token())]))
    assert euc("ユーザ情報の適用が完了しました") in page, page.decode("euc-jp", "replace")


def replies(host, user):
    """The list replies in a user's INBOX: subject -> body text."""
    import email
    import email.policy
    out = {}
    for _, raw in sorted(host.messages(user).items()):
        m = email.message_from_bytes(raw, policy=email.policy.default)
        body = m.get_payload(decode=True) or b""
        out.setdefault(str(m["Subject"]), []).append(body.decode("iso-2022-jp", "replace"))
    return out


def archive(ml):
    d = tu.ENV.gates["cs1"].path("/home/mail/#listbox/%s/%s/INBOX/#msg" % (D, ml))
    return sorted(int(n) for n in os.listdir(d) if n.isdigit())


def members(ml):
    with open(tl.ctl(ml) + "/member", "rb") as f:
        return f.read().decode()


class ConsoleList(unittest.TestCase):
    """ml1 made with console-lists and tuned with its pages, then mailed."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        add_users(("mlown", "mem1", "mem2", "mem3", "outsider"))
        st, page = tl.add("ml1", owner="mlown@" + D, journal="2")
        assert st == 0, page.decode("euc-jp", "replace")
        cls.mail = MAIL["cs1"]

    def command(self, user, text, count):
        """Mails text to ml1-control from user; waits until user holds count
        messages; the replies."""
        self.mail.send(user + "@" + D, ["ml1-control@" + D], text + "\r\n",
                       headers=["From: %s@%s" % (user, D), "Subject: cmd"])
        self.mail.wait(lambda: self.mail.count(user) >= count, what=user + "'s reply")
        return replies(self.mail, user)

    def post(self, user, subject):
        codes, data = self.mail.send(user + "@" + D, ["ml1@" + D], "posting\r\n",
                                     headers=["From: %s@%s" % (user, D), "Subject: " + subject])
        self.assertEqual((codes["ml1@" + D], data), (250, 250))

    def test_1_subscribe_post_and_journal_cut(self):
        r = self.command("mem1", "#subscribe", 1)
        self.assertIn("ML command [subscribe]: ml1", r)
        self.assertIn("mem1@example.test", members("ml1"))
        self.post("mem1", "first")
        self.mail.wait(lambda: self.mail.count("mem1") >= 2, what="mem1's copy")
        self.assertEqual(self.mail.subjects("mem1")[-1], "[ml1:1] first")
        self.assertEqual(archive("ml1"), [1])
        # journal=2 keeps the last two postings in the archive.
        for n, subject in ((2, "second"), (3, "third")):
            self.post("mem1", subject)
            self.mail.wait(lambda: self.mail.count("mem1") >= n + 1, what="mem1's copy")
        self.assertEqual(self.mail.subjects("mem1")[-1], "[ml1:3] third")
        self.assertEqual(archive("ml1"), [2, 3])

    def test_2_command_turned_off_and_confirmation(self):
        cmds = dict((c, "on") for c in tl.CMDS)
        cmds["subscribe"] = "off"
        pairs = [(c, cmds[c]) for c in tl.CMDS] + [("confirm", "0"), ("vtrcmt", "grant"),
                                                   ("maxsmry", "1000")]
        st, page = tl.prog_form("console-list-commands", "command_edit", "ml1", pairs)
        self.assertIn(b'NAME="subscribe" VALUE="off" CHECKED', page)
        r = self.command("mem2", "#subscribe", 1)
        self.assertIn("Inactive Command", r["ML command [subscribe]: ml1"][0])
        self.assertNotIn("mem2@", members("ml1"))
        # On again, with confirmation: the reply asks for it, no member yet.
        pairs = [(c, "on") for c in tl.CMDS] + [("confirm", "1"), ("vtrcmt", "grant"),
                                                ("maxsmry", "1000")]
        tl.prog_form("console-list-commands", "command_edit", "ml1", pairs)
        self.assertIn("confirm=1", tl.init_lines("ml1"))
        r = self.command("mem3", "#subscribe", 1)
        self.assertIn("Please send next command to confirm your subscribe request.",
                      r["ML command [subscribe]: ml1"][0])
        self.assertNotIn("mem3@", members("ml1"))

    def test_3_non_member_posting_is_not_distributed(self):
        st, page = tl.prog_form("console-list-grants", "edit", "ml1",
                                [("vstrml", "deny"), ("vstrml2", "member")])
        self.assertIn("vstrml=deny", tl.init_lines("ml1"))
        before, archived = self.mail.count("mem1"), archive("ml1")
        self.post("outsider", "not from a member")
        # The poster is told; nothing reaches the members or the archive.
        self.mail.wait(lambda: self.mail.count("outsider") == 1, what="the refusal notice")
        self.post("mem1", "from a member")
        self.mail.wait(lambda: self.mail.count("mem1") > before, what="mem1's copy")
        self.assertEqual(self.mail.count("mem1"), before + 1)
        self.assertRegex(self.mail.subjects("mem1")[-1], r"^\[ml1:\d+\] from a member$")
        self.assertEqual(len(archive("ml1")), len(archived))
        self.assertNotIn("not from a member", "".join(self.mail.subjects("mem1")))

    def test_3b_designated_senders_only(self):
        """Designated senders kept by the sender page: the one named posts,
        a member not named is refused."""
        with open(tl.ctl("ml1") + "/grant", "w") as f:
            f.write("outsider@example.test\n")
        st, page = tl.prog_form("console-list-grants", "edit", "ml1",
                                [("vstrml", "deny"), ("vstrml2", "deny")])
        # However this ends, the box is cleared again for the next tests.
        self.addCleanup(tl.prog_form, "console-list-grants", "edit", "ml1", [])
        self.assertIn("vstrml=deny", tl.init_lines("ml1"))
        with open(tl.ctl("ml1") + "/grant", "rb") as f:
            self.assertEqual(f.read(), b"outsider@example.test\n")
        before, archived = self.mail.count("mem1"), archive("ml1")
        self.post("outsider", "designated")
        self.mail.wait(lambda: self.mail.count("mem1") > before, what="mem1's copy")
        self.assertRegex(self.mail.subjects("mem1")[-1], r"^\[ml1:\d+\] designated$")
        self.post("mem1", "member but not designated")
        self.mail.wait(lambda: self.mail.count("mem1") == before + 2, what="the refusal notice")
        new = self.mail.subjects("mem1")[before:]
        self.assertEqual([x for x in new if x.startswith("[ml1:")], [new[0]])
        # (The archive keeps the last two postings: its newest number tells.)
        self.assertEqual(archive("ml1")[-1], archived[-1] + 1)
        # The box cleared: senders open again, the list of senders emptied.
        tl.prog_form("console-list-grants", "edit", "ml1", [])
        self.assertIn("vstrml=grant", tl.init_lines("ml1"))
        with open(tl.ctl("ml1") + "/grant", "rb") as f:
            self.assertEqual(f.read(), b"")

    def test_3c_default_status_of_the_next_subscriber(self):
        """The status the list page stores is the next subscriber's: with
        配送なし (2) a new member takes no copies, the others still do."""
        add_users(["mem4"])
        pairs = [(c, "on") for c in tl.CMDS] + [("confirm", "0"), ("vtrcmt", "grant"),
                                                ("maxsmry", "1000")]
        tl.prog_form("console-list-commands", "command_edit", "ml1", pairs)
        st, page = tl.edit("ml1", owner="mlown@" + D, journal="2", defstatus="2")
        self.assertEqual(st, 0, page.decode("euc-jp", "replace"))
        self.assertIn("defstatus=2", tl.init_lines("ml1"))
        r = self.command("mem4", "#subscribe", 1)
        self.assertIn("ML command [subscribe]: ml1", r)
        replies_to_mem4 = self.mail.count("mem4")
        self.assertIn("mem4@example.test OFF", members("ml1"))
        with open(tl.ctl("ml1") + "/active", "rb") as f:
            active = f.read()
        self.assertNotIn(b"mem4@", active)
        self.assertIn(b"mem1@", active)
        before = self.mail.count("mem1")
        self.post("mem1", "after mem4")
        self.mail.wait(lambda: self.mail.count("mem1") > before, what="mem1's copy")
        self.assertRegex(self.mail.subjects("mem1")[-1], r"^\[ml1:\d+\] after mem4$")
        self.assertEqual(self.mail.count("mem4"), replies_to_mem4)

    def test_3d_japanese_help_and_welcome_texts_in_the_replies(self):
        """Texts typed on the message page come back as typed: the welcome
        in the subscribe reply, the help text in the #help reply."""
        add_users(["mem5"])
        welcome, help_text = "ようこそ ml1 へ\r\n二行目です", "ヘルプ：＃ｓｕｂｓｃｒｉｂｅ で参加\r\n"
        for action, field, text in (("welcome_modify", "welcomemsg", welcome),
                                    ("help_modify", "helpmsg", help_text)):
            st, page = tl.prog_form("console-list-messages", action, "ml1",
                                    [(field, euc(text))])
            self.assertEqual(st, 0, page.decode("euc-jp", "replace"))
        r = self.command("mem5", "#subscribe", 1)
        self.assertIn("ようこそ ml1 へ\n二行目です", r["ML command [subscribe]: ml1"][0]
                      .replace("\r\n", "\n"))
        r = self.command("mem5", "#help", 2)
        self.assertIn("ヘルプ：＃ｓｕｂｓｃｒｉｂｅ で参加\n", r["ML command [help]: ml1"][0]
                      .replace("\r\n", "\n"))

    def test_3e_precedence_reply_to_and_subject_format_in_the_copies(self):
        """The list page's precedence and the header page's subject format
        and Reply-To, in the copy a member gets."""
        import email
        import email.policy
        st, page = tl.edit("ml1", owner="mlown@" + D, journal="2", defstatus="2",
                           precedence="bulk")
        self.assertEqual(st, 0, page.decode("euc-jp", "replace"))
        st, page = tl.prog_form("console-list-commands", "head_check", "ml1",
                                [("subject", "edit"), ("subjectfmt", "<%M-%S>"),
                                 ("replytoedit", "change"), ("replyto", "talk@example.test"),
                                 ("list-status", "")])
        self.assertIn("replyto=talk@example.test", tl.init_lines("ml1"))
        before = self.mail.count("mem1")
        self.post("mem1", "headers")
        self.mail.wait(lambda: self.mail.count("mem1") > before, what="mem1's copy")
        raw = self.mail.messages("mem1")[max(self.mail.messages("mem1"))]
        m = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertRegex(str(m["Subject"]), r"^<ml1-\d+> headers$")
        self.assertEqual(str(m["Precedence"]), "bulk")
        self.assertEqual(m.get_all("Reply-To"), ["talk@example.test"])

    def test_4_deleted_list_refuses_mail(self):
        st, page = tl.delete("ml1")
        self.assertEqual(st, 0, page.decode("euc-jp", "replace"))
        # The deliverer knows the list no more: the sender gets it back.
        before = self.mail.count("mem1")
        for rcpt in ("ml1", "ml1-control"):
            self.mail.send("mem1@" + D, [rcpt + "@" + D], "late\r\n")
        self.mail.wait(lambda: self.mail.count("mem1") >= before + 2, what="the returned mail")
        returned = b"".join(self.mail.messages("mem1")[n] for n in (before + 1, before + 2))
        for rcpt in ("ml1", "ml1-control"):
            self.assertRegex(returned, rb"550 <?%s@%s>? \.\.\. User unknown" %
                             (rcpt.encode(), D.encode()))
        self.assertFalse(os.path.exists(tl.ctl("ml1")))


class DomainsAndAliases(unittest.TestCase):
    """An include alias made with console-aliases reaches every user it
    lists; a domain deleted with console-domains takes no more mail."""

    @classmethod
    def setUpClass(cls):
        cls.mail = MAIL["cs1"]
        add_users(["sender1"])

    def test_include_alias_reaches_every_listed_user(self):
        users = ["inc%d" % i for i in range(1, 4)]
        add_users(users)
        config = "\r\n".join(u + "@" + D for u in users).encode()
        rc, page = td.cgi("console-aliases", td.C1Aliases.form(None, "add_exec", "crew", "3",
                                                              config))
        self.assertIn(euc("エイリアスを追加しました。"), page)
        codes, data = self.mail.send("sender1@" + D, ["crew@" + D], "to the crew\r\n",
                                     headers=["From: sender1@" + D, "Subject: crew"])
        self.assertEqual((codes["crew@" + D], data), (250, 250))
        for u in users:
            self.mail.wait(lambda: self.mail.count(u) == 1, what=u + "'s copy")
            self.assertEqual(self.mail.subjects(u), ["crew"])
        # The list rewritten: the next message follows the new list.
        config = "\r\n".join(u + "@" + D for u in users[1:]).encode()
        rc, page = td.cgi("console-aliases", td.C1Aliases.form(None, "modify_exec", "crew", "3",
                                                              config))
        self.assertEqual(rc, 0, page)
        self.mail.send("sender1@" + D, ["crew@" + D], "again\r\n",
                       headers=["From: sender1@" + D, "Subject: crew again"])
        for u in users[1:]:
            self.mail.wait(lambda: self.mail.count(u) == 2, what=u + "'s second copy")
        self.assertEqual(self.mail.count(users[0]), 1)

    def test_include_alias_rewritten_while_mail_arrives(self):
        """The include list rewritten again and again while mail to it
        arrives: every message reaches the users of one whole list, the old
        or the new, never a part of one or both."""
        import threading
        users = ["rw1", "rw2", "rw3"]
        add_users(users)
        lists = ["\r\n".join(u + "@" + D for u in pick).encode()
                 for pick in (users[:2], users[1:])]
        rc, page = td.cgi("console-aliases", td.C1Aliases.form(None, "add_exec", "rw", "3",
                                                              lists[0]))
        self.assertIn(euc("エイリアスを追加しました。"), page)
        n, sent = 20, []

        def sender():
            for i in range(n):
                codes, data = self.mail.send("sender1@" + D, ["rw@" + D], "rw\r\n",
                                             headers=["From: sender1@" + D, "Subject: rw %d" % i])
                sent.append((codes["rw@" + D], data))
        t = threading.Thread(target=sender)
        t.start()
        rewrites = 0
        try:
            while t.is_alive() or rewrites < 2:
                rewrites += 1
                rc, page = td.cgi("console-aliases", td.C1Aliases.form(
                    None, "modify_exec", "rw", "3", lists[rewrites % 2]))
                self.assertEqual(rc, 0, page)
        finally:
            t.join()
        self.assertEqual(sent, [(250, 250)] * n)
        self.mail.wait(lambda: self.mail.count("rw2") == n, what="rw2's copies")
        self.mail.wait(lambda: self.mail.count("rw1") + self.mail.count("rw3") >= n,
                       what="the copies of rw1 and rw3")
        one, three = set(self.mail.subjects("rw1")), set(self.mail.subjects("rw3"))
        self.assertEqual(one & three, set())
        self.assertEqual(one | three, {"rw %d" % i for i in range(n)})
        self.assertEqual(len(self.mail.subjects("rw1")) + len(self.mail.subjects("rw3")), n)

    def test_deleted_domain_takes_no_mail(self):
        rc, page = td.cgi("console-domains", td.domain_form("radd", "gone.test", b"gone.test",
                                                            b"cs1"))
        self.assertEqual(rc, 0, page)
        add_users(["zed1"], domain="gone.test")
        # The daemons take a new domain when they start, as after the
        # console's domain page an installation restarts them.
        self.mail.stop()
        self.mail.start()
        self.mail.send("sender1@" + D, ["zed1@gone.test"], "before\r\n")
        self.mail.wait(lambda: self.mail.count("zed1@gone.test") == 1, what="zed1's copy")
        rc, page = td.cgi("console-domains", td.domain_form("delete", "gone.test",
                                                            field="domain"))
        self.assertEqual(rc, 0, page)
        self.assertIn("domain-purge Success", td.purge_at_showings("gone.test"))
        self.assertFalse(os.path.exists(self.mail.userdir("zed1@gone.test")))
        before = self.mail.count("sender1")
        codes, data = self.mail.send("sender1@" + D, ["zed1@gone.test"], "after\r\n")
        if codes["zed1@gone.test"] == 250:
            # Taken for a check by the deliverer: the sender gets it back.
            self.mail.wait(lambda: self.mail.count("sender1") > before, what="the returned mail")
            self.assertRegex(self.mail.messages("sender1")[before + 1],
                             rb"550 <?zed1@gone\.test>? \.\.\. User unknown")
        else:
            self.assertEqual(codes["zed1@gone.test"] // 100, 5, codes)
        self.assertFalse(os.path.exists(self.mail.userdir("zed1@gone.test")))


class Users(unittest.TestCase):
    """Accounts made, moved and deleted with console-users, mailed by swaks."""

    @classmethod
    def setUpClass(cls):
        if "cs2" not in MAIL:
            MAIL["cs2"] = mailhost.MailHost(tu.ENV.gates["cs2"], tu.BUILD, D, listproc=False)
            MAIL["cs2"].start()
        cls.cs1, cls.cs2 = MAIL["cs1"], MAIL["cs2"]
        add_users(["swsend"])

    def swaks(self, host, rcpt, subject):
        rc, out = host.swaks("swsend@" + D, rcpt + "@" + D, subject, "by swaks")
        self.assertEqual(rc, 0, out)

    def returned(self, host, before, rcpt):
        """The sender's returned mail for rcpt, after before messages."""
        host.wait(lambda: host.count("swsend") > before, what="the returned mail")
        self.assertRegex(host.messages("swsend")[before + 1],
                         rb"550 <?%s@%s>? \.\.\. User unknown" % (rcpt.encode(), D.encode()))

    def test_1_added_user_takes_mail_and_a_deleted_one_none(self):
        add_users(["swk1"])
        self.swaks(self.cs1, "swk1", "welcome")
        self.cs1.wait(lambda: self.cs1.count("swk1") == 1, what="swk1's copy")
        self.assertEqual(self.cs1.subjects("swk1"), ["welcome"])
        body = tu.enc([("action", "delete"), ("domain_name", D), ("user_name", "swk1"),
                       ("mgtoken", tu.token())])
        self.assertIn(euc("削除したいユーザ名"), tu.cgi("console-users", body))
        self.assertFalse(os.path.exists(self.cs1.userdir("swk1")))
        before = self.cs1.count("swsend")
        self.swaks(self.cs1, "swk1", "too late")
        self.returned(self.cs1, before, "swk1")
        self.assertFalse(os.path.exists(self.cs1.userdir("swk1")))

    def test_2_move_to_a_full_server_leaves_everything_and_then_goes_through(self):
        add_users(["Mover"])
        self.swaks(self.cs1, "mover", "on cs1")
        self.cs1.wait(lambda: self.cs1.count("mover") == 1, what="mover's copy")
        box = self.cs1.userdir("mover")
        # A message that does not fit the target's folder of the domain.
        with open(box + "/INBOX/#msg/900", "wb") as f:
            f.write(os.urandom(256 * 1024))
        before = tu.tree(box)
        target = tu.ENV.gates["cs2"].path("/home/mail/" + D)
        os.makedirs(target, exist_ok=True)
        on_target = sorted(os.listdir(target))
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", target], check=True)
        try:
            page = tu.cgi("console-users", tu.edit_form("Mover", "cs2"))
            self.assertEqual(page, tu.users_error("ユーザ編集に失敗しました。"))
            self.assertEqual(sorted(os.listdir(target)), [])
        finally:
            subprocess.run(["umount", "-l", target], check=True)
        e = tu.entry("Mover")
        self.assertEqual((e["mailHost"], e["pwkStatus"]), ("cs1", "0"))
        self.assertEqual(tu.tree(box), before)
        self.assertEqual(sorted(os.listdir(target)), on_target)
        self.assertEqual([n for n in os.listdir(os.path.dirname(box)) if n.startswith("#")], [])
        # Mail still lands on cs1.
        self.swaks(self.cs1, "mover", "still on cs1")
        self.cs1.wait(lambda: self.cs1.count("mover") == 2, what="mover's second copy")
        # Now through: the mailbox moves whole, new mail lands on cs2.
        before = tu.tree(box)
        page = tu.cgi("console-users", tu.edit_form("Mover", "cs2"))
        self.assertIn(b'NAME="func"', page)
        self.assertEqual(tu.entry("Mover")["mailHost"], "cs2")
        self.assertEqual(tu.tree(self.cs2.userdir("mover")), before)
        self.assertFalse(os.path.exists(box))
        self.swaks(self.cs2, "mover", "on cs2")
        self.cs2.wait(lambda: self.cs2.count("mover") == 3, what="mover's copy on cs2")
        self.assertIn("on cs2", self.cs2.subjects("mover"))


if __name__ == "__main__":
    tu.BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
