"""A mail server on a gate host of the console tests: smtp-inboundd and
mq-deliverd under the service launcher, in the gate host's network
namespace and on its suite root, with listproc.so where the deliverer loads
list programs from.  What the console writes there (accounts, aliases and
lists in the caches, list files) is what this server reads, so a test
mails the result of a page.

The gate host reaches the test's slapd through a relay on its end of the
veth pair (Relay, reach_directory).  The mailbox readers are the local
delivery tests' (tests/local/local_env.py), bound to this host's root.
"""
import os
import re
import smtplib
import socket
import socketserver
import subprocess
import sys
import threading
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests/local"))
from local_env import LocalEnv  # noqa: E402
import testproc  # noqa: E402


class Relay(socketserver.ThreadingTCPServer):
    """The directory for a gate host: slapd listens on the test's loopback,
    which the gate's namespace does not see; this carries its address on
    the veth pair to it."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, port):
        super().__init__((addr, port), RelayHandler)
        self.port = port
        threading.Thread(target=self.serve_forever, daemon=True).start()


class RelayHandler(socketserver.BaseRequestHandler):
    def handle(self):
        up = socket.create_connection(("127.0.0.1", self.server.port))

        def pump(a, b):
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    b.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    b.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
        t = threading.Thread(target=pump, args=(up, self.request), daemon=True)
        t.start()
        pump(self.request, up)
        t.join()
        up.close()


def reach_directory(gate, port, directory_host=None):
    """The gate host's settings name the relay on its link as the directory
    (and directory_host, when given, as the directory host)."""
    addr = "10.99.%d.1" % gate.n
    Relay(addr, port)
    conf_path = gate.path("/opt/valmora/mail/zad.conf")
    with open(conf_path) as f:
        conf = f.read()
    conf = conf.replace("ldap://127.0.0.1:", "ldap://%s:" % addr)
    conf = conf.replace("host=127.0.0.1", "host=" + (directory_host or addr))
    with open(conf_path, "w") as f:
        f.write(conf)


class MailHost:
    """smtp-inboundd on port 25 of the gate's address and one mq-deliverd."""

    # The local delivery tests' readers of INBOX folders and the wait.
    mix = LocalEnv.mix
    messages = LocalEnv.messages
    count = LocalEnv.count
    wait = LocalEnv.wait

    def __init__(self, gate, build, domain, listproc=True):
        self.gate, self.build, self.domain = gate, build, domain
        self.root = gate.root
        self.proc = None
        for d in ("var/run/mail", "home/mail/#tmp", "home/mail/#notify", "home/mail/#cert",
                  "opt/valmora/mail/listproc"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        for d in ("qrcv", "qrcv.tmp", "qsnd", "qsnd.tmp"):
            os.makedirs(os.path.join(self.root, "home/mail/#queue", domain, d), exist_ok=True)
        if listproc:
            # A copy, as an installation has it: the deliverer loads modules
            # only from below /opt/valmora/mail/.
            subprocess.run(["cp", build + "/listproc/listproc.so",
                            self.root + "/opt/valmora/mail/listproc/listproc.so"], check=True)

    def start(self):
        conf = os.path.join(self.root, "mail-launch.conf")
        with open(conf, "w") as f:
            f.write("address = %s\nstop_timeout = 5\n"
                    "[smtp-inboundd]\nprogram = %s/smtpd/smtp-inboundd\nport = 25\n"
                    "[mq-deliverd]\nprogram = %s/smtpd/deliver/mq-deliverd\n"
                    % (self.gate.addr, self.build, self.build))
        self.out = testproc.output_file(os.path.join(self.root, "mail-launch.out"))
        self.proc = subprocess.Popen(
            ["nsenter", "--net=/proc/%d/ns/net" % self.gate.holder.pid,
             self.build + "/platform/launcher/svc-launcher", conf],
            stdout=self.out, stderr=subprocess.STDOUT, env=self.gate.environ())
        # Until it is up or the launcher gave up; the limit only guards
        # against a hang.
        deadline = time.time() + 120
        text = ""
        while time.time() < deadline and self.proc.poll() is None:
            self.out.seek(0)
            text = self.out.read()
            if re.search(r"listening smtp-inboundd plain [0-9.]+:25\b", text) and \
                    "started mq-deliverd[1]" in text and self.answers():
                return
            time.sleep(0.05)
        raise RuntimeError("mail daemons on %s did not start: %s" % (self.gate.name, text))

    def answers(self):
        try:
            with socket.create_connection((self.gate.addr, 25), timeout=5) as s:
                s.settimeout(5)
                return s.recv(100).startswith(b"220")
        except OSError:
            return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self.proc = None
        if getattr(self, "out", None):
            self.out.close()
            self.out = None

    def log(self):
        return self.gate.log()

    # --- mail --------------------------------------------------------
    def session(self):
        s = smtplib.SMTP(self.gate.addr, 25, timeout=30)
        s.ehlo("client.test")
        return s

    def send(self, sender, rcpts, body, headers=None):
        """One message; the codes of RCPT (by recipient) and of DATA (None
        when no recipient was taken)."""
        hdr = headers if headers is not None else ["From: <%s>" % sender, "Subject: test"]
        msg = ("\r\n".join(hdr) + "\r\n\r\n" + body).encode("utf-8")
        codes = {}
        with self.session() as s:
            s.mail(sender)
            for r in rcpts:
                codes[r] = s.rcpt(r)[0]
            data = s.data(msg)[0] if any(c == 250 for c in codes.values()) else None
        return codes, data

    def swaks(self, sender, rcpt, subject, body):
        """One message by swaks; (exit status, dialog)."""
        r = subprocess.run(["swaks", "--server", self.gate.addr, "--port", "25",
                            "--from", sender, "--to", rcpt, "--header", "Subject: " + subject,
                            "--body", body], capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout + r.stderr

    # --- mailboxes ---------------------------------------------------
    def userdir(self, user):
        """user: a name of the host's domain or name@domain."""
        name, _, domain = user.lower().partition("@")
        return os.path.join(self.root, "home/mail", domain or self.domain, name)

    def inbox(self, user):
        return os.path.join(self.userdir(user), "INBOX")

    def subjects(self, user):
        import email
        import email.policy
        return [str(email.message_from_bytes(m, policy=email.policy.default)["Subject"])
                for _, m in sorted(self.messages(user).items())]
