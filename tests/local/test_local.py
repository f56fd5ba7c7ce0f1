"""End-to-end tests of local delivery with real daemons: smtp-inboundd and
mq-deliverd under the service launcher, a real slapd, cache files filled by
the cache maintenance commands, and the test mail module.  Run inside new
network and mount namespaces (unshare -n -m), where a hosts file names this
host store1.example.test.

    unshare -n -m test_local.py INBOUNDD DELIVERD LAUNCHER MCMD PWFORM TESTMOD
"""
import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from local_env import DOMAIN, LocalEnv, namespace_setup  # noqa: E402

ARGS = None
ENV = None


def setUpModule():
    global ENV
    namespace_setup()
    ENV = LocalEnv(*ARGS)
    for u in ("alice", "bob", "carol", "dave", "erin"):
        ENV.add_user(u)
    # Every cache file exists before the deliverers open them.
    ENV.add_alias("postmaster", "alice")
    ENV.mcmd("mailaliasmladd", ["-u", "none-ml@" + DOMAIN, "-h", "store1.example.test", "-c",
                                "/opt/valmora/mail/testmod/testmod.so none-ml", "-o", "alice@" + DOMAIN,
                                "-t", "2", "-e", "0"])
    os.umask(0o022)
    ENV.start()


def tearDownModule():
    if ENV is not None:
        ENV.close()


class FirstDelivery(unittest.TestCase):
    def test_first_delivery_creates_the_inbox(self):
        ENV.send("sender@remote.test", ["alice@example.test"], "hello\r\n")
        ENV.wait(lambda: ENV.count("alice") == 1, what="alice's first message")
        msg = ENV.messages("alice")[1]
        recs = ENV.mix("alice")
        self.assertEqual(len(recs), 2)
        self.assertEqual(recs[0][0], 2)
        self.assertEqual(recs[0][2:], (2, 0))
        self.assertLessEqual(abs(recs[0][1] - time.time()), 60)
        hsize = msg.index(b"\r\n\r\n") + 4
        self.assertEqual(recs[1], (1, 0x20, hsize, len(msg)))
        self.assertTrue(msg.startswith(b"Return-Path: sender@remote.test\r\n"), msg[:80])
        # Modes of what the deliverer made, under its umask 017.
        for path, mode in ((ENV.inbox("alice"), 0o760), (os.path.join(ENV.inbox("alice"), "#msg"), 0o760),
                           (os.path.join(ENV.inbox("alice"), "#mix"), 0o660)):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode, path)


def log_lines(num, text=""):
    """Transaction-log or trace lines with this message number holding text."""
    tag = " num=%d" % num
    return [l for l in ENV.log().splitlines() if tag + ":" in l or tag + " " in l if text in l]


def qsnd_files(name_prefix):
    """(path, content) of every work-folder file whose name begins so."""
    out = []
    root = ENV.queue("qsnd")
    for q in os.listdir(root):
        for n in os.listdir(os.path.join(root, q)):
            if n.startswith(name_prefix):
                with open(os.path.join(root, q, n), "rb") as f:
                    out.append((os.path.join(root, q, n), f.read()))
    return out


class Aliases(unittest.TestCase):
    def test_nested_alias_list(self):
        for u in ("al-c", "al-d"):
            ENV.add_user(u)
        ENV.add_alias("al-a", "al-b, al-c")
        ENV.add_alias("al-b", "al-d")
        ENV.send("sender@remote.test", ["al-a@example.test"], "nested\r\n")
        ENV.wait(lambda: ENV.count("al-c") == 1 and ENV.count("al-d") == 1, what="al-c and al-d")
        self.assertFalse(os.path.exists(ENV.userdir("al-b")))

    def test_alias_naming_itself_reaches_the_user(self):
        ENV.add_user("selfy")
        ENV.add_user("selfy-c")
        ENV.add_alias("selfy", "selfy\nselfy-c")
        ENV.send("sender@remote.test", ["selfy@example.test"], "self\r\n")
        ENV.wait(lambda: ENV.count("selfy") == 1 and ENV.count("selfy-c") == 1, what="selfy and selfy-c")

    def test_depth_twenty_names_resolve_twenty_one_fail(self):
        ENV.add_user("deep20")
        ENV.add_user("deep21")
        for i in range(1, 20):       # 19 aliases and the user
            ENV.add_alias("ch%d" % i, "ch%d" % (i + 1) if i < 19 else "deep20")
        for i in range(1, 21):       # 20 aliases and the user
            ENV.add_alias("cx%d" % i, "cx%d" % (i + 1) if i < 20 else "deep21")
        ENV.send("sender@remote.test", ["ch1@example.test"], "deep\r\n")
        ENV.wait(lambda: ENV.count("deep20") == 1, what="deep20")
        ENV.send("sender@remote.test", ["cx1@example.test"], "deeper\r\n")
        ENV.wait(lambda: log_lines(906, "561 Max depth over cx1@example.test"), what="the 561 line")
        self.assertTrue(log_lines(147, "Aliasing loop detected: max=20 <cx1@example.test>"))
        time.sleep(0.5)
        self.assertEqual(ENV.count("deep21"), 0)

    def test_delete_alias_discards(self):
        ENV.add_alias("trash", "/dev/null", kind=4)
        ENV.send("sender@remote.test", ["trash@example.test"], "gone\r\n")
        ENV.wait(lambda: log_lines(903, "<trash@example.test>... (Successfully delete)"), what="the delete line")

    def test_list_with_owner_is_cloned_with_the_owner_as_sender(self):
        ENV.add_user("team-m")
        ENV.add_alias("team", "team-m")
        ENV.add_alias("owner-team", "alice")
        ENV.send("sender@remote.test", ["team@example.test"], "team\r\n")
        files = ENV.wait(lambda: [c for p, c in qsnd_files("@C")
                                  if b"RCPT To:<team@example.test>" in c], what="the clone file")
        self.assertEqual(files[0], b"MAIL From:<owner-team@example.test>\r\nRCPT To:<team@example.test>\r\n")
        self.assertTrue(log_lines(890, "<team@example.test>... (Successfully delivered to alias)"))

    def test_include_file(self):
        ENV.add_user("inc-x")
        ENV.add_user("inc-y")
        path = os.path.join(ENV.root, "home/mail/#alias/example.test/inc1")
        with open(path, "w") as f:
            f.write("# the team\n\n   inc-x   is the first\n\tinc-y@example.test\n")
        ENV.add_alias("inc1", "/home/mail/#alias/example.test/INC1", kind=3)
        ENV.send("sender@remote.test", ["inc1@example.test"], "include\r\n")
        ENV.wait(lambda: ENV.count("inc-x") == 1 and ENV.count("inc-y") == 1, what="inc-x and inc-y")

    def test_include_file_outside_its_folder_defers(self):
        ENV.add_user("inc-z")
        outside = os.path.join(ENV.root, "home/mail/#alias/other.test")
        os.makedirs(outside, exist_ok=True)
        with open(os.path.join(outside, "inc2"), "w") as f:
            f.write("inc-z\n")
        os.symlink(os.path.join(outside, "inc2"), os.path.join(ENV.root, "home/mail/#alias/example.test/inc3"))
        ENV.add_alias("inc2", "/home/mail/#alias/other.test/inc2", kind=3)
        ENV.add_alias("inc3", "/home/mail/#alias/example.test/inc3", kind=3)
        for name in ("inc2", "inc3"):
            ENV.send("sender@remote.test", [name + "@example.test", "inc-z@example.test"], "outside\r\n")
            ENV.wait(lambda: log_lines(884, "Deferred: 443 <%s@example.test>... cannot open include file="
                                       % name), what="the 443 line of " + name)
        time.sleep(0.5)
        # The run is deferred whole: not even the plain recipient got it.
        self.assertEqual(ENV.count("inc-z"), 0)
        self.assertEqual(len([t for t in ENV.status_lines().values() if t.startswith("Deferred:")]), 2)

    def test_alias_on_another_storage_server(self):
        ENV.add_alias("far-al", "alice", host="store2.example.test")
        ENV.send("sender@remote.test", ["far-al@example.test"], "far\r\n")
        files = ENV.wait(lambda: [c for p, c in qsnd_files("@Sstore2.example.test")
                                  if b"RCPT To:<far-al@example.test>" in c], what="the @S file")
        self.assertTrue(files[0].startswith(b"NONmaxrcpt\r\nMAIL From:<sender@remote.test>\r\n"))


if __name__ == "__main__":
    ARGS = sys.argv[1:7]
    unittest.main(argv=[sys.argv[0]] + sys.argv[7:], verbosity=2)
