"""Crash and injection tests of mq-deliverd's core: deliverers are killed with SIGKILL at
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
        ENV.started_before = ENV.log().count("mq-deliverd service started 1.12")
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
        # Each pass ends once the queue is empty, or after a while to start
        # afresh; the deadline only stops a hang.
        deadline = time.time() + 120
        while os.listdir(ENV.queue("qrcv")) and time.time() < deadline:
            ENV.hand_off(0, *sorted(os.listdir(ENV.queue("qrcv"))))
            self.start_deliverer()
            ENV.wait_for(lambda: not os.listdir(ENV.queue("qrcv")), timeout=30)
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


class AliasDeferral(unittest.TestCase):
    """A run the alias lookup defers keeps the queue file, routes nothing,
    and shows the lookup's own reason or the core's."""

    def test_deferred_runs(self):
        rows = [("aliasdefer@example.test", "Deferred: 443 <aliasdefer@example.test>... cannot open include file=/x"),
                ("aliasfail@example.test", "Deferred: 451 <aliasfail@example.test>... account lookup failed")]
        ENV.start(receiver=False)
        try:
            for i, (rcpt, text) in enumerate(rows):
                name = "2612172%010d.%05d" % (i, 3)
                ENV.write_queue_file(name, queue_file([("alice@example.test", [], "jgroup0"), (rcpt, [], "jgroup0")]))
                ENV.hand_off(0, name)
                self.assertTrue(ENV.wait_log("%s: to=<%s>" % (name, rcpt)))
                want = text.encode().ljust(253)
                # The run writes the status line, then removes its work folder.
                work = os.path.join(ENV.queue("qsnd.tmp"), name)
                ENV.wait_for(lambda: ENV.status_line(name) == want and not os.path.exists(work))
                self.assertEqual(ENV.status_line(name), want)
                self.assertFalse(os.path.exists(os.path.join(ENV.work(name), "#rfc822")))
                self.assertFalse(os.path.exists(work))
                delivered = sink("delivered")
                if os.path.exists(delivered):
                    with open(delivered) as f:
                        self.assertNotIn(name, f.read())
                os.unlink(os.path.join(ENV.queue("qrcv"), name))
        finally:
            ENV.stop()
            ENV.started_before = ENV.log().count("mq-deliverd service started 1.12")


class Injection(unittest.TestCase):
    """Mail a deliverer queues itself is handed off round robin over the
    configured count: with two configured and only deliverer 1 running,
    every other injected message waits in qrcv for deliverer 0."""

    def test_round_robin_with_one_of_two_running(self):
        env = DeliverEnv(ARGS[0], ARGS[1], ARGS[2], ARGS[3], tag="deliver-inject", deliverers=2)
        try:
            env.ldapmodify("dn: ou=Services Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                           "replace: pwkSmtpSndMaxProcess\npwkSmtpSndMaxProcess: 2\n")
            env.add_rule(1, "remote.test", "dns")
            os.makedirs(os.path.join(env.root, "home/mail/sink"))
            env.start(receiver=False)
            os.kill(env.pids[0], signal.SIGTERM)
            self.assertTrue(env.wait_log("terminate by signal: SIGTERM"))
            time.sleep(0.5)
            names = []
            for i in range(4):
                name = "2612171%010d.%05d" % (i, 2)
                env.write_queue_file(name, queue_file([("inject%d@remote.test" % i, [], "dremote.test")]))
                names.append(name)
                env.hand_off(1, name)
                self.assertTrue(env.wait_gone(os.path.join(env.queue("qrcv"), name)))
            injected = []
            deadline = time.time() + 60
            while time.time() < deadline:
                p = os.path.join(env.root, "home/mail/sink/injected")
                if os.path.exists(p):
                    with open(p) as f:
                        injected = f.read().split()
                if len(injected) == 4 and len(os.listdir(env.queue("qrcv"))) == 2:
                    break
                time.sleep(0.1)
            self.assertEqual(len(injected), 4)
            waiting = sorted(os.listdir(env.queue("qrcv")))
            # deliverer 1 picks 0, 1, 0, 1: the first and third wait for deliverer 0
            self.assertEqual(waiting, sorted([injected[0], injected[2]]))
            with open(env.notify("s0")) as f:
                self.assertEqual(f.read().split(), [injected[0], injected[2]])
            def to_alice():
                path = os.path.join(env.root, "home/mail/sink/delivered")
                if not os.path.exists(path):
                    return []
                with open(path) as f:
                    return sorted(l.split()[0] for l in f if l.strip().endswith(" alice@example.test"))
            env.wait_for(lambda: len(to_alice()) >= 2)
            self.assertEqual(to_alice(), sorted([injected[1], injected[3]]))
            with open(os.path.join(env.queue("qrcv"), injected[0]), "rb") as f:
                text = f.read()
            self.assertTrue(text.startswith(b"h1     \r\nwprocessing"), text[:40])
            self.assertIn(b"\r\nF<owner@example.test>\r\nR<alice@example.test>\r\njgroup0\r\n", text)
            self.assertIn(b"\r\nHSubject: test\r\n", text)
            self.assertNotIn(b"HReturn-Path", text)
        finally:
            env.close()


if __name__ == "__main__":
    ARGS = [os.path.abspath(a) for a in sys.argv[1:5]]
    if len(sys.argv) > 5:
        SEED = int(sys.argv[5])
    if len(sys.argv) > 6:
        ROUNDS = int(sys.argv[6])
    del sys.argv[1:]
    unittest.main(verbosity=2)
