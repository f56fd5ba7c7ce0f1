"""The mailbox system values of console-system in mail: the default quota
set on the page (env -i, the variables cgi-runnerd sets) is what a user
without a quota of its own (0) gets once the mail daemons start again;
mail past it is deferred with the quota text.  Real slapd, smtp-inboundd
and mq-deliverd under the launcher, the local account cache filled by the
maintenance commands (tests/local).

    unshare -n -m test_system_quota.py INBOUNDD DELIVERD LAUNCHER MCMD PWFORM TESTMOD CONSOLE_SYSTEM
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests/local"))
from local_env import DOMAIN, LocalEnv, namespace_setup  # noqa: E402

ARGS = None
CONSOLE = None


def console(env, body=b"", method="POST", query=""):
    e = ["VALMORA_ROOT=" + env.root, "REQUEST_METHOD=" + method, "ZAD_USER=sysadm", "ZAD_DOMAIN="]
    e.append("CONTENT_LENGTH=%d" % len(body) if method == "POST" else "QUERY_STRING=" + query)
    r = subprocess.run(["env", "-i"] + e + [CONSOLE], input=body, capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


class MailboxValues(unittest.TestCase):
    def test_default_quota_in_mail(self):
        hosts = namespace_setup()
        env = LocalEnv(*ARGS)
        try:
            env.ldapmodify("dn: uid=sysadm,ou=People,@BASEDN@\nchangetype: add\n"
                           "objectClass: inetOrgPerson\nobjectClass: uidObject\n"
                           "objectClass: postwickServerUser\nobjectClass: inetLocalMailRecipient\n"
                           "uid: sysadm\ncn: System\nsn: admin\npwkPasswd: Mq3mPqlkRnA=\n"
                           "pwkAuthority: 2\n")
            os.makedirs(os.path.join(env.root, "opt/valmora/mail/mgcon"), exist_ok=True)
            page = console(env, method="GET", query="action=main")
            m = re.search(rb'name="mgtoken" value="([0-9a-f]{64})"', page)
            self.assertTrue(m, page.decode("euc-jp", "replace"))
            tok = m.group(1).decode()
            page = console(env, ("action=serverconf_modify&spool=16&expire=0&mgtoken=" + tok).encode())
            self.assertIn(b'NAME="spool" SIZE=10 VALUE="16"', page)
            # Every cache file exists before the daemons open them; q0 has
            # no quota of its own.
            env.add_user("q0", quota=0)
            env.add_user("big", quota=-1)
            env.alias_caches()
            env.start()
            env.send("sender@remote.test", ["q0@" + DOMAIN], "a" * 6000 + "\r\n")
            env.wait(lambda: env.count("q0") == 1, what="the first message")
            # 6 KB stored and 12 KB more: past the 16 KB default.
            env.send("sender@remote.test", ["q0@" + DOMAIN, "big@" + DOMAIN], "b" * 12000 + "\r\n")
            env.wait(lambda: "Deferred: 431 <q0@%s>...disk quota exceeded" % DOMAIN
                     in env.status_lines().values(), what="the quota deferral")
            env.wait(lambda: env.count("big") == 1, what="the user without a limit")
            self.assertEqual(env.count("q0"), 1)
        finally:
            env.close()
            subprocess.run(["umount", "/etc/hosts"], stderr=subprocess.DEVNULL)
            shutil.rmtree(hosts, ignore_errors=True)


if __name__ == "__main__":
    ARGS = sys.argv[1:7]
    CONSOLE = os.path.abspath(sys.argv[7])
    unittest.main(argv=[sys.argv[0], "-v"])
