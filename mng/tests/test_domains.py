"""End-to-end tests of console-domains (with its deletion job domain-purge),
domain-remove, console-aliases and console-home: the programs under a clean
environment (env -i) against a real slapd, with the storage servers cs1 and
cs2 as command gates in network namespaces of their own.  The suite the
user console tests set up (test_users.py) is the starting point.

    unshare -n -m test_domains.py BUILD_DIR
"""
import fcntl
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_users as tu  # noqa: E402
import mailhost  # noqa: E402

SRC = tu.SRC
BUILD = None
D = tu.D
euc = tu.euc
enc = tu.enc
MGCON_BIN = "/opt/valmora/mail/mgcon/bin"
# 512 bytes of receiving domains: the check admits them, the stored form
# (at most 511 bytes) could only hold them cut.
LONG_512 = b"a" * 60 + (b"\n" + b"b" * 60) * 7
LONG_512 += b"\n" + b"c" * (511 - len(LONG_512))
HOSTILE_NAMES = [b"#cache", b"..", b"a/b", b"a,ou=x", b"a;b", b"x)(uid=*", b"-a b",
                 b"ab\xa4\xa2.test", b"ab\x83\x5c.test", b"ab\x00c.test", b"a..b", b"a" * 257]


def setUpModule():
    tu.BUILD = BUILD
    tu.setUpModule()
    domains_setup()


def domains_setup():
    """The console scripts of domains; the servers' alias folders; the
    directory reached from the gate hosts, cs1 the directory host."""
    client = tu.ENV.client
    os.makedirs(client + MGCON_BIN, exist_ok=True)
    for name in ("mgcon_ssh_mkdomain", "mgcon_ssh_mkuser", "mgcon_ssh_common"):
        os.symlink(os.path.join(SRC, "platform/mgcon", name), client + MGCON_BIN + "/" + name)
    os.symlink(BUILD + "/mng/console-domains.cgi", client + MGCON_BIN + "/domain-purge")
    port = tu.LDAP["port"]
    # alias-admin runs as the mail user, who must reach the mail folders.
    os.chmod(tu.ENV.top, 0o755)
    for g in tu.ENV.gates.values():
        # The mail folders belong to the mail user, as an installation has them.
        for d in ("/home/mail/#alias", "/home/mail/#alias/" + D, "/home/mail/#tmp"):
            os.makedirs(g.path(d), exist_ok=True)
        for d in ("/home/mail/#alias", "/home/mail/#alias/" + D):
            os.chown(g.path(d), 65534, 65534)
        # The gate hosts reach the directory; cs1 is the directory host.
        mailhost.reach_directory(g, port, "cs1" if g.name == "cs1" else None)


def tearDownModule():
    tu.tearDownModule()


def cgi(prog, body=b"", user="sysadm", domain="", method="POST", query=""):
    """(exit status, page) of one run."""
    env = ["VALMORA_ROOT=" + tu.ENV.client, "REQUEST_METHOD=" + method, "ZAD_USER=" + user,
           "ZAD_DOMAIN=" + domain]
    if method == "POST":
        env.append("CONTENT_LENGTH=%d" % len(body))
    else:
        env.append("QUERY_STRING=" + query)
    r = tu.testproc.run_clean([BUILD + "/mng/" + prog + ".cgi"], env, input=body,
                              capture_output=True, timeout=300)
    return r.returncode, r.stdout


def token(user="sysadm", domain=""):
    return tu.token(user, domain)


def ldap(base, filt="(objectClass=*)", scope="sub", attrs=()):
    return subprocess.run(["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H",
                           "ldap://127.0.0.1:%d/" % tu.LDAP["port"], "-D", "cn=admin," + tu.BASEDN,
                           "-w", tu.LDAP["pw"], "-s", scope, "-b", base, filt] + list(attrs),
                          capture_output=True).stdout.decode("latin-1")


def settings(domain):
    return ldap("cn=%s,ou=domainconfig,%s" % (domain, tu.BASEDN))


def domain_form(action, domain, recvdn=b"", stsvr=b"", link=None, field="add_rdomain", tok=True):
    pairs = [("action", action), (field, domain), ("recvdn", recvdn), ("stsvr", stsvr)]
    if link:
        pairs += [("ldapcon", "use")] + list(link)
    if tok:
        pairs.append(("mgtoken", token()))
    return enc(pairs)


def panel(text):
    return euc(text) + b"<BR><BR>"


def jobs(program=b"domain-purge", root=None):
    """The processes of program (by default the deletion jobs) still running
    in this test's suite: on the console host, or with root as their
    VALMORA_ROOT."""
    mark = ("VALMORA_ROOT=" + (root or tu.ENV.client)).encode() + b"\0"
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read()
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read()
        except OSError:
            continue
        if program in cmd and mark in env:
            found.append(pid)
    return found


def job_log_end(before):
    """Waits until every deletion job the console started has ended: none
    runs any more and each job's start line has its end line (the console
    returns once a job runs); the log lines since before."""
    for _ in range(6000):
        log = tu.ENV.client_log()[before:]
        started = len(re.findall(r"domain-purge start", log))
        ended = len(re.findall(r"domain-purge (?:ERR|Success)", log))
        if not jobs() and ended >= 1 and ended >= started:
            return log
        time.sleep(0.1)
    raise AssertionError("the deletion job did not end: " + tu.ENV.client_log()[before:])


def purge_at_showings(domain, showings=4):
    """Shows the domain list (which starts the job of every marked domain;
    one runs at a time, the others end at the lock) until the domain's
    settings entry is gone; the log since the first showing."""
    before = len(tu.ENV.client_log())
    for _ in range(showings):
        # A job gives up on a server that does not answer within the gate
        # client's time-out, and that server's domain-remove runs on: the
        # next showing comes once it has ended, else a slow machine only
        # shows its lock.
        for _ in range(1200):
            if not any(jobs(b"domain-remove", g.root) for g in tu.ENV.gates.values()):
                break
            time.sleep(0.1)
        else:
            raise AssertionError("domain-remove did not end on a server")
        cgi("console-domains")
        job_log_end(before)
        if settings(domain) == "":
            break
    return tu.ENV.client_log()[before:]


def gate_files(gate, path):
    return os.path.exists(tu.ENV.gates[gate].path(path))


def cache(gate, kind, domain):
    return tu.run_in(tu.ENV.gates[gate].root, [BUILD + "/zad/tools/listcache-build", "-d", domain,
                                               "-t", kind]).stdout


class C3Domains(unittest.TestCase):
    maxDiff = None

    def test_01_add_with_two_servers_and_a_link(self):
        link = [("ldap_ip", "192.0.2.7"), ("ldap_port", "389"), ("ldap_ssl", "1"),
                ("ldap_binddn", "cn=x,dc=ext"), ("ldap_bindpw", "ext-secret"),
                ("ldap_basedn", "dc=ext")]
        rc, page = cgi("console-domains", domain_form("radd", "New.Test",
                                                      b"\r\nnew.test\r\n\r\nmx.new.test\r\n",
                                                      b"cs1\r\ncs2", link))
        self.assertEqual(rc, 0, page)
        self.assertIn(euc("ドメイン一覧"), page)
        self.assertIn(euc("ドメイン <b>new.test</b> を追加しました。<BR>"
                          "ドメイン追加はSMTPサーバの再起動で有効となります。"), page)
        s = settings("new.test")
        self.assertIn("pwkRecvdn: new.test\npwkRecvdn: mx.new.test\n", s)
        self.assertIn("pwkStsvr: cs1\npwkStsvr: cs2\n", s)
        self.assertIn("pwkDefaultDomainStatus: 0", s)
        pm = ldap("ou=People,ou=new.test," + tu.BASEDN, "(uid=postmaster)")
        self.assertIn("mailHost: cs1", pm)
        self.assertIn("pwkAuthority: 1", pm)
        for g in ("cs1", "cs2"):
            self.assertTrue(gate_files(g, "/home/mail/new.test"), g)
            self.assertTrue(gate_files(g, "/home/mail/#alias/new.test"), g)
        self.assertTrue(gate_files("cs1", "/home/mail/new.test/postmaster"))
        self.assertIn("postmaster@new.test", cache("cs1", "user", "new.test"))
        self.assertNotIn("ext-secret", tu.ENV.client_log())
        # The edit page never shows the stored bind password.
        rc, page = cgi("console-domains", enc([("action", "d_edit"), ("domain", "new.test")]))
        self.assertIn(b'NAME="ldap_bindpw" SIZE=50 VALUE="********"', page)
        self.assertNotIn(b"ext-secret", page)
        link_entry = ldap("uid=new.test,ou=Ldap Config," + tu.BASEDN)
        # "********" keeps the stored password; the address changes.
        link2 = [(k, "192.0.2.8" if k == "ldap_ip" else ("********" if k == "ldap_bindpw" else v))
                 for k, v in link]
        rc, page = cgi("console-domains", domain_form("d_change", "new.test", b"new.test",
                                                      b"cs1\ncs2", link2, field="domain"))
        self.assertEqual(rc, 0, page)
        after = ldap("uid=new.test,ou=Ldap Config," + tu.BASEDN)
        pw = [line for line in link_entry.split("\n") if line.lower().startswith("pwkldapbindpw")]
        self.assertTrue(pw, link_entry)
        for line in pw:
            self.assertIn(line, after)
        self.assertIn("192.0.2.8", after)
        # The domain administrator's home has no user console while linked.
        rc, page = cgi("console-home", method="GET", query="action=domain_menu&domain_name=new.test",
                       user="postmaster", domain="new.test")
        self.assertNotIn(euc("ユーザ管理"), page)
        self.assertIn(euc("エイリアス管理"), page)
        # Link off.
        rc, page = cgi("console-domains", domain_form("d_change", "new.test", b"new.test",
                                                      b"cs1\ncs2", field="domain"))
        self.assertEqual(rc, 0, page)
        self.assertEqual(ldap("uid=new.test,ou=Ldap Config," + tu.BASEDN), "")
        rc, page = cgi("console-home", method="GET", query="action=domain_menu&domain_name=new.test",
                       user="postmaster", domain="new.test")
        self.assertIn(euc("ユーザ管理"), page)

    def test_02_refusals_change_nothing(self):
        snap, logs = tu.dump(), tu.gate_logs()
        cases = []
        for name in HOSTILE_NAMES:
            cases.append((domain_form("radd", name, b"x.test", b"cs1"), "ドメイン名の入力エラーです"))
        for name in HOSTILE_NAMES[:9]:
            cases.append((domain_form("radd", "h.test", name, b"cs1"),
                          "対応ドメイン名の入力エラーです"))
            cases.append((domain_form("radd", "h.test", b"h.test", name),
                          "格納サーバの入力エラーです"))
        cases += [
            (domain_form("radd", "h.test", b"\r\n", b"cs1"), "対応ドメイン名が登録されていません。"),
            (domain_form("radd", "h.test", b"h.test", b""), "格納サーバが登録されていません。"),
            (domain_form("radd", "h.test", b"h.test", b"cs1", tok=False),
             "この操作は受け付けられません。ページを開き直してから、もう一度実行して下さい。"),
            (domain_form("radd", D, b"h.test", b"cs1"), "そのドメイン名はすでに登録されています。"),
            (domain_form("radd", "h.test", b"h.test", b"cs1", [("ldap_ip", "1.2.3.4")]),
             "LDAPポートが登録されていません。"),
            # What the edit stores must fit whole: 512 bytes are refused.
            (domain_form("d_change", D, LONG_512, b"cs1", field="domain"),
             "対応ドメイン名の入力エラーです"),
            (domain_form("d_change", "nosuch.test", b"a.test", b"cs1", field="domain"),
             "編集対象ドメインが見つかりません。"),
            (domain_form("delete", "nosuch.test", field="domain"), "ドメインは存在しません。"),
            (domain_form("delete", "#cache", field="domain"), "ドメインは存在しません。"),
        ]
        # The external directory's fields, on an add and on an edit.
        link = dict(ldap_ip="192.0.2.7", ldap_port="389", ldap_ssl="0",
                    ldap_binddn="cn=Directory Manager,dc=ext", ldap_bindpw="p w",
                    ldap_basedn="dc=ext")
        bad_link = [("ldap_ip", v, "IPアドレスの入力エラーです") for v in
                    (b"192.0.2.7 ldap://198.51.100.9", b"x)(uid=*", b"a/b", b"1.2.3.4\n",
                     b"h\x00.test", b"a" * 256)]
        bad_link += [("ldap_port", v, "LDAPポートの入力エラーです") for v in
                     (b"389x", b"0", b"65536", b"-1", b" 389", b"0x1f")]
        bad_link += [("ldap_ssl", v, "SSL使用の有無の入力エラーです") for v in (b"2", b"1\n")]
        for field, label in (("ldap_binddn", "bindDN"), ("ldap_bindpw", "bindパスワード"),
                             ("ldap_basedn", "baseDN")):
            bad_link += [(field, v, label + "の入力エラーです") for v in
                         (b"cn=x\nuid=y", b"x\x00y", b"x\ry", b"x" * 256)]
        for field, value, text in bad_link:
            pairs = [(k, value if k == field else v) for k, v in link.items()]
            cases.append((domain_form("radd", "h.test", b"h.test", b"cs1", pairs), text))
            cases.append((domain_form("d_change", D, D.encode(), b"cs1", pairs, field="domain"),
                          text))
        answers = tu.testproc.each_at_once(lambda case: cgi("console-domains", case[0]), cases)
        for (body, text), (rc, page) in zip(cases, answers):
            self.assertIn(panel(text), page, body[:120])
            self.assertEqual(rc, 255, body[:120])
        # A domain administrator may not use the program at all.
        for body in (domain_form("radd", "alice.test", b"alice.test", b"cs1"),
                     domain_form("delete", D, field="domain"), b""):
            rc, page = cgi("console-domains", body, user="alice", domain=D)
            self.assertIn(panel("不正な操作指示パラメータです。"), page)
            self.assertNotIn(euc("ドメイン一覧"), page)
        self.assertEqual(tu.dump(), snap)
        self.assertEqual(tu.gate_logs(), logs)
        # An unknown action ends as a success.
        rc, page = cgi("console-domains", enc([("action", "nosuch")]))
        self.assertEqual(rc, 0)
        self.assertIn(panel("不正な操作指示パラメータです。"), page)

    def test_03_delete_with_a_server_down_then_back(self):
        self.assertEqual(cgi("console-domains", domain_form("radd", "gone.test", b"gone.test",
                                                            b"cs2\ncs1"))[0], 0)
        self.assertTrue(gate_files("cs2", "/home/mail/gone.test/postmaster"))
        self.assertIn("postmaster@gone.test", cache("cs2", "user", "gone.test"))
        tu.ENV.gates["cs2"].stop()
        try:
            before = len(tu.ENV.client_log())
            rc, page = cgi("console-domains", domain_form("delete", "gone.test", field="domain"))
            self.assertEqual(rc, 0, page)
            self.assertIn(euc("削除中"), page)
            log = job_log_end(before)
            self.assertIn("domain-purge ERR", log)
            self.assertIn("exec(/opt/valmora/mail/cmdgate cs1 /opt/valmora/mail/mcmd/domain-remove)", log)
            self.assertIn("pwkDefaultDomainStatus: 2", settings("gone.test"))
            # cs1 forgot the domain already; the directory subtree is gone.
            self.assertFalse(gate_files("cs1", "/home/mail/gone.test"))
            self.assertEqual(ldap("ou=gone.test," + tu.BASEDN), "")
            # Marked domains cannot be edited.
            rc, page = cgi("console-domains", enc([("action", "d_edit"), ("domain", "gone.test")]))
            self.assertIn(panel("ドメインは削除中です。"), page)
        finally:
            tu.ENV.gates["cs2"].start()
        self.assertIn(euc("削除中"), cgi("console-domains")[1])
        self.assertIn("domain-purge Success", purge_at_showings("gone.test"))
        self.assertEqual(settings("gone.test"), "")
        self.assertFalse(gate_files("cs2", "/home/mail/gone.test"))
        self.assertFalse(gate_files("cs2", "/home/mail/#alias/gone.test"))
        self.assertNotIn("gone.test", cache("cs2", "user", "gone.test"))
        self.assertNotIn("gone.test", cgi("console-domains")[1].decode("latin-1"))

    def test_04_second_job_ends_at_the_lock_and_a_printing_server_keeps_the_mark(self):
        self.assertEqual(cgi("console-domains", domain_form("radd", "lk.test", b"lk.test",
                                                            b"cs1"))[0], 0)
        lock = tu.ENV.client + "/opt/valmora/mail/mgcon/lock/domain-purge.lk"
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            before = len(tu.ENV.client_log())
            self.assertEqual(cgi("console-domains", domain_form("delete", "lk.test",
                                                                field="domain"))[0], 0)
            log = job_log_end(before)
            self.assertIn("domain delete lock err (processing)", log)
            self.assertIn("pwkDefaultDomainStatus: 2", settings("lk.test"))
        finally:
            os.close(fd)
        # domain-remove's own lock held on cs1: its "now processing" line
        # keeps the domain marked.
        rlock = tu.ENV.gates["cs1"].path("/opt/valmora/mail/mgcon/lock/domain-remove.lk")
        os.makedirs(os.path.dirname(rlock), exist_ok=True)
        fd = os.open(rlock, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            before = len(tu.ENV.client_log())
            cgi("console-domains")
            log = job_log_end(before)
            self.assertIn("now processing", log)
            self.assertIn("domain-purge ERR", log)
            self.assertIn("pwkDefaultDomainStatus: 2", settings("lk.test"))
        finally:
            os.close(fd)
        self.assertIn("domain-purge Success", purge_at_showings("lk.test"))
        self.assertEqual(settings("lk.test"), "")

    def test_05_domain_remove_alone_over_the_gate(self):
        marker = tu.ENV.gates["cs1"].path("/home/mail/#cache")
        before = sorted(os.listdir(marker))
        rc, out = tu.ENV.cmdgate("cs1", "/opt/valmora/mail/mcmd/domain-remove",
                                 input=b"abc\n@\n#cache@\n..@\na/b@\nA;B@\n")
        self.assertEqual(rc, 0)
        self.assertEqual(out, b"invalid format: abc\ninvalid format: (null)\n"
                              b"invalid format: #cache@\ninvalid format: ..@\n"
                              b"invalid format: a/b@\ninvalid format: a;b@\n")
        self.assertEqual(sorted(os.listdir(marker)), before)
        # An unknown domain: nothing to do, nothing printed.
        self.assertEqual(tu.ENV.cmdgate("cs1", "/opt/valmora/mail/mcmd/domain-remove",
                                        input=b"none.test@\n"), (0, b""))
        # Not root.
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            tu.ENV.gates["cs1"].path("/opt/valmora/mail/mcmd/domain-remove")],
                           input=b"x.test@\n", capture_output=True,
                           env=dict(os.environ, VALMORA_ROOT=tu.ENV.gates["cs1"].root))
        self.assertEqual(r.stdout, b"invalid exec uid (65534)\n")

    def test_05a_domain_remove_on_each_server_and_at_its_lock(self):
        """domain-remove run alone on each server: at its lock it does
        nothing but say so; off the directory host it leaves the directory
        alone; on the directory host it deletes the entries it finds."""
        self.assertEqual(cgi("console-domains", domain_form("radd", "dr.test", b"dr.test",
                                                            b"cs2\ncs1"))[0], 0)
        pm = lambda: ldap("ou=People,ou=dr.test," + tu.BASEDN, "(uid=postmaster)", attrs=["dn"])  # noqa: E731
        self.assertIn("uid=postmaster", pm())
        cmd = "/opt/valmora/mail/mcmd/domain-remove"
        lock = tu.ENV.gates["cs2"].path("/opt/valmora/mail/mgcon/lock/domain-remove.lk")
        os.makedirs(os.path.dirname(lock), exist_ok=True)
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            rc, out = tu.ENV.cmdgate("cs2", cmd, input=b"dr.test@\n")
        finally:
            os.close(fd)
        self.assertEqual((rc, out), (0, b"flock(/opt/valmora/mail/mgcon/lock/domain-remove.lk): "
                                        b"Resource temporarily unavailable\nnow processing\n"))
        self.assertTrue(gate_files("cs2", "/home/mail/dr.test/postmaster"))
        self.assertIn("postmaster@dr.test", cache("cs2", "user", "dr.test"))
        # cs2 is no directory host: its cache and folders go, the entries stay.
        self.assertEqual(tu.ENV.cmdgate("cs2", cmd, input=b"DR.test@\n"), (0, b""))
        for path in ("/home/mail/dr.test", "/home/mail/#alias/dr.test"):
            self.assertFalse(gate_files("cs2", path), path)
        self.assertNotIn("@dr.test", cache("cs2", "user", "dr.test"))
        self.assertIn("uid=postmaster", pm())
        self.assertTrue(gate_files("cs1", "/home/mail/dr.test"))
        self.assertIn("postmaster@dr.test", cache("cs1", "user", "dr.test"))
        # cs1 is: the user entry goes with the cache entry.
        self.assertEqual(tu.ENV.cmdgate("cs1", cmd, input=b"dr.test@\n"), (0, b""))
        self.assertNotIn("uid=postmaster", pm())
        self.assertFalse(gate_files("cs1", "/home/mail/dr.test"))
        self.assertNotIn("@dr.test", cache("cs1", "user", "dr.test"))
        self.assertEqual(cgi("console-domains", domain_form("delete", "dr.test",
                                                            field="domain"))[0], 0)
        self.assertIn("domain-purge Success", purge_at_showings("dr.test"))
        self.assertEqual(ldap("ou=dr.test," + tu.BASEDN), "")

    def test_05b_any_line_a_server_prints_keeps_the_mark(self):
        """A server whose domain-remove prints a line of its own (not one
        the program is known to print) has not forgotten the domain: the
        domain stays marked until a later showing finds every server
        silent."""
        self.assertEqual(cgi("console-domains", domain_form("radd", "pr.test", b"pr.test",
                                                            b"cs1\ncs2"))[0], 0)
        real = tu.ENV.gates["cs2"].path("/opt/valmora/mail/mcmd/domain-remove")
        os.rename(real, real + ".real")
        try:
            with open(os.open(real, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o755), "w") as f:
                f.write("#!/bin/sh\ncat >/dev/null\necho 'spool busy, try later'\n")
            before = len(tu.ENV.client_log())
            rc, page = cgi("console-domains", domain_form("delete", "pr.test", field="domain"))
            self.assertEqual(rc, 0, page)
            log = job_log_end(before)
            self.assertIn("spool busy, try later", log)
            self.assertIn("domain-purge ERR", log)
            self.assertIn("pwkDefaultDomainStatus: 2", settings("pr.test"))
            self.assertIn(euc("削除中"), cgi("console-domains")[1])
            self.assertIn("pwkDefaultDomainStatus: 2", settings("pr.test"))
        finally:
            os.replace(real + ".real", real)
        self.assertIn("domain-purge Success", purge_at_showings("pr.test"))
        self.assertEqual(settings("pr.test"), "")
        self.assertFalse(gate_files("cs2", "/home/mail/pr.test"))

    def test_05c_containers_that_cannot_go_are_renamed(self):
        """An entry the deletion does not know keeps its container: the
        container gets a name of its own beside the domain's entry, the
        domain goes, and the same name can be added again."""
        self.assertEqual(cgi("console-domains", domain_form("radd", "rn.test", b"rn.test",
                                                            b"cs1"))[0], 0)
        tu.ldapmodify("dn: cn=stray,ou=People,ou=rn.test,@BASEDN@\nobjectClass: organizationalRole\n"
                      "cn: stray\n")
        self.assertEqual(cgi("console-domains", domain_form("delete", "rn.test",
                                                            field="domain"))[0], 0)
        log = purge_at_showings("rn.test")
        self.assertIn("domain-purge Success", log)
        self.assertIn("CAUTION: reuse domain entry (rn.test)", log)
        self.assertEqual(settings("rn.test"), "")
        left = ldap("ou=rn.test," + tu.BASEDN, attrs=["dn"])
        kept = re.findall(r"^dn: cn=stray,ou=People (\d+\.\d+),ou=rn\.test,", left, re.M)
        self.assertEqual(len(kept), 1, left)
        self.assertNotIn("uid=postmaster", left)
        self.assertNotIn("dn: ou=People,ou=rn.test", left)
        # The name again: a fresh People container, its postmaster, the
        # renamed one untouched.
        rc, page = cgi("console-domains", domain_form("radd", "rn.test", b"rn.test", b"cs1"))
        self.assertEqual(rc, 0, page)
        self.assertIn("uid=postmaster", ldap("ou=People,ou=rn.test," + tu.BASEDN,
                                             "(uid=postmaster)", attrs=["dn"]))
        self.assertIn("pwkDefaultDomainStatus: 0", settings("rn.test"))
        self.assertIn("dn: cn=stray,ou=People %s,ou=rn.test," % kept[0],
                      ldap("ou=rn.test," + tu.BASEDN, attrs=["dn"]))

    def test_06_default_moves_and_the_last_domain_stays(self):
        self.assertEqual(cgi("console-domains", domain_form("radd", "last.test", b"last.test",
                                                            b"cs1"))[0], 0)
        names = re.findall(rb"func1\('delete', '([^']+)'\)", cgi("console-domains")[1])
        self.assertIn(D.encode(), names)
        for n in names:
            if n.decode() in (D, "last.test"):
                continue
            before = len(tu.ENV.client_log())
            self.assertEqual(cgi("console-domains", domain_form("delete", n, field="domain"))[0], 0)
            job_log_end(before)
        # example.test was the default: last.test takes the role.
        self.assertIn("pwkDefaultDomainStatus: 1", settings(D))
        before = len(tu.ENV.client_log())
        self.assertEqual(cgi("console-domains", domain_form("delete", D, field="domain"))[0], 0)
        self.assertIn("pwkDefaultDomainStatus: 1", settings("last.test"))
        self.assertIn("pwkDefaultDomainStatus: 3", settings(D))
        job_log_end(before)
        snap = tu.dump()
        rc, page = cgi("console-domains", domain_form("delete", "last.test", field="domain"))
        self.assertIn(panel("ドメインが一つの場合は削除できません。"), page)
        self.assertEqual(tu.dump(), snap)


class C1Aliases(unittest.TestCase):
    """Runs before C3Domains (the names sort so): example.test still exists."""
    maxDiff = None

    def form(self, action, name, typ="0", config=b"", server="cs1", tok=True, extra=()):
        pairs = [("action", action), ("domain_name", D), ("alias_name", name),
                 ("alias_type", typ), ("alias_config", config), ("alias_stsvr", server)]
        pairs += list(extra)
        if tok:
            pairs.append(("mgtoken", token()))
        return enc(pairs)

    def include(self, name):
        return tu.ENV.gates["cs1"].path("/home/mail/#alias/%s/%s" % (D, name))

    def test_1_types_and_include_lists(self):
        rc, page = cgi("console-aliases", self.form("add_exec", "Sales", "0",
                                                    b"a@x.test\r\n\r\nb@x.test\r\n"))
        self.assertEqual(rc, 0, page)
        self.assertIn(euc("エイリアスを追加しました。"), page)
        e = ldap("ou=Group,ou=%s,%s" % (D, tu.BASEDN), "(uid=sales)")
        self.assertIn("pwkMember: a@x.test\npwkMember: b@x.test", e)
        self.assertIn("sales@" + D, cache("cs1", "alias", D))
        # Include lists: 3000 lines in one piece, 3001 and 9001 in chunks,
        # 24001 in more chunk files than one cat reads back, 192001 short
        # lines in more than one pass of runs side by side; shell characters
        # travel on standard input and land as they are.
        for n in (3000, 3001, 9001, 24001, 192001):
            lines = [b"u%05d@x.test" % i if n < 100000 else b"%x" % i for i in range(n)]
            lines[7] = b"$(touch /tmp/pwned)`id`;|&>x@x.test"
            name = "inc%d" % n
            rc, page = cgi("console-aliases", self.form("add_exec", name, "3",
                                                        b"\r\n".join(lines)))
            self.assertEqual(rc, 0, page)
            with open(self.include(name), "rb") as fh:
                self.assertEqual(fh.read(), b"\n".join(lines) + b"\n")
            st = os.stat(self.include(name))
            self.assertEqual((st.st_uid, st.st_gid), (65534, 65534))
            self.assertEqual(os.listdir(tu.ENV.gates["cs1"].path("/home/mail/#tmp")), [])
        self.assertFalse(os.path.exists("/tmp/pwned"))
        # The edit page reads the file through the gate.
        rc, page = cgi("console-aliases", enc([("action", "modify"), ("domain_name", D),
                                               ("alias", "inc3001")]))
        self.assertIn(b"u03000@x.test\n</TEXTAREA>", page)
        # Type 4 stores /dev/null; include -> alias removes the file; a
        # deleted include alias leaves no file.
        self.assertEqual(cgi("console-aliases", self.form("add_exec", "void", "4"))[0], 0)
        self.assertIn("pwkMember: /dev/null", ldap("ou=Group,ou=%s,%s" % (D, tu.BASEDN),
                                                   "(uid=void)"))
        rc, page = cgi("console-aliases", self.form("modify_exec", "inc3000", "0", b"c@x.test"))
        self.assertEqual(rc, 0, page)
        self.assertFalse(os.path.exists(self.include("inc3000")))
        rc, page = cgi("console-aliases", enc([("action", "delete_exec"), ("domain", D),
                                               ("alias", "inc3001"), ("mgtoken", token())]))
        self.assertEqual(rc, 0, page)
        self.assertFalse(os.path.exists(self.include("inc3001")))
        self.assertNotIn("inc3001@", cache("cs1", "alias", D))

    def test_2_failed_include_write_writes_nothing(self):
        tu.ENV.gates["cs1"].stop()
        try:
            snap = tu.dump()
            rc, page = cgi("console-aliases", self.form("add_exec", "down", "3", b"a@x.test"))
            self.assertIn(panel("エイリアス追加に失敗しました。"), page)
            rc, page = cgi("console-aliases", self.form("modify_exec", "inc9001", "3", b"a@x.test"))
            self.assertIn(panel("エイリアス編集に失敗しました。"), page)
            self.assertEqual(tu.dump(), snap)
        finally:
            tu.ENV.gates["cs1"].start()
        with open(self.include("inc9001"), "rb") as fh:
            old = fh.read()
        self.assertEqual(old.count(b"\n"), 9001)
        # The work folder on a small file system: its folder is made, some
        # of the chunks that go in side by side do not fit.  The old list
        # stays whole, the directory unchanged, the work files gone.
        tmp = tu.ENV.gates["cs1"].path("/home/mail/#tmp")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=1777", "small", tmp],
                       check=True)
        try:
            snap = tu.dump()
            lines = b"\r\n".join(b"v%05d@x.test" % i for i in range(9001))
            rc, page = cgi("console-aliases", self.form("modify_exec", "inc9001", "3", lines))
            self.assertIn(panel("エイリアス編集に失敗しました。"), page)
            self.assertEqual(tu.dump(), snap)
            self.assertEqual(os.listdir(tmp), [])
        finally:
            subprocess.run(["umount", tmp], check=True)
        with open(self.include("inc9001"), "rb") as fh:
            self.assertEqual(fh.read(), old)
        # A cat of the work files that fails half-way (its error text comes
        # on the same stream): the live file keeps the old list.
        cat = tu.ENV.gates["cs1"].path("/opt/valmora/mail/mcmd/cat")
        target = os.readlink(cat)
        os.unlink(cat)
        with open(cat, "w") as fh:
            fh.write('#!/bin/sh\nhead -c 5000 "$VALMORA_ROOT$1"\necho "cat: read error" >&2\nexit 1\n')
        os.chmod(cat, 0o755)
        try:
            snap = tu.dump()
            rc, page = cgi("console-aliases", self.form("modify_exec", "inc9001", "3", lines))
            self.assertIn(panel("エイリアス編集に失敗しました。"), page)
            self.assertEqual(tu.dump(), snap)
            self.assertEqual(os.listdir(tmp), [])
        finally:
            os.unlink(cat)
            os.symlink(target, cat)
        with open(self.include("inc9001"), "rb") as fh:
            self.assertEqual(fh.read(), old)

    def test_3_hostile_fields(self):
        snap, logs = tu.dump(), tu.gate_logs()
        cases = []
        for v in [b"x)(uid=*", b"..", b"a/b", b"-ab", b"ab\xa4\xa2", b"ab\x83\x5c", b"ab\x00c",
                  b"a" * 32, b"#cache"]:
            cases.append((self.form("add_exec", v, "0", b"a@x.test"), "エイリアス名が不正です"))
        for v in [b"cs10", b"cs1\x00", b"../cs1", b"x" * 257]:
            cases.append((self.form("add_exec", "okname", "0", b"a@x.test", server=v),
                          "格納サーバ" if len(v) < 257 else "格納サーバの長さが不正です"))
        for v in [b"a@x.test\x00b@y.test", b"\xa4\xa2@x.test", b"\x83\x5c@x.test", b"\x01@x"]:
            cases.append((self.form("add_exec", "okname", "3", v), "コンフィグの内容が不正です。"))
        cases += [
            (self.form("add_exec", "okname", "0", b"a@x.test" * 256),
             "コンフィグサイズが大きすぎます。includeタイプをご利用下さい。"),
            (self.form("add_exec", "okname", "1", b"a@x.test"), "タイプが登録されていません。"),
            (self.form("add_exec", "sales", "0", b"a@x.test"),
             "そのエイリアス名はすでにエイリアス名／メーリングリスト名として登録されています。"),
            (self.form("add_exec", "okname", "0", b"a@x.test", tok=False),
             "この操作は受け付けられません。"),
            (enc([("action", "search"), ("domain_name", D), ("key_alname", "x" * 33)]),
             "検索文字列が不正です"),
            (enc([("action", "search"), ("domain_name", "#cache")]), "ドメイン名を取得できません"),
            (enc([("action", "search"), ("domain_name", "a/b")]), "ドメイン名を取得できません"),
        ]
        answers = tu.testproc.each_at_once(lambda case: cgi("console-aliases", case[0]), cases)
        for (body, text), (rc, page) in zip(cases, answers):
            self.assertIn(euc(text), page, body[:100])
            self.assertEqual(rc, 255, body[:100])
        self.assertEqual(tu.dump(), snap)
        self.assertEqual(tu.gate_logs(), logs)
        # A domain administrator's post for another domain acts on the own.
        body = enc([("action", "add_exec"), ("domain_name", "other.test"),
                    ("alias_name", "alice1"), ("alias_type", "0"), ("alias_config", "a@x.test"),
                    ("alias_stsvr", "cs1"), ("mgtoken", token("alice", D))])
        rc, page = cgi("console-aliases", body, user="alice", domain=D)
        self.assertEqual(rc, 0, page)
        self.assertIn("uid: alice1", ldap("ou=Group,ou=%s,%s" % (D, tu.BASEDN), "(uid=alice1)"))

    def test_4_search_and_paging(self):
        # 24 more aliases beside those the tests above added through the
        # pages (the search finds "sales" among them below).
        stored_aliases(D, ["pg%02d" % i for i in range(24)], ["a@x.test", "b@x.test"])
        rc, page = cgi("console-aliases", method="GET",
                       query="action=search&domain_name=%s&key_alname=pg*&unit=5" % D)
        self.assertIn(euc("検索結果 1 / 3 ページ （24件）"), page)
        self.assertIn(b"<TD>a@x.test ...</TD>", page)
        rc, page = cgi("console-aliases", method="GET",
                       query="action=search&domain_name=%s&key_alname=pg*&page=9" % D)
        self.assertIn(euc("検索結果 2 / 2 ページ （24件）"), page)
        self.assertEqual(re.findall(rb"<TD>(pg\d\d)</TD>", page), [b"pg%02d" % i for i in range(20, 24)])
        rc, page = cgi("console-aliases", method="GET",
                       query="action=search&domain_name=%s&key_alname=sales" % D)
        self.assertIn(euc("（1件）"), page)
        rc, page = cgi("console-aliases", method="GET",
                       query="action=search&domain_name=%s&key_alname=sal" % D)
        self.assertIn(euc("（0件）"), page)


def many_aliases(domain, count):
    """A new domain stored on cs1 with count aliases (al00000, al00001, ...)
    in the directory and in this host's account cache (cs1's, filled from
    the directory)."""
    rc, page = cgi("console-domains", domain_form("radd", domain, domain.encode(), b"cs1"))
    if rc != 0:
        raise RuntimeError("domain %s not added: %r" % (domain, page))
    stored_aliases(domain, ["al%05d" % i for i in range(count)], ["a@x.test"])


def stored_aliases(domain, names, members):
    """Aliases of domain on cs1 with the given members, written into the
    directory at once, cs1's account cache built from it; the search reads
    the account cache of the console host, which is a component server like
    cs1: its cache gets cs1's."""
    ldif = []
    for name in names:
        ldif.append("dn: uid=%s,ou=Group,ou=%s,@BASEDN@\nobjectClass: uidObject\n"
                    "objectClass: organizationalRole\nobjectClass: inetLocalMailRecipient\n"
                    "objectClass: postwickServerAlias\nuid: %s\ncn: alias\n"
                    "pwkOwner: %s\nmailHost: cs1\npwkNotice: alias\n" % (name, domain, name, name) +
                    "".join("pwkMember: %s\n" % m for m in members))
    tu.ldapmodify("\n".join(ldif))
    tu.run_in(tu.ENV.client, [BUILD + "/zad/tools/acctcache-build", "-d", domain, "-s", "cs1"])
    for f in ("alias.db", "alias.lk"):
        shutil.copyfile(tu.ENV.gates["cs1"].path("/home/mail/#cache/" + f),
                        tu.ENV.client + "/home/mail/#cache/" + f)


class C4AliasSearchScale(unittest.TestCase):
    def test_search_over_ten_thousand_aliases(self):
        """10,001 aliases of big.test in the directory and this host's
        account cache: the search stops at 10,000 and pages through them."""
        many_aliases("big.test", 10001)
        rc, page = cgi("console-aliases", method="GET",
                       query="action=search&domain_name=big.test&key_alname=*&page=3")
        self.assertEqual(rc, 0, page)
        self.assertIn(euc("検索結果が一万を超えました。検索条件を絞り込んでください。"), page)
        self.assertIn(euc("検索結果 3 / 500 ページ （10000件）"), page)
        self.assertEqual(re.findall(rb"<TD>(al\d+)</TD>", page)[:2], [b"al00040", b"al00041"])
        rc, page = cgi("console-aliases", method="GET",
                       query="action=search&domain_name=big.test&key_alname=al0999*")
        self.assertIn(euc("（10件）"), page)
        self.assertNotIn(euc("一万を超えました"), page)


class C2Home(unittest.TestCase):
    def test_frameset_menu_and_synchro(self):
        rc, page = cgi("console-home", method="GET", query="")
        self.assertIn(euc("Postwick Suite Domain Manager（%s）" % D), page)
        self.assertIn(b'NAME="main" SRC="console-home.cgi?action=domain_main&amp;domain_name=' +
                      D.encode(), page)
        rc, page = cgi("console-home", method="GET", query="action=domain_menu&domain_name=" + D,
                       user="alice", domain=D)
        self.assertIn(euc("ユーザ管理"), page)
        tok = re.search(rb"mgtoken=([0-9a-f]{64})", page).group(1).decode()
        # Without the token: refused, no gate run.
        logs = tu.gate_logs()
        rc, page = cgi("console-home", method="GET", query="action=synchro_exec&domain_name=" + D,
                       user="alice", domain=D)
        self.assertIn(euc("この操作は受け付けられません"), page)
        self.assertEqual(tu.gate_logs(), logs)
        results = sorted(os.listdir(tu.ENV.client + "/home/mail/#cache"))
        tu.ENV.gates["cs2"].stop()
        try:
            rc, page = cgi("console-home", method="GET",
                           query="action=synchro_exec&domain_name=%s&mgtoken=%s" % (D, tok),
                           user="alice", domain=D)
        finally:
            tu.ENV.gates["cs2"].start()
        self.assertIn(euc("情報の適用が完了しました"), page)
        self.assertIn(euc("\\x0aサーバ(cs2) への適用は失敗しました"), page)
        self.assertEqual(sorted(os.listdir(tu.ENV.client + "/home/mail/#cache")), results)
        rc, page = cgi("console-home", method="GET", query="action=domain_main&domain_name=" + D)
        self.assertIn(b"Ver ", page)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
