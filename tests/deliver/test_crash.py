"""Crash test of mq-deliverd's core: deliverers are killed with SIGKILL at
random moments while they process queue files; retry hand-offs then finish
every entry.  Nothing may be lost, and a copy may be delivered twice only
where a killed process had delivered it and not yet settled its envelope
file (its pending marker is left).  The route threads are those of
sink_routes.cpp.  Run in namespaces of its own:

    unshare -n -m test_crash.py RECEIVER SINK_DELIVERER LAUNCHER MCMD [SEED] [ROUNDS]
"""
import collections
import os
import random
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deliver_env import DeliverEnv, own_namespace, queue_file  # noqa: E402

ARGS = None
SEED = 13
ROUNDS = 12
ENV = None

RCPTS = [("alice@example.test", "jgroup0"), ("bob@example.test", "jgroup0"), ("carol@example.test", "jgroup0"),
         ("far@example.test", "jgroup0"), ("r1@remote.test", "dremote.test"), ("r2@remote.test", "dremote.test"),
         ("r3@remote.test", "dremote.test"), ("defer1@remote.test", "dremote.test"),
         ("x@relay.test", "smx.relay.test"), ("defer2@example.test", "jgroup0")]


def setUpModule():
    global ENV
    own_namespace()
    ENV = DeliverEnv(ARGS[0], ARGS[1], ARGS[2], ARGS[3], tag="deliver-crash", deliverers=1)
    ENV.set_services(pwkSmtpSndMaxRcpt="2")
    ENV.ldapmodify("dn: ou=Services Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                   "replace: pwkSmtpLoglevel\npwkSmtpLoglevel: 21\n-\n"
                   "replace: pwkSmtpSndMaxProcess\npwkSmtpSndMaxProcess: 1\n")
    ENV.add_rule(1, "remote.test", "dns")
    ENV.add_rule(2, "relay.test", "static", "mx.relay.test")
    os.makedirs(os.path.join(ENV.root, "home/mail/sink"))
    # defer2 is a user of its own so that it resolves
    r = subprocess.run([os.path.join(ENV.root, "opt/valmora/mail/mcmd/mailusersadd")],
                       input='"defer2@example.test","x","store1.example.test","d",0,0,0,127\n',
                       text=True, capture_output=True, env=ENV.env)
    assert r.returncode == 0, r.stderr


def tearDownModule():
    ENV.close()


def sink(name):
    return os.path.join(ENV.root, "home/mail/sink", name)


class Crash(unittest.TestCase):
    def start_deliverer(self):
        ENV.start(receiver=False)
        return ENV.pids[0]

    def explain(self, names):
        out = []
        for n in names:
            out.append("== %s qrcv=%s qsnd=%s" % (n, os.path.exists(os.path.join(ENV.queue("qrcv"), n)),
                                                 os.listdir(ENV.work(n)) if os.path.isdir(ENV.work(n)) else None))
            out += [l for l in ENV.log().splitlines() if n in l][-12:]
        return "\n".join(out)

    def test_sigkill_then_retry_loses_nothing_and_routes_nothing_twice(self):
        rnd = random.Random(SEED)
        expected = {}
        names = []
        for i in range(60):
            name = "261217%011d.%05d" % (i, 1)
            rcpts = rnd.sample(RCPTS, rnd.randint(1, 6))
            expected[name] = sorted(a for a, _ in rcpts)
            ENV.write_queue_file(name, queue_file([(a, [], route) for a, route in rcpts]))
            names.append(name)
        killed = []
        ENV.started_before = 0
        for rnd_i in range(ROUNDS):
            # Every name still queued is handed off; some twice at once.
            queued = sorted(os.listdir(ENV.queue("qrcv")))
            ENV.hand_off(0, *(queued + rnd.sample(queued, len(queued) // 4)))
            pid = self.start_deliverer()
            time.sleep(rnd.uniform(0.0, 0.6))
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)
            ENV.stop()
            ENV.started_before = ENV.log().count("mq-deliverd service started 1.12")
        # Retry passes until nothing is left.
        deadline = time.time() + 120
        while os.listdir(ENV.queue("qrcv")) and time.time() < deadline:
            ENV.hand_off(0, *sorted(os.listdir(ENV.queue("qrcv"))))
            self.start_deliverer()
            time.sleep(2.5)
            ENV.stop()
            ENV.started_before = ENV.log().count("mq-deliverd service started 1.12")
        left = sorted(set(os.listdir(ENV.queue("qrcv"))) | set(os.listdir(ENV.queue("qsnd"))))
        self.assertEqual(left, [], self.explain(left))
        self.assertEqual([n for n in os.listdir(ENV.queue("qrcv.tmp"))], [])
        self.assertEqual([n for n in os.listdir(ENV.queue("qsnd.tmp")) if os.listdir(os.path.join(ENV.queue("qsnd.tmp"), n))], [])

        with open(sink("delivered")) as f:
            got = collections.Counter(tuple(l.split()) for l in f if l.strip())
        for name, rcpts in expected.items():
            for a in rcpts:
                self.assertGreaterEqual(got[(name, a)], 1, "lost: %s %s" % (name, a))
        for (name, a), n in got.items():
            self.assertIn(a, expected[name], "never queued: %s %s" % (name, a))
        pending = set()
        for m in os.listdir(os.path.dirname(sink("x"))):
            p = re.match(r"pending\.(\d+)\.(\S+?\.\d{5})\.(.+)$", m)
            if p:
                self.assertIn(int(p.group(1)), killed, m)
                pending.add((p.group(2), p.group(3)))
        dups = {k: n for k, n in got.items() if n > 1}
        for k, n in dups.items():
            self.assertIn(k, pending, "delivered %d times outside a kill window: %s" % (n, k))
        self.assertEqual(os.listdir(os.path.join(ENV.root, "home/mail/#tmp")), [])
        print("\n%d messages, %d kills, %d copies delivered twice inside a kill window"
              % (len(expected), len(killed), len(dups)), file=sys.stderr)


if __name__ == "__main__":
    ARGS = [os.path.abspath(a) for a in sys.argv[1:5]]
    if len(sys.argv) > 5:
        SEED = int(sys.argv[5])
    if len(sys.argv) > 6:
        ROUNDS = int(sys.argv[6])
    del sys.argv[1:]
    unittest.main(verbosity=2)
