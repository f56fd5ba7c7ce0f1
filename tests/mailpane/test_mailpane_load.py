"""End-to-end tests of the webmail's filing under load and on a full disk,
on the environment of test_mailpane_sessions.py (receiver, two deliverers
and one webhostd by the launcher, a second webhostd by a launcher of its
own, both on the same root).

- Load: four SMTP senders push 2,000 numbered messages to alice while ten
  sessions, five in each webhostd process, move them to a folder, delete
  them into the Trash, run the sorting rules and remove them from the
  Trash, each from its own list page.  At the end every message is in
  exactly one folder, or was removed from the Trash by the test; every
  index is valid, every record has its file, nothing is left half-done.
- Full disk: a folder on a small tmpfs takes a move of several messages
  (the copy of a later message fails, or the commit of the index fails):
  every message is listed once afterwards, where it is, and the page never
  says that everything was moved when it was not.
- Memory: a message of 10,000 parts (about 680 KB) read by 40 requests at
  once; each page is bounded and lists a window of the parts with links to
  the rest, every part stays reachable, and webhostd's memory returns to
  what it was before the burst.

    test_mailpane_load.py INBOUNDD DELIVERD LAUNCHER MCMD PWFORM TESTMOD WEBHOSTD MAILPANE.SO NODE-PREFIX
"""
import os
import re
import smtplib
import subprocess
import sys
import threading
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_mailpane_sessions as ms  # noqa: E402  (takes its arguments from sys.argv)
from test_mailpane_filing import assert_sound, records, subjects, form, token_of  # noqa: E402

mp = ms.mp
setUpModule = ms.setUpModule
tearDownModule = ms.tearDownModule

TOTAL = 2000
SENDERS = 4
SESSIONS = 10           # half on each webhostd process
NUM = re.compile(r"^num (\d+)(?: tag)?$")


def udir(*parts):
    return os.path.join(mp.E.userdir("alice"), *parts)


class Web:
    """A logged-in session on the webhostd of port, with its form token."""

    def __init__(self, port):
        self.port = port
        self.sid = ms.login_at(port)
        _, body = ms.call(port, "type=conf", self.sid)
        self.token = token_of(body)

    def get(self, query):
        return ms.call(self.port, query, self.sid)

    def post(self, fields):
        return ms.call(self.port, "", self.sid, "POST", form(list(fields) + [("token", self.token)]))

    def listed(self, fid):
        head, body = self.get("type=summary&read=&fid=" + urllib.parse.quote(fid, safe=""))
        return [int(u) for u in re.findall(rb'class="row" data-uid="(\d+)"', body)], head, body


def numbers(folder, moving=True):
    """Message numbers of the numbered messages a folder's index names."""
    out = []
    for s in subjects(folder, moving):
        m = NUM.match(s or "")
        if m:
            out.append(int(m.group(1)))
    return out


def subject_of(folder, uid):
    try:
        with open(os.path.join(folder, "#msg", str(uid)), "rb") as f:
            m = re.search(rb"^Subject: (.*?)\r?$", f.read().split(b"\r\n\r\n", 1)[0], re.M)
    except FileNotFoundError:
        return None
    return m.group(1).decode("latin-1") if m else None


def send_many(first, count):
    """count numbered messages over one SMTP connection."""
    with smtplib.SMTP("127.0.0.1", mp.E.port, timeout=60) as s:
        s.ehlo("client.test")
        for i in range(first, first + count):
            subject = "num %d%s" % (i, " tag" if i % 5 == 0 else "")
            s.sendmail("n@example.test", ["alice@example.test"],
                       ("From: <n@example.test>\r\nSubject: %s\r\n\r\nnumbered %d\r\n" % (subject, i)).encode())


class Load(unittest.TestCase):
    def test_ten_sessions_in_two_processes_file_while_the_deliverers_append(self):
        setup = Web(ms.PORTS[0])
        for name in ("keep", "sorted"):
            setup.post([("type", "mngfolder"), ("create", "1"), ("newfid", name)])
        setup.post([("type", "cond"), ("condadd", "1"), ("nsub", "tag"), ("nfolder", "sorted")])
        self.assertTrue(os.path.isfile(udir("sorted", "#mix")))
        setup.get("type=readfolder")     # makes the Trash
        folders = ("INBOX", "Trash", "keep", "sorted")
        sessions = [Web(ms.PORTS[k % 2]) for k in range(SESSIONS)]
        self.assertEqual(len({s.sid for s in sessions}), SESSIONS)
        removed = set()           # numbers the test took out of the Trash
        faults = []
        done = {"move": 0, "dele": 0, "cexe": 0, "purge": 0}
        lock = threading.Lock()

        def sender(k):
            try:
                n = TOTAL // SENDERS
                for first in range(k * n, (k + 1) * n, 50):
                    send_many(first, 50)
            except BaseException as e:  # noqa: BLE001
                faults.append("sender %d: %r" % (k, e))

        def check(what, head, body):
            bad = ms.whole(head, body)
            if bad:
                faults.append("%s: %s" % (what, bad))
            return not bad

        def worker(k, w):
            role = ("move", "dele", "cexe", "purge")[k % 4] if k < 8 else ("move", "dele")[k % 2]
            try:
                while not faults:
                    if stop.is_set():
                        return
                    if role == "purge":
                        uids, head, body = w.listed("Trash")
                        if not check("Trash list", head, body) or not uids:
                            continue
                        picks = uids[:7]
                        # what they are, read before they go (uids are never used again)
                        recs = {u: subject_of(udir("Trash"), u) for u in picks}
                        head, body = w.post([("type", "summary"), ("dele", "1"), ("fid", "Trash")] +
                                            [("markuid", str(u)) for u in picks])
                        if not check("purge", head, body):
                            return
                        left = {r[0] for r in records(udir("Trash"))[1:]}
                        with lock:
                            for u in picks:
                                m = NUM.match(recs.get(u) or "")
                                if u not in left and m:
                                    removed.add(int(m.group(1)))
                            done[role] += 1
                        continue
                    uids, head, body = w.listed("INBOX")
                    if not check("list", head, body):
                        return
                    if role == "cexe":
                        head, body = w.post([("type", "summary"), ("cexe", "1"), ("fid", "INBOX")])
                    else:
                        picks = uids[k % 3::4][:5]
                        if not picks:
                            continue
                        marks = [("markuid", str(u)) for u in picks]
                        if role == "move":
                            head, body = w.post([("type", "copy"), ("exec", "1"), ("move", "1"), ("fid", "INBOX"),
                                                 ("dstfid", "keep")] + marks)
                        else:
                            head, body = w.post([("type", "summary"), ("dele", "1"), ("fid", "INBOX")] + marks)
                    if not check(role, head, body):
                        return
                    with lock:
                        done[role] += 1
            except BaseException as e:  # noqa: BLE001
                faults.append("session %d (%s): %r" % (k, role, e))

        def placed(moving=True):
            return sum(len(numbers(udir(f), moving)) for f in folders) + len(removed)

        stop = threading.Event()
        senders = [threading.Thread(target=sender, args=(k,)) for k in range(SENDERS)]
        workers = [threading.Thread(target=worker, args=(k, w)) for k, w in enumerate(sessions)]
        for t in senders + workers:
            t.start()
        try:
            for t in senders:
                t.join()
            mp.E.wait(lambda: faults or placed() >= TOTAL, timeout=300, what="all numbered messages")
        finally:
            stop.set()
            for t in workers:
                t.join()
        self.assertEqual(faults, [])
        # nothing files any more; what the deliverers still hold arrives
        mp.E.wait(lambda: placed(False) >= TOTAL, timeout=300, what="every numbered message")
        for role, n in done.items():
            self.assertGreater(n, 0, role)
        where = {f: numbers(udir(f), False) for f in folders}
        everywhere = sorted(sum(where.values(), []) + sorted(removed))
        self.assertEqual(everywhere, list(range(TOTAL)), "each message in exactly one folder or removed")
        self.assertEqual([n for n in where["sorted"] if n % 5], [], "only tagged messages sorted")
        self.assertTrue(where["keep"] and where["Trash"] or removed)
        for f in folders:
            assert_sound(self, udir(f))
        for f in folders:
            self.assertEqual(sorted(r[0] for r in records(udir(f))[1:]),
                             sorted(int(n) for n in os.listdir(udir(f, "#msg"))), f)


class FullDisk(unittest.TestCase):
    def test_moves_into_a_full_folder_leave_every_message_listed_once(self):
        w = Web(ms.PORTS[0])
        body_of = lambda n: "full %d\r\n" % n + "x" * 5000 + "\r\n"   # noqa: E731 (two pages of tmpfs each)
        # tmpfs sizes in pages of 4 KB: the folder's index takes one, its
        # working copy one, each message two
        cases = []
        for pages in (4, 5, 7, 9, 10, 256):
            name = "tiny%d" % pages
            w.post([("type", "mngfolder"), ("create", "1"), ("newfid", name)])
            folder = udir(name)
            keep = os.path.join(mp.E.root, "keep-" + name)
            os.rename(folder, keep)
            os.mkdir(folder)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0770" % (4 * pages), "tmpfs", folder],
                           check=True)
            subprocess.run(["cp", "-a", keep + "/.", folder], check=True)
            cases.append((name, folder))
        try:
            for name, folder in cases:
                marker = "fill-%s" % name
                for n in range(4):
                    mp.E.send("f@example.test", ["alice@example.test"], body_of(n),
                              ["From: <f@example.test>", "Subject: %s %d" % (marker, n)])
                mp.E.wait(lambda: subjects(udir("INBOX")).count(None) == 0 and
                          sum(1 for s in subjects(udir("INBOX")) if s and s.startswith(marker)) == 4,
                          timeout=120, what="four messages for " + name)
                uids, _, _ = w.listed("INBOX")
                mine = [r[0] for r, s in zip(records(udir("INBOX"))[1:], subjects(udir("INBOX")))
                        if s and s.startswith(marker)]
                self.assertTrue(set(mine) <= set(uids), "the four are on the first page")
                head, body = w.post([("type", "copy"), ("exec", "1"), ("move", "1"), ("fid", "INBOX"),
                                     ("dstfid", name)] + [("markuid", str(u)) for u in mine])
                self.assertIsNone(ms.whole(head, body), name)
                inbox = [s for s in subjects(udir("INBOX")) if s and s.startswith(marker)]
                moved = [s for s in subjects(folder) if s and s.startswith(marker)]
                self.assertEqual(sorted(inbox + moved), ["%s %d" % (marker, n) for n in range(4)],
                                 "%s: each message once (inbox %s, moved %s)" % (name, inbox, moved))
                partial = mp.sjis("移動できなかったメッセージがあります")
                if inbox:
                    self.assertIn(partial, body, name)
                else:
                    self.assertNotIn(partial, body, name)
                listed, _, _ = w.listed("INBOX")
                self.assertEqual(sorted(u for u in listed if u in mine),
                                 sorted(r[0] for r, s in zip(records(udir("INBOX"))[1:], subjects(udir("INBOX")))
                                        if s in inbox), name)
                listed, _, page = w.listed(name)
                self.assertEqual(len(listed), len(moved), name)
                assert_sound(self, udir("INBOX"))
                assert_sound(self, folder)
                for u in os.listdir(os.path.join(folder, "#msg")):
                    self.assertIn(int(u), [r[0] for r in records(folder)[1:]], "%s: no file without its record" % name)
                cases_seen.append((name, len(moved)))
        finally:
            for name, folder in cases:
                subprocess.run(["umount", "-l", folder])
                os.rmdir(folder)
                os.rename(os.path.join(mp.E.root, "keep-" + name), folder)
        # the sizes give every outcome: nothing moved (a later copy and the
        # commit failed, or every copy fitted and the commit failed), some,
        # and everything moved
        counts = [n for _, n in cases_seen]
        self.assertIn(0, counts, cases_seen)
        self.assertTrue(any(0 < n < 4 for n in counts), cases_seen)
        self.assertEqual(counts[-1], 4, cases_seen)


cases_seen = []

PARTS = 10000
ROWS = 200              # rows of the read page's attachment listing


def webhostd_rss():
    """RSS in KB of the webhostd processes of the first launcher."""
    with open(os.path.join(mp.E.root, "launch.out")) as f:
        pids = {int(p) for p in re.findall(r"started webhostd pid (\d+)", f.read())}
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                total += int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        except FileNotFoundError:
            pass
    return total


class ManyParts(unittest.TestCase):
    def test_a_message_of_10000_parts_read_in_a_burst(self):
        marker = "parts-%d" % os.getpid()
        parts = [b"--b\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"]
        parts += [b"--b\r\nContent-Type: application/x-p; name=\"p%05d.bin\"\r\n\r\np%05d\r\n" % (i, i)
                  for i in range(1, PARTS)]
        body = b"".join(parts) + b"--b--\r\n"
        with smtplib.SMTP("127.0.0.1", mp.E.port, timeout=120) as s:
            s.sendmail("p@example.test", ["alice@example.test"],
                       b"From: <p@example.test>\r\nSubject: " + marker.encode() + b"\r\nMIME-Version: 1.0\r\n"
                       b"Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" + body)
        self.assertGreater(len(body), 600000)
        uid = mp.E.wait(lambda: next((r[0] for r, s in zip(records(udir("INBOX"))[1:], subjects(udir("INBOX")))
                                      if s == marker), None), timeout=120, what="the message of many parts")
        w = Web(ms.PORTS[0])
        read = "type=readmail&fid=INBOX&uid=%d&sid=1" % uid

        def rows(body):
            return re.findall(rb'&pid=%d\.(\d+)&rfc822=0' % uid, body)

        # a window of the listing, the page says so and links the next one;
        # the windows together reach every part, the last one downloads
        head, page = w.get(read)
        self.assertIsNone(ms.whole(head, page))
        self.assertLess(len(page), 200000)
        self.assertEqual(rows(page), [b"%d" % n for n in range(2, ROWS + 2)])
        self.assertIn(mp.sjis("添付 1～%d 件目を表示しています（全 %d 件）" % (ROWS, PARTS - 1)), page)
        self.assertIn(b'arow=%d" id="rowsnext"' % ROWS, page)
        self.assertNotIn(b'id="rowsprev"', page)
        head, page = w.get(read + "&arow=%d" % (PARTS - 1 - 40))
        self.assertEqual(rows(page), [b"%d" % n for n in range(PARTS - 39, PARTS + 1)])
        self.assertIn(b'id="rowsprev"', page)
        self.assertNotIn(b'id="rowsnext"', page)
        head, _ = w.get(read + "&pid=%d.%d&rfc822=0&atyp=application/x-p&anme=last" % (uid, PARTS))
        m = re.search(r"Location: \S*(/webmail/tmp/\S+)", head)
        self.assertTrue(m, head)
        got = ms.request(ms.PORTS[0], ("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (m.group(1), mp.HOST)).encode())
        self.assertTrue(got.endswith(b"\r\n\r\np%05d\r\n" % (PARTS - 1)), got[-200:])

        # 40 reads at once, three times; memory afterwards back where it was
        def burst():
            faults = []

            def reader():
                try:
                    h, b = w.get(read)
                    if ms.whole(h, b) or len(rows(b)) != ROWS:
                        faults.append(h.split("\r\n")[0])
                except BaseException as e:  # noqa: BLE001
                    faults.append(repr(e))
            ts = [threading.Thread(target=reader) for _ in range(40)]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
            self.assertEqual(faults, [])
        before = webhostd_rss()
        for _ in range(3):
            burst()
        # the last connections end (and give their memory back) a moment
        # after their answers
        seen = []
        try:
            mp.E.wait(lambda: seen.append(webhostd_rss()) or seen[-1] < before + 16 * 1024, timeout=60,
                      what="webhostd's memory back where it was")
        finally:
            print("many parts: webhostd rss %d kB before the bursts, %d kB after them" % (before, seen[-1]),
                  file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
