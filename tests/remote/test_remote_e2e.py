"""End-to-end test of remote delivery in the real mq-deliverd, started by
the service launcher with a real slapd and cache files, against smtp-sink
on 127.0.0.11:25.  Runs in network and mount namespaces of its own:

    unshare -n -m test_remote_e2e.py RECEIVER DELIVERER LAUNCHER MCMD
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "deliver"))
from deliver_env import DeliverEnv, own_namespace, queue_file  # noqa: E402

RECEIVER = DELIVERER = LAUNCHER = MCMD = None
ENV = None
SINK_DIR = None


def start_sink(*opts):
    """smtp-sink on 127.0.0.11:25 dumping each transaction into SINK_DIR."""
    proc = subprocess.Popen(["smtp-sink", "-u", "nobody", "-d", SINK_DIR + "/%H%M%S.", *opts,
                             "127.0.0.11:25", "64"], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    deadline = time.time() + 60
    while time.time() < deadline:
        r = subprocess.run(["bash", "-c", "exec 3<>/dev/tcp/127.0.0.11/25"], capture_output=True)
        if r.returncode == 0:
            return proc
        time.sleep(0.05)
    raise RuntimeError("smtp-sink did not start")


def setUpModule():
    global ENV, SINK_DIR
    own_namespace()
    subprocess.run(["ip", "addr", "add", "127.0.0.11/8", "dev", "lo"], check=True)
    SINK_DIR = tempfile.mkdtemp(prefix="valmora-sink.")
    os.chmod(SINK_DIR, 0o777)
    ENV = DeliverEnv(RECEIVER, DELIVERER, LAUNCHER, MCMD, tag="remote", deliverers=1)
    ENV.ldapmodify("dn: ou=Services Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                   "replace: pwkSmtpLoglevel\npwkSmtpLoglevel: 41\n")
    ENV.add_rule(1, "sink.test", "static", "[127.0.0.11]")
    ENV.start(receiver=False)


def tearDownModule():
    ENV.close()
    shutil.rmtree(SINK_DIR, ignore_errors=True)


class Remote(unittest.TestCase):
    # Named to run last: the deliverer is gone afterwards.
    def test_z_sighup_while_the_server_delays_data_ends_after_the_delivery(self):
        sink = start_sink("-w", "5")
        try:
            name = "261217000000001.%05d" % (os.getpid() % 100000)
            connected = "SMTP connected to[127.0.0.11]"
            before = ENV.log().count(connected)
            ENV.write_queue_file(name, queue_file([("b@sink.test", [], "s[127.0.0.11]")],
                                                  body=b"hello\r\n.dot\r\n"))
            ENV.hand_off(0, name)
            self.assertTrue(ENV.wait_log(connected, count=before + 1), ENV.log()[-3000:])
            time.sleep(0.5)
            pid = ENV.pids[0]
            os.kill(pid, signal.SIGHUP)
            deadline = time.time() + 60
            text = ""
            while time.time() < deadline:
                ENV.out.seek(0)
                text = ENV.out.read()
                if re.search(r"exited mq-deliverd\S* pid %d status" % pid, text):
                    break
                time.sleep(0.1)
            self.assertRegex(text, r"exited mq-deliverd\S* pid %d status 0" % pid)
            # The message went out whole before the process ended.
            dumps = ""
            for p in glob.glob(SINK_DIR + "/*"):
                with open(p, encoding="latin-1") as f:
                    dumps += f.read()
            self.assertIn("X-Rcpt-Args: <b@sink.test>", dumps)
            self.assertIn("\n.dot\n", dumps)
            self.assertFalse(os.path.exists(os.path.join(ENV.queue("qrcv"), name)))
            self.assertTrue(ENV.wait_gone(ENV.work(name)))
        finally:
            sink.terminate()
            sink.wait()

    def test_failed_bounce_of_a_bounce_leaves_nothing_behind(self):
        """A null-sender message already bounced once (m1) whose recipient
        is refused: no notification, the queue file goes, qrcv stays empty."""
        sink = start_sink("-f", "RCPT")
        try:
            name = "261217000000002.%05d" % (os.getpid() % 100000)
            text = queue_file([("c@sink.test", [], "s[127.0.0.11]")], sender="F<>").replace(b"\r\nm0\r\n",
                                                                                               b"\r\nm1\r\n")
            ENV.write_queue_file(name, text)
            ENV.hand_off(0, name)
            self.assertTrue(ENV.wait_gone(os.path.join(ENV.queue("qrcv"), name)), ENV.log()[-3000:])
            self.assertIn("Error mail2 failed send to postmaster.", ENV.log())
            # The queue thread removes the queue file first, then the folder.
            self.assertTrue(ENV.wait_gone(ENV.work(name)))
            self.assertEqual(os.listdir(ENV.queue("qrcv")), [])
        finally:
            sink.terminate()
            sink.wait()


if __name__ == "__main__":
    RECEIVER, DELIVERER, LAUNCHER, MCMD = (os.path.abspath(a) for a in sys.argv[1:5])
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
