#!/usr/bin/env python3
"""Benchmark of smtp-inboundd against the machine's raw durable-file rate.

Starts a throwaway directory and the receiver under the service launcher,
then for 1, 20 and 100 parallel sessions:
  - drives it with smtp-source (5 KB messages) and reports accepted messages
    per second;
  - measures the time from the end of data to the "250" reply (median and
    99th percentile) with a small threaded client at the same concurrency;
  - reports the receiver's peak RSS;
  - runs durable-create (write, fsync, rename, folder fsync) with the same
    concurrency on the same file system, and prints the ratio.
Finally a long run at 100 sessions samples the RSS to show it stays flat.

    bench/inbound_bench.py [BUILD] [--long N]       (BUILD defaults to ./build)
"""
import os
import shutil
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
COUNTS = {1: 400, 20: 6000, 100: 20000}


def rss(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def clear(env):
    for d in ("qrcv", "qrcv.tmp"):
        shutil.rmtree(env.queue(d))
        os.makedirs(env.queue(d))
    env.clear_queue()


def smtp_source(port, sessions, count):
    t0 = time.time()
    subprocess.run(["/usr/sbin/smtp-source", "-s", str(sessions), "-m", str(count), "-l", str(SIZE),
                    "-f", "a@remote.test", "-t", "taro@example.test", "127.0.0.1:%d" % port],
                   check=True, capture_output=True)
    return time.time() - t0


def latencies(port, sessions, per_session):
    body = b"Subject: bench\r\n\r\n" + (b"x" * 78 + b"\r\n") * (SIZE // 80) + b".\r\n"
    out = []
    lock = threading.Lock()

    def worker():
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        f = s.makefile("rb")
        f.readline()
        s.sendall(b"EHLO bench.test\r\n")
        while f.readline()[3:4] == b"-":
            pass
        mine = []
        for _ in range(per_session):
            s.sendall(b"MAIL FROM:<a@remote.test>\r\nRCPT TO:<taro@example.test>\r\nDATA\r\n")
            for _ in range(3):
                f.readline()
            s.sendall(body[:-3])
            t0 = time.perf_counter()
            s.sendall(body[-3:])
            line = f.readline()
            mine.append(time.perf_counter() - t0)
            assert line.startswith(b"250 "), line
        s.sendall(b"QUIT\r\n")
        f.readline()
        s.close()
        with lock:
            out.extend(mine)

    threads = [threading.Thread(target=worker) for _ in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.sort()
    return statistics.median(out) * 1000, out[min(len(out) - 1, int(len(out) * 0.99))] * 1000


def raw_rate(build, root, sessions, count):
    d = os.path.join(root, "durable.%d" % sessions)
    r = subprocess.run([os.path.join(build, "bench/durable-create"), d, str(sessions), str(count), str(SIZE)],
                       check=True, capture_output=True, text=True)
    shutil.rmtree(d)
    return float(r.stdout)


def main():
    args = sys.argv[1:]
    long_n = 100000
    if "--long" in args:
        i = args.index("--long")
        long_n = int(args[i + 1])
        del args[i:i + 2]
    build = os.path.abspath(args[0] if args else "build")
    env = Env(os.path.join(build, "smtpd/smtp-inboundd"), os.path.join(build, "platform/launcher/svc-launcher"),
              tag="bench")
    try:
        env.start()
        print("sessions  accepted/s  raw/s    ratio  eod->250 median  p99      peak RSS")
        for sessions, count in COUNTS.items():
            clear(env)
            secs = smtp_source(env.port, sessions, count)
            got = len(os.listdir(env.queue("qrcv")))
            rate = got / secs
            med, p99 = latencies(env.port, sessions, max(2, min(50, 2000 // sessions)))
            raw = raw_rate(build, env.root, sessions, count)
            print("%8d  %10.0f  %7.0f  %5.0f%%  %12.2f ms  %6.2f ms  %6d kB"
                  % (sessions, rate, raw, 100 * rate / raw, med, p99, rss(env.pid, "VmHWM")))
            if got != count:
                print("          (accepted %d of %d)" % (got, count))
        clear(env)
        samples = []
        done = threading.Event()

        def sample():
            while not done.is_set():
                samples.append(rss(env.pid, "VmRSS"))
                time.sleep(1)

        th = threading.Thread(target=sample)
        th.start()
        secs = smtp_source(env.port, 100, long_n)
        done.set()
        th.join()
        got = len(os.listdir(env.queue("qrcv")))
        print("long run: %d messages at 100 sessions in %.1f s (%.0f/s); RSS kB first %d, "
              "after 10%% %d, last %d, max %d"
              % (got, secs, got / secs, samples[0], samples[len(samples) // 10], samples[-1], max(samples)))
    finally:
        env.close()


if __name__ == "__main__":
    main()
