"""Crash loop of the mail path: client sessions send numbered messages (to
local users, an alias of a local and a remote address, the remote peer and
an unknown user) while a driver kills a random daemon with SIGKILL at random
moments and the launcher starts it again, or starts a second mq-retryd cold
(its start-up clean-up) for a moment.  Then the load stops, retry passes
run until the queue is empty, and the outcome is checked:

- every message whose 250 a client saw is in each mailbox and at the peer
  it was meant for (a bounce at the peer for the unknown user); one whose
  250 the client missed arrives once or not at all;
- a second copy only where a deliverer died owning that queue entry after
  it had logged the first copy ("stat=Sent", or the failure a notice was
  made for, with its pid) -- at each kill the queue (qrcv) is listed once
  the process is gone;
- every INBOX index valid, no queue file or working copy left (qrcv.tmp
  after a closing cold start), every deliverer still delivering.

Messages map to their queue names by the Received line of their copies.

Prints a report (messages, kills per daemon, duplicates, the longest time
from a first copy to the kill that repeated it); exit status 1 on a failed
check.  Runs in network and mount namespaces of its own:

    unshare -n -m crash_loop.py [--seconds 60] [--seed 1] [--clients 4] \\
        INBOUNDD RETRYD DELIVERD LAUNCHER MCMD PWFORM TESTMOD
"""
import argparse
import email
import email.policy
import email.utils
import json
import os
import random
import re
import shutil
import smtplib
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mailpath_env import MailpathEnv, namespace_setup  # noqa: E402

SENDER = "load@remote.test"
# Recipient sets of the messages; "team" is carol plus team-out@remote.test.
PLANS = [["alice"], ["bob"], ["alice", "bob"], ["team"], ["p1@remote.test"],
         ["bob", "p2@remote.test"], ["nosuch"], ["alice", "nosuch"]]
ALIASES = {"team": ["carol", "team-out@remote.test"]}
LOCAL = ("alice", "bob", "carol")
BOUNCE = "bounce"            # the copy a message to the unknown user brings back
MSGID = re.compile(r"<crash-(\d+)\.")
RECEIVED_ID = re.compile(r"\bid (\d{17}\.\d+)")   # the queue name in our Received line
COLD = "mq-retryd cold start"
PEER_LAG = 5.0               # how long after a kill the peer may still commit the copy


def address(r):
    return r if "@" in r else r + "@example.test"


def destinations(plan):
    """Where the copies of a message go: local user names, peer addresses,
    BOUNCE."""
    out = set()
    for r in plan:
        for x in ALIASES.get(r, [r]):
            out.add(BOUNCE if x == "nosuch" else x)
    return out


class Run:
    def __init__(self, env, seed, seconds, clients, pause):
        self.pause = pause
        self.env = env
        self.rnd = random.Random(seed)
        self.seconds = seconds
        self.clients = clients
        self.sent = {}          # n -> (plan, accepted)
        self.kills = []         # {title, pid, t, qrcv}
        self.received = {}      # n -> queue name, from the Received line of a copy
        self.lock = threading.Lock()
        self.stop = threading.Event()

    # --- load ------------------------------------------------------------
    def client(self, k):
        rnd = random.Random(self.rnd.random())
        i = 0
        while not self.stop.is_set():
            n = k * 1000000 + i
            i += 1
            plan = rnd.choice(PLANS)
            msg = ("From: <%s>\r\nSubject: crash %d\r\nDate: %s\r\nMessage-Id: <crash-%d.%d@client.test>\r\n\r\n"
                   "message %d\r\n" % (SENDER, n, email.utils.formatdate(), n, os.getpid(), n)).encode()
            accepted = False
            try:
                with smtplib.SMTP("127.0.0.1", self.env.port, timeout=30) as s:
                    s.ehlo("client.test")
                    s.sendmail(SENDER, [address(r) for r in plan], msg)
                    accepted = True
            except (OSError, smtplib.SMTPException):
                time.sleep(0.05)
            with self.lock:
                self.sent[n] = (plan, accepted)
            time.sleep(rnd.uniform(0, 2 * self.pause))

    def driver(self, titles):
        while not self.stop.is_set():
            time.sleep(self.rnd.uniform(0.2, 1.5))
            title = self.rnd.choice(titles)
            if title == COLD:
                # a second mq-retryd started cold cleans up while all work
                t = time.time()
                self.env.cold_retryd()
                self.kills.append({"title": title, "pid": 0, "t": t, "qrcv": set()})
                continue
            pid = self.env.live_pids().get(title)
            if pid is None:
                continue
            t = time.time()
            os.kill(pid, 9)
            self.env.wait(lambda: self.env.gone(pid), what="the end of %s" % title)
            qrcv = set(os.listdir(self.env.queue("qrcv")))
            self.kills.append({"title": title, "pid": pid, "t": t, "qrcv": qrcv})
            self.env.wait(lambda: self.env.live_pids().get(title) not in (None, pid),
                          what="%s started again" % title)

    def load(self):
        titles = ["smtp-inboundd", "mq-retryd", COLD] + ["mq-deliverd[%d]" % k for k in range(self.env.deliverers)]
        threads = [threading.Thread(target=self.client, args=(k,)) for k in range(self.clients)]
        threads.append(threading.Thread(target=self.driver, args=(titles,)))
        for t in threads:
            t.start()
        time.sleep(self.seconds)
        self.stop.set()
        for t in threads:
            t.join()

    def queue_listing(self):
        return [sorted(os.listdir(self.env.queue(sub))) for sub in ("qrcv", "qsnd")]

    def drain(self, timeout=180):
        """Retry passes until qrcv and qsnd are empty.  Each pass hands every
        queued name off again, so the next one waits until the deliverers
        have stopped making progress on the last (the queue unchanged for 5
        s): passes piled on a large backlog only repeat work.  The time
        allowed grows with the backlog a long run leaves."""
        deadline = time.time() + timeout
        while not self.env.queue_empty():
            if time.time() > deadline:
                return False
            self.env.retry_pass()
            last, still = None, time.time()
            while time.time() < deadline and not self.env.queue_empty():
                now = self.queue_listing()
                if now != last:
                    last, still = now, time.time()
                elif time.time() - still >= 5:
                    break
                time.sleep(0.2)
        return True

    # --- what arrived ----------------------------------------------------
    def copies(self):
        """(n, destination) -> copies, each {"q": the queue entry it came
        from when the copy names it (a bounce), "t": when it was committed
        (the peer's file) or None}.  Mailbox copies count only when the
        index names them."""
        got = {}
        for user in LOCAL:
            for rec in self.env.mix(user)[1:]:
                with open(os.path.join(self.env.inbox(user), "#msg", str(rec[0])), "rb") as f:
                    m = email.message_from_bytes(f.read())
                hit = MSGID.search(m.get("Message-Id", ""))
                self.note_received(hit, m)
                if hit:
                    got.setdefault((int(hit.group(1)), user), []).append({"q": None, "t": None})
        for path in sorted(os.listdir(self.env.peer_dir)):
            if not path.endswith(".json"):
                continue
            path = os.path.join(self.env.peer_dir, path)
            with open(path) as f:
                rec = json.load(f)
            t = os.stat(path).st_mtime
            m = email.message_from_string(rec["data"], policy=email.policy.compat32)
            own = m.get("Message-Id", "")
            hit = MSGID.search(own)
            self.note_received(hit, m)
            if hit:
                for r in rec["rcpts"]:
                    got.setdefault((int(hit.group(1)), r.lower()), []).append({"q": None, "t": t})
                continue
            hit = MSGID.search(rec["data"])
            q = re.search(r"<(\d{17}\.\d+)@", own)
            if hit and rec["from"] in ("", "<>") and SENDER in rec["rcpts"]:
                got.setdefault((int(hit.group(1)), BOUNCE), []).append({"q": q.group(1) if q else None, "t": t})
        return got

    def note_received(self, hit, m):
        """Keeps the queue name a copy's first Received line names."""
        if hit is None:
            return
        for value in m.get_all("Received") or []:
            q = RECEIVED_ID.search(str(value))
            if q:
                self.received.setdefault(int(hit.group(1)), q.group(1))
                return

    def qnames(self, log):
        """n -> queue name the receiver gave it: the Received line of its
        copies, else the receiver's log line."""
        out = {}
        for m in re.finditer(r"smtp-inboundd\[\d+\] .*?: (\d{17}\.\d+): from=.*msgid=<crash-(\d+)\.", log):
            out[int(m.group(2))] = m.group(1)
        out.update(self.received)
        return out

    @staticmethod
    def logged(log, q, rcpt, want):
        """(pid, time) of each deliverer line for entry q and rcpt holding want."""
        pat = re.compile(r"^(\S+ \S+) mq-deliverd\[(\d+)\] [^\n]*?: %s: to=<%s>, [^\n]*%s" % (
            re.escape(q), re.escape(rcpt), re.escape(want)), re.M)
        return [(int(m.group(2)), time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")))
                for m in pat.finditer(log)]

    def explain(self, log, q, rcpt, want, copies):
        """Accounts for all but one of the copies that came from entry q:
        each other copy must come from a deliverer killed while it owned q
        (q listed in qrcv at the kill) after the copy was committed -- by
        its own log line ("first copy logged") or, when no line names the
        copy, by the peer's time of it ("committed, not yet logged": a
        deliverer logs a remote copy only after QUIT, a local one after the
        index commit).  Returns (unexplained copies, [(kind, seconds from
        the copy to the kill)])."""
        lines = self.logged(log, q, rcpt, want)
        kills = [k for k in self.kills if k["title"].startswith("mq-deliverd") and q in k["qrcv"]]
        used, found = set(), []
        for pid, t in lines:
            k = next((k for k in kills if k["pid"] == pid and id(k) not in used), None)
            if k is not None:
                used.add(id(k))
                found.append(("first copy logged", k["t"] - t))
        unlogged = sorted((c["t"] or 0) for c in copies)[:max(len(copies) - len(lines), 0)]
        # A deliverer killed after its final dot leaves the peer to commit the
        # copy on its own: the peer's file may come after the kill by as long
        # as the peer waits for the processor, which a busy machine stretches
        # to seconds.  Each kill still explains one copy at most.
        for t in unlogged:
            k = next((k for k in kills if id(k) not in used and (t == 0 or t <= k["t"] + PEER_LAG)), None)
            if k is not None:
                used.add(id(k))
                found.append(("committed, not yet logged", k["t"] - t if t else None))
        return max(len(copies) - 1 - len(found), 0), found

    def check(self):
        failures = []
        log = self.env.log()
        got = self.copies()
        names = self.qnames(log)
        dups, kinds, longest = 0, {}, 0.0
        for n, (plan, accepted) in sorted(self.sent.items()):
            for dest in destinations(plan):
                c = got.get((n, dest), [])
                if accepted and not c:
                    failures.append("lost: message %d to %s" % (n, dest))
                if len(c) < 2:
                    continue
                dups += len(c) - 1
                q = names.get(n)
                if dest != BOUNCE:
                    left, found = self.explain(log, q, address(dest), "stat=Sent", c) if q else (len(c) - 1, [])
                else:
                    # Copies of one bounce entry, then one bounce entry per
                    # run of the message that made one.
                    left, found = 0, []
                    groups = {}
                    for x in c:
                        groups.setdefault(x["q"], []).append(x)
                    for bq, cs in groups.items():
                        l, f = self.explain(log, bq, SENDER, "stat=Sent", cs) if bq else (len(cs) - 1, [])
                        left += l
                        found += f
                    if len(groups) > 1:
                        l, f = self.explain(log, q, "nosuch@example.test", "User unknown",
                                            [{"t": None}] * len(groups)) if q else (len(groups) - 1, [])
                        left += l
                        found += f
                for kind, secs in found:
                    kinds[kind] = kinds.get(kind, 0) + 1
                    if secs is not None:
                        longest = max(longest, secs)
                if left:
                    trail = "".join("\n    " + l for l in log.splitlines() if q and q in l and "fac=9" not in l)
                    trail += "".join("\n    kill %s pid %d at %s, entry %s" % (
                        k["title"], k["pid"], time.strftime("%H:%M:%S", time.localtime(k["t"])),
                        "listed" if q in k["qrcv"] else "not listed")
                        for k in self.kills if k["title"].startswith("mq-deliverd"))
                    failures.append("duplicate outside the window: message %d to %s (%d copies, queue %s)%s"
                                    % (n, dest, len(c), q, trail))
        return failures, dups, kinds, longest

    def check_files(self):
        failures = []
        for user in LOCAL:
            recs = self.env.mix(user)
            if not recs:
                continue
            uids = [r[0] for r in recs[1:]]
            if uids != sorted(set(uids)) or (uids and (uids[0] <= 0 or recs[0][0] <= uids[-1])):
                failures.append("%s: index uids not ascending below the next uid: %s" % (user, recs[0]))
            for uid, flags, hsize, size in recs[1:]:
                p = os.path.join(self.env.inbox(user), "#msg", str(uid))
                if not os.path.exists(p) or os.path.getsize(p) != size:
                    failures.append("%s: index record %d does not match its file" % (user, uid))
        for top, dirs, files in os.walk(os.path.join(self.env.root, "home/mail")):
            for f in files:
                if f.endswith((".new", ".old")):
                    failures.append("working copy left: " + os.path.join(top, f))
        for sub in ("qrcv", "qrcv.tmp", "qsnd", "qsnd.tmp"):
            left = [n for n in os.listdir(self.env.queue(sub)) if not n.startswith((".", "#"))]
            if left:
                failures.append("left in %s: %s" % (sub, left[:10]))
        return failures

    def receipts_left(self):
        """Receipts a killed receiver left half written in qrcv.tmp (never
        answered with 250): a restarted mq-retryd runs in reload mode and
        leaves them to the next cold start."""
        return [n for n in os.listdir(self.env.queue("qrcv.tmp")) if not n.startswith((".", "#"))]

    def probe(self):
        """Every deliverer still delivers: probes to bob until each running
        deliverer has logged one."""
        pids = {p for t, p in self.env.live_pids().items() if t.startswith("mq-deliverd")}
        seen = set()
        for i in range(8 * len(pids)):
            n = 9000000 + i
            msg = ("From: <%s>\r\nSubject: probe\r\nMessage-Id: <crash-%d.%d@client.test>\r\n\r\nprobe\r\n"
                   % (SENDER, n, os.getpid())).encode()
            with smtplib.SMTP("127.0.0.1", self.env.port, timeout=30) as s:
                s.sendmail(SENDER, ["bob@example.test"], msg)
            self.sent[n] = (["bob"], True)
            self.env.wait(self.env.queue_empty, timeout=30, what="the probe's delivery")
            for p in pids:
                if re.search(r"mq-deliverd\[%d\] .*to=<bob@example.test>.*stat=Sent" % p, self.env.log()):
                    seen.add(p)
            if seen == pids:
                return []
        return ["deliverer stalled: %s" % sorted(pids - seen)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--clients", type=int, default=3)
    ap.add_argument("--pause", type=float, default=0.05, help="mean seconds between a client's messages")
    ap.add_argument("--deliverers", type=int, default=2)
    ap.add_argument("--keep", help="folder to copy the log, the launcher's output and the peer's mail into")
    ap.add_argument("daemons", nargs=7)
    a = ap.parse_args()
    namespace_setup()
    env = MailpathEnv(*[os.path.abspath(d) for d in a.daemons], deliverers=a.deliverers)
    try:
        env.add_users(LOCAL, [("postmaster", "alice"), ("team", ", ".join(address(x) for x in ALIASES["team"]))])
        env.add_rule(1, "remote.test", ssl=True)
        os.umask(0o022)
        env.start()
        run = Run(env, a.seed, a.seconds, a.clients, a.pause)
        t0 = time.time()
        run.load()
        drained = run.drain(max(180, a.seconds))
        failures = [] if drained else ["queue not empty after the retry passes: qrcv %s qsnd %s" % (
            os.listdir(env.queue("qrcv"))[:10], os.listdir(env.queue("qsnd"))[:10])]
        if drained:
            failures += run.probe()
        lost_dup, dups, kinds, longest = run.check()
        # What a killed receiver left in qrcv.tmp goes at the next cold start.
        receipts = len(run.receipts_left())
        env.cold_retryd(cleaned=lambda: not os.listdir(env.queue("qrcv.tmp")))
        failures += lost_dup + run.check_files()
        kills = {}
        for k in run.kills:
            kind = k["title"].split("[")[0]
            kills[kind] = kills.get(kind, 0) + 1
        accepted = sum(1 for p, ok in run.sent.values() if ok)
        print("crash loop: seed %d, %.0f s of load, %.0f s in all" % (a.seed, a.seconds, time.time() - t0))
        print("  messages   %d sent, %d accepted" % (len(run.sent), accepted))
        print("  kills      " + ", ".join("%s %d" % kv for kv in sorted(kills.items())))
        print("  duplicates %d (%s; longest from a first copy to the kill that repeated it: %.1f s)"
              % (dups, ", ".join("%s %d" % kv for kv in sorted(kinds.items())) or "none", longest))
        for f in failures[:50]:
            print("FAIL " + f)
        if failures:
            print(env.log()[-6000:])
        print("  receipts a killed receiver left in qrcv.tmp: %d (removed by the closing cold start)" % receipts)
        short = [k for k in ("smtp-inboundd", "mq-retryd", "mq-deliverd") if kills.get(k, 0) < 2]
        if short:
            print("note: fewer than two kills of " + ", ".join(short))
        if a.keep:
            os.makedirs(a.keep, exist_ok=True)
            for src in ("opt/valmora/mail/log", "launch.out", "peer"):
                p = os.path.join(env.root, src)
                (shutil.copytree if os.path.isdir(p) else shutil.copy)(p, os.path.join(a.keep, os.path.basename(p)))
            with open(os.path.join(a.keep, "kills.json"), "w") as f:
                json.dump([dict(k, qrcv=sorted(k["qrcv"])) for k in run.kills], f)
        return 1 if failures else 0
    finally:
        env.close()


if __name__ == "__main__":
    sys.exit(main())
