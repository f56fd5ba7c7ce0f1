"""Mailing lists through the real deliverer: smtp-inboundd and mq-deliverd
under the service launcher, a real slapd and cache files, listproc.so
loaded by the deliverer from /opt/valmora/mail/listproc/.  Postings reach
the members' INBOX numbered and rewritten and land in the list archive;
commands to <list>-control bring replies; the owner's push sends the
digest; returned mail is refused.  Runs in its own network and mount
namespaces (see tests/local).

    unshare -n -m test_list_e2e.py INBOUNDD DELIVERD LAUNCHER MCMD PWFORM TESTMOD LISTPROC LISTINIT
"""
import email
import email.policy
import os
import re
import shutil
import signal
import threading
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "local"))
from local_env import DOMAIN, LocalEnv, namespace_setup  # noqa: E402
import testproc  # noqa: E402

ARGS = None
ENV = None
HOSTS_DIR = None
MODULE = "/opt/valmora/mail/listproc/listproc.so"
CONSOLE_INIT = ("cmd=on on on on on on on on on on\r\nsubject=edit\r\nsubjectf=[%M:%S]\r\n"
                "vstrml=grant\r\nvstrc=grant\r\nprecedence=list\r\njournal=1000\r\ntime=13:00\r\n"
                "replyedit=add\r\nreplyto=\r\ndefstatus=1\r\nconfirm=0\r\nmaxsummary=500\r\n"
                "maxmsgsize=0\r\n")


def ctl(name, *rest):
    return os.path.join(ENV.root, "home/mail/#mlcontrol", DOMAIN, name, *rest)


def box(name, *rest):
    return os.path.join(ENV.root, "home/mail/#listbox", DOMAIN, name, "INBOX", *rest)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def make_list(name, members, digest=(), owner=True):
    """A list as the list tools and the console make it: control folder,
    archive, and the three aliases."""
    os.makedirs(ctl(name, "msg"), exist_ok=True)
    os.makedirs(ctl(name, "jnl"), exist_ok=True)
    os.makedirs(box(name, "#msg"), exist_ok=True)
    write(ctl(name, "init"), CONSOLE_INIT)
    lines = ["%s@%s ON \r\n" % (m, DOMAIN) for m in members]
    lines += ["%s@%s DGT\r\n" % (m, DOMAIN) for m in digest]
    write(ctl(name, "member"), "".join(lines))
    write(ctl(name, "active"), "".join("%s@%s\r\n" % (m, DOMAIN) for m in members))
    write(ctl(name, "digest"), "".join("%s@%s\r\n" % (m, DOMAIN) for m in digest))
    for f in ("grant", "subscribe", "status", "dgtstat", "confirm"):
        write(ctl(name, f), "")
    write(box(name, "#mix"), struct.pack("=4I", 1, int(time.time()), 1, 0))
    ENV.add_alias(name, "%s %s" % (MODULE, name), kind=2)
    ENV.add_alias(name + "-control", "%s %s /c" % (MODULE, name), kind=2)
    if owner:
        ENV.add_alias("owner-" + name, "alice")


def parse(raw):
    return email.message_from_bytes(raw, policy=email.policy.default)


def inbox_subjects(user):
    return [str(parse(m)["Subject"]) for _, m in sorted(ENV.messages(user).items())]


def log_has(text):
    return text in ENV.log()


def setUpModule():
    global ENV, HOSTS_DIR
    HOSTS_DIR = namespace_setup()
    ENV = LocalEnv(*ARGS[:6])
    os.makedirs(os.path.join(ENV.root, "opt/valmora/mail/listproc"), exist_ok=True)
    shutil.copy(ARGS[6], os.path.join(ENV.root, "opt/valmora/mail/listproc/listproc.so"))
    for u in ("alice", "bob", "carol", "dave", "erin", "frank"):
        ENV.add_user(u)
    ENV.add_alias("postmaster", "alice")
    ENV.mcmd("mailaliasmladd", ["-u", "none-ml@" + DOMAIN, "-h", "store1.example.test", "-c",
                                "/opt/valmora/mail/testmod/testmod.so none-ml", "-o", "alice@" + DOMAIN,
                                "-t", "2", "-e", "0"])
    make_list("team", ["alice", "bob"], digest=["carol"])
    # Without an owner alias the deliverer hands returned mail to the list
    # with its null sender (an owner alias makes the owner its sender).
    make_list("quiet", ["dave"], owner=False)
    make_list("full", ["erin"])
    make_list("crash", ["frank"])
    os.umask(0o022)
    ENV.start()


def tearDownModule():
    if ENV is not None:
        ENV.close()
    if HOSTS_DIR is not None:
        shutil.rmtree(HOSTS_DIR, ignore_errors=True)


class ListMail(unittest.TestCase):
    def test_1_posting_reaches_every_member_once(self):
        ENV.send("dave@example.test", ["team@example.test"], "first posting\r\n",
                 headers=["From: Dave <dave@example.test>", "Subject: hello",
                          "Message-Id: <p1@example.test>"])
        for u in ("alice", "bob"):
            ENV.wait(lambda: ENV.count(u) >= 1, what=u + "'s copy")
        time.sleep(1)
        for u in ("alice", "bob"):
            self.assertEqual(ENV.count(u), 1)
            m = parse(ENV.messages(u)[1])
            self.assertEqual(str(m["Subject"]), "[team:1] hello")
            self.assertEqual(str(m["X-Mail-Count"]), "000001")
            self.assertEqual(str(m["X-ML-Name"]), "team@example.test")
            self.assertEqual(m.get_content().rstrip("\r\n"), "first posting")
        self.assertEqual(ENV.count("carol"), 0)
        with open(box("team", "#msg", "1"), "rb") as f:
            self.assertIn(b"Subject: [team:1] hello\r\n", f.read())
        with open(ctl("team", "dgtstat")) as f:
            self.assertEqual(f.read(), "1")

    def test_1b_swaks_posting(self):
        before = ENV.count("bob")
        r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(ENV.port),
                            "--from", "dave@example.test", "--to", "team@example.test",
                            "--header", "Subject: by swaks", "--body", "sent by swaks"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        ENV.wait(lambda: ENV.count("bob") == before + 1, what="bob's copy")
        subjects = inbox_subjects("bob")
        self.assertRegex(subjects[-1], r"^\[team:\d+\] by swaks$")

    def test_2_commands_bring_replies(self):
        ENV.send("erin@example.test", ["team-control@example.test"], "#help\r\n#subscribe\r\n",
                 headers=["From: erin@example.test", "Subject: cmd"])
        ENV.wait(lambda: ENV.count("erin") >= 2, what="erin's two replies")
        subjects = inbox_subjects("erin")
        # The two replies may arrive through either deliverer.
        self.assertEqual(sorted(subjects[:2]), ["ML command [help]: team", "ML command [subscribe]: team"])
        self.assertTrue(any(b"# subscribe\r\n" in m for m in ENV.messages("erin").values()))
        with open(ctl("team", "member")) as f:
            self.assertIn("erin@example.test ON", f.read())

    def test_3_push_from_the_owner_reaches_the_digest_members(self):
        ENV.send("owner-team@example.test", ["team-control@example.test"], "#push\r\n",
                 headers=["From: owner-team@example.test", "Subject: push"])
        ENV.wait(lambda: ENV.count("carol") >= 1, what="carol's digest")
        m = parse(ENV.messages("carol")[1])
        self.assertEqual(str(m["Subject"]), "ML digest: team")
        self.assertEqual(str(m["From"]), "team")
        with open(ctl("team", "dgtstat")) as f:
            self.assertEqual(f.read(), "")

    def test_4_returned_mail_is_refused(self):
        ENV.send("", ["quiet@example.test"], "bounce\r\n",
                 headers=["From: MAILER-DAEMON@remote.test", "Subject: returned"])
        ENV.wait(lambda: log_has("518 header procedure fail [ml=quiet]"), what="the 518 line")
        time.sleep(0.5)
        self.assertEqual(ENV.count("dave"), 0)
        self.assertEqual(os.listdir(box("quiet", "#msg")), [])


    def test_5_full_disk_defers_and_the_retry_delivers_once(self):
        # The list's journal folder on a small file system of its own.
        jnl = ctl("full", "jnl")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", jnl], check=True)
        try:
            body = "".join("line %05d %s\r\n" % (i, "x" * 60) for i in range(2000))
            ENV.send("dave@example.test", ["full@example.test"], body,
                     headers=["From: dave@example.test", "Subject: big"])
            # The deferral is recorded on the copy the owner alias made.
            q = ENV.wait(lambda: [n for n, t in ENV.status_lines().items()
                                  if t.startswith("Deferred:") and "480 fputs disk full [ml=full]" in t],
                         what="the deferral")[0]
            before = ENV.count("erin")
            self.assertEqual(os.listdir(box("full", "#msg")), [])
            subprocess.run(["mount", "-o", "remount,size=4m", jnl], check=True)
            ENV.handoff(q, 0)
            ENV.wait(lambda: ENV.count("erin") == before + 1, what="erin's copy")
            ENV.wait(lambda: q not in ENV.queue_files(), what="the queue file's removal")
            time.sleep(1)
            self.assertEqual(ENV.count("erin"), before + 1)
            self.assertEqual(os.listdir(box("full", "#msg")), ["1"])
            subjects = [s for s in inbox_subjects("erin") if s.startswith("[full:")]
            self.assertEqual(subjects, ["[full:1] big"])
        finally:
            subprocess.run(["umount", "-l", jnl])


    def test_6_encoded_subject_words_add_no_header(self):
        """Decoded CR and LF stay inside their word: every member's copy and
        the archive hold one Subject with the prefix, the list's Reply-To
        alone and the posting's own body."""
        subjects = [
            "=?ISO-2022-JP?B?YWJjDQpSZXBseS1UbzogYXR0YWNrZXJAZXZpbC50ZXN0?=",
            "=?ISO-2022-JP?Q?abc=0D=0A=0D=0Aevil_body?=",
            "=?ISO-2022-JP?B?//79?= =?ISO-2022-JP?Q?a_b?=",
        ]
        before = {u: ENV.count(u) for u in ("alice", "bob")}
        for i, subject in enumerate(subjects):
            ENV.send("dave@example.test", ["team@example.test"], "posting %d\r\n" % i,
                     headers=["From: dave@example.test", "Subject: " + subject,
                              "Message-Id: <enc%d@example.test>" % i])
        for u in ("alice", "bob"):
            ENV.wait(lambda: ENV.count(u) >= before[u] + len(subjects), what=u + "'s copies")
        for u in ("alice", "bob"):
            copies = [parse(raw) for _, raw in sorted(ENV.messages(u).items())][before[u]:]
            self.assertEqual(len(copies), len(subjects))
            for m in copies:
                self.assertEqual(len(m.get_all("Subject")), 1)
                self.assertEqual(m.get_all("Reply-To"), ["team"])
                self.assertRegex(str(m["Subject"]), r"^\[team:\d+\] ")
                self.assertRegex(m.get_content(), r"^posting \d\r?\n$")
                number = int(re.match(r"\[team:(\d+)\]", str(m["Subject"])).group(1))
                with open(box("team", "#msg", str(number)), "rb") as f:
                    archived = parse(f.read())
                self.assertEqual(len(archived.get_all("Subject")), 1)
                self.assertEqual(archived.get_all("Reply-To"), ["team"])
                self.assertEqual(str(archived["Subject"]), str(m["Subject"]))
            self.assertTrue(any(str(m["Subject"]).endswith(" a b") for m in copies))

    def test_7_returned_mail_to_a_list_with_an_owner_is_refused(self):
        """The owner alias's clone would make the owner the sender of a
        return: null-sender mail reaches the list as it came and is refused."""
        before = {u: ENV.count(u) for u in ("alice", "bob")}
        archived = sorted(os.listdir(box("team", "#msg")))
        ENV.send("", ["team@example.test"], "returned\r\n",
                 headers=["From: MAILER-DAEMON@remote.test", "Subject: bounce of a posting"])
        ENV.wait(lambda: log_has("518 header procedure fail [ml=team]"), what="the 518 line")
        ENV.wait(lambda: not ENV.queue_files(), what="the queue")
        time.sleep(0.5)
        # alice, the postmaster, may get the notice of the refusal; nobody
        # gets a copy from the list.
        for u in ("alice", "bob"):
            new = [parse(raw) for _, raw in sorted(ENV.messages(u).items())][before[u]:]
            self.assertEqual([str(m["Subject"]) for m in new if m["X-ML-Name"] is not None], [], u)
        self.assertEqual(ENV.count("bob"), before["bob"])
        self.assertEqual(sorted(os.listdir(box("team", "#msg"))), archived)


class WhenADelivererDies(unittest.TestCase):
    def test_killed_deliverer_loses_no_posting(self):
        """kill -9 of a deliverer amid postings: every posting reaches the
        member; a posting the queue had taken but not yet recorded is sent
        again under the next number (the window of a failed hand-over), a
        copy delivered but not yet recorded again under its own."""
        ENV.out.seek(0)
        pids = {int(k): int(p) for k, p in re.findall(r"started mq-deliverd\[(\d+)\] pid (\d+)", ENV.out.read())}
        self.assertEqual(len(pids), 2, pids)
        n = 20
        senders = [threading.Thread(target=ENV.send, args=(
            "dave@example.test", ["crash@example.test"], "posting %d\r\n" % i),
            kwargs={"headers": ["From: dave@example.test", "Subject: crash %d" % i]}) for i in range(n)]
        for t in senders:
            t.start()

        def archived():
            return os.path.getsize(box("crash", "#mix")) // 16 - 1

        # Killed amid a posting of its own (holding the list lock), or once
        # every posting is archived when none was seen in its hands.
        lock = ctl("crash", "lock")
        deadline = time.time() + 60
        while archived() < n and not (os.path.exists(lock) and (False, pids[0]) in testproc.flocks(lock)):
            self.assertLess(time.time(), deadline, "no posting archived")
            time.sleep(0.002)
        os.kill(pids[0], signal.SIGKILL)
        for t in senders:
            t.join()
        # What the killed deliverer held goes to the other one.
        deadline = time.time() + 60
        while ENV.queue_files() and time.time() < deadline:
            for q in ENV.queue_files():
                ENV.handoff(q, 1)
            time.sleep(2)
        self.assertEqual(ENV.queue_files(), [])

        def copies():
            """Posting -> the list numbers of its copies in frank's INBOX."""
            got = {}
            for s in inbox_subjects("frank"):
                m = re.match(r"\[crash:(\d+)\] crash (\d+)$", s)
                if m:
                    got.setdefault(int(m.group(2)), []).append(int(m.group(1)))
            return got
        ENV.wait(lambda: sorted(copies()) == list(range(n)), what="a copy of every posting")
        got = copies()
        # Posted again: a posting the queue had taken but not yet recorded as
        # done is posted again, under the next number.  Delivered again: a
        # copy the killed deliverer had put into the INBOX but not yet
        # recorded goes in once more, under the same number.
        numbers = [k for v in got.values() for k in set(v)]
        reposts = len(numbers) - n
        redelivered = sum(len(v) for v in got.values()) - len(numbers)
        print("\n%d postings, %d posted again, %d copies delivered again after kill -9"
              % (n, reposts, redelivered), file=sys.stderr)
        self.assertEqual(len(numbers), len(set(numbers)), got)   # a number is one posting's
        with open(box("crash", "#mix"), "rb") as f:
            data = f.read()
        uids = [struct.unpack("=4I", data[i:i + 16])[0] for i in range(16, len(data), 16)]
        self.assertEqual(len(uids), len(set(uids)))
        # A posting killed after its archive append and before the queue took
        # it is archived once more by the retry, and sent once: one record
        # more than numbers sent at most (one posting of the list at a time).
        self.assertIn(len(uids), (n + reposts, n + reposts + 1), got)

        # The next posting sweeps what the killed one left: no journal work
        # file, no archive file the index does not list.
        before = ENV.count("frank")
        ENV.send("dave@example.test", ["crash@example.test"], "after the kill\r\n",
                 headers=["From: dave@example.test", "Subject: after"])

        handed = set()

        def arrived():
            # The killed deliverer's share goes to the other one.
            for q in set(ENV.queue_files()) - handed:
                ENV.handoff(q, 1)
                handed.add(q)
            return ENV.count("frank") == before + 1
        ENV.wait(arrived, what="frank's copy")
        self.assertEqual(os.listdir(ctl("crash", "jnl")), [])
        with open(box("crash", "#mix"), "rb") as f:
            data = f.read()
        uids = {struct.unpack("=4I", data[i:i + 16])[0] for i in range(16, len(data), 16)}
        self.assertEqual(set(int(n) for n in os.listdir(box("crash", "#msg"))), uids)


class ConsoleMadeList(unittest.TestCase):
    """A list made as the console makes it on its storage server: list-init,
    then the settings and texts through initadm, mlhelp and mlwelcome (the
    texts typed in EUC-JP); the engine must read them as they were meant."""

    @classmethod
    def setUpClass(cls):
        env = dict(ENV.env)
        for n in ("initadm", "mlhelp", "mlwelcome"):
            link = os.path.join(ENV.root, "opt/valmora/mail/mcmd", n)
            if not os.path.exists(link):
                os.symlink(os.path.abspath(ARGS[3]), link)
        subprocess.run([ARGS[7], "-c", DOMAIN, "cons"], env=env, check=True)
        ENV.mcmd("initadm", ["-a", DOMAIN, "cons"],
                 "cmd=on on on on on on on on on on on\nsubject=edit\nsubjectf=<%M #%S>\n"
                 "vstrml=grant\nvstrc=grant\nprecedence=bulk\njournal=1000\ntime=13:00\n"
                 "replyedit=add\nreplyto=cons@example.test\ndefstatus=1\nconfirm=0\n"
                 "maxsummary=1000\n\n")
        for cmd, text in (("mlhelp", "ヘルプです\r\n二行目 ｶﾅ\r\n"), ("mlwelcome", "ようこそ\n")):
            r = subprocess.run([os.path.join(ENV.root, "opt/valmora/mail/mcmd", cmd), "-a",
                                DOMAIN, "cons"], input=text.encode("euc-jp"), env=env,
                               capture_output=True)
            assert r.returncode == 0, r.stderr
        ENV.add_alias("cons", "%s cons" % MODULE, kind=2)
        ENV.add_alias("cons-control", "%s cons /c" % MODULE, kind=2)
        ENV.add_alias("owner-cons", "alice")
        ENV.add_user("gina")
        ENV.add_user("hank")

    def test_1_texts_and_settings_reach_the_mail(self):
        ENV.send("gina@example.test", ["cons-control@example.test"], "#help\r\n#subscribe\r\n",
                 headers=["From: gina@example.test", "Subject: cmd"])
        ENV.wait(lambda: ENV.count("gina") >= 2, what="gina's two replies")
        # The replies are ISO-2022-JP text.
        bodies = {str(parse(m)["Subject"]): parse(m).get_payload(decode=True).decode("iso-2022-jp")
                  for m in ENV.messages("gina").values()}
        self.assertIn("ヘルプです\n二行目 カナ", bodies["ML command [help]: cons"].replace("\r", ""))
        self.assertIn("ようこそ", bodies["ML command [subscribe]: cons"])
        before = ENV.count("gina")
        ENV.send("gina@example.test", ["cons@example.test"], "hello list\r\n",
                 headers=["From: gina@example.test", "Subject: hi"])
        ENV.wait(lambda: ENV.count("gina") > before, what="gina's copy")
        m = parse(ENV.messages("gina")[before + 1])
        self.assertEqual(str(m["Subject"]), "<cons #1> hi")
        self.assertEqual(str(m["Precedence"]), "bulk")
        self.assertEqual(str(m["Reply-To"]), "cons@example.test")

    def test_2_default_status_of_new_members(self):
        # The console's edit rewrites the settings text whole with defstatus=3.
        with open(ctl("cons", "init")) as f:
            init = f.read().replace("defstatus=1\n", "defstatus=3\n")
        ENV.mcmd("initadm", ["-a", DOMAIN, "cons"], init)
        ENV.send("hank@example.test", ["cons-control@example.test"], "#subscribe\r\n",
                 headers=["From: hank@example.test", "Subject: cmd"])
        ENV.wait(lambda: ENV.count("hank") >= 1, what="hank's reply")
        with open(ctl("cons", "member")) as f:
            self.assertIn("hank@example.test DGT", f.read())


if __name__ == "__main__":
    ARGS = sys.argv[1:9]
    unittest.main(argv=[sys.argv[0]] + sys.argv[9:], verbosity=2)
