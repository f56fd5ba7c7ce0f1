#!/usr/bin/env python3
"""Benchmark of webhostd's module path against nginx serving the same bytes.

Starts a throwaway directory and webhostd under the service launcher (the
test module tests/web/testmod.so answers "?page" with a 4096-byte page and
its own Content-Type and Content-Length), and nginx-light in the foreground
with its own configuration serving the same 4096 bytes as a file, with the
same certificate, no keep-alive, one worker per core and an access log
(webhostd logs one line per request too).  For HTTP and HTTPS
and 1, 8 and 64 concurrent clients, ab (apache2-utils, HTTP/1.0, no
keep-alive) runs three interleaved rounds against each, webhostd first in
each round; it prints the medians of requests per second and of the 99th
percentile in ms, the peak RSS of the server processes and the ratio
webhostd/nginx.  Figures only; nothing fails.

    bench/web_bench.py [BUILD]        (BUILD defaults to ./build)
"""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests/web"))
from web_env import WebEnv, free_port  # noqa: E402

PAGE = b"p" * 4096
COUNTS = {"http": 4000, "https": 1500}
ROUNDS = 3


def peak_rss(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return [pid] + [int(p) for p in out]


def ab(url, clients, count):
    p = subprocess.run(["ab", "-q", "-n", str(count), "-c", str(clients), url],
                       capture_output=True, text=True)
    rps = re.search(r"Requests per second:\s+([\d.]+)", p.stdout)
    p99 = re.search(r"^\s*99%\s+(\d+)", p.stdout, re.M)
    failed = re.search(r"Failed requests:\s+(\d+)", p.stdout)
    if not rps:
        return None, None, p.stdout + p.stderr
    return float(rps.group(1)), int(p99.group(1)), int(failed.group(1)) if failed else 0


def start_nginx(work, cert, port, sport):
    with open(os.path.join(work, "page.html"), "wb") as f:
        f.write(PAGE)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off;
worker_processes %d;
pid %s/nginx.pid;
error_log %s/error.log;
events { worker_connections 1024; }
http {
    access_log %s/access.log;
    keepalive_timeout 0;
    default_type text/html;
    client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s;
    uwsgi_temp_path %s; scgi_temp_path %s;
    server {
        listen 127.0.0.1:%d;
        listen 127.0.0.1:%d ssl;
        ssl_certificate %s/ssl-crt;
        ssl_certificate_key %s/ssl-key;
        ssl_protocols TLSv1.2 TLSv1.3;
        root %s;
    }
}
""" % ((os.cpu_count() or 1,) + (work,) * 8 + (port, sport, cert, cert, work)))
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                            stderr=subprocess.STDOUT)
    for _ in range(100):
        if os.path.exists(os.path.join(work, "nginx.pid")):
            break
        time.sleep(0.05)
    time.sleep(0.3)
    return proc


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    env = WebEnv(os.path.join(build, "webhostd/webhostd"),
                 os.path.join(build, "platform/launcher/svc-launcher"))
    work = tempfile.mkdtemp(prefix="valmora-nginx.")
    nginx = None
    try:
        env.set_http(loglevel=10)    # the default: one access log line per request
        cert = env.make_certificate()
        os.makedirs(env.docroot + "/bench")
        shutil.copy(os.path.join(build, "tests/web/testmod.so"), env.docroot + "/bench/page.so")
        env.start(servers=("webhostd",), cgi=False)
        wpid = env.pids["webhostd"]
        nport, nsport = free_port(), free_port()
        nginx = start_nginx(work, cert, nport, nsport)
        print("webhostd: test module page (4096 bytes) | nginx-light %d workers: the same bytes as a file"
              % (os.cpu_count() or 1))
        print("%-6s %7s | %12s %7s | %12s %7s | %6s" % ("scheme", "clients", "webhostd r/s", "p99 ms",
                                                         "nginx r/s", "p99 ms", "ratio"))
        for scheme in ("http", "https"):
            wurl = "%s://127.0.0.1:%d/bench/page.so?page" % (scheme, env.ports[scheme])
            nurl = "%s://127.0.0.1:%d/page.html" % (scheme, nport if scheme == "http" else nsport)
            for clients in (1, 8, 64):
                # interleaved rounds, webhostd first in each; medians
                ws, ns = [], []
                for _ in range(ROUNDS):
                    ws.append(ab(wurl, clients, COUNTS[scheme]))
                    ns.append(ab(nurl, clients, COUNTS[scheme]))
                bad = [r for r in ws + ns if r[0] is None]
                if bad:
                    print("%-6s %7d | ab failed: %s" % (scheme, clients, bad[0][2][-300:]))
                    continue
                w = [statistics.median(r[i] for r in ws) for i in range(3)]
                n = [statistics.median(r[i] for r in ns) for i in range(3)]
                print("%-6s %7d | %12.0f %7d | %12.0f %7d | %5.0f%%%s" % (
                    scheme, clients, w[0], w[1], n[0], n[1], 100.0 * w[0] / n[0],
                    "" if not (w[2] or n[2]) else "  (failed: %d / %d)" % (w[2], n[2])))
        print("peak RSS: webhostd %d kB, nginx (master and workers) %d kB"
              % (peak_rss([wpid]), peak_rss(children(nginx.pid))))
    finally:
        if nginx is not None:
            nginx.send_signal(signal.SIGQUIT)
            try:
                nginx.wait(10)
            except subprocess.TimeoutExpired:
                nginx.kill()
        env.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
