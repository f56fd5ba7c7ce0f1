#!/usr/bin/env python3
"""Fan-out through the real deliverer: one posting to a list of 1,000 local
members against one SMTP message addressed to the same 1,000 users (in as
few transactions as the receiver's recipient limit allows).  Prints the
time until every INBOX holds the mail.  Runs in its own network and mount
namespaces, like the end-to-end tests:

    unshare -n -m python3 bench/list_fanout_bench.py [BUILD]

FANOUT_MEMBERS (1000) and FANOUT_TIMEOUT (600 s) change the size and the wait.
"""
import os
import shutil
import smtplib
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests/local"))
from local_env import DOMAIN, LocalEnv, namespace_setup  # noqa: E402

MEMBERS = int(os.environ.get("FANOUT_MEMBERS", "1000"))
MODULE = "/opt/valmora/mail/listproc/listproc.so"
INIT = ("cmd=on on on on on on on on on on on\r\nsubject=edit\r\nsubjectf=[%M:%S]\r\n"
        "vstrml=grant\r\nvstrc=grant\r\nprecedence=list\r\njournal=1000\r\ntime=13:00\r\n"
        "replyedit=add\r\nreplyto=\r\ndefstatus=1\r\nconfirm=0\r\nmaxsummary=1000\r\n")


def users():
    return ["fan%04d" % i for i in range(MEMBERS)]


def setup(env, build):
    data = "".join('"%s@%s","%s","store1.example.test","%s",-1,0,0,127\n' % (u, DOMAIN, env.stored, u)
                   for u in users())
    env.mcmd("mailusersadd", data=data)
    env.add_alias("postmaster", "fan0000")
    # Every cache file exists before the deliverers open them.
    env.mcmd("mailaliasmladd", ["-u", "none-ml@" + DOMAIN, "-h", "store1.example.test", "-c",
                                "/opt/valmora/mail/testmod/testmod.so none-ml", "-o", "fan0000@" + DOMAIN,
                                "-t", "2", "-e", "0"])
    os.makedirs(os.path.join(env.root, "opt/valmora/mail/listproc"), exist_ok=True)
    shutil.copy(os.path.join(build, "listproc/listproc.so"), env.root + MODULE)
    ctl = os.path.join(env.root, "home/mail/#mlcontrol", DOMAIN, "fan")
    box = os.path.join(env.root, "home/mail/#listbox", DOMAIN, "fan", "INBOX")
    for d in (ctl + "/msg", ctl + "/jnl", box + "/#msg"):
        os.makedirs(d, exist_ok=True)
    files = {"init": INIT,
             "member": "".join("%s@%s ON \r\n" % (u, DOMAIN) for u in users()),
             "active": "".join("%s@%s\r\n" % (u, DOMAIN) for u in users())}
    for n in ("digest", "grant", "subscribe", "status", "dgtstat", "confirm"):
        files[n] = ""
    for n, text in files.items():
        with open(os.path.join(ctl, n), "w") as f:
            f.write(text)
    with open(box + "/#mix", "wb") as f:
        f.write(struct.pack("=4I", 1, int(time.time()), 1, 0))
    env.add_alias("fan", "%s fan" % MODULE, kind=2)


def wait_all(env, count, timeout=float(os.environ.get("FANOUT_TIMEOUT", "600"))):
    start = time.time()
    pending = set(users())
    while pending and time.time() - start < timeout:
        pending = {u for u in pending if env.count(u) < count}
        time.sleep(0.2)
    if pending:
        raise RuntimeError("%d INBOXes still waiting" % len(pending))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    hosts = namespace_setup()
    env = LocalEnv(os.path.join(build, "smtpd/smtp-inboundd"),
                   os.path.join(build, "smtpd/deliver/mq-deliverd"),
                   os.path.join(build, "platform/launcher/svc-launcher"),
                   os.path.join(build, "platform/mcmd/valmora-mcmd"),
                   os.path.join(build, "tests/inbound/pwform"),
                   os.path.join(build, "smtpd/local/tests/mailmod_test.so"))
    try:
        setup(env, build)
        env.start()
        body = "".join("line %03d of the posting\r\n" % i for i in range(100))
        t0 = time.time()
        env.send("poster@remote.test", ["fan@example.test"], body,
                 headers=["From: poster@remote.test", "Subject: fan-out"])
        wait_all(env, 1)
        list_time = time.time() - t0
        print("list posting to %d members:     %6.2f s" % (MEMBERS, list_time))

        t0 = time.time()
        rcpts = ["%s@%s" % (u, DOMAIN) for u in users()]
        transactions = 0
        with smtplib.SMTP("127.0.0.1", env.port, timeout=60) as s:
            s.ehlo("client.test")
            while rcpts:
                s.mail("poster@remote.test")
                taken = 0
                for r in list(rcpts):
                    code, _ = s.rcpt(r)
                    if code != 250:
                        break
                    taken += 1
                if taken == 0:
                    raise RuntimeError("no recipient taken")
                s.data(("From: poster@remote.test\r\nSubject: direct\r\n\r\n" + body).encode())
                rcpts = rcpts[taken:]
                transactions += 1
        wait_all(env, 2)
        print("one SMTP message to %d users:   %6.2f s (%d transaction(s))"
              % (MEMBERS, time.time() - t0, transactions))
    finally:
        env.close()
        shutil.rmtree(hosts, ignore_errors=True)


if __name__ == "__main__":
    main()
