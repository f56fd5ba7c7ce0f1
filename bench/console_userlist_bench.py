#!/usr/bin/env python3
"""Benchmark of the console's user lists at scale: console-users behind
adminhostd and cgi-runnerd (started by the launcher, as in
console_bulk_bench.py), the edit page's list (action user_edit, button
"検索") and the delete page's list (action user_delete), both with an
empty search text, for a domain of SMALL users (the list itself) and one of
BIG users (the too-many text), side by side in interleaved rounds.  The
users are plain entries added once with ldapadd before the rounds.

Figures per run and medians over the rounds:
  seconds      the request until the last byte of the page
  peak RSS     VmHWM of console-users.cgi, read from /proc every 10 ms
  CPU          of console-users.cgi as last read there, and of slapd
  answer       the number of users listed, or "too many"
  ratio        BIG / SMALL medians per page (aim: at most 2.5; peak RSS
               aim: under 40 MB)

    bench/console_userlist_bench.py [BUILD] [--rounds 5] [--small 1000]
                                    [--big 50000] [--cgi PATH]

--cgi runs another build of console-users.cgi in its place (to set a
former one beside this one).  Needs root; re-runs itself in network and
mount namespaces of its own.  Prints figures, never fails on them.
"""
import argparse
import os
import re
import statistics
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench_common import console_host, load, rerun_in_namespaces  # noqa: E402
from console_bulk_bench import Peak, cpu_seconds, exe_named, https  # noqa: E402

SMALL, BIG = "small.test", "big.test"
TOO_MANY = "該当ユーザが多過ぎます".encode("euc-jp")


def domain_ldif(domain, n):
    out = ["dn: ou=%s,@BASEDN@\nobjectClass: organizationalUnit\nou: %s\n" % (domain, domain),
           "dn: ou=People,ou=%s,@BASEDN@\nobjectClass: organizationalUnit\nou: People\n"
           % domain]
    for i in range(n):
        out.append("dn: uid=u%06d,ou=People,ou=%s,@BASEDN@\nobjectClass: inetOrgPerson\n"
                   "objectClass: inetLocalMailRecipient\nuid: u%06d\ncn: User %06d\n"
                   "sn: u%06d\nmail: u%06d@%s\nmailHost: store1\n"
                   "userPassword: {CRYPT}XadbichaepwJw\n" % (i, domain, i, i, i, i, domain))
    return "\n".join(out) + "\n"


def target(page, domain):
    q = [("action", page), ("domain_name", domain), ("user_name", "")]
    if page == "user_edit":
        q.append(("func", "検索".encode("euc-jp")))
    return "/adm/domain/console-users.cgi?" + urllib.parse.urlencode(q)


def answer(reply):
    if reply.split(b" ", 2)[1:2] != [b"200"]:
        return "FAILED"
    if TOO_MANY in reply:
        return "too many"
    return "%d users" % len(re.findall(rb'<OPTION VALUE="[^"]+">', reply))


def main():
    rerun_in_namespaces(__file__, "USERLIST_BENCH_INSIDE")
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(SRC, "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--small", type=int, default=1000)
    ap.add_argument("--big", type=int, default=50000)
    ap.add_argument("--cgi", help="console-users.cgi to run instead of the build's")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    e = console_host(build, {"console-users": args.cgi or build + "/mng/console-users.cgi"})
    try:
        t0 = time.monotonic()
        for domain, n in ((SMALL, args.small), (BIG, args.big)):
            e.ldapadd(domain_ldif(domain, n))
        print("%d + %d users added in %.1f s" % (args.small, args.big, time.monotonic() - t0))
        e.start(servers=("adminhostd",))
        print("console-users.cgi: %s" % (args.cgi or "this build"))
        print("load before the first round: %s" % load())
        runs = {}
        for r in range(args.rounds):
            kinds = [(p, d) for p in ("user_edit", "user_delete") for d in (SMALL, BIG)]
            if r % 2:
                kinds.reverse()
            for page, domain in kinds:
                start_load = load()
                slapd_cpu = cpu_seconds(e.slapd_pid)
                peak = Peak(exe_named("console-users.cgi"))
                peak.start()
                t0 = time.monotonic()
                reply = https(e, target(page, domain))
                took = time.monotonic() - t0
                kb = peak.stop()
                cpu = peak.cpu_total()
                slapd_cpu = cpu_seconds(e.slapd_pid) - slapd_cpu
                got = answer(reply)
                runs.setdefault((page, domain), []).append((took, kb, cpu, slapd_cpu, got))
                print("round %d %-11s %-10s %.3f s, peak RSS %d kB, CPU %.2f s, slapd CPU "
                      "%.2f s, %s (load %s)" % (r + 1, page, domain, took, kb, cpu, slapd_cpu,
                                                got, start_load))
        print("medians of %d interleaved rounds (%s: %d users, %s: %d users):"
              % (args.rounds, SMALL, args.small, BIG, args.big))
        for page in ("user_edit", "user_delete"):
            med = {}
            for domain in (SMALL, BIG):
                x = runs[(page, domain)]
                med[domain] = statistics.median(t[0] for t in x)
                print("  %-11s %-10s %.3f s, peak RSS %d kB, CPU %.2f s, slapd CPU %.2f s, %s"
                      % (page, domain, med[domain], max(t[1] for t in x),
                         statistics.median(t[2] for t in x), statistics.median(t[3] for t in x),
                         x[-1][4]))
            print("  %-11s ratio %.2f (%s / %s; aim at most 2.5)"
                  % (page, med[BIG] / med[SMALL], BIG, SMALL))
        print("load at the end: %s" % load())
    finally:
        e.close()


if __name__ == "__main__":
    main()
