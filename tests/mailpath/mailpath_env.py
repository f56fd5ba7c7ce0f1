"""The whole mail path in network and mount namespaces of its own
(unshare -n -m): a hosts file naming this host store1.example.test and the
name server ns.remote.test, dnsmasq on 127.0.0.2:53 with the MX records of
remote.test, the remote peer (peer.py, aiosmtpd with STARTTLS) on
127.0.0.20:25, a throwaway slapd with the sample domain, the local account
cache, and smtp-inboundd, mq-retryd and N mq-deliverd under the service
launcher, each restarted by it when it dies by a signal (mq-retryd then in
reload mode).  Used by test_mailpath.py, crash_loop.py and the delivery
benchmark."""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "local"))
from local_env import DOMAIN, LocalEnv  # noqa: E402
from inject import traced  # noqa: E402,F401  (tests/support; the tests take it from here)

HOSTNAME = "store1.example.test"
DNS_ADDR = "127.0.0.2"
PEER_ADDR = "127.0.0.20"
PYTHON = "/usr/bin/python3"    # aiosmtpd is Debian's python3-aiosmtpd


def namespace_setup(addresses=(), resolver=None):
    """Loopback up with the name server's and the peer's addresses (and
    addresses), and /etc/hosts replaced, in this namespace only; with
    resolver, /etc/resolv.conf names that name server."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for a in (DNS_ADDR, PEER_ADDR) + tuple(addresses):
        subprocess.run(["ip", "addr", "add", a + "/8", "dev", "lo"], check=True)
    d = tempfile.mkdtemp(prefix="valmora-hosts.")
    files = {"hosts": "127.0.0.1 localhost %s\n%s ns.remote.test\n" % (HOSTNAME, DNS_ADDR)}
    if resolver:
        files["resolv.conf"] = "nameserver %s\n" % resolver
    for name, text in files.items():
        with open(os.path.join(d, name), "w") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", os.path.join(d, name), "/etc/" + name], check=True)
    shutil.rmtree(d)    # the mounts keep the files


def module_env(env_class, args, prepare):
    """The env of a test module, made ready by prepare(env); closed again
    when that fails."""
    env = env_class(*args)
    try:
        prepare(env)
    except BaseException:
        env.close()
        raise
    return env


def launcher_pids(text):
    """title -> pid of every process the launcher's output says it started
    and has not seen end."""
    live = {}
    for m in re.finditer(r"^(started|exited) (\S+) pid (\d+)", text, re.M):
        if m.group(1) == "started":
            live[m.group(2)] = int(m.group(3))
        elif live.get(m.group(2)) == int(m.group(3)):
            del live[m.group(2)]
    return live


class MailpathEnv(LocalEnv):
    # More dnsmasq.conf lines, and more names the peer's certificate holds
    # (a test module that needs them sets these).
    DNS_EXTRA = ""
    PEER_NAMES = ("mx.remote.test",)

    def __init__(self, inboundd, retryd, deliverd, launcher, mcmd, pwform, testmod, deliverers=2):
        LocalEnv.__init__(self, inboundd, deliverd, launcher, mcmd, pwform, testmod)
        self.retryd = os.path.abspath(retryd)
        self.deliverers = deliverers
        self.dns = self.peer = None
        self.peers = []
        self.name_servers = []
        self.launch_from = 0
        self.peer_dir = os.path.join(self.root, "peer")
        os.makedirs(self.peer_dir)
        os.chmod(self.peer_dir, 0o777)
        # Name resolution through the name server of this namespace.
        try:
            self._start_peers()
        except BaseException:
            self.close()
            raise

    def _start_peers(self):
        self.ldapmodify("dn: cn=default,ou=Resolver Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                        "replace: pwkDns\npwkDns: %s\n" % DNS_ADDR)
        self.dns = self._start_dnsmasq()
        self.peer = self._start_peer()

    # --- outside peers -------------------------------------------------
    def _start_dnsmasq(self):
        return self.start_dnsmasq(DNS_ADDR, "mx-host=remote.test,mx.remote.test,10\n"
                                  "host-record=mx.remote.test,%s\nlocal=/remote.test/\n%s"
                                  % (PEER_ADDR, self.DNS_EXTRA), ("remote.test", "MX", "mx.remote.test"))

    def start_dnsmasq(self, address, records, probe):
        """dnsmasq on address:53 answering records (dnsmasq.conf lines) and
        nothing else; returns once the probe (name, type, a text of the
        answer) is answered.  Stopped with the env."""
        d = os.path.join(self.root, "dns-" + address)
        os.makedirs(d)
        conf = os.path.join(d, "dnsmasq.conf")
        with open(conf, "w") as f:
            f.write("listen-address=%s\nbind-interfaces\nport=53\nno-resolv\nno-hosts\n%s" % (address, records))
        proc = subprocess.Popen(["dnsmasq", "--keep-in-foreground", "--conf-file=" + conf,
                                 "--log-facility=" + os.path.join(d, "dnsmasq.log"), "--user=root",
                                 "--pid-file=" + os.path.join(d, "pid")])
        self.name_servers.append(proc)
        for _ in range(200):
            r = subprocess.run(["dig", "+short", "+time=1", "+tries=1", "@" + address, probe[0], probe[1]],
                               capture_output=True, text=True)
            if probe[2] in r.stdout:
                return proc
            time.sleep(0.05)
        raise RuntimeError("dnsmasq does not answer")

    def _start_peer(self):
        """The peer's certificate for mx.remote.test (and PEER_NAMES), signed
        by a test CA the deliverers trust (SSL_CERT_FILE); the machine's CAs
        are not used."""
        d = os.path.join(self.root, "ca")
        os.makedirs(d)
        key, crt = os.path.join(d, "peer.key"), os.path.join(d, "peer.crt")
        script = ("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca "
                  "-keyout ca.key -out ca.pem && "
                  "openssl req -newkey rsa:2048 -nodes -subj /CN=mx.remote.test -keyout peer.key -out peer.csr && "
                  "printf 'subjectAltName=%s\\n' > peer.ext && "
                  "openssl x509 -req -in peer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                  "-extfile peer.ext -out peer.crt" % ",".join("DNS:" + n for n in self.PEER_NAMES))
        subprocess.run(["bash", "-c", script], cwd=d, check=True, capture_output=True)
        self.env["SSL_CERT_FILE"] = os.path.join(d, "ca.pem")
        self.env["SSL_CERT_DIR"] = d
        self.peer_cert = (crt, key)
        return self.start_peer(self.peer_dir, PEER_ADDR)

    def start_peer(self, directory, address, *options):
        """An aiosmtpd peer (peer.py, its options after the address) with the
        peer's certificate, writing into directory; closed with the env."""
        os.makedirs(directory, exist_ok=True)
        proc = subprocess.Popen([PYTHON, os.path.join(HERE, "peer.py"), directory, address] +
                                list(self.peer_cert) + list(options),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        self.peers.append(proc)
        if proc.stdout.readline().strip() != b"ready":
            raise RuntimeError("peer did not start")
        return proc

    def peer_messages(self, directory=None):
        """What the peer (by default the one of remote.test) accepted,
        oldest first."""
        out = []
        for p in sorted(glob.glob(os.path.join(directory or self.peer_dir, "*.json"))):
            with open(p) as f:
                out.append(json.load(f))
        return out

    def peer_tempfail(self, address, times=1):
        with open(os.path.join(self.peer_dir, "tempfail"), "a") as f:
            f.write("%s %d\n" % (address, times))

    def add_rule(self, cn, pattern, kind="dns", host=None, ssl=False):
        """A delivery rule; "dns" rules resolve through the rule "default";
        with ssl, mail goes only over STARTTLS."""
        self.ldapmodify("dn: cn=%s,ou=Deliver Config,ou=Smtp Config,@BASEDN@\nchangetype: add\n"
                        "objectClass: organizationalRole\nobjectClass: postwickServerSmtpDeliverConfig\n"
                        "cn: %s\npwkManagementNumber: %s\npwkPattern: %s\npwkType: %s\n%spwkRes: default\npwkSsl: %s\n"
                        % (cn, cn, cn, pattern, kind, ("pwkHost: %s\n" % host) if host else "",
                           "on" if ssl else "off"))

    def add_users(self, users, aliases):
        """Local users and aliases; every cache file (users, aliases, list
        aliases) exists before the daemons open them."""
        for u in users:
            self.add_user(u)
        for name, setting in aliases:
            self.add_alias(name, setting)
        self.mcmd("mailaliasmladd", ["-u", "none-ml@" + DOMAIN, "-h", HOSTNAME, "-c",
                                     "/opt/valmora/mail/testmod/testmod.so none-ml", "-o", "alice@" + DOMAIN,
                                     "-t", "2", "-e", "0"])

    # --- the daemons -----------------------------------------------------
    def start(self, tls=False, deliverers=None):
        if deliverers:
            self.deliverers = deliverers
        conf = os.path.join(self.root, "launch.conf")
        with open(conf, "w") as f:
            f.write("address = 127.0.0.1\nstop_timeout = 10\ndeliverers = %d\n"
                    "[smtp-inboundd]\nprogram = %s\nport = 0\nrestart = signal\n"
                    "[mq-retryd]\nprogram = %s\nrestart = signal\nrestart_arg2 = -r\n"
                    "[mq-deliverd]\nprogram = %s\nrestart = signal\n"
                    % (self.deliverers, self.daemon, self.retryd, self.deliverd))
        # The launcher appends through a descriptor of its own: reading
        # through a shared one would move its write offset.  A start after
        # a stop reads only what this launcher writes.
        self.out = open(os.path.join(self.root, "launch.out"), "a")
        self.launch_from = self.out.tell()
        started_before = self.log().count("mq-deliverd service started")
        self.proc = subprocess.Popen([self.launcher, conf], stdout=self.out,
                                     stderr=subprocess.STDOUT, env=self.env)
        # Until it is up (a busy machine may take its time to get there) or
        # the launcher gave up; the limit only guards against a hang.
        deadline = time.time() + 120
        text = ""
        while time.time() < deadline and self.proc.poll() is None:
            text = self.launch_text()
            m = re.search(r"listening smtp-inboundd plain 127\.0\.0\.1:(\d+)", text)
            started = self.log().count("mq-deliverd service started") >= started_before + self.deliverers
            if m and started and self._answers(int(m.group(1))):
                self.port = int(m.group(1))
                return self.port
            time.sleep(0.05)
        raise RuntimeError("daemons did not start: " + text + self.log()[-3000:])

    def launch_text(self):
        with open(os.path.join(self.root, "launch.out")) as f:
            f.seek(self.launch_from)
            return f.read()

    def live_pids(self):
        return launcher_pids(self.launch_text())

    def kill(self, title, timeout=60):
        """SIGKILL to the process of title; returns (pid, time) once the
        launcher has started it again."""
        pid = self.live_pids()[title]
        t = time.time()
        os.kill(pid, signal.SIGKILL)
        deadline = time.time() + timeout
        while time.time() < deadline:
            now = self.live_pids().get(title)
            if now is not None and now != pid:
                return pid, t
            time.sleep(0.02)
        raise AssertionError("%s was not restarted\n%s" % (title, self.launch_text()[-2000:]))

    def gone(self, pid):
        return re.search(r"^exited \S+ pid %d status" % pid, self.launch_text(), re.M) is not None

    def retry_pass(self):
        """One retry pass now: mq-retryd started again (in reload mode) hands
        every queued name off at once."""
        before = self.log().count("mq-retryd service started")
        self.kill("mq-retryd")
        self.wait(lambda: self.log().count("mq-retryd service started") > before, what="mq-retryd again")

    def cold_retryd(self, cleaned=None):
        """A second mq-retryd started cold (as at a start of the suite) while
        the others run: returns once it has cleaned up, run its first pass
        and sits in its wait (polling), then stops it.  Its directory calls
        poll too, before the clean-up: cleaned() tells when the clean-up has
        been seen to happen."""
        p = subprocess.Popen([self.retryd, "mq-retryd[0]", "0", "0"], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def waiting():
                if "mq-retryd[%d] " % p.pid not in self.log():
                    return False
                try:
                    with open("/proc/%d/syscall" % p.pid) as f:
                        return f.read().split(" ", 1)[0] in ("7", "271")    # poll, ppoll
                except OSError:
                    return False
            self.wait(lambda: ((cleaned is None or cleaned()) and waiting()) or p.poll() is not None,
                      what="the cold mq-retryd's wait")
        finally:
            p.terminate()
            p.wait(20)

    def queue_empty(self):
        return not os.listdir(self.queue("qrcv")) and not os.listdir(self.queue("qsnd"))

    def close(self):
        for p in self.peers + self.name_servers:
            if p in self.peers:
                p.stdin.close()
            else:
                p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        LocalEnv.close(self)
