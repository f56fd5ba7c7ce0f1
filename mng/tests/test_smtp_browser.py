"""Chromium (puppeteer-core) against the SMTP service pages behind
adminhostd and cgi-runnerd started by the launcher, over HTTPS, as the
system administrator; what the pages stored is read back from slapd.

    test_smtp_browser.py BUILD_DIR NODE-PREFIX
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
from web_env import WebEnv, HOST, SYSADM, SYSADM_PW, BASEDN  # noqa: E402
from test_browser import puppeteer  # noqa: E402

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

    def test_smtp_pages_in_chromium(self):
        modules = puppeteer(NODE)
        e = WebEnv(BUILD + "/webhostd/webhostd", BUILD + "/platform/launcher/svc-launcher",
                   BUILD + "/webhostd/cgi-runnerd")
        try:
            e.make_certificate()
            cgi = e.admroot + "/adm/cgi"
            os.makedirs(cgi, exist_ok=True)
            for p in PROGRAMS:
                shutil.copy(BUILD + "/mng/console-smtp-%s.cgi" % p, cgi)
            os.makedirs(e.admroot + "/bin", exist_ok=True)
            shutil.copy(SRC + "/platform/mgcon/mgcon_ssh_expireadd", e.admroot + "/bin")
            e.start(servers=("adminhostd",))
            env = dict(os.environ, NODE_PATH=modules, ADMS=str(e.ports["admins"]), HOST=HOST,
                       USER=SYSADM, PASS=SYSADM_PW)
            p = subprocess.run(["node", os.path.join(HERE, "smtp_browser.js")], env=env,
                               capture_output=True, text=True, timeout=240)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr + e.log()[-3000:])
            for step in ("services", "queue", "delivery add", "delivery swap", "delivery delete",
                         "filter add", "schedule"):
                self.assertIn("ok " + step + "\n", p.stdout)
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
        finally:
            e.close()


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv[1])
    NODE = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"])
