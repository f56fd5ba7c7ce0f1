"""Chromium (puppeteer-core) against adminhostd and cgi-runnerd: Basic
login over HTTPS and a multipart form with a file, echoed by the test CGI.

    test_browser.py WEBHOSTD LAUNCHER CGI-RUNNERD NODE-PREFIX
"""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_env import WebEnv, HOST, SYSADM, SYSADM_PW  # noqa: E402

WEBHOSTD, LAUNCHER, CGIRUNNER, NODE_PREFIX = sys.argv[1:5]
HERE = os.path.dirname(os.path.abspath(__file__))

FORM = """<html><body>
<form method="POST" action="/adm/echo.cgi?b64" enctype="multipart/form-data">
<input type="text" name="who"><input type="file" name="f"><input type="submit" value="send">
</form></body></html>
"""


def puppeteer():
    """puppeteer-core@24 in NODE_PREFIX (installed from npm once)."""
    mod = os.path.join(NODE_PREFIX, "node_modules", "puppeteer-core")
    if not os.path.isdir(mod):
        os.makedirs(NODE_PREFIX, exist_ok=True)
        subprocess.run(["npm", "install", "--prefix", NODE_PREFIX, "--no-audit", "--no-fund",
                        "--loglevel=error", "puppeteer-core@24"], check=True)
    return os.path.join(NODE_PREFIX, "node_modules")


class Browser(unittest.TestCase):
    def test_login_and_multipart_echo(self):
        modules = puppeteer()
        e = WebEnv(WEBHOSTD, LAUNCHER, CGIRUNNER)
        try:
            e.make_certificate()
            os.makedirs(e.admroot + "/adm", exist_ok=True)
            with open(e.admroot + "/adm/form.html", "w") as f:
                f.write(FORM)
            shutil.copy(os.path.join(HERE, "echo.cgi"), e.admroot + "/adm/echo.cgi")
            upload = os.path.join(e.root, "upload.bin")
            with open(upload, "wb") as f:
                # '@' pairs, the end mark, line ends and every byte value,
                # across several relay reads
                f.write((b"@@E@\r\n\x00\xff" + bytes(range(256)) + b"@E") * 40 + b"@")
            e.start(servers=("adminhostd",))
            env = dict(os.environ, NODE_PATH=modules, ADMS=str(e.ports["admins"]), HOST=HOST,
                       USER=SYSADM, PASS=SYSADM_PW, UPLOAD=upload)
            p = subprocess.run(["node", os.path.join(HERE, "browser_test.js")], env=env,
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr + e.log()[-3000:])
            self.assertIn("/adm/echo.cgi?b64", e.log())
        finally:
            e.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[5:])
