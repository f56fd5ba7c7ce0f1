"""End-to-end tests of the list archive module listweb.so: postings to the
list sample-ml go through the real receiver, deliverer and list engine
(smtp-inboundd, mq-deliverd, listproc.so) into the list's archive, which
webhostd (all started by the launcher against a real slapd and account
cache) shows through listweb.so to raw sockets, a phone's user agent and
Chromium (puppeteer-core).  Runs in its own network and mount namespaces
(unshare -n -m), where a hosts file names this host store1.example.test.

    test_listweb.py INBOUNDD DELIVERD LAUNCHER MCMD PWFORM TESTMOD WEBHOSTD LISTPROC LISTWEB.SO NODE-PREFIX
"""
import base64
import binascii
import fcntl
import hashlib
import html
import os
import quopri
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SRC, "tests/local"))
sys.path.insert(0, os.path.join(SRC, "tests/web"))
from local_env import DOMAIN, LocalEnv, namespace_setup  # noqa: E402
from web_env import free_port, request  # noqa: E402

INBOUNDD, DELIVERD, LAUNCHER, MCMD, PWFORM, TESTMOD, WEBHOSTD, LISTPROC, LISTWEB, NODE_PREFIX = sys.argv[1:11]
del sys.argv[1:11]
HOST = "store1.example.test"
LIST = "sample-ml"
MOD = "/listweb/listweb.so"
E = None
HOSTS_DIR = None
STORE2 = None       # the second server: (root, launcher process)
POSTINGS = 45
ATTACHMENT = bytes(random.Random(31).randrange(256) for _ in range(5000))
QP_TEXT = b"a,b=c\r\n" + "日本語".encode("cp932") + b"\r\n" + b"x" * 1500 + b"\r\n"
UU_DATA = bytes(range(256)) * 3
SUBJECT_JP = "会議の日程"
INNER_JP = "転送された議事録"
BODY_JP = "明日の会議は本館で行います"
CONSOLE_INIT = ("cmd=on on on on on on on on on on\r\nsubject=edit\r\nsubjectf=[%M:%S]\r\n"
                "vstrml=grant\r\nvstrc=grant\r\nprecedence=list\r\njournal=1000\r\ntime=13:00\r\n"
                "replyedit=add\r\nreplyto=\r\ndefstatus=1\r\nconfirm=0\r\nmaxsummary=500\r\n"
                "maxmsgsize=0\r\n")


def jis(text):
    return text.encode("iso2022_jp")


def encoded_word(text):
    return "=?ISO-2022-JP?B?%s?=" % base64.b64encode(jis(text)).decode()


def wrap64(data):
    b = base64.b64encode(data).decode()
    return "\r\n".join(b[i:i + 76] for i in range(0, len(b), 76))


def uuencode(data):
    lines = ["begin 644 u.bin"]
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i:i + 45]).decode().rstrip("\n"))
    return lines + ["`", "end"]


def qp(data):
    return quopri.encodestring(data.replace(b"\r\n", b"\n")).decode().replace("\n", "\r\n")


SPECIAL = [
    # Japanese subject, ISO-2022-JP text with a link
    ("jp", ["From: " + encoded_word("山田") + " <alice@example.test>", "To: " + LIST + "@example.test",
            "Subject: " + encoded_word(SUBJECT_JP), "Date: Thu, 17 Dec 2026 09:00:00 +0900",
            "MIME-Version: 1.0", "Content-Type: text/plain; charset=ISO-2022-JP"],
     jis(BODY_JP + " https://example.test/plan?x=1 を見て下さい。\r\n").decode("latin-1")),
    # base64 with an RFC 2231 Japanese name, quoted-printable, uuencode, 8bit EUC-JP
    ("att", ["From: alice@example.test", "To: " + LIST + "@example.test", "Subject: attachments",
             "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"=_b1\""],
     "\r\n".join([
         "--=_b1", "Content-Type: text/plain; charset=ISO-2022-JP", "", jis("資料です。").decode("latin-1"),
         "--=_b1", "Content-Type: application/octet-stream",
         "Content-Disposition: attachment;",
         " filename*0*=iso-2022-jp''" + urllib.parse.quote(jis("資料"), safe="") + ";",
         " filename*1*=.bin",
         "Content-Transfer-Encoding: base64", "", wrap64(ATTACHMENT),
         "--=_b1", "Content-Type: application/x-csv; name=\"table.csv\"",
         "Content-Transfer-Encoding: quoted-printable", "", qp(QP_TEXT),
         "--=_b1", "Content-Type: application/octet-stream; name=\"u.bin\"",
         "Content-Transfer-Encoding: x-uuencode", ""] + uuencode(UU_DATA) + [
         "--=_b1", "Content-Type: text/plain; charset=EUC-JP", "Content-Transfer-Encoding: 8bit", "",
         "八ビットの部分".encode("euc_jp").decode("latin-1"),
         "--=_b1--", ""])),
    # a forwarded message inside a multipart
    ("fwd", ["From: alice@example.test", "Subject: Fwd: minutes", "MIME-Version: 1.0",
             "Content-Type: multipart/mixed; boundary=fw"],
     "\r\n".join(["--fw", "Content-Type: text/plain", "", "see below", "--fw",
                  "Content-Type: message/rfc822", "", "From: saburo@example.test",
                  "Subject: " + encoded_word(INNER_JP), "Content-Type: text/plain", "", "inner body", "--fw--", ""])),
    # a message that is only an enclosed message
    ("only", ["From: alice@example.test", "Subject: only enclosed", "MIME-Version: 1.0",
              "Content-Type: message/rfc822"],
     "\r\n".join(["From: shiro@example.test", "Subject: the inner one", "", "inner only body", ""])),
    # markup that must stay text
    ("xss", ["From: alice@example.test", "Subject: <script>window.__injected=1</script>",
             "Content-Type: text/plain"],
     "<img src=x onerror=\"window.__injected=1\"><script>window.__injected=1</script>\r\n"),
    # a boundary and a name in RFC 2231's extended form
    ("ext", ["From: alice@example.test", "Subject: extended parameters", "MIME-Version: 1.0",
             "Content-Type: multipart/mixed; boundary*=us-ascii''B1"],
     "\r\n".join(["--B1", "Content-Type: text/plain", "", "body of the extended forms",
                   "--B1", "Content-Type: application/octet-stream; name*=shift_jis''%93%FA.bin",
                   "Content-Transfer-Encoding: base64", "", "eHl6", "--B1--", ""])),
    # multipart/related
    ("rel", ["From: alice@example.test", "Subject: related", "MIME-Version: 1.0",
             "Content-Type: multipart/related; boundary=rl"],
     "\r\n".join(["--rl", "Content-Type: text/html", "", "<img src=cid:x>", "--rl", "Content-Type: image/gif",
                  "Content-ID: <x>", "Content-Transfer-Encoding: base64", "", "R0lGODlh", "--rl--", ""])),
]


def box(*rest):
    return os.path.join(E.root, "home/mail/#listbox", DOMAIN, LIST, *rest)


def ctl(*rest):
    return os.path.join(E.root, "home/mail/#mlcontrol", DOMAIN, LIST, *rest)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def make_list():
    """sample-ml (in the sample directory, browsable, kept here) as the list
    tools make it: control folder, archive, and its aliases in the cache."""
    for d in (ctl("msg"), ctl("jnl"), box("INBOX", "#msg")):
        os.makedirs(d, exist_ok=True)
    write(ctl("init"), CONSOLE_INIT)
    write(ctl("member"), "alice@%s ON \r\n" % DOMAIN)
    write(ctl("active"), "alice@%s\r\n" % DOMAIN)
    for f in ("digest", "grant", "subscribe", "status", "dgtstat", "confirm"):
        write(ctl(f), "")
    write(box("INBOX", "#mix"), struct.pack("=4I", 1, int(time.time()), 1, 0))
    module = "/opt/valmora/mail/listproc/listproc.so"
    E.add_alias(LIST, "%s %s" % (module, LIST), kind=2)
    E.add_alias(LIST + "-control", "%s %s /c" % (module, LIST), kind=2)


def list_entry(name, logread, host):
    return ("dn: uid=%s,ou=Group,ou=example.test,@BASEDN@\nchangetype: add\nobjectClass: uidObject\n"
            "objectClass: organizationalRole\nobjectClass: inetLocalMailRecipient\n"
            "objectClass: postwickServerAlias\nuid: %s\ncn: ml\npwkOwner: alice@example.test\n"
            "mailHost: %s\npwkExpire: 0\npwkMlLogRead: %d\npwkNotice: command\n"
            "pwkMember: /opt/valmora/mail/listproc/listproc.so %s\n" % (name, name, host, logread, name))


def mix():
    """Archive index records (uid, flags, hsize, size) read under the lock."""
    with open(box("INBOX", "#mix"), "rb") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        data = f.read()
    return [struct.unpack("=IIII", data[i:i + 16]) for i in range(0, len(data) - len(data) % 16, 16)]


def page_of(uid, per=20):
    """The list page (newest first) that shows the message."""
    uids = [r[0] for r in mix()[1:]]
    return (len(uids) - 1 - uids.index(uid)) // per + 1


def archived():
    return len(mix()) - 1


def uid_of(subject_part, newest=False):
    """The uid of the archived posting whose Subject line holds this text
    (the oldest such, or the newest)."""
    d = box("INBOX", "#msg")
    for n in sorted(os.listdir(d), key=lambda x: int(x) if x.isdigit() else 0, reverse=newest):
        with open(os.path.join(d, n), "rb") as f:
            head = f.read().split(b"\r\n\r\n", 1)[0]
        if re.search(rb"^Subject: .*" + re.escape(subject_part.encode()), head, re.M):
            return int(n)
    raise AssertionError("no posting with subject %r" % subject_part)


def setUpModule():
    global E, HOSTS_DIR
    HOSTS_DIR = namespace_setup()
    E = LocalEnv(INBOUNDD, DELIVERD, LAUNCHER, MCMD, PWFORM, TESTMOD)
    try:
        E.http, E.https = free_port(), free_port()
        E.ldapmodify("dn: ou=Http Config,@BASEDN@\nchangetype: modify\nreplace: pwkHttpPort\n"
                     "pwkHttpPort: %d\n-\nreplace: pwkHttpSport\npwkHttpSport: %d\n-\n"
                     "replace: pwkHttpLoglevel\npwkHttpLoglevel: 41\n" % (E.http, E.https))
        E.make_certificate()
        E.ldapmodify(list_entry("closed-ml", 0, HOST))
        E.ldapmodify(list_entry("remote-ml", 1, "store2.example.test"))
        E.ldapmodify(list_entry("nohost-ml", 1, HOST).replace("mailHost: %s\n" % HOST, ""))
        root = os.path.join(E.root, "opt/valmora/mail/httpd-root")
        os.makedirs(os.path.join(root, "listweb"))
        shutil.copy(LISTWEB, os.path.join(root, "listweb/listweb.so"))
        for d in ("html", "chtml", "hdml"):
            shutil.copytree(os.path.join(SRC, "webmod/listweb", d), os.path.join(root, "listweb." + d))
        os.makedirs(os.path.join(E.root, "opt/valmora/mail/listproc"), exist_ok=True)
        shutil.copy(LISTPROC, os.path.join(E.root, "opt/valmora/mail/listproc/listproc.so"))
        for d in ("var/run", "home/mail/#tmp.wm"):
            os.makedirs(os.path.join(E.root, d), exist_ok=True)
        E.env["TZ"] = "Asia/Tokyo"
        E.add_user("alice")
        E.add_alias("postmaster", "alice")
        E.mcmd("mailaliasmladd", ["-u", "none-ml@example.test", "-h", HOST, "-c",
                                  "/opt/valmora/mail/testmod/testmod.so none-ml", "-o", "alice@example.test",
                                  "-t", "2", "-e", "0"])
        make_list()
        os.umask(0o022)
        E.start(web=(WEBHOSTD, E.http, E.https))
        E.wait(lambda: "num=708: webhostd service started" in E.log(), what="webhostd")
        for _, headers, body in SPECIAL:
            E.send("alice@example.test", [LIST + "@example.test"], body, headers)
        for i in range(POSTINGS - len(SPECIAL)):
            E.send("alice@example.test", [LIST + "@example.test"], "posting number %d\r\n" % i,
                   ["From: Alice <alice@example.test>", "Subject: plain posting %02d" % i])
        E.wait(lambda: archived() == POSTINGS, timeout=120, what="archived postings")
        start_store2()
    except BaseException:
        stop_store2()
        E.close()
        raise


def start_store2():
    """store2.example.test (127.0.0.2): a second webhostd on the same ports
    against the same directory, with its own root, host name and the
    archive of remote-ml."""
    global STORE2
    STORE2 = start_server("store2", "127.0.0.2", "store2.example.test", E.http, E.https)


MIX_WRITTEN = {}   # the index of remote-ml as start_server wrote it, by server


def start_server(name, address, host, http, https):
    """A webhostd with its own root E.root/<name> and launcher on address,
    against the same directory, named host; the archive of remote-ml in
    it.  (root, launcher process)."""
    root = os.path.join(E.root, name)
    for d in ("home/mail/#tmp.wm", "home/mail/#listbox/example.test/remote-ml/INBOX/#msg"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    msg = (b"From: bob@example.test\r\nSubject: kept on store2\r\nDate: Thu, 17 Dec 2026 09:00:00 +0900\r\n"
           b"Message-Id: <kept@example.test>\r\n\r\nremote body\r\n")
    write(os.path.join(root, "home/mail/#listbox/example.test/remote-ml/INBOX/#msg/1"), msg)
    MIX_WRITTEN[name] = (struct.pack("=4I", 2, int(time.time()), 2, 0)
                         + struct.pack("=4I", 1, 0, msg.index(b"\r\n\r\n") + 4, len(msg)))
    write(os.path.join(root, "home/mail/#listbox/example.test/remote-ml/INBOX/#mix"), MIX_WRITTEN[name])
    return E.start_web_server(name, address, host, WEBHOSTD, http, https)


def stop_server(server):
    E.stop_web_server(server)


def stop_store2():
    stop_server(STORE2)


def tearDownModule():
    stop_store2()
    E.close()
    subprocess.run(["umount", "/etc/hosts"])
    shutil.rmtree(HOSTS_DIR, ignore_errors=True)


def raw(target, method="GET", headers="", body=b"", ctype="application/x-www-form-urlencoded"):
    if method == "POST" and "?" not in target:
        target += "?post"       # webhostd sends the bare module path to the login page
    head = "%s %s HTTP/1.0\r\nHost: %s\r\n%s" % (method, target, HOST, headers)
    if method == "POST":
        head += "Content-Type: %s\r\nContent-Length: %d\r\n" % (ctype, len(body))
    return request(E.http, head.encode("latin-1") + b"\r\n" + body, timeout=60)


def follow(url):
    """GET of an absolute URL as a browser would: the host name through the
    hosts file, the scheme's default port when none is named."""
    u = urllib.parse.urlsplit(url)
    port = u.port or (443 if u.scheme == "https" else 80)
    path = u.path + ("?" + u.query if u.query else "")
    return split(request(port, ("GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Mozilla/5.0\r\n\r\n"
                                % (path, u.netloc)).encode(), tls=u.scheme == "https",
                         host=socket.gethostbyname(u.hostname), timeout=60))


def split(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def get(query, agent="Mozilla/5.0"):
    return split(raw(MOD + "?" + query, headers="User-Agent: %s\r\n" % agent))


def sjis(text):
    return text.encode("cp932")


def q(**kw):
    base = {"name": LIST + "@" + DOMAIN}
    base.update(kw)
    return "&".join("%s=%s" % (k.replace("_", "-"), urllib.parse.quote(str(v), safe="@")) for k, v in base.items())


def rows(body):
    return [int(u) for u in re.findall(rb'class="row" data-uid="(\d+)"', body)]


def set_conf(key, value):
    path = box("#web", "#conf", key)
    if value is None:
        if os.path.exists(path):
            os.unlink(path)
    else:
        write(path, value)


def tree():
    """Every path below the suite root that a request could make or change,
    besides the download root, the archive's index and the logs."""
    out = set()
    for d, dirs, files in os.walk(E.root):
        rel = os.path.relpath(d, E.root)
        if rel.startswith(("ldap", "home/mail/#tmp.listweb", "opt/valmora/mail/log", "var")):
            continue
        for n in files + dirs:
            if re.match(r"#mix", n) or n == "launch.out":
                continue
            out.add(os.path.join(rel, n))
    return out


class Pages(unittest.TestCase):
    def test_init_unknown_lists_and_refusals(self):
        head, body = get("type=init")
        self.assertIn("200 Ok", head.split("\r\n")[0])
        self.assertIn(b'id="name"', body)
        self.assertNotIn("Set-Cookie", head)
        t0 = time.time()
        head, body = get(q(type="login", name="nosuch-ml@example.test"))
        self.assertGreaterEqual(time.time() - t0, 0.9, "the unknown list waits a second")
        self.assertIn(sjis("メーリングリストは存在しません。"), body)
        # a list without mailHost is served by nobody: unknown here
        head, body = get(q(type="login", name="nohost-ml@example.test"))
        self.assertIn(sjis("メーリングリストは存在しません。"), body)
        head, body = get(q(type="summary", read="", fid="closed-ml", name="closed-ml@example.test"))
        self.assertEqual(body, sjis("閲覧は許可されていません。"))
        self.assertIn("num=2: service unavailable closed-ml@example.test", E.log())
        for query, text in [("type=summary&read=&fid=x", "メーリングリスト名(name)がありません"),
                            ("name=sample-ml", "必須パラメータ(type)がありません"),
                            (q(type="Summary", read="", fid=LIST), "要求電文が不正です"),
                            (q(type="summary", fid=LIST), "要求電文が不正です"),
                            (q(type="summary", read=""), "フォルダ名の指定がありません"),
                            (q(type="summary", search=""), "フォルダの指定がありません")]:
            head, body = get(query)
            self.assertEqual(body, sjis(text), query)
            self.assertIn("200 Internal Server Error", head.split("\r\n")[0], query)

    def test_directory_changes_act_at_the_next_request(self):
        dn = "dn: uid=closed-ml,ou=Group,ou=example.test,@BASEDN@\nchangetype: modify\n"
        try:
            E.ldapmodify(dn + "replace: pwkMlLogRead\npwkMlLogRead: 1\n")
            head, body = get(q(type="login", name="closed-ml@example.test"))
            self.assertIn(b"<FRAMESET", body)
            E.ldapmodify(dn + "replace: mailHost\nmailHost: store2.example.test\n")
            head, body = get(q(type="login", name="closed-ml@example.test"))
            self.assertIn("302", head.split("\r\n")[0])
        finally:
            E.ldapmodify(dn + "replace: pwkMlLogRead\npwkMlLogRead: 0\n-\nreplace: mailHost\nmailHost: %s\n" % HOST)
        head, body = get(q(type="login", name="closed-ml@example.test"))
        self.assertEqual(body, sjis("閲覧は許可されていません。"))

    def test_redirect_to_the_server_that_keeps_the_list(self):
        head, body = get(q(type="summary", read="", fid="x", name="Remote-ML@Example.Test", cookie="c1", expire="9"))
        target = "http://store2.example.test:%d/listweb/remote-ml@example.test" % E.http
        self.assertRegex(head, r"^HTTP/1\.[01] 302 ")
        self.assertIn("Location: %s\r\n" % target, head)
        self.assertNotIn("Set-Cookie", head)
        self.assertEqual(body, ('<html><body><a href="%s">here you are...</a></body></html>' % target).encode())
        # webhostd's own redirect of /listweb/<list>@<domain> leads to the login page of the list
        head, _ = split(raw("/listweb/%s@example.test" % LIST))
        self.assertIn("/listweb/listweb.so?type=login&name=%s@example.test\r\n" % LIST, head)

    def test_redirects_of_both_schemes_lead_to_the_archive_on_store2(self):
        for tls, port, scheme in ((False, E.http, "http"), (True, E.https, "https")):
            target = "%s://store2.example.test:%d/listweb/remote-ml@example.test" % (scheme, port)
            head, _ = split(request(port, ("GET %s?%s HTTP/1.0\r\nHost: %s\r\n\r\n"
                                           % (MOD, q(type="login", name="remote-ml@example.test"), HOST)).encode(),
                                    tls=tls))
            self.assertIn("Location: %s\r\n" % target, head, scheme)
            # followed: store2's webhostd sends it on to the list's login page there
            path = target.split(str(port), 1)[1]
            hops = 0
            while True:
                head, body = split(request(port, ("GET %s HTTP/1.0\r\nHost: store2.example.test\r\n"
                                                  "User-Agent: Mozilla/5.0\r\n\r\n" % path).encode(),
                                           tls=tls, host="127.0.0.2"))
                loc = re.search(r"Location: \S+?://store2\.example\.test:%d(/\S+)" % port, head)
                if not loc:
                    break
                path, hops = loc.group(1), hops + 1
                self.assertLess(hops, 4, head)
            self.assertIn(b"<FRAMESET", body, (scheme, head))
            head, body = split(request(port, ("GET %s?%s HTTP/1.0\r\nHost: store2.example.test\r\n\r\n"
                                              % (MOD, q(type="summary", read="", fid="remote-ml",
                                                        name="remote-ml@example.test"))).encode(),
                                       tls=tls, host="127.0.0.2"))
            self.assertIn(b"kept on store2", body, scheme)

    def test_default_port_redirects_lead_to_the_archive_on_store2(self):
        # Both servers also on ports 80 and 443 (this test's own network
        # namespace): the redirect names no port, and a client following it
        # by the host names alone reaches the archive kept on store2.
        servers = []

        def ports(http, https):
            # webhostd reads its ports from the directory when it starts
            E.ldapmodify("dn: ou=Http Config,@BASEDN@\nchangetype: modify\nreplace: pwkHttpPort\n"
                         "pwkHttpPort: %d\n-\nreplace: pwkHttpSport\npwkHttpSport: %d\n" % (http, https))
        try:
            ports(80, 443)
            try:
                servers.append(start_server("store1-default", "127.0.0.1", HOST, 80, 443))
                servers.append(start_server("store2-default", "127.0.0.2", "store2.example.test", 80, 443))
            finally:
                ports(E.http, E.https)
            for scheme in ("http", "https"):
                url = "%s://%s%s?%s" % (scheme, HOST, MOD, q(type="login", name="remote-ml@example.test"))
                head, _ = follow(url)
                self.assertIn("Location: %s://store2.example.test/listweb/remote-ml@example.test\r\n" % scheme,
                              head, scheme)
                hops, where = 0, url
                while True:
                    loc = re.search(r"Location: (\S+)", head)
                    if not loc:
                        break
                    where = urllib.parse.urljoin(where, loc.group(1))
                    head, body = follow(where)
                    hops += 1
                    self.assertLess(hops, 5, head)
                self.assertEqual(urllib.parse.urlsplit(where)[:2], (scheme, "store2.example.test"), where)
                self.assertIn(b"<FRAMESET", body, (scheme, head))
                head, body = follow("%s://store2.example.test%s?%s" % (
                    scheme, MOD, q(type="summary", read="", fid="remote-ml", name="remote-ml@example.test")))
                self.assertIn(b"kept on store2", body, scheme)
        finally:
            for server in servers:
                stop_server(server)

    def test_pages_of_a_fixed_archive_are_their_golden_copies(self):
        # store2's remote-ml holds one fixed message: every page of it, byte
        # for byte (the port numbers of this run replaced by PORT and SPORT;
        # LISTWEB_GOLDEN=write writes the copies anew)
        ml = "remote-ml@example.test"
        pages = [
            ("login", q(type="login", name=ml), "Mozilla/5.0"),
            ("frame1", q(type="frame1", name=ml, fid="remote-ml"), "Mozilla/5.0"),
            ("frame4", q(type="frame4", name=ml, fid="remote-ml"), "Mozilla/5.0"),
            ("summary", q(type="summary", read="", fid="remote-ml", sid=1, name=ml), "Mozilla/5.0"),
            ("summary-phone", q(type="summary", read="", fid="remote-ml", sid=1, name=ml), "DoCoMo/2.0 P503i"),
            ("readmail", q(type="readmail", fid="remote-ml", sid=1, uid=1, name=ml), "Mozilla/5.0"),
            ("search", q(type="summary", searchexec="", fid="remote-ml", name=ml) + "&sc-subject=kept",
             "Mozilla/5.0"),
        ]
        folder = os.path.join(HERE, "golden")
        for name, query, agent in pages:
            head, body = split(request(E.http, ("GET %s?%s HTTP/1.0\r\nHost: store2.example.test\r\n"
                                                "User-Agent: %s\r\n\r\n" % (MOD, query, agent)).encode(),
                                       host="127.0.0.2", timeout=60))
            self.assertRegex(head, r"^HTTP/1\.[01] 200 ", name)
            body = body.replace(b":%d" % E.https, b":SPORT").replace(b":%d" % E.http, b":PORT")
            path = os.path.join(folder, name + ".html")
            if os.environ.get("LISTWEB_GOLDEN") == "write":
                write(path, body)
            with open(path, "rb") as f:
                self.assertEqual(body, f.read(), name)
        # the index afterwards, byte for byte: as written, the one message
        # now seen (no other bit, nothing appended, the header kept)
        with open(os.path.join(E.root, "store2/home/mail/#listbox/example.test/remote-ml/INBOX/#mix"), "rb") as f:
            written = MIX_WRITTEN["store2"]
            self.assertEqual(f.read(), written[:20] + struct.pack("=I", 1) + written[24:])

    def test_a_directory_restart_is_survived(self):
        # every request thread holds its directory connection by now
        for _ in range(12):
            self.assertIn(b"<FRAMESET", get(q(type="login"))[1])
        os.kill(E.slapd_pid, 15)
        # Until it has ended and left its port; the limit only guards
        # against a hang.
        limit = time.monotonic() + 120
        while True:
            try:
                os.kill(E.slapd_pid, 0)
            except ProcessLookupError:
                break
            self.assertLess(time.monotonic(), limit, "slapd did not end")
            time.sleep(0.05)
        out = subprocess.run([os.path.join(SRC, "tests/support/slapd-start.sh"), os.path.join(E.root, "ldap")],
                             check=True, capture_output=True, text=True, env=E.env).stdout.split()
        E.slapd_pid = int(out[1])
        for _ in range(12):
            head, body = get(q(type="login"))
            self.assertIn(b"<FRAMESET", body, head)

    def test_frames_carry_the_list_as_hex(self):
        head, body = get(q(type="login", skelton="/etc/passwd"))
        hn = "".join("%%%02X" % c for c in LIST.encode())
        self.assertIn(("type=summary&read=&name=%s%%40" % hn).encode(), body)
        self.assertNotIn(b"root:", body)
        head, body = get(q(type="frame1", fid=LIST))
        self.assertIn(b'id="tosearch"', body)
        head, body = get(q(type="frame1", fid=LIST, **{"src-mode": ""}))
        self.assertNotIn(b"<HTML", body)

    def test_list_pages_labels_and_settings(self):
        n = archived()
        uids = [r[0] for r in mix()[1:]]
        head, body = get(q(type="summary", read="", fid=LIST))
        self.assertEqual(rows(body), list(reversed(uids))[:20], "newest first, 20 a page")
        pages = (n + 19) // 20
        self.assertIn(("PAGE: 1/%d" % pages).encode(), body)
        self.assertIn(("PAGE: 1/%d" % pages).encode() + sjis("《〈") + b"<A HREF", body, "bare first and previous")
        self.assertIn(('sid=2">').encode() + sjis("〉"), body)
        self.assertIn(('sid=%d">' % pages).encode() + sjis("》"), body)
        head, body = get(q(type="summary", read="", fid=LIST, sid=page_of(uid_of(encoded_word(SUBJECT_JP)))))
        self.assertIn(sjis(SUBJECT_JP), body)
        head, body = get(q(type="summary", read="", fid=LIST, sid=99))
        self.assertEqual(rows(body), list(reversed(uids))[20 * (pages - 1):], "last page")
        head, body = get(q(type="summary", read="", fid=LIST, sid=-1))
        self.assertIn(("PAGE: %d/%d" % (pages, pages)).encode(), body)
        try:
            for value, per, npages in (("0", n, 1), ("20000", n, 1), ("7\n", 7, (n + 6) // 7), ("", n, 1)):
                set_conf("smry", value)
                head, body = get(q(type="summary", read="", fid=LIST))
                self.assertEqual(len(rows(body)), per, value)
                self.assertIn(("PAGE: 1/%d" % npages).encode(), body, value)
        finally:
            set_conf("smry", None)

    def test_phone_rows(self):
        agent = "DoCoMo/2.0 N901iS(c100;TB;W24H12) Mozilla"
        head, body = get(q(type="summary", read="", fid=LIST), agent)
        self.assertNotIn(b"PAGE:", body, "phones get no page list")
        subjects = re.findall(rb'uid=(\d+)">([^<]*)</A>', body)
        self.assertEqual(len(subjects), 20)
        for uid, s in subjects:
            self.assertLessEqual(len(html.unescape(s.decode("latin-1"))), 10, s)
            self.assertNotIn(b"[", s)
        # The deliverer archives postings in any order: the newest plain one
        # is on the first page whichever it is.
        plain = uid_of("plain posting", newest=True)
        self.assertIn(('uid=%d">plain post<' % plain).encode(), body)
        try:
            set_conf("defwidthi", "30")
            head, body = get(q(type="summary", read="", fid=LIST), agent)
            self.assertRegex(body, ('uid=%d">plain posting [0-9]{2}<' % plain).encode())
        finally:
            set_conf("defwidthi", None)

    def test_read_japanese_message_and_seen_flag(self):
        uid = uid_of(encoded_word(SUBJECT_JP))
        get(q(type="summary", read="", fid=LIST))   # any open clears the recent marks
        first = mix()
        self.assertFalse([r for r in first[1:] if r[1] & 0x20], "recent marks cleared by the open")
        flags = {r[0]: r[1] for r in first[1:]}
        self.assertFalse(flags[uid] & 1)
        head, body = get(q(type="readmail", fid=LIST, sid=1, uid=uid))
        self.assertEqual(mix(), [(r[0], r[1] | 1, r[2], r[3]) if r[0] == uid and r is not first[0] else r
                                 for r in first], "#mix: only the seen bit of that message changed")
        self.assertIn(sjis(SUBJECT_JP), body)
        self.assertIn(sjis(BODY_JP), body)
        self.assertIn(b'<a href="https://example.test/plan?x=1" target="_blank">', body)
        self.assertIn(sjis("山田"), body)
        flags = {r[0]: r[1] for r in mix()[1:]}
        self.assertEqual(flags[uid] & 0x421, 1, "seen stored, recent and changed not")
        with open(box("INBOX", "#mix"), "rb") as f:
            before = f.read()
        get(q(type="readmail", fid=LIST, sid=1, uid=uid))
        with open(box("INBOX", "#mix"), "rb") as f:
            self.assertEqual(f.read(), before, "a second read changes nothing")
        # the list page shows it seen
        head, body = get(q(type="summary", read="", fid=LIST, sid=page_of(uid)))
        self.assertRegex(body, rb'data-uid="%d" data-mid="\d+" data-seen="1"' % uid)

    def test_extended_boundary_and_name_open(self):
        uid = uid_of("extended parameters")
        head, body = get(q(type="readmail", fid=LIST, sid=1, uid=uid))
        self.assertNotIn(sjis("が開けません"), body)
        self.assertIn(b"body of the extended forms", body)
        self.assertIn(sjis("日") + b".bin", body)

    def test_folder_name_without_shift_jis_form(self):
        # the plain Shift_JIS step fails the whole name: 501 with the bytes
        # of UCS-2 consumed before the full-width tilde
        for fid, consumed in (("&,14-", 0), ("&MEL,Xg-", 2)):
            head, body = get(q(type="summary", read="", fid=fid))
            self.assertRegex(head, r"^HTTP/1\.[01] 200 ")
            E.wait(lambda: re.search(r"num=501: iconv: %d char: " % consumed, E.log()), what="log line 501")
        self.assertIn("num=507: mutf72sjis: ucs2sjis err", E.log())
        self.assertNotIn("num=502: iconv", E.log())

    def test_nested_and_related(self):
        uid = uid_of("Fwd: minutes")
        head, body = get(q(type="readmail", fid=LIST, sid=1, uid=uid))
        self.assertIn(b"see below", body)
        self.assertIn(b'TARGET="FR4"', body)
        m = re.search(rb'pid=(%d\.2)&rfc822=1' % uid, body)
        self.assertTrue(m, body)
        head, body = get(q(type="readmail", fid=LIST, sid=1, uid=uid, pid="%d.2" % uid))
        self.assertNotIn(sjis("---- 添付されたメッセージ ----"), body, "the part itself has no shown headers")
        self.assertIn(sjis("<B>題名:</B></TD><TD>" + INNER_JP), body)
        self.assertIn(b"inner body", body)
        self.assertIn(b'<SPAN id="mid">', body)
        uid = uid_of("only enclosed")
        head, body = get(q(type="readmail", fid=LIST, sid=1, uid=uid))
        self.assertEqual(body.count(sjis("---- 添付されたメッセージ ----")), 1)
        self.assertIn(b"inner only body", body)
        self.assertIn(b"shiro@example.test", body)
        uid = uid_of("related")
        head, body = get(q(type="readmail", fid=LIST, sid=1, uid=uid))
        self.assertIn(b"wk.mht", body)
        self.assertIn(b"&pid=&rfc822=0", body, "the whole message as a web archive")

    def download(self, href):
        head, body = split(raw(html.unescape(href)))
        self.assertRegex(head, r"^HTTP/1\.[01] 302 ")
        self.assertNotIn("Set-Cookie", head)
        loc = re.search(r"Location: (/listweb\.tmp/([0-9a-f]{32})/(\S+))(?:\r\n|$)", head)
        self.assertTrue(loc, head)
        self.assertEqual(body, b"\0")
        h2, data = split(raw(loc.group(1)))
        self.assertIn("200", h2.split("\r\n")[0])
        return loc.group(2), data, h2

    def test_downloads_are_byte_exact_and_gone_after_the_fetch(self):
        uid = uid_of("attachments")
        head, body = get(q(type="readmail", fid=LIST, sid=1, uid=uid))
        self.assertIn(sjis("資料.bin"), body)
        self.assertIn(sjis("八ビットの部分"), body, "the 8bit EUC-JP part inline")
        links = re.findall(rb'HREF="([^"]*rfc822=0[^"]*)"[^>]*class="download">([^<]*)<', body)
        self.assertEqual([n for _, n in links], [b"FILE01.bin", b"table.csv", b"u.bin"])
        # a part's body runs up to the next delimiter line, the line break
        # before that line included
        expected = [ATTACHMENT, quopri.decodestring(qp(QP_TEXT).encode() + b"\r\n"), UU_DATA]
        folders = []
        for (href, _), want in zip(links, expected):
            folder, data, h2 = self.download(href.decode("latin-1"))
            self.assertEqual(data, want)
            folders.append(folder)
        root = os.path.join(E.root, "home/mail/#tmp.listweb")
        E.wait(lambda: not any(os.path.exists(os.path.join(root, f)) for f in folders), timeout=40,
               what="downloads removed after the fetch")
        # the log names a download's folder by its tag only
        log = E.log()
        for f in folders:
            self.assertNotIn(f, log)
            self.assertIn(": /listweb.tmp/[%s]/" % hashlib.sha256(f.encode()).hexdigest()[:8], log)
        # an active type is stored as application/octet-stream, a line break cut
        href = links[0][0].decode("latin-1").replace("atyp=application/octet-stream",
                                                     "atyp=text/html%0D%0ASet-Cookie:%20x=1")
        folder, data, h2 = self.download(href)
        self.assertNotIn("Set-Cookie", h2)
        self.assertIn("Content-Type: application/octet-stream", h2)
        # the source as stored
        head, body = get(q(type="readsource", fid=LIST, uid=uid))
        with open(box("INBOX", "#msg", str(uid)), "rb") as f:
            self.assertEqual(body, f.read())
        self.assertIn("Content-Type: text/plain", head)

    def test_hostile_requests(self):
        uid = uid_of("attachments")
        before = tree()
        downloads = set(os.listdir(os.path.join(E.root, "home/mail/#tmp.listweb")))
        dl = "type=readmail&fid=%s&sid=1&uid=%d&pid=%d.2&rfc822=0&name=%s@%s" % (LIST, uid, uid, LIST, DOMAIN)
        unknown = sjis("メーリングリストは存在しません。")
        rows_ = [
            ("type=login&name=../../etc@example.test", unknown),
            ("type=login&name=..%2F..%2Fetc", unknown),
            ("type=login&name=sample-ml%20@example.test", unknown),
            ("type=login&name=%82%93%82%81%82%8D%82%90%82%8C%82%85-ml", unknown),
            ("type=login&name=sample-ml%0D%0ASet-Cookie:%20x=1", unknown),
            ("type=login&name=" + "a" * 40, unknown),
            ("type=login&name=sample-ml@x/../y", unknown),
            ("type=login&name=sample-ml@..", unknown),
            (q(type="readmail", fid="../", sid=1, uid=uid), b"attachments"),
            (q(type="readmail", fid=LIST, sid=1, uid="abc"), sjis("内部エラー")),
            (q(type="readmail", fid=LIST, sid=1, uid="-5"), sjis("内部エラー")),
            (q(type="readmail", fid=LIST, sid=1, uid="99999999999999"), sjis("メールファイルが見つかりません")),
            (q(type="readmail", fid=LIST, sid=1, uid=uid, pid="%d.%s" % (uid, ".".join(["1"] * 80))),
             sjis("MIME解析エラーが発生しました")),
            (q(type="readmail", fid=LIST, sid=1, uid=uid, pid="%d.9" % uid), sjis("MIME解析エラーが発生しました")),
            (q(type="readsource", fid=LIST, uid="../../../etc/passwd"), b""),
            (q(type="readsource", fid=LIST, uid="1%00"), b""),
            (dl + "&anme=../x", None),
            (dl + "&anme=type", None),
            (dl + "&anme=.", None),
            (dl + "&anme=..", None),
            (dl + "&anme=a%0D%0Ab", None),
            (dl + "&anme=a%2Fb", None),
            ("type=init&skelton=/etc/passwd&cookie=x&expire=100", b'id="name"'),
        ]
        for query, want in rows_:
            head, body = get(query)
            self.assertNotIn("Set-Cookie", head, query)
            self.assertNotIn("Location", head, query)
            if want is not None:
                self.assertIn(want, body, query)
        self.assertIn("ERROR SendAttachment", E.log())
        # 8 MB body, multipart without boundary, multipart without parts
        try:
            head, body = split(raw(MOD, "POST", body=b"type=init&x=" + b"a" * (8 * 1024 * 1024)))
            self.assertNotIn("Set-Cookie", head)
            self.assertNotIn(b'id="name"', body)
        except (BrokenPipeError, ConnectionResetError):
            pass    # refused before the whole body was read
        head, body = split(raw(MOD, "POST", body=b"type=init", ctype="multipart/form-data"))
        self.assertEqual(body, sjis("ブラウザからのMIME電文が不正です(invalid boundary string)"))
        head, body = split(raw(MOD, "POST", body=b"garbage", ctype="multipart/form-data; boundary=zz"))
        self.assertEqual(body, sjis("必須パラメータ(type)がありません"), "a body without parts holds no fields")
        self.assertEqual(tree(), before, "nothing made or changed outside the index and the download root")
        self.assertLessEqual(set(os.listdir(os.path.join(E.root, "home/mail/#tmp.listweb"))), downloads,
                             "a refused name leaves no folder")

    def test_search_headers_and_bodies(self):
        head, body = get(q(type="summary", search="", fid=LIST))
        self.assertIn(b'id="searchform"', body)
        head, body = get(q(type="summary", searchexec="", fid=LIST))
        self.assertTrue(body.startswith(b'<HTML><BODY BGCOLOR="white" TEXT="black" LINK="#000088"'), body[:120])
        uids = [r[0] for r in mix()[1:]]
        self.assertEqual(rows(body), list(reversed(uids))[:10], "no terms: the newest sc-max")
        self.assertIn(b'<SPAN id="hits">10*</SPAN>', body)
        self.assertIn(b'<SPAN id="snum">10</SPAN>', body)
        m = re.search(rb'NAME="sc-lastuid" VALUE="(\d+)"', body)
        self.assertEqual(int(m.group(1)), list(reversed(uids))[9])
        # continued below sc-lastuid
        head, body = get(q(type="summary", searchexec="", fid=LIST, sc_lastuid=m.group(1).decode()))
        self.assertEqual(rows(body), list(reversed(uids))[10:20])
        # a Japanese subject term (Shift_JIS from the browser)
        target = uid_of(encoded_word(SUBJECT_JP))
        head, body = split(raw(MOD + "?" + q(type="summary", searchexec="", fid=LIST) + "&sc-subject=" +
                               urllib.parse.quote(sjis("日程"))))
        self.assertEqual(rows(body), [target], [open(box("INBOX", "#msg", str(u)), "rb").read()[:600] for u in rows(body)])
        self.assertIn(b'<SPAN id="hits">1</SPAN>', body)
        # a body term, in base64-free Japanese text, with progress pushed
        head, body = split(raw(MOD + "?" + q(type="summary", searchexec="", fid=LIST, sc_max=0) + "&sc-body=" +
                               urllib.parse.quote(sjis("本館"))))
        self.assertEqual(rows(body), [target], [open(box("INBOX", "#msg", str(u)), "rb").read()[:3000] for u in rows(body)])
        # a To term and the From term
        head, body = get(q(type="summary", searchexec="", fid=LIST, sc_from="yamada", sc_max="-1"))
        self.assertEqual(rows(body), [])
        head, body = split(raw(MOD + "?" + q(type="summary", searchexec="", fid=LIST) + "&sc-from=" +
                               urllib.parse.quote(sjis("山田"))))
        self.assertEqual(rows(body), [target])
        head, body = get(q(type="summary", searchexec="", fid=LIST, sc_to="SAMPLE-ML", sc_max="-1"))
        self.assertEqual(rows(body), sorted([target, uid_of("attachments")], reverse=True))
        self.assertIn(b'<SPAN id="hits">2</SPAN>', body, "a negative sc-max never stops")

    def test_zz_chromium_browses_reads_downloads_and_searches(self):
        modules = os.path.join(NODE_PREFIX, "node_modules")
        att = os.path.join(E.root, "attachment.bin")
        with open(att, "wb") as f:
            f.write(ATTACHMENT)
        env = dict(os.environ, NODE_PATH=modules, PORT=str(E.http), HOST=HOST, LIST=LIST + "@" + DOMAIN,
                   SUBJECT=SUBJECT_JP, BODY=BODY_JP, ATTACHMENT=att,
                   JP_UID=str(uid_of(encoded_word(SUBJECT_JP))), ATT_UID=str(uid_of("attachments")),
                   XSS_UID=str(uid_of("<script>")), SEARCH="本館",
                   JP_PAGE=str(page_of(uid_of(encoded_word(SUBJECT_JP)))))
        p = subprocess.run(["node", os.path.join(HERE, "browser_listweb.js")], env=env,
                           capture_output=True, text=True, timeout=240)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_z_readers_while_postings_arrive(self):
        uids = [r[0] for r in mix()[1:]][:16]
        errors = []

        def reader(k):
            try:
                for j in range(6):
                    uid = uids[(k * 6 + j) % len(uids)]
                    head, body = get(q(type="readmail", fid=LIST, sid=1, uid=uid))
                    if b"<HTML>" not in body:
                        errors.append((uid, head, body[:200]))
                    get(q(type="summary", read="", fid=LIST))
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))
        def commands():
            # list commands that read the archive, run by the list engine
            # while the readers mark messages seen
            try:
                for i in range(3):
                    E.send("alice@example.test", [LIST + "-control@example.test"], "#summary\r\n#get 1-3\r\n",
                           ["From: alice@example.test", "Subject: commands %d" % i])
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))

        def replies():
            return [re.search(rb"^Subject: ML command \[(\w+)\]", m, re.M).group(1).lower()
                    for m in E.messages("alice").values() if re.search(rb"^Subject: ML command \[", m, re.M)]
        before = len(replies())
        threads = [threading.Thread(target=reader, args=(k,)) for k in range(8)] + [threading.Thread(target=commands)]
        for t in threads:
            t.start()
        for i in range(10):
            E.send("alice@example.test", [LIST + "@example.test"], "late posting %d\r\n" % i,
                   ["From: alice@example.test", "Subject: late posting %d" % i])
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        E.wait(lambda: archived() >= POSTINGS + 10, timeout=120, what="late postings archived")
        E.wait(lambda: len(replies()) >= before + 6, timeout=120, what="replies to the list commands")
        self.assertEqual(sorted(set(replies()[before:])), [b"get", b"summary"])
        for m in E.messages("alice").values():
            if re.search(rb"^Subject: ML command \[", m, re.M):
                self.assertIn(b"Succeeded", m)
        flags = {r[0]: r[1] for r in mix()[1:]}
        self.assertEqual(len(flags), len(os.listdir(box("INBOX", "#msg"))), "every posting indexed")
        for uid in uids:
            self.assertTrue(flags[uid] & 1, uid)
        self.assertFalse([n for n in os.listdir(box("INBOX")) if n.endswith((".new", ".old"))])
        # with more than 50 postings the search pushes its progress
        head, body = split(raw(MOD + "?" + q(type="summary", searchexec="", fid=LIST) + "&sc-body=" +
                               urllib.parse.quote(sjis("本館"))))
        self.assertIn(b'<DIV class="progress">' + sjis("50/%d 処理中" % archived()) + b"#" * (1000 // archived()), body)


    def test_zzz_a_message_of_many_parts_is_read_in_windows(self):
        # the page lists at most 200 attachments and inline parts from the
        # row arow names, says which, and links the rows before and after;
        # the last part stays reachable and downloads (run last: it adds a
        # posting to the archive)
        parts = 450
        lines = ["--mp", "Content-Type: text/plain", "", "main text of many parts"]
        for i in range(1, parts + 1):
            lines += ["--mp", "Content-Type: application/x-p; name=\"p%03d.bin\"" % i, "", "p%03d" % i]
        E.send("alice@example.test", [LIST + "@example.test"], "\r\n".join(lines + ["--mp--", ""]),
               ["From: alice@example.test", "Subject: many parts", "MIME-Version: 1.0",
                "Content-Type: multipart/mixed; boundary=\"mp\""])

        def posted():
            try:
                return uid_of("many parts")
            except AssertionError:
                return None
        uid = E.wait(posted, timeout=120, what="the posting of many parts")

        def listed(body):
            return [int(n) for n in re.findall(rb'&pid=%d\.(\d+)&rfc822=0' % uid, body)]
        cases = [
            # arow, rows shown (part paths), notice, previous, next
            (None, range(2, 202), "添付 1～200 件目を表示しています（全 450 件）", None, 200),
            (200, range(202, 402), "添付 201～400 件目を表示しています（全 450 件）", 0, 400),
            (440, range(442, 452), "添付 441～450 件目を表示しています（全 450 件）", 240, None),
        ]
        for arow, shown, notice, prev, nxt in cases:
            extra = {} if arow is None else {"arow": arow}
            head, body = get(q(type="readmail", fid=LIST, sid=1, uid=uid, **extra))
            self.assertIn(b"main text of many parts", body)
            self.assertEqual(listed(body), list(shown), arow)
            self.assertIn(b'<P id="rows">' + sjis(notice) + b"</P>", body)
            for name, value in (("rowsprev", prev), ("rowsnext", nxt)):
                if value is None:
                    self.assertNotIn(b'id="%s"' % name.encode(), body, arow)
                else:
                    self.assertIn(b'&arow=%d" id="%s"' % (value, name.encode()), body, arow)
        href = re.findall(rb'HREF="([^"]*&pid=%d\.451&rfc822=0[^"]*)"' % uid, body)
        self.assertEqual(len(href), 1, body[-2000:])
        _, data, _ = self.download(href[0].decode())
        self.assertTrue(data.startswith(b"p450"), data)

if __name__ == "__main__":
    unittest.main(verbosity=2)
