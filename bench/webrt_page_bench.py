#!/usr/bin/env python3
"""Benchmark of a 1,000-row template page of the web module runtime served
by webhostd, against nginx serving the same bytes as a file.

Starts a throwaway directory and webhostd under the service launcher with
the runtime's test module (tests/webrt/webrtmod.so: "?type=list" builds a
message list of 1,000 rows, four values a row, and expands the repeat
block of its Shift_JIS template), fetches the page once, and lets nginx
serve those exact bytes with the same certificate, no keep-alive and an
access log (web_bench.py's set-up).  For HTTP and 1, 8 and 32 concurrent
clients ab runs once against each, webhostd first; it prints requests per
second, the 99th percentile and the ratio; then, with one client, the
page's median time at 100, 1,000 and 10,000 rows (per row) against the
runtime's in-process time for the 1,000-row page (bench_webrt).  Figures
only; nothing fails.

    bench/webrt_page_bench.py [BUILD]        (BUILD defaults to ./build)
"""
import os
import shutil
import signal
import subprocess
import sys
import json
import statistics
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests/web"))
import web_bench  # noqa: E402
from web_env import WebEnv, free_port  # noqa: E402

COUNT = 1000


def median_ms(url, rounds):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        with urllib.request.urlopen(url) as r:
            r.read()
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


def in_process_ms(build):
    """The runtime's own time for the page (filling the values and
    expanding the template), from bench_webrt; None without it."""
    prog = os.path.join(build, "bench/bench_webrt")
    if not os.path.exists(prog):
        return None
    out = subprocess.run([prog, "--benchmark_filter=BM_page", "--benchmark_format=json"],
                         capture_output=True, text=True).stdout
    total = 0.0
    for b in json.loads(out)["benchmarks"]:
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        total += b["real_time"] * scale
    return total


def page_times(build, url):
    """One client, one request at a time: the page's time through webhostd
    (median of 30) at 100, 1,000 and 10,000 rows, against the in-process
    time of the 1,000-row page."""
    inproc = in_process_ms(build)
    print("\none client, median of 30 requests (connection, request and whole page):")
    print("%7s | %9s | %11s" % ("rows", "page ms", "us per row"))
    at = {}
    for rows in (100, 1000, 10000):
        at[rows] = median_ms(url + "&rows=%d" % rows, 30)
        print("%7d | %9.2f | %11.2f" % (rows, at[rows], 1000.0 * at[rows] / rows))
    if inproc:
        print("1,000 rows in process (bench_webrt BM_page*): %.2f ms; through webhostd %.2f ms (%.2fx)"
              % (inproc, at[1000], at[1000] / inproc))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    env = WebEnv(os.path.join(build, "webhostd/webhostd"),
                 os.path.join(build, "platform/launcher/svc-launcher"))
    work = tempfile.mkdtemp(prefix="valmora-nginx.")
    nginx = None
    try:
        env.set_http(loglevel=10)
        cert = env.make_certificate()
        root = env.docroot + "/webrt"
        os.makedirs(root)
        shutil.copy(os.path.join(build, "tests/webrt/webrtmod.so"), root + "/webrtmod.so")
        shutil.copytree(os.path.join(os.path.dirname(HERE), "tests/webrt/html"), root + "/html")
        env.start(servers=("webhostd",), cgi=False)
        url = "http://127.0.0.1:%d/webrt/webrtmod.so?type=list" % env.ports["http"]
        with urllib.request.urlopen(url) as r:
            web_bench.PAGE = r.read()
        nport, nsport = free_port(), free_port()
        nginx = web_bench.start_nginx(work, cert, nport, nsport)
        print("webhostd: runtime page of 1,000 rows (%d bytes) | nginx-light: the same bytes as a file"
              % len(web_bench.PAGE))
        print("%7s | %12s %7s | %12s %7s | %6s" % ("clients", "webhostd r/s", "p99 ms", "nginx r/s",
                                                   "p99 ms", "ratio"))
        for clients in (1, 8, 32):
            w = web_bench.ab(url, clients, COUNT)
            n = web_bench.ab("http://127.0.0.1:%d/page.html" % nport, clients, COUNT)
            if w[0] is None or n[0] is None:
                print("%7d | ab failed: %s" % (clients, (w if w[0] is None else n)[2][-300:]))
                continue
            print("%7d | %12.0f %7d | %12.0f %7d | %5.1f%%" % (clients, w[0], w[1], n[0], n[1],
                                                                100.0 * w[0] / n[0]))
        page_times(build, url)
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
