#!/usr/bin/env python3
"""Benchmark of bulk registration in the console: console-bulk behind
adminhostd and cgi-runnerd (started by the launcher, as the console's
browser tests have them: tests/web/web_env.py) registering USERS users of
example.test from one file upload, against ldapadd of an LDIF of the same
entries.  The LDIF is the console's entries read back from slapd and moved
into a second domain (bench2.test); both sides start each run from the same
directory (the entries of a run are deleted after it, outside the timing).

The upload is sent as Chromium sends a file of the bulk form: HTTPS, Basic
authentication, multipart/form-data with a "----WebKitFormBoundary..."
boundary, CR LF line ends, the form's fields in their order.

Figures per run and medians over interleaved rounds:
  seconds            console: the request until the last byte of the page;
                     ldapadd: the command, start to exit
  ratio              console / ldapadd (aim: at most 1.5)
  directory ops      slapd's own counters (cn=Operations,cn=Monitor,
                     completed operations), per run and per user, less the
                     benchmark's own reads of the counters
  peak RSS, CPU      VmHWM of console-bulk.cgi and of ldapadd, read from
                     /proc every 10 ms while they run; CPU time of the CGI
                     as last read there, of ldapadd from its resource
                     usage at exit; slapd's CPU time over the run

    bench/console_bulk_bench.py [BUILD] [--rounds 3] [--users 10000]

Needs root; re-runs itself in network and mount namespaces of its own.
Prints figures, never fails on them.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench_common import console_host, load, rerun_in_namespaces  # noqa: E402
sys.path.insert(0, os.path.join(SRC, "tests/web"))

D, D2 = "example.test", "bench2.test"
OPS = ("Bind", "Unbind", "Search", "Compare", "Modify", "Modrdn", "Add", "Delete", "Abandon",
       "Extended")


def ldap_args(e):
    return ["-x", "-H", "ldap://127.0.0.1:%d/" % e.ldap_port]


def admin_args(e, base):
    return ldap_args(e) + ["-D", "cn=admin," + base, "-w", e.pw]


def with_monitor(e):
    """slapd again, with its monitor database (counters of operations)."""
    d = os.path.join(e.root, "ldap")
    with open(os.path.join(d, "slapd.conf"), "a") as f:
        f.write("\ndatabase monitor\n")
    os.kill(e.slapd_pid, 15)
    while True:
        try:
            with open("/proc/%d/stat" % e.slapd_pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
        except FileNotFoundError:
            break
        time.sleep(0.05)
    out = subprocess.run([os.path.join(SRC, "tests/support/slapd-start.sh"), d],
                         check=True, capture_output=True, text=True).stdout.split()
    e.ldap_port, e.slapd_pid = int(out[0]), int(out[1])


def counters(e):
    out = subprocess.run(["ldapsearch", "-LLL"] + ldap_args(e) +
                         ["-b", "cn=Operations,cn=Monitor", "-s", "one", "(objectClass=*)",
                          "monitorOpCompleted"], capture_output=True, text=True,
                         check=True).stdout
    got = {}
    for block in out.split("\n\n"):
        m = re.search(r"^dn: cn=(\w+),", block, re.M)
        n = re.search(r"^monitorOpCompleted: (\d+)", block, re.M)
        if m and n:
            got[m.group(1)] = int(n.group(1))
    return got


def delta(before, after, own):
    return {k: after.get(k, 0) - before.get(k, 0) - own.get(k, 0) for k in OPS}


TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class Peak(threading.Thread):
    """The largest VmHWM of the processes that match while it runs, and
    the CPU each used, as last seen."""

    def __init__(self, match):
        super().__init__(daemon=True)
        self.match = match
        self.kb = 0
        self.cpu = {}
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    if not self.match(int(pid)):
                        continue
                    with open("/proc/%s/status" % pid) as f:
                        m = re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M)
                    if m:
                        self.kb = max(self.kb, int(m.group(1)))
                    self.cpu[pid] = cpu_seconds(int(pid))
                except OSError:
                    pass
            self.done.wait(0.01)

    def stop(self):
        self.done.set()
        self.join()
        return self.kb

    def cpu_total(self):
        return sum(self.cpu.values())


def exe_named(name):
    def match(pid):
        return os.path.basename(os.readlink("/proc/%d/exe" % pid)) == name
    return match


def https(e, target, body=b"", headers=""):
    """The whole reply of one request to adminhostd over HTTPS as sysadm."""
    from web_env import SYSADM, SYSADM_PW, basic, request
    method = "POST" if body else "GET"
    head = "%s %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n%s%s" % (
        method, target, "mx.example.test", e.ports["admins"], basic(SYSADM, SYSADM_PW), headers)
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    return request(e.ports["admins"], (head + "\r\n").encode() + body, tls=True, timeout=600)


def upload_body(token, server, users):
    """The bulk form as Chromium posts it."""
    boundary = "----WebKitFormBoundaryq8Zb3KxT1mV7cR2e"
    parts = []
    for name, value in (("action", "user_add"), ("domain_name", D), ("stsvrname", server),
                        ("spool_max", "10240"), ("expire_max", "30")):
        parts.append(('Content-Disposition: form-data; name="%s"\r\n\r\n' % name).encode() +
                     value.encode())
    parts.append(b'Content-Disposition: form-data; name="add_file"; filename="users.txt"\r\n'
                 b"Content-Type: text/plain\r\n\r\n" + users)
    parts.append(b'Content-Disposition: form-data; name="mgtoken"\r\n\r\n' + token.encode())
    body = b"".join(b"--" + boundary.encode() + b"\r\n" + p + b"\r\n" for p in parts)
    body += b"--" + boundary.encode() + b"--\r\n"
    return body, "multipart/form-data; boundary=" + boundary


def user_count(e, base, domain):
    out = subprocess.run(["ldapsearch", "-LLL"] + admin_args(e, base) +
                         ["-b", "ou=People,ou=%s,%s" % (domain, base), "-s", "one",
                          "(uid=bulk*)", "1.1"], capture_output=True, text=True).stdout
    return out.count("dn: ")


def read_back(e, base, n):
    """The console's entries as an LDIF moved into the second domain."""
    out = subprocess.run(["ldapsearch", "-LLL", "-o", "ldif-wrap=no"] + admin_args(e, base) +
                         ["-b", "ou=People,ou=%s,%s" % (D, base), "-s", "one", "(uid=bulk*)"],
                         capture_output=True, text=True, check=True).stdout
    entries = [b for b in out.strip().split("\n\n") if b.startswith("dn: ")]
    assert len(entries) == n, len(entries)
    ldif = "\n\n".join(entries) + "\n"
    ldif = re.sub(r"(?m)^(dn: uid=[^,]+,\s*ou=People,\s*ou=)%s," % re.escape(D),
                  r"\g<1>%s," % D2, ldif)
    ldif = re.sub(r"(?m)^(mail: [^@\n]+)@%s$" % re.escape(D), r"\1@%s" % D2, ldif)
    return ldif


def delete_users(e, base, domain, n):
    dns = "".join("uid=bulk%05d,ou=People,ou=%s,%s\n" % (i, domain, base) for i in range(n))
    subprocess.run(["ldapdelete", "-c"] + admin_args(e, base), input=dns, text=True,
                   capture_output=True)


def main():
    rerun_in_namespaces(__file__, "BULK_BENCH_INSIDE")
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(SRC, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--users", type=int, default=10000)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    n = args.users
    from web_env import BASEDN
    e = console_host(build, {p: build + "/mng/%s.cgi" % p for p in ("console-users",
                                                                     "console-bulk")})
    try:
        with_monitor(e)
        e.ldapadd("dn: ou=%s,@BASEDN@\nobjectClass: organizationalUnit\nou: %s\n\n"
                  "dn: ou=People,ou=%s,@BASEDN@\nobjectClass: organizationalUnit\nou: People\n"
                  % (D2, D2, D2))
        e.start(servers=("adminhostd",))
        form = https(e, "/adm/domain/console-users.cgi?action=user_all_add&domain_name=" + D)
        token = re.search(rb'name="mgtoken" value="([0-9a-f]{64})"', form, re.I).group(1).decode()
        server = re.search(rb'<OPTION VALUE="([^"]+)"', form, re.I).group(1).decode()
        users = b"".join(b"bulk%05d,pw-%05d,Bulk User %05d\n" % (i, i, i) for i in range(n))
        body, ctype = upload_body(token, server, users)
        # What one read of the counters costs itself.
        c0 = counters(e)
        own = delta(c0, counters(e), {})
        ldif_path = os.path.join(e.root, "bench2.ldif")
        print("load before the first round: %s" % load())
        runs = {"console": [], "ldapadd": []}
        for r in range(args.rounds):
            order = ("console", "ldapadd") if r % 2 == 0 else ("ldapadd", "console")
            if not os.path.exists(ldif_path):
                order = ("console", "ldapadd")
            for kind in order:
                start_load = load()
                before = counters(e)
                slapd_cpu = cpu_seconds(e.slapd_pid)
                if kind == "console":
                    peak = Peak(exe_named("console-bulk.cgi"))
                    peak.start()
                    t0 = time.monotonic()
                    reply = https(e, "/adm/domain/console-bulk.cgi", body,
                                  "Content-Type: %s\r\n" % ctype)
                    took = time.monotonic() - t0
                    kb = peak.stop()
                    cpu = peak.cpu_total()
                else:
                    t0 = time.monotonic()
                    p = subprocess.Popen(["ldapadd"] + admin_args(e, BASEDN) + ["-f", ldif_path],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    # Its peak read from /proc: ru_maxrss would count this
                    # process's own size, which the child has before exec.
                    peak = Peak(lambda pid, want=p.pid: pid == want)
                    peak.start()
                    _, status, usage = os.wait4(p.pid, 0)
                    took = time.monotonic() - t0
                    kb = peak.stop()
                    p.returncode = os.waitstatus_to_exitcode(status)
                    cpu = usage.ru_utime + usage.ru_stime
                slapd_cpu = cpu_seconds(e.slapd_pid) - slapd_cpu
                ops = delta(before, counters(e), own)
                if kind == "console":
                    made = user_count(e, BASEDN, D)
                    ok = reply.split(b" ", 2)[1:2] == [b"200"] and b"<TR><td" not in reply
                    if not os.path.exists(ldif_path) and made == n:
                        with open(ldif_path, "w") as f:
                            f.write(read_back(e, BASEDN, n))
                else:
                    made = user_count(e, BASEDN, D2)
                    ok = p.returncode == 0
                ok = ok and made == n
                runs[kind].append((took, ops, kb, ok, cpu, slapd_cpu))
                print("round %d %-8s %.2f s, CPU %.2f s, slapd CPU %.2f s, %s, peak RSS %d kB%s "
                      "(load %s)" % (r + 1, kind, took, cpu, slapd_cpu,
                                     ", ".join("%s %d" % (k, v) for k, v in ops.items() if v),
                                     kb, "" if ok else ", FAILED (%d users)" % made, start_load))
                delete_users(e, BASEDN, D if kind == "console" else D2, n)
        med = {k: statistics.median(x[0] for x in runs[k]) for k in runs}
        print("%d users, medians of %d interleaved rounds:" % (n, args.rounds))
        for kind in runs:
            m = med[kind]
            ops = runs[kind][-1][1]
            per = ", ".join("%s %.4f" % (k, v / n) for k, v in ops.items() if v)
            print("  %-8s %.2f s (%.3f ms per user), CPU %.2f s, slapd CPU %.2f s, peak RSS %d kB"
                  % (kind, m, m * 1000 / n, statistics.median(x[4] for x in runs[kind]),
                     statistics.median(x[5] for x in runs[kind]),
                     max(x[2] for x in runs[kind])))
            print("           directory operations per user (last run): %s" % per)
        print("  ratio    %.2f (console / ldapadd; aim at most 1.5)"
              % (med["console"] / med["ldapadd"]))
        if not all(x[3] for k in runs for x in runs[k]):
            print("  some runs FAILED: their times are not figures")
        print("load at the end: %s" % load())
    finally:
        e.close()


if __name__ == "__main__":
    main()
