"""Test environment of webhostd, adminhostd and cgi-runnerd: the inbound
tests' Env (throwaway slapd with the base tree and the sample domain, a
suite root, zad.conf, #hostname) with document roots, free ports written
into ou=Http Config, a system administrator entry, and the three daemons
started through the service launcher.  Used by test_web.py and bench/."""
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests/inbound"))
from inbound_env import Env, BASEDN  # noqa: E402
import testproc  # noqa: E402

HOST = "mx.example.test"
SYSADM, SYSADM_PW = "sysadm", "carolpw3"      # pwkPasswd below: carol's encoded "carolpw3"
DOMADM, DOMADM_PW = "alice@example.test", "alicepw1"


def write(path, data, mode=None):
    """A file of a test's tree, its folders made as needed."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    if mode is not None:
        os.chmod(path, mode)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebEnv(Env):
    def __init__(self, webhostd, launcher, cgirunner=None):
        super().__init__(webhostd, launcher, tag="web")
        self.adminhostd = os.path.join(os.path.dirname(self.daemon), "adminhostd")
        self.cgirunner = os.path.abspath(cgirunner) if cgirunner else None
        self.docroot = self.path("opt/valmora/mail/httpd-root")
        self.admroot = self.path("opt/valmora/mail/mgcon")
        for d in (self.docroot, self.admroot, self.path("home/mail/#tmp.wm"), self.path("var/run")):
            os.makedirs(d, exist_ok=True)
        self.ports = {k: free_port() for k in ("http", "https", "admin", "admins")}
        self.set_http()
        self.ldapadd("dn: uid=%s,ou=People,@BASEDN@\nobjectClass: inetOrgPerson\n"
                     "objectClass: uidObject\nobjectClass: postwickServerUser\nobjectClass: inetLocalMailRecipient\n"
                     "uid: %s\ncn: System\n"
                     "sn: admin\npwkPasswd: Mq3mPqlkRnA=\npwkAuthority: 2\n" % (SYSADM, SYSADM))
        self.pids = {}

    def path(self, rel):
        return os.path.join(self.root, rel)

    def ldapadd(self, ldif):
        subprocess.run(["ldapadd", "-x", "-H", "ldap://127.0.0.1:%d/" % self.ldap_port,
                        "-D", "cn=admin," + BASEDN, "-w", self.pw],
                       input=ldif.replace("@BASEDN@", BASEDN), text=True, check=True,
                       capture_output=True)

    def set_http(self, maxthread=None, loglevel=41):
        vals = {"pwkHttpPort": self.ports["http"], "pwkHttpSport": self.ports["https"],
                "pwkHttpAdminPort": self.ports["admin"], "pwkHttpAdminSslPort": self.ports["admins"],
                "pwkHttpLoglevel": loglevel, "pwkHttpMaxThread": maxthread}
        parts = [("replace: %s\n" % k) if v is None else ("replace: %s\n%s: %s\n" % (k, k, v))
                 for k, v in vals.items()]
        self.ldapmodify("dn: ou=Http Config,@BASEDN@\nchangetype: modify\n" + "-\n".join(parts))

    def set_acl(self, clients):
        body = "".join("pwkClient: %s\n" % c for c in clients)
        self.ldapmodify("dn: cn=http,ou=Access Config,@BASEDN@\nchangetype: modify\n"
                        "replace: pwkClient\n" + body)

    def make_ca_chain(self):
        """A CA, an intermediate and a leaf for HOST: ssl-crt, ssl-key, ssl-chain."""
        cert = self.path("home/mail/#cert")
        d = self.path("pki")
        os.makedirs(d, exist_ok=True)

        def run(*a):
            subprocess.run(list(a), check=True, capture_output=True, cwd=d)
        with open(os.path.join(d, "ext.cnf"), "w") as f:
            f.write("[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                    "[leaf]\nsubjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n" % HOST)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
            "-keyout", "ca.key", "-out", "ca.crt", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Test Intermediate",
            "-keyout", "int.key", "-out", "int.csr")
        run("openssl", "x509", "-req", "-in", "int.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-extensions", "ca", "-out", "int.crt")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=%s" % HOST,
            "-keyout", os.path.join(cert, "ssl-key"), "-out", "leaf.csr")
        run("openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "int.crt", "-CAkey", "int.key",
            "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-extensions", "leaf",
            "-out", os.path.join(cert, "ssl-crt"))
        with open(os.path.join(d, "int.crt")) as src, open(os.path.join(cert, "ssl-chain"), "w") as dst:
            dst.write(src.read())
        return os.path.join(d, "ca.crt")

    # --- daemons -----------------------------------------------------
    def start(self, servers=("webhostd", "adminhostd"), tls=True, cgi=True):
        conf = os.path.join(self.root, "launch.conf")
        progs = {"webhostd": (self.daemon, "http", "https"),
                 "adminhostd": (self.adminhostd, "admin", "admins")}
        with open(conf, "w") as f:
            f.write("address = 127.0.0.1\nstop_timeout = 15\n")
            for s in servers:
                prog, p, sp = progs[s]
                f.write("[%s]\nprogram = %s\nport = %d\n" % (s, prog, self.ports[p]))
                if tls:
                    f.write("tls_port = %d\n" % self.ports[sp])
            if cgi and self.cgirunner:
                f.write("[cgi-runnerd]\nprogram = %s\n" % self.cgirunner)
        if os.path.exists(self.path("home/mail/#cgisock")):
            os.unlink(self.path("home/mail/#cgisock"))
        self.out = testproc.output_file(os.path.join(self.root, "launch.out"))
        self.proc = subprocess.Popen([self.launcher, conf], stdout=self.out,
                                     stderr=subprocess.STDOUT, env=self.env)
        # Until it is up (a busy machine may take its time to get there) or
        # the launcher gave up; the limit only guards against a hang.
        deadline = time.time() + 120
        want = list(servers)
        while time.time() < deadline and self.proc.poll() is None:
            text = self.launch_out()
            self.pids = {m.group(1): int(m.group(2))
                         for m in re.finditer(r"started (\S+) pid (\d+)", text)}
            log = self.log()
            if all(s in self.pids for s in want) and all(
                    "%s[%d] fac=4 lvl=5 num=708: %s service started" % (s, self.pids[s], s) in log
                    for s in want):
                if not cgi or not self.cgirunner or os.path.exists(self.path("home/mail/#cgisock")):
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("web servers did not start: " + self.launch_out() + self.log())

    def launch_out(self):
        self.out.seek(0)
        return self.out.read()

    def exit_status(self, name, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            m = re.search(r"exited %s pid \d+ status (\d+)" % re.escape(name), self.launch_out())
            if m:
                return int(m.group(1))
            time.sleep(0.05)
        return None

    def stop(self):
        if self.proc is not None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
            self.out.close()


def make_signed_cert(pki, host, key, crt):
    """A CA of its own in the folder pki and a leaf for host signed by it
    (key and certificate written to key and crt); the CA's certificate."""
    os.makedirs(pki, exist_ok=True)

    def run(*a):
        subprocess.run(list(a), check=True, capture_output=True, cwd=pki)
    with open(os.path.join(pki, "ext.cnf"), "w") as f:
        f.write("[leaf]\nsubjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n" % host)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
        "/CN=CA of " + host, "-keyout", "ca.key", "-out", "ca.crt")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + host, "-keyout", key, "-out", "leaf.csr")
    run("openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "ext.cnf", "-extensions", "leaf", "-out", crt)
    return os.path.join(pki, "ca.crt")


def request(port, data, tls=False, cafile=None, timeout=60, chunks=None, host="127.0.0.1", source=None):
    """Sends raw bytes to host (from the address source when given), returns
    every byte the server sends until it closes."""
    s = socket.create_connection((host, port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        if cafile:
            ctx.load_verify_locations(cafile)
            s = ctx.wrap_socket(s, server_hostname=HOST)
        else:
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s)
    with s:
        for i, piece in enumerate(chunks or [data]):
            if i:
                time.sleep(0.2)
            s.sendall(piece.encode("latin-1") if isinstance(piece, str) else piece)
        out = b""
        while True:
            try:
                d = s.recv(65536)
            except (ssl.SSLError, ConnectionResetError):
                break
            if not d:
                break
            out += d
        return out


def mask_dates(reply):
    return re.sub(rb"(Date|Last-Modified): [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT",
                  rb"\1: @DATE@", reply)


def basic(user, pw):
    import base64
    return "Authorization: Basic %s\r\n" % base64.b64encode(("%s:%s" % (user, pw)).encode()).decode()
