"""Chromium (puppeteer-core) against the component and storage server pages
behind adminhostd and cgi-runnerd started by the launcher, over HTTPS, as
the system administrator; what the pages stored is read back from slapd.

    test_servers_browser.py BUILD_DIR NODE-PREFIX
"""
import os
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


class ServersBrowser(unittest.TestCase):
    def ips(self, e, container):
        """{cn: pwkIp} of the entries below container."""
        out = subprocess.run(["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H",
                              "ldap://127.0.0.1:%d/" % e.ldap_port, "-D", "cn=admin," + BASEDN,
                              "-w", e.pw, "-b", container + "," + BASEDN, "(cn=*)", "cn", "pwkIp"],
                             capture_output=True, text=True, check=True).stdout
        found = {}
        for block in out.strip().split("\n\n"):
            vals = dict(line.split(": ", 1) for line in block.split("\n") if ": " in line)
            if "cn" in vals:
                found[vals["cn"]] = vals.get("pwkIp", "")
        return found

    def test_server_pages_in_chromium(self):
        modules = puppeteer(NODE)
        e = console_env(BUILD, [("adm/cgi/console-%s.cgi" % p, "console-" + p)
                                for p in ("servers", "stores")])
        try:
            e.start(servers=("adminhostd",))
            env = dict(os.environ, NODE_PATH=modules, ADMS=str(e.ports["admins"]), HOST=HOST,
                       USER=SYSADM, PASS=SYSADM_PW)
            p = subprocess.run(["node", os.path.join(HERE, "servers_browser.js")], env=env,
                               capture_output=True, text=True, timeout=240)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr + e.log()[-3000:])
            for step in ("servers add", "servers edit", "servers delete", "stores add",
                         "stores edit", "stores delete"):
                self.assertIn("ok " + step + "\n", p.stdout)
            self.assertEqual(self.ips(e, "ou=Struct Server"), {"cs4": "10.99.4.5"})
            stores = self.ips(e, "ou=Stsvr Config")
            stores.pop("store1.example.test")
            self.assertEqual(stores, {"cs4": "10.99.4.5", "st9": "10.99.9.2"})
        finally:
            e.close()


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv[1])
    NODE = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"])
