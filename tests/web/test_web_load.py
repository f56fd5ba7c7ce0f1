"""End-to-end tests of webhostd under load and abuse: kept connection
threads (one thread, several users in turn), slow clients of one address,
forms of too many fields, and 100,000 mixed requests from 64 clients with
a SIGHUP at the end.  Servers started by the launcher against a real slapd.

    test_web_load.py WEBHOSTD LAUNCHER CGI-RUNNERD TESTMOD.SO WEBRTMOD.SO
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from web_env import WebEnv, request, basic, write, SYSADM, SYSADM_PW  # noqa: E402

WEBHOSTD, LAUNCHER, CGIRUNNER, TESTMOD, WEBRTMOD = sys.argv[1:6]
E = None
INDEX = b"<html>top</html>\n"


def setUpModule():
    global E
    E = WebEnv(WEBHOSTD, LAUNCHER, CGIRUNNER)
    try:
        E.make_ca_chain()
        write(E.docroot + "/index.html", INDEX)
        os.makedirs(E.docroot + "/test")
        shutil.copy(TESTMOD, E.docroot + "/test/testmod.so")
        os.makedirs(E.docroot + "/webrt")
        shutil.copy(WEBRTMOD, E.docroot + "/webrt/webrtmod.so")
        shutil.copytree(os.path.join(os.path.dirname(HERE), "webrt", "html"), E.docroot + "/webrt/html")
        write(E.admroot + "/adm/ok.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nok\\n'\n", 0o755)
        conf = E.path("opt/valmora/mail/zad.conf")
        with open(conf) as f:
            text = f.read().replace("userid=root", "userid=mail").replace("groupid=root", "groupid=mail")
        write(conf, text)
        E.start()
    except BaseException:
        E.close()
        raise


def tearDownModule():
    if E is not None:
        E.close()


def status(reply):
    return reply.split(b"\r\n", 1)[0].decode("latin-1")


def proc_status(pid):
    with open("/proc/%d/status" % pid) as f:
        text = f.read()
    return (int(re.search(r"VmRSS:\s+(\d+)", text).group(1)), int(re.search(r"Threads:\s+(\d+)", text).group(1)),
            len(os.listdir("/proc/%d/fd" % pid)))


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def restart(**http):
    E.stop()
    E.set_http(**http)
    E.start()


class A_KeptThreads(unittest.TestCase):
    def tearDown(self):
        restart()

    def test_users_in_turn_on_kept_threads(self):
        # three slots: at most three connection threads, so six users in
        # turn share threads; whichever thread serves a user, nothing of an
        # earlier user is left on it
        restart(maxthread=3)
        pid = E.pids["webhostd"]
        base_threads = proc_status(pid)[1]
        users = ["alice", "bob", "carol", "dave", "erin", "frank"]
        seen = []
        for i, user in enumerate(users):
            tls = i % 2 == 0
            r = request(E.ports["https" if tls else "http"],
                        "GET /test/testmod.so?tsd=%s HTTP/1.0\r\n\r\n" % user, tls=tls)
            self.assertEqual(status(r), "HTTP/1.0 200 OK", user)
            m = re.search(rb"tid=(\d+) prev=(\S+) fresh=(\S+) dtors=(\d+)", r)
            self.assertIsNotNone(m, r)
            seen.append(m.groups())
        tids = [s[0] for s in seen]
        self.assertLessEqual(len(set(tids)), 3, seen)
        self.assertLess(len(set(tids)), len(tids), seen)
        for tid, prev, fresh, dtors in seen:
            # no thread-specific value and no bytes of an earlier user
            self.assertEqual((prev, fresh), (b"(none)", b"clean"), seen)
        self.assertLessEqual(proc_status(pid)[1], base_threads + 3)
        # every earlier value went as at a thread's end: its destructor ran
        deadline = time.time() + 60
        while True:
            r = request(E.ports["http"], "GET /test/testmod.so?tsd=last HTTP/1.0\r\n\r\n")
            dtors = int(re.search(rb"dtors=(\d+)", r).group(1))
            if dtors >= len(users) or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertGreaterEqual(dtors, len(users))


class B_Starvation(unittest.TestCase):
    def test_slow_clients_of_one_address_leave_room(self):
        pid = E.pids["webhostd"]
        for tls in (False, True):
            port = E.ports["https" if tls else "http"]
            slow = []
            try:
                for _ in range(300):
                    s = socket.create_connection(("127.0.0.1", port), timeout=30)
                    if not tls:
                        s.sendall(b"G")         # a request that never ends
                    slow.append(s)              # TLS: a handshake that never starts
                t0 = time.time()
                r = request(port, "GET /index.html HTTP/1.0\r\n\r\n", tls=tls, timeout=60,
                            source="127.0.0.2")
                self.assertTrue(r.endswith(INDEX), r[:200])
                self.assertLess(time.time() - t0, 60)
                if not tls:
                    # the connections past the address's slots were answered at once
                    slow[-1].settimeout(30)
                    self.assertTrue(slow[-1].recv(100).startswith(b"HTTP/1.0 503"))
            finally:
                for s in slow:
                    s.close()
            self.assertIn("too many connections from 127.0.0.1", E.log())
        self.assertTrue(os.path.exists("/proc/%d" % pid))


def post(port, target, body, ctype="application/x-www-form-urlencoded", timeout=120):
    head = ("POST %s HTTP/1.0\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (target, ctype, len(body))).encode()
    return request(port, head + body, timeout=timeout)


class C_Forms(unittest.TestCase):
    def test_too_many_parts_or_fields_get_400(self):
        port = E.ports["http"]
        b = "xyz"
        rows = [
            ("multipart/form-data; boundary=" + b,
             b"".join(b"--xyz\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\r\n" for _ in range(100000))
             + b"--xyz--\r\n"),
            ("application/x-www-form-urlencoded", b"&".join(b"f=" for _ in range(100000))),
            ("application/x-www-form-urlencoded", b"&".join(b"f%d=1" % i for i in range(10001))),
        ]
        pid = E.pids["webhostd"]
        for ctype, body in rows:
            before = cpu_ticks(pid)
            r = post(port, "/webrt/webrtmod.so", body, ctype)
            self.assertEqual(status(r), "HTTP/1.0 400 Bad Request", ctype)
            self.assertTrue(r.endswith(b"too many form fields\n"))
            # well under a second of the server's own time for the refusal
            self.assertLess(cpu_ticks(pid) - before, os.sysconf("SC_CLK_TCK"), ctype)
        # at the cap the form is read as usual
        r = post(port, "/webrt/webrtmod.so?", b"&".join(b"f%d=1" % i for i in range(10000)))
        self.assertNotIn(b"400 Bad Request", r.split(b"\r\n", 1)[0])

    def test_large_form_parsed_in_linear_time(self):
        # the server's processor time for forms of 1 MB and of 8 MB (fields
        # of 1,000 bytes): eight times the size must cost about eight times
        # the time, far from the 64 times a per-field cost growing with
        # the fields so far would give
        port = E.ports["http"]
        pid = E.pids["webhostd"]

        def form(n):
            return b"&".join(b"f%d=%s" % (i, b"v" * 990) for i in range(n))
        costs = {}
        for n in (1000, 8000):
            body = form(n)
            self.assertLess(len(body), 8192 * 1024)
            before = cpu_ticks(pid)
            for _ in range(12):
                r = post(port, "/webrt/webrtmod.so", body)
                self.assertNotIn(b"400", r.split(b"\r\n", 1)[0])
            costs[n] = max(cpu_ticks(pid) - before, 1)
        self.assertLess(costs[8000] / costs[1000], 24, costs)


# --- load ------------------------------------------------------------------
CLIENT = os.path.join(HERE, "load_client.py")


class Clients:
    """Eight client processes (load_client.py), each running its share of
    the jobs on threads of its own."""

    def __init__(self, ports, jobs, procs=8):
        req = {"ports": ports, "auth": basic(SYSADM, SYSADM_PW)}
        self.procs = []
        for i in range(procs):
            p = subprocess.Popen([sys.executable, CLIENT], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
            p.stdin.write(json.dumps(dict(req, jobs=jobs[i::procs])))
            p.stdin.close()
            self.procs.append(p)

    def started(self):
        """Waits until every process has had a first answer."""
        for p in self.procs:
            line = p.stdout.readline()
            if line.strip() != "started":
                raise AssertionError("load client ended early: %r" % line)

    def results(self):
        done, fails = 0, []
        for p in self.procs:
            out = p.stdout.read()
            if p.wait() != 0:
                raise AssertionError("load client failed: %d" % p.returncode)
            d, f = json.loads(out.strip().splitlines()[-1])
            done += d
            fails += f
        return done, fails


class D_Load(unittest.TestCase):
    CLIENTS = 64
    TOTAL = 100000
    MAX_THREAD = 80

    def test_mixed_load_flat_and_sighup(self):
        restart(maxthread=self.MAX_THREAD)
        pid = E.pids["webhostd"]
        base_threads = proc_status(pid)[1]
        samples = []
        watching = threading.Event()

        def watch():
            while not watching.is_set():
                try:
                    samples.append(proc_status(pid))
                except (FileNotFoundError, ProcessLookupError, AttributeError):
                    return
                time.sleep(0.05)
        w = threading.Thread(target=watch)
        ports = dict(E.ports)
        tenth = self.TOTAL // 10
        per = [tenth // self.CLIENTS] * self.CLIENTS
        rest = [(self.TOTAL - tenth) // self.CLIENTS] * self.CLIENTS
        w.start()
        try:
            def run(counts, offset):
                jobs = []
                at = offset
                for c in counts:
                    jobs.append((at, c, None))
                    at += c
                return Clients(ports, jobs).results()
            done1, fails1 = run(per, 0)
            time.sleep(1)
            idle1 = proc_status(pid)
            done2, fails2 = run(rest, sum(per))
            time.sleep(1)
            idle2 = proc_status(pid)
            self.assertEqual(fails1 + fails2, [])
            self.assertEqual(done1 + done2, sum(per) + sum(rest))
            # a last burst, stopped by SIGHUP in its middle
            stop = E.path("stop-load")
            burst = Clients(ports, [(i * 1000, 1000, stop) for i in range(self.CLIENTS)])
            burst.started()
            os.kill(pid, signal.SIGHUP)
            status_code = E.exit_status("webhostd", timeout=60)
            write(stop, "")
            res = burst.results()
        finally:
            watching.set()
            if w.is_alive():
                w.join()
        self.assertEqual(status_code, 0)
        self.assertIn("closing service by signal: 1", E.log())
        self.assertFalse(os.path.exists(E.path("var/run/webhostd/%d" % pid)))
        self.assertGreater(res[0], 0)
        # memory and descriptors flat after the first tenth, threads bounded
        rss1, _, fd1 = idle1
        rss2, _, fd2 = idle2
        print("load: idle after 10%%: rss %d kB fds %d; after 100%%: rss %d kB fds %d; peak threads %d"
              % (rss1, fd1, rss2, fd2, max(s[1] for s in samples)), file=sys.stderr)
        self.assertLessEqual(fd2, fd1)
        self.assertLessEqual(rss2, rss1 * 1.1 + 2048)
        self.assertLessEqual(max(s[1] for s in samples), base_threads + self.MAX_THREAD)
        E.stop()
        E.set_http()
        E.start()



if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[6:], verbosity=2)
