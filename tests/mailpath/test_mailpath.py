"""End-to-end tests of the whole mail path: mail sent with swaks and smtplib
to smtp-inboundd, delivered by mq-deliverd into mailboxes and to the remote
peer remote.test (found by its MX record), bounces sent back to the peer,
mq-retryd handing deferred mail off again.  Runs in network and mount
namespaces of its own:

    unshare -n -m test_mailpath.py INBOUNDD RETRYD DELIVERD LAUNCHER MCMD PWFORM TESTMOD
"""
import email
import email.policy
import email.utils
import fcntl
import os
import re
import signal
import smtplib
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mailpath_env import DOMAIN, PEER_ADDR, MailpathEnv, module_env, namespace_setup, traced  # noqa: E402

ARGS = None
ENV = None


def setUpModule():
    global ENV
    namespace_setup()
    ENV = module_env(MailpathEnv, ARGS, prepare)


def prepare(env):
    env.add_users(("alice", "bob", "carol", "fwd", "vac", "heap"),
                  (("postmaster", "alice"), ("team", "carol, team-out@remote.test")))
    env.add_rule(1, "remote.test", ssl=True)
    os.umask(0o022)
    env.start()


def tearDownModule():
    if ENV is not None:
        ENV.close()


def message(sender, rcpt, subject, body="hello\r\n"):
    """A whole message: with its own Date and Message-Id, nothing is added
    to it on the way."""
    return ("From: <%s>\r\nTo: <%s>\r\nSubject: %s\r\nDate: %s\r\nMessage-Id: <%s.%d@client.test>\r\n\r\n%s"
            % (sender, rcpt, subject, email.utils.formatdate(), subject.replace(" ", "-"), os.getpid(),
               body)).encode()


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def smtp_send(sender, rcpts, msg, source=None, starttls=False):
    with smtplib.SMTP("127.0.0.1", ENV.port, timeout=60,
                      source_address=(source, 0) if source else None) as s:
        s.ehlo("client.test")
        s.sendmail(sender, rcpts, msg)


def header_and_rest(stored):
    """The stored copy's leading Return-Path and Received lines (with their
    continuation lines) and the text after them."""
    lines = stored.split(b"\r\n")
    i = 0
    names = []
    while i < len(lines):
        l = lines[i]
        if l[:1] in (b" ", b"\t") and names:
            i += 1
            continue
        name = l.split(b":", 1)[0].lower()
        if name not in (b"return-path", b"received"):
            break
        names.append(name)
        i += 1
    return names, b"\r\n".join(lines[i:])


def peer_for(rcpt, subject=None):
    return [m for m in ENV.peer_messages()
            if rcpt.lower() in [r.lower() for r in m["rcpts"]]
            and (subject is None or ("Subject: " + subject) in m["data"])]


class Local(unittest.TestCase):
    def test_swaks_to_bob_stores_the_sent_message_behind_two_lines(self):
        msg = message("sender@remote.test", "bob@example.test", "swaks one", "line one\r\n.dot line\r\n")
        path = os.path.join(ENV.root, "swaks.eml")
        with open(path, "wb") as f:
            f.write(msg[:-2])   # swaks ends the data with CR LF itself
        r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(ENV.port),
                            "--from", "sender@remote.test", "--to", "bob@example.test",
                            "--helo", "client.test", "--data", "@" + path],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        ENV.wait(lambda: ENV.count("bob") == 1, what="bob's message")
        stored = ENV.messages("bob")[1]
        names, rest = header_and_rest(stored)
        self.assertEqual(names, [b"return-path", b"received"])
        self.assertTrue(stored.startswith(b"Return-Path: sender@remote.test\r\n"), stored[:100])
        self.assertEqual(rest, msg)
        recs = ENV.mix("bob")
        self.assertEqual(recs[0][0], 2)
        self.assertEqual(recs[1], (1, 0x20, stored.index(b"\r\n\r\n") + 4, len(stored)))
        ENV.wait(ENV.queue_empty, what="an empty queue")

    def test_alias_of_a_local_and_a_remote_address(self):
        msg = message("sender@remote.test", "team@example.test", "team mail")
        smtp_send("sender@remote.test", ["team@example.test"], msg)
        ENV.wait(lambda: ENV.count("carol") == 1, what="carol's copy")
        ENV.wait(lambda: peer_for("team-out@remote.test", "team mail"), what="the peer's copy")
        self.assertEqual(header_and_rest(ENV.messages("carol")[1])[1], msg)
        got = peer_for("team-out@remote.test", "team mail")
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0]["from"], "sender@remote.test")
        ENV.wait(ENV.queue_empty, what="an empty queue")
        self.assertEqual(len(peer_for("team-out@remote.test", "team mail")), 1)


class ColdStart(unittest.TestCase):
    """A cold start of mq-retryd while the others work removes only what no
    live process holds."""

    def test_message_in_data_survives_a_cold_start(self):
        ENV.add_user("cold")
        msg = message("sender@remote.test", "cold@example.test", "in data at cold start")
        before = ENV.count("cold")
        with smtplib.SMTP("127.0.0.1", ENV.port, timeout=60) as s:
            s.ehlo("client.test")
            self.assertEqual(s.mail("sender@remote.test")[0], 250)
            self.assertEqual(s.rcpt("cold@example.test")[0], 250)
            self.assertEqual(s.docmd("DATA")[0], 354)
            head, body = msg.split(b"\r\n\r\n", 1)
            s.send(head + b"\r\n\r\n")
            ENV.cold_retryd()
            s.send(body + b".\r\n")
            code, text = s.getreply()
            self.assertEqual(code, 250, text)
        ENV.wait(lambda: ENV.count("cold") == before + 1, what="cold's message")
        ENV.wait(ENV.queue_empty, what="an empty queue")

    def test_work_of_a_held_queue_file_is_left_alone(self):
        # A deliverer's run holds qrcv/<q> while it builds qsnd.tmp/<q>/ and
        # keeps #tmp/.qfile_<q>; the test holds the lock in its place.
        q = "20261217000000000.42"
        qfile = os.path.join(ENV.queue("qrcv"), q)
        work = os.path.join(ENV.queue("qsnd.tmp"), q)
        side = os.path.join(ENV.root, "home/mail/#tmp/.qfile_" + q)
        write(qfile, "h0\r\n")
        write(os.path.join(work, "#rfc822"), "Subject: half built\r\n")
        write(side, "")
        free = os.path.join(ENV.queue("qsnd.tmp"), "20261217000000000.43")
        write(os.path.join(free, "#rfc822"), "left by a killed run\r\n")
        with open(qfile, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            try:
                ENV.cold_retryd(cleaned=lambda: not os.path.exists(free))
                self.assertTrue(os.path.exists(os.path.join(work, "#rfc822")))
                self.assertTrue(os.path.exists(side))
                self.assertFalse(os.path.exists(free))
            finally:
                os.unlink(qfile)    # under its lock: no deliverer takes it
            for f in (os.path.join(work, "#rfc822"), side):
                if os.path.exists(f):
                    os.unlink(f)
            if os.path.isdir(work):
                os.rmdir(work)


class Injected:
    """strace attached to every running deliverer (all threads), failing
    the calls that spec names (an -e inject=... value) on the given paths;
    the deliverers may be stopped (SIGSTOP) while it attaches."""

    def __init__(self, spec, paths):
        self.out = os.path.join(ENV.root, "strace.%d" % time.monotonic_ns())
        self.procs = []
        for t, pid in ENV.live_pids().items():
            if not t.startswith("mq-deliverd"):
                continue
            log = "%s.%d" % (self.out, pid)
            args = ["strace", "-f", "-qq", "-o", log, "-e", "trace=" + spec.split(":", 1)[0],
                    "-e", "inject=" + spec, "-p", str(pid)]
            for p in paths:
                args += ["-P", p]
            proc = subprocess.Popen(args, stderr=subprocess.PIPE, text=True)
            self.procs.append((proc, log))
            ENV.wait(lambda: traced(pid), what="strace attached to %d" % pid)

    def hit(self):
        text = ""
        for _, log in self.procs:
            with open(log) as f:
                text += f.read()
        return "(INJECTED)" in text

    def close(self):
        for proc, _ in self.procs:
            proc.terminate()
            proc.wait(20)


class Receipt(unittest.TestCase):
    def test_receipt_line_is_written_before_the_reply(self):
        # The receiver's writes in the order it makes them: its log line for
        # the message comes before the 250 that gives the message away.
        ENV.add_user("receipt")
        pid = ENV.live_pids()["smtp-inboundd"]
        out = os.path.join(ENV.root, "strace.receipt")
        st = subprocess.Popen(["strace", "-f", "-qq", "-s", "300", "-o", out, "-e",
                               "trace=write,writev,send,sendto,sendmsg", "-p", str(pid)],
                              stderr=subprocess.DEVNULL)
        try:
            ENV.wait(lambda: traced(pid), what="strace attached")
            smtp_send("sender@remote.test", ["receipt@example.test"],
                      message("sender@remote.test", "receipt@example.test", "receipt first"))
            ENV.wait(lambda: "Message accepted" in read_text(out), what="the reply")
        finally:
            st.terminate()
            st.wait(20)
        with open(out) as f:
            calls = f.read().splitlines()
        reply = next(i for i, c in enumerate(calls) if "Message accepted" in c)
        q = re.search(r"250  (\d{17}\.\d+)  Message accepted", calls[reply]).group(1)
        receipt = [i for i, c in enumerate(calls) if "%s: from=" % q in c]
        self.assertTrue(receipt and receipt[0] < reply, "\n".join(calls[-20:]))
        ENV.wait(ENV.queue_empty, what="an empty queue")


class FailedRewrite(unittest.TestCase):
    def test_failed_rewrite_of_the_local_envelope_never_delivers_twice(self):
        # rw-stuck's index is a folder, so its delivery defers at each pass
        # until that is mended; the rewrite of the envelope file without
        # rw-done (delivered) fails as on a full disk.
        for u in ("rw-done", "rw-stuck"):
            ENV.add_user(u)
        os.makedirs(os.path.join(ENV.inbox("rw-stuck"), "#mix"))
        pids = [p for t, p in ENV.live_pids().items() if t.startswith("mq-deliverd")]
        for p in pids:
            os.kill(p, signal.SIGSTOP)
        inj = None
        try:
            smtp_send("sender@remote.test", ["rw-done@example.test", "rw-stuck@example.test"],
                      message("sender@remote.test", "rw-done@example.test", "rewrite fails"))
            q = ENV.queue_files()[0]
            with open(os.path.join(ENV.queue("qrcv"), q), "rb") as f:
                group = re.search(rb"\r\nj([^\r\n]*)\r\n", f.read()).group(1).decode()
            # the rename of the working copy (the first path strace matches)
            inj = Injected("rename:error=ENOSPC", [os.path.join(ENV.queue("qsnd.tmp"), q, "@L" + group)])
        finally:
            for p in pids:
                os.kill(p, signal.SIGCONT)
        try:
            ENV.wait(lambda: ENV.count("rw-done") == 1, what="rw-done's copy")
            ENV.wait(inj.hit, what="the failed rename")
        finally:
            inj.close()
        os.rmdir(os.path.join(ENV.inbox("rw-stuck"), "#mix"))
        ENV.retry_pass()
        ENV.wait(lambda: ENV.count("rw-stuck") == 1, what="rw-stuck's copy")
        ENV.wait(ENV.queue_empty, what="an empty queue")
        self.assertEqual(ENV.count("rw-done"), 1)
        self.assertIn("qfile_procx rewrite", ENV.log())


def peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmHWM:\s+(\d+)", f.read(), re.M).group(1))


class Memory(unittest.TestCase):
    def test_appends_to_a_large_inbox_keep_the_deliverers_small(self):
        # The INBOX index of a mailbox of 40,000 messages is 640 KB, read
        # and copied for every append by a new thread each time.  Those
        # copies used to pile up in the threads' malloc arenas: 400 messages
        # in 40 sessions took a deliverer's peak past 130 MB; freed properly
        # it stays near 45 MB.
        smtp_send("sender@remote.test", ["heap@example.test"], message("sender@remote.test", "heap@example.test",
                                                                    "heap first"))
        ENV.wait(lambda: ENV.count("heap") == 1, what="heap's first message")
        old = 40000
        with open(os.path.join(ENV.inbox("heap"), "#mix"), "r+b") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            real = f.read()[16:32]
            f.seek(0)
            f.write(struct.pack("=IIII", old + 1, int(time.time()), 0, 0) + real)
            f.write(b"".join(struct.pack("=IIII", uid, 0, 100, 5200) for uid in range(2, old + 1)))
            f.truncate()
        r = subprocess.run(["/usr/sbin/smtp-source", "-s", "40", "-m", "400", "-l", "5120",
                            "-f", "sender@remote.test", "-t", "heap@example.test", "127.0.0.1:%d" % ENV.port],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        ENV.wait(lambda: ENV.count("heap") == old + 400, timeout=180, what="400 more messages for heap")
        ENV.wait(ENV.queue_empty, what="an empty queue")
        peaks = {t: peak_kb(p) for t, p in ENV.live_pids().items() if t.startswith("mq-deliverd")}
        self.assertTrue(peaks)
        for title, kb in peaks.items():
            self.assertLess(kb, 80 * 1024, "%s peaked at %d KB" % (title, kb))


class Remote(unittest.TestCase):
    def test_mail_to_the_peer_goes_over_starttls(self):
        msg = message("alice@example.test", "r1@remote.test", "over tls", "a\r\n.b\r\n")
        smtp_send("alice@example.test", ["r1@remote.test"], msg)
        got = ENV.wait(lambda: peer_for("r1@remote.test", "over tls"), what="the peer's copy")
        self.assertTrue(got[0]["tls"])
        self.assertEqual(got[0]["from"], "alice@example.test")
        data = got[0]["data"].encode("latin-1")
        self.assertTrue(data.endswith(msg), data[-300:])
        ENV.wait(ENV.queue_empty, what="an empty queue")

    def test_temporary_failure_then_one_delivery_after_the_next_retry_pass(self):
        ENV.peer_tempfail("r452@remote.test")
        msg = message("alice@example.test", "r452@remote.test", "busy once")
        smtp_send("alice@example.test", ["r452@remote.test"], msg)
        ENV.wait(lambda: "452 4.2.2 Mailbox busy" in ENV.log(), what="the deferral")
        time.sleep(1)
        self.assertEqual(peer_for("r452@remote.test"), [])
        self.assertEqual(len(os.listdir(ENV.queue("qrcv"))), 1)
        ENV.retry_pass()
        ENV.wait(lambda: peer_for("r452@remote.test"), what="the delivery after the retry pass")
        ENV.wait(ENV.queue_empty, what="an empty queue")
        ENV.retry_pass()
        time.sleep(1)
        self.assertEqual(len(peer_for("r452@remote.test")), 1)

    def test_forward_reaches_the_peer(self):
        write(os.path.join(ENV.userdir("fwd"), "#forward"), "fwd-out@remote.test\n")
        msg = message("sender@remote.test", "fwd@example.test", "forward me")
        smtp_send("sender@remote.test", ["fwd@example.test"], msg)
        got = ENV.wait(lambda: peer_for("fwd-out@remote.test", "forward me"), what="the forwarded copy")
        # The forwarded copy carries the forwarder's name for the loop check.
        expected = msg.replace(b"\r\n\r\n", b"\r\nX-Forward: fwd@example.test\r\n\r\n", 1)
        self.assertTrue(got[0]["data"].encode("latin-1").endswith(expected), got[0]["data"])
        ENV.wait(ENV.queue_empty, what="an empty queue")
        self.assertEqual(len(peer_for("fwd-out@remote.test")), 1)

    def test_vacation_reply_reaches_the_sender_at_the_peer(self):
        write(os.path.join(ENV.userdir("vac"), "#vacation"), "")
        msg = message("holiday@remote.test", "vac@example.test", "are you there")
        smtp_send("holiday@remote.test", ["vac@example.test"], msg)
        ENV.wait(lambda: ENV.count("vac") == 1, what="vac's copy")
        got = ENV.wait(lambda: peer_for("holiday@remote.test"), what="the vacation reply")
        self.assertEqual(len(got), 1)
        reply = email.message_from_string(got[0]["data"], policy=email.policy.default)
        self.assertIn("holiday@remote.test", reply["To"])
        self.assertIn("vac@example.test", reply["From"])
        ENV.wait(ENV.queue_empty, what="an empty queue")

    def test_unknown_user_from_the_peer_bounces_once_to_it(self):
        msg = message("lost@remote.test", "nosuchuser@example.test", "who is it")
        smtp_send("lost@remote.test", ["nosuchuser@example.test"], msg, source=PEER_ADDR)
        got = ENV.wait(lambda: peer_for("lost@remote.test"), what="the bounce")
        ENV.wait(ENV.queue_empty, what="an empty queue")
        ENV.retry_pass()
        time.sleep(1)
        got = peer_for("lost@remote.test")
        self.assertEqual(len(got), 1)
        self.assertIn(got[0]["from"], ("", "<>"))
        bounce = email.message_from_string(got[0]["data"], policy=email.policy.default)
        self.assertIn("lost@remote.test", bounce["To"])
        text = "\n".join(p.get_content() for p in bounce.walk()
                         if p.get_content_maintype() == "text")
        self.assertIn("nosuchuser@example.test", text)
        self.assertIn("who is it", got[0]["data"])


if __name__ == "__main__":
    ARGS = [os.path.abspath(a) for a in sys.argv[1:8]]
    unittest.main(argv=sys.argv[:1] + sys.argv[8:], verbosity=2)
