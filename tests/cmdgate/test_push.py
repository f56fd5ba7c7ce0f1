"""End-to-end tests of the account propagation: acctcache-build and the
library's bulk and per-change pushes against a real slapd and gates cs1, cs2
and cs10 in network namespaces of their own; each gate's cache is read back
with listcache-build under that gate's root.

    unshare -n -m test_push.py BUILD_DIR [GROUP]

The cases fall into the groups of GROUPS, each run on a suite of its own by
one ctest test (propagation_e2e_<group>), so that the slow ones (those that
wait out the retries of a failing gate) run side by side; without GROUP
every case runs.
"""
import base64
import calendar
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gate_env import Env, SRC  # noqa: E402
from testproc import FAKETIME_LIB  # noqa: E402

BUILD = None
ENV = None
LDAP = {}
BASEDN = "dc=valmora,dc=test"
D = "example.test"
D2 = "second.test"
GATES = ("cs1", "cs2", "cs10")
# Every case in a group (checked at start).  07, 11 and 12 work on the
# accounts that 01 and 08 add, so they share a group.
GROUPS = {
    "bulk": ("Propagation.test_01", "Propagation.test_02", "Propagation.test_07",
             "Propagation.test_08", "Propagation.test_11", "Propagation.test_12"),
    "gatedown": ("Propagation.test_03", "Propagation.test_04", "Propagation.test_05"),
    "repair": ("Propagation.test_06", "Propagation.test_09", "Propagation.test_10"),
    "external": ("PropagationFromExternalDirectory.test_11",
                 "PropagationFromExternalDirectory.test_12",
                 "PropagationFromExternalDirectory.test_13"),
    "extmove": ("PropagationFromExternalDirectory.test_14",),
    "extdown": ("PropagationFromExternalDirectory.test_15",),
}

SECOND = """dn: ou=second.test,@BASEDN@
objectClass: organizationalUnit
ou: second.test

dn: cn=second.test,ou=domainconfig,@BASEDN@
objectClass: organizationalRole
objectClass: postwickServerDomain
cn: second.test
pwkDomain: second.test
pwkmodifyTimestamp: 20020101000000Z
pwkRecvdn: mail.second.test
pwkStsvr: cs1
pwkDefaultDomainStatus: 0

dn: ou=People,ou=second.test,@BASEDN@
objectClass: organizationalUnit
ou: People

dn: ou=Group,ou=second.test,@BASEDN@
objectClass: organizationalUnit
ou: Group
"""


def setUpModule():
    global ENV
    ENV = Env(BUILD)
    try:
        start_suite()
    except BaseException:
        tearDownModule()
        raise


def start_suite():
    for g in ENV.gates.values():
        g.start()
    with open(ENV.client + "/opt/valmora/mail/cmdgate.conf", "w") as f:
        f.write("TIMEOUT=2\n")
    ldif = os.path.join(ENV.top, "sample.ldif")
    with open(os.path.join(SRC, "ldap/sample.ldif")) as f:
        sample = f.read().replace("store1.example.test", "cs1")
    with open(ldif, "w") as f:
        f.write(sample + "\n" + SECOND)
    LDAP["pw"] = "test-dir-pw"
    out = subprocess.run([SRC + "/tests/support/slapd-start.sh", ENV.top + "/ldap", BASEDN,
                          LDAP["pw"], ldif], capture_output=True, text=True, check=True)
    LDAP["port"], LDAP["pid"] = [int(x) for x in out.stdout.split()]
    conf = ("uri=ldap://127.0.0.1:%d/\nbasedn=%s\nbinddn=cn=admin,%s\nbindpw=%s\n"
            "timelimit=30\nhost=127.0.0.1\nport=%d\nuserid=nobody\ngroupid=nogroup\n"
            % (LDAP["port"], BASEDN, BASEDN, LDAP["pw"], LDAP["port"]))
    for root in [ENV.client] + [g.root for g in ENV.gates.values()]:
        with open(os.open(root + "/opt/valmora/mail/zad.conf",
                          os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(conf)
        run_in(root, [BUILD + "/zad/tools/acctcache-build", "-i", "x"], check=True)
    for g in GATES:
        assert drv("server-add", g) == "0"


def tearDownModule():
    for key in ("pid", "ext_pid"):
        if LDAP.get(key):
            os.kill(LDAP.pop(key), signal.SIGKILL)
    if ENV:
        ENV.close()


def run_in(root, argv, check=False, input=None):
    # Bytes as they are: cache listings hold EUC-JP and CR characters.
    r = subprocess.run(argv, env=dict(os.environ, VALMORA_ROOT=root), capture_output=True,
                       input=input)
    r.stdout, r.stderr = r.stdout.decode("latin-1"), r.stderr.decode("latin-1")
    if check and r.returncode != 0:
        raise RuntimeError("%s: %d %s %s" % (argv, r.returncode, r.stdout, r.stderr))
    return r


def drv(*args):
    r = run_in(ENV.client, [BUILD + "/tests/cmdgate/syncdrv"] + list(args))
    return r.stdout.strip()


def acct(*args, decoy=False):
    argv = [BUILD + "/zad/tools/acctcache-build"] + list(args)
    if decoy:
        # The decoy carries the tool's own process id (exec keeps it).
        argv = ["sh", "-c", 'touch "$VALMORA_ROOT/home/mail/#cache/tmp1$$"; exec "$@"', "sh"] + argv
    return run_in(ENV.client, argv)


def ldapmodify(ldif):
    subprocess.run(["ldapmodify", "-a", "-x", "-H", "ldap://127.0.0.1:%d/" % LDAP["port"],
                    "-D", "cn=admin," + BASEDN, "-w", LDAP["pw"]], input=ldif.replace(
                        "@BASEDN@", BASEDN), text=True, check=True, capture_output=True)


def watermark(domain):
    out = subprocess.run(["ldapsearch", "-LLL", "-x", "-H", "ldap://127.0.0.1:%d/" % LDAP["port"],
                          "-D", "cn=admin," + BASEDN, "-w", LDAP["pw"], "-b",
                          "cn=%s,ou=domainconfig,%s" % (domain, BASEDN), "-s", "base",
                          "pwkmodifyTimestamp"], capture_output=True, text=True,
                         check=True).stdout
    return re.search(r"pwkmodifyTimestamp: (\S+)", out).group(1)


def listing(gate, kind, domain=D):
    r = run_in(ENV.gates[gate].root, [BUILD + "/zad/tools/listcache-build", "-d", domain,
                                       "-t", kind])
    return sorted(l for l in r.stdout.split("\n") if l)


def in_a_new_second():
    """Waits for the clock's next second, so that a change made now is
    stamped later than every watermark stored before (stamps have whole
    seconds): a check that the watermark moved then holds on any machine."""
    t = int(time.time())
    while int(time.time()) <= t:
        time.sleep(0.02)


def touch_user(name, domain=D, full="changed"):
    in_a_new_second()
    ldapmodify("dn: uid=%s,ou=People,ou=%s,@BASEDN@\nchangetype: modify\nreplace: cn\ncn: %s\n"
               % (name, domain, full))


def add_raw_user(uid, mailhost="cs1", domain=D):
    ldapmodify("dn: uid=%s,ou=People,ou=%s,@BASEDN@\nobjectClass: uidObject\n"
               "objectClass: inetOrgPerson\nobjectClass: inetLocalMailRecipient\n"
               "objectClass: postwickServerUser\nuid: %s\ncn: %s\nsn: %s\nmail: %s@%s\n"
               "mailHost: %s\nmailQuota: 0\npwkExpire: 0\npwkStatus: 0\n"
               % (ldap_escape(uid), domain, uid, uid, uid, uid, domain, mailhost))


def ldap_escape(v):
    return "".join("\\" + c if c in ',+"\\<>;=' else c for c in v)


def work_files():
    return sorted(f for f in os.listdir(ENV.client + "/home/mail/#cache")
                  if f not in ("result", "pending-del", "moves-done") and not f.startswith(("user", "alias")))


class Propagation(unittest.TestCase):
    maxDiff = None

    def assert_caches_equal(self):
        for kind in ("user", "alias", "ml"):
            first = listing("cs1", kind)
            for g in GATES[1:]:
                self.assertEqual(listing(g, kind), first, kind + " on " + g)

    def test_01_bulk_run_fills_every_cache(self):
        self.assertEqual(drv("user-add", D, "Erin", "pw-erin", "Erin E", "cs1"), "0")
        self.assertEqual(drv("user-add", D, "dave", "pw-dave", "Dave D", "cs10"), "0")
        for name, config in (("multi", r"l1\nl2\nl3"), ("quote", "it's"),
                             ("comma", "a,b"), ("lead", '"quoted')):
            self.assertEqual(drv("alias-add", D, name, "0", config, "cs1"), "0")
        self.assertEqual(drv("ml-add", D, "team", "owner@example.test", "0", r"m1\nm2", "cs1",
                             "30"), "0")
        before = watermark(D)
        t0 = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(time.time() - 1))
        r = acct(decoy=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), ["%s %s succeed" % (d, g)
                                                 for d in (D, D2) for g in GATES])
        with open(ENV.client + "/home/mail/#cache/result") as f:
            self.assertEqual(f.read(), r.stdout)
        decoys = [f for f in work_files() if f.startswith("tmp1")]
        self.assertEqual(len(decoys), 1)
        self.assertEqual([f for f in work_files() if not f.startswith("tmp1")], [])
        os.unlink(ENV.client + "/home/mail/#cache/" + decoys[0])
        self.assertGreater(watermark(D), before)
        self.assertLessEqual(watermark(D), time.strftime("%Y%m%d%H%M%SZ", time.gmtime()))
        self.assertGreaterEqual(watermark(D), "2026")
        self.assert_caches_equal()
        users = "\n".join(listing("cs2", "user"))
        for u in ("alice@", "bob@", "carol@", "erin@", "dave@"):
            self.assertIn(u, users.lower())
        aliases = "\n".join(listing("cs2", "alias"))
        # The listing shows a setting's stored CRs as line breaks.
        raw = run_in(ENV.gates["cs2"].root, [BUILD + "/zad/tools/listcache-build", "-d", D,
                                              "-t", "alias"]).stdout
        self.assertIn("multi@example.test,cs1,l1\nl2\nl3,0\n", raw)
        self.assertIn("it's", aliases)
        self.assertIn("a,b", aliases)
        self.assertIn('"quoted', aliases)
        self.assertIn("team@example.test", "\n".join(listing("cs2", "ml")))
        # Folders only on each user's storage server, lower-cased, 0760, owned.
        nobody = int(subprocess.run(["id", "-u", "nobody"], capture_output=True,
                                    text=True).stdout)
        for gate, user, there in (("cs1", "erin", True), ("cs10", "dave", True),
                                  ("cs1", "dave", False), ("cs10", "erin", False),
                                  ("cs1", "alice", True)):
            p = ENV.gates[gate].path("/home/mail/%s/%s" % (D, user))
            self.assertEqual(os.path.isdir(p), there, p)
            if there:
                st = os.stat(p)
                self.assertEqual(st.st_mode & 0o777, 0o760)
                self.assertEqual(st.st_uid, nobody)
                self.assertEqual(os.stat(os.path.dirname(p)).st_uid, nobody)
        self.assertFalse(os.path.exists(ENV.gates["cs2"].path("/home/mail/" + D)))
        # Nothing changed since: nothing is sent, the watermark stays.
        mark = watermark(D)
        r = acct("-d", D)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(watermark(D), mark)

    def test_02_names_that_could_do_harm_reach_no_gate(self):
        bad = ["a b", "..", "x/y", "a,b", "a;b", "$(id)"]
        for uid in bad:
            add_raw_user(uid)
        r = acct("-d", D)
        self.assertEqual(r.returncode, 0)
        for g in ENV.gates.values():
            log = g.log()
            for uid in bad:
                self.assertNotIn(uid + "@", log)
            self.assertFalse(os.path.exists(g.path("/home/mail/x")))
        for uid in bad:
            self.assertNotIn(uid + "@", "\n".join(listing("cs1", "user")))

    def fail_cs2_and_repair(self, break_cs2, mend_cs2):
        touch_user("bob", full="round %f" % time.time())
        mark = watermark(D)
        break_cs2()
        try:
            r = acct("-d", D)
        finally:
            mend_cs2()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.splitlines(), ["%s cs1 succeed" % D, "%s cs2 failed" % D,
                                                 "%s cs10 succeed" % D])
        self.assertEqual(watermark(D), mark)
        self.assertNotEqual(listing("cs2", "user"), listing("cs1", "user"))
        r = acct("-d", D)
        self.assertEqual(r.returncode, 0)
        self.assertGreater(watermark(D), mark)
        self.assert_caches_equal()

    def test_03_cs2_absent(self):
        cs2 = ENV.gates["cs2"]
        self.fail_cs2_and_repair(cs2.stop, cs2.start)

    def test_04_cs2_stopped_by_signal(self):
        cs2 = ENV.gates["cs2"]
        self.fail_cs2_and_repair(lambda: os.kill(cs2.daemon.pid, signal.SIGSTOP),
                                 lambda: os.kill(cs2.daemon.pid, signal.SIGCONT))

    def test_05_cs2_cache_unwritable(self):
        blocker = ENV.gates["cs2"].path("/home/mail/#cache/user.db.new")
        self.fail_cs2_and_repair(lambda: os.mkdir(blocker), lambda: os.rmdir(blocker))

    def test_06_watermark_rules(self):
        touch_user("carol", full="w %f" % time.time())
        # One server named: the watermark never moves.
        mark = watermark(D)
        self.assertEqual(acct("-s", "cs1", "-d", D).returncode, 0)
        self.assertEqual(watermark(D), mark)
        # A start time: everything since then is sent, the watermark is the
        # latest change found.
        r = acct("-d", D, "-t", "20020101000000Z")
        self.assertEqual(r.returncode, 0)
        self.assertGreater(watermark(D), mark)
        # A run whose clock says the searches began before the latest change
        # (as when a change lands while the searches run) stores the clock
        # time, so the change is sent again.
        touch_user("carol", full="w2 %f" % time.time())
        # libfaketime preloaded, not the faketime wrapper: that one names a
        # semaphore by its pid and refuses to start where a killed wrapper
        # of the same pid left one.  (The gate client keeps the real clock:
        # the certificates are new.)
        self.assertTrue(FAKETIME_LIB, "libfaketime is not installed (scripts/install-deps.sh)")
        started = time.monotonic()
        r = run_in(ENV.client, ["env", "TZ=UTC", "LD_PRELOAD=" + FAKETIME_LIB,
                                "FAKETIME=@2010-01-01 00:00:00", "FAKETIME_SKIP_CMDS=cmdgate",
                                BUILD + "/zad/tools/acctcache-build", "-d", D])
        self.assertEqual(r.returncode, 0, r.stderr)
        # The faked clock runs from its start: the stored time lies between
        # the start and as many seconds later as the run took.
        took = int(time.monotonic() - started) + 1
        self.assertGreaterEqual(watermark(D), "20100101000000Z")
        self.assertLessEqual(watermark(D), time.strftime(
            "%Y%m%d%H%M%SZ", time.gmtime(calendar.timegm((2010, 1, 1, 0, 0, 0)) + took)))
        # -t then -L: the domain's own watermark again.
        self.assertEqual(acct("-t", "20300101000000Z", "-L", "-d", D).returncode, 0)
        self.assertGreater(watermark(D), "2026")

    def test_07_per_change_operations_reach_every_server(self):
        steps = [
            (("alias-add", D, "pc", "0", r"x\ny", "cs1"), "alias", "pc@", True),
            (("alias-mod", D, "pc", "0", "changed", "cs1"), "alias", "changed", True),
            (("alias-mod", D, "pc", "0", "it's \"q\" $(id)", "cs1"), "alias",
             "it's \"q\" $(id)", True),
            (("ml-add", D, "pcl", "o@example.test", "0", "m", "cs1", "5"), "ml", "pcl@", True),
            (("ml-mod", D, "pcl", "o@example.test", "0", "mm", "cs1", "7"), "ml", "mm", True),
            (("ml-del", D, "pcl"), "ml", "pcl@", False),
            (("alias-del", D, "pc"), "alias", "pc@", False),
        ]
        for args, kind, text, present in steps:
            self.assertEqual(drv(*args), "0", args)
            for g in GATES:
                self.assertEqual(text in "\n".join(listing(g, kind)), present, (args, g))
        self.assertEqual(drv("passwd", D, "erin", "pw-erin", "pw-new"), "0")
        for g in ENV.gates.values():
            self.assertIn("mailusersadd", g.log())
        self.assertEqual(drv("user-del", D, "dave", "cs10"), "0")
        for g in GATES:
            self.assertNotIn("dave@", "\n".join(listing(g, "user")))
        self.assertFalse(os.path.exists(ENV.gates["cs10"].path("/home/mail/%s/dave" % D)))

    def test_08_eight_pushes_at_once(self):
        names = ["p%d" % i for i in range(8)]
        for n in names:
            add_raw_user(n)
        self.assertEqual(drv("put8", D, *names), "0")
        for g in GATES:
            users = "\n".join(listing(g, "user"))
            for n in names:
                self.assertIn(n + "@", users)
        self.assertEqual(work_files(), [])

    def test_09_deletions_while_cs2_is_down_are_repaired(self):
        self.assertEqual(drv("alias-add", D, "gone", "0", "x", "cs1"), "0")
        self.assertEqual(drv("user-add", D, "gone", "pw", "G", "cs1"), "0")
        self.assertEqual(drv("user-put", D, "gone"), "0")
        cs2 = ENV.gates["cs2"]
        cs2.stop()
        try:
            self.assertEqual(drv("alias-del", D, "gone"), "0")
            self.assertEqual(drv("user-del", D, "gone", "cs1"), "0")
        finally:
            cs2.start()
        self.assertIn("gone@", "\n".join(listing("cs2", "alias")))
        self.assertIn("gone@", "\n".join(listing("cs2", "user")))
        self.assertEqual(acct("-d", D).returncode, 0)
        self.assertNotIn("gone@", "\n".join(listing("cs2", "alias")))
        self.assertNotIn("gone@", "\n".join(listing("cs2", "user")))
        with open(ENV.client + "/home/mail/#cache/pending-del") as f:
            self.assertEqual(f.read(), "")

    def test_11_built_in_client_to_the_hosts_of_cservers_conf(self):
        conf = ENV.client + "/opt/valmora/mail/cservers.conf"
        with open(conf, "w") as f:
            f.write("cs1\r\ncs2\n")
        try:
            self.assertEqual(drv("passwd2", D, "erin", "pw-two", "10"), "0")
            for g in ("cs1", "cs2"):
                self.assertIn("mcmd/mailpasswdchg", ENV.gates[g].log())
            # A user the caches do not hold: the command answers, which fails.
            add_raw_user("ghost")
            self.assertEqual(drv("passwd2", D, "ghost", "pw", "10"), "4010")
            self.assertIn("cmdgate cs1 mailpasswdchg failed", ENV.client_log())
            # Batch list files.
            batch = "/tmp/batch-lists"
            self.assertEqual(drv("batch", batch, D, "add", "bl1", "bl2"), "0")
            self.assertEqual(os.stat(ENV.client + batch).st_mode & 0o777, 0o600)
            self.assertEqual(drv("put2", batch, "10"), "0")
            for g in ("cs1", "cs2"):
                self.assertIn("bl2@", "\n".join(listing(g, "ml")))
            self.assertEqual(drv("batch", batch, D, "del", "bl1"), "0")
            self.assertEqual(drv("del2", batch, "10"), "0")
            for g in ("cs1", "cs2"):
                lists = "\n".join(listing(g, "ml"))
                self.assertNotIn("bl1@", lists)
                self.assertIn("bl2@", lists)
            self.assertEqual(drv("put2", "/tmp/no-such-batch", "10"), "2")
            ENV.gates["cs2"].stop()
            try:
                self.assertEqual(drv("put2", batch, "3"), "4")
            finally:
                ENV.gates["cs2"].start()
            # Deletion through the built-in client, folder included.
            self.assertEqual(drv("user-del3", D, "p0", "cs1"), "0")
            for g in ("cs1", "cs2"):
                self.assertNotIn("p0@", "\n".join(listing(g, "user")))
            self.assertFalse(os.path.exists(ENV.gates["cs1"].path("/home/mail/%s/p0" % D)))
            os.unlink(conf)
            self.assertEqual(drv("passwd2", D, "erin", "pw-three", "10"), "4007")
        finally:
            if os.path.exists(conf):
                os.unlink(conf)

    def test_12_no_field_carries_a_record_of_its_own(self):
        evil = '"victim@second.test","INJECTED","cs1","v",0,0,0,111'
        al = "victim@second.test,INJECTED,cs1"
        # The library refuses such values outright.
        for args in [("user-add", D, "nl1", "pw", "N\n" + evil, "cs1"),
                     ("user-add", D, "nl2", "pw\r" + evil, "N", "cs1"),
                     ("user-add", D, "nl3", "pw", "N", "cs1\n" + evil),
                     ("alias-add", D, "nl4", "0", "x", "cs1,0\n" + al),
                     ("ml-add", D, "nl5", "o,0,0\n" + al, "0", "m", "cs1", "5"),
                     ("ml-add", D, "nl6", "o@example.test", "0", "m", "cs1\x01", "5"),
                     ("ml-mod", D, "team", "o@example.test", "0", "m\x02", "cs1", "5")]:
            self.assertNotEqual(drv(*args), "0", args)
        # Values that reach the directory by other means are not sent.
        b64 = lambda v: base64.b64encode(v.encode()).decode()
        ldapmodify("dn: uid=nl7,ou=People,ou=%s,@BASEDN@\nobjectClass: uidObject\n"
                   "objectClass: inetOrgPerson\nobjectClass: inetLocalMailRecipient\n"
                   "objectClass: postwickServerUser\nuid: nl7\ncn:: %s\nsn: nl7\n"
                   "mail: nl7@%s\nmailHost: cs1\nmailQuota: 0\npwkExpire: 0\npwkStatus: 0\n"
                   % (D, b64('N",0,0,0,111\n' + evil + "\n"), D))
        for uid, cn, owner, host in (("nl8", "alias", "nl8", "cs1,0\n" + al),
                                     ("nl9", "ml", "o,0,0\n" + al + ",o", "cs1")):
            ldapmodify("dn: uid=%s,ou=Group,ou=%s,@BASEDN@\nobjectClass: uidObject\n"
                       "objectClass: organizationalRole\nobjectClass: inetLocalMailRecipient\n"
                       "objectClass: postwickServerAlias\nuid: %s\ncn: %s\npwkOwner:: %s\n"
                       "mailHost:: %s\npwkNotice: alias\npwkMember: x\npwkExpire: 0\n"
                       % (uid, D, uid, cn, b64(owner), b64(host)))
        conf = ENV.client + "/opt/valmora/mail/cservers.conf"
        with open(conf, "w") as f:
            f.write("cs1\ncs2\n")
        try:
            for args in (("user-put", D, "nl7"), ("put3", D, "nl7"), ("alias-put", D, "nl8"),
                         ("ml-put", D, "nl9")):
                drv(*args)
        finally:
            os.unlink(conf)
        r = acct("-d", D)
        self.assertEqual(r.returncode, 0, r.stdout)
        # The loader takes no address outside the domain it was given.
        # (The gate client's status is its own: the command's answer is its output.)
        _, out = ENV.cmdgate("cs1", "/opt/valmora/mail/mcmd/mailusersadd", "-d", D,
                             input=evil.encode() + b"\n")
        self.assertIn(b"address outside the domain", out)
        self.assertEqual(ENV.cmdgate("cs1", "/opt/valmora/mail/mcmd/mailusersadd", "-d", D,
                                     input=b'"ok12@example.test","","cs1","o",0,0,0,111\n'),
                         (0, b""))
        self.assertIn("ok12@example.test", "\n".join(listing("cs1", "user")))
        for g in GATES:
            for kind in ("user", "alias", "ml"):
                for dom in (D, D2):
                    text = "\n".join(listing(g, kind, dom))
                    for bad in ("victim@", "INJECTED", "nl7@", "nl8@", "nl9@"):
                        self.assertNotIn(bad, text, (g, kind, dom))

    def test_10_acctcache_build_options(self):
        cases = [
            (["-t", "2002010100000Z"], 255, "", "format error 2002010100000Z\n"),
            (["-t", "20020101000000ZZ"], 255, "", "format error 20020101000000ZZ\n"),
            (["-t", "2002010100000xZ"], 255, "", "format error 2002010100000xZ\n"),
            (["-x"], 255, "", None),
            (["-s", "nosuch"], 100, "", ""),
            (["-d", "nosuch.test"], 101, "", ""),
        ]
        for args, rc, out, err in cases:
            r = acct(*args)
            self.assertEqual(r.returncode, rc, args)
            self.assertEqual(r.stdout, out, args)
            if err is not None:
                self.assertEqual(r.stderr, err, args)
        self.assertTrue(acct("-x").stderr.startswith("usage: "))
        # -m: users are sent, folders are not.
        add_raw_user("nofolder")
        r = acct("-m", "-d", D)
        self.assertEqual(r.returncode, 0)
        self.assertIn("nofolder@", "\n".join(listing("cs1", "user")))
        self.assertFalse(os.path.exists(ENV.gates["cs1"].path("/home/mail/%s/nofolder" % D)))


EXT_BASE = "dc=valmora,dc=ext"


def ext_modify(ldif):
    subprocess.run(["ldapmodify", "-a", "-x", "-H", "ldap://127.0.0.1:%d/" % LDAP["ext_port"],
                    "-D", "cn=admin," + EXT_BASE, "-w", "ext-pw"], input=ldif, text=True,
                   check=True, capture_output=True)


def ext_user(uid, mailhost="cs1", extra=""):
    in_a_new_second()
    ext_modify("dn: uid=%s,ou=extusers,%s\nobjectClass: uidObject\nobjectClass: inetOrgPerson\n"
               "objectClass: inetLocalMailRecipient\nobjectClass: postwickServerUser\n"
               "uid: %s\ncn: %s\nsn: %s\nmail: %s@%s\nmailHost: %s\n%s"
               % (uid, EXT_BASE, uid, uid, uid, uid, D2, mailhost, extra))


def ext_exists(dn):
    r = subprocess.run(["ldapsearch", "-LLL", "-x", "-H", "ldap://127.0.0.1:%d/" % LDAP["ext_port"],
                        "-D", "cn=admin," + EXT_BASE, "-w", "ext-pw", "-b", dn, "-s", "base",
                        "dn"], capture_output=True, text=True)
    return r.returncode == 0 and "dn:" in r.stdout


def user_fields(gate, name):
    for l in listing(gate, "user", D2):
        if l.startswith(name + "@"):
            return l.split(",")
    return None


class PropagationFromExternalDirectory(unittest.TestCase):
    """Users of second.test come from an external directory (a second slapd)."""

    @classmethod
    def setUpClass(cls):
        out = subprocess.run([SRC + "/tests/support/slapd-start.sh", ENV.top + "/ext", EXT_BASE,
                              "ext-pw"], capture_output=True, text=True, check=True)
        LDAP["ext_port"], LDAP["ext_pid"] = [int(x) for x in out.stdout.split()]
        ext_modify("dn: ou=extusers,%s\nobjectClass: organizationalUnit\nou: extusers\n"
                   % EXT_BASE)
        # cs1 is a storage server already (the sample domain's, renamed).
        r = drv("stsvr-add", "cs10")
        assert r == "0", r
        r = drv("link-add", D2, "127.0.0.1", str(LDAP["ext_port"]), "cn=admin," + EXT_BASE,
                "ext-pw", "ou=extusers," + EXT_BASE)
        assert r == "0", r

    @classmethod
    def tearDownClass(cls):
        if LDAP.get("ext_pid"):
            os.kill(LDAP.pop("ext_pid"), signal.SIGKILL)

    def run_d2(self):
        r = acct("-d", D2)
        self.assertEqual(r.returncode, 0, r.stdout)
        return r

    def test_11_service_words(self):
        ext_user("xa", extra="pwkAllowedServiceAccess: pop3 imap\n")
        ext_user("xb", extra="pwkAllowedServiceAccess: imap pop3\n")
        ext_user("xc")
        before = watermark(D2)
        self.run_d2()
        self.assertGreater(watermark(D2), before)
        for name, bits in (("xa", "6"), ("xb", "4"), ("xc", "111")):
            for g in GATES:
                self.assertEqual(user_fields(g, name)[-1], bits, (name, g))
        self.assertTrue(os.path.isdir(ENV.gates["cs1"].path("/home/mail/%s/xa" % D2)))

    def test_12_deletion_request(self):
        ext_user("xd")
        ext_user("xe")
        self.run_d2()
        self.assertIsNotNone(user_fields("cs2", "xd"))
        dn_d = "uid=xd,ou=extusers," + EXT_BASE
        ext_modify("dn: %s\nchangetype: modify\nadd: pwkDeleteDn\npwkDeleteDn: %s\n" % (dn_d, dn_d))
        # A request naming an entry outside the link's base is refused.
        ext_modify("dn: uid=xe,ou=extusers,%s\nchangetype: modify\nadd: pwkDeleteDn\n"
                   "pwkDeleteDn: cn=admin,%s\n" % (EXT_BASE, EXT_BASE))
        self.run_d2()
        for g in GATES:
            self.assertIsNone(user_fields(g, "xd"), g)
            self.assertIsNotNone(user_fields(g, "xe"), g)
        self.assertFalse(ext_exists(dn_d))
        self.assertFalse(os.path.exists(ENV.gates["cs1"].path("/home/mail/%s/xd" % D2)))

    def test_13_move_once_and_byte_identical(self):
        ext_user("xm")
        self.run_d2()
        old = ENV.gates["cs1"].path("/home/mail/%s/xm" % D2)
        self.assertTrue(os.path.isdir(old))
        payload = os.urandom(300000)
        os.makedirs(old + "/cur")
        with open(old + "/cur/msg1", "wb") as f:
            f.write(payload)
        ext_modify("dn: uid=xm,ou=extusers,%s\nchangetype: modify\nadd: pwkNewMailHost\n"
                   "pwkNewMailHost: cs10\n" % EXT_BASE)
        self.run_d2()
        new = ENV.gates["cs10"].path("/home/mail/%s/xm" % D2)
        with open(new + "/cur/msg1", "rb") as f:
            self.assertEqual(f.read(), payload)
        self.assertEqual(os.stat(new).st_mode & 0o777, 0o760)
        self.assertFalse(os.path.exists(old))
        for g in GATES:
            f = user_fields(g, "xm")
            self.assertEqual((f[2], f[6]), ("cs10", "0"), g)
        self.assertEqual([x for x in os.listdir(os.path.dirname(new)) if "tgz" in x or "tar" in x],
                         [])
        # Read again (the run includes changes at its watermark): not moved again.
        self.run_d2()
        self.run_d2()
        self.assertEqual(ENV.gates["cs1"].log().count("mcmd/tar zcvf /home/mail/%s/xm.tgz" % D2), 1)
        with open(new + "/cur/msg1", "rb") as f:
            self.assertEqual(f.read(), payload)

    def test_14_failed_move_is_restored(self):
        ext_user("xf")
        self.run_d2()
        shutil.rmtree(ENV.gates["cs1"].path("/home/mail/%s/xf" % D2))
        ext_modify("dn: uid=xf,ou=extusers,%s\nchangetype: modify\nadd: pwkNewMailHost\n"
                   "pwkNewMailHost: cs10\n" % EXT_BASE)
        acct("-d", D2)
        for g in GATES:
            f = user_fields(g, "xf")
            self.assertEqual((f[2], f[6]), ("cs1", "0"), g)
        self.assertFalse(os.path.exists(ENV.gates["cs10"].path("/home/mail/%s/xf" % D2)))
        # A move to a host that is no storage server is refused outright.
        ext_user("xg", extra="pwkNewMailHost: cs2\n")
        acct("-d", D2)
        self.assertEqual(user_fields("cs1", "xg"), None)

    def test_15_unreadable_external_directory_fails_the_run(self):
        ext_user("xh")
        os.kill(LDAP.pop("ext_pid"), signal.SIGKILL)
        time.sleep(0.5)
        marks = watermark(D), watermark(D2)
        touch_user("alice", full="x %f" % time.time())
        r = acct()
        # Whichever domain comes last, the run failed.
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertEqual(watermark(D2), marks[1])
        self.assertGreater(watermark(D), marks[0])
        self.assertIsNone(user_fields("cs1", "xh"))
        out = subprocess.run([SRC + "/tests/support/slapd-start.sh", ENV.top + "/ext"],
                             capture_output=True, text=True, check=True)
        LDAP["ext_pid"] = int(out.stdout.split()[1])
        self.assertEqual(acct().returncode, 0)
        self.assertGreater(watermark(D2), marks[1])
        self.assertIsNotNone(user_fields("cs1", "xh"))


def load_tests(loader, standard, pattern):
    """The cases of the group named on the command line, or all of them."""
    cases = [t for s in standard for t in s]
    names = {t: t.id().split(".", 1)[1] for t in cases}
    prefix = {t: [g for g, ps in GROUPS.items() for p in ps if names[t].startswith(p + "_")]
              for t in cases}
    lost = sorted(names[t] for t in cases if not prefix[t])
    if lost:
        raise RuntimeError("cases in no group: %s" % lost)
    if GROUP is None:
        return standard
    return unittest.TestSuite(t for t in cases if GROUP in prefix[t])


GROUP = None

if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1:
        GROUP = sys.argv.pop(1)
        assert GROUP in GROUPS, GROUP
    unittest.main(verbosity=2, failfast=False)
