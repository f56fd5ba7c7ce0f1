"""End-to-end tests of mq-deliverd's core: start-up and hand-off loop,
queue files into work folders, the limits, against the real receiver, a
real slapd and cache files, started through the service launcher.  Run in
network and mount namespaces of its own:

    unshare -n -m test_deliver.py RECEIVER HOLD LAUNCHER MCMD DELIVERER

HOLD is the deliverer without route threads: the work folder it builds
(envelope files, #rfc822, result files) stays as it is.  DELIVERER, the
real program, is checked for its refusal to run from a shell."""
import glob
import os
import re
import signal
import smtplib
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deliver_env import DeliverEnv, own_namespace, queue_file, HOSTNAME  # noqa: E402

RECEIVER = DELIVERER = LAUNCHER = MCMD = HOLD = None
ENV = None
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
QNAME = r"\d{17}\.\d{5,}"
counter = [0]


def new_name():
    counter[0] += 1
    return "26121700000%06d.%05d" % (counter[0], os.getpid() % 100000)


def normalise(data, name):
    data = data.replace(name.encode(), b"@QNAME@")
    data = re.sub(rb"\t; [^\r]*\r\n", b"\t; @DATE@\r\n", data)
    data = re.sub(rb"\r\nDate: [^\r]*\r\n", b"\r\nDate: @DATE@\r\n", data)
    return data


def check_golden(test, name, files, prefix):
    """Every file of the work folder against golden/<prefix>.<file>; with
    UPDATE_GOLDEN=1 the golden files are written first."""
    for fname, data in files.items():
        data = normalise(data, name)
        path = os.path.join(GOLDEN, "%s.%s" % (prefix, fname.replace("#", "")))
        if os.environ.get("UPDATE_GOLDEN"):
            with open(path, "wb") as f:
                f.write(data)
        with open(path, "rb") as f:
            test.assertEqual(data, f.read(), fname)
    expected = sorted(os.path.basename(p)[len(prefix) + 1:] for p in glob.glob(os.path.join(GOLDEN, prefix + ".*")))
    test.assertEqual(sorted(f.replace("#", "") for f in files), expected)


def setUpModule():
    global ENV
    own_namespace()
    ENV = DeliverEnv(RECEIVER, HOLD, LAUNCHER, MCMD)
    ENV.set_services(pwkSmtpSndMaxRcpt="2", pwkSmtpRcvHeadCustom="7")
    ENV.ldapmodify("dn: ou=Services Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                   "replace: pwkSmtpLoglevel\npwkSmtpLoglevel: 41\n")
    ENV.add_rule(1, "remote.test", "dns")
    ENV.add_rule(2, "relay.test", "static", "mx.relay.test")
    # A batch left by an earlier run is dropped at start, not read.
    left = new_name()
    ENV.write_queue_file(left, queue_file([("alice@example.test", [], "jgroup1")]))
    ENV.left_name = left
    os.makedirs(os.path.dirname(ENV.notify("r1")), exist_ok=True)
    with open(ENV.notify("r1"), "w") as f:
        f.write(left + "\n")
    ENV.start()


def tearDownModule():
    ENV.close()


def age_return_partly(test, name, extra=None):
    """An entry for alice and bob, 9 days old, whose work folder waits with
    bob only (alice delivered), plus the files of extra; handed off, its age
    return must finish it."""
    ENV.write_queue_file(name, queue_file([("alice@example.test", [], "jgroup1"),
                                           ("bob@example.test", [], "jgroup1")],
                                          arrival=int(time.time()) - 9 * 86400))
    os.makedirs(ENV.work(name))
    files = {"#rfc822": b"Return-Path: s@remote.test\r\n\r\nbody\r\n",
             "@Lgroup0": b"RCPT TO:<bob@example.test>\r\n"}
    files.update(extra or {})
    for fname, data in files.items():
        with open(os.path.join(ENV.work(name), fname), "wb") as f:
            f.write(data)
    ENV.hand_off(1, name)
    test.assertTrue(ENV.wait_gone(os.path.join(ENV.queue("qrcv"), name)))
    test.assertTrue(ENV.wait_gone(ENV.work(name)))


def wait_folder(name, timeout=60.0):
    """The work folder once it is in qsnd: the folder is renamed there whole,
    with #rfc822, or the queue file is gone (nothing routed)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(os.path.join(ENV.work(name), "#rfc822")) or \
                not os.path.exists(os.path.join(ENV.queue("qrcv"), name)):
            time.sleep(0.3)
            break
        time.sleep(0.05)
    return ENV.work_files(name)


class Startup(unittest.TestCase):
    def test_refused_from_a_shell(self):
        before = os.listdir(os.path.join(ENV.root, "var/run/mail"))
        for prog in (DELIVERER, HOLD):
            r = subprocess.run([prog, "x"], capture_output=True, text=True, env=ENV.env)
            self.assertEqual((r.returncode, r.stdout), (255, "mq-deliverd: cannot execute from shell\n"))
        self.assertEqual(os.listdir(os.path.join(ENV.root, "var/run/mail")), before)

    def test_launcher_started_both_and_left_batch_dropped(self):
        self.assertEqual(ENV.log().count("mq-deliverd service started 1.12") >= 2, True)
        self.assertRegex(ENV.log(), r"lvl=5 num=441: mq-deliverd service started 1\.12")
        self.assertFalse(os.path.exists(ENV.notify("r1")))
        time.sleep(1.5)
        self.assertFalse(os.path.exists(ENV.work(ENV.left_name)))
        self.assertNotIn("threadcreate qname=" + ENV.left_name, ENV.log())

    def test_title_cut_and_process_number_from_the_name(self):
        title = "mq-deliverd-with-a-long-name[7]-cut-here"
        p = subprocess.Popen([HOLD, title, "0", "0"], env=ENV.env)
        try:
            self.assertTrue(ENV.wait_log("mq-deliverd service started 1.12", ENV.log().count(
                "mq-deliverd service started 1.12") + 1))
            with open("/proc/%d/cmdline" % p.pid, "rb") as f:
                self.assertEqual(f.read().split(b"\0")[0], title[:31].encode())
            name = new_name()
            ENV.write_queue_file(name, queue_file([("bob@example.test", [], "jgroup1")]))
            ENV.hand_off(7, name)
            self.assertTrue(ENV.wait_log("threadcreate qname=" + name))
            self.assertTrue(os.path.exists(os.path.join(ENV.root, "var/run/mail/%d" % p.pid)))
        finally:
            p.send_signal(signal.SIGHUP)
            self.assertEqual(p.wait(10), 0)
        self.assertFalse(os.path.exists(os.path.join(ENV.root, "var/run/mail/%d" % p.pid)))


class HandOff(unittest.TestCase):
    def test_a_45_character_line_gives_two_names(self):
        line = "A" * 39 + "B" * 6
        ENV.hand_off(0, line)
        self.assertTrue(ENV.wait_log("threadcreate qname=" + "A" * 39 + "\n"[:0]))
        self.assertTrue(ENV.wait_log("threadcreate qname=BBBBBB"))
        self.assertNotIn("threadcreate qname=" + line, ENV.log())
        # a name that is no single path component opens nothing
        ENV.hand_off(0, "../qrcv.tmp/x")
        self.assertTrue(ENV.wait_log("../qrcv.tmp/x: qproc qfile="))

    def test_a_failed_rename_does_not_stall_later_batches(self):
        blocker = ENV.notify("r0")
        # the hand-off file of an earlier test may still be in reading
        self.assertTrue(ENV.wait_gone(blocker))
        os.makedirs(os.path.join(blocker, "x"))
        try:
            name = new_name()
            ENV.write_queue_file(name, queue_file([("carol@example.test", [], "jgroup1")]))
            n443 = ENV.log().count("preqproc() rename")
            ENV.hand_off(0, name)
            self.assertTrue(ENV.wait_log("preqproc() rename", n443 + 2))
            self.assertTrue(os.path.exists(ENV.notify("s0")))
        finally:
            os.rmdir(os.path.join(blocker, "x"))
            os.rmdir(blocker)
        self.assertTrue(ENV.wait_log("threadcreate qname=" + name))
        self.assertIn("@Lgroup1", wait_folder(name))

    def test_one_name_handed_off_twice_at_once_runs_once(self):
        name = new_name()
        ENV.write_queue_file(name, queue_file([("alice@example.test", [], "jgroup1")]))
        ENV.hand_off(1, name, name)
        self.assertTrue(ENV.wait_log("threadcreate qname=" + name, 2))
        # The second queue thread finds the entry locked by the first, or,
        # when it starts only after the first has ended (a busy machine
        # may run them so), the work folder the first made, which it
        # delivers as it stands: either way the entry is routed once.
        busy, passes = "%s: qproc qfile=" % name, "%s: deliver_local group=group1" % name
        self.assertTrue(ENV.wait_for(lambda: busy in ENV.log() or ENV.log().count(passes) == 2))
        files = wait_folder(name)
        self.assertEqual(files["@Lgroup1"], b"RCPT TO:<alice@example.test>\r\n")
        self.assertNotIn("%s: qproc rename error" % name, ENV.log())


class WorkFolder(unittest.TestCase):
    def test_mail_from_swaks(self):
        data = ("From: Sender <sender@example.test>\r\nTo: alice@example.test, r1@remote.test\r\n"
                "Subject: swaks\r\n\r\nbody\r\n.line\r\n")
        r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(ENV.port), "--ehlo", "client.test",
                            "--from", "sender@example.test",
                            "--to", "alice@example.test,r1@remote.test,R1@Remote.test,r2@remote.test,"
                                    "r3@remote.test,x@relay.test,far@example.test,nobody@example.test",
                            "--data", data],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        m = re.search(r"<-  250  (%s)  Message accepted" % QNAME, r.stdout)
        self.assertTrue(m, r.stdout)
        name = m.group(1)
        check_golden(self, name, wait_folder(name), "swaks")

    def test_notify_and_orcpt_from_smtplib(self):
        with smtplib.SMTP("127.0.0.1", ENV.port, local_hostname="client.test") as s:
            s.ehlo()
            s.mail("<>")
            for rcpt, opts in (("alice@example.test", ["NOTIFY=SUCCESS,FAILURE", "ORCPT=rfc822;a@x.test"]),
                               ("bob@example.test", ["NOTIFY=NEVER"]),
                               ("nobody@example.test", ["NOTIFY=NEVER"]),
                               ("r1@remote.test", ["ORCPT=rfc822;r1@remote.test"])):
                self.assertEqual(s.rcpt(rcpt, opts)[0], 250)
            code, reply = s.data(b"Subject: dsn\r\nDate: Thu, 17 Dec 2026 00:00:00 +0000\r\n"
                                 b"Message-Id: <own@client.test>\r\n\r\nhello\r\n")
            self.assertEqual(code, 250)
        name = re.search(QNAME, reply.decode()).group(0)
        check_golden(self, name, wait_folder(name), "smtplib")


class Received(unittest.TestCase):
    """The Received header by client kind and header options."""

    CASES = [
        # (tag, client line, flags, head lines, hops)
        ("remote", "C0200000a", "fE", "Grelay.client.test", 1),
        ("auth", "C0200000a", "fES", "Gauth.client.test\r\nA<u@example.test>", 1),
        ("trusted", "C0100007f", "fI", "Glocal.client.test", 0),
        ("internal-local", "C00000000", "fI", "", 0),
        ("internal-other", "C00000000", "", "", 2),
    ]

    def test_each_form(self):
        for opts in ("7", "0", "1", "4"):
            ENV.set_services(pwkSmtpRcvHeadCustom=opts)
            ENV.restart()
            for tag, client, flags, head, hops in self.CASES:
                name = new_name()
                rcpts = [("alice@example.test", [], "jgroup1")]
                if tag == "remote":
                    rcpts.append(("bob@example.test", [], "jgroup1"))
                ENV.write_queue_file(name, queue_file(rcpts, head=head, client=client, flags=flags, hops=hops,
                                                      filters="rule-a rule-b" if tag == "remote" else "",
                                                      header="HFrom: a@remote.test\r\nHTo: alice@example.test,\r\n"
                                                             "H bob@example.test\r\nHBcc: kept\r\n"))
                ENV.hand_off(0, name)
                files = wait_folder(name)
                self.assertIn("#rfc822", files, tag)
                data = normalise(files["#rfc822"], name)
                path = os.path.join(GOLDEN, "received.%s.%s" % (opts, tag))
                if os.environ.get("UPDATE_GOLDEN"):
                    with open(path, "wb") as f:
                        f.write(data)
                with open(path, "rb") as f:
                    self.assertEqual(data, f.read(), (opts, tag))
        ENV.set_services(pwkSmtpRcvHeadCustom="7")
        ENV.restart()


class Limits(unittest.TestCase):
    def test_result_lines_a_killed_run_left_are_not_logged_again(self):
        # a killed run had written alice's line to envelope.log; its
        # outcome is none of the next run's, whose age return names bob
        name = new_name()
        age_return_partly(self, name, {"envelope.log": b"RCPT TO:<alice@example.test>\n"})
        log = "\n".join(l for l in ENV.log().splitlines() if name in l)
        self.assertEqual(len(re.findall(r"num=897: %s: to=<bob@example.test>, delay=09\+" % name, log)), 1, log)
        self.assertNotIn("%s: to=<alice@example.test>" % name, log)

    def test_hop_count_and_age_return(self):
        hop = new_name()
        ENV.write_queue_file(hop, queue_file([("alice@example.test", [], "jgroup1"),
                                              ("bob@example.test", ["nNEVER"], "jgroup1")], hops=26,
                                             arrival=int(time.time()) - 2 * 86400))
        old = new_name()
        ENV.write_queue_file(old, queue_file([("alice@example.test", [], "jgroup1")],
                                             arrival=int(time.time()) - 8 * 86400))
        future = new_name()
        ENV.write_queue_file(future, queue_file([("carol@example.test", [], "jgroup1")],
                                                arrival=int(time.time()) + 86400))
        unlimited = new_name()
        ENV.write_queue_file(unlimited, queue_file([("carol@example.test", [], "jgroup1")], hops=999))
        ENV.hand_off(0, hop, old, future)
        for name in (hop, old):
            self.assertTrue(ENV.wait_gone(os.path.join(ENV.queue("qrcv"), name)))
            self.assertTrue(ENV.wait_gone(ENV.work(name)))
        log = ENV.log()
        self.assertIn("%s: hop count over c=26" % hop, log)
        # the delay counts from the arrival (two days ago), not from 1970
        self.assertRegex(log, r"num=907: %s: to=<alice@example.test>, delay=02\+00:00:\d\d, xdelay=[^,]*, "
                              r"mailer=local, stat=562 hop count over" % hop)
        self.assertRegex(log, r"num=907: %s: to=<bob@example.test>, .*stat=562 hop count over" % hop)
        self.assertIn("%s: queue timeout: max 7 days" % old, log)
        self.assertRegex(log, r"num=897: %s: to=<alice@example.test>, delay=08\+00:00:0\d, .*"
                              r"stat=563 Message could not be delivered for 7 days" % old)
        # an age return of a partly delivered entry names only the recipients
        # still waiting in its envelope files
        partly = new_name()
        age_return_partly(self, partly)
        log = ENV.log()
        self.assertRegex(log, r"num=897: %s: to=<bob@example.test>, delay=09\+" % partly)
        self.assertNotIn("num=897: %s: to=<alice@example.test>" % partly, log)
        # an arrival in the future is age 0: delivered, not returned
        files = wait_folder(future)
        self.assertIn("@Lgroup1", files)
        # a hop limit of 0 means none
        ENV.set_services(pwkSmtpMaxHot="0")
        ENV.restart()
        try:
            ENV.hand_off(1, unlimited)
            self.assertIn("@Lgroup1", wait_folder(unlimited))
        finally:
            ENV.set_services(pwkSmtpMaxHot="25")
            ENV.restart()


class Resolution(unittest.TestCase):
    def test_unknown_user_fails_lookup_failure_defers(self):
        unknown = new_name()
        ENV.write_queue_file(unknown, queue_file([("nobody@example.test", ["nFAILURE"], "jgroup1")]))
        ENV.hand_off(0, unknown)
        self.assertTrue(ENV.wait_gone(os.path.join(ENV.queue("qrcv"), unknown)))
        files = ENV.work_files(unknown)
        self.assertEqual(files.get("response.f"), b"550 nobody@example.test ... User unknown\r\n")
        self.assertEqual(files.get("envelope.f"), b"RCPT TO:<nobody@example.test> NOTIFY=FAILURE\n")
        self.assertRegex(ENV.log(), r"num=893: %s: to=<nobody@example.test>, .*stat=550 nobody@example.test "
                                    r"\.\.\. User unknown" % unknown)

        db = os.path.join(ENV.root, "home/mail/#cache/user.db")
        saved = open(db, "rb").read()
        try:
            with open(db, "wb") as f:
                f.write(b"this is no database" * 100)
            os.utime(os.path.join(ENV.root, "home/mail/#cache/user.lk"))
            name = new_name()
            ENV.write_queue_file(name, queue_file([("alice@example.test", [], "jgroup1")]))
            ENV.hand_off(0, name)
            self.assertTrue(ENV.wait_log("%s: to=<alice@example.test>" % name))
            want = b"Deferred: 451 <alice@example.test>... account lookup failed".ljust(253)
            ENV.wait_for(lambda: ENV.status_line(name) == want)
            self.assertEqual(ENV.status_line(name), want)
            self.assertNotIn("User unknown", "".join(l for l in ENV.log().splitlines() if name in l))
            # The status line is written before the deliverer clears its work
            # files: they must go, not be gone at this instant.
            self.assertTrue(ENV.wait_gone(ENV.work(name) + "/#rfc822"))
            self.assertTrue(ENV.wait_gone(os.path.join(ENV.queue("qsnd.tmp"), name)))
        finally:
            with open(db, "wb") as f:
                f.write(saved)
            os.utime(os.path.join(ENV.root, "home/mail/#cache/user.lk"))


if __name__ == "__main__":
    RECEIVER, HOLD, LAUNCHER, MCMD, DELIVERER = (os.path.abspath(a) for a in sys.argv[1:6])
    del sys.argv[1:6]
    unittest.main(verbosity=2)
