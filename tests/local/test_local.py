"""End-to-end tests of local delivery with real daemons: smtp-inboundd and
mq-deliverd under the service launcher, a real slapd, cache files filled by
the cache maintenance commands, and the test mail module.  Run inside new
network and mount namespaces (unshare -n -m), where a hosts file names this
host store1.example.test.

    unshare -n -m test_local.py INBOUNDD DELIVERD LAUNCHER MCMD PWFORM TESTMOD
"""
import os
import shutil
import stat
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from local_env import DOMAIN, LocalEnv, namespace_setup  # noqa: E402

ARGS = None
ENV = None
HOSTS_DIR = None


def setUpModule():
    global ENV, HOSTS_DIR
    HOSTS_DIR = namespace_setup()
    ENV = LocalEnv(*ARGS)
    for u in ("alice", "bob", "carol", "dave", "erin"):
        ENV.add_user(u)
    # Every cache file exists before the deliverers open them.
    ENV.add_alias("postmaster", "alice")
    ENV.mcmd("mailaliasmladd", ["-u", "none-ml@" + DOMAIN, "-h", "store1.example.test", "-c",
                                "/opt/valmora/mail/testmod/testmod.so none-ml", "-o", "alice@" + DOMAIN,
                                "-t", "2", "-e", "0"])
    os.umask(0o022)
    ENV.start()


def tearDownModule():
    if ENV is not None:
        ENV.close()
    if HOSTS_DIR is not None:
        shutil.rmtree(HOSTS_DIR, ignore_errors=True)


class FirstDelivery(unittest.TestCase):
    def test_first_delivery_creates_the_inbox(self):
        ENV.send("sender@remote.test", ["alice@example.test"], "hello\r\n")
        ENV.wait(lambda: ENV.count("alice") == 1, what="alice's first message")
        msg = ENV.messages("alice")[1]
        recs = ENV.mix("alice")
        self.assertEqual(len(recs), 2)
        self.assertEqual(recs[0][0], 2)
        self.assertEqual(recs[0][2:], (2, 0))
        self.assertLessEqual(abs(recs[0][1] - time.time()), 60)
        hsize = msg.index(b"\r\n\r\n") + 4
        self.assertEqual(recs[1], (1, 0x20, hsize, len(msg)))
        self.assertTrue(msg.startswith(b"Return-Path: sender@remote.test\r\n"), msg[:80])
        # Modes of what the deliverer made: those of every folder, whatever
        # the maker's umask (the deliverer's 017 would take the group's x).
        for path, mode in ((ENV.inbox("alice"), 0o770), (os.path.join(ENV.inbox("alice"), "#msg"), 0o770),
                           (os.path.join(ENV.inbox("alice"), "#mix"), 0o660)):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode, path)


def log_lines(num, text=""):
    """Transaction-log or trace lines with this message number holding text."""
    tag = " num=%d" % num
    return [l for l in ENV.log().splitlines() if tag + ":" in l or tag + " " in l if text in l]


def qsnd_files(name_prefix):
    """(path, content) of every work-folder file whose name begins so."""
    out = []
    root = ENV.queue("qsnd")
    for q in os.listdir(root):
        for n in os.listdir(os.path.join(root, q)):
            if n.startswith(name_prefix):
                with open(os.path.join(root, q, n), "rb") as f:
                    out.append((os.path.join(root, q, n), f.read()))
    return out


class Mailbox(unittest.TestCase):
    def test_unreadable_index_is_rebuilt_once(self):
        ENV.add_user("rb")
        inbox = ENV.inbox("rb")
        for n, data in (("7", "Subject: seven\r\n\r\nbody\r\n"), ("2", "no header end\r\n"),
                        ("10", "A: b\r\n\r\n"), ("tmp", "A: b\r\n\r\n")):
            write(os.path.join(inbox, "#msg", n), data)
        with open(os.path.join(inbox, "#mix"), "wb") as f:
            f.write(struct.pack("=4I", 8, 0, 2, 0) + b"\x01\x00\x00")
        ENV.send("sender@remote.test", ["rb@example.test"], "after the rebuild\r\n")
        ENV.wait(lambda: ENV.count("rb") == 4, what="uid 11")
        recs = ENV.mix("rb")
        self.assertEqual([r[0] for r in recs], [12, 2, 7, 10, 11])
        self.assertEqual(recs[1:4], [(2, 0, 0, 15), (7, 0, 18, 24), (10, 0, 8, 8)])
        self.assertEqual(recs[4][1], 0x20)

    def test_damaged_index_never_costs_a_stored_message(self):
        # (user, stored files, #mix bytes or None for a deleted one, uids after one append)
        cases = (
            ("dm-gone", ("1",), None, [3, 1, 2]),
            ("dm-reset", ("1", "2"), struct.pack("=4I", 1, 0, 1, 0), [4, 1, 2, 3]),
            ("dm-top", ("5",), struct.pack("=8I", 0xFFFFFFFF, 0, 2, 0, 5, 0, 0, 0), [7, 5, 6]),
        )
        for user, stored, mix, uids in cases:
            with self.subTest(user=user):
                ENV.add_user(user)
                inbox = ENV.inbox(user)
                for n in stored:
                    write(os.path.join(inbox, "#msg", n), "Subject: stored %s\r\n\r\nkeep me\r\n" % n)
                if mix is not None:
                    with open(os.path.join(inbox, "#mix"), "wb") as f:
                        f.write(mix)
                ENV.send("sender@remote.test", [user + "@example.test"], "after the damage\r\n")
                ENV.wait(lambda: ENV.count(user) == len(uids) - 1, what="the append to " + user)
                self.assertEqual([r[0] for r in ENV.mix(user)], uids)
                msgs = ENV.messages(user)
                self.assertEqual(sorted(msgs), sorted(uids[1:]))
                for n in stored:
                    self.assertEqual(msgs[int(n)], ("Subject: stored %s\r\n\r\nkeep me\r\n" % n).encode())
                self.assertIn(b"after the damage", msgs[uids[-1]])

    def test_expunged_and_uncommitted_files_are_never_listed(self):
        # What a webmail killed between an expunge's commit and its unlinks
        # leaves (#msg/2, named by no record, below the next uid), then a
        # deliverer killed between its link and its commit (#msg/4 at the
        # next uid, with the update's #mix.new left behind, or with that
        # lost as after a power failure).  The index's records keep their
        # flags and nothing it dropped is listed again.
        # (user, #mix.new left, uids after one append, log line)
        cases = (
            ("f2-cut", True, [5, 1, 3, 4], (618, "2 message files of no record removed")),
            ("f2-lost", False, [6, 1, 3, 4, 5], (611, "mbx_rebuild: rebuild ")),
        )
        for user, cut, uids, (num, text) in cases:
            with self.subTest(user=user):
                ENV.add_user(user)
                inbox = ENV.inbox(user)
                stored = {n: "Subject: stored %d\r\n\r\nbody %d\r\n" % (n, n) for n in (1, 2, 3, 4)}
                for n, data in stored.items():
                    write(os.path.join(inbox, "#msg", str(n)), data)
                recs = [(4, int(time.time()), 3, 0), (1, 0x1, 22, 30), (3, 0x1 | 0x4, 22, 30)]
                mix = b"".join(struct.pack("=4I", *r) for r in recs)
                write(os.path.join(inbox, "#mix"), mix, "wb")
                if cut:
                    write(os.path.join(inbox, "#mix.new"), mix, "wb")
                ENV.send("sender@remote.test", [user + "@example.test"], "after the kills\r\n")
                ENV.wait(lambda: ENV.count(user) == len(uids) - 1, what="the append to " + user)
                got = ENV.mix(user)
                self.assertEqual([r[0] for r in got], uids)
                self.assertEqual(got[1][1:], (0x1, 22, 30))
                self.assertEqual(got[2][1:], (0x1 | 0x4, 22, 30))
                msgs = ENV.messages(user)
                self.assertEqual(sorted(msgs), uids[1:])
                self.assertIn(b"after the kills", msgs[uids[-1]])
                self.assertFalse(os.path.exists(os.path.join(inbox, "#mix.new")))
                self.assertTrue(log_lines(num, inbox if num == 611 else text), (num, text))

    def test_message_copied_where_it_cannot_be_linked(self):
        ENV.add_user("xd-1")
        ENV.add_user("xd-2")
        for u in ("xd-1", "xd-2"):
            os.makedirs(ENV.userdir(u), exist_ok=True)
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", ENV.userdir(u)], check=True)
        try:
            ENV.send("sender@remote.test", ["xd-1@example.test", "xd-2@example.test"], "copied\r\n")
            ENV.wait(lambda: ENV.count("xd-1") == 1 and ENV.count("xd-2") == 1, what="both copies")
            for u in ("xd-1", "xd-2"):
                st = os.stat(os.path.join(ENV.inbox(u), "#msg", "1"))
                self.assertEqual((st.st_nlink, stat.S_IMODE(st.st_mode)), (1, 0o600))
            self.assertEqual(ENV.messages("xd-1")[1], ENV.messages("xd-2")[1])
            self.assertEqual(ENV.mix("xd-1")[1][3], len(ENV.messages("xd-1")[1]))
        finally:
            for u in ("xd-1", "xd-2"):
                subprocess.run(["umount", "-l", ENV.userdir(u)], check=False)

    def test_success_report_when_asked(self):
        ENV.add_user("rep")
        ENV.send("sender@remote.test", ["rep@example.test"], "report\r\n",
                 rcpt_options=["NOTIFY=SUCCESS"])
        ENV.wait(lambda: log_lines(932, "to=<rep@example.test>"), what="the 932 line")
        self.assertFalse(log_lines(933, "to=<rep@example.test>"))


class Aliases(unittest.TestCase):
    def test_nested_alias_list(self):
        for u in ("al-c", "al-d"):
            ENV.add_user(u)
        ENV.add_alias("al-a", "al-b, al-c")
        ENV.add_alias("al-b", "al-d")
        ENV.send("sender@remote.test", ["al-a@example.test"], "nested\r\n")
        ENV.wait(lambda: ENV.count("al-c") == 1 and ENV.count("al-d") == 1, what="al-c and al-d")
        self.assertFalse(os.path.exists(ENV.userdir("al-b")))

    def test_alias_naming_itself_reaches_the_user(self):
        ENV.add_user("selfy")
        ENV.add_user("selfy-c")
        ENV.add_alias("selfy", "selfy\nselfy-c")
        ENV.send("sender@remote.test", ["selfy@example.test"], "self\r\n")
        ENV.wait(lambda: ENV.count("selfy") == 1 and ENV.count("selfy-c") == 1, what="selfy and selfy-c")

    def test_depth_twenty_names_resolve_twenty_one_fail(self):
        ENV.add_user("deep20")
        ENV.add_user("deep21")
        for i in range(1, 20):       # 19 aliases and the user
            ENV.add_alias("ch%d" % i, "ch%d" % (i + 1) if i < 19 else "deep20")
        for i in range(1, 21):       # 20 aliases and the user
            ENV.add_alias("cx%d" % i, "cx%d" % (i + 1) if i < 20 else "deep21")
        ENV.send("sender@remote.test", ["ch1@example.test"], "deep\r\n")
        ENV.wait(lambda: ENV.count("deep20") == 1, what="deep20")
        ENV.send("sender@remote.test", ["cx1@example.test"], "deeper\r\n")
        ENV.wait(lambda: log_lines(906, "561 Max depth over cx1@example.test"), what="the 561 line")
        ENV.wait(lambda: log_lines(147, "Aliasing loop detected: max=20 <cx1@example.test>"), what="the 147 line")
        time.sleep(0.5)
        self.assertEqual(ENV.count("deep21"), 0)

    def test_delete_alias_discards(self):
        ENV.add_alias("trash", "/dev/null", kind=4)
        ENV.send("sender@remote.test", ["trash@example.test"], "gone\r\n")
        ENV.wait(lambda: log_lines(903, "<trash@example.test>... (Successfully delete)"), what="the delete line")

    def test_list_with_owner_is_cloned_with_the_owner_as_sender(self):
        ENV.add_user("team-m")
        ENV.add_alias("team", "team-m")
        ENV.add_alias("owner-team", "alice")
        ENV.send("sender@remote.test", ["team@example.test"], "team\r\n")
        ENV.wait(lambda: log_lines(890, "<team@example.test>... (Successfully delivered to alias)"),
                 what="the 890 line")
        # The clone goes out again with the owner as its sender.
        ENV.wait(lambda: ENV.count("team-m") == 1, what="team-m's copy")
        stored = list(ENV.messages("team-m").values())[0]
        self.assertTrue(stored.startswith(b"Return-Path: <owner-team@example.test>\r\n")
                        or stored.startswith(b"Return-Path: owner-team@example.test\r\n"), stored[:80])

    def test_include_file(self):
        ENV.add_user("inc-x")
        ENV.add_user("inc-y")
        path = os.path.join(ENV.root, "home/mail/#alias/example.test/inc1")
        with open(path, "w") as f:
            f.write("# the team\n\n   inc-x   is the first\n\tinc-y@example.test\n")
        ENV.add_alias("inc1", "/home/mail/#alias/example.test/INC1", kind=3)
        ENV.send("sender@remote.test", ["inc1@example.test"], "include\r\n")
        ENV.wait(lambda: ENV.count("inc-x") == 1 and ENV.count("inc-y") == 1, what="inc-x and inc-y")

    def test_include_file_outside_its_folder_defers(self):
        ENV.add_user("inc-z")
        outside = os.path.join(ENV.root, "home/mail/#alias/other.test")
        os.makedirs(outside, exist_ok=True)
        with open(os.path.join(outside, "inc2"), "w") as f:
            f.write("inc-z\n")
        os.symlink(os.path.join(outside, "inc2"), os.path.join(ENV.root, "home/mail/#alias/example.test/inc3"))
        ENV.add_alias("inc2", "/home/mail/#alias/other.test/inc2", kind=3)
        ENV.add_alias("inc3", "/home/mail/#alias/example.test/inc3", kind=3)
        for name in ("inc2", "inc3"):
            ENV.send("sender@remote.test", [name + "@example.test", "inc-z@example.test"], "outside\r\n")
            ENV.wait(lambda: log_lines(884, "Deferred: 443 <%s@example.test>... cannot open include file="
                                       % name), what="the 443 line of " + name)
        time.sleep(0.5)
        # The run is deferred whole: not even the plain recipient got it, and
        # the status line keeps the reason.
        self.assertEqual(ENV.count("inc-z"), 0)
        deferred = sorted(t for t in ENV.status_lines().values() if t.startswith("Deferred:"))
        self.assertEqual(len(deferred), 2)
        for name, text in zip(("inc2", "inc3"), deferred):
            self.assertTrue(text.startswith("Deferred: 443 <%s@example.test>... cannot open include file="
                                            % name), text)

    def test_alias_on_another_storage_server(self):
        ENV.add_alias("far-al", "alice", host="store2.example.test")
        before = ENV.count("alice")
        ENV.send("sender@remote.test", ["far-al@example.test"], "far\r\n")
        # The alias goes over SMTP to its storage server (which the test
        # cannot reach), not into a mailbox here.
        ENV.wait(lambda: [l for l in ENV.log().splitlines()
                          if "to=<far-al@example.test>" in l and "mailer=smtp" in l],
                 what="the SMTP attempt for far-al")
        self.assertEqual(ENV.count("alice"), before)


def write(path, data, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(data)


def header_block(msg):
    return msg.split(b"\r\n\r\n", 1)[0].split(b"\r\n")


class Forwarding(unittest.TestCase):
    def test_inbox_and_a_bare_name(self):
        ENV.add_user("fw-1")
        ENV.add_user("fw-1t")
        write(os.path.join(ENV.userdir("fw-1"), "#forward"), "inbox\nfw-1t\n")
        ENV.send("sender@remote.test", ["fw-1@example.test"], "forward me\r\n")
        ENV.wait(lambda: ENV.count("fw-1") == 1 and ENV.count("fw-1t") == 1, what="fw-1 and fw-1t")
        self.assertTrue(ENV.messages("fw-1t")[1].startswith(b"Return-Path: fw-1@example.test\r\n"))
        ENV.wait(lambda: log_lines(931, "stat=Successfully forward queue:"), what="the 931 line")
        ENV.wait(lambda: log_lines(933, "to=<fw-1@example.test>"),
                 what="the 933 line")

    def test_forwarding_loop_stops(self):
        for u in ("fw-2", "fw-3"):
            ENV.add_user(u)
        write(os.path.join(ENV.userdir("fw-2"), "#forward"), "fw-3@example.test\n")
        write(os.path.join(ENV.userdir("fw-3"), "#forward"), "fw-2@example.test\n")
        ENV.send("sender@remote.test", ["fw-2@example.test"], "loop\r\n")
        ENV.wait(lambda: log_lines(934, "Forwarding loop detected"), what="the loop line")
        ENV.wait(lambda: ENV.count("fw-2") + ENV.count("fw-3") == 1, what="the copy kept at the loop")
        time.sleep(1)
        self.assertEqual(ENV.count("fw-2") + ENV.count("fw-3"), 1)

    def test_null_sender_ignores_the_forward_file(self):
        ENV.add_user("fw-4")
        ENV.add_user("fw-4t")
        write(os.path.join(ENV.userdir("fw-4"), "#forward"), "fw-4t\n")
        ENV.send("", ["fw-4@example.test"], "bounce\r\n")
        ENV.wait(lambda: ENV.count("fw-4") == 1, what="fw-4")
        time.sleep(0.5)
        self.assertEqual(ENV.count("fw-4t"), 0)

    def test_interrupted_replacement_rolls_back(self):
        for u in ("fw-5", "fw-5t", "fw-5x"):
            ENV.add_user(u)
        fwd = os.path.join(ENV.userdir("fw-5"), "#forward")
        write(fwd, "fw-5x")        # half written from .new
        write(fwd + ".old", "fw-5t\n")
        write(fwd + ".new", "fw-5x\n")
        ENV.send("sender@remote.test", ["fw-5@example.test"], "rollback\r\n")
        ENV.wait(lambda: ENV.count("fw-5t") == 1, what="fw-5t")
        self.assertEqual(ENV.count("fw-5x"), 0)
        self.assertEqual(ENV.count("fw-5"), 0)
        self.assertFalse(os.path.exists(fwd + ".old") or os.path.exists(fwd + ".new"))
        with open(fwd) as f:
            self.assertEqual(f.read(), "fw-5t\n")

    def test_lines_that_name_no_address(self):
        for u in ("fw-6", "fw-7", "fw-7a", "fw-7b", "fw-7c"):
            ENV.add_user(u)
        write(os.path.join(ENV.userdir("fw-6"), "#forward"), "")
        write(os.path.join(ENV.userdir("fw-7"), "#forward"),
              "# note\n@ignored\nfw-7a @example.test\nfw-7a@ example.test\nfw-7b@example.test, fw-7c@example.test\n")
        ENV.send("sender@remote.test", ["fw-6@example.test", "fw-7@example.test"], "lines\r\n")
        ENV.wait(lambda: ENV.count("fw-6") == 1 and ENV.count("fw-7b") == 1, what="fw-6 and fw-7b")
        time.sleep(0.5)
        self.assertEqual([ENV.count(u) for u in ("fw-7", "fw-7a", "fw-7c")], [0, 0, 0])


class Quota(unittest.TestCase):
    def test_quota_counts_the_stored_size(self):
        ENV.add_user("q-1", quota=100)
        inbox = ENV.inbox("q-1")
        write(os.path.join(inbox, "#msg", "1"), "x" * (87 * 1024))
        write(os.path.join(inbox, "#mix"),
              struct.pack("=8I", 2, int(time.time()), 2, 0, 1, 0, 0, 87 * 1024).decode("latin-1"),
              mode="w")
        with open(os.path.join(inbox, "#mix"), "wb") as f:
            f.write(struct.pack("=8I", 2, int(time.time()), 2, 0, 1, 0, 0, 87 * 1024))
        ENV.send("sender@remote.test", ["q-1@example.test"], "a" * 7000 + "\r\n")
        ENV.wait(lambda: ENV.count("q-1") == 2, what="the 8 KB message")
        rec = ENV.mix("q-1")[2]
        stored = ENV.messages("q-1")[2]
        self.assertEqual(rec[3], len(stored))
        self.assertGreater(len(stored), 7000 + 200)     # the deliverer's lines count
        ENV.send("sender@remote.test", ["q-1@example.test"], "b" * 13000 + "\r\n")
        ENV.wait(lambda: "Deferred: 431 <q-1@example.test>...disk quota exceeded" in ENV.status_lines().values(),
                 what="the quota deferral")
        ENV.wait(lambda: log_lines(910, "stat=Deferred: 431 <q-1@example.test>...disk quota exceeded"),
                 what="the 910 line")
        self.assertTrue(log_lines(76, "disk quota exceeded: q-1@example.test"))
        self.assertEqual(ENV.count("q-1"), 2)


def sjis(text):
    return subprocess.run(["iconv", "-f", "UTF-8", "-t", "SHIFT_JIS"], input=text.encode(), check=True,
                          capture_output=True).stdout


def jis(text):
    return subprocess.run(["iconv", "-f", "UTF-8", "-t", "ISO-2022-JP"], input=text.encode(), check=True,
                          capture_output=True).stdout


class Vacation(unittest.TestCase):
    def test_reply_once_per_sender_converted_to_jis(self):
        for u in ("v-1", "vf-1", "vf-2"):
            ENV.add_user(u)
        text = "\u4f11\u6687\u4e2d\u3067\u3059\u3002\r\n\u3088\u308d\u3057\u304f\r\n"
        write(os.path.join(ENV.userdir("v-1"), "#vacation"), "")
        write(os.path.join(ENV.userdir("v-1"), "#vacation.msg"), sjis(text), mode="wb")
        ENV.send("vf-1@example.test", ["v-1@example.test"], "hi\r\n",
                 headers=["Subject: RE: re:\thello", "Message-Id: <m1@remote.test>", "From: vf-1@example.test"])
        ENV.wait(lambda: ENV.count("vf-1") == 1, what="the vacation reply")
        reply = ENV.messages("vf-1")[1]
        hdr = header_block(reply)
        want = [b"From: v-1@example.test", b"To: vf-1@example.test", b"Subject: Re: hello",
                b"References: <m1@remote.test>", b"In-Reply-To: <m1@remote.test>",
                b"X-Vacation: vf-1@example.test", b"Mime-Version: 1.0",
                b"Content-Type: text/plain; charset=iso-2022-jp", b"Auto-Submitted: auto-replied"]
        start = hdr.index(want[0])
        self.assertEqual(hdr[start:start + len(want)], want)
        self.assertEqual(hdr[0], b"Return-Path: <>")
        body = reply.split(b"\r\n\r\n", 1)[1]
        self.assertEqual(body, b"*** This message is generated by messaging system ***\r\n\r\n" + jis(text))
        # The same sender in other letters, a bulk and a list message,
        # postmaster and the null sender get none; only the sender who was
        # answered is noted (the list step runs before the message is
        # appended, so it is done once the five are in the INBOX).
        ENV.send("VF-1@example.test", ["v-1@example.test"], "again\r\n")
        ENV.send("vf-2@example.test", ["v-1@example.test"], "bulk\r\n",
                 headers=["Subject: news", "Precedence: bulk"])
        ENV.send("owner-ml@remote.test", ["v-1@example.test"], "list\r\n",
                 headers=["Subject: [ml:1] post", "Precedence: list"])
        ENV.send("postmaster@example.test", ["v-1@example.test"], "pm\r\n")
        ENV.send("", ["v-1@example.test"], "null\r\n")
        ENV.wait(lambda: ENV.count("v-1") == 6, what="v-1's six messages")
        ENV.wait(lambda: ENV.count("vf-1") == 1, what="the reply to vf-1")
        with open(os.path.join(ENV.userdir("v-1"), "#vacation")) as f:
            self.assertEqual(f.read(), "vf-1@example.test\n")
        time.sleep(1)
        self.assertEqual(ENV.count("vf-1"), 1)
        self.assertEqual(ENV.count("vf-2"), 0)
        self.assertFalse(os.path.exists(os.path.join(ENV.userdir("v-1"), "#vacation.old")))

    def test_interrupted_list_update_rolls_back(self):
        for u in ("v-3", "vf-4"):
            ENV.add_user(u)
        lst = os.path.join(ENV.userdir("v-3"), "#vacation")
        write(lst, "old@remote.test\nhalf")
        write(lst + ".old", "old@remote.test\n")
        ENV.send("vf-4@example.test", ["v-3@example.test"], "hi\r\n")
        ENV.wait(lambda: ENV.count("vf-4") == 1, what="the vacation reply")
        with open(lst) as f:
            self.assertEqual(f.read(), "old@remote.test\nvf-4@example.test\n")
        self.assertFalse(os.path.exists(lst + ".old") or os.path.exists(lst + ".tmp"))

    def test_fallback_text_without_a_message_file(self):
        for u in ("v-2", "vf-3"):
            ENV.add_user(u)
        write(os.path.join(ENV.userdir("v-2"), "#vacation"), "")
        ENV.send("vf-3@example.test", ["v-2@example.test"], "hi\r\n", headers=["From: vf-3@example.test"])
        ENV.wait(lambda: ENV.count("vf-3") == 1, what="the vacation reply")
        reply = ENV.messages("vf-3")[1]
        self.assertIn(b"Subject: vacation notify\r\n", reply)
        self.assertTrue(reply.endswith(
            b"*** This message is generated by messaging system ***\r\n\r\n"
            b"Dear vf-3@example.test,\r\n\r\n"
            b"v-2@example.test cannot read your message immediatly for some reason.\r\n"
            b"Please contact another person or use another communication method, if you hurried.\r\n\r\n"
            b"thanks.\r\n"), reply)


TESTMOD = "/opt/valmora/mail/testmod/testmod.so"


def calls():
    try:
        with open(os.path.join(ENV.root, "opt/valmora/mail/testmod/calls")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def set_result(code):
    write(os.path.join(ENV.root, "opt/valmora/mail/testmod/result"), "%d\n" % code)


class Modules(unittest.TestCase):
    def test_control_block_and_one_load_per_process(self):
        ENV.add_alias("tm", TESTMOD + " tm", kind=2)
        set_result(0)
        for i in range(2):
            ENV.send("sender@remote.test", ["tm@example.test"], "to the module\r\n")
        want = ("MAIN acct=tm argc=1 argv=tm|tm domain=example.test "
                "rfc822=Return-Path: sender@remote.test")
        ENV.wait(lambda: calls().count(want) == 2, what="two module calls")
        loads = [l for l in log_lines(250, "LOAD " + TESTMOD + " [testmod Ver1.0]")]
        pids = [l.split("[")[1].split("]")[0] for l in loads]
        self.assertTrue(loads)
        self.assertEqual(len(pids), len(set(pids)))
        self.assertIn("INIT fqdn=example.test debug=0", calls())
        ENV.wait(lambda: len(log_lines(917, "to=<tm@example.test>")) == 2, what="two 917 lines")

    def test_temporary_failure_keeps_the_line_until_it_succeeds(self):
        ENV.add_alias("tm-later", TESTMOD + " later", kind=2)
        set_result(75)
        ENV.send("sender@remote.test", ["tm-later@example.test"], "later\r\n")
        q = ENV.wait(lambda: [n for n, t in ENV.status_lines().items() if t == "Deferred:451 try later"],
                     what="the deferral")[0]
        envs = ENV.wait(lambda: [c for p, c in qsnd_files("@L") if b"tm-later@example.test" in c],
                        what="the kept program line")
        self.assertIn(b"| tm-later@example.test " + TESTMOD.encode() + b" later\r\n", envs[0])
        set_result(0)
        ENV.handoff(q, 0)
        ENV.wait(lambda: q not in ENV.queue_files(), what="the queue file's removal")
        self.assertEqual(len([c for c in calls() if c.startswith("MAIN acct=tm-later ")]), 2)
        set_result(0)

    def test_module_queues_mail_with_the_null_sender(self):
        ENV.add_user("modbob")
        ENV.add_alias("tm-send", TESTMOD + " send modbob@example.test", kind=2)
        ENV.send("sender@remote.test", ["tm-send@example.test"], "relay me\r\n",
                 headers=["Subject: via module"])
        ENV.wait(lambda: ENV.count("modbob") == 1, what="modbob's message")
        msg = ENV.messages("modbob")[1]
        self.assertTrue(msg.startswith(b"Return-Path: <>\r\n"), msg[:60])
        self.assertIn(b"Subject: via module\r\n", msg)

    def test_missing_or_outside_module_fails(self):
        shutil.copy(ARGS[5], os.path.join(ENV.root, "home/mail/elsewhere.so"))
        for name, path in (("tm-miss", "/opt/valmora/mail/testmod/missing.so"),
                           ("tm-out", "/home/mail/elsewhere.so")):
            ENV.add_alias(name, path + " x", kind=2)
            ENV.send("sender@remote.test", [name + "@example.test"], "nowhere\r\n")
            ENV.wait(lambda: log_lines(919, "to=<%s@example.test>" % name), what="the failure of " + name)
            self.assertTrue(log_lines(919, "stat=534 Not Found, Cannot load dllname=" + path))

    def test_notify_decides_how_a_program_outcome_is_recorded(self):
        ENV.add_alias("tm-n", TESTMOD + " n", kind=2)
        ENV.add_alias("tm-nf", "/opt/valmora/mail/testmod/none.so n", kind=2)
        set_result(0)
        ENV.send("sender@remote.test", ["tm-n@example.test"], "n\r\n", rcpt_options=["NOTIFY=SUCCESS"])
        ENV.wait(lambda: log_lines(916, "to=<tm-n@example.test>"), what="the 916 line")
        ENV.send("sender@remote.test", ["tm-nf@example.test"], "n\r\n", rcpt_options=["NOTIFY=NEVER"])
        ENV.wait(lambda: log_lines(920, "to=<tm-nf@example.test>"), what="the 920 line")
        ENV.send("sender@remote.test", ["tm-nf@example.test"], "n\r\n", rcpt_options=["NOTIFY=failure"])
        ENV.wait(lambda: log_lines(919, "to=<tm-nf@example.test>"), what="the 919 line")

    def test_many_calls_at_once(self):
        ENV.add_alias("tm-many", TESTMOD + " many", kind=2)
        set_result(0)
        import threading
        ts = [threading.Thread(target=ENV.send, args=("s%d@remote.test" % i, ["tm-many@example.test"], "m\r\n"))
              for i in range(24)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        ENV.wait(lambda: len([c for c in calls() if c.startswith("MAIN acct=tm-many ")]) == 24,
                 what="24 module calls", timeout=40)


class Concurrency(unittest.TestCase):
    def test_two_deliverers_append_to_one_inbox(self):
        ENV.add_user("busy")
        import threading

        def burst(k):
            for i in range(15):
                ENV.send("b%d@remote.test" % k, ["busy@example.test"], ("x" * (k * 100 + i)) + "\r\n")
        ts = [threading.Thread(target=burst, args=(k,)) for k in range(4)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        ENV.wait(lambda: ENV.count("busy") == 60, what="60 messages", timeout=60)
        recs = ENV.mix("busy")
        msgs = ENV.messages("busy")
        self.assertEqual(len(recs), 61)
        uids = [r[0] for r in recs[1:]]
        self.assertEqual(uids, sorted(set(uids)))
        self.assertGreater(recs[0][0], uids[-1])
        for uid, flags, hsize, size in recs[1:]:
            self.assertEqual(size, len(msgs[uid]))
            self.assertEqual(hsize, msgs[uid].index(b"\r\n\r\n") + 4)
            self.assertEqual(flags, 0x20)
        pids = set(l.split("[")[1].split("]")[0] for l in log_lines(933, "to=<busy@example.test>"))
        self.assertEqual(len(pids), 2)


class YShallowForward(unittest.TestCase):
    """Restarts the daemons with shallow_forward=1 in local.conf."""

    def test_forwarded_copies_keep_the_envelope_sender(self):
        write(os.path.join(ENV.root, "opt/valmora/mail/local.conf"), "shallow_forward=1\n")
        ENV.stop()
        ENV.start()
        for u in ("sh-1", "sh-1t", "sh-2", "sh-2t"):
            ENV.add_user(u)
        write(os.path.join(ENV.userdir("sh-1"), "#forward"), "sh-1t\n")
        write(os.path.join(ENV.userdir("sh-2"), "#forward"), "sh-2t\n")
        ENV.send("sender@remote.test", ["sh-1@example.test"], "shallow\r\n")
        ENV.send("", ["sh-2@example.test"], "null sender\r\n")
        ENV.wait(lambda: ENV.count("sh-1t") == 1 and ENV.count("sh-2t") == 1, what="both forwarded copies")
        self.assertTrue(ENV.messages("sh-1t")[1].startswith(b"Return-Path: sender@remote.test\r\n"))
        self.assertTrue(ENV.messages("sh-2t")[1].startswith(b"Return-Path: <>\r\n"))
        self.assertEqual(ENV.count("sh-1") + ENV.count("sh-2"), 0)


class ZDamagedCache(unittest.TestCase):
    """Runs last: it breaks the alias cache."""

    def test_damaged_alias_cache_defers_the_run(self):
        ENV.add_user("dmg")
        before = ENV.count("dmg")
        db = os.path.join(ENV.root, "home/mail/#cache/alias.db")
        with open(db, "r+b") as f:
            f.write(b"\xff" * 4096)
        os.utime(os.path.join(ENV.root, "home/mail/#cache/alias.lk"))
        ENV.send("sender@remote.test", ["dmg@example.test"], "damaged\r\n")
        ENV.wait(lambda: "Deferred: 451 <dmg@example.test>... account lookup failed" in ENV.status_lines().values(),
                 what="the deferral")
        time.sleep(0.5)
        self.assertEqual(ENV.count("dmg"), before)
        self.assertFalse(log_lines(895, "dmg@example.test"))


if __name__ == "__main__":
    ARGS = sys.argv[1:7]
    unittest.main(argv=[sys.argv[0]] + sys.argv[7:], verbosity=2)
