#!/usr/bin/env python3
"""Benchmark of smtp-inboundd against the machine's raw durable-file rate
and the protocol floor.

Starts a throwaway directory and the receiver under the service launcher.
For 1, 20 and 100 parallel sessions (5 KB messages, smtp-source; at 20 and
100 sessions the sessions are split over several smtp-source processes so
that the client is not the limit) it reports, all from the same run:
  - raw:   durable-create (write, fsync, rename, folder fsync) with the same
           concurrency in a fresh folder beside qrcv: files per second;
  - floor: smtp-sink, which takes the same dialogue and keeps nothing;
  - new:   the receiver with a new connection per message;
  - reuse: the receiver with one connection per session (smtp-source -d);
and for each receiver run the messages per second, the share of the raw
rate and the receiver's CPU time per accepted message.  Beside them, as
the kernel's own share: durable-create's CPU time per file (what one
durable commit costs with no protocol at all at that concurrency) and
smtp-sink's CPU time per message with and without connection reuse; the
difference between the two modes is the CPU one connection costs, shown
for the receiver and for smtp-sink, and what the receiver spends beyond
the raw commit plus smtp-sink's share is its own.  The load average before each level
is printed with it (the machine may be shared).  With --rounds N the
level runs are repeated N times, interleaved, and medians are shown.

Queues are never deleted between runs: on ext4 without a journal each new
file is slower after many deletions in its folder (the inode allocator
steps over every inode freed in the last minutes of its group, and other
work on the machine deleting files near ours slows every create alike,
raw and receiver).  Every run starts in
fresh qrcv/qrcv.tmp folders (the used ones are moved aside and the receiver
is restarted, since it keeps its qrcv folder open), every raw run in a
fresh folder; everything goes at the end with the whole directory.

Then one session each of 4,000 and 32,000 RCPT commands and of 4,000 and
32,000 MAIL/RSET pairs: time per command (and the ratio between the two
lengths) and the receiver's RSS before and after.  Finally a long run at
100 sessions samples the RSS to show it stays flat.

    bench/inbound_bench.py [BUILD] [--long N] [--rounds N]
        BUILD defaults to ./build; --long 0 skips the long run; --rounds
        (default 1) repeats the level runs and shows medians.
"""
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests/inbound"))
from inbound_env import Env  # noqa: E402

SIZE = 5120
COUNTS = {1: 1000, 20: 10000, 100: 20000}
SCALE = float(os.environ.get("BENCH_SCALE", "1"))       # shorter runs for a trial
CLIENTS = {1: 1, 20: 2, 100: 4}         # smtp-source processes per level
TICK = os.sysconf("SC_CLK_TCK")


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User and system time of the process, its threads and reaped children."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) / TICK


class Queues:
    """Fresh queue folders for every run; the used ones are moved aside."""

    def __init__(self, env):
        self.env = env
        self.n = 0

    def fresh(self):
        self.n += 1
        for d in ("qrcv", "qrcv.tmp"):
            os.rename(self.env.queue(d), self.env.queue("%s.used%d" % (d, self.n)))
            os.makedirs(self.env.queue(d))
        self.env.restart()

    def accepted(self):
        return len(os.listdir(self.env.queue("qrcv")))


def smtp_source(port, sessions, count, reuse):
    """Runs the sessions split over CLIENTS[sessions] smtp-source processes;
    returns the wall time."""
    procs = CLIENTS.get(sessions, 1)
    cmds = []
    for k in range(procs):
        s = sessions // procs + (1 if k < sessions % procs else 0)
        m = count // procs + (1 if k < count % procs else 0)
        cmd = ["/usr/sbin/smtp-source", "-s", str(s), "-m", str(m), "-l", str(SIZE),
               "-f", "a@remote.test", "-t", "taro@example.test"]
        if reuse:
            cmd.append("-d")
        cmds.append(cmd + ["127.0.0.1:%d" % port])
    t0 = time.time()
    ps = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for c in cmds]
    for p in ps:
        _, err = p.communicate()
        if p.returncode != 0:
            raise RuntimeError("smtp-source failed: %s" % err.decode(errors="replace"))
    return time.time() - t0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sink_rate(sessions, count, reuse):
    """smtp-sink's messages per second and its CPU ms per message."""
    port = free_port()
    user = ["-u", "nobody"] if os.geteuid() == 0 else []
    sink = subprocess.Popen(["/usr/sbin/smtp-sink"] + user + ["127.0.0.1:%d" % port, "1024"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        cpu0 = cpu_seconds(sink.pid)
        secs = smtp_source(port, sessions, count, reuse)
        return count / secs, (cpu_seconds(sink.pid) - cpu0) * 1000 / count
    finally:
        sink.terminate()
        sink.wait()


def raw_rate(build, root, sessions, count):
    """durable-create's files per second and its CPU ms per file."""
    d = os.path.join(root, "durable.%d.%d" % (sessions, time.monotonic_ns()))
    r = subprocess.run([os.path.join(build, "bench/durable-create"), d, str(sessions), str(count), str(SIZE)],
                       check=True, capture_output=True, text=True)
    words = r.stdout.split()
    return float(words[0]), float(words[2])


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def receiver_run(env, queues, sessions, count, reuse):
    queues.fresh()
    cpu0 = cpu_seconds(env.pid)
    secs = smtp_source(env.port, sessions, count, reuse)
    got = queues.accepted()
    cpu = cpu_seconds(env.pid) - cpu0
    return got / secs, cpu * 1000 / max(got, 1), got


class Session:
    """One raw session that pipelines commands in batches."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.f = self.s.makefile("rb")
        self.f.readline()
        self.cmd(["EHLO bench.test"])

    def reply(self):
        line = self.f.readline()
        while line[3:4] == b"-":
            line = self.f.readline()
        return line

    def cmd(self, lines, batch=500):
        for i in range(0, len(lines), batch):
            part = lines[i:i + batch]
            self.s.sendall("".join(l + "\r\n" for l in part).encode())
            for _ in part:
                self.reply()

    def close(self):
        self.cmd(["QUIT"])
        self.s.close()


def command_scaling(env, queues):
    queues.fresh()
    print("\none session, commands pipelined in batches of 500 (recipient limit as configured; "
          "RCPTs past it are refused)")
    print("kind            commands  seconds  us/command  RSS before  RSS after")
    for kind in ("RCPT", "MAIL/RSET"):
        per = {}
        for n in (4000, 32000) if SCALE >= 1 else (400, 3200):
            s = Session(env.port)
            if kind == "RCPT":
                s.cmd(["MAIL FROM:<a@remote.test>"])
                lines = ["RCPT TO:<user%06d@example.test>" % i for i in range(n)]
            else:
                lines = []
                for i in range(n // 2):
                    lines += ["MAIL FROM:<sender%06d@remote.test>" % i, "RSET"]
            before = status(env.pid, "VmRSS")
            t0 = time.perf_counter()
            s.cmd(lines)
            secs = time.perf_counter() - t0
            after = status(env.pid, "VmRSS")
            s.close()
            per[n] = secs / n * 1e6
            print("%-14s  %8d  %7.2f  %10.1f  %7d kB  %6d kB" % (kind, n, secs, per[n], before, after))
        short, long_ = sorted(per)
        print("%-14s  time per command, %d / %d: %.2f" % (kind, long_, short, per[long_] / per[short]))


def main():
    args = sys.argv[1:]
    long_n = 100000
    rounds = 1
    for opt in ("--long", "--rounds"):
        if opt in args:
            i = args.index(opt)
            if opt == "--long":
                long_n = int(args[i + 1])
            else:
                rounds = max(1, int(args[i + 1]))
            del args[i:i + 2]
    build = os.path.abspath(args[0] if args else "build")
    env = Env(os.path.join(build, "smtpd/smtp-inboundd"), os.path.join(build, "platform/launcher/svc-launcher"),
              tag="bench")
    queues = Queues(env)
    try:
        env.set_security(trusted_net=["127.0.0.1"])
        env.start()
        print("5 KB messages; every run in fresh queue folders (used ones moved aside, never deleted);")
        print("CPU = user+system time per accepted message (receiver), per message (smtp-sink), per file (raw)")
        if rounds > 1:
            print("medians of %d interleaved rounds" % rounds)
        print("sessions clients  raw/s   floor/s new/s  (of raw) CPU ms  floor-reuse/s reuse/s (of raw) CPU ms")
        levels = {sessions: [] for sessions in COUNTS}
        for _ in range(rounds):
            for sessions, count in COUNTS.items():
                count = max(sessions, int(count * SCALE))
                before = load()
                # Beside the queue folders: files in one folder tree share the
                # file system's inode groups, so both see the same allocator.
                raw, raw_cpu = raw_rate(build, env.queue(), sessions, count)
                floor, floor_cpu = sink_rate(sessions, count, False)
                new, new_cpu, got_new = receiver_run(env, queues, sessions, count, False)
                floor_reuse, floor_reuse_cpu = sink_rate(sessions, count, True)
                reuse, reuse_cpu, got_reuse = receiver_run(env, queues, sessions, count, True)
                for got, what in ((got_new, "new"), (got_reuse, "reuse")):
                    if got != count:
                        print("         (%d sessions, %s: accepted %d of %d)" % (sessions, what, got, count))
                levels[sessions].append(dict(raw=raw, raw_cpu=raw_cpu, floor=floor, floor_cpu=floor_cpu, new=new,
                                             new_cpu=new_cpu, floor_reuse=floor_reuse,
                                             floor_reuse_cpu=floor_reuse_cpu, reuse=reuse, reuse_cpu=reuse_cpu,
                                             load=before))
        for sessions, runs in levels.items():
            # Shares and differences are taken within each round, then the median.
            def med(f):
                return statistics.median(f(r) for r in runs)

            def m(key):
                return med(lambda r: r[key])

            print("%8d %7d %7.0f %7.0f %6.0f  (%3.0f%%)  %6.3f  %13.0f %7.0f  (%3.0f%%)  %6.3f"
                  % (sessions, CLIENTS[sessions], m("raw"), m("floor"), m("new"),
                     med(lambda r: 100 * r["new"] / r["raw"]), m("new_cpu"), m("floor_reuse"), m("reuse"),
                     med(lambda r: 100 * r["reuse"] / r["raw"]), m("reuse_cpu")))
            print("         CPU ms: raw commit %.3f per file; smtp-sink %.3f per message (reuse %.3f); one "
                  "connection: receiver %.3f, smtp-sink %.3f; receiver beyond raw commit + smtp-sink: %.3f "
                  "(reuse %.3f); load before %s"
                  % (m("raw_cpu"), m("floor_cpu"), m("floor_reuse_cpu"),
                     med(lambda r: r["new_cpu"] - r["reuse_cpu"]), med(lambda r: r["floor_cpu"] - r["floor_reuse_cpu"]),
                     med(lambda r: r["new_cpu"] - r["raw_cpu"] - r["floor_cpu"]),
                     med(lambda r: r["reuse_cpu"] - r["raw_cpu"] - r["floor_reuse_cpu"]),
                     " ".join("%.1f" % r["load"] for r in runs)))
            if sessions == 1:
                ms = lambda key: 1000 / m(key)  # noqa: E731
                print("         1 session, ms per message: receiver %.3f (reuse %.3f); floor %.3f + raw "
                      "commit %.3f + 0.3 = %.3f; receiver minus that sum (median of the rounds): %.3f"
                      % (ms("new"), ms("reuse"), ms("floor"), ms("raw"), ms("floor") + ms("raw") + 0.3,
                         med(lambda r: 1000 / r["new"] - 1000 / r["floor"] - 1000 / r["raw"] - 0.3)))
        command_scaling(env, queues)
        if long_n > 0:
            queues.fresh()
            samples = []
            done = threading.Event()

            def sample():
                while not done.is_set():
                    samples.append(status(env.pid, "VmRSS"))
                    time.sleep(1)

            th = threading.Thread(target=sample)
            th.start()
            secs = smtp_source(env.port, 100, long_n, False)
            done.set()
            th.join()
            got = queues.accepted()
            at = lambda share: samples[min(len(samples) - 1, int(len(samples) * share))]  # noqa: E731
            print("\nlong run: %d messages at 100 sessions in %.1f s (%.0f/s); RSS kB at the start %d "
                  "(before the 100 session threads exist), after 10%% %d, 25%% %d, 50%% %d, 75%% %d, "
                  "last %d, max %d"
                  % (got, secs, got / secs, samples[0], at(0.1), at(0.25), at(0.5), at(0.75), samples[-1],
                     max(samples)))
    finally:
        env.close()


if __name__ == "__main__":
    main()
