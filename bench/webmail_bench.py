#!/usr/bin/env python3
"""Benchmark of the webmail (mailpane.so in webhostd) against Roundcube 1.6
with Dovecot 2.3 (Debian's roundcube, dovecot-imapd, php8.2-fpm and
nginx-light, each from a work folder of its own with its own settings), on
the same machine in the same run, with the same INBOX of N messages
(10,000 unless told) and the same page size (20 rows).

Our side: the receiver (on port 25, where the webmail sends), the
deliverers and webhostd by the launcher, a real slapd and account cache
(the setting of tests/mailpane/test_write.py, in a network and mount
namespace of the bench's own); the N messages go through the receiver and
the deliverers into alice's INBOX.  The peer:
Dovecot's Maildir of the user bench, the same N messages in the same
arrival order, written as Maildir files (Debian's dovecot-imapd brings no
LMTP service, and one dovecot-lda process per message would take longer
than the rest of the run).

Chromium (puppeteer-core) times, in interleaved rounds, from the login
form's submit to the first rows of the list, and from the click on the
newest message to its body; the figures are medians, with the time ratio
ours/peer.  Then, through HTTP as each side's pages send them (our
forms; Roundcube's script requests with its request token): a delete of
the 20 messages of the first page into the Trash, a move of 20 to a
folder and a From search that matches nothing (medians, ratio).  Then a
send to bob with a 1 MB attachment, in interleaved rounds, each side as
its compose page does it (ours: the compose page, the attachment upload,
the send form; Roundcube: compose, its upload request, its send form,
keeping no copy, as ours keeps none), both through the same receiver on
port 25: the upload, the send from submit to the success page and to the
message in bob's INBOX (medians, ratio).  Last the peak RSS of webhostd
and of the peer's processes (php-fpm workers, nginx, dovecot).
Figures only; nothing fails.

    bench/webmail_bench.py [BUILD] [N]        (BUILD defaults to ./build)
"""
import email
import email.policy
import http.cookiejar
import json
import os
import re
import shutil
import signal
import smtplib
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from web_bench import peak_rss  # noqa: E402
ROUNDS = 7
PAGE = 20
ATTACH = os.urandom(1 << 20)


def message(n):
    return ("From: Sender %d <s%d@example.test>\r\nTo: alice@example.test\r\n"
            "Subject: Test message %d\r\nDate: Thu, 17 Dec 2026 09:%02d:%02d +0900\r\n"
            "Message-ID: <%d.bench@example.test>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=US-ASCII\r\n\r\nBody of message %d.\r\n"
            % (n % 97, n % 97, n, (n // 60) % 60, n % 60, n, n))


def pids_named(name):
    out = subprocess.run(["pgrep", "-x", name], capture_output=True, text=True).stdout.split()
    return [int(p) for p in out]


# --- the peer ------------------------------------------------------------

class Peer:
    """dovecot + php-fpm + nginx + roundcube from a work folder."""

    def __init__(self, work, count, port_of):
        self.d = d = os.path.join(work, "rc")
        self.procs = []
        self.imap, self.web = port_of(), port_of()
        for sub in ("rc", "rctmp", "rclog", "ngx", "state", "home/bench/Maildir/cur", "home/bench/Maildir/new",
                    "home/bench/Maildir/tmp"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        os.chmod(work, 0o755)
        os.chmod(d, 0o755)
        with open(os.path.join(d, "dovecot.conf"), "w") as f:
            f.write("""base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
mail_location = maildir:~/Maildir
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/users
}}
userdb {{
  driver = passwd-file
  args = username_format=%u {d}/users
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
""".format(d=d, imap=self.imap))
        with open(os.path.join(d, "users"), "w") as f:
            f.write("bench:{PLAIN}benchpw:65534:65534::%s/home/bench\n" % d)
        now = int(time.time())
        cur = os.path.join(d, "home/bench/Maildir/cur")
        for n in range(1, count + 1):
            with open(os.path.join(cur, "%d.M%dP1.bench:2," % (now - count + n, n)), "w") as f:
                f.write(message(n).replace("\r\n", "\n"))
            os.utime(os.path.join(cur, "%d.M%dP1.bench:2," % (now - count + n, n)), (now - count + n,) * 2)
        for box in (".Trash", ".bench"):
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(d, "home/bench/Maildir", box, sub))
        with open(os.path.join(d, "home/bench/Maildir/subscriptions"), "w") as f:
            f.write("Trash\nbench\n")
        subprocess.run(["chown", "-R", "65534:65534", os.path.join(d, "home")], check=True)
        for name in ("defaults.inc.php", "mimetypes.php"):
            os.symlink("/etc/roundcube/" + name, os.path.join(d, "rc", name))
        with open(os.path.join(d, "rc/config.inc.php"), "w") as f:
            f.write("""<?php
$config = [];
$config['db_dsnw'] = 'sqlite:///{d}/rc/roundcube.db?mode=0640';
$config['imap_host'] = 'localhost:{imap}';
$config['smtp_host'] = '127.0.0.1:25';
$config['smtp_user'] = '';
$config['smtp_pass'] = '';
$config['mail_domain'] = 'example.test';
$config['des_key'] = '{key}';
$config['temp_dir'] = '{d}/rctmp/';
$config['log_dir'] = '{d}/rclog/';
$config['plugins'] = [];
$config['skin'] = 'elastic';
$config['enable_spellcheck'] = false;
$config['mail_pagesize'] = {page};
$config['message_sort_col'] = '';
$config['message_sort_order'] = 'DESC';
""".format(d=d, imap=self.imap, key=os.urandom(12).hex(), page=PAGE))
        subprocess.run(["chown", "www-data:www-data", os.path.join(d, "rc"), os.path.join(d, "rctmp"),
                        os.path.join(d, "rclog")], check=True)
        with open(os.path.join(d, "php-fpm.conf"), "w") as f:
            f.write("""[global]
pid = {d}/php-fpm.pid
error_log = {d}/php-fpm.log
daemonize = no
[rc]
user = www-data
group = www-data
listen = {d}/php-fpm.sock
listen.mode = 0666
pm = static
pm.max_children = 4
env[ROUNDCUBE_CONFIG_DIR] = {d}/rc
php_admin_value[error_log] = {d}/php-error.log
""".format(d=d))
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write("""worker_processes 2;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  client_max_body_size 20m;
  client_body_temp_path {d}/ngx/body;
  fastcgi_temp_path {d}/ngx/fastcgi;
  proxy_temp_path {d}/ngx/proxy;
  scgi_temp_path {d}/ngx/scgi;
  uwsgi_temp_path {d}/ngx/uwsgi;
  server {{
    listen 127.0.0.1:{web};
    root /var/lib/roundcube/public_html;
    index index.php;
    location ~ \\.php$ {{
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
      fastcgi_pass unix:{d}/php-fpm.sock;
    }}
  }}
}}
""".format(d=d, web=self.web))
        for argv, log in ((["dovecot", "-F", "-c", d + "/dovecot.conf"], "dovecot.out"),
                          (["php-fpm8.2", "-F", "-y", d + "/php-fpm.conf"], "php-fpm.out"),
                          (["nginx", "-c", d + "/nginx.conf", "-p", d + "/", "-g", "daemon off;"], "nginx.out")):
            with open(os.path.join(d, log), "w") as out:
                self.procs.append(subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT))
        for _ in range(400):
            ok = subprocess.run(["curl", "-sf", "-o", "/dev/null", "http://127.0.0.1:%d/" % self.web]).returncode == 0
            if ok and subprocess.run(["curl", "-sf", "--user", "bench:benchpw", "imap://127.0.0.1:%d/" % self.imap,
                                      "-X", "NOOP"], capture_output=True).returncode == 0:
                break
            time.sleep(0.1)

    def pids(self):
        out = []
        for p in self.procs:
            out += [p.pid] + [int(x) for x in subprocess.run(["pgrep", "-P", str(p.pid)], capture_output=True,
                                                             text=True).stdout.split()]
        # dovecot's imap processes run below its master
        return sorted(set(out))

    def close(self):
        for p in self.procs:
            p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


class RoundcubeSession:
    """Roundcube's own requests, as its pages send them (login form, then
    the list, delete, move and search requests of its scripts)."""

    def __init__(self, base, user, password):
        self.base = base
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        page = self.opener.open(base + "/").read().decode()
        tok = re.search(r'name="_token" value="([^"]*)"', page).group(1)
        self.opener.open(base + "/?_task=login", urllib.parse.urlencode({
            "_token": tok, "_task": "login", "_action": "login", "_timezone": "UTC", "_url": "",
            "_user": user, "_pass": password}).encode()).read()
        page = self.opener.open(base + "/?_task=mail&_mbox=INBOX").read().decode()
        self.token = re.search(r'"request_token":"([^"]*)"', page).group(1)

    def call(self, query, fields=None):
        req = urllib.request.Request(self.base + "/?_task=mail&_remote=1&" + urllib.parse.urlencode(query),
                                     urllib.parse.urlencode(fields).encode() if fields is not None else None,
                                     {"X-Roundcube-Request": self.token})
        return self.opener.open(req).read().decode()

    def uids(self):
        listing = self.call({"_action": "list", "_mbox": "INBOX", "_page": "1"})
        return re.findall(r"add_message_row\((\d+)", listing)[:PAGE]

    def timed(self, query, fields=None):
        t0 = time.perf_counter()
        self.call(query, fields)
        return (time.perf_counter() - t0) * 1000

    def compose(self):
        """A new compose page: (its id, the identity of the From select,
        the form's token)."""
        page = self.opener.open(self.base + "/?_task=mail&_action=compose").read().decode()
        cid = re.search(r'"compose_id":"([^"]*)"', page).group(1)
        ident = re.search(r'<select name="_from"[^>]*>\s*<option value="(\d+)"', page).group(1)
        tok = re.search(r'name="_token" value="([^"]*)"', page).group(1)
        return cid, ident, tok

    def upload(self, cid, name, data):
        """The compose page's upload request: the new attachment's id."""
        b = "----rcbench%d" % time.time_ns()
        body = (('--%s\r\nContent-Disposition: form-data; name="_attachments[]"; filename="%s"\r\n'
                 'Content-Type: application/octet-stream\r\n\r\n' % (b, name)).encode() + data
                + ("\r\n--%s--\r\n" % b).encode())
        req = urllib.request.Request(self.base + "/?_task=mail&_action=upload&_remote=1&" + urllib.parse.urlencode(
            {"_id": cid, "_uploadid": "upload%d" % time.time_ns(), "_from": "compose"}), body,
            {"X-Roundcube-Request": self.token, "Content-Type": "multipart/form-data; boundary=" + b})
        return re.search(r"rcmfile\w+", self.opener.open(req).read().decode()).group(0)

    def send(self, cid, ident, tok, files, to, subject, text):
        """The compose form as its send button submits it (no copy kept):
        the reply page's text."""
        return self.opener.open(self.base + "/?_task=mail&_unlock=loading1&_framed=1", urllib.parse.urlencode({
            "_token": tok, "_task": "mail", "_action": "send", "_id": cid, "_attachments": ",".join(files),
            "_from": ident, "_to": to, "_cc": "", "_bcc": "", "_replyto": "", "_followupto": "",
            "_subject": subject, "_draft_saveid": "", "_draft": "", "_is_html": "0", "_framed": "1",
            "_priority": "0", "_store_target": "", "_editor_mode": "plain", "_message": text}).encode()).read().decode()


def peer_filing(peer):
    """delete 20, move 20 and a From search that matches nothing, through
    Roundcube's requests: ms lists."""
    rc = RoundcubeSession("http://127.0.0.1:%d" % peer.web, "bench", "benchpw")
    res = {"delete 20": [], "move 20": [], "From search": []}
    for _ in range(ROUNDS):
        uids = ",".join(rc.uids())
        # its pages delete into the Trash by moving there
        res["delete 20"].append(rc.timed({"_action": "move"}, {"_uid": uids, "_mbox": "INBOX",
                                                              "_target_mbox": "Trash"}))
        uids = ",".join(rc.uids())
        res["move 20"].append(rc.timed({"_action": "move"}, {"_uid": uids, "_mbox": "INBOX",
                                                            "_target_mbox": "bench"}))
        res["From search"].append(rc.timed({"_action": "search", "_q": "nobody.matches", "_headers": "from",
                                            "_mbox": "INBOX", "_scope": "base", "_filter": "ALL"}))
    return res


def sent_in(mp, before, t0):
    """ms from t0 until bob's INBOX holds one more message."""
    while mp.E.count("bob") <= before:
        if time.perf_counter() - t0 > 300:
            raise AssertionError("no message for bob after 300 s")
        time.sleep(0.002)
    return (time.perf_counter() - t0) * 1000


def send_ours(mp, a, r):
    """Our compose page, the attachment upload and the send form as the
    page submits them: ms of upload, of the send to its success page and
    to the message in bob's INBOX."""
    editid, _ = a.new_draft()
    t0 = time.perf_counter()
    _, body = a.upload([("type", "send"), ("editid", editid), ("addattc", "1"), ("to", "bob@example.test")],
                       [(b"bench.bin", "application/octet-stream", ATTACH)])
    upload = (time.perf_counter() - t0) * 1000
    assert b"bench.bin" in body, body[:500]
    before = mp.E.count("bob")
    t0 = time.perf_counter()
    _, body = a.post([("type", "send"), ("editid", editid), ("smtp", "1"), ("to", "bob@example.test"), ("cc", ""),
                      ("sub", "bench send ours %d" % r), ("body", "The file of round %d.\r\n" % r)], timeout=300)
    page = (time.perf_counter() - t0) * 1000
    assert mp.sj("メール送信が完了しました") in body, body[-500:]
    return upload, page, sent_in(mp, before, t0)


def send_peer(mp, rc, r):
    """The same through Roundcube's compose page, upload and send form."""
    cid, ident, tok = rc.compose()
    t0 = time.perf_counter()
    fid = rc.upload(cid, "bench.bin", ATTACH)
    upload = (time.perf_counter() - t0) * 1000
    before = mp.E.count("bob")
    t0 = time.perf_counter()
    page = rc.send(cid, ident, tok, [fid], "bob@example.test", "bench send peer %d" % r,
                   "The file of round %d.\n" % r)
    took = (time.perf_counter() - t0) * 1000
    assert "sent_successfully" in page, page[-800:]
    return upload, took, sent_in(mp, before, t0)


def check_sent(mp):
    """Every message of the sends whole in bob's INBOX: (count, intact)."""
    n = intact = 0
    for text in mp.E.messages("bob").values():
        m = email.message_from_bytes(text, policy=email.policy.default)
        if not (m["Subject"] or "").startswith("bench send"):
            continue
        n += 1
        intact += any(p.get_filename() == "bench.bin" and p.get_payload(decode=True) == ATTACH
                      for p in m.iter_attachments())
    return n, intact


# --- our side ------------------------------------------------------------

def fill_ours(mp, count):
    """count messages through the receiver, in order, four connections at a
    time over consecutive ranges (the deliverers decide the final order of
    neighbours, as for any mail)."""
    before = mp.E.count("alice")
    step = 50

    def send(first, last):
        for a in range(first, last, step):
            with smtplib.SMTP("127.0.0.1", mp.E.port, timeout=120) as s:
                for n in range(a, min(a + step, last)):
                    s.sendmail("s@example.test", ["alice@example.test"], message(n).encode())
    t0 = time.time()
    # arrival order: one sender keeps it
    send(1, count + 1)
    mp.E.wait(lambda: mp.E.count("alice") >= before + count, timeout=3600, what="the bench messages")
    return time.time() - t0


def http_ms(a, fields):
    t0 = time.perf_counter()
    a.post(fields, timeout=600)
    return (time.perf_counter() - t0) * 1000


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    if os.environ.get("VALMORA_WM_BENCH_NS") != "1":
        os.execvpe("unshare", ["unshare", "-n", "-m", "/usr/bin/python3", os.path.abspath(__file__), build,
                               str(count)], dict(os.environ, VALMORA_WM_BENCH_NS="1"))
    node = os.path.join(build, "tests/web/node/node_modules")
    if not os.path.isdir(os.path.join(node, "puppeteer-core")):
        print("no puppeteer-core below %s (ctest -R browser_node makes it)" % node)
        return
    if not os.path.exists("/usr/share/roundcube") and not os.path.exists("/var/lib/roundcube/public_html"):
        print("roundcube is not installed (scripts/install-deps.sh installs it)")
        return
    find = lambda *p: os.path.join(build, *p)  # noqa: E731
    sys.argv[1:] = [find("smtpd/smtp-inboundd"), find("smtpd/deliver/mq-deliverd"),
                    find("platform/launcher/svc-launcher"), find("platform/mcmd/valmora-mcmd"),
                    find("tests/inbound/pwform"), find("smtpd/local/tests/mailmod_test.so"),
                    find("webhostd/webhostd"), find("webmod/mailpane/mailpane.so"), node]
    sys.path.insert(0, os.path.join(SRC, "tests/mailpane"))
    import test_write as mp  # takes the programs from sys.argv
    from web_env import free_port
    work = tempfile.mkdtemp(prefix="valmora-wmbench.")
    peer = None
    mp.setUpModule()
    try:
        took = fill_ours(mp, count)
        print("ours: %d messages through the receiver and the deliverers in %.0f s" % (count, took))
        t0 = time.time()
        peer = Peer(work, count, free_port)
        print("peer: %d messages in the Maildir, Roundcube/Dovecot up in %.0f s" % (count, time.time() - t0))
        env = dict(os.environ, NODE_PATH=node, ROUNDS=str(ROUNDS), SIDES=json.dumps([
            {"name": "ours", "url": "http://%s:%d/webmail/" % (mp.HOST, mp.E.http), "user": "alice@example.test",
             "pass": mp.PASSWORD, "kind": "ours"},
            {"name": "peer", "url": "http://127.0.0.1:%d/" % peer.web, "user": "bench", "pass": "benchpw",
             "kind": "roundcube"}]), HOST=mp.HOST)
        r = subprocess.run(["node", os.path.join(HERE, "webmail_bench.js")], env=env, capture_output=True,
                           text=True, timeout=3600)
        times = {}
        for line in r.stdout.splitlines():
            m = re.match(r"(\w+) (\w+) ([\d.]+)$", line)
            if m:
                times.setdefault((m.group(1), m.group(2)), []).append(float(m.group(3)))
        if r.returncode != 0:
            print("browser run: %s" % (r.stdout + r.stderr)[-1500:])
        print("\n%d rounds, interleaved, medians in ms (Chromium):" % ROUNDS)
        print("%-22s | %9s | %9s | %6s" % ("", "ours", "peer", "ratio"))
        for what, label in (("login", "login to first rows"), ("open", "click to message body")):
            o, p = times.get(("ours", what)), times.get(("peer", what))
            if o and p:
                mo, mpeer = statistics.median(o), statistics.median(p)
                print("%-22s | %9.0f | %9.0f | %6.2f" % (label, mo, mpeer, mo / mpeer))
            else:
                print("%-22s | %9s | %9s |" % (label, "%.0f" % statistics.median(o) if o else "-",
                                                "%.0f" % statistics.median(p) if p else "-"))
        # our filing pages through HTTP (the session's own list page first)
        a = mp.Session("alice")
        a.post([("type", "mngfolder"), ("create", "1"), ("newfid", "bench")])
        res = {"delete 20": [], "move 20": [], "From search": []}
        for _ in range(ROUNDS):
            _, body = a.get("type=summary&read=&fid=INBOX", timeout=600)
            uids = re.findall(rb'class="row" data-uid="(\d+)"', body)[:PAGE]
            marks = [("markuid", u.decode()) for u in uids]
            res["delete 20"].append(http_ms(a, [("type", "summary"), ("dele", "1"), ("fid", "INBOX")] + marks))
            _, body = a.get("type=summary&read=&fid=INBOX", timeout=600)
            uids = re.findall(rb'class="row" data-uid="(\d+)"', body)[:PAGE]
            marks = [("markuid", u.decode()) for u in uids]
            res["move 20"].append(http_ms(a, [("type", "copy"), ("exec", "1"), ("move", "1"), ("fid", "INBOX"),
                                              ("dstfid", "bench")] + marks))
            res["From search"].append(http_ms(a, [("type", "summary"), ("searchexec", "1"), ("fid", "INBOX"),
                                                  ("sc-from", "nobody.matches")]))
        try:
            theirs = peer_filing(peer)
        except Exception as e:  # noqa: BLE001  (a figure missing, never a failure)
            print("peer's filing requests: %r" % e)
            theirs = {}
        print("\nfiling through HTTP on the first page, medians of %d (ms):" % ROUNDS)
        print("%-22s | %9s | %9s | %6s" % ("", "ours", "peer", "ratio"))
        for k, v in res.items():
            o = statistics.median(v)
            if theirs.get(k):
                p = statistics.median(theirs[k])
                print("%-22s | %9.1f | %9.1f | %6.2f" % (k, o, p, o / p))
            else:
                print("%-22s | %9.1f | %9s |" % (k, o, "-"))
        def ours_n(box):
            return len(os.listdir(os.path.join(mp.E.userdir("alice"), box, "#msg")))

        def peer_n(box):
            path = os.path.join(peer.d, "home/bench/Maildir", box)
            return sum(len(os.listdir(os.path.join(path, sub))) for sub in ("cur", "new"))
        print("afterwards (messages): ours INBOX %d, Trash %d, folder %d | peer INBOX %d, Trash %d, folder %d"
              % (ours_n("INBOX"), ours_n("Trash"), ours_n("bench"), peer_n(""), peer_n(".Trash"), peer_n(".bench")))
        web = lambda: sorted(set(int(p) for p in re.findall(r"webhostd\[(\d+)\]", mp.E.log())))  # noqa: E731
        before_send = peak_rss(web())
        # the sends, interleaved: alice's session on our side, bench's on the peer
        sends = {"ours": [], "peer": []}
        try:
            rc = RoundcubeSession("http://127.0.0.1:%d" % peer.web, "bench", "benchpw")
        except Exception as e:  # noqa: BLE001
            print("peer's login for the sends: %r" % e)
            rc = None
        for r in range(ROUNDS):
            sends["ours"].append(send_ours(mp, a, r))
            if rc:
                try:
                    sends["peer"].append(send_peer(mp, rc, r))
                except Exception as e:  # noqa: BLE001
                    print("peer's send: %r" % e)
                    rc = None
        print("\nsend to bob with a 1 MB attachment, same receiver, medians of %d (ms):" % ROUNDS)
        print("%-22s | %9s | %9s | %6s" % ("", "ours", "peer", "ratio"))
        for i, k in enumerate(("attachment upload", "submit to success page", "submit to bob's INBOX")):
            o = statistics.median(x[i] for x in sends["ours"])
            if sends["peer"]:
                p = statistics.median(x[i] for x in sends["peer"])
                print("%-22s | %9.1f | %9.1f | %6.2f" % (k, o, p, o / p))
            else:
                print("%-22s | %9.1f | %9s |" % (k, o, "-"))
        print("bob's INBOX: %d of the sends there, %d with the attachment byte for byte" % check_sent(mp))
        print("\npeak RSS: webhostd with mailpane %d KB (%d KB before the sends) | peer (php-fpm, nginx, dovecot) %d KB"
              % (peak_rss(web()), before_send, peak_rss(peer.pids() + pids_named("imap"))))
    finally:
        if peer:
            peer.close()
        mp.tearDownModule()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
