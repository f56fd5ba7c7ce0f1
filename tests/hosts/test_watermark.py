"""The propagation watermark against a directory replica that is catching
up: acctcache-build must not move a domain's watermark past the time up to
which its directory server holds every change.

A replica in the middle of a refresh can hold a change stamped later than
one it still lacks; its contextCSN then still names the earlier time.  The
test builds that state on disk: a directory whose base entry carries
contextCSN values an hour and two hours old (two writing servers, as with
mirrored providers) while its users were stamped now.  One gate (cs1) takes
the pushes.

    unshare -n -m test_watermark.py BUILD_DIR
"""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests/cmdgate"))
from gate_env import Env  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(SRC, "build")
BASEDN = "dc=valmora,dc=test"
ROOTDN = "cn=admin," + BASEDN
PW = "pw%d" % os.getpid()
D = "example.test"
ENV = None
SLAPD = {}


def stamp(t):
    return time.strftime("%Y%m%d%H%M%S", time.gmtime(t))


def kill_slapd():
    pid = SLAPD.pop("pid", None)
    if pid:
        os.kill(pid, signal.SIGTERM)
        while os.path.exists("/proc/%d" % pid):
            time.sleep(0.02)


def start_directory(top, ctx_values):
    """A directory loaded with the sample domain (storage server cs1),
    then reloaded offline with the given contextCSN values on its base
    entry."""
    d = os.path.join(top, "ldap")
    ldif = os.path.join(top, "sample.ldif")
    with open(os.path.join(SRC, "ldap/sample.ldif")) as f, open(ldif, "w") as out:
        out.write(f.read().replace("store1.example.test", "cs1"))
    start = os.path.join(SRC, "tests/support/slapd-start.sh")
    r = subprocess.run([start, d, BASEDN, PW, ldif], capture_output=True, text=True, check=True)
    SLAPD["pid"] = int(r.stdout.split()[1])
    kill_slapd()
    conf = os.path.join(d, "slapd.conf")
    dump = subprocess.run(["slapcat", "-f", conf], capture_output=True, text=True,
                          check=True).stdout
    head = "dn: %s\n" % BASEDN
    assert dump.startswith(head), dump[:200]
    dump = head + "".join("contextCSN: %s\n" % v for v in ctx_values) + dump[len(head):]
    for f in os.listdir(os.path.join(d, "db")):
        os.unlink(os.path.join(d, "db", f))
    subprocess.run(["slapadd", "-q", "-f", conf], input=dump, text=True, check=True,
                   capture_output=True)
    r = subprocess.run([start, d], capture_output=True, text=True, check=True)
    port, SLAPD["pid"] = [int(x) for x in r.stdout.split()]
    return "ldap://127.0.0.1:%d/" % port


def run_in(root, argv):
    return subprocess.run(argv, env=dict(os.environ, VALMORA_ROOT=root), capture_output=True,
                          text=True, errors="replace")


def watermark(uri):
    out = subprocess.run(["ldapsearch", "-LLL", "-x", "-H", uri, "-D", ROOTDN, "-w", PW, "-b",
                          "cn=%s,ou=domainconfig,%s" % (D, BASEDN), "-s", "base",
                          "pwkmodifyTimestamp"], capture_output=True, text=True,
                         check=True).stdout
    return re.search(r"pwkmodifyTimestamp: (\S+)", out).group(1)


class LaggingReplica(unittest.TestCase):
    def test_watermark_stays_at_what_the_replica_holds_for_sure(self):
        global ENV
        ENV = Env(BUILD, gates=("cs1",))
        ENV.gates["cs1"].start()
        now = time.time()
        older, old = stamp(now - 7200), stamp(now - 3600)
        uri = start_directory(ENV.top, ["%s.000000Z#000000#001#000000" % old,
                                        "%s.000000Z#000000#002#000000" % older])
        conf = ("uri=%s\nbasedn=%s\nbinddn=%s\nbindpw=%s\ntimelimit=30\n"
                "userid=nobody\ngroupid=nogroup\n" % (uri, BASEDN, ROOTDN, PW))
        for root in (ENV.client, ENV.gates["cs1"].root):
            with open(os.open(root + "/opt/valmora/mail/zad.conf",
                              os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                f.write(conf)
            r = run_in(root, [BUILD + "/zad/tools/acctcache-build", "-i", "x"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = run_in(ENV.client, [BUILD + "/tests/cmdgate/syncdrv", "server-add", "cs1"])
        self.assertEqual(r.stdout.strip(), "0", r.stderr)

        r = run_in(ENV.client, [BUILD + "/zad/tools/acctcache-build", "-d", D])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # The users (stamped when the directory was loaded) reached the
        # gate's cache ...
        users = run_in(ENV.gates["cs1"].root, [BUILD + "/zad/tools/listcache-build", "-d", D,
                                               "-t", "user"]).stdout
        self.assertIn("alice", users)
        # ... but the watermark stays at the earliest time the replica
        # vouches for, not at the newest change it happened to hold.
        self.assertEqual(watermark(uri), older + "Z")


def tearDownModule():
    kill_slapd()
    if ENV:
        ENV.close()


if __name__ == "__main__":
    unittest.main()
