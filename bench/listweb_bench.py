#!/usr/bin/env python3
"""Benchmark of the list archive page of listweb.so: page 1 (20 rows) of a
10,000-message archive served by webhostd, against the same 10,000
messages made into a static archive by MHonArc (Debian's mhonarc,
"-idxsize 20 -multipg -reverse") whose first index page nginx-light serves
as a file.

Starts a throwaway directory (the sample directory, sample-ml kept on this
host and browsable) and webhostd under the service launcher with
listweb.so and its templates; fills the archive of sample-ml with 10,000
messages and that of a second list with 100 (message files and index as
the list engine writes them), and gives MHonArc the same 10,000 messages
as one mbox.  For 1, 8 and 32 clients ab (no keep-alive) runs once
against each, interleaved, webhostd first; it prints requests per second,
the 99th percentile and the ratio; then, with one client, the median time
of page 1 at 100 and at 10,000 messages, and where the page's time goes
(the bare request frame, the directory lookup each request makes, the
archive's index and header blocks; log level 10).
Figures only; nothing fails.

    bench/listweb_bench.py [BUILD]        (BUILD defaults to ./build)
"""
import base64
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SRC, "tests/web"))
import web_bench  # noqa: E402
import webrt_page_bench  # noqa: E402
from web_env import HOST, WebEnv, free_port  # noqa: E402

BIG, SMALL, COUNT = 10000, 100, 1000


def message(n):
    subject = "=?ISO-2022-JP?B?%s?=" % base64.b64encode("会議の議事録".encode("iso2022_jp")).decode()
    head = ("From: User %d <user%d@example.test>\r\nTo: sample-ml@example.test\r\n"
            "Subject: [sample-ml:%d] %s %d\r\nDate: Thu, 17 Dec 2026 09:%02d:%02d +0900\r\n"
            "Message-Id: <%d@example.test>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=ISO-2022-JP\r\n\r\n"
            % (n % 97, n % 97, n, subject, n, (n // 60) % 60, n % 60, n))
    body = "posting %d\r\n" % n + "line of the message body\r\n" * 20
    return head.encode(), body.encode()


def fill(folder, count):
    """#msg/<uid> and #mix as the list engine leaves them."""
    os.makedirs(os.path.join(folder, "#msg"), exist_ok=True)
    recs = [struct.pack("=4I", count + 1, int(time.time()), count + 1, 0)]
    for n in range(1, count + 1):
        head, body = message(n)
        with open(os.path.join(folder, "#msg", str(n)), "wb") as f:
            f.write(head + body)
        recs.append(struct.pack("=4I", n, 0, len(head), len(head) + len(body)))
    with open(os.path.join(folder, "#mix"), "wb") as f:
        f.write(b"".join(recs))


def mhonarc(work, count):
    mbox = os.path.join(work, "mbox")
    with open(mbox, "wb") as f:
        for n in range(1, count + 1):
            head, body = message(n)
            f.write(b"From user@example.test Thu Dec 17 09:00:00 2026\n")
            f.write((head + body).replace(b"\r\n", b"\n").replace(b"\nFrom ", b"\n>From "))
            f.write(b"\n")
    out = os.path.join(work, "mhonarc")
    os.makedirs(out)
    t0 = time.time()
    subprocess.run(["mhonarc", "-quiet", "-outdir", out, "-idxsize", "20", "-multipg", "-reverse", mbox],
                   check=True, stdout=subprocess.DEVNULL)
    print("MHonArc: %d messages made into a static archive in %.1f s" % (count, time.time() - t0))
    with open(os.path.join(out, "maillist.html"), "rb") as f:
        return f.read()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    env = WebEnv(os.path.join(build, "webhostd/webhostd"),
                 os.path.join(build, "platform/launcher/svc-launcher"))
    work = tempfile.mkdtemp(prefix="valmora-mhonarc.")
    nginx = None
    try:
        env.set_http(loglevel=10)
        cert = env.make_certificate()
        entry = ("dn: uid=%s,ou=Group,ou=example.test,@BASEDN@\nobjectClass: uidObject\n"
                 "objectClass: organizationalRole\nobjectClass: inetLocalMailRecipient\n"
                 "objectClass: postwickServerAlias\nuid: %s\ncn: ml\npwkOwner: alice@example.test\n"
                 "mailHost: %s\npwkExpire: 0\npwkMlLogRead: 1\npwkNotice: command\n"
                 "pwkMember: /opt/valmora/mail/listproc/listproc.so %s\n")
        env.ldapmodify("dn: uid=sample-ml,ou=Group,ou=example.test,@BASEDN@\nchangetype: modify\n"
                       "replace: mailHost\nmailHost: %s\n" % HOST)
        env.ldapadd(entry % ("small-ml", "small-ml", HOST, "small-ml"))
        root = os.path.join(env.docroot, "listweb")
        os.makedirs(root)
        shutil.copy(os.path.join(build, "webmod/listweb/listweb.so"), root)
        for d in ("html", "chtml", "hdml"):
            shutil.copytree(os.path.join(SRC, "webmod/listweb", d), os.path.join(env.docroot, "listweb." + d))
        box = env.path("home/mail/#listbox/example.test")
        fill(os.path.join(box, "sample-ml/INBOX"), BIG)
        fill(os.path.join(box, "small-ml/INBOX"), SMALL)
        web_bench.PAGE = mhonarc(work, BIG)
        env.start(servers=("webhostd",), cgi=False)
        base = "http://127.0.0.1:%d/listweb/listweb.so?type=summary&read=&sid=1" % env.ports["http"]
        url = base + "&name=sample-ml@example.test&fid=sample-ml"
        small = base + "&name=small-ml@example.test&fid=small-ml"
        page = subprocess.run(["curl", "-s", url], capture_output=True).stdout
        print("listweb page 1 of %d messages: %d bytes, %d rows | MHonArc's first index page: %d bytes"
              % (BIG, len(page), page.count(b'class="row"'), len(web_bench.PAGE)))
        nport, nsport = free_port(), free_port()
        nginx = web_bench.start_nginx(work, cert, nport, nsport)
        print("%7s | %12s %7s | %12s %7s | %6s" % ("clients", "webhostd r/s", "p99 ms", "nginx r/s",
                                                   "p99 ms", "ratio"))
        for clients in (1, 8, 32):
            w = web_bench.ab(url, clients, COUNT)
            n = web_bench.ab("http://127.0.0.1:%d/page.html" % nport, clients, COUNT)
            if w[0] is None or n[0] is None:
                print("%7d | ab failed: %s" % (clients, (w if w[0] is None else n)[2][-300:]))
                continue
            print("%7d | %12.0f %7d | %12.0f %7d | %5.1f%%" % (clients, w[0], w[1], n[0], n[1],
                                                                100.0 * w[0] / n[0]))
        print("\none client, median of 50 requests of page 1 (20 rows):")
        t_small = webrt_page_bench.median_ms(small, 50)
        t_big = webrt_page_bench.median_ms(url, 50)
        print("%6d messages: %.2f ms\n%6d messages: %.2f ms (%.2fx)" % (SMALL, t_small, BIG, t_big,
                                                                      t_big / t_small))
        # where the time goes: the same request frame without the directory
        # (type=init), with the directory lookup but a tiny page (frame4),
        # and the whole list page
        bare = "http://127.0.0.1:%d/listweb/listweb.so?type=init" % env.ports["http"]
        looked = base.replace("type=summary&read=&sid=1", "type=frame4") + "&name=sample-ml@example.test"
        t_bare = webrt_page_bench.median_ms(bare, 50)
        t_dir = webrt_page_bench.median_ms(looked, 50)
        print("request frame and a small template: %.2f ms; + directory lookup: %.2f ms; "
              "+ archive index and 20 header blocks: %.2f ms" % (t_bare, t_dir, t_big))
        t_search = webrt_page_bench.median_ms(
            url.replace("read=", "searchexec=") + "&sc-subject=zzz", 5)
        print("a header search over all %d messages (reads every header block): %.1f ms" % (BIG, t_search))
    finally:
        if nginx is not None:
            nginx.send_signal(signal.SIGQUIT)
            try:
                nginx.wait(10)
            except subprocess.TimeoutExpired:
                nginx.kill()
        env.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
