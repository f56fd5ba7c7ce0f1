"""scripts/run-local.sh as a user meets it, run in a network namespace of the
test's own (so that no other run on the machine is in its way): two roots
at once, each delivering the mail of the swaks lines it prints (plain,
STARTTLS with AUTH PLAIN and LOGIN, the list) and answering the pages it
prints with 200 after redirects, from curl -L and from Chromium outside the
suite's mount namespace with no name mapping; alice's mail written in the
webmail (Chromium) reaching bob through the receiver on port 25 of the
run's own address, and bob reading it there; in the console (Chromium) a
list made on the storage server through its gate and a user added,
synchronised with 同期管理 and getting mail; a second start on a running
root refused with nothing of the first changed; SIGHUP of the script (the
terminal closed) leaving no process and no bound port, its log lines
timed; a restart keeping ports and password.  The README's swaks and curl lines run word for word,
its placeholders filled in.

    unshare -n test_localsuite.py BUILD_DIR NODE_DIR
"""
import glob
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SRC, "tests", "inbound"))
from inbound_env import eventually  # noqa: E402  (keeps the run's processes below the test)
import testproc  # noqa: E402

BUILD = NODE = None
TOP = None
# Long enough for a build on a busy machine; the suite says when it is up.
START_LIMIT = 480


def wait_for(what, cond, limit=120):
    """cond() until it holds; limit only guards against a hang."""
    if not eventually(cond, timeout=limit):
        raise AssertionError("never happened: " + what)


class Run:
    """One run of scripts/run-local.sh ROOT and what its banner says."""

    def __init__(self, root):
        self.root = root
        self.out = testproc.output_file(root + ".out")
        self.err = testproc.output_file(root + ".err")
        env = dict(os.environ, VALMORA_BUILD=BUILD)
        self.proc = subprocess.Popen([os.path.join(SRC, "scripts/run-local.sh"), root], cwd=SRC,
                                     stdout=self.out, stderr=self.err, env=env,
                                     stdin=subprocess.DEVNULL)
        end = time.time() + START_LIMIT
        while True:
            self.out.seek(0)
            self.banner = self.out.read()
            if "Run programs against it" in self.banner:
                break
            if self.proc.poll() is not None or time.time() > end:
                self.err.seek(0)
                raise AssertionError("no banner: %s\n%s" % (self.banner, self.err.read()))
            time.sleep(0.2)
        self.swaks = [shlex.split(l.strip()) for l in self.banner.splitlines()
                      if l.strip().startswith("swaks ")]
        self.curl = [shlex.split(l.strip()) for l in self.banner.splitlines()
                     if l.strip().startswith("curl ")]
        self.urls = re.findall(r"https?://[^\s/]+(?::\d+)?/[^\s]*", self.banner)
        self.smtp = int(re.search(r"smtp-inboundd on 127\.0\.0\.1:(\d+)", self.banner).group(1))
        self.password = re.search(r"sysadm / (\S+)", self.banner).group(1)
        self.ports = sorted(set(int(p) for p in re.findall(r"(?:127\.0\.0\.1|localhost):(\d+)",
                                                           self.banner)))
        self.gate = re.search(r"cmdgated on (\S+):220", self.banner).group(1)
        self.push = shlex.split(re.search(r"changes with: (.*)", self.banner).group(1))

    def inbox(self, user):
        return sorted(glob.glob(os.path.join(self.root, "home/mail/example.test", user,
                                             "INBOX/#msg/*")))

    def signal(self, sig):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=120)
        self.out.close()
        self.err.close()


def processes_of(root):
    """Pids of the processes that run for root (by their environment)."""
    mark = ("VALMORA_ROOT=" + root).encode()
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % d, "rb") as f:
                if mark in f.read().split(b"\0"):
                    with open("/proc/%s/stat" % d) as s:
                        if s.read().rsplit(")", 1)[1].split()[0] != "Z":
                            found.append(int(d))
        except OSError:
            pass
    return found


def listening():
    out = subprocess.run(["ss", "-Hltn"], capture_output=True, text=True, check=True).stdout
    return [l.split()[3] for l in out.splitlines()]


def swaks(argv):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    return r


def fingerprint(root):
    """The files of a root a second start must leave alone."""
    h = {}
    for rel in ("run-local.conf", "run-local.pid", "launch.conf", "hosts", "opt/valmora/mail/zad.conf",
                "opt/valmora/mail/cmdgated.conf", "opt/valmora/mail/servers.pem",
                "home/mail/#cert/ssl-crt", "ldap/port"):
        with open(os.path.join(root, rel), "rb") as f:
            h[rel] = hashlib.sha256(f.read()).hexdigest()
    return h


def readme_lines(run):
    """The README's swaks and curl lines with their placeholders filled."""
    with open(os.path.join(SRC, "README.md")) as f:
        lines = [l.strip() for l in f if l.startswith("    swaks ") or l.startswith("    curl ")]
    fill = {"SMTP_PORT": str(run.smtp), "ADMS_PORT": re.search(r"https://\S+:(\d+)/adm/",
                                                               run.banner).group(1),
            "PASSWORD": run.password}
    out = []
    for l in lines:
        for k, v in fill.items():
            l = l.replace(k, v)
        out.append(shlex.split(l))
    return out


class LocalSuite(unittest.TestCase):
    maxDiff = None

    def deliver_all(self, run):
        """Every swaks line of the banner and the README, checked in the
        recipients' mailboxes."""
        before = {u: len(run.inbox(u)) for u in ("alice", "bob")}
        want = {"alice": 0, "bob": 0}
        lines = run.swaks + [l for l in run.swaks if "--auth" in l]
        lines[-1] = [("LOGIN" if w == "PLAIN" else w) for w in lines[-1]]
        lines += [l for l in readme_lines(run) if l[0] == "swaks"]
        for argv in lines:
            r = swaks(argv)
            self.assertEqual(r.returncode, 0, " ".join(argv) + "\n" + r.stdout + r.stderr)
            if "--tls" in argv:
                self.assertIn("<-  220", r.stdout.split("STARTTLS", 1)[-1])
                self.assertIn("<~  235", r.stdout)   # AUTH inside TLS
            to = argv[argv.index("--to") + 1]
            for u in ("alice", "bob"):
                if to.startswith(u + "@") or to.startswith("sample-ml@"):
                    want[u] += 1
        for u in want:
            wait_for("%d new mails for %s in %s" % (want[u], u, run.root),
                     lambda: len(run.inbox(u)) - before[u] >= want[u])
        self.assertEqual({u: len(run.inbox(u)) - before[u] for u in want}, want)

    def pages(self, run):
        """(url, needs the administrator) of every page the banner prints."""
        return [(u, "/adm/" in u) for u in run.urls if not u.startswith("ldap")]

    def check_pages(self, run):
        pages = self.pages(run)
        self.assertGreaterEqual(len(pages), 5, run.banner)
        for url, adm in pages:
            argv = ["curl", "-sS", "-L", "-k", "-o", "/dev/null", "-w", "%{http_code} %{url_effective}"]
            if adm:
                argv += ["-u", "sysadm:" + run.password]
            r = subprocess.run(argv + [url], capture_output=True, text=True, timeout=60)
            self.assertEqual(r.stdout.split()[0], "200", (url, r.stdout, r.stderr))
        for argv in run.curl + [l for l in readme_lines(run) if l[0] == "curl"]:
            r = subprocess.run(argv, capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, (argv, r.stderr))
            # The console's entry: an EUC-JP frameset of the menu and the domains.
            page = r.stdout.decode("euc-jp")
            self.assertIn("Management Console", page)
            self.assertIn('src="console-domains.cgi"', page)
        env = dict(os.environ, NODE_PATH=os.path.join(NODE, "node_modules"), PAGES=json.dumps(
            [{"url": u, "user": "sysadm" if adm else "", "pass": run.password} for u, adm in pages]))
        r = subprocess.run(["node", os.path.join(HERE, "pages.js")], env=env, capture_output=True,
                           text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def webmail(self, run, step, user, **kw):
        url = [u for u in run.urls if u.endswith("/webmail/")][0]
        env = dict(os.environ, NODE_PATH=os.path.join(NODE, "node_modules"), URL=url, STEP=step,
                   USER=user + "@example.test", PASS={"alice": "alicepw1", "bob": "bobpass2"}[user], **kw)
        r = subprocess.run(["node", os.path.join(HERE, "webmail.js")], env=env, capture_output=True,
                           text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def webmail_send(self, run):
        """alice writes to bob in the webmail; it arrives through the
        receiver on port 25 of the run's own address, and bob reads it in
        his own session."""
        self.assertIn(run.gate + ":25", listening())
        self.assertIn("sends through smtp-inboundd on %s:25" % run.gate, run.banner)
        before = set(run.inbox("bob"))
        subject = "webmail %s" % os.path.basename(run.root)
        body = "from alice's webmail to bob"
        self.webmail(run, "send", "alice", TO="bob@example.test", SUBJECT=subject, BODY=body)
        wait_for("the webmail's mail in bob's INBOX", lambda: set(run.inbox("bob")) - before)
        new = sorted(set(run.inbox("bob")) - before)
        self.assertEqual(len(new), 1, new)
        with open(new[0], "rb") as f:
            text = f.read()
        self.assertIn(b"Subject: " + subject.encode(), text)
        self.assertRegex(text, rb"(?m)^From: .*alice@example\.test")
        self.webmail(run, "read", "bob", SUBJECT=subject, BODY=body)

    def console(self, run, step, **kw):
        adm = [u for u in run.urls if u.startswith("https://") and u.endswith("/adm/")][0]
        env = dict(os.environ, NODE_PATH=os.path.join(NODE, "node_modules"), ADM=adm, SYSPW=run.password,
                   DOMAIN="example.test", STEP=step, STSVR="store1.localhost", **kw)
        r = subprocess.run(["node", os.path.join(HERE, "console.js")], env=env, capture_output=True,
                           text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def console_list_and_user(self, run):
        """What a new administrator does first in the console: a list
        made on this host, the storage server, through its gate, and the
        sample list's settings read back from there; a user added, then
        synchronised with 同期管理 as the README says, and mail to her
        delivered."""
        self.console(run, "list", ML="team", OWNER="alice@example.test", SHOWN="sample-ml")
        for d in ("#mlcontrol", "#listbox"):
            self.assertTrue(os.path.isdir(os.path.join(run.root, "home/mail", d, "example.test/team")), d)
        self.console(run, "user", NEWUSER="dave", NEWPASS="davepw12")
        r = swaks(["swaks", "--server", "127.0.0.1", "--port", str(run.smtp), "--from", "you@remote.test",
                   "--to", "dave@example.test", "--header", "Subject: welcome dave"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        wait_for("the mail in dave's INBOX", lambda: run.inbox("dave"))
        with open(run.inbox("dave")[0], "rb") as f:
            self.assertIn(b"Subject: welcome dave", f.read())

    def assert_gone(self, run, ports):
        wait_for("processes of %s gone" % run.root, lambda: not processes_of(run.root), 60)
        bound = listening()
        for p in ports:
            self.assertFalse([a for a in bound if a.endswith(":%d" % p)], (p, bound))
        self.assertFalse([a for a in bound if a in (run.gate + ":220", run.gate + ":25")], bound)

    def test_two_roots_second_start_sighup_restart(self):
        a_root, b_root = os.path.join(TOP, "a"), os.path.join(TOP, "b")
        a = Run(a_root)
        try:
            # The gate on the run's own address, never on every address.
            self.assertIn(a.gate + ":220", listening())
            self.assertNotIn("0.0.0.0:220", listening())
            self.assertEqual(os.stat(os.path.join(a_root, "run-local.conf")).st_mode & 0o777, 0o600)
            # The banner's push through the gate, from outside the run.
            r = subprocess.run(a.push, capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.deliver_all(a)
            self.check_pages(a)
            self.webmail_send(a)
            self.console_list_and_user(a)

            # A second start on the running root: refused, nothing changed.
            before = fingerprint(a_root)
            second = subprocess.run([os.path.join(SRC, "scripts/run-local.sh"), a_root], cwd=SRC,
                                    capture_output=True, text=True, timeout=120,
                                    env=dict(os.environ, VALMORA_BUILD=BUILD))
            self.assertNotEqual(second.returncode, 0)
            self.assertIn("already running: pid %d, stop it first" % a.proc.pid, second.stderr)
            self.assertEqual(fingerprint(a_root), before)
            self.assertIsNone(a.proc.poll())

            # A second root beside it; both deliver.
            b = Run(b_root)
            try:
                self.assertNotEqual(b.gate, a.gate)
                self.assertIn(b.gate + ":220", listening())
                self.deliver_all(b)
                self.webmail_send(b)
                self.deliver_all(a)

                # The terminal closed: SIGHUP stops everything of a, by pid.
                ldap_port = int(open(os.path.join(a_root, "ldap/port")).read())
                a_ports = a.ports + [ldap_port]
                a.signal(signal.SIGHUP)
                self.assertEqual(a.proc.returncode, 129)
                self.assert_gone(a, a_ports)
                # every start and stop line of the run's log carries its time
                with open(os.path.join(a_root, "run-local.log")) as f:
                    log = f.read().splitlines()
                self.assertTrue([l for l in log if " stopped svc-launcher pid " in l], log)
                for l in log:
                    self.assertRegex(l, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (start, pid|stopped) ")
                self.assertFalse(os.path.exists(os.path.join(a_root, "run-local.pid")))
                self.assertTrue(processes_of(b_root))

                # Restart: same ports and password, mail and pages again.
                again = Run(a_root)
                self.assertEqual((again.ports, again.password, again.gate),
                                 (a.ports, a.password, a.gate))
                a = again
                self.deliver_all(a)
                r = subprocess.run(["curl", "-sSLk", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                                    "sysadm:" + a.password, [u for u, adm in self.pages(a) if adm][0]],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.stdout, "200")
            finally:
                b.signal(signal.SIGTERM)
            self.assertEqual(b.proc.returncode, 143)
            self.assert_gone(b, b.ports)
        finally:
            if a.proc.poll() is None:
                a.signal(signal.SIGINT)
        self.assertEqual(a.proc.returncode, 130)
        self.assert_gone(a, a.ports)

    def test_relative_root_is_taken_from_the_working_folder(self):
        # Refused at once (a held lock), so nothing is built or started:
        # only where the root lands is looked at.
        work = os.path.join(TOP, "work")
        os.makedirs(os.path.join(work, "rel"))
        lock = os.path.join(work, "rel", "run-local.lock")
        held = subprocess.Popen(["flock", lock, "sleep", "600"])
        try:
            wait_for("lock held", lambda: subprocess.run(["flock", "-n", lock, "true"]).returncode != 0)
            r = subprocess.run([os.path.join(SRC, "scripts/run-local.sh"), "rel"], cwd=work,
                               capture_output=True, text=True, timeout=60)
        finally:
            held.kill()
            held.wait()
        self.assertEqual(r.returncode, 1)
        self.assertIn("already running", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(SRC, "rel")))


def setUpModule():
    global TOP
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    TOP = tempfile.mkdtemp(prefix="localsuite.")


def tearDownModule():
    shutil.rmtree(TOP, ignore_errors=True)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    NODE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
