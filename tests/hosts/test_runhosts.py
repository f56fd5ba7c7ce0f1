"""scripts/run-hosts.sh as a user runs it, in a network namespace of the
test's own (its bridge and hosts are then the test's alone): three hosts by
default; each swaks line of its banner delivered to the mailbox on the
recipient's storage server only (bob's through host 1 on store2, alice's
through host 2 on store1, the list posting on both); alice logging in on
host 2's webmail in Chromium, handed over to store1 with a ticket and
reading her INBOX there; the webmail of each storage server sending to a
user of the other; host 3's console making a list on store1 and reading
the sample list's settings on store2, through their gates; Ctrl-C (SIGINT) stopping every process the script
started and removing its bridge.  Then --mirror on two hosts: both
directory servers take writes and copy each other's, also while host 1's
is down.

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
sys.path.insert(0, os.path.join(SRC, "tests/support"))
import hosts_util  # noqa: E402
import testproc  # noqa: E402

BUILD = NODE = None
# Only a guard against a hang: the script says when it is up.
START_LIMIT = 480
WAIT = 120
RUN = None


class Run:
    """One run of scripts/run-hosts.sh and what its banner says."""

    def __init__(self, root, *options):
        self.root = root
        self.out = testproc.output_file(root + ".out")
        self.err = testproc.output_file(root + ".err")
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
        self.directory = {int(k): (role, uri) for k, role, uri in re.findall(
            r"^  host (\d+) .*\n +directory (.*?) (ldap://\S+);", self.banner, re.M)}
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

    def test_3a_the_webmail_of_each_storage_server_sends_to_the_other(self):
        """alice on store1 writes to bob, bob on store2 to alice, each in
        the webmail of the own storage server, which sends through that
        host's receiver."""
        for k, user, pw, to, other in ((1, "alice", "alicepw1", "bob", 2), (2, "bob", "bobpass2", "alice", 1)):
            before = RUN.inbox(other, to)
            subject = "webmail of store%d to %s" % (k, to)
            env = dict(os.environ, NODE_PATH=os.path.join(NODE, "node_modules"), RULES=RUN.rules,
                       URL="http://%s/webmail/" % RUN.hosts[k][1], STEP="send", USER=user + "@example.test",
                       PASS=pw, TO=to + "@example.test", SUBJECT=subject, BODY="from " + user)
            r = subprocess.run(["node", os.path.join(SRC, "tests/localsuite/webmail.js")], env=env,
                               capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            new = hosts_util.wait_for("%s's mail on host %d" % (to, other),
                                      lambda: [f for f in RUN.inbox(other, to) if f not in before], WAIT)
            self.assertIn("Subject: " + subject, read(new[0]))

    def test_3b_the_console_of_a_third_host_reaches_each_storage_servers_gate(self):
        """Host 3's console makes a list on store1 (list-init through
        store1's gate) and reads the sample list's settings from store2."""
        adm = re.search(r"console (http://%s:\d+/adm/)" % re.escape(RUN.hosts[3][1]), RUN.banner).group(1)
        syspw = re.search(r"console +sysadm / (\S+)", RUN.banner).group(1)
        env = dict(os.environ, NODE_PATH=os.path.join(NODE, "node_modules"), RULES=RUN.rules, ADM=adm,
                   SYSPW=syspw, DOMAIN="example.test", STEP="list", ML="team", OWNER="alice@example.test",
                   STSVR="store1.example.test", SHOWN="sample-ml")
        r = subprocess.run(["node", os.path.join(SRC, "tests/localsuite/console.js")], env=env,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.isdir(os.path.join(RUN.hosts[1][2], "home/mail/#mlcontrol/example.test/team")))

    def test_4_ctrl_c_stops_everything(self):
        self.assertIn(" bridge", subprocess.run(["ip", "-d", "-o", "link"], capture_output=True,
                                                text=True).stdout)
        RUN.proc.send_signal(signal.SIGINT)
        self.assertEqual(RUN.proc.wait(300), 130, RUN.errors())
        # This process is the namespace's init: what ended below it is
        # reaped here, what is left runs.  The only thing allowed to end
        # after the run is cgi-runnerd's closer of an answered console
        # request, which keeps the socket for its last three seconds by
        # itself (it holds no port); anything else must be gone at once.
        def left():
            while True:
                try:
                    if os.waitpid(-1, os.WNOHANG)[0] == 0:
                        break
                except ChildProcessError:
                    break
            procs = []
            for p in os.listdir("/proc"):
                if p.isdigit() and int(p) != os.getpid():
                    try:
                        procs.append(read("/proc/%s/cmdline" % p).replace("\0", " "))
                    except OSError:
                        pass
            return procs
        deadline = time.monotonic() + 60
        procs = left()
        while procs and all(p.startswith("cgi-runnerd ") for p in procs) and \
                time.monotonic() < deadline:
            time.sleep(0.1)
            procs = left()
        self.assertEqual(procs, [])
        self.assertIn("stopped", RUN.errors())
        # the bridge and the hosts' links are gone with it (a link the script
        # did not remove would go only as the kernel ends its namespace)
        def links(kind):
            return subprocess.run(["ip", "-o", "link", "show", "type", kind],
                                  capture_output=True, text=True).stdout
        self.assertEqual(links("bridge"), "")
        self.assertEqual(links("veth"), "")


def ldap(run, k, tool, *args, ldif=None):
    """tool (ldapadd, ldapsearch ...) against host k's directory server as
    the installation's administrator."""
    pw = re.search(r"^bindpw=(.*)$", read(os.path.join(run.hosts[k][2], "opt/valmora/mail/zad.conf")),
                   re.M).group(1)
    return subprocess.run([tool, "-x", "-H", run.directory[k][1], "-D", "cn=admin,dc=valmora,dc=test",
                           "-w", pw] + list(args), input=ldif, capture_output=True, text=True)


def has(run, k, dn):
    return ldap(run, k, "ldapsearch", "-LLL", "-s", "base", "-b", dn, "dn").returncode == 0


class RunMirror(unittest.TestCase):
    """--mirror on two hosts: host 2's directory server is a second
    provider; each takes writes and copies the other's, and writes go on
    while host 1's is down.  Runs after RunHosts has stopped its run."""

    @classmethod
    def setUpClass(cls):
        cls.mirror = Run(tempfile.mkdtemp(prefix="valmora-runmirror."), "--hosts", "2", "--mirror")

    @classmethod
    def tearDownClass(cls):
        if cls.mirror.proc.poll() is None:
            cls.mirror.proc.send_signal(signal.SIGINT)
            cls.mirror.proc.wait(300)

    def add(self, k, name):
        dn = "ou=%s,dc=valmora,dc=test" % name
        r = ldap(self.mirror, k, "ldapadd", ldif="dn: %s\nobjectClass: organizationalUnit\nou: %s\n" % (dn, name))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return dn

    def test_1_two_providers_each_named_first_on_its_host(self):
        run = self.mirror
        self.assertEqual(sorted(run.hosts), [1, 2])
        self.assertEqual(run.directory[1][0], "provider")
        self.assertEqual(run.directory[2][0], "provider (mirror)")
        for k, other in ((1, 2), (2, 1)):
            uri = re.search(r"^uri=(.*)$", read(os.path.join(run.hosts[k][2], "opt/valmora/mail/zad.conf")),
                            re.M).group(1)
            self.assertEqual(uri.split(), [run.directory[k][1], run.directory[other][1]])

    def test_2_writes_on_either_reach_the_other(self):
        for k, other in ((1, 2), (2, 1)):
            dn = self.add(k, "written-on-%d" % k)
            hosts_util.wait_for("%s on host %d" % (dn, other), lambda: has(self.mirror, other, dn), WAIT)

    def test_3_writes_go_on_while_host_1s_server_is_down(self):
        run = self.mirror
        pids = dict(reversed(l.split(" ", 1)) for l in
                    read(os.path.join(run.root, "run-hosts.pids")).splitlines())
        os.kill(int(pids["slapd of host 1"]), signal.SIGTERM)
        hosts_util.wait_for("host 1's server down",
                            lambda: ldap(run, 1, "ldapsearch", "-s", "base", "-b", "").returncode != 0, WAIT)
        dn = self.add(2, "written-while-1-is-down")
        self.assertTrue(has(run, 2, dn))
        # The script sees a process of its run end and stops the rest.
        self.assertEqual(run.proc.wait(300), 1)
        self.assertIn("slapd of host 1 (pid %s) ended; stopping the rest" % pids["slapd of host 1"],
                      run.errors())


def main():
    global BUILD, NODE
    BUILD, NODE = (os.path.abspath(a) for a in sys.argv[1:3])
    del sys.argv[1:3]
    prog = unittest.main(exit=False, verbosity=2)
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
