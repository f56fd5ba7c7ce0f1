"""Test environment for smtp-inboundd: a throwaway directory (slapd) with
the base tree and the sample domain, a suite root with the queue tree, and
the receiver started through the service launcher on a free loopback port.
Used by test_inbound.py and by the benchmark."""
import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests/support"))
import testproc  # noqa: E402

# What the tests start stays below them and ends with them.
testproc.guard()
BASEDN = "dc=valmora,dc=test"
DOMAIN = "example.test"


class Env:
    def __init__(self, daemon, launcher, tag="inbound"):
        self.daemon = os.path.abspath(daemon)
        self.launcher = os.path.abspath(launcher)
        self.root = tempfile.mkdtemp(prefix="valmora-%s." % tag)
        for d in ("opt/valmora/mail", "var/run/mail", "tmp", "home/mail/#cert"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        for d in ("qrcv", "qrcv.tmp", "qsnd", "qsnd.tmp"):
            os.makedirs(self.queue(d), exist_ok=True)
        with open(os.path.join(self.root, "home/mail/#hostname"), "w") as f:
            f.write("mx.example.test\n")
        self.env = dict(os.environ, VALMORA_ROOT=self.root)
        self.pw = "pw%d" % os.getpid()
        out = subprocess.run(
            [os.path.join(SRC, "tests/support/slapd-start.sh"), os.path.join(self.root, "ldap"),
             BASEDN, self.pw, os.path.join(SRC, "ldap/sample.ldif")],
            check=True, capture_output=True, text=True, env=self.env).stdout.split()
        self.ldap_port, self.slapd_pid = int(out[0]), int(out[1])
        with open(os.path.join(self.root, "opt/valmora/mail/zad.conf"), "w") as f:
            f.write("uri=ldap://127.0.0.1:%d/\nbasedn=%s\nbinddn=cn=admin,%s\nbindpw=%s\n"
                    "timelimit=30\nhost=127.0.0.1\nport=%d\nuserid=root\ngroupid=root\n"
                    % (self.ldap_port, BASEDN, BASEDN, self.pw, self.ldap_port))
        self.proc = None
        self.port = None

    # --- files -------------------------------------------------------
    def queue(self, sub=""):
        return os.path.join(self.root, "home/mail/#queue", DOMAIN, sub)

    def notify(self, name):
        return os.path.join(self.root, "home/mail/#notify", name)

    def hand_off(self, k, *names):
        """Hands queued names off to deliverer k as the receiver and the
        retry daemon do: appended to s<k> under the flock of l<k>, which
        the deliverer holds to take the file over.  Without the lock it
        may take s<k> between the open and the write, and the names land
        in a batch already read."""
        with open(self.notify("l%d" % k), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with open(self.notify("s%d" % k), "a") as f:
                for n in names:
                    f.write(n + "\n")

    def queued(self):
        return sorted(os.listdir(self.queue("qrcv")))

    def read_queue(self, name):
        with open(os.path.join(self.queue("qrcv"), name), "rb") as f:
            return f.read()

    def handoff_lines(self):
        lines = {}
        d = os.path.join(self.root, "home/mail/#notify")
        for n in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            if n.startswith("s"):
                with open(os.path.join(d, n), "rb") as f:
                    lines[n] = f.read()
        return lines

    def clear_queue(self):
        for d in ("qrcv", "qrcv.tmp"):
            for n in os.listdir(self.queue(d)):
                os.unlink(os.path.join(self.queue(d), n))
        d = os.path.join(self.root, "home/mail/#notify")
        if os.path.isdir(d):
            for n in os.listdir(d):
                if n.startswith("s"):
                    os.unlink(os.path.join(d, n))

    def log(self):
        try:
            with open(os.path.join(self.root, "opt/valmora/mail/log/svclog.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    # --- directory ---------------------------------------------------
    def ldapmodify(self, ldif):
        ldif = ldif.replace("@BASEDN@", BASEDN)
        subprocess.run(["ldapmodify", "-x", "-H", "ldap://127.0.0.1:%d/" % self.ldap_port,
                        "-D", "cn=admin," + BASEDN, "-w", self.pw, "-c"],
                       input=ldif, text=True, check=False, capture_output=True)

    def auth_setup(self, mcmd, mechanisms):
        """AUTH with the given mechanisms against the local account cache
        (passwords stored readable), the cache maintenance command in place,
        and a dns route for every *.test domain."""
        mcmd_dir = os.path.join(self.root, "opt/valmora/mail/mcmd")
        os.makedirs(mcmd_dir, exist_ok=True)
        os.makedirs(os.path.join(self.root, "home/mail/#cache"), exist_ok=True)
        os.symlink(os.path.abspath(mcmd), os.path.join(mcmd_dir, "mailusersadd"))
        self.ldapmodify("dn: ou=Services Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                        "replace: pwkAuth\npwkAuth: %s\n" % mechanisms)
        self.ldapmodify("dn: ou=Server Mail Config,@BASEDN@\nchangetype: modify\n"
                        "replace: pwkDigestConfirm\npwkDigestConfirm: plain\n")
        self.ldapmodify("dn: cn=1,ou=Deliver Config,ou=Smtp Config,@BASEDN@\nchangetype: add\n"
                        "objectClass: organizationalRole\nobjectClass: postwickServerSmtpDeliverConfig\n"
                        "cn: 1\npwkManagementNumber: 1\npwkPattern: *.test\npwkType: dns\n")

    def add_user(self, pwform, user, password):
        """The user (allowed SMTP) put into the local account cache by the
        cache maintenance command, the password stored readable."""
        stored = subprocess.run([pwform, "1", password], check=True, capture_output=True,
                                text=True).stdout.strip()
        r = subprocess.run([os.path.join(self.root, "opt/valmora/mail/mcmd/mailusersadd")],
                           input='"%s@example.test","%s","store1","%s",0,0,0,3\n' % (user, stored, user),
                           text=True, capture_output=True, env=self.env)
        assert r.returncode == 0, r.stderr

    def set_services(self, **values):
        """Replaces (or with None deletes) attributes of the two services entries."""
        page1 = {"pwkMaxmessagesize", "pwkTimeoutRecv", "pwkTimeoutSend", "pwkSmtpSndMaxProcess"}
        for dn, attrs in (("ou=Services Config", [k for k in values if k in page1]),
                          ("ou=Services Config2", [k for k in values if k not in page1])):
            if not attrs:
                continue
            parts = []
            for a in attrs:
                v = values[a]
                parts.append(("delete: %s\n" % a) if v is None else ("replace: %s\n%s: %s\n" % (a, a, v)))
            self.ldapmodify("dn: %s,ou=Smtp Config,@BASEDN@\nchangetype: modify\n%s" % (dn, "-\n".join(parts)))

    def make_certificate(self):
        """A self-signed certificate and key for mx.example.test in #cert."""
        cert = os.path.join(self.root, "home/mail/#cert")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=mx.example.test", "-keyout", os.path.join(cert, "ssl-key"),
                        "-out", os.path.join(cert, "ssl-crt")], check=True, capture_output=True)
        return cert

    def set_security(self, trusted_net=None, trusted_domain=None):
        parts = []
        for a, v in (("pwkTrustedNet", trusted_net), ("pwkTrustedDomain", trusted_domain)):
            parts.append("replace: %s\n" % a + "".join("%s: %s\n" % (a, x) for x in (v or [])))
        self.ldapmodify("dn: ou=Security Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                        + "-\n".join(parts))

    # --- the daemon --------------------------------------------------
    def start(self, tls=False, greet=True):
        """Starts the launcher; returns the plain port once the receiver
        greets there (or, without greet, once the launcher started it)."""
        conf = os.path.join(self.root, "launch.conf")
        with open(conf, "w") as f:
            f.write("address = 127.0.0.1\nstop_timeout = 5\n[smtp-inboundd]\nprogram = %s\nport = 0\n"
                    % self.daemon)
            if tls:
                f.write("tls_port = 0\n")
        self.out = testproc.output_file(os.path.join(self.root, "launch.out"))
        self.proc = subprocess.Popen([self.launcher, conf], stdout=self.out,
                                     stderr=subprocess.STDOUT, env=self.env)
        # Until it greets (a busy machine may take its time to get there),
        # or the launcher gave up; the limit only guards against a hang.
        deadline = time.time() + 120
        while time.time() < deadline and self.proc.poll() is None:
            self.out.seek(0)
            text = self.out.read()
            m = re.search(r"listening smtp-inboundd plain 127\.0\.0\.1:(\d+)", text)
            p = re.search(r"started smtp-inboundd pid (\d+)", text)
            if m and p and (not greet or self._answers(int(m.group(1)))):
                self.port = int(m.group(1))
                self.pid = int(p.group(1))
                t = re.search(r"listening smtp-inboundd tls 127\.0\.0\.1:(\d+)", text)
                self.tls_port = int(t.group(1)) if t else None
                return self.port
            time.sleep(0.05)
        self.out.seek(0)
        raise RuntimeError("receiver did not start: " + self.out.read())

    @staticmethod
    def _answers(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.settimeout(5)
                return s.recv(100).startswith(b"220")
        except OSError:
            return False

    def stop(self):
        if self.proc is not None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
            self.out.close()

    def receivers(self, count=2, backlog=64):
        """count receivers started directly on one listening socket (the
        launcher stopped first): (port, processes)."""
        self.stop()
        lsock = socket.socket()
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(backlog)
        port = lsock.getsockname()[1]
        procs = [subprocess.Popen([self.daemon, "smtp[%d] receiver" % n, str(lsock.fileno()), "0"],
                                  pass_fds=[lsock.fileno()], env=self.env) for n in range(count)]
        lsock.close()
        return port, procs

    def restart(self, **kw):
        self.stop()
        return self.start(**kw)

    def close(self):
        self.stop()
        try:
            os.kill(self.slapd_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        for _ in range(100):
            try:
                os.kill(self.slapd_pid, 0)
                time.sleep(0.05)
            except ProcessLookupError:
                break
        shutil.rmtree(self.root, ignore_errors=True)


class Dialog:
    """A raw SMTP connection: send lines, read replies exactly."""

    def __init__(self, port, timeout=60):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.s.recv(65536)
            if not data:
                raise EOFError(self.buf)
            self.buf += data
        l, self.buf = self.buf.split(b"\r\n", 1)
        return l.decode("latin-1")

    def reply(self):
        """All lines of one (possibly multi-line) reply."""
        lines = [self.line()]
        while len(lines[-1]) > 3 and lines[-1][3] == "-":
            lines.append(self.line())
        return lines

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self.s.sendall(data)

    def cmd(self, text):
        self.send(text + "\r\n")
        r = self.reply()
        return r[0] if len(r) == 1 else r

    def closed(self):
        try:
            self.s.settimeout(5)
            return self.s.recv(1) == b""
        except OSError:
            return True

    def close(self):
        self.s.close()


QNAME = r"\d{17}\.\d{5,}"


def eventually(check, timeout=60.0):
    """True once check() holds (the session ends after its last reply); the
    limit only stops a hang."""
    deadline = time.time() + timeout
    while not check():
        if time.time() > deadline:
            return False
        time.sleep(0.02)
    return True


def accepted_name(reply):
    """The queue name of a "250" reply to the end of data."""
    m = re.match(r"250  (%s)  Message accepted for delivery$" % QNAME, reply)
    assert m, reply
    return m.group(1)


def normalise(qfile, name):
    """A queue file with its variable parts (queue name, arrival time, server
    port) replaced by markers, for byte comparison with a golden file."""
    q = qfile.replace(name.encode(), b"@QNAME@")
    q = re.sub(rb"^(h[^\r]*\r\nw[^\r]*\r\n)i[0-9a-f]+\r\n", rb"\1i@TIME@\r\n", q)
    q = re.sub(rb"\r\nS0100007f [0-9a-f]{4}\r\n", b"\r\nS0100007f @PORT@\r\n", q)
    return q
