"""A replicated directory: two mirrored providers, two consumers.

Run inside fresh network, mount and PID namespaces (see CMakeLists.txt).
The provider is loaded with the base tree and the sample domain; the
mirror and the consumers start empty and copy the whole base by syncrepl.  Each "host" is a
suite root whose zad.conf names the servers it uses; users are added and
read through the directory library (the syncdrv driver of tests/cmdgate).

Replication is awaited by polling with a bounded wait: the bound only
stops a broken setup from hanging the test, no step relies on how fast a
change travels.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hosts_util  # noqa: E402

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(SRC, "build")
SYNCDRV = os.path.join(BUILD, "tests/cmdgate/syncdrv")
START = os.path.join(SRC, "tests/support/slapd-start.sh")
BASEDN = "dc=valmora,dc=test"
ROOTDN = "cn=admin," + BASEDN
DOMAIN = "example.test"
PEOPLE = "ou=People,ou=%s,%s" % (DOMAIN, BASEDN)
WAIT = 60          # upper bound for replication to show; never reached when it works
ZAD_LDAPERR = 0x10000010


class Slapd:
    """One slapd started by slapd-start.sh in its own folder."""

    def __init__(self, top, name, pw, role=()):
        self.dir = os.path.join(top, name)
        self.name = name
        self.pid = None
        argv = [START] + list(role) + [self.dir, BASEDN, pw]
        if not role or role[0] == "--provider":
            argv.append(os.path.join(SRC, "ldap/sample.ldif"))
        self.started(argv)

    def started(self, argv):
        r = subprocess.run(argv, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("%s did not start: %s" % (self.name, r.stderr))
        port, pid = r.stdout.split()
        self.port, self.pid = int(port), int(pid)
        self.uri = "ldap://127.0.0.1:%d/" % self.port

    def start(self):
        self.started([START, self.dir])

    def mirror(self, uri):
        """The stopped provider also copies the changes of the one at uri."""
        self.started([START, "--mirror", uri, self.dir])

    def stop(self):
        if self.pid is None:
            return
        pid, self.pid = self.pid, None
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        # slapd-start.sh has ended, so slapd is ours as the namespace's first
        # process: reap it (a zombie would still answer kill -0).
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            while os.path.exists("/proc/%d" % pid):
                with open("/proc/%d/stat" % pid) as f:
                    if f.read().split(") ")[1].startswith("Z"):
                        break
                time.sleep(0.02)


def ldap_get(uri, dn, attr="cn"):
    """The attribute's values of one entry as the root DN reads it; None
    when the entry is not there."""
    r = subprocess.run(["ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", uri, "-D", ROOTDN,
                        "-w", PW, "-s", "base", "-b", dn, "(objectClass=*)", attr],
                       capture_output=True, text=True)
    if r.returncode == 32:
        return None
    if r.returncode != 0:
        raise AssertionError("ldapsearch on %s: %s" % (uri, r.stderr))
    return [l.split(": ", 1)[1] for l in r.stdout.splitlines() if l.startswith(attr + ": ")]


def wait_for(what, check):
    return hosts_util.wait_for(what, check, WAIT)


PW = "pw%d" % os.getpid()
TOP = None
PROVIDER = None
MIRROR = None
CONSUMERS = []


class Host:
    """A suite root whose programs reach the directory through `uri`."""

    def __init__(self, name, uri):
        self.root = os.path.join(TOP, name)
        for d in ("home/mail/#cache", "opt/valmora/mail/log", "tmp"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        with open(os.open(self.root + "/opt/valmora/mail/zad.conf",
                          os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("uri=%s\nbasedn=%s\nbinddn=%s\nbindpw=%s\ntimelimit=5\n"
                    "userid=nobody\ngroupid=nogroup\n" % (uri, BASEDN, ROOTDN, PW))

    def run(self, *args):
        return subprocess.run([SYNCDRV] + list(args), capture_output=True, text=True,
                              env=dict(os.environ, VALMORA_ROOT=self.root))

    def drv(self, *args):
        r = self.run(*args)
        lines = r.stdout.splitlines()
        if r.returncode != 0 or not lines:
            raise AssertionError("syncdrv %s: %s%s" % (args, r.stdout, r.stderr))
        return int(lines[-1]), lines[:-1]

    def add_user(self, name):
        return self.drv("user-add", DOMAIN, name, "Pw-" + name, "Full" + name,
                        "store1.example.test")[0]

    def log(self):
        try:
            with open(self.root + "/opt/valmora/mail/log/svclog.log", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def user_dn(name):
    return "uid=%s,%s" % (name, PEOPLE)


def setUpModule():
    global TOP, PROVIDER, MIRROR
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    TOP = tempfile.mkdtemp(prefix="valmora-hosts.")
    try:
        PROVIDER = Slapd(TOP, "provider", PW, ["--provider"])
        # A second provider mirrors the first: each copies the other's
        # changes.  consumer1 knows the provider alone, consumer2 sends
        # writes to the mirror while the provider is down.
        MIRROR = Slapd(TOP, "mirror", PW, ["--mirror", PROVIDER.uri])
        PROVIDER.stop()
        PROVIDER.mirror(MIRROR.uri)
        CONSUMERS.append(Slapd(TOP, "consumer1", PW, ["--consumer", PROVIDER.uri]))
        CONSUMERS.append(Slapd(TOP, "consumer2", PW,
                               ["--consumer", PROVIDER.uri + " " + MIRROR.uri]))
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    for s in CONSUMERS + [PROVIDER, MIRROR]:
        if s:
            s.stop()
    if TOP:
        shutil.rmtree(TOP, ignore_errors=True)


class ReplicatedDirectory(unittest.TestCase):
    """The cases run in the order of their names; each leaves every server
    running."""

    def test_1_consumers_copy_the_base(self):
        for c in CONSUMERS:
            wait_for("alice on " + c.name, lambda: ldap_get(c.uri, user_dn("alice")))

    def test_2_user_added_on_provider_reaches_every_consumer(self):
        host = Host("h-provider", PROVIDER.uri)
        self.assertEqual(host.add_user("dora"), 0)
        for c in CONSUMERS:
            wait_for("dora on " + c.name, lambda: ldap_get(c.uri, user_dn("dora")))
            rc, out = Host("h-" + c.name, c.uri).drv("user-get", DOMAIN, "dora")
            self.assertEqual((rc, out), (0, ["Fulldora store1.example.test"]))

    def test_3_write_on_consumer_lands_on_provider(self):
        host = Host("h-write", CONSUMERS[0].uri)
        self.assertEqual(host.add_user("erin"), 0)
        # The chained write has returned, so the provider holds it now.
        self.assertEqual(ldap_get(PROVIDER.uri, user_dn("erin")), ["Fullerin"])
        for c in CONSUMERS:
            wait_for("erin back on " + c.name, lambda: ldap_get(c.uri, user_dn("erin")))
        self.assertEqual(host.drv("user-get", DOMAIN, "erin"),
                         (0, ["Fullerin store1.example.test"]))

    def test_4_stopped_consumer_fails_over_to_provider(self):
        c = CONSUMERS[0]
        host = Host("h-failover", c.uri + " " + PROVIDER.uri)
        c.stop()
        try:
            self.assertEqual(host.drv("user-get", DOMAIN, "alice")[0], 0)
            r = subprocess.run(["ldapsearch", "-x", "-H", c.uri, "-s", "base", "-b", ""],
                               capture_output=True)
            self.assertEqual(r.returncode, 255)     # nothing answers there
            # Writes go the same way.
            self.assertEqual(host.add_user("fay"), 0)
            self.assertEqual(ldap_get(PROVIDER.uri, user_dn("fay")), ["Fullfay"])
        finally:
            c.start()
        # Back up, the consumer has what was written while it was down.
        wait_for("fay on restarted " + c.name, lambda: ldap_get(c.uri, user_dn("fay")))

    def test_5_stopped_provider(self):
        hosts = [Host("h-down-%s" % c.name, c.uri) for c in CONSUMERS]
        PROVIDER.stop()
        try:
            for h in hosts:
                self.assertEqual(h.drv("user-get", DOMAIN, "dora"),
                                 (0, ["Fulldora store1.example.test"]))
            # Without the mirror a write fails with the reason in the log and
            # leaves nothing behind.
            self.assertEqual(hosts[0].add_user("gus"), ZAD_LDAPERR)
            self.assertIn("Server is unavailable", hosts[0].log())
            for c in CONSUMERS:
                self.assertIsNone(ldap_get(c.uri, user_dn("gus")))
            # consumer2 sends it to the mirror, which takes it.
            self.assertEqual(hosts[1].add_user("ida"), 0)
            self.assertEqual(ldap_get(MIRROR.uri, user_dn("ida")), ["Fullida"])
        finally:
            PROVIDER.start()
        self.assertIsNone(ldap_get(PROVIDER.uri, user_dn("gus")))
        # The provider back, what the mirror took meanwhile reaches it and
        # every consumer.
        for s in [PROVIDER] + CONSUMERS:
            wait_for("ida on " + s.name, lambda: ldap_get(s.uri, user_dn("ida")))
        # The consumers reconnect on their own and follow new changes again.
        self.assertEqual(hosts[0].add_user("hal"), 0)
        for s in CONSUMERS + [MIRROR]:
            wait_for("hal on " + s.name, lambda: ldap_get(s.uri, user_dn("hal")))

    def test_6_mirror_takes_writes_and_copies_them_both_ways(self):
        self.assertEqual(Host("h-mirror", MIRROR.uri).add_user("jo"), 0)
        self.assertEqual(Host("h-prov", PROVIDER.uri).add_user("kim"), 0)
        for s in [PROVIDER, MIRROR] + CONSUMERS:
            for name in ("jo", "kim"):
                wait_for("%s on %s" % (name, s.name), lambda: ldap_get(s.uri, user_dn(name)))


def main():
    prog = unittest.main(exit=False, verbosity=2)
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(1))
    main()
