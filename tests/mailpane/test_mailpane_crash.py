"""Crash test of the webmail's filing: webhostd killed (SIGKILL, injected by
strace) on entering each file step of a move, of a delete into the Trash
and of a delete in the Trash (the n-th call of each kind walked until the
request runs through), each kill followed by a deliverer killed between
placing its message file in the INBOX and committing the index, while the
mail arrives through smtp-inboundd.  The launcher starts what was killed
again.  After each kill: nothing a delete in the Trash removed is listed
again, on the list pages or in an index; once the next filing has run,
every message is in exactly one of the folders it was in or filed to;
every index is valid and, once its folder was opened again, #msg holds
exactly the files its records name.  The same setting as test_mailpane.py
(receiver, deliverers and webhostd by the launcher, real slapd and
account cache, own network and mount namespaces), whose start-up it uses.

    test_mailpane_crash.py INBOUNDD DELIVERD LAUNCHER MCMD PWFORM TESTMOD WEBHOSTD MAILPANE.SO NODE-PREFIX
"""
import os
import re
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_mailpane as base  # noqa: E402
import inject  # noqa: E402  (tests/support, on the path through the fixtures)
from test_mailpane_filing import Session, list_uids, records, sjis, udir  # noqa: E402

FOLDERS = ("INBOX", "Trash", "keep")
# The calls by which the index core and the filing journal change files.
CALLS = ("pwrite64", "write", "ftruncate", "fsync", "fdatasync", "link", "rename", "unlink")
# A deliverer's steps after its message file is in #msg and before the
# commit of the index that names it begins.
DELIVERER_STEPS = (("pwrite64", "#mix.new"), ("fsync", "#mix.new"), ("openat", "#mix.old"))
WEB_STARTED = "num=708: webhostd service started"
DELIVERER_STARTED = re.compile(r"mq-deliverd\S* service started")


def setUpModule():
    base.START.update(web_restart=True, deliverer_restart=True)
    base.setUpModule()


tearDownModule = base.tearDownModule


def E():
    return base.E


def launched_pids(title):
    """title -> pid of the latest start of each process whose title
    matches title (a regular expression)."""
    with open(os.path.join(E().root, "launch.out")) as f:
        return {t: int(p) for t, p in re.findall(r"^started (%s) pid (\d+)" % title, f.read(), re.M)}


def deliverers_started():
    return len(DELIVERER_STARTED.findall(E().log()))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def subject_of(folder, uid):
    head = read(os.path.join(udir(folder), "#msg", str(uid))).split(b"\r\n\r\n", 1)[0]
    m = re.search(rb"^Subject: (.*?)\r?$", head, re.M)
    assert m, (folder, uid, head)
    return m.group(1).decode("latin-1")


def inbox_subjects():
    """The subjects the INBOX index names (the deliverers' folder: the other
    folders may be in the middle of a commit a kill cut)."""
    return [subject_of("INBOX", uid) for uid, *_ in records(udir("INBOX"))[1:]]


def contents():
    """subject -> [(folder, uid)] over every folder's index."""
    out = {}
    for f in FOLDERS:
        for uid, *_ in records(udir(f))[1:]:
            out.setdefault(subject_of(f, uid), []).append((f, uid))
    return out


class Filing(unittest.TestCase):
    def setUp(self):
        self.s = Session()
        self.s.post([("type", "mngfolder"), ("create", "1"), ("newfid", "keep")])
        self.s.get("type=readfolder")   # the pane makes the Trash
        # every message on the first list page
        with open(udir("#web", "#conf", "smry"), "w") as f:
            f.write("1000")
        self.addCleanup(os.unlink, udir("#web", "#conf", "smry"))
        for f in FOLDERS:
            list_uids(self.s, f)
        # subject -> the folders it may be in ("" once a delete in the
        # Trash may have removed it); removed: subjects gone for good
        self.where = {k: {v[0][0]} for k, v in contents().items()}
        self.assertTrue(all(len(v) == 1 for v in contents().values()), "unique subjects")
        self.removed = set()
        self.count = 0

    # --- mail ---------------------------------------------------------------
    def arrive(self, prefix, n):
        """n messages by SMTP; their subjects once the INBOX lists them."""
        subjects = []
        for _ in range(n):
            self.count += 1
            token = "%s-%d" % (prefix, self.count)
            E().send("crash@example.test", ["alice@example.test"], "body of %s\r\n" % token,
                     ["From: <crash@example.test>", "Subject: " + token, "Message-ID: <%s@crash.test>" % token])
            subjects.append(token)
        E().wait(lambda: set(subjects) <= set(inbox_subjects()), timeout=120, what="delivery of %s" % subjects)
        for k in subjects:
            self.where[k] = {"INBOX"}
        return subjects

    def deliverer_killed(self, step):
        """A message sent while the deliverers are traced to be killed at
        step (a pair of DELIVERER_STEPS) of an INBOX update; once the
        launcher has started the one that took it again, the message is
        handed off again and arrives."""
        call, name = step
        started = deliverers_started()
        path = os.path.join(os.path.realpath(udir("INBOX")), name)
        traces = []
        try:
            for title, pid in sorted(launched_pids(r"mq-deliverd\S*").items()):
                log = os.path.join(E().root, "strace.%s" % title)
                traces.append((inject.attach(pid, call, [path], "signal=KILL:when=1", E().wait, log), log))
            self.count += 1
            token = "late-%d" % self.count
            E().send("crash@example.test", ["alice@example.test"], "body of %s\r\n" % token,
                     ["From: <crash@example.test>", "Subject: " + token, "Message-ID: <%s@crash.test>" % token])
            # strace ends with the deliverer it killed
            E().wait(lambda: any(st.poll() is not None for st, _ in traces), timeout=120,
                     what="a deliverer killed at %s %s" % step)
        finally:
            for st, _ in traces:
                inject.detach(st)
        self.assertTrue(any("+++ killed by SIGKILL +++" in read(log).decode() for _, log in traces), step)
        self.assertNotIn(token, inbox_subjects(), "a commit the kill came before")
        E().wait(lambda: deliverers_started() > started, what="the deliverer started again")
        for q in E().queue_files():
            for k in range(2):
                E().handoff(q, k)
        E().wait(lambda: token in inbox_subjects(), timeout=120, what="the delivery of " + token)
        self.where[token] = {"INBOX"}

    # --- requests -----------------------------------------------------------
    def request(self, kind, subjects):
        """The fields of the request, its source and destination folder
        (None: a delete in the Trash removes) and the paths of its steps."""
        src, dst = {"move": ("INBOX", "keep"), "delete": ("INBOX", "Trash"), "expunge": ("Trash", None)}[kind]
        have = contents()
        uids = [dict(have[k])[src] for k in subjects]
        marks = [("markuid", str(u)) for u in uids]
        if kind == "move":
            fields = [("type", "copy"), ("exec", "1"), ("move", "1"), ("fid", src), ("dstfid", dst)] + marks
        else:
            fields = [("type", "summary"), ("dele", "1"), ("fid", src)] + marks
        paths = [os.path.join(os.path.realpath(udir("#web")), "#filing")]
        for f in (src, dst) if dst else (src,):
            d = os.path.realpath(udir(f))
            paths += [os.path.join(d, n) for n in ("#mix", "#mix.new", "#mix.old", "#msg")]
        paths += [os.path.join(os.path.realpath(udir(src)), "#msg", str(u)) for u in uids]
        if dst:
            nxt = records(udir(dst))[0][0]
            paths += [os.path.join(os.path.realpath(udir(dst)), "#msg", str(nxt + i)) for i in range(len(uids))]
        return fields, src, dst, paths

    def killed_at(self, fields, paths, call, n):
        """The request with webhostd killed on entering its n-th call of
        call on paths; False when it ran through."""
        started = E().log().count(WEB_STARTED)
        log = os.path.join(E().root, "strace.webhostd")
        st = inject.attach(launched_pids("webhostd")["webhostd"], call, paths, "signal=KILL:when=%d" % n, E().wait, log)
        try:
            try:
                _, body = self.s.post(fields)
            except OSError:
                body = b""
            # A whole page: the request is through, nothing of it is left
            # to kill.  Otherwise strace ends with webhostd.
            if b"</HTML>" not in body.upper():
                st.wait(timeout=120)
        finally:
            inject.detach(st)
        killed = "+++ killed by SIGKILL +++" in read(log).decode()
        if killed:
            E().wait(lambda: E().log().count(WEB_STARTED) > started, what="webhostd started again")
        return killed

    # --- checks -------------------------------------------------------------
    def assert_index(self, folder):
        """A valid index, settled, whose records name exactly the files of
        #msg; its records' subjects."""
        d = udir(folder)
        data = read(os.path.join(d, "#mix"))
        self.assertTrue(data and len(data) % 16 == 0, (folder, len(data)))
        recs = [struct.unpack("=IIII", data[i:i + 16]) for i in range(0, len(data), 16)]
        self.assertIn(recs[0][2], (len(recs), 0 if len(recs) == 1 else len(recs)), (folder, "record count"))
        uids = [r[0] for r in recs[1:]]
        self.assertEqual(uids, sorted(set(uids)), folder)
        self.assertTrue(all(0 < u < recs[0][0] for u in uids), (folder, "below the next uid"))
        self.assertFalse(any(r[1] & 0xC00 for r in recs[1:]), (folder, "no memory-only bit"))
        for n in ("#mix.new", "#mix.old"):
            self.assertFalse(os.path.exists(os.path.join(d, n)), (folder, n))
        files = sorted(int(n) for n in os.listdir(os.path.join(d, "#msg")))
        self.assertEqual(files, uids, (folder, "a file for each record, none other"))
        return uids

    def check(self, what):
        # The list pages as the user sees them next: each folder opened
        # again lists what its index names, nothing removed among it.
        for f in FOLDERS:
            listed, _ = list_uids(self.s, f)
            uids = self.assert_index(f)
            self.assertEqual(sorted(listed), uids, (what, f))
            back = self.removed & {subject_of(f, u) for u in uids}
            self.assertEqual(back, set(), (what, f, "removed and listed again"))
        # The next filing finishes a move that a kill cut.
        _, body = self.s.post([("type", "summary"), ("dele", "1"), ("fid", "INBOX")])
        self.assertIn(sjis("削除するメッセージを指定して下さい。"), body, what)
        for f in FOLDERS:
            list_uids(self.s, f)
            self.assert_index(f)
        have = contents()
        for k, places in have.items():
            self.assertEqual(len(places), 1, (what, k, places))
            self.assertIn(places[0][0], self.where.get(k, ()), (what, k, "not where it was or was filed to"))
        for k, allowed in self.where.items():
            if k not in have:
                self.assertIn("", allowed, (what, k, "lost"))
                self.removed.add(k)
        self.where = {k: {v[0][0]} for k, v in have.items()}

    def test_kills_at_each_step_of_move_delete_and_expunge(self):
        kills = {}      # (kind, call) -> the steps killed
        for kind in ("move", "delete", "expunge"):
            for call in CALLS:
                n = 1
                while True:
                    subjects = self.arrive(kind, 2)
                    if kind == "expunge":
                        self.s.post(self.request("delete", subjects)[0])
                        for k in subjects:
                            self.where[k] = {"Trash"}
                    fields, src, dst, paths = self.request(kind, subjects)
                    # the folders settled, their recent marks taken off
                    for f in (src, dst) if dst else (src,):
                        list_uids(self.s, f)
                    for k in subjects:
                        self.where[k] = {src, dst or ""}
                    what = "%s killed at %s #%d" % (kind, call, n)
                    if not self.killed_at(fields, paths, call, n):
                        self.check(what + " (ran through)")
                        break
                    kills[kind, call] = n
                    total = sum(kills.values())
                    self.deliverer_killed(DELIVERER_STEPS[total % len(DELIVERER_STEPS)])
                    self.check(what)
                    n += 1
        print("\nwebhostd killed, each time with a deliverer: %s" % ", ".join(
            "%s at %d %s" % (kind, n, call) for (kind, call), n in sorted(kills.items())), file=sys.stderr)
        # every kind of request was killed at each kind of its steps
        for kind in ("move", "delete", "expunge"):
            for call in ("pwrite64", "ftruncate", "fsync", "unlink") + (("link", "fdatasync") if kind != "expunge" else ()):
                self.assertIn((kind, call), kills)


if __name__ == "__main__":
    unittest.main(verbosity=2)
