"""End-to-end tests of the webmail with many sessions and many messages,
on the environment of test_mailpane.py (receiver, deliverers and one
webhostd by the launcher) plus a second webhostd started by a launcher of
its own: the two processes share the suite root, the session files and
alice's INBOX.

- Paging: 45 messages make three pages of 20; a probe template shows the
  list's page values (paging links, counts, rows) on pages 1, 2 and 3.
- Load: 10 logged-in sessions on each webhostd list and read while the
  deliverer appends to the same INBOX; every page comes whole and agrees
  with the message files, every seen mark reaches #mix, the index stays
  valid and every message is listed by both processes.

    test_mailpane_sessions.py INBOUNDD DELIVERD LAUNCHER MCMD PWFORM TESTMOD WEBHOSTD MAILPANE.SO NODE-PREFIX
"""
import os
import re
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_mailpane as mp  # noqa: E402  (takes its arguments from sys.argv)
from web_env import free_port, request  # noqa: E402

SESSIONS = 10          # per webhostd process
LOAD_MESSAGES = 60     # appended while the sessions run
PAGE = 20              # rows of a list page without a smry setting
LAUNCH2 = None
PORTS = []


def setUpModule():
    global LAUNCH2
    mp.setUpModule()
    E = mp.E
    try:
        port2 = free_port()
        conf = os.path.join(E.root, "launch2.conf")
        with open(conf, "w") as f:
            f.write("address = 127.0.0.1\nstop_timeout = 5\n[webhostd]\nprogram = %s\nport = %d\n"
                    % (mp.WEBHOSTD, port2))
        # Processes on one listener take turns through the accept lock in
        # the root's /tmp; this one has a listener of its own, so it gets a
        # lock of its own (a mount namespace with its own /tmp below the
        # root), or the idle holder of the lock would keep the other from
        # accepting.
        own_tmp, root_tmp = os.path.join(E.root, "tmp2"), os.path.join(E.root, "tmp")
        for d in (own_tmp, root_tmp):
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(E.root, "launch2.out"), "w") as out:
            LAUNCH2 = subprocess.Popen(["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$2" && exec "$3" "$4"',
                                        "sh", own_tmp, root_tmp, mp.LAUNCHER, conf],
                                       stdout=out, stderr=subprocess.STDOUT, env=E.env)
        E.wait(lambda: E.log().count("num=708: webhostd service started") >= 2, what="second webhostd")
        PORTS[:] = [E.http, port2]
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    if LAUNCH2 is not None:
        LAUNCH2.terminate()
        LAUNCH2.wait(timeout=30)
    mp.tearDownModule()


def call(port, query, sid=None, method="GET", body=b""):
    """One request to the webhostd on port: (status line and header, body)."""
    head = "%s %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Mozilla/5.0\r\n" % (
        method, mp.MOD + ("?" + query if query else ""), mp.HOST)
    if sid:
        head += "Cookie: pwMR=%s\r\n" % sid
    if method == "POST":
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(body)
    return mp.split(request(port, head.encode("latin-1") + b"\r\n" + body, timeout=120))


def login_at(port):
    head, _ = call(port, "", method="POST",
                   body=("type=login&name=alice%%40example.test&passwd=%s" % mp.PASSWORD).encode())
    m = re.search(r"pwMR=([0-9a-fA-F]{14})", head)
    assert m, head
    return m.group(1)


def whole(head, body):
    """What is wrong with a page, or None: the status and the closing tag."""
    if not re.match(r"HTTP/1\.[01] 200 ", head):
        return head.split("\r\n")[0]
    if not body.rstrip().endswith(b"</HTML>"):
        return "cut page: ...%r" % body[-80:]
    return None


def subject_number(text):
    m = re.findall(rb"load-(\d{3})-x", text)
    return m


def mix_valid(records):
    """The INBOX index as Python reads it: header, ascending uids below the
    next uid."""
    head, rows = records[0], records[1:]
    uids = [r[0] for r in rows]
    return head[2] == len(records) and uids == sorted(set(uids)) and all(0 < u < head[0] for u in uids)


class Many(unittest.TestCase):
    def test_1_paging_of_45_messages(self):
        E = mp.E
        for k in range(45 - E.count("alice")):
            E.send("s@example.test", ["alice@example.test"], "page body %d\r\n" % k, ["Subject: page %d" % k])
        E.wait(lambda: E.count("alice") == 45, what="45 messages")
        tmpl = os.path.join(E.root, "opt/valmora/mail/httpd-root/webmail/html/summary.html")
        with open(tmpl, "rb") as f:
            real = f.read()
        # The runtime joins the passes of a repeated block without line
        # breaks: every value is framed by bars.
        probe = ("<REP>\r\n|link &&rs-sidlist;|\r\n</REP>\r\n"
                 "|total &&rs-total; recent &&rs-recent; unseen &&rs-unseen;|\r\n"
                 "<REP>\r\n|row &&rs-mid; &&rs-uid; &&rs-sid; &&rs-seen; &&rs-fid16;|\r\n</REP>\r\n")
        with open(tmpl, "wb") as f:
            f.write(probe.encode())
        try:
            sid, _ = mp.login()
            recs = E.mix("alice")
            uid_at = [r[0] for r in recs]   # uid_at[mid]
            fid16 = "%49%4E%42%4F%58"
            for page, recent in ((1, 45), (2, 0), (3, 0)):
                head, body = mp.page("type=summary&read=&fid=INBOX&sid=%d" % page, sid)
                text = body.decode("cp932")
                links = re.findall(r"\|link ([^|]*)\|", text)
                self.assertEqual(links[0], "PAGE: %d/3" % page)
                targets = [int(t) for t in re.findall(r"fid=%s&sid=(\d+)\"" % re.escape(fid16), text)]
                self.assertEqual(targets, {1: [2, 3], 2: [1, 1, 3, 3], 3: [1, 2]}[page], page)
                self.assertIn("|total 45 recent %d unseen 45|" % recent, text)
                rows = re.findall(r"\|row (\d+) (\d+) (\d+) (\d) ([^|]+)\|", text)
                first = 45 - (page - 1) * PAGE
                want = [(str(mid), str(uid_at[mid]), str(page), "0", fid16)
                        for mid in range(first, max(first - PAGE, 0), -1)]
                self.assertEqual(rows, want, page)
        finally:
            with open(tmpl, "wb") as f:
                f.write(real)

    def test_2_twenty_sessions_in_two_processes(self):
        E = mp.E
        start = E.count("alice")
        sessions = [(port, login_at(port)) for port in PORTS for _ in range(SESSIONS)]
        self.assertEqual(len(set(s for _, s in sessions)), 2 * SESSIONS)
        files = {}                # uid -> message bytes, read once
        files_lock = threading.Lock()
        sent_all = threading.Event()
        faults, read_uids = [], set()

        def file_of(uid):
            with files_lock:
                if uid not in files:
                    with open(os.path.join(E.inbox("alice"), "#msg", str(uid)), "rb") as f:
                        files[uid] = f.read()
                return files[uid]

        def deliverer():
            try:
                for n in range(LOAD_MESSAGES):
                    E.send("s@example.test", ["alice@example.test"], "body of %03d\r\n" % n,
                           ["From: s@example.test", "Subject: load-%03d-x" % n])
            except BaseException as e:
                faults.append("send: %r" % e)
            finally:
                sent_all.set()

        def session(k, port, sid):
            last_total, rounds = 0, 0
            try:
                while rounds < 5 or not sent_all.is_set():
                    rounds += 1
                    head, body = call(port, "type=summary&read=&fid=INBOX", sid)
                    bad = whole(head, body)
                    if bad:
                        faults.append("list %d: %s" % (k, bad))
                        return
                    total = int(re.search(mp.sjis("全") + rb"(\d+)", body).group(1))
                    rows = re.findall(rb'data-uid="(\d+)".*?class="subject"><A [^>]*>([^<]*)</A>', body, re.S)
                    uids = [int(u) for u, _ in rows]
                    if total < last_total or len(rows) != min(total, PAGE) or uids != sorted(uids, reverse=True):
                        faults.append("list %d: total %d after %d, rows %s" % (k, total, last_total, uids))
                        return
                    last_total = total
                    for uid, subject in rows:
                        got = subject_number(subject)
                        if got != subject_number(file_of(int(uid)).split(b"\r\n\r\n")[0]):
                            faults.append("list %d: uid %s shows %r" % (k, uid, subject))
                            return
                    # read the newest message of this round and one older
                    for uid in {uids[0], uids[(k + rounds) % len(uids)]}:
                        head, body = call(port, "type=readmail&fid=INBOX&uid=%d&sid=1" % uid, sid)
                        bad = whole(head, body)
                        want = file_of(uid)
                        if bad or (subject_number(want) and
                                   subject_number(body) != subject_number(want.split(b"\r\n\r\n")[0]) or
                                   subject_number(want) and
                                   b"body of " + subject_number(want)[0] not in body):
                            faults.append("read %d uid %d: %s" % (k, uid, bad or "wrong message"))
                            return
                        with files_lock:
                            read_uids.add(uid)
            except BaseException as e:
                faults.append("session %d: %r" % (k, e))

        threads = [threading.Thread(target=deliverer)]
        threads += [threading.Thread(target=session, args=(k, p, s)) for k, (p, s) in enumerate(sessions)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(faults, [])
        E.wait(lambda: E.count("alice") == start + LOAD_MESSAGES, what="load deliveries")
        readers = set(re.findall(r"webhostd\[(\d+)\] .*type=readmail&fid=INBOX&uid=\d+&sid=1 \d+ 200", E.log()))
        self.assertEqual(len(readers), 2, "both processes answered")
        self.assertGreaterEqual(len(read_uids), 2 * SESSIONS)

        # The index: valid, every message in it once, every read seen, no
        # working copy left.
        recs = E.mix("alice")
        self.assertTrue(mix_valid(recs), recs[:3])
        self.assertEqual(sorted(r[0] for r in recs[1:]), sorted(E.messages("alice")))
        flags = {r[0]: r[1] for r in recs[1:]}
        self.assertEqual([u for u in sorted(read_uids) if not flags[u] & 0x1], [], "seen marks kept")
        self.assertFalse(any(os.path.exists(os.path.join(E.inbox("alice"), "#mix" + s)) for s in (".new", ".old")))

        # Each process lists every message with the other's seen marks.
        conf = os.path.join(E.userdir("alice"), "#web/#conf/smry")
        with open(conf, "w") as f:
            f.write("200")
        try:
            for port, sid in (sessions[0], sessions[-1]):
                head, body = call(port, "type=summary&read=&fid=INBOX", sid)
                self.assertIsNone(whole(head, body))
                shown = {int(u): int(s) for u, s in
                         re.findall(rb'data-uid="(\d+)" data-mid="\d+" data-seen="(\d)"', body)}
                self.assertEqual(shown, {u: f & 0x1 for u, f in flags.items()}, port)
        finally:
            os.unlink(conf)


if __name__ == "__main__":
    unittest.main(verbosity=2)
