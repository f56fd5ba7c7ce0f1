"""Load clients for the webhostd load test, run as a process of their own
so the test never forks while its threads hold locks.

Reads one JSON object from stdin: {"ports": {...}, "auth": "...",
"jobs": [[first, count, stop_file_or_null], ...]}; runs each job on a
thread of its own; prints "started" once a first request is answered,
then one JSON line [requests done, [failures...]].
"""
import json
import os
import socket
import ssl
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

KINDS = [  # (share in 1000, listener, target, expected status)
    (600, "http", "/test/testmod.so?page", "HTTP/1.0 200 OK"),
    (200, "http", "/index.html", "HTTP/1.0 200 OK"),
    (80, "http", "/missing.html", "HTTP/1.0 404 Not Found"),
    (110, "https", "/test/testmod.so?page", "HTTP/1.0 200 OK"),
    (10, "admin", "/adm/ok.cgi", "HTTP/1.0 200 OK"),
]
TABLE = [k for k in KINDS for _ in range(k[0])]
_started = threading.Event()
_out = threading.Lock()


def _say_started():
    if not _started.is_set():
        with _out:
            if not _started.is_set():
                _started.set()
                print("started", flush=True)


def one_client(ports, auth, first, count, stop_at):
    """One client's share of the load: (requests done, failures as text)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    done, fails = 0, []
    for i in range(first, first + count):
        if stop_at is not None and os.path.exists(stop_at):
            break
        _, listener, target, want = TABLE[(i * 7919) % len(TABLE)]
        head = "GET %s HTTP/1.0\r\n%s\r\n" % (target, auth if listener == "admin" else "")
        try:
            s = socket.create_connection(("127.0.0.1", ports[listener]), timeout=60)
            if listener == "https":
                s = ctx.wrap_socket(s)
            with s:
                s.sendall(head.encode())
                out = b""
                while True:
                    d = s.recv(65536)
                    if not d:
                        break
                    out += d
            if not out.startswith(want.encode()):
                fails.append("%s %s: %r" % (listener, target, out[:80]))
        except OSError as e:
            if stop_at is None:
                fails.append("%s %s: %s" % (listener, target, e))
            else:
                break           # the server stopped listening
        done += 1
        _say_started()
    return done, fails[:5]


def main():
    req = json.load(sys.stdin)
    jobs = req["jobs"]
    with ThreadPoolExecutor(len(jobs)) as ex:
        res = list(ex.map(lambda j: one_client(req["ports"], req["auth"], *j), jobs))
    _say_started()
    with _out:
        print(json.dumps([sum(r[0] for r in res), [f for r in res for f in r[1]]]), flush=True)


if __name__ == "__main__":
    main()
