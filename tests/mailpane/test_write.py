"""End-to-end tests of the webmail's writing side: drafts, reply and
forward, attachments, sending through smtp-inboundd on port 25 and
mq-deliverd, the address book and the directory search against a real
slapd, and a scripted SMTP peer that takes the message byte for byte.

Runs in its own network and mount namespaces (unshare -n -m): a hosts
file names this host store1.example.test and the webmail's SMTP host
smtp.example.test, which points at the receiver (127.0.0.1) or, for the
scripted peer, at 127.0.0.9.  Directory servers: 127.0.0.3:389 (slapd,
anonymous reads, stats log), 127.0.0.4:389 (accepts and never answers).

    test_write.py INBOUNDD DELIVERD LAUNCHER MCMD PWFORM TESTMOD WEBHOSTD MAILPANE.SO NODE-PREFIX
"""
import base64
import email
import email.policy
import os
import random
import re
import shutil
import socket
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
import local_env  # noqa: E402
from local_env import LocalEnv  # noqa: E402
from web_env import free_port, make_signed_cert, request  # noqa: E402
from testproc import FAKETIME_LIB  # noqa: E402

INBOUNDD, DELIVERD, LAUNCHER, MCMD, PWFORM, TESTMOD, WEBHOSTD, MAILPANE, NODE_PREFIX = sys.argv[1:10]
del sys.argv[1:10]
HOST = "store1.example.test"
MOD = "/webmail/mailpane.so"
PASSWORD = "Sesame-42"
E = None
HOSTS_DIR = None
HOSTS_FILE = None
DIR_SLAPD = None
SILENT = None
PEER_ADDR = "127.0.0.9"
FAST_ADDR = "127.0.0.10"     # a webhostd on a faked clock
ATTACHMENT = bytes(random.Random(30).randrange(256) for _ in range(7000))


def set_smtp_host(addr):
    with open(HOSTS_FILE, "w") as f:
        f.write("127.0.0.1 localhost store1.example.test\n%s smtp.example.test\n" % addr)


def namespace_setup():
    global HOSTS_FILE
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    import tempfile
    d = tempfile.mkdtemp(prefix="valmora-hosts.")
    HOSTS_FILE = os.path.join(d, "hosts")
    set_smtp_host("127.0.0.1")
    subprocess.run(["mount", "--bind", HOSTS_FILE, "/etc/hosts"], check=True)
    return d


DIR_LDIF = """dn: dc=dir,dc=test
objectClass: dcObject
objectClass: organization
o: dir
dc: dir

dn: ou=people,dc=dir,dc=test
objectClass: organizationalUnit
ou: people

dn: cn=Yamada Taro,ou=people,dc=dir,dc=test
objectClass: inetOrgPerson
cn: 山田太郎
cn: Yamada Taro
sn: Yamada
mail: taro@dir.test
description: 営業部

dn: cn=Nomail,ou=people,dc=dir,dc=test
objectClass: inetOrgPerson
cn: Nomail Person
sn: Nomail

dn: cn=Markup,ou=people,dc=dir,dc=test
objectClass: inetOrgPerson
cn: <b>bold</b>
sn: Markup
mail: mark(up)@dir.test
description: <script>x()</script>
"""


def start_directory():
    """slapd with anonymous reads on 127.0.0.3:389, logging its searches."""
    global DIR_SLAPD
    d = os.path.join(E.root, "dirslapd")
    os.makedirs(os.path.join(d, "db"))
    with open(os.path.join(d, "slapd.conf"), "w") as f:
        f.write("include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\n"
                "include /etc/ldap/schema/inetorgperson.schema\npidfile %s/pid\nargsfile %s/args\n"
                "modulepath /usr/lib/ldap\nmoduleload back_mdb.so\n"
                "database mdb\nmaxsize 16777216\nsuffix \"dc=dir,dc=test\"\nrootdn \"cn=admin,dc=dir,dc=test\"\n"
                "rootpw x%d\ndirectory %s/db\naccess to * by * read\n" % (d, d, os.getpid(), d))
    with open(os.path.join(d, "load.ldif"), "w") as f:
        f.write(DIR_LDIF)
    subprocess.run(["slapadd", "-q", "-f", os.path.join(d, "slapd.conf"), "-l", os.path.join(d, "load.ldif")],
                   check=True, capture_output=True)
    with open(os.path.join(d, "slapd.log"), "w") as log:
        DIR_SLAPD = subprocess.Popen(["slapd", "-d", "256", "-f", os.path.join(d, "slapd.conf"),
                                      "-h", "ldap://127.0.0.3:389/"], stdout=log, stderr=log)
    E.wait(lambda: subprocess.run(["ldapsearch", "-x", "-H", "ldap://127.0.0.3:389/", "-s", "base", "-b",
                                   "dc=dir,dc=test"], capture_output=True).returncode == 0, what="slapd")
    return os.path.join(d, "slapd.log")


def setUpModule():
    global E, HOSTS_DIR, SILENT
    HOSTS_DIR = namespace_setup()
    E = LocalEnv(INBOUNDD, DELIVERD, LAUNCHER, MCMD, PWFORM, TESTMOD)
    try:
        E.http = free_port()
        E.ldapmodify("dn: ou=Http Config,@BASEDN@\nchangetype: modify\nreplace: pwkHttpPort\n"
                     "pwkHttpPort: %d\n-\nreplace: pwkHttpLoglevel\npwkHttpLoglevel: 41\n" % E.http)
        E.ldapmodify("dn: ou=Webmail Config,@BASEDN@\nchangetype: modify\nreplace: pwkHost\n"
                     "pwkHost: smtp.example.test\n-\nreplace: pwkWebmailLoglevel\npwkWebmailLoglevel: 41\n")
        root = os.path.join(E.root, "opt/valmora/mail/httpd-root/webmail")
        os.makedirs(root)
        shutil.copy(MAILPANE, os.path.join(root, "mailpane.so"))
        for d in ("html", "chtml", "hdml", "img"):
            shutil.copytree(os.path.join(SRC, "webmod/mailpane", d), os.path.join(root, d))
        shutil.copy(os.path.join(SRC, "webmod/mailpane/root/index.html"), root)
        for d in ("home/mail/#tmp.wm", "var/run"):
            os.makedirs(os.path.join(E.root, d), exist_ok=True)
        # abook.conf: an empty line is skipped, labels in EUC-JP
        with open(os.path.join(E.root, "opt/valmora/mail/abook.conf"), "wb") as f:
            f.write("cn\t氏名\n\nmail\tメール\ndescription\n".encode("euc_jp"))
        E.env["TZ"] = "Asia/Tokyo"
        E.add_user("alice")
        E.add_user("bob")
        E.add_user("carol")
        # every cache file exists before the daemons open them
        E.add_alias("postmaster", "alice")
        E.mcmd("mailaliasmladd", ["-u", "none-ml@example.test", "-h", HOST, "-c",
                                  "/opt/valmora/mail/testmod/testmod.so none-ml", "-o", "alice@example.test",
                                  "-t", "2", "-e", "0"])
        os.umask(0o022)
        real_open = open

        def open_conf(path, mode="r", *a, **k):
            f = real_open(path, mode, *a, **k)
            if str(path).endswith("launch.conf") and "w" in mode:
                write = f.write
                section = "[webhostd]\nprogram = %s\nport = %d\n[smtp-inboundd]" % (WEBHOSTD, E.http)

                def patched(text):
                    text = text.replace("[smtp-inboundd]", section)
                    text = text.replace("program = %s\nport = 0" % E.daemon, "program = %s\nport = 25" % E.daemon)
                    return write(text)
                f.write = patched
            return f
        local_env.open = open_conf
        try:
            E.start()
        finally:
            del local_env.open
        assert E.port == 25, E.port
        E.wait(lambda: "num=708: webhostd service started" in E.log(), what="webhostd")
        # each mailbox exists before its owner logs in
        for u in ("alice", "bob", "carol"):
            deliver(u, ["From: postmaster@example.test", "Subject: welcome"], "welcome\r\n")
        E.wait(lambda: all(E.count(u) == 1 for u in ("alice", "bob", "carol")), what="welcome mail")
        E.dirlog = start_directory()
        SILENT = socket.socket()
        SILENT.bind(("127.0.0.4", 389))
        SILENT.listen(16)
    except BaseException:
        E.close()
        raise


def tearDownModule():
    if DIR_SLAPD:
        DIR_SLAPD.terminate()
        DIR_SLAPD.wait()
    if SILENT:
        SILENT.close()
    E.close()
    subprocess.run(["umount", "/etc/hosts"])
    shutil.rmtree(HOSTS_DIR, ignore_errors=True)


# --- HTTP ------------------------------------------------------------

def split(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def sj(text):
    return text.encode("cp932")


def q(v):
    return urllib.parse.quote(v if isinstance(v, bytes) else v.encode("cp932"), safe="")


class Session:
    def __init__(self, user, agent="Mozilla/5.0", server=None):
        """server: (address, port) of another webhostd than the module's."""
        self.user, self.agent = user, agent
        self.server = server or ("127.0.0.1", E.http)
        login = ("type=login&name=%s%%40example.test&passwd=%s" % (user, PASSWORD)).encode()
        reply = self.request(("POST %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: %s\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
                              % (MOD, HOST, agent, len(login))).encode() + login)
        m = re.search(r"(?:pwMR|esa)=([0-9a-fA-F]{14})", split(reply)[0])
        assert m, reply[:300]
        self.sid = m.group(1)
        self.phone = "DoCoMo" in agent   # a phone's session travels as esa
        # the phone's address book has no form: its compose page has the token
        _, body = self.get("type=newmail" if "DoCoMo" in agent else "type=adrs")
        m = re.search(rb'NAME="token" VALUE="([0-9a-f]{32})"', body)
        assert m, body[:600]
        self.token = m.group(1).decode()

    def request(self, data, timeout=60):
        return request(self.server[1], data, timeout=timeout, host=self.server[0])

    def get(self, query, timeout=60):
        if self.phone:
            query += "&esa=" + self.sid
        return split(self.request(("GET %s?%s HTTP/1.0\r\nHost: %s\r\nCookie: pwMR=%s\r\nUser-Agent: %s\r\n\r\n"
                                  % (MOD, query, HOST, self.sid, self.agent)).encode(), timeout=timeout))

    def post(self, fields, timeout=60, token=True):
        """fields: list of (name, value str/bytes); str values go as Shift_JIS."""
        if token:
            fields = list(fields) + [("token", self.token)]
        if self.phone:
            fields = list(fields) + [("esa", self.sid)]
        body = "&".join("%s=%s" % (n, q(v)) for n, v in fields).encode()
        return split(self.request(("POST %s HTTP/1.0\r\nHost: %s\r\nCookie: pwMR=%s\r\nUser-Agent: %s\r\n"
                                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
                                  % (MOD, HOST, self.sid, self.agent, len(body))).encode() + body,
                                  timeout=timeout))

    def upload(self, fields, files):
        """files: list of (filename bytes or None, type or None, data)."""
        b = "----vmtest%d" % random.randrange(10 ** 9)
        parts = []
        for n, v in list(fields) + [("token", self.token)]:
            parts.append(b'--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                         % (b.encode(), n.encode(), v if isinstance(v, bytes) else v.encode("cp932")))
        for fn, ct, data in files:
            head = b'--%s\r\nContent-Disposition: form-data; name="attachment"' % b.encode()
            if fn is not None:
                head += b'; filename="' + fn + b'"'
            head += b"\r\n"
            if ct:
                head += b"Content-Type: " + ct.encode() + b"\r\n"
            parts.append(head + b"\r\n" + data + b"\r\n")
        body = b"".join(parts) + b"--%s--\r\n" % b.encode()
        return split(self.request(("POST %s HTTP/1.0\r\nHost: %s\r\nCookie: pwMR=%s\r\nUser-Agent: %s\r\n"
                                  "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
                                  % (MOD, HOST, self.sid, self.agent, b, len(body))).encode() + body))

    def new_draft(self, query="type=newmail"):
        head, body = self.get(query)
        m = re.search(rb'NAME="editid" VALUE="(\d+)"', body)
        assert m, (head, body[:500])
        return m.group(1).decode(), body

    def draft_dir(self, editid):
        return os.path.join(E.userdir(self.user), "#web", self.sid, "#edit", editid)

    def draft(self, editid, name):
        try:
            with open(os.path.join(self.draft_dir(editid), name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def settings(self, **kv):
        d = os.path.join(E.userdir(self.user), "#web/#conf")
        os.makedirs(d, exist_ok=True)
        for k, v in kv.items():
            path = os.path.join(d, k)
            if v is None:
                if os.path.exists(path):
                    os.unlink(path)
            else:
                with open(path, "wb") as f:
                    f.write(v if isinstance(v, bytes) else v.encode("cp932"))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def encoded_word(text):
    return "=?ISO-2022-JP?B?%s?=" % base64.b64encode(text.encode("iso2022_jp")).decode()


def msgs(body):
    return [m.decode("cp932") for m in re.findall(rb'<P class="msg">(.*?)</P>', body, re.S)]


def inbox_with(user, needle, timeout=30):
    """The stored message of user whose bytes hold needle."""
    def find():
        for uid, text in E.messages(user).items():
            if needle in text:
                return uid, text
        return None
    return E.wait(find, timeout=timeout, what="a message for %s holding %r" % (user, needle))


def deliver(user, headers, body):
    E.send("sender@example.test", ["%s@example.test" % user], body, headers)


def uid_of(user, marker):
    return inbox_with(user, marker.encode())[0]


# --- scripted SMTP peer ----------------------------------------------

class Peer:
    """Listens on PEER_ADDR:25 and answers by a script: greeting lines and
    replies per command word; records every byte it is sent."""

    def __init__(self, greeting=("220 peer.test ready",), replies=None, data_reply="250 queued"):
        """greeting None: no greeting at all; data_reply None: no reply to
        the message; either way the peer then waits for the client to give
        up and close."""
        self.greeting, self.replies, self.data_reply = greeting, replies or {}, data_reply
        self.received = b""
        self.accepted_at = self.closed_at = None
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((PEER_ADDR, 25))
        self.sock.listen(4)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def silent_until_closed(self, f):
        """Answers nothing more; records what comes until the client closes."""
        self.received += f.read()
        self.closed_at = time.monotonic()

    def run(self):
        try:
            c, _ = self.sock.accept()
        except OSError:
            return
        self.accepted_at = time.monotonic()
        c.settimeout(None if self.greeting is None or self.data_reply is None else 30)
        f = c.makefile("rb")
        try:
            if self.greeting is None:
                self.silent_until_closed(f)
                return
            for g in self.greeting:
                c.sendall(g.encode() + b"\r\n")
            rcpt = 0
            while True:
                line = f.readline()
                if not line:
                    break
                self.received += line
                word = line.split(b" ")[0].split(b":")[0].strip().upper().decode()
                if word == "RCPT":
                    rcpt += 1
                    word = "RCPT%d" % rcpt if "RCPT%d" % rcpt in self.replies else "RCPT"
                reply = self.replies.get(word, {"DATA": "354 go on", "QUIT": "221 bye"}.get(word, "250 ok"))
                c.sendall(reply.encode() + b"\r\n")
                if word == "DATA" and reply.startswith("3"):
                    while True:
                        l2 = f.readline()
                        if not l2:
                            return
                        self.received += l2
                        if l2 == b".\r\n":
                            break
                    if self.data_reply is None:
                        self.silent_until_closed(f)
                        return
                    c.sendall(self.data_reply.encode() + b"\r\n")
                if word == "QUIT":
                    break
        finally:
            c.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)   # wakes the accept
        except OSError:
            pass
        self.sock.close()
        self.thread.join(10)

    def data(self):
        start = self.received.index(b"DATA\r\n") + 6
        return self.received[start:]


class PeerHost:
    def __enter__(self):
        set_smtp_host(PEER_ADDR)
        return self

    def __exit__(self, *a):
        set_smtp_host("127.0.0.1")


# --- tests -----------------------------------------------------------

class Sending(unittest.TestCase):
    def test_alice_sends_bob_an_attachment_and_bob_reads_it(self):
        a = Session("alice")
        editid, page = a.new_draft()
        self.assertIn(b'NAME="token"', page)
        name = "資料 2026.bin"
        head, body = a.upload([("type", "send"), ("editid", editid), ("addattc", "1"), ("to", "bob@example.test")],
                              [(sj(name), "application/octet-stream", ATTACHMENT)])
        self.assertIn(sj(name), body)
        self.assertEqual(a.draft(editid, "#atch"),
                         b"AtName: " + sj(name) + b"\nAtType: application/octet-stream\nAtFile: "
                         + os.path.join(a.draft_dir(editid), "#file/1").encode() + b"\n")
        with open(os.path.join(a.draft_dir(editid), "#file/1"), "rb") as f:
            self.assertEqual(f.read(), ATTACHMENT)
        subject, text = "打ち合わせ資料", "ボブさん\r\n資料を送ります。\r\n.\r\n以上"
        head, body = a.post([("type", "send"), ("editid", editid), ("smtp", "1"), ("to", "Bob <bob@example.test>"),
                             ("cc", ""), ("sub", subject), ("body", text)])
        self.assertIn(sj("メール送信が完了しました"), body, body)
        self.assertFalse(os.path.exists(a.draft_dir(editid)), "the draft is removed")
        self.assertEqual([n for n in os.listdir(os.path.join(E.userdir("alice"), "#web", a.sid))
                          if n.startswith("#smtp")], [])
        uid, raw = inbox_with("bob", "資料を送ります。".encode("iso2022_jp"))
        m = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(m["Subject"], subject)
        self.assertEqual(m["To"], "Bob <bob@example.test>")
        self.assertEqual(m["From"], "alice@example.test")
        parts = list(m.iter_parts())
        self.assertEqual(parts[0].get_content(), "ボブさん\r\n資料を送ります。\r\n.\r\n以上")
        self.assertEqual(parts[1].get_filename(), name)
        self.assertEqual(parts[1].get_payload(decode=True), ATTACHMENT)
        self.assertIn(b'boundary="--P=a-r_t.', raw)
        b64 = raw.split(b"Content-Transfer-Encoding: base64\r\n\r\n", 1)[1].split(b"\r\n")
        self.assertEqual(len(b64[0]), 60)
        # bob reads it in the webmail
        b = Session("bob")
        _, page = b.get("type=readmail&fid=INBOX&uid=%d&sid=1" % uid)
        self.assertIn(sj(subject), page)
        self.assertIn(sj("資料を送ります。"), page)

    def test_reply_and_forward_arrive_with_citation_and_enclosure(self):
        deliver("bob", ["From: %s <alice@example.test>" % encoded_word("山田"), "To: bob@example.test",
                        "Subject: Re: RE:  re:plan", "Message-Id: <orig-30@example.test>",
                        "References: <r1@x.test>\r\n <r2@x.test>", "Date: Thu, 17 Dec 2026 10:00:00 +0900"],
                "line one\r\nline two\r\n")
        b = Session("bob")
        uid = uid_of("bob", "<orig-30@example.test>")
        editid, page = b.new_draft("type=reply&fid=INBOX&uid=%d" % uid)
        self.assertEqual(b.draft(editid, "#to"), b"alice@example.test\r\n")
        self.assertEqual(b.draft(editid, "#cc"), b"")
        self.assertEqual(b.draft(editid, "#subject"), b"Re: plan\r\n")
        self.assertEqual(b.draft(editid, "#head"), b"In-Reply-To: <orig-30@example.test>\r\n"
                         b"References: <r1@x.test> <r2@x.test><orig-30@example.test>\r\n")
        self.assertEqual(b.draft(editid, "#body"),
                         b">>> From: " + sj("山田") + b" <alice@example.test>\r\n>>> Subject: plan\r\n"
                         b">>> Date: Thu, 17 Dec 2026 10:00:00 +0900\r\n>>> Message-Id: <orig-30@example.test>\r\n"
                         b">\r\n> line one\r\n> line two\r\n")
        self.assertIn(b"&gt;&gt;&gt; From:", page)
        _, page = b.post([("type", "send"), ("editid", editid), ("smtp", "1"), ("to", "alice@example.test"),
                          ("sub", "Re: plan"), ("body", b.draft(editid, "#body").decode("cp932"))])
        self.assertIn(sj("メール送信が完了しました"), page)
        _, raw = inbox_with("alice", b"In-Reply-To: <orig-30@example.test>")
        m = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(m["References"], "<r1@x.test> <r2@x.test><orig-30@example.test>")
        self.assertIn("> line two", m.get_content())

        # forward: the stored message travels as message/rfc822, byte for byte
        editid, _ = b.new_draft("type=forw&fid=INBOX&uid=%d" % uid)
        self.assertEqual(b.draft(editid, "#subject"), b"Fw: plan\r\n")
        self.assertEqual(b.draft(editid, "#head"), b"References: <r1@x.test> <r2@x.test><orig-30@example.test>\r\n")
        stored = E.messages("bob")[uid]
        self.assertEqual(b.draft(editid, "#file/1"), stored)
        _, page = b.post([("type", "send"), ("editid", editid), ("smtp", "1"), ("to", "carol@example.test"),
                          ("sub", "Fw: plan"), ("body", "see attached")])
        self.assertIn(sj("メール送信が完了しました"), page)
        _, raw = inbox_with("carol", b"Fw: plan")
        enclosed = raw.split(b"Content-Type: message/rfc822\r\n\r\n", 1)[1]
        self.assertTrue(enclosed.startswith(stored), "message/rfc822 byte for byte")
        m = email.message_from_bytes(raw, policy=email.policy.default)
        inner = list(m.iter_parts())[1].get_content()
        self.assertEqual(inner["Message-Id"], "<orig-30@example.test>")

    def test_reply_all_draft_files(self):
        deliver("alice", ["From: Sender Name <s1@example.test>", "Reply-To: list@example.test, alice-copy@example.test",
                          "To: alice@example.test, \"Doe, Jane\" <jane@example.test>", "Cc: list@example.test (dup), k@example.test",
                          "Subject: all", "Message-Id: <all-30@example.test>",
                          "References: <ok@x.test> X-Evil: injected"], "x\r\n")
        a = Session("alice")
        a.settings(bccstr="alice-copy@example.test\r\n", bcc="1", rlyto="1", rlytostr="alice-r@example.test",
                   sign="1", signtext="--\r\nalice\r\n")
        try:
            uid = uid_of("alice", "<all-30@example.test>")
            editid, _ = a.new_draft("type=replyall&fid=INBOX&uid=%d" % uid)
            self.assertEqual(a.draft(editid, "#to"), b"list@example.test\r\n")
            self.assertEqual(a.draft(editid, "#cc"),
                             b"s1@example.test\r\nalice@example.test\r\njane@example.test\r\nk@example.test\r\n")
            self.assertEqual(a.draft(editid, "#head"),
                             b"In-Reply-To: <all-30@example.test>\r\nReferences: <ok@x.test><all-30@example.test>\r\n")
            self.assertEqual(a.draft(editid, "#bcc"), b"alice-copy@example.test\r\n")
            self.assertEqual(a.draft(editid, "#replyto"), b"alice-r@example.test")
            self.assertTrue(a.draft(editid, "#body").endswith(b"> x\r\n--\r\nalice\r\n"))
            # a new message is prefilled, but nothing is written
            editid, page = a.new_draft()
            self.assertIn(b'VALUE="alice-copy@example.test', page)
            self.assertEqual(os.listdir(a.draft_dir(editid)), [])
            # saving the form: empty lines of to are dropped
            a.post([("type", "editaddr"), ("editid", editid), ("to", "a@x.test\r\n\r\n\r\n\r\nb@x.test"),
                    ("sub", "s")])
            self.assertEqual(a.draft(editid, "#to"), b"a@x.test\r\nb@x.test")
        finally:
            a.settings(bccstr=None, bcc=None, rlyto=None, rlytostr=None, sign=None, signtext=None)

    def test_attachment_deletion_and_list(self):
        a = Session("alice")
        editid, _ = a.new_draft()
        a.upload([("type", "send"), ("editid", editid), ("addattc", "1")],
                 [(b"C:\\docs\\one.txt", "text/plain", b"one"), (None, None, b"two"),
                  (b"x\r\nAtFile: /etc/passwd", None, b"three")])
        lst = a.draft(editid, "#atch")
        d = a.draft_dir(editid)
        self.assertEqual(lst, ("AtName: one.txt\nAtType: text/plain\nAtFile: %s/#file/1\n"
                               "AtName: unknown\nAtType: application/octet-stream\nAtFile: %s/#file/2\n"
                               "AtName: \"x\nAtType: application/octet-stream\nAtFile: %s/#file/3\n"
                               % (d, d, d)).encode())
        _, page = a.post([("type", "send"), ("editid", editid), ("delattc", "1"), ("marktid", "1"), ("marktid", "3")])
        self.assertEqual(a.draft(editid, "#atch"),
                         ("AtName: unknown\nAtType: application/octet-stream\nAtFile: %s/#file/2\n" % d).encode())
        self.assertEqual(sorted(os.listdir(os.path.join(d, "#file"))), ["2"])
        self.assertFalse(os.path.exists(os.path.join(d, "#atch2")))
        # the next upload takes the free number 1 again
        a.upload([("type", "send"), ("editid", editid), ("addattc", "1")], [(b"n.txt", None, b"n")])
        self.assertIn(b"AtFile: %s/#file/1\n" % d.encode(), a.draft(editid, "#atch"))
        # a list naming a file outside #file/ sends nothing of it
        with open(os.path.join(d, "#atch"), "ab") as f:
            f.write(b"AtName: p\nAtType: text/plain\nAtFile: %s/#file/../../../../../../etc/passwd\n" % d.encode())
        with PeerHost():
            peer = Peer()
            try:
                _, page = a.post([("type", "send"), ("editid", editid), ("smtp", "1"), ("to", "bob@example.test")])
            finally:
                peer.close()
        self.assertNotIn(sj("メール送信が完了しました"), page)
        self.assertEqual(peer.received, b"", "nothing reached SMTP")
        # a list whose last entry is cut is left as it was by a deletion
        with open(os.path.join(d, "#atch"), "wb") as f:
            f.write(b"AtName: a\nAtType: text/plain\n")
        a.post([("type", "send"), ("editid", editid), ("delattc", "1"), ("marktid", "1")])
        self.assertEqual(a.draft(editid, "#atch"), b"AtName: a\nAtType: text/plain\n")

    def test_attachments_per_draft_bounded_by_count_and_sent_size(self):
        """At most 100 attachments a draft, and no more bytes than their
        base64 lines leave within the receiver's size limit (20 MB when it
        sets none); an upload past either is refused whole."""
        a = Session("alice")
        refused = sj("要求電文が大きすぎます")

        def draft():
            editid, _ = a.new_draft()
            d = a.draft_dir(editid)

            def add(files):
                _, page = a.upload([("type", "send"), ("editid", editid), ("addattc", "1")], files)
                return page

            def state():
                numbers = re.findall(rb"AtFile: [^\n]*/#file/(\d+)\n", a.draft(editid, "#atch") or b"")
                stored = os.listdir(os.path.join(d, "#file")) if os.path.isdir(os.path.join(d, "#file")) else []
                return [int(n) for n in numbers], sorted(int(n) for n in stored)
            return editid, add, state

        editid, add, state = draft()
        for files, accepted, after in [
            ([(b"f%d" % i, None, b"x") for i in range(101)], False, []),
            ([(b"f%d" % i, None, b"x") for i in range(100)], True, list(range(1, 101))),
            ([(b"one more", None, b"x")], False, list(range(1, 101))),
        ]:
            page = add(files)
            self.assertEqual(refused in page, not accepted, len(files))
            self.assertEqual(state(), (after, after), len(files))
        a.post([("type", "send"), ("editid", editid), ("delattc", "1"), ("marktid", "7")])
        self.assertNotIn(refused, add([(b"again", None, b"x")]))
        self.assertEqual(sorted(state()[0]), list(range(1, 101)), "the free number 7 taken again")

        services = "dn: ou=Services Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
        E.ldapmodify(services + "replace: pwkMaxmessagesize\npwkMaxmessagesize: 62000\n")
        try:
            # 45,000 bytes are 1,000 lines of 62 bytes: exactly the limit
            _, add, state = draft()
            for files, accepted, after in [
                ([(b"a", None, b"a" * 40000), (b"b", None, b"b" * 5001)], False, []),
                ([(b"a", None, b"a" * 40000), (b"b", None, b"b" * 5000)], True, [1, 2]),
                ([(b"c", None, b"c")], False, [1, 2]),
            ]:
                page = add(files)
                self.assertEqual(refused in page, not accepted, files[-1][2][:1])
                self.assertEqual(state(), (after, after))
        finally:
            E.ldapmodify(services + "delete: pwkMaxmessagesize\n")
        _, add, state = draft()
        big = b"z" * (7 << 20)
        for accepted, after in [(True, [1]), (True, [1, 2]), (False, [1, 2])]:
            page = add([(b"big.bin", "application/octet-stream", big)])
            self.assertEqual(refused in page, not accepted, after)
            self.assertEqual(state(), (after, after))

    def test_uploads_racing_deletions_lose_nothing(self):
        """Two uploaders and a deleter on one draft at once: every upload
        not deleted is listed once with all its bytes, every deleted file
        is gone from the list and from #file, and the list names exactly
        the files there are."""
        a = Session("alice")
        editid, _ = a.new_draft()
        d = a.draft_dir(editid)
        olds = 8
        for k in range(1, olds + 1):
            a.upload([("type", "send"), ("editid", editid), ("addattc", "1")],
                     [(b"old%d.bin" % k, None, b"old %d\n" % k * 1000)])
        self.assertEqual(sorted(os.listdir(os.path.join(d, "#file")), key=int),
                         [str(k) for k in range(1, olds + 1)])
        uploads = {b"new%d-%d.bin" % (u, i): bytes([65 + u]) * (40000 + i * 997)
                   for u in range(2) for i in range(10)}
        errors = []

        def upload(u):
            for i in range(10):
                name = b"new%d-%d.bin" % (u, i)
                head, page = a.upload([("type", "send"), ("editid", editid), ("addattc", "1")],
                                      [(name, "application/octet-stream", uploads[name])])
                if " 200 " not in head.split("\r\n")[0]:
                    errors.append((name, head))

        def delete():
            # each old file once, by its number, while the uploads run
            for k in range(1, olds + 1):
                head, _ = a.post([("type", "send"), ("editid", editid), ("delattc", "1"), ("marktid", str(k))])
                if " 200 " not in head.split("\r\n")[0]:
                    errors.append((k, head))

        threads = [threading.Thread(target=upload, args=(u,)) for u in range(2)] + [threading.Thread(target=delete)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        lst = a.draft(editid, "#atch").decode("latin-1").split("\n")
        self.assertEqual(lst[-1], "", "the list ends with a whole entry")
        entries = [lst[i:i + 3] for i in range(0, len(lst) - 1, 3)]
        for e in entries:
            self.assertEqual([l.split(": ", 1)[0] for l in e], ["AtName", "AtType", "AtFile"], e)
        names = [e[0][8:].encode("latin-1") for e in entries]
        self.assertEqual(sorted(names), sorted(uploads), "every upload listed once, no old one left")
        files = [e[2][8:] for e in entries]
        self.assertEqual(len(set(files)), len(files))
        self.assertEqual(sorted(os.path.join(d, "#file", f) for f in os.listdir(os.path.join(d, "#file"))),
                         sorted(files), "the list names exactly the files there are")
        for name, f in zip(names, files):
            self.assertEqual(read_bytes(f), uploads[name], name)
        self.assertFalse(os.path.exists(os.path.join(d, "#atch2")))

    def test_hostile_fields_refuse_the_send_before_smtp(self):
        a = Session("alice")
        cases = [
            ([("to", "bob@example.test\rRCPT TO:<evil@x.test>")], "To に制御文字が含まれています"),
            ([("to", "bob@example.test"), ("cc", "c@x.test\r")], "Cc に制御文字が含まれています"),
            ([("to", "bob@example.test"), ("sub", "hi\rBcc: evil@x.test\r\nsecond")], "件名 に制御文字が含まれています"),
            ([("to", "bob@example.test"), ("replyto", "a@x.test\r\nb@x.test")],
             "Reply-To に英数字記号以外が指定されています"),
            ([("to", "bob@example.test"), ("replyto", "a" * 1000)], "Reply-To のサイズが大きすぎます"),
            ([("to", "\r\n"), ("cc", ""), ("bcc", ",,")], "宛先を指定して下さい"),
            ([("to", "bob@example.test> NOTIFY=NEVER")], "To に正しくないアドレスがあります"),
            ([("to", "\n".join("u%d@example.test" % i for i in range(203)))], "宛先が多すぎます(202件まで)"),
            ([("to", "no-at-sign")], "To に正しくないアドレスがあります"),
        ]
        editid, _ = a.new_draft()
        with PeerHost():
            for fields, text in cases:
                peer = Peer()
                try:
                    _, page = a.post([("type", "send"), ("editid", editid), ("smtp", "1")] + fields)
                finally:
                    peer.close()
                self.assertIn(text, msgs(page), fields)
                self.assertEqual(peer.received, b"", fields)
                self.assertTrue(os.path.isdir(a.draft_dir(editid)))
            a.settings(fullname="Alice\nBcc: x")
            try:
                editid, _ = a.new_draft()
                peer = Peer()
                try:
                    _, page = a.post([("type", "send"), ("editid", editid), ("smtp", "1"), ("to", "b@x.test")])
                finally:
                    peer.close()
                self.assertIn("差出人名 に制御文字が含まれています", msgs(page))
                self.assertEqual(peer.received, b"")
            finally:
                a.settings(fullname=None)
        # without the form token nothing is sent or saved
        editid, _ = a.new_draft()
        _, page = a.post([("type", "send"), ("editid", editid), ("smtp", "1"), ("to", "bob@example.test"),
                          ("token", "0" * 32)], token=False)
        self.assertIn(sj("要求電文が不正です"), page)
        self.assertIsNone(a.draft(editid, "#to"))
        # an editid that is no number writes nothing anywhere
        before = sorted(os.listdir(os.path.join(E.userdir("alice"), "#web", a.sid)))
        for bad in ("../../x", "1/../../y", "12a", "12345678901"):
            a.post([("type", "editaddr"), ("editid", bad), ("to", "z@x.test")])
        self.assertEqual(sorted(os.listdir(os.path.join(E.userdir("alice"), "#web", a.sid))), before)
        self.assertFalse(os.path.exists(os.path.join(E.userdir("alice"), "#web", "x")))


    def test_phone_writes_from_its_draft(self):
        p = Session("carol", agent="DoCoMo/2.0 N901iS")
        p.settings(signi="1", signtexti="--carol\r\n")
        try:
            editid, page = p.new_draft()
        finally:
            p.settings(signi=None, signtexti=None)
        self.assertIn(b"[Bcc] carol@example.test", page, "the phone's address-and-compose page")
        self.assertEqual(p.draft(editid, "#bcc"), b"carol@example.test")
        self.assertEqual(p.draft(editid, "#body"), b"--carol\r\n")
        with open(os.path.join(p.draft_dir(editid), "#to"), "wb") as f:
            f.write(b"bob@example.test\r\n")
        # the phone's form carries no addresses: they come from the draft
        _, page = p.post([("type", "send"), ("editid", editid), ("smtp", "1"), ("sub", "phone-30"),
                          ("body", "from my phone")])
        self.assertIn(sj("メール送信が完了しました"), page)
        self.assertNotIn(b"javascript:close()", page)
        _, raw = inbox_with("bob", b"Subject: phone-30")
        self.assertNotIn(b"\r\nBcc:", raw)
        self.assertIn(b"from my phone", raw)
        inbox_with("carol", b"Subject: phone-30")


def tree(top):
    """Every file below a draft folder, by its path inside it."""
    out = {}
    for d, _, names in os.walk(top):
        for n in names:
            out[os.path.relpath(os.path.join(d, n), top)] = read_bytes(os.path.join(d, n))
    return out


class Drafts(unittest.TestCase):
    """Whole draft folders byte for byte: nothing missing, nothing more."""

    def test_draft_folders_byte_for_byte(self):
        self.maxDiff = None
        deliver("carol", ["From: %s <erin@example.test>" % encoded_word("江利"),
                          "To: carol@example.test, f@example.test", "Cc: g@example.test",
                          "Reply-To: list@example.test", "Subject: Re: " + encoded_word("予定表"),
                          "Message-Id: <golden-30@example.test>", "References: <g0@x.test>",
                          "Date: Fri, 18 Dec 2026 09:30:00 +0900"], "first\r\n\r\nsecond\r\n")
        c = Session("carol")
        conf = os.path.join(E.userdir("carol"), "#web/#conf")
        keys = ("bcc", "bccstr", "rlyto", "rlytostr", "sign", "signtext")
        kept = {k: read_bytes(os.path.join(conf, k)) if os.path.exists(os.path.join(conf, k)) else None for k in keys}
        self.addCleanup(c.settings, **kept)
        c.settings(bcc="1", bccstr="carol-copy@example.test\r\n", rlyto="1", rlytostr="carol-r@example.test",
                   sign="1", signtext="--\r\ncarol\r\n")
        uid = uid_of("carol", "<golden-30@example.test>")
        stored = E.messages("carol")[uid]
        cite = (b">>> From: " + sj("江利") + b" <erin@example.test>\r\n>>> Subject: " + sj("予定表") + b"\r\n"
                b">>> Date: Fri, 18 Dec 2026 09:30:00 +0900\r\n>>> Message-Id: <golden-30@example.test>\r\n"
                b">\r\n> first\r\n> \r\n> second\r\n--\r\ncarol\r\n")
        head = b"In-Reply-To: <golden-30@example.test>\r\nReferences: <g0@x.test><golden-30@example.test>\r\n"
        defaults = {"#bcc": b"carol-copy@example.test\r\n", "#replyto": b"carol-r@example.test"}
        subject = b"Re: " + sj("予定表") + b"\r\n"
        cases = [
            ("type=newmail", {}),
            ("type=reply&fid=INBOX&uid=%d" % uid,
             dict(defaults, **{"#to": b"list@example.test\r\n", "#cc": b"", "#subject": subject, "#head": head,
                               "#body": cite})),
            ("type=replyall&fid=INBOX&uid=%d" % uid,
             dict(defaults, **{"#to": b"list@example.test\r\n",
                               "#cc": b"erin@example.test\r\ncarol@example.test\r\nf@example.test\r\n"
                                      b"g@example.test\r\n",
                               "#subject": subject, "#head": head, "#body": cite})),
            ("type=forw&fid=INBOX&uid=%d" % uid,
             dict(defaults, **{"#subject": b"Fw: " + sj("予定表") + b"\r\n", "#body": b"--\r\ncarol\r\n",
                               "#head": b"References: <g0@x.test><golden-30@example.test>\r\n", "#file/1": stored,
                               "#atch": b"AtName: unknown\nAtType: message/rfc822\nAtFile: %s/#file/1\n"})),
        ]
        for query, want in cases:
            editid, _ = c.new_draft(query)
            if "#atch" in want:
                want["#atch"] %= c.draft_dir(editid).encode()
            self.assertEqual(tree(c.draft_dir(editid)), want, query)
        # saving the form: each field present replaces its file whole, an
        # absent one leaves its file; empty lines of to and cc go
        editid, _ = c.new_draft()
        fields = [("to", "a@x.test\r\n\r\nb@x.test\r\n"), ("cc", "c@x.test\r\n\r\n\r\n"), ("bcc", "d@x.test"),
                  ("replyto", "r@x.test"), ("sub", "件名"), ("body", "本文\r\n\r\n\r\nend")]
        c.post([("type", "editaddr"), ("editid", editid)] + fields)
        saved = {"#to": b"a@x.test\r\nb@x.test\r\n", "#cc": b"c@x.test\r\n", "#bcc": b"d@x.test",
                 "#replyto": b"r@x.test", "#subject": sj("件名"), "#body": sj("本文\r\n\r\n\r\nend")}
        self.assertEqual(tree(c.draft_dir(editid)), saved)
        c.post([("type", "editaddr"), ("editid", editid), ("sub", ""), ("body", "short")])
        self.assertEqual(tree(c.draft_dir(editid)), dict(saved, **{"#subject": b"", "#body": b"short"}))


class SmtpPeer(unittest.TestCase):
    def send(self, peer, fields, session=None):
        a = session or Session("alice")
        editid, _ = a.new_draft()
        with PeerHost():
            try:
                _, page = a.post([("type", "send"), ("editid", editid), ("smtp", "1")] + fields)
            finally:
                peer.close()
        return a, editid, page

    def test_message_layout_byte_for_byte(self):
        a = Session("alice")
        a.settings(fullname="アリス", mailaddr="a.l@example.test")
        try:
            editid, _ = a.new_draft()
            name = "ア" * 20 + ".txt"
            a.upload([("type", "send"), ("editid", editid), ("addattc", "1")], [(sj(name), "text/plain", b"x" * 100)])
            peer = Peer(greeting=("220-peer.test first", "220-second", "220 ready"))
            body = "a" * 999 + ".b\r\n.lead\r\n..two"
            with PeerHost():
                try:
                    _, page = a.post([("type", "send"), ("editid", editid), ("smtp", "1"),
                                      ("to", "bob@example.test\r\n\r\nCarol <carol@example.test>"),
                                      ("bcc", "\"x,y\"@example.test, z@example.test"),
                                      ("replyto", "r1@example.test,r2@example.test"), ("sub", "件名\r\nsecond"),
                                      ("body", body)])
                finally:
                    peer.close()
        finally:
            a.settings(fullname=None, mailaddr=None)
        self.assertIn(sj("メール送信が完了しました"), page, msgs(page))
        cmds = peer.received.split(b"DATA\r\n")[0]
        self.assertEqual(cmds, b"HELO store1.example.test\r\nMAIL From:<alice@example.test>\r\n"
                               b"RCPT To:<bob@example.test>\r\nRCPT To:<carol@example.test>\r\n"
                               b"RCPT To:<\"x,y\"@example.test>\r\nRCPT To:<z@example.test>\r\n")
        data = peer.data()
        self.assertTrue(peer.received.endswith(b".\r\nQUIT\r\n"))
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        self.assertRegex(lines[0], rb"^Received: from alice@example\.test \(\[127\.0\.0\.1\]\)$")
        self.assertEqual(lines[1], b"\tby store1.example.test with HTTP")
        self.assertRegex(lines[3], rb"^Date: \w{3}, \d+ \w{3} \d{4} \d\d:\d\d:\d\d \+0900$")
        self.assertRegex(lines[4], rb"^From: =\?ISO-2022-JP\?B\?[A-Za-z0-9+/=]+\?= ?<a\.l@example\.test>$")
        sender = email.message_from_bytes(head + b"\r\n\r\n", policy=email.policy.default)["From"].addresses[0]
        self.assertEqual((sender.display_name.strip(), sender.addr_spec), ("アリス", "a.l@example.test"))
        self.assertEqual(lines[5:], [b"X-OVIX-Sender: alice@example.test",
                                     b"To: bob@example.test,", b"\tCarol <carol@example.test>",
                                     b"Reply-To: r1@example.test,", b"\tr2@example.test",
                                     b"Subject: =?ISO-2022-JP?B?%s?=" % base64.b64encode("件名".encode("iso2022_jp")),
                                     b"User-Agent: ovix/1.1 Mozilla/5.0", b"Mime-Version: 1.0",
                                     b"Content-Type: multipart/mixed;", lines[-1]])
        self.assertRegex(lines[-1], rb'^\tboundary="--P=a-r_t\.\d+_\d+_example\.test----"$')
        boundary = re.search(rb'boundary="([^"]+)"', head).group(1)
        # dot-stuffing where lines start only: the 1501-byte line is read in pieces
        text = rest.split(b"\r\n\r\n", 1)[1].split(b"\r\n--" + boundary)[0]
        self.assertEqual(text, b"a" * 999 + b".b\r\n..lead\r\n...two")
        part = rest.split(b"--" + boundary + b"\r\n")[2]
        self.assertTrue(part.startswith(b"Content-Type: text/plain; name=\"=?ISO-2022-JP?B?"), part[:200])
        disp = part.split(b"Content-Disposition: attachment;\r\n", 1)[1].split(b"Content-Transfer-Encoding")[0]
        chunks = re.findall(rb"  filename\*(\d+)\*?=(.*?);?\r\n", disp)
        self.assertEqual([int(c[0]) for c in chunks], list(range(len(chunks))))
        joined = b"".join(c[1] for c in chunks).replace(b"iso-2022-jp'ja'", b"").replace(b'"', b"")
        self.assertEqual(urllib.parse.unquote_to_bytes(joined.decode()), name.encode("iso2022_jp"))
        self.assertTrue(chunks[0][1].startswith(b"iso-2022-jp'ja'%1b%24b") or chunks[0][1].startswith(b"iso-2022-jp'ja'%1b%24B"))
        self.assertTrue(data.endswith(b"\r\n--" + boundary + b"--\r\n.\r\nQUIT\r\n"), data[-200:])

    def test_refusals_reset_and_quit(self):
        for replies, data_reply, want, tail in [
            ({"RCPT2": "550 no such user"}, "250 ok", "550 no such user", b"RSET\r\nQUIT\r\n"),
            ({"MAIL": "451 try later"}, "250 ok", "451 try later", b"RSET\r\nQUIT\r\n"),
            ({"DATA": "554 no data"}, "250 ok", "554 no data", b"RSET\r\nQUIT\r\n"),
            ({"HELO": "501 bad helo"}, "250 ok", "501 bad helo", b"HELO store1.example.test\r\n"),
            ({}, "552 too big", "552 too big", b".\r\n"),
        ]:
            peer = Peer(replies=replies, data_reply=data_reply)
            a, editid, page = self.send(peer, [("to", "bob@example.test\r\ncarol@example.test")])
            self.assertEqual(msgs(page)[:2], ["[SMTP通信エラー]", want], replies)
            self.assertTrue(peer.received.endswith(tail), (replies, peer.received[-80:]))
            self.assertTrue(os.path.isdir(a.draft_dir(editid)), "the draft stays")
            self.assertIn(b'NAME="smtp"', page, "the compose page again")
        peer = Peer(greeting=("554 go away",))
        _, _, page = self.send(peer, [("to", "bob@example.test")])
        self.assertEqual(msgs(page)[:2], ["[SMTP通信エラー]", "554 go away"])
        self.assertEqual(peer.received, b"")

    def test_silent_peer_times_out(self):
        # The dialogue waits 60 s for each reply.  A webhostd whose clock
        # libfaketime runs 60 times as fast shows the wait end in about a
        # second: the send fails, the draft stays, the peer is let go.
        self.assertTrue(FAKETIME_LIB, "libfaketime is not installed (scripts/install-deps.sh)")
        wrapper = os.path.join(E.root, "webhostd-fast")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nLD_PRELOAD='%s' FAKETIME='+0 x60' exec '%s' \"$@\"\n" % (FAKETIME_LIB, WEBHOSTD))
        os.chmod(wrapper, 0o755)
        cert = os.path.join(E.root, "home/mail/#cert")
        if not os.path.exists(os.path.join(cert, "ssl-crt")):
            make_signed_cert(os.path.join(E.root, "pki"), HOST, os.path.join(cert, "ssl-key"),
                             os.path.join(cert, "ssl-crt"))
        # alice's mail folder on that server's root, owned as on this one
        home = E.userdir("alice")
        for rel in (home, os.path.join(E.root, "home/mail/#tmp.wm")):
            there = os.path.join(E.root, "fast", os.path.relpath(rel, E.root))
            os.makedirs(there)
            st = os.stat(rel)
            os.chown(there, st.st_uid, st.st_gid)
            os.chmod(there, st.st_mode & 0o7777)
        http = free_port()
        server = E.start_web_server("fast", FAST_ADDR, HOST, wrapper, http, free_port(), copies=("home/mail/#cache",))
        self.addCleanup(E.stop_web_server, server)
        a = Session("alice", server=(FAST_ADDR, http))
        for kw, sent in [(dict(greeting=None), b""), (dict(data_reply=None), b"\r\n.\r\n")]:
            peer = Peer(**kw)
            editid, _ = a.new_draft()
            with PeerHost():
                try:
                    _, page = a.post([("type", "send"), ("editid", editid), ("smtp", "1"), ("to", "bob@example.test"),
                                      ("sub", "silent"), ("body", "waits")], timeout=300)
                finally:
                    peer.close()
            self.assertEqual(msgs(page)[:2], ["[SMTP通信エラー]", ""])
            self.assertTrue(peer.received.endswith(sent), peer.received[-40:])
            self.assertIsNotNone(peer.closed_at, "the webmail closed the connection")
            # a 60 s wait on a clock 60 times as fast: at least most of a second
            self.assertGreater(peer.closed_at - peer.accepted_at, 0.5)
            self.assertTrue(os.path.isdir(os.path.join(server[0], "home/mail/example.test/alice/#web", a.sid,
                                                       "#edit", editid)), "the draft stays")

    def test_nothing_listening(self):
        a = Session("alice")
        editid, _ = a.new_draft()
        with PeerHost():
            _, page = a.post([("type", "send"), ("editid", editid), ("smtp", "1"), ("to", "bob@example.test")])
        self.assertEqual(msgs(page), ["SMTPサーバへの接続に失敗しました。"])


class AddressBook(unittest.TestCase):
    def book(self, a):
        with open(os.path.join(E.userdir(a.user), "#web/#addr/#default"), "rb") as f:
            return f.read()

    def test_groups_entries_and_picker(self):
        a = Session("carol")
        addr = os.path.join(E.userdir("carol"), "#web/#addr")
        self.assertTrue(os.path.exists(os.path.join(addr, "#default")))
        for n, ad, c in (("Bob", "bob@example.test", "friend"), ("<i>Eve</i>", "\"><script>@x.test", "a\tb")):
            a.post([("type", "adrs"), ("add", "1"), ("ab-nname", n), ("ab-naddr", ad), ("ab-ncomm", c)])
        self.assertEqual(self.book(a), b"1\tBob\tbob@example.test\tfriend\n"
                                       b"2\t<i>Eve</i>\t\"><script>@x.test\ta b\n")
        _, page = a.get("type=adrs")
        self.assertIn(b"&lt;i&gt;Eve&lt;/i&gt;", page)
        self.assertIn(b"&quot;&gt;&lt;script&gt;@x.test", page)
        self.assertNotIn(b"<script>", page)
        self.assertIn(b'NAME="markid" VALUE="100001"', page)
        # group names: refused forms create nothing
        for bad in ("../x", "#x", "　 ", "a/b", ".."):
            _, page = a.post([("type", "adrs"), ("addgrp", "1"), ("newname", bad)])
            self.assertIn(b"please specify newname", page, bad)
        for good in ("default", "仕事", "<b>g&"):
            _, page = a.post([("type", "adrs"), ("addgrp", "1"), ("newname", " " + good + "　")])
            self.assertEqual(msgs(page), [], page)
        self.assertEqual(sorted(os.listdir(addr.encode())), sorted([b"#default", b"default", "仕事".encode("euc_jp"),
                                                                    b"<b>g&"]))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(addr), "x")))
        # an entry into "default" never touches #default
        a.post([("type", "adrs"), ("add", "1"), ("ab-nname", "D"), ("ab-naddr", "d@example.test"),
                ("ab-ngrp", "default")])
        a.post([("type", "adrs"), ("add", "1"), ("ab-nname", "W"), ("ab-naddr", "w@example.test"),
                ("ab-ngrp", "仕事")])
        self.assertTrue(self.book(a).startswith(b"1\tBob\t"))
        with open(os.path.join(addr, "default"), "rb") as f:
            self.assertEqual(f.read(), b"1\tD\td@example.test\t\n")
        _, page = a.get("type=adrs&op-group=%s" % q("<b>g&"))
        self.assertIn(b'<TD COLSPAN=4>&lt;b&gt;g&amp;</TD>', page, "expanded")
        _, page = a.get("type=adrs&op-group=default")
        self.assertIn(b"op-group=%3Cb%3Eg%26&editid=", page)
        self.assertIn(b"&lt;b&gt;g&amp;", page)
        self.assertNotIn(b"<b>g&", page)
        # modify an entry of a group without a target: it moves to #default with a new number
        a.post([("type", "adrs"), ("op-group", "default"), ("modify", "1"), ("markid", "1"), ("ab-nname", "D2")])
        self.assertIn(b"3\tD2\td@example.test\t\n", self.book(a))
        with open(os.path.join(addr, "default"), "rb") as f:
            self.assertEqual(f.read(), b"")
        # delete entry 2 of #default from another group
        a.post([("type", "adrs"), ("op-group", "仕事"), ("delete", "1"), ("markid", "100002")])
        self.assertNotIn(b"Eve", self.book(a))
        # the picker puts addresses of an entry and of a whole group into the draft
        editid, _ = a.new_draft()
        _, page = a.post([("type", "send"), ("editid", editid), ("addr", "1"), ("to", "first@example.test")])
        self.assertIn(b'VALUE="#' + sj("仕事") + b'"', page)
        self.assertIn(sj("メール"), page)
        _, page = a.post([("type", "editaddr"), ("editid", editid), ("comit", "1"), ("markto", "100001"),
                          ("markto", "#仕事"), ("markcc", "100003"), ("markcc", "#../x")])
        self.assertEqual(a.draft(editid, "#to"), b"first@example.test\nbob@example.test\nw@example.test\n")
        self.assertEqual(a.draft(editid, "#cc"), b"d@example.test\n")
        # registering a sender proposes name and address
        deliver("carol", ["From: bob@example.test (Bob \\) Builder)", "Subject: reg-30"], "x\r\n")
        uid = uid_of("carol", "reg-30")
        _, page = a.get("type=regist&fid=INBOX&uid=%d" % uid)
        self.assertIn(b'NAME="ab-nname" VALUE="Bob \\) Builder" id="nname"', page)
        self.assertIn(b'NAME="ab-naddr" VALUE="bob@example.test" id="naddr"', page)
        _, page = a.get("type=regist&fid=INBOX&uid=99999")
        self.assertIn(sj("メールが存在しません"), page)

    def test_directory_search(self):
        a = Session("alice")
        a.settings(ldaphost="127.0.0.3", ldapbase="dc=dir,dc=test")
        try:
            editid, _ = a.new_draft()
            _, page = a.post([("type", "editaddr"), ("editid", editid), ("ldapsrch", "1"), ("ldapattr", "0"),
                              ("searchstr", "山田(")], timeout=60)
            log = read_bytes(E.dirlog)
            self.assertIn(b'filter="(cn=*\\E5\\B1\\B1\\E7\\94\\B0\\28*)"', log)
            _, page = a.post([("type", "editaddr"), ("editid", editid), ("ldapsrch", "1"), ("ldapattr", "0"),
                              ("searchstr", "")], timeout=60)
            self.assertIn(b"filter=\"(cn=*)\"", read_bytes(E.dirlog))
            result = os.path.join(E.userdir("alice"), "#web/#addr", "検索結果".encode("euc_jp").decode(
                "utf-8", "surrogateescape"))
            with open(result, "rb") as f:
                rows = f.read()
            self.assertIn(b"\t" + sj("山田太郎") + b"\ttaro@dir.test\t" + sj("営業部") + b"\n", rows)
            self.assertNotIn(b"Nomail", rows)
            self.assertIn(b"\t<b>bold</b>\tmark(up)@dir.test\t<script>x()</script>\n", rows)
            self.assertIn(sj("山田太郎"), page)
            self.assertNotIn(b"<script>x()", page)
            self.assertIn(b"&lt;b&gt;bold&lt;/b&gt;", page)
            self.assertIn(sj("メール"), page, "labels of abook.conf, empty line skipped")
            for fields in ([("ldapattr", "0"), ("searchstr", "x" * 600)], [("ldapattr", "9"), ("searchstr", "x")],
                           [("ldapattr", "0"), ("searchstr", "x" * 130)]):
                _, page = a.post([("type", "editaddr"), ("editid", editid), ("ldapsrch", "1")] + fields)
                self.assertIn("invalid search string", msgs(page), fields)
            # a host that never answers is given up
            a.settings(ldaphost="127.0.0.4")
            _, page = a.post([("type", "editaddr"), ("editid", editid), ("ldapsrch", "1"), ("ldapattr", "0"),
                              ("searchstr", "x")], timeout=90)
            self.assertIn(b'NAME="comit"', page)
            self.assertRegex(E.log(), r"num=910: ldap_bind: ")
            a.settings(ldaphost=None)
            _, page = a.post([("type", "editaddr"), ("editid", editid), ("ldapsrch", "1"), ("searchstr", "x")])
            self.assertIn("ldap server not configured", msgs(page))
        finally:
            a.settings(ldaphost=None, ldapbase=None)


class Browser(unittest.TestCase):
    def test_chromium_writes_with_address_book_and_file_chooser(self):
        modules = os.path.join(NODE_PREFIX, "node_modules")
        a = Session("alice")
        a.post([("type", "adrs"), ("add", "1"), ("ab-nname", "ボブ"), ("ab-naddr", "bob@example.test")])
        path = os.path.join(E.root, "報告書.bin")
        with open(path, "wb") as f:
            f.write(ATTACHMENT[:3000])
        env = dict(os.environ, NODE_PATH=modules, PORT=str(E.http), HOST=HOST, USER="alice@example.test",
                   PASS=PASSWORD, FILE=path, SUBJECT="週報の件", BODY="今週の報告です。")
        p = subprocess.run(["node", os.path.join(HERE, "browser_write.js")], env=env,
                           capture_output=True, text=True, timeout=240)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        _, raw = inbox_with("bob", "今週の報告です。".encode("iso2022_jp"), timeout=60)
        m = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(m["Subject"], "週報の件")
        parts = list(m.iter_parts())
        self.assertEqual(parts[0].get_content(), "今週の報告です。")
        self.assertEqual(parts[1].get_filename(), "報告書.bin")
        self.assertEqual(parts[1].get_payload(decode=True), ATTACHMENT[:3000])


if __name__ == "__main__":
    unittest.main(verbosity=2)
