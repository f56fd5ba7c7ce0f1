#!/usr/bin/env python3
"""Benchmark of list postings through the list engine's test host.

Lists of 10,000 active members whose archives are full (journal 1000, 1000
archived postings, so every posting also trims one); the host plays the
queue and reads the recipient file as the queue would.  Reports:
  - postings per second to 1 list from 8 threads, and to 8 lists from 8
    threads (one host process per list), each figure including the host's
    start (load of listproc.so, its initialisation);
  - fsync calls per posting (strace);
  - durable-create's files per second with 8 threads on the same file
    system, for comparison.

    bench/list_bench.py [BUILD] [--rounds N]        (BUILD defaults to ./build)
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

MEMBERS = 10000
JOURNAL = 1000
INIT = ("cmd=on on on on on on on on on on on\r\nsubject=edit\r\nsubjectf=[%M:%S]\r\n"
        "vstrml=grant\r\nvstrc=grant\r\nprecedence=list\r\njournal=1000\r\ntime=13:00\r\n"
        "replyedit=add\r\nreplyto=\r\ndefstatus=1\r\nconfirm=0\r\nmaxsummary=1000\r\n")


def make_list(root, name, archived):
    ctl = os.path.join(root, "home/mail/#mlcontrol/example.test", name)
    box = os.path.join(root, "home/mail/#listbox/example.test", name, "INBOX")
    for d in (ctl + "/msg", ctl + "/jnl", box + "/#msg"):
        os.makedirs(d, exist_ok=True)
    with open(ctl + "/init", "w") as f:
        f.write(INIT)
    addrs = "".join("member%05d@example.test\r\n" % i for i in range(MEMBERS))
    with open(ctl + "/active", "w") as f:
        f.write(addrs)
    with open(ctl + "/member", "w") as f:
        f.write(addrs.replace("\r\n", " ON \r\n"))
    for n in ("digest", "grant", "subscribe", "status", "dgtstat", "confirm"):
        open(os.path.join(ctl, n), "w").close()
    recs = [struct.pack("=4I", archived + 1, int(time.time()), archived + 1, 0)]
    for uid in range(1, archived + 1):
        with open(os.path.join(box, "#msg", str(uid)), "wb") as f:
            f.write(archived_text(uid))
        recs.append(struct.pack("=4I", uid, 0x20, 60, len(archived_text(uid))))
    with open(box + "/#mix", "wb") as f:
        f.write(b"".join(recs))


def archived_text(uid):
    return b"From: a@x.test\r\nSubject: [bench:%d] old\r\n\r\nold posting\r\n" % uid


def posting():
    body = "".join("line %03d of the posting, some text to fill it up to 4 KB\r\n" % i for i in range(64))
    return ("From: Alice <alice@x.test>\r\nTo: bench@example.test\r\nSubject: hello\r\n"
            "Message-Id: <bench@x.test>\r\n\r\n" + body).encode()


def run_hosts(host, env, msg, lists, threads, rounds):
    """rounds x (one host per list, each running `threads` postings)."""
    start = time.time()
    for _ in range(rounds):
        procs = [subprocess.Popen([host, "-t", str(threads), "-r", msg, "--", "acct", name],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                 for name in lists]
        for p in procs:
            out = p.communicate()[0].decode()
            bad = [l for l in out.splitlines() if l.startswith("result=") and l != "result=0"]
            if bad:
                raise RuntimeError("posting failed: " + out)
    return rounds * len(lists) * threads / (time.time() - start)


def main():
    args = sys.argv[1:]
    rounds = 5
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i:i + 2]
    build = os.path.abspath(args[0] if args else "build")
    host = os.path.join(build, "tests/listproc/listproc-host")
    durable = os.path.join(build, "bench/durable-create")
    root = tempfile.mkdtemp(prefix="list-bench.")
    try:
        for d in ("home/mail/#mlcontrol", "home/mail/#listbox", "opt/valmora/mail/log"):
            os.makedirs(os.path.join(root, d))
        with open(os.path.join(root, "opt/valmora/mail/zad.conf"), "w") as f:
            f.write("uri=none://\n")
        env = dict(os.environ, VALMORA_ROOT=root)
        lists = ["bench%d" % i for i in range(8)]
        for name in lists:
            make_list(root, name, JOURNAL)
        msg = os.path.join(root, "posting.eml")
        with open(msg, "wb") as f:
            f.write(posting())
        print("list of %d members, archive full (journal %d), posting of %d bytes"
              % (MEMBERS, JOURNAL, len(posting())))
        one = run_hosts(host, env, msg, lists[:1], 8, rounds)
        print("1 list, 8 threads:  %8.1f postings/s" % one)
        eight = run_hosts(host, env, msg, lists, 1, rounds)
        print("8 lists, 8 threads: %8.1f postings/s" % eight)
        if shutil.which("strace"):
            r = subprocess.run(["strace", "-f", "-c", "-e", "trace=fsync,fdatasync,sync_file_range",
                                host, "-r", msg, "--", "acct", lists[0]],
                               env=env, capture_output=True, text=True)
            calls = sum(int(m.group(1)) for m in re.finditer(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(?:fsync|fdatasync|sync_file_range)$",
                                                            r.stderr, re.M))
            print("fsync calls per posting: %d" % calls)
        if os.path.exists(durable):
            r = subprocess.run([durable, os.path.join(root, "durable"), "8", "2000"],
                               capture_output=True, text=True)
            print("durable-create, 8 threads: %s" % r.stdout.strip())
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
