"""scripts/run-hosts.sh as a user runs it, in a network namespace of the
test's own (its bridge and hosts are then the test's alone): three hosts by
default; each swaks line of its banner delivered to the mailbox on the
recipient's storage server only (bob's through host 1 on store2, alice's
through host 2 on store1, the list posting on both); alice logging in on
host 2's webmail in Chromium, handed over to store1 with a ticket and
reading her INBOX there; Ctrl-C (SIGINT) stopping every process the script
started and removing its bridge.

    unshare -n -m -p -f --kill-child --mount-proc test_runhosts.py BUILD_DIR NODE_DIR

The test is the first process of its PID namespace: whatever it finds
running besides itself after the stop was left by the script.
"""
import glob
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import hosts_util  # noqa: E402

BUILD = NODE = None
# Only a guard against a hang: the script says when it is up.
START_LIMIT = 480
WAIT = 120
RUN = None


class Run:
    """One run of scripts/run-hosts.sh and what its banner says."""

    def __init__(self, root, *options):
        self.root = root
        self.out = open(root + ".out", "w+")
        self.err = open(root + ".err", "w+")
        self.proc = subprocess.Popen([os.path.join(SRC, "scripts/run-hosts.sh")] + list(options) + [root],
                                     cwd=SRC, stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL,
                                     env=dict(os.environ, VALMORA_BUILD=BUILD))
        end = time.monotonic() + START_LIMIT
        while True:
            self.out.seek(0)
            self.banner = self.out.read()
            if "Run programs on host K" in self.banner:
                break
            if self.proc.poll() is not None or time.monotonic() > end:
                raise AssertionError("no banner: %s\n%s" % (self.banner, self.errors()))
            time.sleep(0.2)
        self.hosts = {int(k): (a, n, r) for k, a, n, r in
                      re.findall(r"^  host (\d+) +(\S+) (\S+), root (\S+)$", self.banner, re.M)}
        self.swaks = [shlex.split(l[l.index("swaks "):]) for l in self.banner.splitlines()
                      if "swaks " in l]
        chromium = next(l.strip() for l in self.banner.splitlines() if l.strip().startswith("chromium "))
        argv = shlex.split(chromium)
        self.rules = argv[1].split("=", 1)[1]
        self.webmail = argv[2]

    def errors(self):
        self.err.seek(0)
        return self.err.read()

    def inbox(self, k, user):
        return sorted(glob.glob(os.path.join(self.hosts[k][2], "home/mail/example.test", user,
                                             "INBOX/#msg/*")))

    def queues_empty(self):
        return all(not os.listdir(q) for k in self.hosts for q in glob.glob(
            os.path.join(self.hosts[k][2], "home/mail/#queue/*/qrcv")) +
            glob.glob(os.path.join(self.hosts[k][2], "home/mail/#queue/*/qsnd")))


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


def setUpModule():
    global RUN
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    RUN = Run(tempfile.mkdtemp(prefix="valmora-runhosts."))


def tearDownModule():
    if RUN and RUN.proc.poll() is None:
        RUN.proc.send_signal(signal.SIGINT)
        RUN.proc.wait(120)


class RunHosts(unittest.TestCase):
    """In the order of their names."""

    def test_1_three_hosts_by_default(self):
        self.assertEqual(sorted(RUN.hosts), [1, 2, 3], RUN.banner)
        self.assertEqual([RUN.hosts[k][1] for k in (1, 2, 3)],
                         ["store%d.example.test" % k for k in (1, 2, 3)])
        self.assertEqual(len(set(a for a, _, _ in RUN.hosts.values())), 3)

    def test_2_banner_mail_lands_on_the_recipients_storage_server_only(self):
        """bob's line goes to host 1 and ends on store2 (host 2) through
        store1's deliverer; alice's goes to host 2 and ends on store1; the
        list posting goes to host 1 and reaches both."""
        boxes = [(k, u) for k in RUN.hosts for u in ("alice", "bob")]
        cases = []
        for argv in RUN.swaks:
            server = argv[argv.index("--server") + 1]
            rcpt = argv[argv.index("--to") + 1]
            want = {"bob@example.test": {(2, "bob")}, "alice@example.test": {(1, "alice")},
                    "sample-ml@example.test": {(1, "alice"), (2, "bob")}}[rcpt]
            cases.append((server, rcpt, want))
            before = {b: RUN.inbox(*b) for b in boxes}
            r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            hosts_util.wait_for("%s's mail on %s" % (rcpt, want),
                                lambda: all(len(RUN.inbox(*b)) > len(before[b]) for b in want), WAIT)
            hosts_util.wait_for("every queue drained", RUN.queues_empty, WAIT)
            for b in boxes:
                new = [f for f in RUN.inbox(*b) if f not in before[b]]
                self.assertEqual(len(new), 1 if b in want else 0, (argv, b, new))
                if rcpt == "bob@example.test" and b == (2, "bob"):
                    # through host 1's deliverer to store2's receiver
                    self.assertIn("store1.example.test", read(new[0]))
        self.assertEqual(sorted(c[1] for c in cases),
                         ["alice@example.test", "bob@example.test", "sample-ml@example.test"])
        host_of = {a: k for k, (a, _, _) in RUN.hosts.items()}
        self.assertEqual({c[1]: host_of[c[0]] for c in cases},
                         {"bob@example.test": 1, "alice@example.test": 2, "sample-ml@example.test": 1})

    def test_3_webmail_login_on_host_2_is_handed_over_to_store1(self):
        mails = RUN.inbox(1, "alice")
        self.assertTrue(mails, "alice has no mail yet")
        subject = re.search(r"^Subject: (.*?)\r?$", read(mails[-1]), re.M).group(1)
        self.assertIn("store2.example.test", RUN.webmail)
        env = dict(os.environ, NODE_PATH=os.path.join(NODE, "node_modules"), START=RUN.webmail,
                   RULES=RUN.rules, HOME="store1.example.test", USER="alice@example.test",
                   PASS="alicepw1", SUBJECT=subject)
        r = subprocess.run(["node", os.path.join(HERE, "handover.js")], env=env, capture_output=True,
                           text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # host 2 asked store1 for the ticket, store1 handed it out and took it
        log1 = read(os.path.join(RUN.hosts[1][2], "opt/valmora/mail/log/svclog.log"))
        self.assertNotIn("tlogin_store: refused", log1)

    def test_4_ctrl_c_stops_everything(self):
        self.assertIn(" bridge", subprocess.run(["ip", "-d", "-o", "link"], capture_output=True,
                                                text=True).stdout)
        RUN.proc.send_signal(signal.SIGINT)
        self.assertEqual(RUN.proc.wait(300), 130, RUN.errors())
        # This process is the namespace's init: what ended below it is
        # reaped here, what is left runs.
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    break
            except ChildProcessError:
                break
        left = []
        for p in os.listdir("/proc"):
            if p.isdigit() and int(p) != os.getpid():
                try:
                    left.append(read("/proc/%s/cmdline" % p).replace("\0", " "))
                except OSError:
                    pass
        self.assertEqual(left, [])
        self.assertIn("stopped", RUN.errors())
        # the bridge and the hosts' links are gone with it
        self.assertEqual(subprocess.run(["ip", "-o", "link", "show", "type", "bridge"],
                                        capture_output=True, text=True).stdout, "")
        self.assertEqual(subprocess.run(["ip", "-o", "link", "show", "type", "veth"],
                                        capture_output=True, text=True).stdout, "")


def main():
    global BUILD, NODE
    BUILD, NODE = (os.path.abspath(a) for a in sys.argv[1:3])
    del sys.argv[1:3]
    prog = unittest.main(exit=False, verbosity=2)
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
