#!/usr/bin/env python3
"""The list and alias commands list-ctl, list-admin, list-status, list-init
and alias-admin, run as root under a throwaway root folder; they switch to
Debian's mail user and group.  list-admin reads the directory settings from
a throwaway slapd.  Archives are read back with struct ("=4I")."""
import concurrent.futures
import os
import pwd
import queue
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests/support"))
import testproc  # noqa: E402

testproc.guard()
BASEDN = "dc=valmora,dc=test"
BIN = None
MAIL = pwd.getpwnam("mail")


class Root:
    """A suite root with the mail home owned by mail:mail and a directory,
    its own or the one of the root given."""

    def __init__(self, directory=None):
        self.root = tempfile.mkdtemp(prefix="valmora-listcmd.")
        os.chmod(self.root, 0o755)
        for d in ("opt/valmora/mail", "home/mail"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        os.makedirs(os.path.join(self.root, "tmp"), exist_ok=True)
        os.chmod(os.path.join(self.root, "tmp"), 0o1777)
        os.chown(self.path("/home/mail"), MAIL.pw_uid, MAIL.pw_gid)
        self.env = dict(os.environ, VALMORA_ROOT=self.root)
        self.pw = "pw%d" % os.getpid()
        self.watcher = None
        if directory is not None:
            shutil.copy(directory.path("/opt/valmora/mail/zad.conf"), self.path("/opt/valmora/mail/zad.conf"))
            return
        out = subprocess.run(
            [os.path.join(SRC, "tests/support/slapd-start.sh"), os.path.join(self.root, "ldap"),
             BASEDN, self.pw, os.path.join(SRC, "ldap/sample.ldif")],
            check=True, capture_output=True, text=True, env=self.env).stdout.split()
        self.ldap_port, self.slapd_pid = int(out[0]), int(out[1])
        # slapd outlives a test killed at its time-out: a watcher in a session
        # of its own stops it and removes the root once this process is gone
        # (its standard input, held only here, then ends).
        self.watcher = subprocess.Popen(
            ["sh", "-c", 'read _; kill -KILL "$1"; rm -rf "$2"', "watcher", str(self.slapd_pid),
             self.root], stdin=subprocess.PIPE, start_new_session=True)
        with open(self.path("/opt/valmora/mail/zad.conf"), "w") as f:
            f.write("uri=ldap://127.0.0.1:%d/\nbasedn=%s\nbinddn=cn=admin,%s\nbindpw=%s\n"
                    "timelimit=30\nhost=127.0.0.1\nport=%d\nuserid=mail\ngroupid=mail\n"
                    % (self.ldap_port, BASEDN, BASEDN, self.pw, self.ldap_port))

    def path(self, p):
        return self.root + p

    def run(self, cmd, *args, stdin=b""):
        p = subprocess.run([os.path.join(BIN, cmd)] + list(args), input=stdin,
                           capture_output=True, env=self.env, timeout=120)
        return p.returncode, p.stdout, p.stderr

    def close(self):
        if self.watcher is not None:
            self.watcher.kill()
            self.watcher.wait()
            os.kill(self.slapd_pid, signal.SIGKILL)
        shutil.rmtree(self.root, ignore_errors=True)


R = None


class HeldLock:
    """list-admin on a list whose lock this process holds, started with the
    run so that its 30 seconds of waiting pass while the other tests run.
    The list has a root of its own (the directory settings of R's slapd):
    the other tests remove their roots' list folders."""

    def start(self):
        self.root = tempfile.mkdtemp(prefix="valmora-held.")
        os.chmod(self.root, 0o755)
        os.makedirs(self.root + "/opt/valmora/mail")
        os.makedirs(self.root + "/home/mail")
        os.chown(self.root + "/home/mail", MAIL.pw_uid, MAIL.pw_gid)
        shutil.copy(R.path("/opt/valmora/mail/zad.conf"), self.root + "/opt/valmora/mail/zad.conf")
        env = dict(R.env, VALMORA_ROOT=self.root)
        subprocess.run([os.path.join(BIN, "list-init"), "-c", "example.test", "team"], env=env,
                       check=True, capture_output=True, timeout=120)
        import fcntl
        # Held by this process: it goes with the process on every exit.
        write(self.path("/lock"), b"")
        self.lock = open(self.path("/lock"), "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.done = None
        self.t0 = time.time()
        self.admin = subprocess.Popen([os.path.join(BIN, "list-admin"), "-a", "example.test", "team"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=env)
        self.waiter = threading.Thread(target=self.wait)
        self.waiter.start()

    def wait(self):
        self.out, self.err = self.admin.communicate(b"x@x\n")
        self.took = time.time() - self.t0

    def path(self, name):
        return self.root + "/home/mail/#mlcontrol/example.test/team" + name

    def result(self):
        self.waiter.join(timeout=120)
        return self.admin.returncode, self.out, self.err, self.took

    def stop(self):
        if getattr(self, "admin", None) is not None and self.admin.poll() is None:
            self.admin.kill()
        if getattr(self, "waiter", None) is not None:
            self.waiter.join()
        if getattr(self, "lock", None) is not None:
            self.lock.close()
        if getattr(self, "root", None) is not None:
            shutil.rmtree(self.root, ignore_errors=True)


HELD = HeldLock()


def ctl(d="example.test", l="team", root=None):
    return (root or R).path("/home/mail/#mlcontrol/%s/%s" % (d, l))


def box(d="example.test", l="team", root=None):
    return (root or R).path("/home/mail/#listbox/%s/%s/INBOX" % (d, l))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o600):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    os.chown(path, MAIL.pw_uid, MAIL.pw_gid)


def index(folder):
    data = read(folder + "/#mix")
    return [struct.unpack_from("=4I", data, i) for i in range(0, len(data), 16)]


def make_archive(folder, uids, next_uid, ctime=1700000000):
    """An archive as the engine leaves it: #msg/<uid> files and #mix."""
    os.makedirs(folder + "/#msg", exist_ok=True)
    recs = [struct.pack("=4I", next_uid, ctime, 0, 0)]
    for u in uids:
        write("%s/#msg/%d" % (folder, u), b"Subject: %d\r\n\r\nbody\r\n" % u)
        recs.append(struct.pack("=4I", u, 0x20, 15, 22))
    write(folder + "/#mix", b"".join(recs))
    for p in (folder, folder + "/#msg", os.path.dirname(folder)):
        os.chown(p, MAIL.pw_uid, MAIL.pw_gid)


def msgs(folder):
    return sorted(int(n) for n in os.listdir(folder + "/#msg"))


def new_list(name="team", domain="example.test", root=None):
    rc, out, err = (root or R).run("list-init", "-c", domain, name)
    assert rc == 0, err


class ListInit(unittest.TestCase):
    def tearDown(self):
        for top in ("#mlcontrol", "#listbox"):
            shutil.rmtree(R.path("/home/mail/" + top), ignore_errors=True)

    def test_create_then_remove(self):
        rc, out, err = R.run("list-init", "-c", "Example.TEST", "Team")
        self.assertEqual((rc, out, err), (0, b"", b""))
        names = ["active", "confirm", "dgtstat", "digest", "member", "status", "grant",
                 "subscribe", "init"]
        self.assertEqual(sorted(os.listdir(ctl())), sorted(names + ["msg", "jnl"]))
        for n in names:
            st = os.stat(ctl() + "/" + n)
            self.assertEqual((st.st_size, st.st_mode & 0o777, st.st_uid, st.st_gid),
                             (0, 0o600, MAIL.pw_uid, MAIL.pw_gid), n)
        head = index(box())
        self.assertEqual(len(head), 1)
        self.assertEqual((head[0][0], head[0][2], head[0][3]), (1, 0, 0))
        self.assertLess(abs(head[0][1] - time.time()), 60)
        self.assertEqual(os.stat(box()).st_mode & 0o777, 0o700)

        # Again: the archive and its messages stay, the control files are emptied.
        make_archive(box(), [1, 2], 3)
        write(ctl() + "/member", b"a@x.test ON \r\n")
        self.assertEqual(R.run("list-init", "-c", "example.test", "team")[0], 0)
        self.assertEqual(read(ctl() + "/member"), b"")
        self.assertEqual(msgs(box()), [1, 2])
        self.assertEqual(index(box())[0][0], 3)

        # The domain folders go with the domain's last list.
        new_list("other")
        self.assertEqual(R.run("list-init", "-d", "example.test", "team")[0], 0)
        self.assertFalse(os.path.exists(ctl()))
        self.assertFalse(os.path.exists(os.path.dirname(box())))
        self.assertTrue(os.path.isdir(R.path("/home/mail/#mlcontrol/example.test")))
        self.assertEqual(R.run("list-init", "-d", "example.test", "other")[0], 0)
        self.assertFalse(os.path.exists(R.path("/home/mail/#mlcontrol/example.test")))
        self.assertFalse(os.path.exists(R.path("/home/mail/#listbox/example.test")))

    def test_arguments(self):
        usage = b"Usage: list-init -cd domain mlname\n"
        cases = [
            (("-c", "example.test"), 255, usage + b"list-init: arg count err\n"),
            (("-x", "example.test", "team"), 0, b""),
            (("-c", "example.test", ".."), 255, usage + b"list-init: invalid name\n"),
            (("-d", "..", "."), 255, usage + b"list-init: invalid name\n"),
            (("-c", "example.test", ""), 255, usage + b"list-init: invalid name\n"),
            (("-c", "example.test", "x" * 1100), 255, usage + b"list-init: invalid name\n"),
        ]
        for args, rc, err in cases:
            got = R.run("list-init", *args)
            self.assertEqual((got[0], got[2]), (rc, err), args)
        self.assertFalse(os.path.exists(R.path("/home/mail/#mlcontrol")))
        self.assertTrue(os.path.isdir(R.path("/home/mail")))
        # Only the first two characters of the option count; '/' stays in the name.
        self.assertEqual(R.run("list-init", "-create", "example.test", "a/b")[0], 0)
        self.assertTrue(os.path.isdir(ctl(l="a:b")))


class ListCtl(unittest.TestCase):
    def tearDown(self):
        for top in ("#mlcontrol", "#listbox"):
            shutil.rmtree(R.path("/home/mail/" + top), ignore_errors=True)
        self.assertEqual([n for n in os.listdir(R.path("/tmp")) if n.startswith("list-ctl")], [])

    def add(self, stdin, *extra):
        return R.run("list-ctl", "-a", "-d", "example.test", "-n", "team", *extra, stdin=stdin)

    def mod(self, stdin, *extra):
        return R.run("list-ctl", "-m", "-d", "example.test", "-n", "team", *extra, stdin=stdin)

    def files(self):
        return {n: read(ctl() + "/" + n) for n in ("init", "member", "active", "grant")}

    def test_add(self):
        self.assertEqual(self.add(b"journal=100\n>A\n|0\n"), (0, b"0,Success\n", b""))
        self.assertEqual(self.files(), {"init": b"journal=100\n", "member": b"A ON\r\n",
                                        "active": b"A\r\n", "grant": b""})
        self.assertEqual(index(box())[0][0], 1)
        self.assertEqual(os.stat(ctl() + "/lock").st_mode & 0o777, 0o600)

        # An existing list is refused and keeps its files.
        before = self.files()
        self.assertEqual(self.add(b"journal=5\n>B\n|0\n"),
                         (0, b"1016,#mlcontrol/domain/ml create error\n", b""))
        self.assertEqual(self.files(), before)

    def test_add_without_grant_fails_and_leaves_nothing(self):
        self.assertEqual(self.add(b"journal=100\n>A\n"), (0, b"1040,grant update error: 2\n", b""))
        self.assertFalse(os.path.exists(ctl()))
        self.assertFalse(os.path.exists(os.path.dirname(box())))

    def test_add_with_grant_and_number(self):
        self.assertEqual(self.add(b"vstrml=deny\n><a@x.test>\n>\n<boss@x.test\n|2\n", "-s", "20"),
                         (0, b"0,Success\n", b""))
        f = self.files()
        self.assertEqual(f["member"], b"<a@x.test> ON\r\n ON\r\n")
        self.assertEqual(f["grant"], b"boss@x.test\n")
        self.assertEqual(index(box())[0][0], 20)

    def test_modify(self):
        self.add(b"cmd=on on on on on on on on on on on\nsubject=edit\njournal=100\n"
                 b"x-own=1\n>A\n<g@x.test\n|2\n")
        before = self.files()
        # Only the end line: grant emptied, init rewritten with its known keys in order.
        write(ctl() + "/init", b"journal=100\nx-own=1\nsubject=edit\ncmd=on\n")
        self.assertEqual(self.mod(b"|1\n"), (0, b"0,Success\n", b""))
        f = self.files()
        self.assertEqual(f["init"], b"cmd=on\nsubject=edit\njournal=100\n")
        self.assertEqual((f["member"], f["active"], f["grant"]),
                         (before["member"], before["active"], b""))
        # New values override, an unterminated last line stays a line of its own.
        self.assertEqual(self.mod(b"journal=7\nsubject=noedit")[1], b"0,Success\n")
        self.assertEqual(read(ctl() + "/init"), b"cmd=on\nsubject=noedit\njournal=7\n")
        # Members replaced whole.
        self.assertEqual(self.mod(b">B\n>C\n|9\n")[1], b"0,Success\n")
        self.assertEqual(read(ctl() + "/member"), b"B ON\r\nC ON\r\n")
        self.assertEqual(read(ctl() + "/active"), b"B\r\nC\r\n")

    def test_grant_table(self):
        # (grant lines, send-control, grant before) -> (code, grant after)
        rows = [
            (True, 0, b"", b"1043", b""), (True, 1, b"o@x\n", b"1043", b"o@x\n"),
            (True, 2, b"", b"0", b"g@x\n"), (True, 5, b"o@x\n", b"0", b"g@x\n"),
            (True, 5, b"", b"1044", b""), (True, -1, b"", b"1044", b""),
            (False, -1, b"o@x\n", b"0", b"o@x\n"), (False, 0, b"o@x\n", b"0", b""),
            (False, 1, b"o@x\n", b"0", b""), (False, 2, b"o@x\n", b"0", b"o@x\n"),
            (False, 2, b"", b"1042", b""), (False, 7, b"", b"0", b""),
        ]
        self.add(b"journal=1\n|0\n")
        for grants, send, before, code, after in rows:
            write(ctl() + "/grant", before)
            stdin = b"journal=2\n" + (b"<g@x\n" if grants else b"")
            stdin += b"|%d\n" % send if send >= 0 else b""
            rc, out, err = self.mod(stdin)
            self.assertEqual((rc, out.split(b",")[0]), (0, code), (grants, send, before, out))
            self.assertEqual(read(ctl() + "/grant"), after, (grants, send, before))
            if code != b"0":
                self.assertEqual(read(ctl() + "/init"), b"journal=1\n", (grants, send))
            write(ctl() + "/init", b"journal=1\n")

    def test_failed_member_step_restores_every_file(self):
        self.add(b"journal=1\n>A\n|0\n")
        before = self.files()
        # The working copy of active cannot be made: a link into nowhere.
        os.symlink(R.path("/nowhere/active"), ctl() + "/active.new")
        self.assertEqual(self.mod(b"journal=2\n>B\n|0\n"), (0, b"1037,active write error\n", b""))
        self.assertEqual(self.files(), before)
        self.assertEqual([n for n in os.listdir(ctl()) if n.endswith((".new", ".old"))], [])
        # The number step failing (no archive) restores grant, members and init.
        shutil.rmtree(os.path.dirname(box()))
        self.assertEqual(self.mod(b"journal=3\n>C\n<g@x\n|2\n", "-s", "4"),
                         (0, b"1049,do_expire error\n", b""))
        self.assertEqual(self.files(), before)
        self.assertEqual([n for n in os.listdir(ctl()) if n.endswith((".new", ".old"))], [])

    def test_modify_rolls_back_a_failure_at_each_step(self):
        def root_only(name):
            os.chown(ctl() + "/" + name, 0, 0)

        def nowhere(name):
            os.symlink(R.path("/nowhere/x"), ctl() + "/" + name)

        def refused_open(name):
            # A copy replaces a link planted at its target: the open of the
            # target is refused instead.
            return ["strace", "-f", "-qq", "-o", "/dev/null", "-P", ctl() + "/" + name,
                    "-e", "trace=openat", "-e", "inject=openat:error=EACCES:when=1"]

        rows = [  # (injection, result line)
            (lambda: root_only("init"), b"1024,Cannot get original init configuration\n"),
            (lambda: nowhere("init.new"), b"1026,Cannot write new configuration\n"),
            (lambda: root_only("member"), b"1033,member recover error\n"),
            (lambda: nowhere("member.new"), b"1036,member write error\n"),
            (lambda: root_only("grant"), b"1045,grant create error\n"),
            (lambda: refused_open("grant.new"), b"1046,grant write error\n"),
        ]
        for inject, line in rows:
            shutil.rmtree(ctl(), ignore_errors=True)
            shutil.rmtree(os.path.dirname(box()), ignore_errors=True)
            self.assertEqual(self.add(b"journal=1\n>A\n<o@x\n|2\n")[1], b"0,Success\n")
            before = self.files()
            wrap = inject()
            stdin = b"journal=2\n>B\n<g@x\n|2\n"
            if wrap:
                p = subprocess.run(wrap + [os.path.join(BIN, "list-ctl"), "-m", "-d", "example.test",
                                           "-n", "team"], input=stdin, capture_output=True,
                                   env=R.env, timeout=120)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (0, line, b""))
            else:
                self.assertEqual(self.mod(stdin), (0, line, b""))
            for name in ("init", "member", "grant"):
                os.chown(ctl() + "/" + name, MAIL.pw_uid, MAIL.pw_gid)
            self.assertEqual(self.files(), before, line)
            stale = [n for n in os.listdir(ctl()) if n.endswith(".old")]
            self.assertEqual(stale, [], line)

    def test_numbers(self):
        self.add(b"|0\n")
        make_archive(box(), range(1, 11), 11)
        self.assertEqual(self.mod(b"|9\n", "-s", "20")[1], b"0,Success\n")
        self.assertEqual((index(box())[0][0], msgs(box())), (20, list(range(1, 11))))
        self.assertEqual(self.mod(b"|9\n", "-s", "5")[1], b"0,Success\n")
        self.assertEqual([r[0] for r in index(box())], [5, 1, 2, 3, 4])
        self.assertEqual(msgs(box()), [1, 2, 3, 4])
        make_archive(box(), [], 7)
        self.assertEqual(self.mod(b"|9\n", "-s", "3")[1], b"0,Success\n")
        self.assertEqual(index(box())[0][0], 3)

    def test_bad_arguments_and_remove(self):
        for args in (["-a", "-m", "-d", "example.test", "-n", "team"],
                     ["-a", "-d", "example.test"], ["-a", "-d", "example.test", "-n"],
                     ["-x", "-d", "example.test", "-n", "team"],
                     ["-r", "-d", "..", "-n", "."], ["-r", "-d", "example.test", "-n", ".."],
                     ["-r", "-d", "", "-n", "team"]):
            self.assertEqual(R.run("list-ctl", *args), (255, b"1000,Bad argument\n", b""), args)
        self.assertTrue(os.path.isdir(R.path("/home/mail")))
        self.add(b"|0\n")
        make_archive(box(), [1, 2], 3)
        self.assertEqual(R.run("list-ctl", "-R", "-D", "EXAMPLE.test", "-N", "Team"),
                         (0, b"0,Success\n", b""))
        self.assertFalse(os.path.exists(ctl()))
        self.assertFalse(os.path.exists(os.path.dirname(box())))
        self.assertTrue(os.path.isdir(R.path("/home/mail/#mlcontrol/example.test")))


class ListAdmin(unittest.TestCase):
    def setUp(self):
        new_list()

    def tearDown(self):
        for top in ("#mlcontrol", "#listbox"):
            shutil.rmtree(R.path("/home/mail/" + top), ignore_errors=True)

    def admin(self, opt, stdin=b"", *extra):
        return R.run("list-admin", opt, "example.test", "team", *extra, stdin=stdin)

    def state(self):
        return tuple(read(ctl() + "/" + n) for n in ("member", "active", "digest"))

    def test_add_change_remove(self):
        write(ctl() + "/init", b"journal=5\ndefstatus=1\n")
        self.assertEqual(self.admin("-a", b"a@x.test\r\nb@x.test\n\nA@X.TEST\n"), (0, b"", b""))
        self.assertEqual(self.state(), (b"a@x.test ON \r\nb@x.test ON \r\n",
                                        b"a@x.test\r\nb@x.test\r\n", b""))
        self.assertEqual(self.admin("-c", b"a@x.test DGT\n")[0], 0)
        self.assertEqual(self.state(), (b"a@x.test DGT\r\nb@x.test ON \r\n",
                                        b"b@x.test\r\n", b"a@x.test\r\n"))
        self.assertEqual(self.admin("-c", b"A@X.test on\nb@x.test OFF\n")[0], 0)
        self.assertEqual(self.state(), (b"a@x.test ON \r\nb@x.test OFF\r\n", b"a@x.test\r\n", b""))
        # A non-member ends the run: the following lines are not applied.
        self.assertEqual(self.admin("-c", b"nobody@x.test ON\nb@x.test DGT\n"), (0, b"", b""))
        self.assertEqual(self.state()[0], b"a@x.test ON \r\nb@x.test OFF\r\n")
        self.assertEqual(self.admin("-d", b"b@x.test\nnobody@x.test\n")[0], 0)
        self.assertEqual(self.state(), (b"a@x.test ON \r\n", b"a@x.test\r\n", b""))
        self.assertEqual(self.admin("-r", b""), (0, b"", b""))
        self.assertEqual(self.state(), (b"", b"", b""))
        self.assertEqual(sorted(n for n in os.listdir(ctl()) if n.endswith((".new", ".old"))), [])

    def test_defstatus(self):
        for init, word, active, digest in ((b"defstatus=3\n", b"DGT", b"", b"n@x\r\n"),
                                           (b"journal=1\n", b"QUT", b"", b""),
                                           (b"defstatus=7\n", b"QUT", b"", b"")):
            write(ctl() + "/init", init)
            self.assertEqual(self.admin("-r", b"n@x\n")[0], 0)
            self.assertEqual(self.state(), (b"n@x " + word + b"\r\n", active, digest), init)

    def test_files_list_ctl_wrote(self):
        # list-ctl's two-letter "ON" lines, LF-only lines, and a QUT line.
        write(ctl() + "/member", b"a@x ON\r\nb@x ON\nc@x QUT\r\nd@x ON")
        self.assertEqual(self.admin("-c", b"a@x DGT\nb@x OFF\nd@x DGT\n")[0], 0)
        self.assertEqual(self.state(), (b"a@x DGT\r\nb@x OFF\r\nc@x QUT\r\nd@x DGT\r\n", b"",
                                        b"a@x\r\nd@x\r\n"))
        # Changing a QUT member reaches the derived lists too (and ends the run).
        self.assertEqual(self.admin("-c", b"c@x ON\na@x ON\n")[0], 0)
        self.assertEqual(self.state(), (b"a@x DGT\r\nb@x OFF\r\nc@x ON \r\nd@x DGT\r\n",
                                        b"c@x\r\n", b"a@x\r\nd@x\r\n"))

    def test_list_patterns(self):
        write(ctl() + "/member", b"ab@x ON \r\nAb@y OFF\r\nnoblank\r\nb@x DGT\r\n")
        for pattern, want in ((None, b"ab@x ON \r\nAb@y OFF\r\nnoblank\r\nb@x DGT\r\n"),
                              ("", b"ab@x ON \r\nAb@y OFF\r\nnoblank\r\nb@x DGT\r\n"),
                              ("*", b"ab@x ON \r\nAb@y OFF\r\nb@x DGT\r\n"),
                              ("a*", b"ab@x ON \r\n"), ("*@x", b"ab@x ON \r\nb@x DGT\r\n"),
                              ("b@x", b"b@x DGT\r\n"), ("*b*", b"ab@x ON \r\nAb@y OFF\r\nb@x DGT\r\n")):
            args = [pattern] if pattern is not None else []
            self.assertEqual(self.admin("-l", b"", *args), (0, want, b""), pattern)

    def test_errors(self):
        # The usage line, what each option does and where the addresses
        # come from, then what was wrong.
        usage = b"Usage: list-admin [-acdlr ] domain mlname\n"
        for (rc, out, err), what in ((R.run("list-admin", "-a", "example.test"), b"arg count err"),
                                     (self.admin("-x"), b"invalid option"),
                                     (R.run("list-admin", "-a", "example.test", ".."),
                                      b"invalid name")):
            self.assertEqual((rc, out), (255, b""), what)
            self.assertTrue(err.startswith(usage), err)
            self.assertTrue(err.endswith(b"\nlist-admin: " + what + b"\n"), err)
            self.assertIn(b"read\nfrom standard input, one a line", err)
            for opt in (b"-a", b"-c", b"-d", b"-r", b"-l"):
                self.assertIn(b"\n  " + opt + b"  ", err)
        rc, out, err = R.run("list-admin", "-a", "example.test", "nolist")
        self.assertEqual((rc, err), (255, b"list-admin: read_mlini No such file or directory\n"))

    def test_lock_held_elsewhere_times_out(self):
        rc, out, err, took = HELD.result()
        self.assertEqual((rc, out, err), (255, b"", b"451 file lock time out [ml=team]\n"))
        self.assertGreater(took, 25)
        self.assertEqual(read(HELD.path("/member")), b"")


class PostingLoad:
    """Postings of a busy list as the list lock sees them: several
    deliverers each take the lock (blocking), hold it a moment, let it go
    and come back for the next posting of their backlog."""

    def __init__(self, lock, workers=3, hold=0.05, between=0.01):
        self.stop = threading.Event()
        self.taken = 0
        self.threads = [threading.Thread(target=self.work, args=(lock, hold, between))
                        for _ in range(workers)]

    def work(self, lock, hold, between):
        import fcntl
        while not self.stop.is_set():
            with open(lock, "a") as f:
                fcntl.flock(f, fcntl.LOCK_EX)
                self.taken += 1
                time.sleep(hold)
            time.sleep(between)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()


class CommandsUnderPostingLoad(unittest.TestCase):
    """A command waits for the list lock and gets it between two postings."""

    def setUp(self):
        new_list()
        write(ctl() + "/lock", b"")
        make_archive(box(), range(1, 11), 11)

    def tearDown(self):
        for top in ("#mlcontrol", "#listbox"):
            shutil.rmtree(R.path("/home/mail/" + top), ignore_errors=True)

    def test_commands_get_the_lock_between_postings(self):
        with PostingLoad(ctl() + "/lock") as load:
            runs = [("list-admin", "-a", b"x@x.test\n"), ("list-status", "-e", b""),
                    ("list-admin", "-c", b"x@x.test DGT\n")]
            for cmd, opt, stdin in runs:
                extra = ["5"] if cmd == "list-status" else []
                rc, out, err = R.run(cmd, opt, "example.test", "team", *extra, stdin=stdin)
                self.assertEqual((rc, err), (0, b""), (cmd, opt))
        self.assertGreater(load.taken, 0)
        self.assertEqual(read(ctl() + "/member"), b"x@x.test DGT\r\n")
        self.assertEqual(read(ctl() + "/digest"), b"x@x.test\r\n")
        self.assertEqual(R.run("list-status", "-l", "example.test", "team")[1], b"5")


class ListStatus(unittest.TestCase):
    def setUp(self):
        new_list()

    def tearDown(self):
        for top in ("#mlcontrol", "#listbox"):
            shutil.rmtree(R.path("/home/mail/" + top), ignore_errors=True)

    def status(self, *args):
        return R.run("list-status", args[0], "example.test", "team", *args[1:])

    def test_expiry_table(self):
        # (uids kept by the engine, next number, -e argument) -> (next, uids)
        rows = [
            (range(1, 11), 11, "20", 20, list(range(1, 11))),
            (range(1, 11), 11, "5", 5, [1, 2, 3, 4]),
            (range(1, 11), 11, "11", 11, list(range(1, 11))),
            (range(4, 11), 11, "2", 2, []),
            (range(4, 11), 11, "12", 12, list(range(4, 11))),
            ([], 7, "3", 7, []),
            ([1, 2], 9, "5", 9, [1, 2]),
            (range(1, 11), 11, "0", 11, list(range(1, 11))),
            (range(1, 11), 11, "-5", 11, list(range(1, 11))),
            (range(1, 11), 11, "5x", 11, list(range(1, 11))),
            (range(1, 11), 11, "4294967296", 11, list(range(1, 11))),
        ]
        for uids, nxt, arg, want_next, want_uids in rows:
            shutil.rmtree(box(), ignore_errors=True)
            make_archive(box(), uids, nxt)
            self.assertEqual(self.status("-e", arg), (0, b"", b""), arg)
            self.assertEqual(index(box())[0][0], want_next, (list(uids), arg))
            self.assertEqual([r[0] for r in index(box())[1:]], want_uids, (list(uids), arg))
            self.assertEqual(msgs(box()), want_uids, (list(uids), arg))
            self.assertEqual(self.status("-l"), (0, str(want_next).encode(), b""))

    def test_interrupted_updates_and_bad_index(self):
        make_archive(box(), [1, 2], 3)
        good = read(box() + "/#mix")
        # A working copy alone is an abandoned update; with a backup, a commit to finish.
        write(box() + "/#mix.new", good[:16] + b"junk")
        self.assertEqual(self.status("-l"), (0, b"3", b""))
        self.assertFalse(os.path.exists(box() + "/#mix.new"))
        newer = struct.pack("=4I", 9, 1700000000, 0, 0) + good[16:]
        write(box() + "/#mix.new", newer)
        write(box() + "/#mix.old", good)
        self.assertEqual(self.status("-l"), (0, b"9", b""))
        self.assertEqual(sorted(os.listdir(box())), ["#mix", "#msg"])
        self.assertEqual(index(box())[0][0], 9)
        # An index that is not whole records, or not ascending: refused, unchanged.
        for bad in (good + b"x", good[:16] + good[32:48] + good[16:32]):
            write(box() + "/#mix", bad)
            rc, out, err = self.status("-e", "1")
            self.assertEqual((rc, out), (255, b""))
            self.assertTrue(err.startswith(b"list-status: add_status "), err)
            self.assertEqual(read(box() + "/#mix"), bad)

    def test_arguments(self):
        usage = b"Usage: list-status [-le domain mlname idxno]\n"
        self.assertEqual(R.run("list-status", "-l", "example.test"),
                         (255, b"", usage + b"list-status: arg count err\n"))
        self.assertEqual(self.status("-e"), (255, b"", b"list-status: invalid option\n"))
        self.assertEqual(self.status("-x"), (255, b"", usage + b"list-status: invalid option\n"))
        shutil.rmtree(box())
        rc, out, err = self.status("-l")
        self.assertEqual((rc, out), (255, b""))
        self.assertEqual(err, b"list-status: No such file or directory  err=mbx_openidx not found "
                         + box().encode() + b" path No such file or directory\n")


class AliasAdmin(unittest.TestCase):
    def tearDown(self):
        shutil.rmtree(R.path("/home/mail/#alias"), ignore_errors=True)

    def alias(self, opt, stdin=b"", name="staff"):
        return R.run("alias-admin", opt, "example.test", name, stdin=stdin)

    def test_write_list_remove(self):
        path = R.path("/home/mail/#alias/example.test/staff")
        self.assertEqual(self.alias("-l"), (0, b"", b""))
        text = ("# 営業部\n".encode("euc_jp") + "山田 <yamada@x.test>\r\n".encode("shift_jis")
                + b"\n" + b"".join(b"u%d@x.test\n" % i for i in range(3001)) + b"last")
        self.assertEqual(self.alias("-A", text), (0, b"", b""))
        self.assertEqual(self.alias("-l"), (0, text, b""))
        self.assertEqual(read(path), text)
        st = os.stat(path)
        self.assertEqual((st.st_uid, st.st_gid), (MAIL.pw_uid, MAIL.pw_gid))
        self.assertEqual(self.alias("-a", b""), (0, b"", b""))
        self.assertEqual(read(path), b"")
        self.assertTrue(os.path.exists(path + ".lock"))
        self.assertEqual(self.alias("-d"), (0, b"", b""))
        self.assertFalse(os.path.exists(path))
        self.assertEqual(self.alias("-d"), (255, b"", b"alias-admin: del_alconfig \n"))
        self.assertEqual(self.alias("-a", b"x@y\n", name="Ops/Team"), (0, b"", b""))
        self.assertTrue(os.path.exists(R.path("/home/mail/#alias/example.test/ops:team")))

    def test_arguments(self):
        usage = b"Usage: alias-admin [-adl ] domain alname\n"
        self.assertEqual(R.run("alias-admin", "-a", "example.test"),
                         (255, b"", usage + b"alias-admin: arg count err\n"))
        self.assertEqual(self.alias("-x"), (255, b"", usage + b"alias-admin: invalid option\n"))
        self.assertEqual(self.alias("-l", name=".."),
                         (255, b"", usage + b"alias-admin: invalid name\n"))
        # Names of the tool's own lock, working copy and backup beside an
        # alias are refused: they would destroy another alias's files.
        self.assertEqual(self.alias("-a", b"team\n", name="team"), (0, b"", b""))
        for name in ("team.new", "Team.LOCK", "team.old", "x.lock"):
            self.assertEqual(self.alias("-a", b"evil\n", name=name),
                             (255, b"", usage + b"alias-admin: invalid name\n"), name)
        self.assertEqual(sorted(os.listdir(R.path("/home/mail/#alias/example.test"))),
                         ["team", "team.lock"])
        self.assertEqual(self.alias("-l", name="team"), (0, b"team\n", b""))
        self.assertEqual(self.alias("-a", b"ok\n", name="team.news"), (0, b"", b""))

    def test_parallel_writers_and_a_reader(self):
        path = R.path("/home/mail/#alias/example.test/staff")
        self.alias("-a", b"start\n")
        bodies = [b"".join(b"w%d-%d@x.test\n" % (w, i) for i in range(3000)) for w in range(3)]
        seen = set()
        stop = threading.Event()

        def reader():
            while not stop.is_set():
                try:
                    seen.add(read(path))
                except FileNotFoundError:
                    seen.add(None)

        t = threading.Thread(target=reader)
        t.start()
        procs = [subprocess.Popen([os.path.join(BIN, "alias-admin"), "-a", "example.test", "staff"],
                                  stdin=subprocess.PIPE, stderr=subprocess.PIPE, env=R.env)
                 for _ in bodies]
        for p, body in zip(procs, bodies):
            p.stdin.write(body)
            p.stdin.close()
        # A run that found the lock taken at all three tries gives up.
        results = [(p.wait(timeout=60), p.stderr.read()) for p in procs]
        stop.set()
        t.join()
        done = [b for b, r in zip(bodies, results) if r == (0, b"")]
        for r in results:
            self.assertIn(r, [(0, b""), (255, b"451 file lock time out [ml=staff]\n")])
        self.assertIn(read(path), done)
        self.assertTrue(seen <= set(bodies) | {b"start\n"}, [len(s or b"") for s in seen])


def valid_index(folder):
    """The checks every reader makes of #mix."""
    data = read(folder + "/#mix")
    if len(data) < 16 or len(data) % 16:
        return False
    recs = index(folder)
    uids = [r[0] for r in recs[1:]]
    return all(u > 0 for u in uids) and uids == sorted(set(uids)) and recs[0][0] > max(uids, default=0)


class CrashSafety(unittest.TestCase):
    """Each command killed (SIGKILL, injected by strace) before each of its
    file system calls in turn: the next run finds the old or the new content.
    The kill points run four at a time, each in a root of its own (sharing
    R's directory)."""
    CALLS = ("openat", "write", "fsync", "ftruncate", "unlink", "rename")
    WORKERS = 4

    @classmethod
    def setUpClass(cls):
        cls.roots = [R]
        for _ in range(cls.WORKERS - 1):
            cls.roots.append(Root(directory=R))

    @classmethod
    def tearDownClass(cls):
        for root in cls.roots[1:]:
            root.close()

    def tearDown(self):
        for root in self.roots:
            for top in ("#mlcontrol", "#listbox", "#alias"):
                shutil.rmtree(root.path("/home/mail/" + top), ignore_errors=True)

    def first_own_open(self, reset, cmd, args, stdin):
        """The number of the command's first openat below the test root: the
        opens before it (the loader's libraries, locales, the user database)
        touch none of its files, so a kill there shows nothing."""
        reset(R)
        with tempfile.NamedTemporaryFile(dir=R.path("/tmp")) as trace:
            subprocess.run(["strace", "-f", "-qq", "-o", trace.name, "-e", "trace=openat",
                            os.path.join(BIN, cmd)] + args,
                           input=stdin, capture_output=True, env=R.env, timeout=60)
            opens = [l for l in trace.read().decode(errors="replace").splitlines()
                     if "openat(" in l and "resumed>" not in l]
        return next(i for i, l in enumerate(opens, 1) if '"' + R.root in l)

    def killed_runs(self, reset, cmd, args, stdin, check):
        """Runs the command killed at every call and count, until a count
        the command no longer reaches; check(root, call, n) after each
        killed run.  Returns the number of kills."""
        free = queue.Queue()
        for root in self.roots:
            free.put(root)

        def point(call, n):
            root = free.get()
            try:
                reset(root)
                p = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                                    "-e", "inject=%s:signal=KILL:when=%d" % (call, n),
                                    os.path.join(BIN, cmd)] + args,
                                   input=stdin, capture_output=True, env=root.env, timeout=60)
                if p.returncode == 0:
                    return False
                self.assertEqual(p.returncode, -signal.SIGKILL, (call, n, p.stderr))
                check(root, call, n)
                return True
            finally:
                free.put(root)

        kills = 0
        with concurrent.futures.ThreadPoolExecutor(self.WORKERS) as pool:
            for call in self.CALLS:
                first = self.first_own_open(reset, cmd, args, stdin) if call == "openat" else 1
                for n in range(first, 400, self.WORKERS):
                    done = [f.result() for f in [pool.submit(point, call, m)
                                                 for m in range(n, min(n + self.WORKERS, 400))]]
                    kills += sum(done)
                    if not all(done):
                        break
        return kills

    def test_member_change(self):
        old = b"a@x ON \r\n"

        def reset(root):
            shutil.rmtree(ctl(root=root), ignore_errors=True)
            new_list(root=root)
            write(ctl(root=root) + "/member", old)
            write(ctl(root=root) + "/active", b"a@x\r\n")

        def check(root, call, n):
            self.assertEqual(root.run("list-admin", "-l", "example.test", "team")[0], 0)
            member = read(ctl(root=root) + "/member")
            self.assertIn(member, (old, old + b"b@x QUT\r\n"), (call, n))
            # The next change brings the derived lists in line with member.
            self.assertEqual(root.run("list-admin", "-c", "example.test", "team",
                                      stdin=b"a@x DGT\n")[0], 0, (call, n))
            self.assertEqual(read(ctl(root=root) + "/digest"), b"a@x\r\n", (call, n))
            self.assertEqual(read(ctl(root=root) + "/active"), b"", (call, n))

        kills = self.killed_runs(reset, "list-admin", ["-a", "example.test", "team"], b"b@x\n", check)
        self.assertGreater(kills, 10)

    def test_archive_number(self):
        def reset(root):
            shutil.rmtree(box(root=root), ignore_errors=True)
            new_list(root=root)
            make_archive(box(root=root), range(1, 11), 11)

        def check(root, call, n):
            rc, out, err = root.run("list-status", "-l", "example.test", "team")
            self.assertEqual(rc, 0, (call, n, err))
            self.assertIn(out, (b"11", b"5"), (call, n))
            self.assertTrue(valid_index(box(root=root)), (call, n))
            self.assertEqual(sorted(os.listdir(box(root=root))), ["#mix", "#msg"], (call, n))
            uids = [r[0] for r in index(box(root=root))[1:]]
            self.assertEqual(uids, list(range(1, 11)) if out == b"11" else [1, 2, 3, 4], (call, n))
            self.assertTrue(set(uids) <= set(msgs(box(root=root))), (call, n))

        kills = self.killed_runs(reset, "list-status", ["-e", "example.test", "team", "5"], b"", check)
        self.assertGreater(kills, 10)

    def test_include_file(self):
        def path(root):
            return root.path("/home/mail/#alias/example.test/staff")

        def reset(root):
            shutil.rmtree(root.path("/home/mail/#alias"), ignore_errors=True)
            self.assertEqual(root.run("alias-admin", "-a", "example.test", "staff", stdin=b"old\n")[0], 0)

        def check(root, call, n):
            # The deliverer reads without the lock: whole old or new content.
            self.assertIn(read(path(root)), (b"old\n", b"new\n"), (call, n))
            self.assertEqual(root.run("alias-admin", "-l", "example.test", "staff")[1:],
                             (read(path(root)), b""), (call, n))

        self.killed_runs(reset, "alias-admin", ["-a", "example.test", "staff"], b"new\n", check)


def derived(member):
    """active and digest as the engine and list-admin derive them from member."""
    active, digest = b"", b""
    for line in member.splitlines(keepends=True):
        if b" " not in line:
            continue
        addr, word = line.split(b" ", 1)
        word = word.upper()
        if word.startswith(b"ON"):
            active += addr + b"\r\n"
        elif word.startswith(b"DGT"):
            digest += addr + b"\r\n"
    return active, digest


@unittest.skipUnless(os.environ.get("ML_ENGINE_TOOL"), "needs the engine's list tool")
class EngineFiles(unittest.TestCase):
    """The commands on files the engine's own writers made, and the reverse."""

    def setUp(self):
        new_list()

    def tearDown(self):
        for top in ("#mlcontrol", "#listbox"):
            shutil.rmtree(R.path("/home/mail/" + top), ignore_errors=True)

    def engine(self, *args):
        p = subprocess.run(["setpriv", "--reuid=mail", "--regid=mail", "--init-groups",
                            os.environ["ML_ENGINE_TOOL"]] + list(args),
                           capture_output=True, env=R.env, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout

    def test_numbering(self):
        self.engine("run", "example.test", "team", "10")     # archive keeps the last 3
        rc, out, err = R.run("list-status", "-l", "example.test", "team")
        self.assertEqual((rc, out), (0, b"11"))
        self.assertEqual(self.engine("number", "example.test", "team").strip(), b"11")
        self.assertEqual(R.run("list-status", "-e", "example.test", "team", "9")[0], 0)
        self.assertEqual([r[0] for r in index(box())], [9, 8])
        self.assertEqual(msgs(box()), [8])
        # The engine's next posting takes the number given back.
        self.assertEqual(self.engine("number", "example.test", "team").strip(), b"9")
        self.engine("run", "example.test", "team", "1")
        self.assertEqual([r[0] for r in index(box())[1:]], [8, 9])
        self.assertTrue(valid_index(box()))

    def test_members_both_ways(self):
        self.engine("run", "example.test", "team", "6")
        member = read(ctl() + "/member")
        rc, out, err = R.run("list-admin", "-l", "example.test", "team")
        self.assertEqual((rc, out), (0, member))
        self.assertEqual(R.run("list-admin", "-c", "example.test", "team",
                               stdin=b"u1@x.test DGT\nu0@x.test OFF\n")[0], 0)
        self.assertEqual(R.run("list-admin", "-a", "example.test", "team", stdin=b"new@x.test\n")[0], 0)
        member = read(ctl() + "/member")
        self.assertEqual((read(ctl() + "/active"), read(ctl() + "/digest")), derived(member))
        self.engine("change", "example.test", "team")
        member = read(ctl() + "/member")
        self.assertIn(b"u4@x.test", member)
        self.assertEqual((read(ctl() + "/active"), read(ctl() + "/digest")), derived(member))


@unittest.skipUnless(os.environ.get("ML_HOST"), "needs the engine's test host")
class EngineHost(unittest.TestCase):
    """list-ctl and a posting of the engine (run by its test host) never meet
    halfway: the posting holds the list lock until the queue has it."""

    POSTING = (b"From: Alice <alice@x.test>\r\nTo: team@example.test\r\nSubject: hello\r\n"
               b"Message-Id: <m1@x.test>\r\n\r\nbody\r\n")

    def tearDown(self):
        for top in ("#mlcontrol", "#listbox"):
            shutil.rmtree(R.path("/home/mail/" + top), ignore_errors=True)

    def post(self, work, n):
        """One posting through the engine's host as the mail user; its text."""
        out = "%s/out%d" % (work, n)
        os.mkdir(out)
        os.chmod(out, 0o777)
        p = subprocess.run(["setpriv", "--reuid=mail", "--regid=mail", "--init-groups",
                            os.environ["ML_HOST"], "-o", out, "-r", work + "/post.eml",
                            "--", "team@example.test", "team"], capture_output=True, env=R.env,
                           timeout=60)
        self.assertIn(b"result=0", p.stdout, p.stdout)
        msgs = [n for n in os.listdir(out) if n.endswith(".msg")]
        self.assertEqual(len(msgs), 1)
        return read(os.path.join(out, msgs[0]))

    def test_numbering_of_real_postings(self):
        self.assertEqual(R.run("list-ctl", "-a", "-d", "example.test", "-n", "team",
                               stdin=b">a@x.test\n|0\n")[1], b"0,Success\n")
        work = tempfile.mkdtemp(dir=R.path("/tmp"))
        os.chmod(work, 0o777)
        write(work + "/post.eml", self.POSTING, 0o644)
        for n in range(1, 11):
            self.assertIn(b"X-Mail-Count: %06d\r\n" % n, self.post(work, n))
        self.assertEqual(R.run("list-status", "-l", "example.test", "team")[1], b"11")
        self.assertEqual(R.run("list-status", "-e", "example.test", "team", "5")[0], 0)
        self.assertEqual(msgs(box()), [1, 2, 3, 4])
        self.assertIn(b"X-Mail-Count: 000005\r\n", self.post(work, 11))
        self.assertEqual(R.run("list-status", "-l", "example.test", "team")[1], b"6")
        shutil.rmtree(work, ignore_errors=True)

    def test_posting_waits_for_list_ctl_and_a_rollback(self):
        self.assertEqual(R.run("list-ctl", "-a", "-d", "example.test", "-n", "team",
                               stdin=b">a@x.test\n>b@x.test\n|0\n")[1], b"0,Success\n")
        work = tempfile.mkdtemp(dir=R.path("/tmp"))
        os.chmod(work, 0o777)
        write(work + "/post.eml", self.POSTING, 0o644)
        # list-ctl slowed down inside its lock (each fsync delayed): a posting
        # started meanwhile waits and goes to the new members.
        change = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null",
                                   "-e", "inject=fsync:delay_enter=300000",
                                   os.path.join(BIN, "list-ctl"), "-m", "-d", "example.test",
                                   "-n", "team"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  env=R.env)
        change.stdin.write(b">c@x.test\n|9\n")
        change.stdin.close()
        # Posted once list-ctl holds the list lock (or is done already).
        wait_until(lambda: lock_held(ctl() + "/lock") or change.poll() is not None, "list-ctl at work")
        text = self.post(work, 1)
        self.assertEqual(change.wait(timeout=60), 0)
        self.assertEqual(change.stdout.read(), b"0,Success\n")
        self.assertIn(b"X-Mail-Count: 000001", text)
        self.assertEqual(self.last_rcpts(work, 1), [b"c@x.test"])
        # A modify rolled back after its member step: the next posting goes
        # to exactly the members before it.
        os.symlink(R.path("/nowhere/x"), ctl() + "/active.new")
        self.assertEqual(R.run("list-ctl", "-m", "-d", "example.test", "-n", "team",
                               stdin=b">d@x.test\n|9\n")[1], b"1037,active write error\n")
        self.post(work, 2)
        self.assertEqual(self.last_rcpts(work, 2), [b"c@x.test"])
        shutil.rmtree(work, ignore_errors=True)

    def last_rcpts(self, work, n):
        out = "%s/out%d" % (work, n)
        env = [f for f in os.listdir(out) if f.endswith(".env")][0]
        with open(os.path.join(out, env), "rb") as f:
            return [l.rstrip(b"\r\n") for l in f if b"=" not in l]

    def test_list_admin_gets_the_lock_between_two_postings(self):
        """A backlog of 300 postings (the engine's host on 300 delivery
        threads) queued for the list lock while the first holds it in its
        hand-over; list-admin queues behind them.  It gets the lock as soon
        as that first posting is done: one posting goes to the members
        before the change, the other 299 after it.  Three runs."""
        self.assertEqual(R.run("list-ctl", "-a", "-d", "example.test", "-n", "team",
                               stdin=b"defstatus=1\n>a@x.test\n|0\n")[1], b"0,Success\n")
        work = tempfile.mkdtemp(dir=R.path("/tmp"))
        os.chmod(work, 0o777)
        write(work + "/post.eml", self.POSTING, 0o644)
        lock, n = ctl() + "/lock", 300
        as_mail = ["setpriv", "--reuid=mail", "--regid=mail", "--init-groups"]
        for run in range(3):
            out, go, new = "%s/out%d" % (work, run), "%s/go%d" % (work, run), b"new%d@x.test" % run
            os.mkdir(out)
            os.chmod(out, 0o777)
            host = subprocess.Popen(as_mail + [os.environ["ML_HOST"], "-t", str(n), "-o", out, "-W", go,
                                               "-r", work + "/post.eml", "--", "team@example.test", "team"],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=R.env)
            admin = None
            try:
                wait_until(lambda: lock_waiters(lock, host.pid) == n - 1, "%d postings queued" % (n - 1))
                admin = subprocess.Popen([os.path.join(BIN, "list-admin"), "-a", "example.test", "team"],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, env=R.env)
                wait_until(lambda: lock_waiters(lock, admin.pid) == 1, "list-admin queued")
                write(go, b"", 0o644)
                err = admin.communicate(new + b"\n", timeout=120)[1]
                self.assertEqual((admin.returncode, err), (0, b""), run)
                report = host.communicate(timeout=300)[0]
                self.assertEqual(report.count(b"result=0\n"), n, report[-2000:])
            finally:
                for p in (host, admin):
                    if p is not None and p.poll() is None:
                        p.kill()
                        p.wait()
            envs = [read(os.path.join(out, f)) for f in os.listdir(out) if f.endswith(".env")]
            self.assertEqual(len(envs), n, run)
            self.assertEqual(sum(new not in e for e in envs), 1, run)
        shutil.rmtree(work, ignore_errors=True)

    def test_list_ctl_waits_for_a_posting(self):
        self.assertEqual(R.run("list-ctl", "-a", "-d", "example.test", "-n", "team",
                               stdin=b">a@x.test\n>b@x.test\n|0\n")[1], b"0,Success\n")
        work = tempfile.mkdtemp(dir=R.path("/tmp"))
        os.chmod(work, 0o777)
        msg, go, out = work + "/post.eml", work + "/go", work + "/out"
        write(msg, self.POSTING, 0o644)
        os.mkdir(out)
        os.chmod(out, 0o777)
        as_mail = ["setpriv", "--reuid=mail", "--regid=mail", "--init-groups"]
        host = subprocess.Popen(as_mail + [os.environ["ML_HOST"], "-o", out, "-W", go, "-r", msg,
                                           "--", "team@example.test", "team"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=R.env)
        try:
            # The posting has its number and waits in its hand-over, holding the lock.
            deadline = time.time() + 20
            while not os.listdir(ctl() + "/jnl") and time.time() < deadline:
                time.sleep(0.02)
            self.assertTrue(os.listdir(ctl() + "/jnl"), "no posting in progress")
            change = subprocess.Popen([os.path.join(BIN, "list-ctl"), "-m", "-d", "example.test",
                                       "-n", "team"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, env=R.env)
            change.stdin.write(b">c@x.test\n|9\n")
            change.stdin.close()
            wait_until(lambda: lock_waiters(ctl() + "/lock", change.pid) == 1, "list-ctl waiting for the lock")
            self.assertEqual(read(ctl() + "/active"), b"a@x.test\r\nb@x.test\r\n")
            write(go, b"", 0o644)
            self.assertEqual(host.wait(timeout=30), 0, host.stdout.read())
            self.assertEqual(change.wait(timeout=30), 0)
            self.assertEqual(change.stdout.read(), b"0,Success\n")
        finally:
            if host.poll() is None:
                host.kill()
        # The posting went to the members of its moment; the change came after.
        envs = [n for n in os.listdir(out) if n.endswith(".env")]
        self.assertEqual(len(envs), 1)
        with open(os.path.join(out, envs[0]), "rb") as f:
            rcpts = [l.rstrip(b"\r\n") for l in f if b"=" not in l]
        self.assertEqual(rcpts, [b"a@x.test", b"b@x.test"])
        self.assertEqual(read(ctl() + "/active"), b"c@x.test\r\n")
        shutil.rmtree(work, ignore_errors=True)


def lock_waiters(path, pid):
    """How many lock requests of process pid wait for the flock of path."""
    return testproc.flocks(path).count((True, pid))


def lock_held(path):
    return any(not waiting for waiting, pid in testproc.flocks(path))


def wait_until(cond, what, limit=120):
    deadline = time.time() + limit
    while not cond():
        if time.time() > deadline:
            raise AssertionError("no " + what)
        time.sleep(0.02)


def tmp_in_memory():
    """/tmp as a file system of this test's own in memory (a mount namespace
    of its own): the commands sync at each step, some thousand runs of them,
    and a busy disk's sync latency would only cost time.  Not when the
    source or build tree lies below /tmp itself: the mount would hide it."""
    if any(os.path.realpath(t).startswith("/tmp/") for t in (BIN, os.path.dirname(__file__))):
        return
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_rec, ms_private = 0x20000, 0x4000, 0x40000
    if libc.unshare(clone_newns) != 0 or libc.mount(None, b"/", None, ms_rec | ms_private, None) != 0:
        return
    libc.mount(b"tmpfs", b"/tmp", b"tmpfs", 0, b"size=512m,mode=1777")


def main():
    global BIN, R
    BIN = sys.argv.pop(1)
    tmp_in_memory()
    R = Root()
    try:
        HELD.start()
        unittest.main(verbosity=2)
    finally:
        HELD.stop()
        R.close()


if __name__ == "__main__":
    main()
