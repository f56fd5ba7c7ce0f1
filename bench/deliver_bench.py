#!/usr/bin/env python3
"""Delivery benchmark: the whole mail path (smtp-inboundd, mq-deliverd into
an INBOX) against a private Postfix delivering into a Maildir on the same
machine, same driver, interleaved rounds.

For 1, 20 and 100 parallel sessions smtp-source sends 2000 messages of
5120 bytes to one local user, a connection per message.  Each of our runs
delivers to a user of its own (bench1, bench2, ...: all made before the
daemons start), so every run starts with an empty INBOX, as Postfix's
Maildir costs the same whatever it holds.  Figures per concurrency
(medians over the rounds, noise is +-20-30 %):
  delivered msg/s  2000 / time from the start until the INBOX index (the
                   Maildir for Postfix) holds all 2000 and the queue is empty
  accepted msg/s   2000 / time smtp-source ran
  CPU ms/msg       user+system time of the whole process tree per message
                   (ours also split: the receiver, the deliverers)
and the ratio of the delivered rates.  One more figure of ours per round:
20 sessions into an INBOX that already holds 20,000 messages (made directly
on disk before the run), the cost of the index format.  Outside the timed
runs: fsyncs per message (strace -f -c on every process of each tree; ours
split by daemon) and
mq-deliverd's peak RSS; --long N sends N more messages to one user once at
the end and reports the deliverers' RSS (VmHWM and VmRSS) after 10 % and
at the end.

Our suite: tests/mailpath (launcher, slapd, cache, receiver, retry daemon,
2 deliverers), in network and mount namespaces of its own (the script
re-runs itself under unshare).  Postfix: config, queue, data and Maildir
spool in a temporary folder, listening on 127.0.0.1 only, mynetworks
127.0.0.0/8, mydestination the test domain, local delivery as the existing
user nobody into "spool/" (Maildir), default transport discard, its own
maillog_file (no syslog), chroot off; started and stopped with
`postfix -c DIR` under `script` (it prints only to a tty).  Debian's own
instance stays unconfigured.  Queues are never emptied between runs.

    bench/deliver_bench.py [BUILD] [--rounds 9] [--count 2000] [--long 0] [--full 20000]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SRC, "tests/mailpath"))

SIZE = 5120
USER = "bench"
BIG = 20000         # messages already in the INBOX of the extra figure
CONCURRENCY = (1, 20, 100)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def tree(root):
    """root and every process below it."""
    kids = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/stat" % p) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(p))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += kids.get(p, [])
    return out


def proc_cpu(pid):
    """Seconds of CPU one process has used (its threads included)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            v = f.read().rsplit(")", 1)[1].split()
        return (int(v[11]) + int(v[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return 0


def tree_cpu(root):
    """Seconds of CPU used by root's tree: the live processes plus what
    ended children left in their parents' counters."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for p in tree(root):
        try:
            with open("/proc/%d/stat" % p) as f:
                v = f.read().rsplit(")", 1)[1].split()
            total += int(v[11]) + int(v[12]) + int(v[13]) + int(v[14])
        except (OSError, ValueError, IndexError):
            pass
    return total / tick


def smtp_source(port, sessions, count, rcpt):
    t0 = time.time()
    subprocess.run(["/usr/sbin/smtp-source", "-s", str(sessions), "-m", str(count), "-l", str(SIZE),
                    "-f", "sender@remote.test", "-t", rcpt, "127.0.0.1:%d" % port],
                   check=True, capture_output=True)
    return time.time() - t0


def fsyncs(groups, run):
    """fsync-family calls of each group of processes (and their children)
    while run() runs: {group: count}."""
    outs, tracers = {}, []
    for name, pids in groups.items():
        if not pids:
            continue
        outs[name] = tempfile.mktemp(prefix="strace.")
        args = ["strace", "-f", "-c", "-o", outs[name], "-e", "trace=fsync,fdatasync,sync_file_range,syncfs"]
        for p in pids:
            args += ["-p", str(p)]
        tracers.append(subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(1)
    run()
    time.sleep(0.5)
    for st in tracers:
        st.terminate()
        st.wait()
    counts = {}
    for name, out in outs.items():
        n = 0
        with open(out) as f:
            for line in f:
                m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(fsync|fdatasync|sync_file_range|syncfs)$",
                             line)
                if m:
                    n += int(m.group(1))
        os.unlink(out)
        counts[name] = n
    return counts


class Ours:
    name = "valmora"

    def __init__(self, build, users):
        from mailpath_env import MailpathEnv, namespace_setup
        namespace_setup()
        b = os.path.abspath(build)

        def one(name):
            r = subprocess.run(["find", b, "-name", name, "-type", "f"], capture_output=True, text=True)
            return r.stdout.split()[0]
        self.env = MailpathEnv(os.path.join(b, "smtpd/smtp-inboundd"), os.path.join(b, "smtpd/retry/mq-retryd"),
                               os.path.join(b, "smtpd/deliver/mq-deliverd"),
                               os.path.join(b, "platform/launcher/svc-launcher"), one("valmora-mcmd"),
                               one("pwform"), one("mailmod_test.so"))
        self.users = [USER + str(i) for i in range(1, users + 1)]
        self.env.add_users(["alice"] + self.users, [("postmaster", "alice")])
        os.umask(0o022)
        self.port = self.env.start()

    def next_user(self):
        """The next run goes to a user whose INBOX is still empty."""
        self.user = self.users.pop(0)
        self.rcpt = self.user + "@example.test"
        return self.user

    def prefill(self, count):
        """The INBOX of the next user made on disk holding count messages
        of SIZE bytes (links of one file), as the deliverer would have left
        it."""
        folder = self.env.inbox(self.user)
        os.makedirs(os.path.join(folder, "#msg"), mode=0o770)
        head = b"From: sender@remote.test\r\nTo: %s\r\nSubject: old\r\n\r\n" % self.rcpt.encode()
        body = (b"x" * 76 + b"\r\n") * ((SIZE - len(head)) // 78 + 1)
        text = (head + body)[:SIZE]
        first = os.path.join(folder, "#msg", "1")
        with open(first, "wb") as f:
            f.write(text)
        for uid in range(2, count + 1):
            os.link(first, os.path.join(folder, "#msg", str(uid)))
        recs = [struct.pack("=IIII", count + 1, int(time.time()), count + 1, 0)]
        recs += [struct.pack("=IIII", uid, 0, len(head), len(text)) for uid in range(1, count + 1)]
        with open(os.path.join(folder, "#mix"), "wb") as f:
            f.write(b"".join(recs))
            os.fsync(f.fileno())

    def delivered(self):
        # Polled often: the size of the index, read without its lock (the
        # index only grows, and reaches a size only once written that far).
        try:
            return max(os.stat(os.path.join(self.env.inbox(self.user), "#mix")).st_size // 16 - 1, 0)
        except FileNotFoundError:
            return 0

    def idle(self):
        return self.env.queue_empty()

    def root_pid(self):
        return self.env.proc.pid

    def deliverers(self):
        return [p for t, p in self.env.live_pids().items() if t.startswith("mq-deliverd")]

    def parts(self):
        """Daemons whose CPU is also shown on its own."""
        live = self.env.live_pids()
        return {"smtp-inboundd": [p for t, p in live.items() if t == "smtp-inboundd"],
                "mq-deliverd": self.deliverers()}

    def close(self):
        self.env.close()


MASTER_CF = """{port} inet n - n - - smtpd
pickup unix n - n 60 1 pickup
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
rewrite unix - - n - - trivial-rewrite
bounce unix - - n - 0 bounce
defer unix - - n - 0 bounce
trace unix - - n - 0 bounce
verify unix - - n - 1 verify
flush unix n - n 1000? 0 flush
proxymap unix - - n - - proxymap
showq unix n - n - - showq
error unix - - n - - error
retry unix - - n - - error
discard unix - - n - - discard
local unix - n n - - local
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
postlog unix-dgram n - n - 1 postlogd
"""


class Postfix:
    name = "postfix"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="valmora-postfix.")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.spool = os.path.join(self.dir, "spool")
        os.makedirs(self.spool, mode=0o1777)
        os.chmod(self.spool, 0o1777)
        os.makedirs(os.path.join(self.dir, "queue"), mode=0o755)
        data = os.path.join(self.dir, "data")
        os.makedirs(data, mode=0o700)
        shutil.chown(data, "postfix", "postfix")
        with open(os.path.join(self.dir, "main.cf"), "w") as f:
            f.write("\n".join([
                "compatibility_level = 3.6",
                "queue_directory = %s/queue" % self.dir,
                "data_directory = %s/data" % self.dir,
                "mail_owner = postfix",
                "setgid_group = postdrop",
                "myhostname = pf.example.test",
                "mydomain = example.test",
                "mydestination = example.test",
                "inet_interfaces = 127.0.0.1",
                "inet_protocols = ipv4",
                "mynetworks = 127.0.0.0/8",
                "local_transport = local",
                "mail_spool_directory = %s/" % self.spool,
                "default_transport = discard",
                "relay_transport = discard",
                "alias_maps =",
                "alias_database =",
                "biff = no",
                "smtpd_banner = $myhostname ESMTP",
                "maillog_file = %s/maillog" % self.dir,
                "maillog_file_prefixes = %s" % self.dir,
                "smtpd_client_connection_count_limit = 0",
                "smtpd_client_connection_rate_limit = 0",
                "default_process_limit = 200",
                ""]))
        with open(os.path.join(self.dir, "master.cf"), "w") as f:
            f.write(MASTER_CF.format(port="127.0.0.1:%d" % self.port))
        self.postfix("start")
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    if s.recv(100).startswith(b"220"):
                        break
            except OSError:
                time.sleep(0.1)
        else:
            raise RuntimeError("postfix did not start: " + self.maillog())
        self.rcpt = "nobody@example.test"

    def parts(self):
        return {}

    def next_user(self):
        """Postfix delivers to the one system user; its Maildir costs the
        same whatever it holds."""
        return "nobody"

    def postfix(self, what):
        r = subprocess.run(["script", "-qec", "postfix -c %s %s" % (self.dir, what), "/dev/null"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("postfix %s: %s%s" % (what, r.stdout, self.maillog()))

    def maillog(self):
        try:
            with open(os.path.join(self.dir, "maillog")) as f:
                return f.read()[-3000:]
        except FileNotFoundError:
            return ""

    def delivered(self):
        d = os.path.join(self.spool, "nobody", "new")
        return len(os.listdir(d)) if os.path.isdir(d) else 0

    def idle(self):
        q = os.path.join(self.dir, "queue")
        for sub in ("maildrop", "incoming", "active", "deferred"):
            for _, _, files in os.walk(os.path.join(q, sub)):
                if files:
                    return False
        return True

    def root_pid(self):
        with open(os.path.join(self.dir, "data", "master.lock")) as f:
            return int(f.read().split()[0])

    def close(self):
        try:
            master = self.root_pid()
        except (OSError, ValueError, IndexError):
            master = None
        try:
            self.postfix("stop")
        except RuntimeError:
            if master is not None:      # stop the instance by its master
                os.kill(master, signal.SIGTERM)
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


def one_run(mta, sessions, count, base=None):
    if base is None:
        base = mta.delivered()
    cpu0 = tree_cpu(mta.root_pid())
    parts = mta.parts()
    part0 = {k: sum(proc_cpu(p) for p in v) for k, v in parts.items()}
    t0 = time.time()
    sent = smtp_source(mta.port, sessions, count, mta.rcpt)
    deadline = time.time() + max(600, count / 20)
    while not (mta.delivered() >= base + count and mta.idle()):
        if time.time() > deadline:
            raise RuntimeError("%s: %d of %d delivered" % (mta.name, mta.delivered() - base, count))
        time.sleep(0.01)
    total = time.time() - t0
    cpu = tree_cpu(mta.root_pid()) - cpu0
    x = {"delivered": count / total, "accepted": count / sent, "cpu": cpu * 1000 / count}
    for k, v in parts.items():
        x["cpu " + k] = (sum(proc_cpu(p) for p in v) - part0[k]) * 1000 / count
    return x


def rss_kb(pid, key="VmHWM"):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def median(rs, key):
    return statistics.median(x[key] for x in rs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(SRC, "build"))
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--full", type=int, default=BIG, help="messages already in the INBOX of the extra figure")
    ap.add_argument("--long", type=int, default=0, help="messages of the RSS run (100000 to see it flat)")
    a = ap.parse_args()
    if not os.environ.get("VALMORA_BENCH_NS"):
        os.execvpe("unshare", ["unshare", "-n", "-m", "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:],
                   dict(os.environ, VALMORA_BENCH_NS="1"))
    # A stop by signal still stops both suites (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ours = pf = None
    load = []
    try:
        # A user per timed run, per full-INBOX run, the fsync count and the
        # long run.
        ours = Ours(a.build, a.rounds * (len(CONCURRENCY) + 1) + 2)
        pf = Postfix()
        mtas = (ours, pf)
        results = {(m.name, s): [] for m in mtas for s in CONCURRENCY}
        full = []
        for r in range(a.rounds):
            for s in CONCURRENCY:
                for m in (mtas if r % 2 == 0 else mtas[::-1]):
                    m.next_user()
                    x = one_run(m, s, a.count)
                    results[(m.name, s)].append(x)
                    print("round %d  %-8s -s %-3d  delivered %7.1f msg/s  accepted %7.1f msg/s  cpu %6.2f ms/msg%s"
                          % (r + 1, m.name, s, x["delivered"], x["accepted"], x["cpu"],
                             "".join("  %s %.2f" % (k[4:], v) for k, v in x.items() if k.startswith("cpu "))),
                          flush=True)
            load.append(os.getloadavg()[0])
            ours.next_user()
            ours.prefill(a.full)
            x = one_run(ours, 20, a.count, base=a.full)
            full.append(x)
            print("round %d  %-8s -s 20   into an INBOX of %d: delivered %7.1f msg/s  cpu %6.2f ms/msg"
                  % (r + 1, ours.name, a.full, x["delivered"], x["cpu"]), flush=True)
        per_fsync = {}
        for m in mtas:
            # Every process of the tree: strace -f follows only children
            # started after it attached.
            pids = [p for p in tree(m.root_pid()) if p != os.getpid()]
            groups = {"all": pids}
            if m is ours:
                # Split by daemon: the receiver's share is not the deliverers'.
                live = ours.env.live_pids()
                groups = {"smtp-inboundd": [p for t, p in live.items() if t == "smtp-inboundd"],
                          "mq-deliverd": ours.deliverers()}
                groups["others"] = [p for p in pids if p not in groups["smtp-inboundd"] + groups["mq-deliverd"]]
            n = 200
            m.next_user()
            base = m.delivered()

            def run():
                smtp_source(m.port, 20, n, m.rcpt)
                deadline = time.time() + 120
                while not (m.delivered() >= base + n and m.idle()) and time.time() < deadline:
                    time.sleep(0.05)
            per_fsync[m.name] = {k: v / n for k, v in fsyncs(groups, run).items()}
        print()
        print("medians of %d rounds, %d messages of %d bytes a run, a connection per message;" % (
            a.rounds, a.count, SIZE))
        print("each of our runs into an empty INBOX of its own, Postfix into its one Maildir")
        print("%-5s %-8s %12s %12s %10s" % ("-s", "mta", "delivered/s", "accepted/s", "cpu ms/msg"))
        for s in CONCURRENCY:
            for m in mtas:
                rs = results[(m.name, s)]
                print("%-5d %-8s %12.1f %12.1f %10.2f" % (
                    s, m.name, median(rs, "delivered"), median(rs, "accepted"), median(rs, "cpu")))
            ratio = median(results[("valmora", s)], "delivered") / median(results[("postfix", s)], "delivered")
            print("%-5d ratio delivered valmora/postfix %.2f;  valmora cpu ms/msg: smtp-inboundd %.2f, "
                  "mq-deliverd %.2f" % (s, ratio, median(results[("valmora", s)], "cpu smtp-inboundd"),
                                        median(results[("valmora", s)], "cpu mq-deliverd")))
        print("20    valmora  %12.1f %12.1f %10.2f   into an INBOX already holding %d messages" % (
            median(full, "delivered"), median(full, "accepted"), median(full, "cpu"), a.full))
        print("20    ratio of that to postfix %.2f" % (
            median(full, "delivered") / median(results[("postfix", 20)], "delivered")))
        for name, v in per_fsync.items():
            print("fsyncs per message (%s): %.1f%s" % (
                name, sum(v.values()), "" if len(v) == 1 else
                " (%s)" % ", ".join("%s %.1f" % (k, x) for k, x in v.items())))
        print("mq-deliverd peak RSS: %s KB" % ", ".join(str(rss_kb(p)) for p in ours.deliverers()))
        print("load average (1 min) after each round: %s" % " ".join("%.1f" % v for v in load))
        if a.long:
            # Once, to one user: 10 % first, then the rest.
            ours.next_user()
            tenth = max(a.long // 10, 1)
            for n, base, what in ((tenth, 0, "after 10 %%: %d" % tenth),
                                  (a.long - tenth, tenth, "at the end: %d" % a.long)):
                x = one_run(ours, 100, n, base=base)
                print("long run, %s messages to one user (%.1f msg/s): mq-deliverd VmHWM %s KB, VmRSS %s KB" % (
                    what, x["delivered"], ", ".join(str(rss_kb(p)) for p in ours.deliverers()),
                    ", ".join(str(rss_kb(p, "VmRSS")) for p in ours.deliverers())), flush=True)
    finally:
        for m in (pf, ours):
            if m is not None:
                try:
                    m.close()
                except Exception as e:      # the other one still stops
                    print("%s: %s" % (m.name, e), file=sys.stderr)


if __name__ == "__main__":
    main()
