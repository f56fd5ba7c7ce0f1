"""Command gates in network namespaces for the end-to-end tests.

Run inside fresh network and mount namespaces of the test's own (unshare -n
-m).  Each gate host (cs1, cs2, cs10) gets a network namespace of its own,
joined to the test's by a veth pair (10.99.N.1 here, 10.99.N.2 there), a
suite root of its own (host name, certificate made by `cmdgated -i`, the
gate credentials, the maintenance commands) and a cmdgated listening on
port 220.  The names resolve through an /etc/hosts bind-mounted in the
test's mount namespace.  The client side (the test itself) has a root too,
holding the trust set and the credentials.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests/support"))
import testproc  # noqa: E402

# What the tests start stays below them and ends with them.
testproc.guard()
GATE_KEY = "id=gate\npassword=Pw-0f-the-gate\n"
HOSTS = {"cs1": 1, "cs2": 2, "cs10": 10}


def sh(*argv, **kw):
    return subprocess.run(list(argv), check=True, **kw)


class Gate:
    """One gate host: its namespace holder, its root and its daemon."""

    def __init__(self, env, name, n):
        self.env, self.name, self.n = env, name, n
        self.addr = "10.99.%d.2" % n
        self.root = os.path.join(env.top, name)
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "infinity"])
        self.daemon = None
        # unshare has to have made the namespace before the veth moves in;
        # the limit only guards against a hang, however busy the machine.
        limit = time.monotonic() + 120
        while os.readlink("/proc/%d/ns/net" % self.holder.pid) == os.readlink("/proc/self/ns/net"):
            if self.holder.poll() is not None or time.monotonic() > limit:
                raise RuntimeError("unshare for %s made no namespace" % name)
            time.sleep(0.02)
        here, there = "vh%d" % n, "vg%d" % n
        sh("ip", "link", "add", here, "type", "veth", "peer", "name", there,
           "netns", str(self.holder.pid))
        sh("ip", "addr", "add", "10.99.%d.1/24" % n, "dev", here)
        sh("ip", "link", "set", here, "up")
        self.nsexec(["ip", "link", "set", "lo", "up"])
        self.nsexec(["ip", "addr", "add", self.addr + "/24", "dev", there])
        self.nsexec(["ip", "link", "set", there, "up"])
        env.make_root(self.root, name)
        r = subprocess.run([env.build + "/cmdgate/cmdgated", "-i"], env=self.environ(),
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
        self.conf()

    def environ(self):
        e = dict(os.environ)
        e["VALMORA_ROOT"] = self.root
        return e

    def nsexec(self, argv, **kw):
        return subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % self.holder.pid] + argv,
                              check=True, env=self.environ(), **kw)

    def path(self, p):
        return self.root + p

    def conf(self, extra=""):
        with open(self.path("/opt/valmora/mail/cmdgated.conf"), "w") as f:
            f.write("LOGLEVEL=41\nTIMEOUT=3\n" + extra)

    def start(self, wrap=()):
        """wrap: a command line the daemon runs under (e.g. setpriv)."""
        if self.daemon:
            return
        self.daemon = subprocess.Popen(
            ["nsenter", "--net=/proc/%d/ns/net" % self.holder.pid] + list(wrap) +
            [self.env.build + "/cmdgate/cmdgated", "-f"], env=self.environ())
        # Until its pid file is there or it has ended; the limit only guards
        # against a hang, however busy the machine.
        limit = time.monotonic() + 120
        while not os.listdir(self.path("/var/run/cmdgated")):
            if self.daemon.poll() is not None or time.monotonic() > limit:
                raise RuntimeError("cmdgated on %s did not start" % self.name)
            time.sleep(0.02)

    def stop(self):
        if self.daemon:
            if self.daemon.poll() is None:
                os.kill(self.daemon.pid, signal.SIGCONT)
                self.daemon.terminate()
            self.daemon.wait()
            self.daemon = None
            for f in os.listdir(self.path("/var/run/cmdgated")):
                os.unlink(self.path("/var/run/cmdgated/" + f))

    def accept_queue(self):
        """Connections to port 220 that the daemon has not accepted yet."""
        with open("/proc/%d/net/tcp" % self.holder.pid) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(":00DC") and fields[3] == "0A":    # LISTEN
                    return int(fields[4].split(":")[1], 16)
        return None

    def log(self):
        try:
            with open(self.path("/opt/valmora/mail/log/svclog.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        self.stop()
        self.holder.kill()
        self.holder.wait()


class Env:
    def __init__(self, build, gates=("cs1", "cs2", "cs10"), extra_hosts=()):
        self.build = os.path.abspath(build)
        self.top = tempfile.mkdtemp(prefix="valmora-gates.")
        sh("ip", "link", "set", "lo", "up")
        self.client = os.path.join(self.top, "client")
        self.make_root(self.client, "mx.test")
        self.gates = {}
        try:
            for name in gates:
                self.gates[name] = Gate(self, name, HOSTS[name])
        except Exception:
            self.close()
            raise
        hosts = "127.0.0.1 localhost mx.test\n"
        for g in self.gates.values():
            hosts += "%s %s\n" % (g.addr, g.name)
        for addr, name in extra_hosts:
            hosts += "%s %s\n" % (addr, name)
        with open(os.path.join(self.top, "hosts"), "w") as f:
            f.write(hosts)
        sh("mount", "--bind", os.path.join(self.top, "hosts"), "/etc/hosts")
        self.write_trust([g.name for g in self.gates.values()])
        os.environ["VALMORA_ROOT"] = self.client

    def make_root(self, root, hostname):
        for d in ("home/mail/#cache", "opt/valmora/mail/log", "var/run/cmdgated", "tmp"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        with open(os.path.join(root, "home/mail/#hostname"), "w") as f:
            f.write(hostname + "\n")
        key = os.path.join(root, "opt/valmora/mail/cmdgate.key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(GATE_KEY)
        with open(os.path.join(root, "opt/valmora/mail/cmdgate.conf"), "w") as f:
            f.write("TIMEOUT=5\n")
        sh("bash", SRC + "/scripts/link-mcmd.sh", root, self.build)

    def write_trust(self, names, extra_pem=""):
        pem = ""
        for n in names:
            with open(self.gates[n].path("/home/mail/#cert/ssl-self-crt")) as f:
                pem += f.read()
        with open(os.path.join(self.client, "opt/valmora/mail/servers.pem"), "w") as f:
            f.write(pem + extra_pem)

    def trust_file(self):
        return os.path.join(self.client, "opt/valmora/mail/servers.pem")

    def client_log(self):
        try:
            with open(os.path.join(self.client, "opt/valmora/mail/log/svclog.log"),
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def cmdgate(self, host, *cmd, input=b"", timeout=60):
        """The client command; (exit status, output bytes)."""
        r = subprocess.run([self.client + "/opt/valmora/mail/cmdgate", host] + list(cmd),
                           input=input, capture_output=True, timeout=timeout)
        return r.returncode, r.stdout

    def close(self):
        for g in self.gates.values():
            g.close()
        subprocess.run(["umount", "/etc/hosts"], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.top, ignore_errors=True)
