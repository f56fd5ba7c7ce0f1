#!/usr/bin/env python3
"""Benchmark of an installation of two hosts (the setup of
tests/hosts/test_mail.py: store1 and store2 in network namespaces of their
own, each with its receiver, retry daemon and two deliverers; the directory
provider on store1, a replica on store2).

Figures, medians over the rounds:
  delivered msg/s, two hosts   COUNT messages of 5120 bytes, half for alice
                               (store1), half for bob (store2), sent to both
                               receivers at 20 sessions each (smtp-source,
                               10 sessions per host and user), until every
                               copy is in its INBOX and both queues are empty
  delivered msg/s, one host    the same messages all sent to store1's
                               receiver at 40 sessions; bob's go on to store2
  ratio                        two hosts / one host.  Both hosts share this
                               machine's disk and CPUs, so the ratio shows
                               the cost of the extra hop, not the scale-out.
and once: the replication lag of USERS user additions written to the
provider by one ldapadd, from the end of each addition (ldapadd -v) to the
first search of the replica that finds it (the replica is searched again
and again, so a lag is known to the time of one search, also printed):
median, p99 and the largest, in milliseconds.

    bench/hosts_bench.py [BUILD] [--rounds 3] [--count 2000] [--users 1000]

Needs root; re-runs itself under unshare (network, mount and PID
namespaces) so everything it started ends with it.  Prints figures, never
fails on them.
"""
import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)


def rerun_in_namespaces():
    if os.environ.get("HOSTS_BENCH_INSIDE") == "1":
        return
    env = dict(os.environ, HOSTS_BENCH_INSIDE="1")
    sys.exit(subprocess.run(["unshare", "-n", "-m", "-p", "-f", "--kill-child", "--mount-proc",
                             "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:],
                            env=env).returncode)


def count(host, user):
    d = host.path("home/mail/example.test/%s/INBOX/#msg" % user)
    return len(os.listdir(d)) if os.path.isdir(d) else 0


def mail_round(T, split, n):
    """Seconds until n messages (half each for alice and bob) are all
    delivered; split: sent to both receivers, else all to store1."""
    h1, h2 = T.HOSTS["cs1"], T.HOSTS["cs2"]
    want = {"alice": count(h1, "alice") + n // 2, "bob": count(h2, "bob") + n // 2}
    jobs = []
    for user in ("alice", "bob"):
        for via in ((h1, h2) if split else (h1,)):
            jobs.append((via, user, n // 2 // (2 if split else 1), 10 if split else 20))
    t0 = time.monotonic()
    procs = [subprocess.Popen(["smtp-source", "-s", str(sessions), "-m", str(m), "-l", "5120",
                               "-f", "x@remote.test", "-t", "%s@example.test" % user,
                               "%s:25" % via.gate.addr], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
             for via, user, m, sessions in jobs]
    for p in procs:
        p.wait()
    while not (count(h1, "alice") >= want["alice"] and count(h2, "bob") >= want["bob"] and
               h1.queue_empty() and h2.queue_empty()):
        time.sleep(0.05)
    return time.monotonic() - t0


def replication_lag(T, users):
    h1, h2 = T.HOSTS["cs1"], T.HOSTS["cs2"]
    people = "ou=People,ou=example.test," + T.BASEDN
    seen = {}
    stop = threading.Event()
    polls = []

    def poller():
        # The replica serves no sync search (no syncprov): it is read again
        # and again, so a lag is known to the time of one poll.
        while not stop.is_set():
            t = time.monotonic()
            r = subprocess.run(["ldapsearch", "-x", "-LLL", "-H", h2.uri, "-D", T.ROOTDN, "-w",
                                T.PW, "-b", people, "(uid=lag*)", "1.1"], capture_output=True,
                               text=True)
            now = time.monotonic()
            polls.append(now - t)
            for line in r.stdout.splitlines():
                if line.startswith("dn: uid=lag"):
                    seen.setdefault(line[8:].split(",")[0], now)
    t = threading.Thread(target=poller, daemon=True)
    t.start()
    ldif = "".join(
        "dn: uid=lag%d,%s\nobjectClass: uidObject\nobjectClass: inetOrgPerson\n"
        "objectClass: inetLocalMailRecipient\nobjectClass: postwickServerUser\nuid: lag%d\n"
        "cn: lag%d\nsn: lag%d\nmail: lag%d@example.test\nmailHost: store1.example.test\n"
        "mailQuota: 0\npwkExpire: 0\npwkStatus: 0\n\n" % (i, people, i, i, i, i)
        for i in range(users))
    writer = subprocess.Popen(["stdbuf", "-oL", "ldapadd", "-v", "-x", "-H", h1.uri, "-D",
                               T.ROOTDN, "-w", T.PW], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    threading.Thread(target=lambda: (writer.stdin.write(ldif), writer.stdin.close()),
                     daemon=True).start()
    written, current = {}, None
    for line in writer.stdout:
        if line.startswith('adding new entry "uid='):
            current = line.split('"')[1].split(",")[0][4:]
        elif line.startswith("modify complete") and current:
            written[current] = time.monotonic()
    writer.wait()
    deadline = time.monotonic() + 300
    while len(seen) < len(written) and time.monotonic() < deadline:
        time.sleep(0.05)
    stop.set()
    t.join()
    lags = sorted((seen[u] - written[u]) * 1000 for u in written if u in seen)
    return lags, len(written), len(seen), statistics.median(polls) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(SRC, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--users", type=int, default=1000)
    a = ap.parse_args()
    sys.argv = [sys.argv[0], os.path.abspath(a.build)]
    sys.path.insert(0, os.path.join(SRC, "tests/hosts"))
    import test_mail as T
    T.WAIT = 600
    T.setUpModule()
    try:
        two, one = [], []
        for r in range(a.rounds):
            two.append(a.count / mail_round(T, True, a.count))
            one.append(a.count / mail_round(T, False, a.count))
            print("round %d: two hosts %.0f msg/s, one host %.0f msg/s" % (r + 1, two[-1], one[-1]),
                  flush=True)
        m2, m1 = statistics.median(two), statistics.median(one)
        print("delivered msg/s, two hosts  %.0f" % m2)
        print("delivered msg/s, one host   %.0f" % m1)
        print("ratio                       %.2f" % (m2 / m1))
        lags, n, got, poll = replication_lag(T, a.users)
        if lags:
            p99 = lags[min(len(lags) - 1, int(len(lags) * 0.99))]
            print("replication lag of %d additions (%d seen): median %.1f ms, p99 %.1f ms, "
                  "max %.1f ms (one poll of the replica: %.1f ms)"
                  % (n, got, statistics.median(lags), p99, lags[-1], poll))
        else:
            print("replication lag: nothing seen (%d written)" % n)
    finally:
        T.tearDownModule()


if __name__ == "__main__":
    rerun_in_namespaces()
    main()
