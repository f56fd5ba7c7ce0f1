"""Mail and accounts across two hosts.

cs1 (store1.example.test) and cs2 (store2.example.test) each live in a
network namespace of their own (tests/cmdgate/gate_env.py), reached from
here by a veth pair; this namespace routes between them.  Each host has its
own suite root with the receiver, the retry daemon and the deliverers under
the launcher on port 25 of its address, its command gate on port 220 and its
account cache.  cs1 runs the directory provider, cs2 a replica whose
`uri` falls back to the provider.  dnsmasq here answers the hosts' names and
the domain's MX.  alice's mailbox is on store1; bob's and the sample list
(members alice and bob) are on store2.  cs2 serves the user settings pages
too (webhostd with prefweb.so from the install tree).

Everything started is below this test, the first process of a PID namespace
of its own (see CMakeLists.txt), so nothing outlives it.

Waits poll with a bound that only stops a broken setup from hanging.
"""
import http.client
import os
import random
import re
import shutil
import signal
import smtplib
import subprocess
import sys
import time
import unittest
import urllib.parse

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests/cmdgate"))
sys.path.insert(0, os.path.join(SRC, "tests/mailpath"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gate_env import Env  # noqa: E402
from mailpath_env import launcher_pids  # noqa: E402
import hosts_util  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(SRC, "build")
BASEDN = "dc=valmora,dc=test"
ROOTDN = "cn=admin," + BASEDN
PW = "pw%d" % os.getpid()
D = "example.test"
DNS = "10.99.1.1"
STORE = {"cs1": "store1.example.test", "cs2": "store2.example.test"}
WAIT = 120
ENV = None
HOSTS = {}
DNSMASQ = []


def wait_for(what, check):
    return hosts_util.wait_for(what, check, WAIT)


class Host:
    """One mail host on a gate host of gate_env."""

    def __init__(self, gate):
        self.gate, self.name, self.store = gate, gate.name, STORE[gate.name]
        self.root = gate.root
        self.launcher = None
        self.slapd = None
        self.web = False
        for d in ("var/run/mail", "home/mail/#tmp", "home/mail/#notify", "tmp"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        for d in ("qrcv", "qrcv.tmp", "qsnd", "qsnd.tmp"):
            os.makedirs(self.queue(d), exist_ok=True)
        # Routed to the other host through this namespace.
        gate.nsexec(["ip", "route", "add", "default", "via", "10.99.%d.1" % gate.n])

    def ns(self):
        return ["nsenter", "--net=/proc/%d/ns/net" % self.gate.holder.pid]

    def env(self):
        return dict(os.environ, VALMORA_ROOT=self.root)

    def path(self, p):
        return os.path.join(self.root, p.lstrip("/"))

    def queue(self, sub=""):
        return self.path("home/mail/#queue/%s/%s" % (D, sub))

    def start_slapd(self, role, ldif=None):
        argv = self.ns() + [SRC + "/tests/support/slapd-start.sh"] + role + [
            self.path("ldap"), BASEDN, PW] + ([ldif] if ldif else [])
        r = subprocess.run(argv, capture_output=True, text=True,
                           env=dict(os.environ, SLAPD_ADDR=self.gate.addr))
        if r.returncode != 0:
            raise RuntimeError("slapd on %s: %s" % (self.name, r.stderr))
        port, self.slapd = [int(x) for x in r.stdout.split()]
        self.uri = "ldap://%s:%d/" % (self.gate.addr, port)

    def zad_conf(self, uris):
        with open(os.open(self.path("opt/valmora/mail/zad.conf"),
                          os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("uri=%s\nbasedn=%s\nbinddn=%s\nbindpw=%s\ntimelimit=30\n"
                    "userid=root\ngroupid=root\n" % (" ".join(uris), BASEDN, ROOTDN, PW))

    def start_mail(self):
        conf = self.path("launch.conf")
        with open(conf, "w") as f:
            f.write("address = %s\nstop_timeout = 10\ndeliverers = 2\n"
                    "[smtp-inboundd]\nprogram = %s/smtpd/smtp-inboundd\nport = 25\n"
                    "restart = signal\n"
                    "[mq-retryd]\nprogram = %s/smtpd/retry/mq-retryd\nrestart = signal\n"
                    "restart_arg2 = -r\n"
                    "[mq-deliverd]\nprogram = %s/smtpd/deliver/mq-deliverd\nrestart = signal\n"
                    % (self.gate.addr, BUILD, BUILD, BUILD))
            if self.web:
                f.write("[webhostd]\nprogram = %s/webhostd/webhostd\nport = 80\n" % BUILD)
        self.out = open(self.path("launch.out"), "a")
        started = self.log().count("mq-deliverd service started")
        web = self.log().count("webhostd service started")
        self.launcher = subprocess.Popen(self.ns() + [BUILD + "/platform/launcher/svc-launcher",
                                                      conf], stdout=self.out,
                                         stderr=subprocess.STDOUT, env=self.env())
        wait_for("the mail daemons of " + self.name,
                 lambda: self.log().count("mq-deliverd service started") >= started + 2 and
                 self.answers() and
                 (not self.web or self.log().count("webhostd service started") > web))

    def serve_web(self, tree):
        """webhostd with the user settings module of the install tree."""
        shutil.copytree(os.path.join(tree, "opt/valmora/mail/httpd-root"),
                        self.path("opt/valmora/mail/httpd-root"))
        shutil.copy(os.path.join(tree, "opt/valmora/mail/vacation.txt"),
                    self.path("opt/valmora/mail/"))
        for d in ("home/mail/#tmp.wm", "var/run"):
            os.makedirs(self.path(d), exist_ok=True)
        self.web = True

    def settings(self, fields=None, sid=None):
        """The user settings module: a POST of fields (a GET without);
        (status, headers, body)."""
        headers = {"Host": self.store, "User-Agent": "Mozilla/5.0"}
        if sid:
            headers["Cookie"] = "pwCR=" + sid
        c = http.client.HTTPConnection(self.gate.addr, 80, timeout=60)
        try:
            if fields is None:
                c.request("GET", "/prefweb/prefweb.so?type=init", headers=headers)
            else:
                headers["Content-Type"] = "application/x-www-form-urlencoded"
                c.request("POST", "/prefweb/prefweb.so", urllib.parse.urlencode(fields), headers)
            r = c.getresponse()
            return r.status, r.getheaders(), r.read()
        finally:
            c.close()

    def web_login(self, name, password):
        """The session of a login on the settings pages, or None."""
        _, headers, _ = self.settings({"type": "login", "name": name, "passwd": password})
        for k, v in headers:
            m = re.match(r"pwCR=([0-9A-F]{14});", v) if k.lower() == "set-cookie" else None
            if m:
                return m.group(1)
        return None

    def stop_mail(self):
        self.launcher.send_signal(signal.SIGTERM)
        self.launcher.wait(60)
        self.launcher = None
        self.out.close()

    def answers(self):
        try:
            with smtplib.SMTP(self.gate.addr, 25, timeout=60) as s:
                return s.noop()[0] == 250
        except OSError:
            return False

    def launch_text(self):
        with open(self.path("launch.out")) as f:
            return f.read()

    def live_pids(self):
        return launcher_pids(self.launch_text())

    def kill(self, title):
        """SIGKILL to the process of title; returns once the launcher has
        started it again."""
        pid = self.live_pids()[title]
        os.kill(pid, signal.SIGKILL)
        wait_for("%s again on %s" % (title, self.name),
                 lambda: self.live_pids().get(title) not in (None, pid))

    def retry_pass(self):
        """mq-retryd, killed and started again by the launcher (reload
        mode), hands every queued message off at once."""
        before = self.log().count("mq-retryd service started")
        pids = re.findall(r"^started mq-retryd\S* pid (\d+)", self.launch_text(), re.M)
        os.kill(int(pids[-1]), signal.SIGKILL)
        wait_for("mq-retryd again on " + self.name,
                 lambda: self.log().count("mq-retryd service started") > before)

    def log(self):
        try:
            with open(self.path("opt/valmora/mail/log/svclog.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def inbox(self, user):
        d = self.path("home/mail/%s/%s/INBOX/#msg" % (D, user))
        out = []
        for n in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            with open(os.path.join(d, n), "rb") as f:
                out.append(f.read().decode("latin-1"))
        return out

    def queue_empty(self):
        return not os.listdir(self.queue("qrcv")) and not os.listdir(self.queue("qsnd"))

    def cache(self, kind="user"):
        r = subprocess.run([BUILD + "/zad/tools/listcache-build", "-d", D, "-t", kind],
                           env=self.env(), capture_output=True)
        return r.stdout.decode("latin-1")


def drv(*args):
    """The directory library from the test's own root, whose zad.conf
    names cs2's replica first."""
    r = subprocess.run([BUILD + "/tests/cmdgate/syncdrv"] + list(args), capture_output=True,
                       text=True, env=dict(os.environ, VALMORA_ROOT=ENV.client))
    lines = r.stdout.splitlines()
    if r.returncode != 0 or not lines:
        raise AssertionError("syncdrv %s: %s%s" % (args, r.stdout, r.stderr))
    return int(lines[-1])


def send(host, sender, rcpt, subject):
    msg = ("From: <%s>\r\nTo: <%s>\r\nSubject: %s\r\n\r\nhello\r\n" % (sender, rcpt, subject))
    with smtplib.SMTP(host.gate.addr, 25, timeout=30) as s:
        s.ehlo("client.test")
        s.sendmail(sender, [rcpt], msg.encode())


def rcpt_code(host, rcpt):
    with smtplib.SMTP(host.gate.addr, 25, timeout=30) as s:
        s.ehlo("client.test")
        s.mail("someone@remote.test")
        return s.rcpt(rcpt)[0]


def with_subject(msgs, subject):
    return [m for m in msgs if "Subject: %s\r\n" % subject in m]


def start_dnsmasq():
    d = os.path.join(ENV.top, "dns")
    os.makedirs(d)
    conf = os.path.join(d, "dnsmasq.conf")
    with open(conf, "w") as f:
        f.write("listen-address=%s\nbind-interfaces\nport=53\nno-resolv\nno-hosts\n"
                "local=/example.test/\n"
                "host-record=store1.example.test,10.99.1.2\n"
                "host-record=store2.example.test,10.99.2.2\n"
                "mx-host=example.test,store1.example.test,10\n"
                "mx-host=example.test,store2.example.test,10\n" % DNS)
    DNSMASQ.append(subprocess.Popen(["dnsmasq", "--keep-in-foreground", "--conf-file=" + conf,
                      "--log-facility=" + os.path.join(d, "dnsmasq.log"), "--user=root",
                      "--pid-file=" + os.path.join(d, "pid")]))
    # Every name lookup of the hosts asks it: names it does not know are
    # answered at once instead of waiting for an unreachable server.
    resolv = os.path.join(d, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver %s\n" % DNS)
    subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
    wait_for("dnsmasq", lambda: "store2" in subprocess.run(
        ["dig", "+short", "+time=1", "+tries=1", "@" + DNS, D, "MX"],
        capture_output=True, text=True).stdout)


def ldapmodify(uri, ldif):
    subprocess.run(["ldapmodify", "-x", "-H", uri, "-D", ROOTDN, "-w", PW],
                   input=ldif.replace("@BASEDN@", BASEDN), text=True, check=True,
                   capture_output=True)


def make_list(h):
    """The list engine below the host's install tree and sample-ml's
    control folder with the members alice and bob, as the local suite
    makes them."""
    d = h.path("opt/valmora/mail/listproc")
    os.makedirs(d, exist_ok=True)
    shutil.copy(BUILD + "/listproc/listproc.so", d)
    env = h.env()
    subprocess.run([BUILD + "/listproc/cmd/list-init", "-c", D, "sample-ml"], env=env, check=True,
                   capture_output=True)
    with open(h.path("home/mail/#mlcontrol/%s/sample-ml/init" % D), "w") as f:
        f.write("".join(l + "\r\n" for l in (
            "cmd=on on on on on on on on on on on", "subject=edit", "subjectf=[%M:%S]",
            "vstrml=grant", "vstrc=grant", "precedence=list", "journal=1000", "time=13:00",
            "replyedit=add", "replyto=sample-ml@example.test", "defstatus=1", "confirm=0",
            "maxsummary=1000")))
    subprocess.run([BUILD + "/listproc/cmd/list-admin", "-r", D, "sample-ml"], env=env,
                   input="alice@example.test\nbob@example.test\n", text=True, check=True,
                   capture_output=True)


def setUpModule():
    global ENV
    ENV = Env(BUILD, gates=("cs1", "cs2"),
              extra_hosts=[("10.99.1.2", "store1.example.test"),
                           ("10.99.2.2", "store2.example.test")])
    try:
        start_hosts()
    except BaseException:
        tearDownModule()
        raise


def start_hosts():
    with open("/proc/sys/net/ipv4/ip_forward", "w") as f:
        f.write("1\n")
    for name, g in ENV.gates.items():
        HOSTS[name] = Host(g)
        with open(g.path("/home/mail/#hostname"), "w") as f:
            f.write(STORE[name] + "\n")
        g.start()
    h1, h2 = HOSTS["cs1"], HOSTS["cs2"]
    start_dnsmasq()
    # The sample domain with bob's mailbox on store2.
    ldif = os.path.join(ENV.top, "sample.ldif")
    with open(os.path.join(SRC, "ldap/sample.ldif")) as f:
        sample = f.read()
    sample = re.sub(r"(uid: bob\n(?:.*\n)*?)mailHost: store1.example.test\n"
                    r"mailRoutingAddress: bob@store1.example.test",
                    r"\1mailHost: store2.example.test\nmailRoutingAddress: bob@store2.example.test",
                    sample)
    assert "mailHost: store2.example.test" in sample
    # bob may change his password on the settings pages.
    sample = sample.replace("pwkAllowedServiceAccess: smtp,pop3,imap,webmail\n",
                            "pwkAllowedServiceAccess: smtp,pop3,imap,webmail,passwd\n", 1)
    assert "webmail,passwd\n" in sample.split("uid: bob\n")[1].split("dn: ")[0]
    # store1 is the first host here, not this one.
    sample = sample.replace("uid: store1.example.test\ncn: store1.example.test\npwkIp: 127.0.0.1\n",
                            "uid: store1.example.test\ncn: store1.example.test\npwkIp: 10.99.1.2\n")
    assert "pwkIp: 10.99.1.2" in sample
    # The sample list and its addresses are kept on store2.
    for uid in ("sample-ml", "owner-sample-ml", "sample-ml-control"):
        sample = re.sub(r"(dn: uid=%s,ou=Group.*\n(?:.+\n)*?)mailHost: store1.example.test" % uid,
                        r"\1mailHost: store2.example.test", sample)
    assert "mailHost: store1.example.test" not in sample.split("uid=sample-ml,")[1].split("dn: cn=")[0]
    sample += ("\ndn: uid=store2.example.test,ou=Stsvr Config,@BASEDN@\nobjectClass: uidObject\n"
               "objectClass: organizationalRole\nobjectClass: postwickServerStsvrConfig\n"
               "uid: store2.example.test\ncn: store2.example.test\npwkIp: 10.99.2.2\n")
    with open(ldif, "w") as f:
        f.write(sample)
    h1.start_slapd(["--provider"], ldif)
    h2.start_slapd(["--consumer", h1.uri])
    h1.zad_conf([h1.uri])
    h2.zad_conf([h2.uri, h1.uri])
    with open(os.open(ENV.client + "/opt/valmora/mail/zad.conf",
                      os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write("uri=%s %s\nbasedn=%s\nbinddn=%s\nbindpw=%s\ntimelimit=30\n"
                "userid=root\ngroupid=root\n" % (h2.uri, h1.uri, BASEDN, ROOTDN, PW))
    ldapmodify(h1.uri, "dn: cn=default,ou=Resolver Config,ou=Smtp Config,@BASEDN@\n"
               "changetype: modify\nreplace: pwkDns\npwkDns: %s\n" % DNS)
    # The receivers take SMTP AUTH: a login checked against the cache.
    ldapmodify(h1.uri, "dn: ou=Services Config,ou=Smtp Config,@BASEDN@\n"
               "changetype: modify\nreplace: pwkAuth\npwkAuth: login,plain\n")
    # The replica first: the client and host 2 read it before the provider,
    # and a consumer still without the base answers "no such object".
    wait_for("the replica", lambda: subprocess.run(
        ["ldapsearch", "-x", "-LLL", "-H", h2.uri, "-D", ROOTDN, "-w", PW, "-b",
         "ou=Struct Server," + BASEDN, "-s", "base"], capture_output=True).returncode == 0)
    # Every cache made, both hosts registered, the accounts pushed.
    for root in [ENV.client] + [h.root for h in HOSTS.values()]:
        subprocess.run([BUILD + "/zad/tools/acctcache-build", "-i", "x"], check=True,
                       env=dict(os.environ, VALMORA_ROOT=root), capture_output=True)
    for g in ("cs1", "cs2"):
        assert drv("server-add", g) == 0
    r = subprocess.run([BUILD + "/zad/tools/acctcache-build", "-d", D], capture_output=True,
                       text=True, env=dict(os.environ, VALMORA_ROOT=ENV.client))
    assert r.returncode == 0, r.stdout + r.stderr
    make_list(h2)
    tree = os.path.join(ENV.top, "install")
    subprocess.run(["cmake", "--install", BUILD, "--prefix", "/"], check=True, capture_output=True,
                   env=dict(os.environ, DESTDIR=tree))
    h2.serve_web(tree)
    for h in HOSTS.values():
        assert "bob" in h.cache(), h.cache()
        h.start_mail()


def tearDownModule():
    for h in HOSTS.values():
        if h.launcher:
            h.stop_mail()
    for p in DNSMASQ:
        p.terminate()
        p.wait()
    if ENV:
        ENV.close()


class AcrossHosts(unittest.TestCase):
    """In the order of their names."""

    def test_1_mail_reaches_the_users_storage_server_only(self):
        h1, h2 = HOSTS["cs1"], HOSTS["cs2"]
        send(h1, "x@remote.test", "bob@" + D, "to bob via store1")
        send(h2, "x@remote.test", "alice@" + D, "to alice via store2")
        wait_for("bob's mail on store2", lambda: with_subject(h2.inbox("bob"), "to bob via store1"))
        wait_for("alice's mail on store1",
                 lambda: with_subject(h1.inbox("alice"), "to alice via store2"))
        for h in (h1, h2):
            wait_for("the queue of %s drained" % h.name, h.queue_empty)
        self.assertEqual(len(with_subject(h2.inbox("bob"), "to bob via store1")), 1)
        self.assertEqual(h1.inbox("bob"), [])
        self.assertEqual(h2.inbox("alice"), [])
        # Each copy came through both receivers.
        m = with_subject(h2.inbox("bob"), "to bob via store1")[0]
        self.assertIn("store1.example.test", m)

    def test_2_bounce_for_an_unknown_user_comes_back_once(self):
        h1, h2 = HOSTS["cs1"], HOSTS["cs2"]
        before = len(h1.inbox("alice"))
        send(h2, "alice@" + D, "nobody@" + D, "to nobody")
        wait_for("the bounce", lambda: len(h1.inbox("alice")) > before)
        for h in (h1, h2):
            wait_for("the queue of %s drained" % h.name, h.queue_empty)
        new = h1.inbox("alice")[before:]
        self.assertEqual(len(new), 1, new)
        self.assertIn("nobody@" + D, new[0])

    def test_3_accounts_reach_every_host(self):
        h1, h2 = HOSTS["cs1"], HOSTS["cs2"]
        # Written through cs2's replica, which passes it to the provider.
        self.assertEqual(drv("user-add", D, "dan", "Pw-dan-1", "Dan", STORE["cs2"]), 0)
        # acctcache-build on this host reads the replica, which may not hold
        # dan yet: a later run then sends him (the watermark waits for it).
        def built(cond):
            r = subprocess.run([BUILD + "/zad/tools/acctcache-build", "-d", D],
                               capture_output=True, env=dict(os.environ, VALMORA_ROOT=ENV.client))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            return cond()
        wait_for("dan in every cache", lambda: built(lambda: all("dan@" in h.cache() for h in (h1, h2))))
        send(h1, "x@remote.test", "dan@" + D, "to dan")
        wait_for("dan's mail on store2", lambda: with_subject(h2.inbox("dan"), "to dan"))
        # A password change reaches every cache.
        lines = {h.name: [l for l in h.cache().splitlines() if "dan@" in l] for h in (h1, h2)}
        # The change's own push reads the entry back through the replica,
        # which may still hold the old password then: the next
        # acctcache-build carries the new one.
        self.assertEqual(drv("passwd", D, "dan", "Pw-dan-1", "Pw-dan-2"), 0)
        for h in (h1, h2):
            wait_for("dan's new password on " + h.name,
                     lambda: built(lambda: [l for l in h.cache().splitlines() if "dan@" in l] != lines[h.name]))
        # A deleted user is refused everywhere.
        self.assertEqual(drv("user-del", D, "dan", STORE["cs2"]), 0)
        for h in (h1, h2):
            wait_for("dan gone from " + h.name, lambda: "dan@" not in h.cache())
        before = [len(h.inbox("alice")) for h in (h1,)]
        send(h2, "alice@" + D, "dan@" + D, "to dan again")
        wait_for("the bounce for dan", lambda: len(h1.inbox("alice")) > before[0])
        self.assertEqual(with_subject(h2.inbox("dan"), "to dan again"), [])

    def test_4_mail_for_a_stopped_storage_server_waits_and_arrives_once(self):
        h1, h2 = HOSTS["cs1"], HOSTS["cs2"]
        h2.stop_mail()
        try:
            send(h1, "x@remote.test", "bob@" + D, "while store2 is down")
            wait_for("the deferral on store1", lambda: re.search(
                r"to=<bob@example\.test>.*relay=\[10\.99\.2\.2\], stat=Connection refused",
                h1.log()))
        finally:
            h2.start_mail()
        self.assertEqual(with_subject(h2.inbox("bob"), "while store2 is down"), [])
        h1.retry_pass()
        wait_for("bob's delayed mail",
                 lambda: with_subject(h2.inbox("bob"), "while store2 is down"))
        for h in (h1, h2):
            wait_for("the queue of %s drained" % h.name, h.queue_empty)
        self.assertEqual(len(with_subject(h2.inbox("bob"), "while store2 is down")), 1)

    def test_6_list_posting_reaches_members_on_both_storage_servers(self):
        h1, h2 = HOSTS["cs1"], HOSTS["cs2"]
        send(h1, "x@remote.test", "sample-ml@" + D, "hello list")
        subject = "[sample-ml:1] hello list"
        wait_for("alice's copy on store1", lambda: with_subject(h1.inbox("alice"), subject))
        wait_for("bob's copy on store2", lambda: with_subject(h2.inbox("bob"), subject))
        for h in (h1, h2):
            wait_for("the queue of %s drained" % h.name, h.queue_empty)
        self.assertEqual(len(with_subject(h1.inbox("alice"), subject)), 1)
        self.assertEqual(len(with_subject(h2.inbox("bob"), subject)), 1)
        self.assertEqual(with_subject(h2.inbox("alice"), subject), [])

    def test_5_mail_and_logins_go_on_while_the_directory_provider_is_down(self):
        h1, h2 = HOSTS["cs1"], HOSTS["cs2"]
        bob = {h.name: [l for l in h.cache().splitlines() if "bob@" in l] for h in (h1, h2)}
        stored = self.bobs_password(h2)
        os.kill(h1.slapd, signal.SIGTERM)
        while os.path.exists("/proc/%d" % h1.slapd):
            time.sleep(0.02)
        try:
            send(h2, "x@remote.test", "alice@" + D, "provider down 1")
            send(h1, "x@remote.test", "bob@" + D, "provider down 2")
            wait_for("alice's mail", lambda: with_subject(h1.inbox("alice"), "provider down 1"))
            wait_for("bob's mail", lambda: with_subject(h2.inbox("bob"), "provider down 2"))
            for h in (h1, h2):
                wait_for("the queue of %s drained" % h.name, h.queue_empty)
            # Logins still work on every host, and a wrong password still fails.
            for h in (h1, h2):
                with smtplib.SMTP(h.gate.addr, 25, timeout=30) as s:
                    s.ehlo("client.test")
                    self.assertEqual(s.login("alice", "alicepw1")[0], 235, h.name)
                with smtplib.SMTP(h.gate.addr, 25, timeout=30) as s:
                    s.ehlo("client.test")
                    with self.assertRaises(smtplib.SMTPAuthenticationError):
                        s.login("alice", "wrong-pw")
            # The settings pages of cs2, which reads its replica first: bob
            # logs in, a wrong password is refused.
            self.assertIsNone(h2.web_login("bob@" + D, "wrong-pw"))
            sid = h2.web_login("bob@" + D, "bobpass2")
            self.assertTrue(sid, h2.log()[-3000:])
            status, _, page = h2.settings(sid=sid)
            self.assertEqual(status, 200)
            self.assertIn(b'id="passwdform"', page)
            token = re.search(rb'NAME="token" VALUE="([0-9a-f]{32})"', page).group(1).decode()
            # A password change needs the provider: it fails on the page,
            # and nothing of it is anywhere.
            status, _, page = h2.settings({"type": "passwd", "token": token,
                                           "passwd1": "Bob-new-pw9", "passwd2": "Bob-new-pw9"}, sid)
            self.assertEqual(status, 200)
            self.assertIn("：【エラー】パスワード変更に失敗しました。".encode("cp932"), page)
            self.assertRegex(h2.log(), r"error\(\d+\) zad_modify_passwd bob@example\.test")
            self.assertEqual(self.bobs_password(h2), stored)
            self.assertIsNone(h2.web_login("bob@" + D, "Bob-new-pw9"))
            self.assertTrue(h2.web_login("bob@" + D, "bobpass2"))
        finally:
            r = subprocess.run(h1.ns() + [SRC + "/tests/support/slapd-start.sh",
                                          h1.path("ldap")], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            h1.slapd = int(r.stdout.split()[1])
        # Nor on the provider once it is back, nor in a cache (listed
        # once cs1's directory answers again).
        self.assertEqual(self.bobs_password(h1), stored)
        for h in (h1, h2):
            self.assertEqual([l for l in h.cache().splitlines() if "bob@" in l], bob[h.name], h.name)

    @staticmethod
    def bobs_password(h):
        r = subprocess.run(["ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", h.uri,
                            "-D", ROOTDN, "-w", PW, "-b", "ou=People,ou=%s,%s" % (D, BASEDN),
                            "(uid=bob)", "userPassword"], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        assert "userPassword" in r.stdout, r.stdout
        return r.stdout

    def test_7_killed_daemons_lose_no_acknowledged_message(self):
        """Mail for alice (store1) and bob (store2) sent to both hosts while
        a daemon of a random host is killed after every few messages: each
        message a receiver acknowledged ends in its recipient's mailbox on
        the recipient's storage server, and nowhere else.  A second copy
        only where a deliverer of a host on its way was killed after the
        message was acknowledged (it may have delivered the copy and died
        before it removed its queue entry), one per such kill at the most."""
        rnd = random.Random(7)
        titles = ["smtp-inboundd", "mq-retryd", "mq-deliverd[0]", "mq-deliverd[1]"]
        acked, ways, kills = {}, {}, []
        for i in range(40):
            via = rnd.choice(("cs1", "cs2"))
            user = rnd.choice(("alice", "bob"))
            subject = "load %d" % i
            try:
                send(HOSTS[via], "x@remote.test", "%s@%s" % (user, D), subject)
                acked[subject] = user
                ways[subject] = (i, via)
            except (OSError, smtplib.SMTPException):
                pass
            if i % 4 == 3:
                host, title = rnd.choice(("cs1", "cs2")), rnd.choice(titles)
                kills.append((i, host, title))
                HOSTS[host].kill(title)
        self.assertGreater(len(acked), 20)
        home = {"alice": HOSTS["cs1"], "bob": HOSTS["cs2"]}

        def all_in():
            return all(with_subject(home[u].inbox(u), s) for s, u in acked.items())
        # Deferred copies go out at the next retry passes.
        deadline = time.monotonic() + WAIT
        while not (all_in() and all(h.queue_empty() for h in HOSTS.values())):
            self.assertLess(time.monotonic(), deadline, "mail left: %s" % sorted(
                s for s, u in acked.items() if not with_subject(home[u].inbox(u), s)))
            for h in HOSTS.values():
                h.retry_pass()
            time.sleep(0.5)
        other = {"alice": HOSTS["cs2"], "bob": HOSTS["cs1"]}
        for s, u in acked.items():
            n, via = ways[s]
            on_way = {via, home[u].name}
            window = [k for k in kills if k[0] >= n and k[1] in on_way and k[2].startswith("mq-deliverd")]
            copies = len(with_subject(home[u].inbox(u), s))
            self.assertLessEqual(copies, 1 + len(window), (s, via, kills))
            self.assertEqual(with_subject(other[u].inbox(u), s), [], s)


def main():
    prog = unittest.main(exit=False, verbosity=2)
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(1))
    main()
