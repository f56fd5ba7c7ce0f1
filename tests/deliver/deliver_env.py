"""Test environment for mq-deliverd: the receiver's environment (throwaway
slapd with the sample domain, suite root, queue tree) plus the local
account cache with the sample users, the deliverers started by the service
launcher beside smtp-inboundd, and helpers to write queue files and hand
their names off.  Runs inside network and mount namespaces of its own
(unshare -n -m), where a hosts file names this host store1.example.test,
the sample's storage server."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "inbound"))
from inbound_env import Env, DOMAIN  # noqa: E402,F401
import testproc  # noqa: E402

HOSTNAME = "store1.example.test"
USERS = [("alice", HOSTNAME), ("bob", HOSTNAME), ("carol", HOSTNAME), ("far", "store2.example.test")]


def own_namespace():
    """Loopback up and a hosts file naming this host, in this mount namespace only."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    d = tempfile.mkdtemp(prefix="valmora-hosts.")
    hosts = os.path.join(d, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost %s\n127.0.0.2 store2.example.test\n" % HOSTNAME)
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    shutil.rmtree(d)    # the mount keeps the file


class DeliverEnv(Env):
    def __init__(self, receiver, deliverer, launcher, mcmd, tag="deliver", deliverers=2):
        super().__init__(receiver, launcher, tag=tag)
        self.deliverer = os.path.abspath(deliverer)
        self.deliverers = deliverers
        with open(os.path.join(self.root, "home/mail/#hostname"), "w") as f:
            f.write(HOSTNAME + "\n")
        for d in ("home/mail/#tmp", "home/mail/#notify", "home/mail/#cache"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        mcmd_dir = os.path.join(self.root, "opt/valmora/mail/mcmd")
        os.makedirs(mcmd_dir, exist_ok=True)
        os.symlink(os.path.abspath(mcmd), os.path.join(mcmd_dir, "mailusersadd"))
        lines = "".join('"%s@%s","x","%s","%s",0,0,0,127\n' % (u, DOMAIN, host, u) for u, host in USERS)
        r = subprocess.run([os.path.join(mcmd_dir, "mailusersadd")], input=lines, text=True,
                           capture_output=True, env=self.env)
        assert r.returncode == 0, r.stderr
        self.pids = {}

    def add_rule(self, cn, pattern, kind, host=None):
        self.ldapmodify("dn: cn=%s,ou=Deliver Config,ou=Smtp Config,@BASEDN@\nchangetype: add\n"
                        "objectClass: organizationalRole\nobjectClass: postwickServerSmtpDeliverConfig\n"
                        "cn: %s\npwkManagementNumber: %s\npwkPattern: %s\npwkType: %s\n%spwkRes: default\n"
                        % (cn, cn, cn, pattern, kind, ("pwkHost: %s\n" % host) if host else ""))

    def start(self, tls=False, receiver=True):
        conf = os.path.join(self.root, "launch.conf")
        with open(conf, "w") as f:
            f.write("address = 127.0.0.1\nstop_timeout = 5\ndeliverers = %d\n" % self.deliverers)
            if receiver:
                f.write("[smtp-inboundd]\nprogram = %s\nport = 0\n" % self.daemon)
            f.write("[mq-deliverd]\nprogram = %s\n" % self.deliverer)
        self.out = testproc.output_file(os.path.join(self.root, "launch.out"))
        self.proc = subprocess.Popen([self.launcher, conf], stdout=self.out,
                                     stderr=subprocess.STDOUT, env=self.env)
        # Until it is up (a busy machine may take its time to get there) or
        # the launcher gave up; the limit only guards against a hang.
        deadline = time.time() + 120
        text = ""
        while time.time() < deadline and self.proc.poll() is None:
            self.out.seek(0)
            text = self.out.read()
            self.pids = {int(k): int(p) for k, p in
                         re.findall(r"started mq-deliverd\[(\d+)\] pid (\d+)", text)}
            m = re.search(r"listening smtp-inboundd plain 127\.0\.0\.1:(\d+)", text)
            started = self.log().count("mq-deliverd service started 1.12") >= self.started_before + self.deliverers
            if started and len(self.pids) == self.deliverers and (not receiver or (m and self._answers(int(m.group(1))))):
                self.port = int(m.group(1)) if m else None
                return self.port
            time.sleep(0.05)
        raise RuntimeError("suite did not start: " + text + self.log()[-3000:])

    started_before = 0

    def restart(self, **kw):
        self.stop()
        self.started_before = self.log().count("mq-deliverd service started 1.12")
        return self.start(**kw)

    # --- queue files ---------------------------------------------------
    def write_queue_file(self, name, text):
        tmp = os.path.join(self.queue("qrcv.tmp"), name)
        with open(tmp, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode("latin-1"))
        os.rename(tmp, os.path.join(self.queue("qrcv"), name))

    @staticmethod
    def wait_for(cond, timeout=60.0):
        """True once cond() holds; the limit only stops a hang."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if cond():
                return True
            time.sleep(0.05)
        return False

    def wait_log(self, text, count=1, timeout=60.0):
        return self.wait_for(lambda: self.log().count(text) >= count, timeout)

    def wait_gone(self, path, timeout=60.0):
        return self.wait_for(lambda: not os.path.exists(path), timeout)

    def status_line(self, name):
        """The "w" line of queue file name, without its letter."""
        with open(os.path.join(self.queue("qrcv"), name), "rb") as f:
            return f.read().split(b"\r\n")[1][1:]

    def work(self, name):
        return os.path.join(self.queue("qsnd"), name)

    def work_files(self, name):
        d = self.work(name)
        out = {}
        for n in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            with open(os.path.join(d, n), "rb") as f:
                out[n] = f.read()
        return out


def queue_file(rcpts, head="", sender="F<s@remote.test>", hops=0, arrival=None, body=b"",
               header="HSubject: test\r\n", client="C0200000a", flags="fE", filters=""):
    """A queue file as the receiver writes it; rcpts are (address, [extra lines], route)."""
    arrival = int(time.time()) if arrival is None else arrival
    text = "h%-6d\r\nw%-253s\r\ni%x\r\nDexample.test\r\n" % (hops, "processing", arrival)
    if flags:
        text += flags + "\r\n"
    text += "u%-64s\r\ny%-10s\r\nS0100007f 0019\r\n%s\r\n%s%s\r\nm0\r\n" % (
        filters, "filterend" if filters else "", client, head + "\r\n" if head else "", sender)
    for addr, extra, route in rcpts:
        text += "R<%s>\r\n" % addr + "".join(e + "\r\n" for e in extra) + route + "\r\n"
    return text.encode("latin-1") + header.encode("latin-1") + b"B\r\n" + body
