"""End-to-end tests of the webmail module mailpane.so: messages delivered by
the real receiver and deliverer (smtp-inboundd, mq-deliverd) into alice's
INBOX, read through webhostd (all three started by the launcher against a
real slapd and account cache), with raw sockets, curl as a DoCoMo phone
and Chromium (puppeteer-core).  Runs in its own network and mount
namespaces (unshare -n -m), where a hosts file names this host
store1.example.test.

    test_mailpane.py INBOUNDD DELIVERD LAUNCHER MCMD PWFORM TESTMOD WEBHOSTD MAILPANE.SO NODE-PREFIX
"""
import base64
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SRC, "tests/local"))
sys.path.insert(0, os.path.join(SRC, "tests/web"))
from local_env import LocalEnv, namespace_setup  # noqa: E402
from web_env import free_port, request  # noqa: E402

INBOUNDD, DELIVERD, LAUNCHER, MCMD, PWFORM, TESTMOD, WEBHOSTD, MAILPANE, NODE_PREFIX = sys.argv[1:10]
del sys.argv[1:10]
HOST = "store1.example.test"
MOD = "/webmail/mailpane.so"
PASSWORD = "Sesame-42"
E = None
HOSTS_DIR = None
# Further arguments of the launcher's start (LocalEnv.start), set by a test
# module that needs its daemons started otherwise.
START = {}
ATTACHMENT = bytes(random.Random(28).randrange(256) for _ in range(5000))
SUBJECT_JP = "会議の日程"


def jis(text):
    return text.encode("iso2022_jp")


def encoded_word(text):
    return "=?ISO-2022-JP?B?%s?=" % base64.b64encode(jis(text)).decode()


def wrap64(data):
    b = base64.b64encode(data).decode()
    return "\r\n".join(b[i:i + 76] for i in range(0, len(b), 76))


FIXTURES = [
    # 1: ISO-2022-JP text with a link in the middle of a line
    (["From: " + encoded_word("山田") + " <taro@example.test>", "To: alice@example.test",
      "Subject: " + encoded_word(SUBJECT_JP), "Date: Thu, 17 Dec 2026 09:00:00 +0900",
      "MIME-Version: 1.0", "Content-Type: text/plain; charset=ISO-2022-JP"],
     jis("明日の会議は https://example.test/plan?x=1 を見て下さい。\r\n").decode("latin-1")),
    # 2: multipart with an RFC 2231 ISO-2022-JP name (base64), an encoded-word
    # name (quoted-printable) and a uuencoded part
    (["From: hanako@example.test", "To: alice@example.test", "Subject: " + encoded_word("資料送付"),
      "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"=_b1\""],
     "\r\n".join([
         "--=_b1", "Content-Type: text/plain; charset=ISO-2022-JP", "", jis("資料です。").decode("latin-1"),
         "--=_b1", "Content-Type: application/octet-stream",
         "Content-Disposition: attachment;",
         " filename*0*=iso-2022-jp''" + urllib.parse.quote(jis("資料"), safe="") + ";",
         " filename*1*=.bin",
         "Content-Transfer-Encoding: base64", "", wrap64(ATTACHMENT),
         "--=_b1", "Content-Type: text/csv; name=\"" + encoded_word("表") + ".csv\"",
         "Content-Transfer-Encoding: quoted-printable", "", "a,b=3Dc", "",
         "--=_b1", "Content-Type: application/octet-stream; name=\"u.txt\"",
         "Content-Transfer-Encoding: x-uuencode", "", "begin 644 u.txt", "#86)C", "`", "end",
         "--=_b1--", ""])),
    # 3: a forwarded message
    (["From: jiro@example.test", "To: alice@example.test", "Subject: Fwd: plan",
      "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=fw"],
     "\r\n".join(["--fw", "Content-Type: text/plain", "", "see below", "--fw",
                  "Content-Type: message/rfc822", "", "From: saburo@example.test", "Subject: inner plan",
                  "Content-Type: text/plain", "", "inner body", "--fw--", ""])),
    # 4: alternative, 5: related
    (["From: a@example.test", "Subject: alt", "Content-Type: multipart/alternative; boundary=al"],
     "\r\n".join(["--al", "Content-Type: text/plain", "", "plain text", "--al", "Content-Type: text/html",
                  "", "<b>html</b>", "--al--", ""])),
    (["From: a@example.test", "Subject: rel", "Content-Type: multipart/related; boundary=rl"],
     "\r\n".join(["--rl", "Content-Type: text/html", "", "<img src=cid:x>", "--rl", "Content-Type: image/gif",
                  "Content-ID: <x>", "Content-Transfer-Encoding: base64", "", "R0lGODlh", "--rl--", ""])),
]


def setUpModule():
    global E, HOSTS_DIR
    HOSTS_DIR = namespace_setup()
    E = LocalEnv(INBOUNDD, DELIVERD, LAUNCHER, MCMD, PWFORM, TESTMOD)
    try:
        E.http = free_port()
        E.ldapmodify("dn: ou=Http Config,@BASEDN@\nchangetype: modify\nreplace: pwkHttpPort\n"
                     "pwkHttpPort: %d\n-\nreplace: pwkHttpLoglevel\npwkHttpLoglevel: 41\n" % E.http)
        root = os.path.join(E.root, "opt/valmora/mail/httpd-root/webmail")
        os.makedirs(root)
        shutil.copy(MAILPANE, os.path.join(root, "mailpane.so"))
        for d in ("html", "chtml", "hdml", "img"):
            shutil.copytree(os.path.join(SRC, "webmod/mailpane", d), os.path.join(root, d))
        shutil.copy(os.path.join(SRC, "webmod/mailpane/root/index.html"), root)
        for d in ("home/mail/#tmp.wm", "var/run"):
            os.makedirs(os.path.join(E.root, d), exist_ok=True)
        E.env["TZ"] = "Asia/Tokyo"
        # Every cache file exists before the daemons open them.
        E.add_user("alice")
        E.alias_caches()
        os.umask(0o022)
        E.start(web=(WEBHOSTD, E.http), **START)
        E.wait(lambda: "num=708: webhostd service started" in E.log(), what="webhostd")
        for headers, body in FIXTURES:
            E.send("sender@example.test", ["alice@example.test"], body, headers)
        E.wait(lambda: E.count("alice") == len(FIXTURES), what="deliveries")
    except BaseException:
        E.close()
        raise


def tearDownModule():
    E.close()
    subprocess.run(["umount", "/etc/hosts"])
    shutil.rmtree(HOSTS_DIR, ignore_errors=True)


def raw(target, method="GET", headers="", body=b""):
    head = "%s %s HTTP/1.0\r\nHost: %s\r\n%s" % (method, target, HOST, headers)
    if method == "POST":
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(body)
    return request(E.http, head.encode("latin-1") + b"\r\n" + body)


def split(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def login(agent="Mozilla/5.0"):
    reply = raw(MOD, "POST", "User-Agent: %s\r\n" % agent,
                ("type=login&name=alice%%40example.test&passwd=%s" % PASSWORD).encode())
    head, _ = split(reply)
    m = re.search(r"pwMR=([0-9a-fA-F]{14})", head)
    assert m, head
    return m.group(1), head


def page(query, sid, agent="Mozilla/5.0"):
    return split(raw(MOD + "?" + query, headers="Cookie: pwMR=%s\r\nUser-Agent: %s\r\n" % (sid, agent)))


def uid_of(subject):
    """The uid of the delivered message with this Subject line (the
    deliverers run in parallel, so arrival order is not sending order)."""
    for uid, text in E.messages("alice").items():
        head = text.split(b"\r\n\r\n", 1)[0]
        if re.search(rb"^Subject: " + re.escape(subject.encode()) + rb"\r?$", head, re.M):
            return uid
    raise AssertionError("no message with subject %r" % subject)


def sjis(text):
    return text.encode("cp932")


class Pages(unittest.TestCase):
    def test_login_redirects_and_logs_no_session_id(self):
        sid, head = login()
        self.assertRegex(head, r"^HTTP/1\.[01] 302 ")
        self.assertIn("Location: http://%s:%d%s?type=init\r\n" % (HOST, E.http, MOD), head)
        # a session cookie: no expiry, the browser drops it when it closes
        self.assertIn("\r\nSet-Cookie: pwMR=%s; Domain=%s;\r\n" % (sid, HOST), head + "\r\n")
        self.assertNotIn("expires", head)
        log = E.log()
        self.assertRegex(log, r"num=4: 127\.0\.0\.1: login alice@example\.test \[[0-9a-f]{8}\]")
        self.assertNotIn(sid, log)
        self.assertNotIn(sid.lower(), log)

    def test_first_login_of_users_without_mail(self):
        # a user whose domain or own folder the deliverer never made: the
        # login makes the missing parents as the deliverer does
        home = os.path.join(E.root, "home/mail")
        made = os.stat(E.userdir("alice")).st_mode & 0o7777     # the deliverer's
        for user, domain in (("dave", "example.test"), ("erin", "fresh.example.test")):
            E.mcmd("mailusersadd", data='"%s@%s","%s","store1.example.test","%s",-1,0,0,%d\n'
                   % (user, domain, E.stored, user, 0x7f))
            self.assertFalse(os.path.exists(os.path.join(home, domain, user)))
            reply = raw(MOD, "POST", "User-Agent: Mozilla/5.0\r\n",
                        ("type=login&name=%s%%40%s&passwd=%s" % (user, domain, PASSWORD)).encode())
            head, body = split(reply)
            self.assertRegex(head, r"^HTTP/1\.[01] 302 ", (user, body))
            sid = re.search(r"pwMR=([0-9A-F]{14})", head).group(1)
            for d in (os.path.join(home, domain), os.path.join(home, domain, user)):
                self.assertEqual(os.stat(d).st_mode & 0o7777, made, d)
            web = os.path.join(home, domain, user, "#web")
            self.assertEqual(os.stat(web).st_mode & 0o7777, 0o700)
            self.assertTrue(os.path.isdir(os.path.join(web, sid)))
            with open(os.path.join(web, "#conf/mailaddr")) as f:
                self.assertEqual(f.read(), "%s@%s" % (user, domain))
            head, _ = page("type=summary&read=&fid=INBOX", sid)
            self.assertNotIn("Internal Server Error", head)

    def test_list_rows_counts_and_listed_mark(self):
        sid, _ = login()
        head, body = page("type=summary&read=&fid=INBOX", sid)
        self.assertIn("200", head.split("\r\n")[0])
        uids = [int(u) for u in re.findall(rb'class="row" data-uid="(\d+)"', body)]
        self.assertEqual(uids, sorted(E.messages("alice"), reverse=True), "newest first")
        self.assertIn(sjis(SUBJECT_JP), body)
        self.assertIn(sjis("山田"), body)
        self.assertIn(sjis("受信箱"), body)
        self.assertIn(b"PAGE: 1/1", body)
        # the newest message carries the listed mark now: nothing new since
        head, body = page("type=summary&read=&fid=INBOX", sid)
        self.assertIn(b'<span id="recent">0</span>', body)
        flags = {r[0]: r[1] for r in E.mix("alice")[1:]}
        self.assertTrue(flags[max(uids)] & 0x80)
        self.assertFalse(any(f & 0xC00 for f in flags.values()), "no in-memory bit on disk")

    def test_paging_and_phone_subjects(self):
        sid, _ = login()
        before = E.count("alice")
        E.send("s@example.test", ["alice@example.test"], "x\r\n", ["Subject: Re: [list:12] Re: hello  world"])
        E.wait(lambda: E.count("alice") > before, what="delivery")
        _, body = split(raw(MOD + "?type=summary&read=&fid=INBOX&esa=" + sid,
                            headers="User-Agent: DoCoMo/2.0 N901iS\r\n"))
        self.assertIn(b">hello worl</A>", body, "prefixes and the tag off, blanks folded, 10 bytes")
        n = E.count("alice")
        conf = os.path.join(E.userdir("alice"), "#web/#conf/smry")
        with open(conf, "w") as f:
            f.write("3")
        try:
            pages = (n + 2) // 3
            for asked, shown in (("2", 2), ("99", pages), ("-1", pages), ("0", 1), ("", 1)):
                _, body = page("type=summary&read=&fid=INBOX&sid=" + asked, sid)
                self.assertIn(b"PAGE: %d/%d" % (shown, pages), body, asked)
                targets = [int(t) for t in re.findall(rb"type=summary&read=&fid=%49%4E%42%4F%58&sid=(\d+)", body)]
                want = ([1, shown - 1] if shown > 1 else []) + ([shown + 1, pages] if shown < pages else [])
                self.assertEqual(targets, want, asked)
                rows = re.findall(rb'data-mid="(\d+)"', body)
                first = n - (shown - 1) * 3
                self.assertEqual([int(r) for r in rows], list(range(first, max(first - 3, 0), -1)), asked)
        finally:
            os.unlink(conf)

    def test_read_body_link_headers_and_seen(self):
        sid, _ = login()
        uid = uid_of(encoded_word(SUBJECT_JP))
        head, body = page("type=readmail&fid=INBOX&uid=%d&sid=1" % uid, sid)
        self.assertIn(b'<a href="https://example.test/plan?x=1" target="_blank">https://example.test/plan?x=1</a>', body)
        self.assertIn(sjis("明日の会議は "), body)
        self.assertIn(sjis(SUBJECT_JP), body)
        self.assertIn(b'NAME="referrer" CONTENT="no-referrer"', body)
        self.assertTrue({r[0]: r[1] for r in E.mix("alice")[1:]}[uid] & 0x1, "read marks it seen")

    def test_attachment_rows_and_download_byte_for_byte(self):
        sid, _ = login()
        head, body = page("type=readmail&fid=INBOX&uid=%d&sid=1" % uid_of(encoded_word("資料送付")), sid)
        links = re.findall(rb'HREF="([^"]+)"[^>]*class="download">([^<]*)<', body)
        names = [n for _, n in links]
        self.assertEqual(names, [b"FILE01.bin", b"FILE02.csv", b"u.txt"])
        self.assertIn(sjis("資料") + b".bin", body)
        self.assertIn(sjis("表") + b".csv", body)
        href = links[0][0].decode().replace("&amp;", "&")
        head, data = split(raw(href, headers="Cookie: pwMR=%s\r\n" % sid))
        self.assertRegex(head, r"^HTTP/1\.[01] 302 ")
        self.assertEqual(data, b"\0")
        loc = re.search(r"Location: (/webmail/tmp/([0-9a-f]{32})/[^\r\n]+)", head)
        self.assertTrue(loc, head)
        head, data = split(raw(loc.group(1)))
        self.assertIn(" 200 ", head.split("\r\n")[0])
        self.assertEqual(data, ATTACHMENT)
        # quoted-printable and uuencode decode too
        for (h, _), want in zip(links[1:], (b"a,b=c\r\n\r\n", b"abc")):
            head, _ = split(raw(h.decode().replace("&amp;", "&"), headers="Cookie: pwMR=%s\r\n" % sid))
            loc = re.search(r"Location: (\S+)", head)
            self.assertEqual(split(raw(loc.group(1)))[1], want)

    def test_phone_reads_by_curl(self):
        # curl as a DoCoMo phone: log in, then follow the pages' own links
        # (the session travels as esa, no cookie is kept) through the menu,
        # the list, the message's body page and its header page.
        base = "http://%s:%d" % (HOST, E.http)

        def curl(url, *args):
            p = subprocess.run(["curl", "-sS", "-L", "-A", "DoCoMo/2.0 N901iS", *args, url],
                               capture_output=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertTrue(p.stdout.rstrip().endswith(b"</HTML>"), p.stdout[-200:])
            return p.stdout

        def link(body, text):
            m = re.search(rb'<A HREF="([^"]+)"[^>]*>' + re.escape(sjis(text)) + rb"</A>", body)
            self.assertTrue(m, (text, body.decode("cp932")))
            return base + m.group(1).decode()

        # the login lands on the INBOX list (no frames for a phone)
        landing = curl(base + MOD, "--data", "type=login&name=alice%%40example.test&passwd=%s" % PASSWORD)
        self.assertNotIn(b"<FRAMESET", landing.upper())
        self.assertIn(sjis("受信箱 1/1"), landing)
        self.assertRegex(landing, rb"esa=[0-9A-F]{14}&type=readimail")
        listing = curl(link(curl(link(landing, "メニュー")), "受信箱"))
        self.assertEqual(listing, landing)
        # the subject opens the body's first page, whose header link shows
        # the header page, whose body link leads back
        text = curl(link(listing, SUBJECT_JP))
        self.assertIn(sjis("明日の会議は https://example.test/plan?x=1 を見て下さい。<BR>1/1<BR>"), text)
        header = curl(link(text, "ヘッダ"))
        self.assertIn(sjis("[発信] 山田"), header)
        self.assertIn(sjis("[題名] " + SUBJECT_JP), header)
        self.assertEqual(curl(link(header, "本文")), text)

    def test_read_page_values_through_a_probe(self):
        # A probe in place of readmail.html frames every value of the read
        # page with bars (the runtime joins the passes of a repeated block
        # without line breaks); plain values come HTML-escaped.
        tmpl = os.path.join(E.root, "opt/valmora/mail/httpd-root/webmail/html/readmail.html")
        with open(tmpl, "rb") as f:
            real = f.read()
        heads = ("from", "to", "cc", "replyto", "subject", "date")
        row = "~".join("&&rm-%s;" % v for v in ("fidp", "fidp16", "sidp", "uidp", "midp", "pidp", "pidname",
                                                "pidnamedsp", "pidtype", "pidsize", "pidtarget", "rfc822"))
        probe = ("|page &&rm-fid; &&rm-fid16; &&rm-sid; &&rm-uid; &&rm-mid; &&rm-pid;|dsp &&rm-dsp1;~&&rm-dsp2;|\r\n"
                 + "".join("<REP>\r\n|%s &&rm-%s;|\r\n</REP>\r\n" % (h, h) for h in heads)
                 + "".join("<REP>\r\n|%s &&rm-%s;|\r\n</REP>\r\n" % (v, v)
                           for v in ("nest", "body", "mbody", "attachment"))
                 + "<REP>\r\n|row %s|\r\n</REP>\r\n" % row)
        with open(tmpl, "wb") as f:
            f.write(probe.encode())

        def values(uid, pid=None):
            q = "type=readmail&fid=INBOX&uid=%d&sid=1" % uid + ("&pid=%s" % pid if pid else "")
            head, body = page(q, sid)
            self.assertRegex(head, r"^HTTP/1\.[01] 200 ", q)
            text = body.decode("cp932")
            out = {k: re.findall(r"\|%s ([^|]*)\|" % k, text) for k in ("page", "dsp") + heads
                   + ("nest", "body", "mbody", "attachment")}
            out["row"] = [tuple(r.split("~")) for r in re.findall(r"\|row ([^|]*)\|", text)]
            return out

        def sizestr(n):
            if n < 1024:
                return "%d" % n
            if n <= 0xFFFFF:
                return "%dK" % (n // 1024)
            return "%d.%dM" % (n >> 20, (n & 0xFFFFF) * 10 >> 20)

        def part_sizes(uid, boundary):
            # a part's body runs to the line break before the next delimiter
            body = E.messages("alice")[uid].split(b"\r\n\r\n", 1)[1]
            parts = body.split(b"--" + boundary)[1:-1]
            return [sizestr(len(p[2:].split(b"\r\n\r\n", 1)[1])) for p in parts]

        try:
            sid, _ = login()
            mid = {r[0]: i for i, r in enumerate(E.mix("alice")) if i}
            fid = ("INBOX", "%49%4E%42%4F%58", "1")
            # the text message with a link: headers, body pieces, no listing
            one = uid_of(encoded_word(SUBJECT_JP))
            v = values(one)
            self.assertEqual(v["page"], ["INBOX %49%4E%42%4F%58 1 {0} {1} {0}".format(one, mid[one])])
            self.assertEqual(v["dsp"], ["%d~" % mid[one]])
            self.assertEqual((v["from"], v["to"], v["cc"], v["replyto"], v["subject"], v["date"]),
                             (["山田 &lt;taro@example.test&gt;"], ["alice@example.test"], [], [], [SUBJECT_JP],
                              ["Thu, 17 Dec 2026 09:00:00 +0900"]))
            self.assertEqual(v["body"][:2], ["明日の会議は ", '<a href="https://example.test/plan?x=1" '
                                             'target="_blank">https://example.test/plan?x=1</a>'])
            self.assertEqual([b.rstrip("\r\n") for b in v["body"][2:]], [" を見て下さい。"])
            self.assertEqual((v["nest"], v["mbody"], v["attachment"], v["row"]), ([], [], [], []))
            # three attachment rows: display and download names, types, sizes
            att = uid_of(encoded_word("資料送付"))
            v = values(att)
            self.assertEqual([b.rstrip("\r\n") for b in v["body"]], ["資料です。"])
            self.assertEqual(v["attachment"], ["ATTACHMENT:"])
            sizes = part_sizes(att, b"=_b1")
            self.assertEqual(v["row"], [
                fid + (str(att), "1", "%d.2" % att, "FILE01.bin", "資料.bin", "application/octet-stream",
                       sizes[1], "_blank", "0"),
                fid + (str(att), "2", "%d.3" % att, "FILE02.csv", "表.csv", "text/csv", sizes[2], "_blank", "0"),
                fid + (str(att), "3", "%d.4" % att, "u.txt", "u.txt", "application/octet-stream", sizes[3],
                       "_blank", "0"),
            ])
            self.assertEqual(sizes[1], "6K")
            # a forwarded message: one row opening in the reading frame; the
            # part shown has no header lines of its own, the enclosed
            # message's are nest rows
            fw = uid_of("Fwd: plan")
            v = values(fw)
            self.assertEqual(len(v["row"]), 1, v["row"])
            r = v["row"][0]
            self.assertEqual(r[:6] + r[7:9] + r[10:], fid + (str(fw), "1", "%d.2" % fw, "", "message/rfc822",
                                                             "FR4", "1"))
            self.assertRegex(r[6], r"^FILE01\.\w+$")
            v = values(fw, "%d.2" % fw)
            self.assertEqual(v["page"], ["INBOX %49%4E%42%4F%58 1 {0} {1} {0}.2".format(fw, mid[fw])])
            self.assertEqual(v["dsp"], ["~%d..." % mid[fw]])
            self.assertEqual(v["from"] + v["subject"], [])
            self.assertEqual(len(v["nest"]), 2, v["nest"])
            self.assertIn("<B>FROM:</B></TD><TD bgcolor=\"#FFFFFF\">saburo@example.test</TD></TR>", v["nest"][0])
            self.assertIn("<B>SUBJECT:</B></TD><TD bgcolor=\"#FFFFFF\">inner plan</TD></TR>", v["nest"][1])
            self.assertEqual([b.rstrip("\r\n") for b in v["body"]], ["inner body"])
            # alternative: the HTML half is listed; related: one MHTML row
            alt = uid_of("alt")
            r = values(alt)["row"]
            self.assertEqual(r, [fid + (str(alt), "1", "%d.2" % alt, "FILE01.htm", "", "text/html",
                                        part_sizes(alt, b"al")[1], "_blank", "0")])
            rel = uid_of("rel")
            r = values(rel)["row"]
            self.assertEqual(len(r), 1, r)
            self.assertEqual(r[0][:5] + r[0][6:9] + r[0][10:], fid + (str(rel), "0", "wk.mht", "MHTMLファイル",
                                                                     "message/rfc822", "_blank", "0"))
        finally:
            with open(tmpl, "wb") as f:
                f.write(real)

    def test_download_folders_stay_out_of_the_log(self):
        # A download whose clean-up fails (its file is a mount point, which
        # cannot be removed): the access line and the clean-up's error line
        # name the folder by its tag, never by its name.
        sid, _ = login()
        att = uid_of(encoded_word("資料送付"))
        head, _ = page("type=readmail&fid=INBOX&uid=%d&sid=1&pid=%d.4&rfc822=0&atyp=application/octet-stream"
                       "&anme=u.txt" % (att, att), sid)
        loc = re.search(r"Location: (/webmail/tmp/([0-9a-f]{32})/u\.txt)(?:\r\n|$)", head)
        self.assertTrue(loc, head)
        name = loc.group(2)
        folder = os.path.join(E.root, "home/mail/#tmp.wm", name)
        stand_in = os.path.join(E.root, "stand-in.txt")
        with open(stand_in, "wb") as f:
            f.write(b"stand-in")
        subprocess.run(["mount", "--bind", stand_in, os.path.join(folder, "u.txt")], check=True)
        try:
            head, data = split(raw(loc.group(1)))
            self.assertIn(" 200 ", head.split("\r\n")[0])
            self.assertEqual(data, b"stand-in")
            E.wait(lambda: "num=50 sys: ReplyUrl: unlink(" in E.log(), timeout=120, what="clean-up error line")
            log = E.log()
            self.assertNotIn(name, log)
            tag = "[%s]" % hashlib.sha256(name.encode()).hexdigest()[:8]
            line = re.search(r"num=50 sys: ReplyUrl: unlink\((\S+)\): ", log)
            self.assertEqual(line.group(1), os.path.join(os.path.realpath(os.path.join(E.root, "home/mail/#tmp.wm")),
                                                         tag, "u.txt"))
            self.assertRegex(log, r"num=37: 127\.0\.0\.1: /webmail/tmp/%s/u\.txt \d+ 200" % re.escape(tag))
        finally:
            subprocess.run(["umount", os.path.join(folder, "u.txt")])
            shutil.rmtree(folder, ignore_errors=True)

    def test_forwarded_alternative_and_related(self):
        sid, _ = login()
        fw = uid_of("Fwd: plan")
        _, body = page("type=readmail&fid=INBOX&uid=%d&sid=1" % fw, sid)
        self.assertIn(b'TARGET="FR4"', body)
        _, inner = page("type=readmail&fid=INBOX&uid=%d&sid=1&pid=%d.2" % (fw, fw), sid)
        self.assertIn(b"inner plan", inner)
        self.assertIn(b"inner body", inner)
        # the enclosed message's headers are rows; no separator, since the
        # part's own header had none of the shown lines
        self.assertIn(b'<B>FROM:</B></TD><TD bgcolor="#FFFFFF">saburo@example.test</TD>', inner)
        self.assertNotIn(sjis("添付されたメッセージ"), inner)
        _, alt = page("type=readmail&fid=INBOX&uid=%d&sid=1" % uid_of("alt"), sid)
        self.assertIn(b"plain text", alt)
        self.assertIn(b">FILE01.htm<", alt)
        _, rel = page("type=readmail&fid=INBOX&uid=%d&sid=1" % uid_of("rel"), sid)
        self.assertIn(b">wk.mht<", rel)

    def test_multipart_form_failures_say_what_failed(self):
        # a multipart body without its boundary, or with an empty one, is
        # refused as such; one without parts holds no fields
        body = b"--b\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\ninit\r\n--b--\r\n"
        for ctype, text in (("multipart/form-data", "ブラウザからのMIME電文が不正です(invalid boundary string)"),
                            ("multipart/form-data; boundary=", "ブラウザからのMIME電文が不正です(invalid boundary string)"),
                            ("multipart/form-data; boundary=\"\"", "ブラウザからのMIME電文が不正です(invalid boundary string)"),
                            ("multipart/form-data; boundary=zz", "必須パラメータ(type)がありません"),
                            ("multipart/form-data; boundary=b", None)):
            head = ("POST %s HTTP/1.0\r\nHost: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
                    % (MOD, HOST, ctype, len(body)))
            head, reply = split(request(E.http, head.encode() + body))
            if text is None:
                self.assertIn(b'NAME="passwd"', reply, "the login page")
            else:
                self.assertEqual(reply, sjis(text), ctype)

    def test_rfc2231_boundaries_and_names_on_the_read_pages(self):
        sid, _ = login()
        before = E.count("alice")
        E.send("s@example.test", ["alice@example.test"],
               "\r\n".join(["--B1", "Content-Type: text/plain", "", "body of the extended forms",
                             "--B1", "Content-Type: application/octet-stream; name*=shift_jis''%93%FA.bin",
                             "Content-Transfer-Encoding: base64", "", "eHl6", "--B1--", ""]),
               ["Subject: rfc2231 forms", "MIME-Version: 1.0",
                "Content-Type: multipart/mixed; boundary*=us-ascii''B1"])
        E.wait(lambda: E.count("alice") > before, what="delivery")
        uid = uid_of("rfc2231 forms")
        _, body = page("type=readmail&fid=INBOX&uid=%d&sid=1" % uid, sid)
        self.assertNotIn(sjis("が開けません"), body)
        self.assertIn(b"body of the extended forms", body)
        self.assertIn(sjis("日") + b".bin", body)
        _, body = split(raw(MOD + "?type=readimail&fid=INBOX&uid=%d&esa=%s" % (uid, sid),
                            headers="User-Agent: DoCoMo/2.0 N901iS\r\n"))
        self.assertNotIn(sjis("が開けません"), body)
        self.assertIn(b"body of the extended forms", body)

    def test_source_phone_and_errors(self):
        sid, _ = login()
        head, body = page("type=readsource&fid=INBOX&uid=1", sid)
        self.assertEqual(body, E.messages("alice")[1])
        # a phone sends no cookie: the session id travels as esa
        _, body = split(raw(MOD + "?type=summary&read=&fid=INBOX&esa=" + sid,
                            headers="User-Agent: DoCoMo/2.0 N901iS\r\n"))
        self.assertIn(b"esa=" + sid.encode(), body)
        self.assertIn(b"1/1", body)
        cases = [
            ("type=summary&read=&fid=../../etc", sjis("フォルダ名の指定が正しくありません")),
            ("type=summary&read=", sjis("フォルダ名の指定がありません")),
            ("type=summary", sjis("要求電文が不正です")),
            ("type=Summary&read=&fid=INBOX", sjis("要求電文が不正です")),
            ("type=send&save=1", sjis("実装されていません")),
            ("type=send", sjis("実装されていません")),
            ("type=readmail&fid=INBOX&uid=99&sid=1", sjis("メールファイルが見つかりません")),
            ("type=readmail&fid=INBOX&uid=abc&sid=1", sjis("内部エラー")),
            ("type=readmail&fid=INBOX&uid=1&sid=1&pid=1.7.7", sjis("MIME解析エラーが発生しました")),
            ("sid=1", sjis("必須パラメータ(type)がありません")),
        ]
        # error pages byte for byte: the runtime's reply, the text alone
        for q, text in cases:
            head, body = page(q, sid)
            self.assertEqual(body, text, q)
            self.assertEqual(re.sub(r"\r\nDate: [^\r]*", "", head),
                             "HTTP/1.0 200 Internal Server Error\r\nPragma: no-cache\r\n"
                             "Content-Type: text/plain; charset=shift_jis\r\n"
                             "Content-Length: %d" % len(text), q)
        # no cookie, and a cookie of no session
        _, body = split(raw(MOD + "?type=summary&read=&fid=INBOX"))
        self.assertIn(sjis("HTTP COOKIE が見つかりません。"), body)
        _, body = page("type=summary&read=&fid=INBOX", "00000000000000")
        self.assertIn(sjis("セッションが見つかりません。"), body)
        # traversal in uid, pid and the download name stay inside
        for q in ("type=readsource&fid=INBOX&uid=../1", "type=readsource&fid=INBOX/..&uid=1"):
            _, body = page(q, sid)
            self.assertNotIn(b"From:", body)
        att = uid_of(encoded_word("資料送付"))
        h = "type=readmail&fid=INBOX&uid=%d&sid=1&pid=%d.2&rfc822=0&atyp=text/html&anme=../../x" % (att, att)
        head, _ = page(h, sid)
        loc = re.search(r"Location: (/webmail/tmp/[0-9a-f]{32}/)(\S+)", head)
        self.assertTrue(loc, head)
        self.assertNotIn("/", urllib.parse.unquote(loc.group(2)))
        folder = os.path.join(E.root, "home/mail/#tmp.wm", loc.group(1).split("/")[3])
        with open(os.path.join(folder, "type")) as f:
            self.assertEqual(f.read(), "application/octet-stream")

    def test_hostile_messages_leave_webhostd_up(self):
        sid, _ = login()
        deep = ["Content-Type: message/rfc822", ""] * 10000 + ["Subject: bottom", "", "x"]
        E.send("s@example.test", ["alice@example.test"], "\r\n".join(deep[2:]), ["Subject: deep"] + deep[:1])
        E.send("s@example.test", ["alice@example.test"], "no boundary\r\n",
               ["Subject: nob", "Content-Type: multipart/mixed"])
        E.send("s@example.test", ["alice@example.test"], "x" * 1000 + "\r\n",
               ["Subject: long", "X-Long: " + "y" * (1 << 20)])
        E.send("s@example.test", ["alice@example.test"], ("z" * 998 + "\r\n") * (8 << 10), ["Subject: big"])
        E.wait(lambda: E.count("alice") >= 9, timeout=120, what="hostile deliveries")
        for uid in (6, 7, 8, 9):
            head, body = page("type=readmail&fid=INBOX&uid=%d&sid=1" % uid, sid)
            self.assertTrue(head.startswith("HTTP/1."), (uid, head[:200]))
        head, body = page("type=readmail&fid=INBOX&uid=%d&sid=1" % uid_of("big"), sid)
        self.assertEqual(body.count(b"z" * 998), 8 << 10, "the 8 MB body shown whole")
        head, body = page("type=summary&read=&fid=INBOX", sid)
        self.assertIn(b'data-uid="9"', body)

    def test_hostile_requests_write_nothing_outside(self):
        # Out-of-range and hostile request values: an answer each, no header
        # of the request's making, webhostd up, and nothing made or removed
        # but the session's own files and the downloads.
        sid, _ = login()
        att = uid_of(encoded_word("資料送付"))

        def tree():
            out = set()
            for d, dirs, files in os.walk(E.root):
                out.update(os.path.relpath(os.path.join(d, n), E.root) for n in dirs + files)
            return out

        dl = "type=readmail&fid=INBOX&uid=%d&sid=1&pid=%d.2&rfc822=0" % (att, att)
        cases = [
            "type=readmail&fid=INBOX&uid=4294967296&sid=1",
            "type=readmail&fid=INBOX&uid=99999999999999999999&sid=1",
            "type=readmail&fid=INBOX&uid=-1&sid=1",
            "type=readmail&fid=INBOX&uid=%d&sid=1&pid=%d%s" % (att, att, ".1" * 100),
            "type=readmail&fid=INBOX&uid=%d&sid=1&pid=%d.99999999999" % (att, att),
            "type=readmail&fid=INBOX&uid=%d&sid=99999999999999999999" % att,
            "type=summary&read=&fid=" + "A" * 5000,
            "type=summary&read=&fid=INBOX%2F..%2F..%2Fbob",
            "type=readsource&fid=..&uid=1",
            "type=readsource&fid=INBOX&uid=1%2F..%2F1",
            dl + "&atyp=text/plain%0D%0AX-Injected:%20y&anme=a.txt",
            dl + "&atyp=text/plain&anme=a%0D%0ASet-Cookie:%20x=1",
            dl + "&atyp=text/plain&anme=..",
            dl + "&atyp=text/plain&anme=%2Fetc%2Fpasswd",
            # a name no file can have: the download fails and leaves nothing
            dl + "&atyp=text/plain&anme=" + "n" * 4000,
        ]
        fails = {"type=readsource&fid=..&uid=1", "type=readsource&fid=INBOX&uid=1%2F..%2F1", cases[-1]}
        before = tree()
        for q in cases:
            head, _ = page(q, sid)
            # the source page and a download have no error page: a failure
            # is webhostd's 500
            self.assertRegex(head, r"^HTTP/1\.[01] %s " % ("500" if q in fails else "(200|302)"), q[:120])
            self.assertNotIn("\r\nX-Injected", head, q[:120])
            for line in re.findall(r"Set-Cookie: [^\r]*", head):   # the session's own, renewed
                self.assertTrue(line.startswith("Set-Cookie: pwMR=%s; " % sid), (q[:120], line))
        after = tree()
        own = (os.path.relpath(E.userdir("alice"), E.root) + "/#web/", "home/mail/#tmp.wm/", "home/mail/#webmail/",
               "opt/valmora/mail/log/")
        self.assertEqual(sorted(p for p in after - before if not p.startswith(own)), [])
        self.assertEqual(sorted(p for p in before - after if not p.startswith(own)), [])
        self.assertTrue(login()[0])

    def test_chromium_reads_and_downloads(self):
        # installed by the test fixture mailpane_node, outside this namespace
        modules = os.path.join(NODE_PREFIX, "node_modules")
        att = os.path.join(E.root, "attachment.bin")
        with open(att, "wb") as f:
            f.write(ATTACHMENT)
        env = dict(os.environ, NODE_PATH=modules, PORT=str(E.http), HOST=HOST, USER="alice@example.test",
                   PASS=PASSWORD, SUBJECT=SUBJECT_JP, ATTACHMENT=att,
                   LINK_UID=str(uid_of(encoded_word(SUBJECT_JP))),
                   ATT_UID=str(uid_of(encoded_word("資料送付"))))
        p = subprocess.run(["node", os.path.join(HERE, "browser_mailpane.js")], env=env,
                           capture_output=True, text=True, timeout=240)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        for name in os.listdir(os.path.join(E.root, "home/mail/#tmp.wm")):
            self.assertRegex(name, r"^[0-9a-f]{32}$", "no download folder named after a process")


if __name__ == "__main__":
    unittest.main(verbosity=2)
