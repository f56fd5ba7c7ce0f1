#!/usr/bin/env python3
"""Benchmark of the console's alias page (console-aliases) on the hosts of
the console tests (mng/tests/test_domains.py: a real slapd, this host and
the storage servers cs1 and cs2 as command gates in network namespaces of
their own; the programs run under env -i as cgi-runnerd starts them).

Figures, medians over interleaved rounds:
  include alias      an include alias of ADDRESSES addresses added through
                     the page (action add_exec, type 3, stored on cs1):
                     seconds and gate runs on cs1 (by command), beside the
                     floor, one `cmdgate cs1 alias-admin -a` of the same
                     list on its standard input; ratio page / floor (aim:
                     at most 2); and the time of one gate run that does
                     next to nothing (mkdir -p of an existing folder)
  alias search       the search page over ALIASES aliases of one domain
                     (key "*", first page), seconds, beside the walk of the
                     same aliases through this host's account cache alone
                     (bench/alias-walk: process and walk)

    bench/alias_bench.py [BUILD] [--rounds 3] [--addresses 30000]
                         [--aliases 10000] [--searches 5]

Needs root; re-runs itself under unshare (network and mount namespaces),
as the console tests run; their process keeper ends what it started.
Prints figures, never fails on them.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench_common import load, rerun_in_namespaces  # noqa: E402
sys.path.insert(0, os.path.join(SRC, "mng/tests"))


def gate_log(tu, host):
    return tu.ENV.gates[host].log()


def gate_commands(text):
    """The names of the commands a gate log text shows run (exec lines),
    counted."""
    names = {}
    for m in re.finditer(r" num=27: exec /opt/valmora/mail/mcmd/(\S+)", text):
        names[m.group(1)] = names.get(m.group(1), 0) + 1
    return names


def include_list(n):
    return [b"u%05d@x.test" % i for i in range(n)]


def page_round(td, tu, name, lines):
    body = tu.enc([("action", "add_exec"), ("domain_name", td.D), ("alias_name", name),
                   ("alias_type", "3"), ("alias_config", b"\r\n".join(lines)),
                   ("alias_stsvr", "cs1"), ("mgtoken", td.token())])
    log = len(gate_log(tu, "cs1"))
    t0 = time.monotonic()
    rc, page = td.cgi("console-aliases", body)
    took = time.monotonic() - t0
    ok = rc == 0 and td.euc("エイリアスを追加しました。") in page
    return took, gate_commands(gate_log(tu, "cs1")[log:]), ok and stored(tu, td.D, name, lines)


def floor_round(td, tu, name, lines):
    log = len(gate_log(tu, "cs1"))
    t0 = time.monotonic()
    rc, _ = tu.ENV.cmdgate("cs1", "/opt/valmora/mail/mcmd/alias-admin", "-a", td.D, name,
                           input=b"\n".join(lines) + b"\n", timeout=600)
    took = time.monotonic() - t0
    return took, gate_commands(gate_log(tu, "cs1")[log:]), rc == 0 and stored(tu, td.D, name, lines)


def empty_round(tu):
    """One gate run that does next to nothing: the fixed cost of a run."""
    t0 = time.monotonic()
    tu.ENV.cmdgate("cs1", "/opt/valmora/mail/mcmd/mkdir", "-p", "/home/mail/#tmp")
    return time.monotonic() - t0


def stored(tu, domain, name, lines):
    try:
        with open(tu.ENV.gates["cs1"].path("/home/mail/#alias/%s/%s" % (domain, name)), "rb") as f:
            return f.read() == b"\n".join(lines) + b"\n"
    except OSError:
        return False


def search_round(td, domain):
    t0 = time.monotonic()
    rc, page = td.cgi("console-aliases", method="GET",
                      query="action=search&domain_name=%s&key_alname=*" % domain)
    took = time.monotonic() - t0
    return took, rc == 0 and td.euc("ページ") in page


def walk_round(tu, build, domain):
    t0 = time.monotonic()
    r = subprocess.run([build + "/bench/alias-walk", domain], capture_output=True, text=True,
                       env=dict(os.environ, VALMORA_ROOT=tu.ENV.client))
    took = time.monotonic() - t0
    count, inner = r.stdout.split() if r.returncode == 0 else ("0", "nan")
    return took, float(inner), int(count)


def main():
    rerun_in_namespaces(__file__, "ALIAS_BENCH_INSIDE")
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(SRC, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--addresses", type=int, default=30000)
    ap.add_argument("--aliases", type=int, default=10000)
    ap.add_argument("--searches", type=int, default=5)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    import test_domains as td
    import test_users as tu
    td.BUILD = build
    td.setUpModule()
    try:
        print("load before the set-up: %s" % load())
        lines = include_list(args.addresses)
        page, floor, empty = [], [], []
        for r in range(args.rounds):
            # Interleaved: the floor first in every other round.
            order = ("page", "floor") if r % 2 == 0 else ("floor", "page")
            for kind in order:
                if kind == "page":
                    took, runs, ok = page_round(td, tu, "incb%d" % r, lines)
                    page.append((took, runs, ok))
                else:
                    took, runs, ok = floor_round(td, tu, "flr%d" % r, lines)
                    floor.append((took, runs, ok))
                    empty.append(empty_round(tu))
                print("round %d %-5s %.3f s, %d gate runs%s (load %s)"
                      % (r + 1, kind, took, sum(runs.values()), "" if ok else ", FAILED", load()))
        pm = statistics.median(t for t, _, _ in page)
        fm = statistics.median(t for t, _, _ in floor)
        print("include alias of %d addresses, medians of %d rounds:"
              % (args.addresses, args.rounds))
        print("  page    %.3f s, %d gate runs on cs1: %s" % (
            pm, sum(page[0][1].values()),
            ", ".join("%s %d" % kv for kv in sorted(page[0][1].items()))))
        print("  floor   %.3f s, %d gate runs (one alias-admin -a through cmdgate)"
              % (fm, sum(floor[0][1].values())))
        print("  one gate run of mkdir -p alone: %.3f s" % statistics.median(empty))
        print("  ratio   %.2f (aim at most 2)" % (pm / fm))
        if not all(ok for _, _, ok in page + floor):
            print("  some runs FAILED: their times are not figures")

        domain = "search.test"
        td.many_aliases(domain, args.aliases)
        pages, walks, inners = [], [], []
        count = 0
        for r in range(args.searches):
            for kind in (("page", "walk") if r % 2 == 0 else ("walk", "page")):
                if kind == "page":
                    took, ok = search_round(td, domain)
                    pages.append(took)
                    if not ok:
                        print("search page %d FAILED" % (r + 1))
                else:
                    took, inner, count = walk_round(tu, build, domain)
                    walks.append(took)
                    inners.append(inner)
        print("alias search over %d aliases (walk found %d), medians of %d:"
              % (args.aliases, count, args.searches))
        print("  search page          %.4f s" % statistics.median(pages))
        print("  cache walk, process  %.4f s" % statistics.median(walks))
        print("  cache walk alone     %.4f s" % statistics.median(inners))
        print("  page / walk process  %.2f" % (statistics.median(pages) / statistics.median(walks)))
        print("load at the end: %s" % load())
    finally:
        td.tearDownModule()


if __name__ == "__main__":
    main()
