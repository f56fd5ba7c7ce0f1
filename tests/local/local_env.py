"""Test environment for local delivery: the receiver's environment (slapd
with the sample domain, a suite root) plus mq-deliverd, the cache
maintenance commands that fill the local account cache, and the test mail
module under /opt/valmora/mail/testmod/.  This host is store1.example.test,
named by a hosts file bind-mounted in the test's own mount namespace."""
import os
import re
import shutil
import smtplib
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "inbound"))
from inbound_env import BASEDN, DOMAIN, Env  # noqa: E402,F401
import testproc  # noqa: E402

HOSTS = "127.0.0.1 localhost store1.example.test\n127.0.0.2 store2.example.test\n"
ALL_SERVICES = 0x7f


def namespace_setup():
    """Loopback up and /etc/hosts replaced, in this namespace only."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    d = tempfile.mkdtemp(prefix="valmora-hosts.")
    path = os.path.join(d, "hosts")
    with open(path, "w") as f:
        f.write(HOSTS)
    subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)
    return d


class LocalEnv(Env):
    def __init__(self, inboundd, deliverd, launcher, mcmd, pwform, testmod):
        Env.__init__(self, inboundd, launcher, tag="local")
        self.deliverd = os.path.abspath(deliverd)
        with open(os.path.join(self.root, "home/mail/#hostname"), "w") as f:
            f.write("store1.example.test\n")
        for d in ("home/mail/#tmp", "home/mail/#cache", "home/mail/#notify",
                  "opt/valmora/mail/mcmd", "opt/valmora/mail/testmod", "home/mail/#alias/example.test"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        for n in ("mailusersadd", "mailaliasadd", "mailaliasdel", "mailaliasmladd", "mailuserdel"):
            os.symlink(os.path.abspath(mcmd), os.path.join(self.root, "opt/valmora/mail/mcmd", n))
        shutil.copy(testmod, os.path.join(self.root, "opt/valmora/mail/testmod/testmod.so"))
        self.ldapmodify("dn: ou=Server Mail Config,@BASEDN@\nchangetype: modify\n"
                        "replace: pwkDigestConfirm\npwkDigestConfirm: crypt\n")
        self.stored = subprocess.run([pwform, "2", "Sesame-42"], check=True, capture_output=True,
                                     text=True).stdout.strip()

    # --- cache -------------------------------------------------------
    def mcmd(self, name, args=(), data=None):
        r = subprocess.run([os.path.join(self.root, "opt/valmora/mail/mcmd", name)] + list(args),
                           input=data, text=True, capture_output=True, env=self.env)
        assert r.returncode == 0, "%s: %s" % (name, r.stderr)

    def add_user(self, name, quota=-1, host="store1.example.test"):
        self.mcmd("mailusersadd", data='"%s@%s","%s","%s","%s",%d,0,0,%d\n'
                  % (name, DOMAIN, self.stored, host, name, quota, ALL_SERVICES))

    def add_alias(self, name, setting, kind=0, host="store1.example.test"):
        self.mcmd("mailaliasadd", ["-u", "%s@%s" % (name, DOMAIN), "-h", host, "-c", setting, "-t", str(kind)])

    def del_alias(self, name):
        self.mcmd("mailaliasdel", ["-u", "%s@%s" % (name, DOMAIN)])

    # --- daemons -----------------------------------------------------
    def alias_caches(self):
        """An alias and a list alias, so that every cache file exists before
        the daemons open them."""
        self.add_alias("postmaster", "alice")
        self.mcmd("mailaliasmladd", ["-u", "none-ml@%s" % DOMAIN, "-h", "store1.example.test", "-c",
                                     "/opt/valmora/mail/testmod/testmod.so none-ml", "-o", "alice@" + DOMAIN,
                                     "-t", "2", "-e", "0"])

    def start(self, tls=False, deliverers=None, web=None, web_restart=False, deliverer_restart=False):
        """web: (webhostd program, port[, TLS port]) to start webhostd too;
        web_restart, deliverer_restart: the launcher starts webhostd, a
        deliverer, again after a death by a signal."""
        conf = os.path.join(self.root, "launch.conf")
        with open(conf, "w") as f:
            f.write("address = 127.0.0.1\nstop_timeout = 5\n")
            if deliverers:
                f.write("deliverers = %d\n" % deliverers)
            if web:
                f.write("[webhostd]\nprogram = %s\nport = %d\n" % web[:2])
                if len(web) > 2:
                    f.write("tls_port = %d\n" % web[2])
                if web_restart:
                    f.write("restart = signal\n")
            f.write("[smtp-inboundd]\nprogram = %s\nport = 0\n[mq-deliverd]\nprogram = %s\n"
                    % (self.daemon, self.deliverd))
            if deliverer_restart:
                f.write("restart = signal\n")
        self.out = testproc.output_file(os.path.join(self.root, "launch.out"))
        import subprocess as sp
        self.proc = sp.Popen([self.launcher, conf], stdout=self.out, stderr=sp.STDOUT, env=self.env)
        # Until it is up (a busy machine may take its time to get there) or
        # the launcher gave up; the limit only guards against a hang.
        deadline = time.time() + 120
        text = ""
        while time.time() < deadline and self.proc.poll() is None:
            self.out.seek(0)
            text = self.out.read()
            m = re.search(r"listening smtp-inboundd plain 127\.0\.0\.1:(\d+)", text)
            if m and self._answers(int(m.group(1))) and "started mq-deliverd" in text:
                self.port = int(m.group(1))
                return self.port
            time.sleep(0.05)
        raise RuntimeError("daemons did not start: " + text)

    def start_web_server(self, name, address, host, webhostd, http, https, copies=()):
        """A further webhostd with its own root <root>/<name> and launcher on
        address, against the same directory, named host, with this root's
        web root and certificate (and the paths copies, relative to the
        root) copied; (root, launcher process) once it serves."""
        root = os.path.join(self.root, name)
        for d in ("opt/valmora/mail", "home/mail/#cert", "var/run"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        for rel in ("opt/valmora/mail/zad.conf", "home/mail/#cert/ssl-crt", "home/mail/#cert/ssl-key",
                    "opt/valmora/mail/httpd-root") + tuple(copies):
            src, dst = os.path.join(self.root, rel), os.path.join(root, rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            if os.path.isdir(src):
                shutil.copytree(src, dst)
            else:
                shutil.copy(src, dst)
        with open(os.path.join(root, "home/mail/#hostname"), "w") as f:
            f.write(host + "\n")
        conf = os.path.join(root, "launch.conf")
        with open(conf, "w") as f:
            f.write("address = %s\nstop_timeout = 5\n[webhostd]\nprogram = %s\nport = %d\ntls_port = %d\n"
                    % (address, webhostd, http, https))
        out = testproc.output_file(os.path.join(root, "launch.out"))
        proc = subprocess.Popen([self.launcher, conf], stdout=out, stderr=subprocess.STDOUT,
                                env=dict(self.env, VALMORA_ROOT=root))
        log = os.path.join(root, "opt/valmora/mail/log/svclog.log")

        def started():
            if proc.poll() is not None:
                raise RuntimeError("launcher of %s ended: %s" % (name, open(out.name).read()))
            return os.path.exists(log) and b"webhostd service started" in open(log, "rb").read()
        try:
            self.wait(started, what="webhostd of " + name)
        except BaseException:
            self.stop_web_server((root, proc))
            raise
        return root, proc

    @staticmethod
    def stop_web_server(server):
        if server is not None:
            server[1].terminate()
            try:
                server[1].wait(20)
            except subprocess.TimeoutExpired:
                server[1].kill()
                server[1].wait()

    # --- mail --------------------------------------------------------
    def send(self, sender, rcpts, body, headers=None, rcpt_options=()):
        """One message over SMTP; the header lines given come first."""
        hdr = headers if headers is not None else ["Subject: test", "From: <%s>" % sender]
        msg = "\r\n".join(hdr) + "\r\n\r\n" + body
        with smtplib.SMTP("127.0.0.1", self.port, timeout=60) as s:
            s.ehlo("client.test")
            s.mail(sender)
            for r in rcpts:
                code, text = s.rcpt(r, list(rcpt_options))
                assert code == 250, (r, code, text)
            code, text = s.data(msg.encode("latin-1") if isinstance(msg, str) else msg)
            assert code == 250, (code, text)

    # --- mailboxes ---------------------------------------------------
    def userdir(self, user, domain=DOMAIN):
        return os.path.join(self.root, "home/mail", domain, user)

    def inbox(self, user):
        return os.path.join(self.userdir(user), "INBOX")

    def mix(self, user):
        """Records of the INBOX index as (uid, flags, hsize, size) tuples,
        read under the index lock as every reader does."""
        import fcntl
        try:
            with open(os.path.join(self.inbox(user), "#mix"), "rb") as f:
                fcntl.flock(f, fcntl.LOCK_EX)
                data = f.read()
        except FileNotFoundError:
            return []
        return [struct.unpack("=IIII", data[i:i + 16]) for i in range(0, len(data) - len(data) % 16, 16)]

    def messages(self, user):
        d = os.path.join(self.inbox(user), "#msg")
        if not os.path.isdir(d):
            return {}
        out = {}
        for n in os.listdir(d):
            if not n.isdigit():
                continue
            with open(os.path.join(d, n), "rb") as f:
                out[int(n)] = f.read()
        return out

    def count(self, user):
        """Messages the INBOX index names (a file linked but not yet
        committed does not count)."""
        return max(len(self.mix(user)) - 1, 0)

    # The limit only stops a hang: a busy machine may take its time.
    def wait(self, pred, timeout=60, what="condition"):
        deadline = time.time() + timeout
        while time.time() < deadline:
            v = pred()
            if v:
                return v
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s\n--- log ---\n%s" % (what, self.log()[-4000:]))

    def queue_files(self):
        return [n for n in os.listdir(self.queue("qrcv"))]

    def status_lines(self):
        out = {}
        for n in self.queue_files():
            try:
                with open(os.path.join(self.queue("qrcv"), n), "rb") as f:
                    for line in f:
                        if line.startswith(b"w"):
                            out[n] = line[1:].rstrip(b"\r\n").rstrip(b" ").decode("latin-1")
                            break
            except FileNotFoundError:
                pass
        return out

    def handoff(self, qname, k=0):
        """Hands a queued name off to deliverer k again, as the retry daemon does."""
        self.hand_off(k, qname)
