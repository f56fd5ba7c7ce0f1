"""Chromium (puppeteer-core) against the service pages (SMTP; HTTP, POP
and IMAP) behind adminhostd and cgi-runnerd started by the launcher, over
HTTPS, as the system administrator; what the pages stored is read back
from slapd.

    test_smtp_browser.py BUILD_DIR NODE-PREFIX [TEST...]
"""
import base64
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SRC, "tests/web"))
sys.path.insert(0, HERE)
from web_env import HOST, SYSADM, SYSADM_PW, BASEDN  # noqa: E402
from test_browser import console_env, puppeteer  # noqa: E402

BUILD = None
NODE = None
PROGRAMS = ("basic", "delivery", "filter", "rewrite", "resolver", "schedule")


class SmtpBrowser(unittest.TestCase):
    def values(self, e, base, attr):
        out = subprocess.run(["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H",
                              "ldap://127.0.0.1:%d/" % e.ldap_port, "-D", "cn=admin," + BASEDN,
                              "-w", e.pw, "-b", base + "," + BASEDN, "(objectClass=*)", attr],
                             capture_output=True, text=True, check=True).stdout
        vals = []
        for line in out.split("\n"):
            if line.startswith(attr + ":: "):
                vals.append(base64.b64decode(line.split(": ", 1)[1]).decode())
            elif line.startswith(attr + ": "):
                vals.append(line.split(": ", 1)[1])
        return vals

    def pages(self, programs, script, steps):
        """Runs script (one "ok STEP" line per step) against the programs;
        the environment, for reading back, until the end of the test."""
        modules = puppeteer(NODE)
        e = console_env(BUILD, [("adm/cgi/%s.cgi" % p, p) for p in programs])
        self.addCleanup(e.close)
        os.makedirs(e.admroot + "/bin", exist_ok=True)
        shutil.copy(SRC + "/platform/mgcon/mgcon_ssh_expireadd", e.admroot + "/bin")
        e.start(servers=("adminhostd",))
        env = dict(os.environ, NODE_PATH=modules, ADMS=str(e.ports["admins"]), HOST=HOST,
                   USER=SYSADM, PASS=SYSADM_PW)
        p = subprocess.run(["node", os.path.join(HERE, script)], env=env,
                           capture_output=True, text=True, timeout=240)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr + e.log()[-3000:])
        for step in steps:
            self.assertIn("ok " + step + "\n", p.stdout)
        return e

    def test_smtp_pages_in_chromium(self):
        e = self.pages(["console-smtp-" + p for p in PROGRAMS], "smtp_browser.js",
                       ("services", "queue", "delivery add", "delivery swap", "delivery delete",
                        "filter add", "schedule"))
        conf = "ou=Services Config,ou=Smtp Config"
        self.assertEqual(self.values(e, conf, "pwkSmtpPort"), ["2600"])
        self.assertEqual(self.values(e, conf, "pwkMaxmessagesize"), ["4096"])
        self.assertEqual(self.values(e, conf, "pwkAuth"), ["login"])
        self.assertEqual(self.values(e, "ou=Queue Config,ou=Smtp Config", "pwkQueueActive"),
                         ["9:00-12:00,13:00-18:00"])
        self.assertEqual(self.values(e, "ou=Deliver Config,ou=Smtp Config", "pwkPattern"),
                         ["first.test"])
        self.assertEqual(self.values(e, "ou=Filter Config,ou=Smtp Config", "pwkHeader"),
                         ["Subject: 会議"])
        with open(e.admroot + "/expire.time") as f:
            self.assertEqual(f.read(), "07:05\n")

    def test_http_pop_imap_pages_in_chromium(self):
        e = self.pages(("console-http", "console-pop", "console-imap"), "http_browser.js",
                       ("http settings", "http access", "webmail", "mllog", "http shown",
                        "pop settings", "pop access", "imap settings", "imap access"))
        # The fields left as shown kept their values (the test's own ports).
        self.assertEqual(self.values(e, "ou=Http Config", "pwkHttpAdminSslPort"), [str(e.ports["admins"])])
        self.assertEqual(self.values(e, "ou=Http Config", "pwkHttpMaxThread"), ["120"])
        self.assertEqual(self.values(e, "ou=Http Config", "pwkHttpLoglevel"), ["20"])
        self.assertEqual(self.values(e, "cn=http,ou=Access Config", "pwkClient"),
                         ["10.1.0.0/255.255.0.0", "10.2.0.1"])
        self.assertEqual(self.values(e, "ou=Webmail Config", "pwkWebmailTimeout"), ["900"])
        self.assertEqual(self.values(e, "ou=Webmail Config", "pwkHost"), ["smtp.example.test"])
        self.assertEqual(self.values(e, "ou=Mllog Config", "pwkMllogLoglevel"), ["15"])
        self.assertEqual(self.values(e, "ou=Pop Config", "pwkPopPort"), ["1110"])
        self.assertEqual(self.values(e, "ou=Imap Config", "pwkImapPort"), ["1143"])
        for p in ("pop", "imap"):
            self.assertEqual(self.values(e, "cn=%s,ou=Access Config" % p, "pwkClient"),
                             ["10.3.0.0/255.255.255.0"])


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv[1])
    NODE = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
