"""Chromium (puppeteer-core) against console-system behind adminhostd and
cgi-runnerd started by the launcher, over HTTPS: the system administrator's
password and name changed (fresh browser contexts enter with the new
credentials, the old get 401), then the directory administrator changed
through the console script, which restarts the test's slapd; afterwards
adminhostd and the console pages bind as the new administrator and the old
one is refused by slapd.

    test_system_browser.py BUILD_DIR NODE-PREFIX
"""
import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SRC, "tests/web"))
sys.path.insert(0, HERE)
from web_env import HOST, BASEDN  # noqa: E402
import test_browser  # noqa: E402
# (setUpModule and tearDownModule: one Chromium for both steps.)
from test_browser import console_env, puppeteer, setUpModule, tearDownModule  # noqa: E402,F401

BUILD = None
NODE = None


class SystemBrowser(unittest.TestCase):
    def node(self, e, modules, step):
        env = dict(os.environ, NODE_PATH=modules, ADMS=str(e.ports["admins"]), HOST=HOST, STEP=step)
        p = subprocess.run(["node", os.path.join(HERE, "system_browser.js")], env=env,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr + e.log()[-3000:])
        return p.stdout

    def bind_ok(self, e, dn, pw):
        return subprocess.run(["ldapsearch", "-x", "-H", "ldap://127.0.0.1:%d/" % e.ldap_port,
                               "-D", dn, "-w", pw, "-s", "base", "-b", BASEDN],
                              capture_output=True).returncode == 0

    def test_system_page_in_chromium(self):
        modules = puppeteer(NODE)
        e = console_env(BUILD, [("adm/cgi/console-system.cgi", "console-system")])
        pid_file = e.path("ldap/slapd.pid")
        try:
            os.makedirs(e.admroot + "/bin", exist_ok=True)
            os.symlink(SRC + "/platform/mgcon/mgcon_ssh_ldapconf", e.admroot + "/bin/mgcon_ssh_ldapconf")
            os.makedirs(e.path("opt/valmora/mail/mcmd"), exist_ok=True)
            os.symlink(BUILD + "/platform/mcmd/valmora-mcmd", e.path("opt/valmora/mail/mcmd/zadbind"))
            e.start(servers=("adminhostd",))
            out = self.node(e, modules, "admin")
            for step in ("page", "password", "new password enters", "old password refused",
                         "rename", "new name enters", "old name refused",
                         "directory administrator page whole", "password not on the page"):
                self.assertIn("ok " + step + "\n", out)
            # The program writes its line once the script has ended.
            while "num=400: ldapconf modify : chief" not in e.log():
                time.sleep(0.1)
            self.assertTrue(self.bind_ok(e, "cn=Manager," + BASEDN, "Dir-pw 5"))
            self.assertFalse(self.bind_ok(e, "cn=admin," + BASEDN, e.pw))
            # adminhostd takes the new bind of zad.conf; the page reads the
            # directory with it.
            out = self.node(e, modules, "after")
            self.assertIn("ok console after the restart\n", out)
            self.assertNotIn("Dir-pw 5", e.log())
            self.assertNotIn("Newpw-7", e.log())
        finally:
            try:
                with open(pid_file) as f:
                    os.kill(int(f.read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
            e.close()


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv[1])
    NODE = test_browser.NODE = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"])
