"""End-to-end test of the receiver's DNS blacklists through the system
resolver.  Run inside fresh network and mount namespaces (unshare -n -m):
loopback is brought up, /etc/resolv.conf is replaced (in this namespace
only) by one that names 127.0.0.1, and a real dnsmasq answers there for the
blacklist zones.  Clients connect from different loopback addresses.

    unshare -n -m test_blacklist.py DAEMON LAUNCHER
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inbound_env import Env  # noqa: E402

DAEMON = LAUNCHER = None
ENV = None
DNS_DIR = None
DNSMASQ = None

# 127.0.0.2 is listed in both zones, 127.0.0.4 only in the second, 127.0.0.5
# and 127.0.0.6 in the first but exempt resp. trusted, 127.0.0.3 nowhere.
DNSMASQ_CONF = """port=53
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
no-poll
local=/test/
host-record=2.0.0.127.bl1.test,127.0.0.2
host-record=2.0.0.127.bl2.test,127.0.0.2
host-record=4.0.0.127.bl2.test,127.0.0.2
host-record=5.0.0.127.bl1.test,127.0.0.2
host-record=6.0.0.127.bl1.test,127.0.0.2
txt-record=2.0.0.127.bl1.test,"listed"
"""


def setUpModule():
    global ENV, DNS_DIR, DNSMASQ
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    DNS_DIR = tempfile.mkdtemp(prefix="valmora-dns.")
    with open(os.path.join(DNS_DIR, "resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    subprocess.run(["mount", "--bind", os.path.join(DNS_DIR, "resolv.conf"), "/etc/resolv.conf"],
                   check=True)
    conf = os.path.join(DNS_DIR, "dnsmasq.conf")
    with open(conf, "w") as f:
        f.write(DNSMASQ_CONF)
    DNSMASQ = subprocess.Popen(["dnsmasq", "--keep-in-foreground", "--conf-file=" + conf,
                                "--log-facility=" + os.path.join(DNS_DIR, "dnsmasq.log"),
                                "--log-queries", "--user=root"])
    # Until dnsmasq answers; the limit only guards against a hang.
    limit = time.monotonic() + 120
    while not resolves("2.0.0.127.bl1.test"):
        if DNSMASQ.poll() is not None or time.monotonic() > limit:
            raise RuntimeError("dnsmasq does not answer")
        time.sleep(0.05)
    ENV = Env(DAEMON, LAUNCHER, tag="blacklist")
    ENV.ldapmodify("dn: ou=Security Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                   "replace: pwkRbl\npwkRbl: bl1.test\npwkRbl: bl2.test\n-\n"
                   "replace: pwkTrustedIp\npwkTrustedIp: 127.0.0.5\n-\n"
                   "replace: pwkTrustedNet\npwkTrustedNet: 127.0.0.6\n")
    ENV.start()


def resolves(name):
    try:
        socket.getaddrinfo(name, None)
        return True
    except OSError:
        return False


def tearDownModule():
    ENV.close()
    DNSMASQ.terminate()
    DNSMASQ.wait()
    subprocess.run(["umount", "/etc/resolv.conf"], check=False)
    shutil.rmtree(DNS_DIR, ignore_errors=True)


def greeting_from(source):
    s = socket.create_connection(("127.0.0.1", ENV.port), timeout=60, source_address=(source, 0))
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = s.recv(1000)
        if not chunk:
            break
        data += chunk
    closed = False
    if data.startswith(b"557"):
        s.settimeout(5)
        closed = s.recv(1) == b""
    s.close()
    return data.decode(), closed


class Blacklist(unittest.TestCase):
    def test_listed_exempt_and_trusted_clients(self):
        self.assertTrue(resolves("2.0.0.127.bl1.test"), "dnsmasq does not answer")
        for source, refused, zone in (("127.0.0.2", True, "bl1.test"),
                                      ("127.0.0.4", True, "bl2.test"),
                                      ("127.0.0.3", False, None),
                                      ("127.0.0.5", False, None),
                                      ("127.0.0.6", False, None)):
            with self.subTest(source=source):
                text, closed = greeting_from(source)
                if refused:
                    self.assertEqual(text, "557 access denied by blacklist rule\r\n")
                    self.assertTrue(closed)
                    self.assertIn("%s: access denied by blacklistrule: %s" % (source, zone), ENV.log())
                else:
                    self.assertTrue(text.startswith("220 "), text)
        log = ENV.log()
        self.assertIn("NOQUEUE: 557 access denied by blacklist rule from [127.0.0.2]", log)
        self.assertNotIn("127.0.0.3: access denied", log)
        # The exempt and the trusted client were never looked up.
        with open(os.path.join(DNS_DIR, "dnsmasq.log")) as f:
            queries = f.read()
        self.assertIn("3.0.0.127.bl1.test", queries)
        self.assertNotIn("5.0.0.127.bl", queries)
        self.assertNotIn("6.0.0.127.bl", queries)


if __name__ == "__main__":
    DAEMON, LAUNCHER = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
