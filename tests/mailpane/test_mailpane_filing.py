"""End-to-end tests of the webmail's filing pages: folders created, renamed
and deleted (hostile names refused), messages moved, copied and deleted on
the PC and the phone while the deliverers go on appending, a failed filing
that leaves its sources in place, the search, the sorting rules and the
settings page.  The same setting as test_mailpane.py (receiver, deliverers
and webhostd by the launcher, real slapd and account cache, own network and
mount namespaces), whose start-up and helpers this file uses.

    test_mailpane_filing.py INBOUNDD DELIVERD LAUNCHER MCMD PWFORM TESTMOD WEBHOSTD MAILPANE.SO NODE-PREFIX
"""
import email.header
import fcntl
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_mailpane as base  # noqa: E402
from test_mailpane import encoded_word, login, page, raw, sjis, split, SUBJECT_JP  # noqa: E402

setUpModule = base.setUpModule
tearDownModule = base.tearDownModule
MOD = base.MOD
PHONE = "DoCoMo/2.0 N901iS"


def E():
    return base.E


def udir(*parts):
    return os.path.join(E().userdir("alice"), *parts)


def utf7imap(text):
    return subprocess.run(["iconv", "-f", "UTF-8", "-t", "UTF-7-IMAP"], input=text.encode(),
                          capture_output=True, check=True).stdout.decode()


def token_of(body):
    m = re.search(rb'NAME="token" VALUE="([0-9a-f]{32})"', body)
    assert m, body[:2000]
    return m.group(1).decode()


def form(fields):
    """A form body; str values are sent in Shift_JIS as browsers do."""
    out = []
    for k, v in fields:
        if isinstance(v, str):
            v = v.encode("cp932")
        out.append(k + "=" + urllib.parse.quote_from_bytes(v, safe=""))
    return "&".join(out).encode()


class Session:
    def __init__(self, agent="Mozilla/5.0"):
        self.agent = agent
        self.sid, _ = login(agent)
        _, body = self.get("type=conf")
        self.token = token_of(body)

    def get(self, query):
        if self.agent == PHONE:
            return split(raw(MOD + "?esa=%s&%s" % (self.sid, query), headers="User-Agent: %s\r\n" % self.agent))
        return page(query, self.sid, self.agent)

    def post(self, fields, token=True):
        fields = list(fields) + ([("token", self.token)] if token else [])
        if self.agent == PHONE:
            fields.append(("esa", self.sid))
        head = "Cookie: pwMR=%s\r\nUser-Agent: %s\r\n" % (self.sid, self.agent)
        return split(raw(MOD, "POST", head, form(fields)))


def folder_modes(path):
    """Modes of a folder, its #msg and its #mix."""
    return tuple(stat.S_IMODE(os.stat(p).st_mode) for p in (path, os.path.join(path, "#msg"),
                                                            os.path.join(path, "#mix")))


def slurp(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def records(folder):
    """The index as every reader reads it: under its lock."""
    with open(os.path.join(folder, "#mix"), "rb") as f:
        fcntl.flock(f, fcntl.LOCK_SH)
        data = f.read()
    assert len(data) % 16 == 0 and data, (folder, len(data))
    return [struct.unpack("=IIII", data[i:i + 16]) for i in range(0, len(data), 16)]


def subjects(folder, moving=False):
    """Subject lines of the messages the folder's index names, in order.
    moving: sessions may file messages away meanwhile (the files are read
    after the index lock is let go), so a file gone by then counts as None."""
    out = []
    for uid, *_ in records(folder)[1:]:
        try:
            with open(os.path.join(folder, "#msg", str(uid)), "rb") as f:
                head = f.read().split(b"\r\n\r\n", 1)[0]
        except FileNotFoundError:
            if not moving:
                raise
            out.append(None)
            continue
        m = re.search(rb"^Subject: (.*?)\r?$", head, re.M)
        out.append(m.group(1).decode("latin-1") if m else None)
    return out


def assert_sound(test, folder):
    """A valid index, settled, every record with its file."""
    recs = records(folder)
    uids = [r[0] for r in recs[1:]]
    test.assertEqual(uids, sorted(set(uids)), folder)
    test.assertTrue(all(u < recs[0][0] for u in uids), folder)
    test.assertFalse(os.path.exists(os.path.join(folder, "#mix.new")), folder)
    test.assertFalse(os.path.exists(os.path.join(folder, "#mix.old")), folder)
    for u in uids:
        test.assertTrue(os.path.isfile(os.path.join(folder, "#msg", str(u))), (folder, u))
    for r in recs[1:]:
        test.assertEqual(r[1] & 0xC00, 0, "nothing stores 0x400 or 0x800")


def deliver(subjects_, sender="sender@example.test"):
    before = E().count("alice")
    for s in subjects_:
        E().send(sender, ["alice@example.test"], "body of %s\r\n" % s, ["From: <%s>" % sender, "Subject: " + s])
    E().wait(lambda: E().count("alice") >= before + len(subjects_), timeout=120, what="deliveries")


def numbered(folder):
    """Uids of the numbered messages of the concurrency test, read while
    others file them away (a file gone meanwhile is skipped)."""
    out = []
    for uid, *_ in records(folder)[1:]:
        try:
            with open(os.path.join(folder, "#msg", str(uid)), "rb") as f:
                if re.search(rb"^Subject: num \d+\r?$", f.read().split(b"\r\n\r\n", 1)[0], re.M):
                    out.append(uid)
        except FileNotFoundError:
            pass
    return out


def list_uids(session, fid="INBOX"):
    _, body = session.get("type=summary&read=&fid=" + urllib.parse.quote(fid, safe=""))
    return [int(u) for u in re.findall(rb'class="row" data-uid="(\d+)"', body)], body


def uids_by_subject(folder, subject):
    return [r[0] for r, s in zip(records(folder)[1:], subjects(folder)) if s == subject]


class Folders(unittest.TestCase):
    def test_create_rename_delete_and_hostile_names(self):
        s = Session()
        memo = utf7imap("予定")
        _, body = s.post([("type", "mngfolder"), ("create", "1"), ("newfid", "予定")])
        self.assertIn(sjis("作成しました"), body)
        self.assertTrue(os.path.isdir(udir(memo, "#msg")))
        self.assertEqual(len(slurp(udir(memo, "#mix"))), 16)
        _, body = s.post([("type", "mngfolder"), ("create", "1"), ("newfid", "  new\u3000")])
        self.assertIn(sjis("作成しました"), body)
        self.assertTrue(os.path.isdir(udir("new")))
        before = sorted(os.listdir(udir()))
        for name in ["../x", " ../x", "/x", "#x", "a//b", "INBOX", "new", "a" * 300, "x\x01y"]:
            _, body = s.post([("type", "mngfolder"), ("create", "1"), ("newfid", name)])
            self.assertIn(sjis("作成できないフォルダ名です"), body, name)
        _, body = s.post([("type", "mngfolder"), ("create", "1"), ("newfid", b"\x85\x40")])
        self.assertIn(sjis("作成できないフォルダ名です"), body)
        _, body = s.post([("type", "mngfolder"), ("create", "1"), ("newfid", "")])
        self.assertIn(sjis("フォルダ名を指定して下さい"), body)
        # no token, a wrong one: nothing made
        _, body = s.post([("type", "mngfolder"), ("create", "1"), ("newfid", "forged")], token=False)
        self.assertIn(sjis("要求電文が不正です"), body)
        _, body = s.post([("type", "mngfolder"), ("create", "1"), ("newfid", "forged"), ("token", "0" * 32)],
                         token=False)
        self.assertIn(sjis("要求電文が不正です"), body)
        self.assertEqual(sorted(os.listdir(udir())), before)

        # nested folders, the pane's tree
        for name in ("work", "work/2024", "tmp"):
            _, body = s.post([("type", "mngfolder"), ("create", "1"), ("newfid", name)])
            self.assertIn(sjis("作成しました"), body, name)
        _, body = s.get("type=readfolder")
        rows = re.findall(rb'class="folder" data-fid="([^"]*)"><TD>(.*?)<A HREF="/webmail/mailpane.so\?type=summary', body)
        fids = [urllib.parse.unquote(r[0].decode()) for r in rows]
        rows = dict((f.encode(), r[1]) for f, r in zip(fids, rows))
        self.assertEqual(fids[:2], ["INBOX", "Trash"])
        self.assertIn("work", fids)
        self.assertNotIn("work/2024", fids, "closed until selected")
        self.assertIn(b"img/inx.gif", rows[b"work"])
        _, body = s.get("type=readfolder&fid=work")
        self.assertIn(b'data-fid="%77%6F%72%6B%2F%32%30%32%34"><TD><IMG SRC="img/ind.gif"><IMG SRC="img/ino.gif">', body)
        self.assertIn(b"type=readfolder&fid=\" TARGET=\"FR2\"><IMG SRC=\"img/iny.gif\">", body)
        # the phone list: sorted, nested as parent/child
        ph = Session(PHONE)
        _, body = ph.get("type=readfolder")
        shown = [x.decode("cp932") for x in re.findall(rb"type=summary&read=&fid=[^\"]*\">([^<]*)</A>", body)]
        self.assertIn("受信箱", shown)
        self.assertIn("ごみ箱", shown)
        self.assertIn("work/2024", shown)
        self.assertIn("予定", shown)

        # rename: INBOX and Trash never, nor onto an existing folder
        for old, new, text in [("受信箱", "x1", "フォルダ名を指定して下さい"), ("ごみ箱", "x1", "フォルダ名を指定して下さい"),
                               ("tmp", "Trash", "作成できないフォルダ名です"), ("tmp", "inbox", "作成できないフォルダ名です"),
                               ("tmp", "new", "作成できないフォルダ名です"), ("../tmp", "x1", "フォルダ名を指定して下さい"),
                               ("nosuch", "x1", "作成できないフォルダ名です")]:
            _, body = s.post([("type", "mngfolder"), ("rename", "1"), ("oldfid", old), ("newfid", new)])
            self.assertIn(sjis(text), body, (old, new))
        self.assertTrue(os.path.isdir(udir("INBOX")) and os.path.isdir(udir("Trash")) and os.path.isdir(udir("tmp")))
        _, body = s.post([("type", "mngfolder"), ("rename", "1"), ("oldfid", "tmp"), ("newfid", "tmp2")])
        self.assertIn(sjis("変更しました"), body)
        self.assertTrue(os.path.isdir(udir("tmp2", "#msg")))

        # delete: never INBOX, Trash or a folder holding subfolders
        inbox = slurp(udir("INBOX", "#mix"))
        for old in ["受信箱", "INBOX", "inbox", "ごみ箱", "TRASH", "work", "../INBOX", "", "nosuch"]:
            _, body = s.post([("type", "mngfolder"), ("delete", "1"), ("oldfid", old)])
            self.assertIn(b"please specify newname", body, old)
            self.assertNotIn(sjis("削除しました"), body, old)
        self.assertEqual(slurp(udir("INBOX", "#mix")), inbox)
        self.assertTrue(os.path.isdir(udir("work", "2024")))
        _, body = s.post([("type", "mngfolder"), ("delete", "1"), ("oldfid", "tmp2")])
        self.assertIn(sjis("削除しました"), body)
        self.assertFalse(os.path.exists(udir("tmp2")))
        # the first family: English texts, the same refusals
        _, body = s.post([("type", "managefolder"), ("create", "1"), ("newfid", "first")])
        self.assertIn(b"success", body)
        _, body = s.post([("type", "managefolder"), ("delete", "1"), ("oldfid", "INBOX")])
        self.assertIn(b"please specify newname", body)
        _, body = s.post([("type", "managefolder"), ("delete", "1"), ("oldfid", "first")])
        self.assertIn(b"success", body)
        self.assertFalse(os.path.exists(udir("first")))
        # a removed Trash comes back with the PC pane
        shutil.rmtree(udir("Trash"))
        s.get("type=readfolder")
        self.assertEqual(len(records(udir("Trash"))), 1)


LIST_PROBE = ("|status &&statusmsg;|msg &&msg;|\r\n"
              "|total &&rs-total; recent &&rs-recent; unseen &&rs-unseen;|\r\n"
              "<REP>\r\n|row &&rs-mid; &&rs-uid; &&rs-sid; &&rs-seen; &&rs-fid16; &&rs-subject;|\r\n</REP>\r\n")


def fid16(fid):
    return "".join("%%%02X" % b for b in fid.encode())


def index_bytes(head, files):
    """A folder's #mix as it must read: the header, then for each
    (uid, flags, message bytes) a record with the header size (through the
    first empty line) and the file size."""
    out = struct.pack("=IIII", *head)
    for uid, flags, data in files:
        out += struct.pack("=IIII", uid, flags, data.index(b"\r\n\r\n") + 4, len(data))
    return out


class Exact(unittest.TestCase):
    """Files byte for byte and the list page's values, read through probes
    in place of the list templates, after each filing operation."""

    def setUp(self):
        self.s = Session()
        # summary3.html: the list after a sorting run, which has no msg
        for name, probe in (("summary.html", LIST_PROBE), ("summary3.html", LIST_PROBE.replace("&&msg;", ""))):
            path = os.path.join(E().root, "opt/valmora/mail/httpd-root/webmail/html", name)
            self.addCleanup(self.restore, path, slurp(path))
            with open(path, "wb") as f:
                f.write(probe.encode())

    @staticmethod
    def put_files(folder, files):
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)

    @staticmethod
    def restore(path, real):
        with open(path, "wb") as f:
            f.write(real)

    def listed(self, body):
        text = body.decode("cp932")
        m = re.search(r"\|status ([^|]*)\|msg ([^|]*)\|", text)
        self.assertTrue(m, text[:2000])
        counts = re.search(r"\|total (\d+) recent (\d+) unseen (\d+)\|", text).groups()
        rows = [tuple(r) for r in re.findall(r"\|row (\d+) (\d+) (\d+) (\d) ([^ |]+) ([^|]*)\|", text)]
        return m.group(1), m.group(2), tuple(int(c) for c in counts), rows

    def want_rows(self, fid, folder):
        """The first page as the index reads: newest first, 20 rows."""
        recs = records(folder)
        subj = [str(email.header.make_header(email.header.decode_header(x))) for x in subjects(folder)]
        n = len(recs) - 1
        return [(str(mid), str(recs[mid][0]), "1", str(recs[mid][1] & 1), fid16(fid), subj[mid - 1])
                for mid in range(n, max(n - 20, 0), -1)]

    def check_list(self, body, fid, status="", msg=""):
        folder = udir(fid)
        got_status, got_msg, (total, _, unseen), rows = self.listed(body)
        self.assertEqual((got_status, got_msg), (status, msg))
        recs = records(folder)
        self.assertEqual((total, unseen), (len(recs) - 1, sum(1 for r in recs[1:] if not r[1] & 1)))
        self.assertEqual(rows, self.want_rows(fid, folder))

    def test_folders_trash_and_settings_byte_for_byte(self):
        s = self.s
        # the login's settings and rules come back afterwards
        conf = udir("#web", "#conf")
        self.addCleanup(self.put_files, conf, {n: slurp(os.path.join(conf, n)) for n in os.listdir(conf)})
        # a new folder: its directory holds an empty #msg and a 16-byte index
        t0 = int(time.time())
        s.post([("type", "mngfolder"), ("create", "1"), ("newfid", "exact")])
        t1 = int(time.time())
        ex = udir("exact")
        self.assertEqual(sorted(os.listdir(ex)), ["#mix", "#msg"])
        self.assertEqual(os.listdir(os.path.join(ex, "#msg")), [])
        mix = slurp(os.path.join(ex, "#mix"))
        made_ex = struct.unpack("=IIII", mix)[1]
        self.assertTrue(t0 <= made_ex <= t1, (t0, made_ex, t1))
        self.assertEqual(mix, struct.pack("=IIII", 1, made_ex, 0, 0), "no record yet, count 0")
        # the modes of every folder, whoever makes it (webhostd's umask
        # 017 would take the group's search bit off)
        self.assertEqual(folder_modes(ex), (0o770, 0o770, 0o660))

        deliver(["ex1", "ex2", "ex3"])
        inbox = udir("INBOX")
        _, body = s.get("type=summary&read=&fid=INBOX")
        self.check_list(body, "INBOX")
        u = {k: uids_by_subject(inbox, k)[0] for k in ("ex1", "ex2", "ex3")}
        files = {k: slurp(os.path.join(inbox, "#msg", str(v))) for k, v in u.items()}
        s.get("type=readmail&fid=INBOX&uid=%d&sid=1" % u["ex2"])
        self.assertEqual({r[0]: r[1] & 1 for r in records(inbox)[1:]}[u["ex2"]], 1)

        # delete two into a Trash that is made for them: filed last mark
        # first, the seen bit kept, recent set, listed cleared
        shutil.rmtree(udir("Trash"), ignore_errors=True)
        t0 = int(time.time())
        _, body = s.post([("type", "summary"), ("dele", "1"), ("fid", "INBOX"),
                          ("markuid", str(u["ex1"])), ("markuid", str(u["ex2"]))])
        t1 = int(time.time())
        self.check_list(body, "INBOX")
        trash = udir("Trash")
        mix = slurp(os.path.join(trash, "#mix"))
        made = struct.unpack("=IIII", mix[:16])[1]
        self.assertTrue(t0 <= made <= t1, (t0, made, t1))
        self.assertEqual(mix, index_bytes((3, made, 3, 0), [(1, 0x21, files["ex2"]), (2, 0x20, files["ex1"])]))
        self.assertEqual(sorted(os.listdir(os.path.join(trash, "#msg"))), ["1", "2"])
        self.assertEqual(folder_modes(trash), (0o770, 0o770, 0o660))
        self.assertEqual(slurp(os.path.join(trash, "#msg", "1")), files["ex2"])
        self.assertEqual(slurp(os.path.join(trash, "#msg", "2")), files["ex1"])
        _, body = s.get("type=summary&read=&fid=Trash")
        self.check_list(body, "Trash")
        self.assertEqual(self.listed(body)[3], [("2", "2", "1", "0", "%54%72%61%73%68", "ex1"),
                                                ("1", "1", "1", "1", "%54%72%61%73%68", "ex2")])

        # move one into the folder: its first uid, the index grows by one
        _, body = s.post([("type", "copy"), ("exec", "1"), ("move", "1"), ("fid", "INBOX"), ("dstfid", "exact"),
                          ("markuid", str(u["ex3"]))])
        self.check_list(body, "INBOX")
        self.assertEqual(slurp(os.path.join(ex, "#mix")), index_bytes((2, made_ex, 2, 0), [(1, 0x20, files["ex3"])]))
        self.assertEqual(slurp(os.path.join(ex, "#msg", "1")), files["ex3"])
        self.assertFalse(os.path.exists(os.path.join(inbox, "#msg", str(u["ex3"]))))

        # copy the oldest INBOX message, which was listed and read: the
        # INBOX keeps it as it was, the copy is seen and recent
        oldest = records(inbox)[1]
        s.get("type=readmail&fid=INBOX&uid=%d&sid=1" % oldest[0])
        before = slurp(os.path.join(inbox, "#mix"))
        files["old"] = slurp(os.path.join(inbox, "#msg", str(oldest[0])))
        _, body = s.post([("type", "copy"), ("exec", "1"), ("move", "0"), ("fid", "INBOX"), ("dstfid", "exact"),
                          ("markuid", str(oldest[0]))])
        self.check_list(body, "INBOX")
        self.assertEqual(slurp(os.path.join(inbox, "#mix")), before)
        self.assertEqual(slurp(os.path.join(ex, "#mix")),
                         index_bytes((3, made_ex, 3, 0), [(1, 0x20, files["ex3"]), (2, 0x21, files["old"])]))

        # delete in the Trash: gone for good, the next uid kept; the one
        # left was listed above (recent off, listed on)
        _, body = s.post([("type", "summary"), ("dele", "1"), ("fid", "Trash"), ("markuid", "1")])
        self.check_list(body, "Trash")
        self.assertEqual(slurp(os.path.join(trash, "#mix")), index_bytes((3, made, 2, 0), [(2, 0x80, files["ex1"])]))
        self.assertEqual(os.listdir(os.path.join(trash, "#msg")), ["2"])

        # a sorting run: the rule file, the list's text, the watermark
        cond = udir("#web", "#conf", "cond")
        if os.path.exists(cond):
            os.unlink(cond)
        s.post([("type", "cond"), ("condadd", "1"), ("nsub", "ex4"), ("nfolder", "exact")])
        self.assertEqual(slurp(cond), b"1\t\t\t\tex4\t\texact\n")
        deliver(["ex4"])
        files["ex4"] = slurp(os.path.join(inbox, "#msg", str(uids_by_subject(inbox, "ex4")[0])))
        s.get("type=summary&read=&fid=INBOX")
        newest = records(inbox)[-1][0]
        n = len(records(inbox)) - 1
        head, body = s.post([("type", "summary"), ("cexe", "1"), ("fid", "INBOX")])
        # a server-push reply: its head, the push's opening, the page, the end
        self.assertEqual(re.sub(r"\r\nDate: [^\r]*", "", head),
                         "HTTP/1.0 200 Ok\r\nPragma: no-cache\r\nContent-Type: text/html; charset=Shift_JIS\r\n"
                         "Set-Cookie: pwMR=%s; Domain=store1.example.test" % s.sid)
        # a progress line for every 50 messages looked at
        progress = b"".join(b'<P class="progress">' + sjis("%d/%d 処理中" % (k, n)) + b"#" * (k * 20 // n)
                            + b"</P>\r\n" for k in range(50, n + 1, 50))
        self.assertTrue(body.startswith(b'<HTML><BODY BGCOLOR="white" TEXT="black" LINK="white" VLINK="white" '
                                        b'ALINK="white">' + progress + b"|status "), body[:200])
        self.assertTrue(body.endswith(b"|</BODY></HTML>"), body[-80:])
        self.check_list(body, "INBOX", status="1通のメッセージを移動しました。")
        self.assertEqual(slurp(udir("INBOX", "#displog")), struct.pack("=II", records(inbox)[0][1], newest))
        self.assertEqual(slurp(os.path.join(ex, "#mix")),
                         index_bytes((4, made_ex, 4, 0), [(1, 0x20, files["ex3"]), (2, 0x21, files["old"]),
                                                          (3, 0x20, files["ex4"])]))
        _, body = s.get("type=summary&read=&fid=exact")
        self.check_list(body, "exact")

        # the settings: one file per key, the values as sent (Shift_JIS)
        fields = [("cp-fullname", "有子"), ("cp-mailaddr", "alice2@example.test"), ("cp-bcc", "on"),
                  ("cp-bccstr", "keep@example.test"), ("cp-sign", "on"), ("cp-signtext", "署名\r\n--"),
                  ("cp-ldaphost", "ldap.example.test"), ("cp-ldapport", "1389"), ("cp-smry", "30"),
                  ("cp-etrash", "on")]
        s.post([("type", "confset")] + fields)
        kept = {name: slurp(os.path.join(conf, name)) for name in os.listdir(conf) if name != "cond"}
        self.assertEqual(kept, {k[3:]: (v.encode("cp932")) for k, v in fields})
        s.post([("type", "confset")])
        self.assertEqual(sorted(os.listdir(conf)), ["cond"])
        for sub in ("INBOX", "Trash", "exact"):
            assert_sound(self, udir(sub))


class Filing(unittest.TestCase):
    def setUp(self):
        self.s = Session()
        for name in ("dest", "メモ"):
            self.s.post([("type", "mngfolder"), ("create", "1"), ("newfid", name)])

    def test_move_copy_delete_pc_and_phone(self):
        deliver(["mv1", "mv2", "mv3", "mv4"])
        inbox, memo = udir("INBOX"), udir(utf7imap("メモ"))
        list_uids(self.s)
        u = {k: uids_by_subject(inbox, k)[0] for k in ("mv1", "mv2", "mv3", "mv4")}
        files = {k: slurp(os.path.join(inbox, "#msg", str(v))) for k, v in u.items()}
        # mv2 read, so its copy carries the seen bit
        self.s.get("type=readmail&fid=INBOX&uid=%d&sid=1" % u["mv2"])
        # the choice page lists the folders, the marks in reverse
        _, body = self.s.post([("type", "summary"), ("move", "1"), ("fid", "INBOX"),
                               ("markuid", str(u["mv1"])), ("markuid", str(u["mv2"]))])
        self.assertIn(sjis("移動先"), body)
        self.assertIn(('<OPTION VALUE="メモ">').encode("cp932"), body)
        self.assertLess(body.index(b'VALUE="%d"' % u["mv2"]), body.index(b'VALUE="%d"' % u["mv1"]))
        # move into the Japanese folder
        _, body = self.s.post([("type", "copy"), ("exec", "1"), ("move", "1"), ("fid", "INBOX"), ("dstfid", "メモ"),
                               ("markuid", str(u["mv1"])), ("markuid", str(u["mv2"]))])
        self.assertIn(b'class="row"', body)
        self.assertNotIn(b'data-uid="%d"' % u["mv1"], body)
        self.assertEqual(subjects(memo), ["mv1", "mv2"])
        recs = records(memo)
        self.assertEqual([r[1] for r in recs[1:]], [0x20, 0x21])
        self.assertEqual([slurp(os.path.join(memo, "#msg", str(r[0]))) for r in recs[1:]],
                         [files["mv1"], files["mv2"]])
        self.assertEqual(uids_by_subject(inbox, "mv1") + uids_by_subject(inbox, "mv2"), [])
        self.assertFalse(os.path.exists(os.path.join(inbox, "#msg", str(u["mv1"]))))
        # copy leaves the source alone
        self.s.post([("type", "copy"), ("exec", "1"), ("move", "0"), ("fid", "INBOX"), ("dstfid", "dest"),
                     ("markuid", str(u["mv3"]))])
        self.assertEqual(subjects(udir("dest")).count("mv3"), 1)
        self.assertEqual(uids_by_subject(inbox, "mv3"), [u["mv3"]])
        # destinations that leave the mailbox or do not convert
        for dst, text in [("../../bob/INBOX", "フォルダ名の指定が正しくありません"), ("/etc", "フォルダ名の指定が正しくありません"),
                          ("#msg", "フォルダ名の指定が正しくありません"), (b"\x85\x40", "コード変換に失敗しました")]:
            before = records(inbox)
            _, body = self.s.post([("type", "copy"), ("exec", "1"), ("move", "1"), ("fid", "INBOX"), ("dstfid", dst),
                                   ("markuid", str(u["mv3"]))])
            self.assertIn(sjis(text), body, dst)
            self.assertEqual(records(inbox), before)
        # without the token nothing moves
        _, body = self.s.post([("type", "copy"), ("exec", "1"), ("move", "1"), ("fid", "INBOX"), ("dstfid", "dest"),
                               ("markuid", str(u["mv3"]))], token=False)
        self.assertIn(sjis("要求電文が不正です"), body)
        self.assertEqual(uids_by_subject(inbox, "mv3"), [u["mv3"]])

        # delete with the Trash gone: it is made first, the message filed
        shutil.rmtree(udir("Trash"), ignore_errors=True)
        _, body = self.s.post([("type", "summary"), ("dele", "1"), ("fid", "INBOX"), ("markuid", str(u["mv3"])),
                               ("markuid", str(u["mv4"]))])
        self.assertEqual(subjects(udir("Trash")), ["mv4", "mv3"], "filed as markuid:n down to 1")
        self.assertNotIn(b'data-uid="%d"' % u["mv3"], body)
        trash = records(udir("Trash"))
        self.assertEqual([r[1] & 0x20 for r in trash[1:]], [0x20, 0x20])
        # deleting in the Trash removes for good
        t3 = uids_by_subject(udir("Trash"), "mv3")[0]
        self.s.post([("type", "summary"), ("dele", "1"), ("fid", "Trash"), ("markuid", str(t3))])
        self.assertEqual(subjects(udir("Trash")), ["mv4"])
        self.assertFalse(os.path.exists(udir("Trash", "#msg", str(t3))))
        # no marks: the list with the text, nothing changed
        _, body = self.s.post([("type", "summary"), ("dele", "1"), ("fid", "INBOX")])
        self.assertIn(sjis("削除するメッセージを指定して下さい。"), body)
        for sub in (udir("INBOX"), udir("Trash"), memo, udir("dest")):
            assert_sound(self, sub)

    def test_a_move_cut_between_the_two_commits_is_finished_by_the_next_filing(self):
        # A request killed after the destination's commit and before the
        # source's expunge leaves the message in both folders and the move
        # noted in #web/#filing; the next filing of the user finishes it.
        deliver(["cut1", "cut2"])
        inbox, dest = udir("INBOX"), udir("dest")
        u = {k: uids_by_subject(inbox, k)[0] for k in ("cut1", "cut2")}
        self.s.post([("type", "copy"), ("exec", "1"), ("move", "0"), ("fid", "INBOX"), ("dstfid", "dest"),
                     ("markuid", str(u["cut1"]))])
        journal = udir("#web", "#filing")
        self.assertEqual(slurp(journal), b"", "a finished filing leaves nothing to finish")
        with open(journal, "w") as f:
            f.write("%s\n%s\n%d %d \n" % (inbox, dest, u["cut1"], u["cut2"]))
        # cut2 was not committed in dest: it stays where it is
        _, body = self.s.post([("type", "summary"), ("dele", "1"), ("fid", "INBOX")])
        self.assertIn(sjis("削除するメッセージを指定して下さい。"), body)
        self.assertEqual(uids_by_subject(inbox, "cut1"), [])
        self.assertEqual(uids_by_subject(inbox, "cut2"), [u["cut2"]])
        self.assertEqual(subjects(dest).count("cut1"), 1)
        self.assertFalse(os.path.exists(os.path.join(inbox, "#msg", str(u["cut1"]))))
        self.assertEqual(slurp(journal), b"")
        for sub in (inbox, dest):
            assert_sound(self, sub)

    def test_many_marks_and_odd_pages(self):
        deliver(["mk1"])
        inbox = udir("INBOX")
        before = records(inbox)
        # the runtime refuses a form of more than 10,000 fields; below that
        # every mark is read
        marks = [("markuid", "4000000000")] * 65535
        head, body = self.s.post([("type", "summary"), ("dele", "1"), ("fid", "INBOX")] + marks)
        self.assertIn(" 400 ", head.split("\r\n")[0])
        marks = marks[:9990]
        _, body = self.s.post([("type", "summary"), ("dele", "1"), ("fid", "INBOX")] + marks)
        self.assertIn(b'class="row"', body)
        _, body = self.s.post([("type", "summary"), ("move", "1"), ("fid", "INBOX")] + marks[:5000])
        self.assertEqual(body.count(b'NAME="markuid" VALUE="4000000000"'), 5000)
        for sid in ("-1", "-99999999999", "99999999999", "0", "x"):
            mk = uids_by_subject(inbox, "mk1")[0]
            _, body = self.s.post([("type", "copy"), ("exec", "1"), ("move", "0"), ("fid", "INBOX"),
                                   ("dstfid", "dest"), ("sid", sid), ("markuid", str(mk))])
            self.assertIn(b'class="row"', body, sid)
        self.assertEqual(subjects(udir("dest")).count("mk1"), 5)
        self.assertEqual([r[0] for r in records(inbox)], [r[0] for r in before], "nothing left the INBOX")

    def test_phone_delete_and_neighbours(self):
        deliver(["ph1", "ph2", "ph3"])
        inbox = udir("INBOX")
        ph = Session(PHONE)
        ph.get("type=summary&read=&fid=INBOX")
        recs = records(inbox)
        uids = [r[0] for r in recs[1:]]
        i = len(uids) - 2
        mid = uids[i]
        _, body = ph.get("type=dele&fid=INBOX&uid=%d&token=%s" % (mid, ph.token))
        self.assertIn(sjis("削除完了しました"), body)
        self.assertIn(b"uid=%d&" % uids[i - 1], body)
        self.assertIn(b"uid=%d&" % uids[i + 1], body)
        self.assertNotIn(mid, [r[0] for r in records(inbox)[1:]])
        # the newest has no newer neighbour; a missing uid is named
        newest = records(inbox)[-1][0]
        _, body = ph.get("type=dele&fid=INBOX&uid=%d&token=%s" % (newest, ph.token))
        self.assertIn(sjis("削除完了しました"), body)
        self.assertNotIn(sjis("次"), body)
        _, body = ph.get("type=dele&fid=INBOX&uid=999999&token=%s" % ph.token)
        self.assertIn(sjis("削除メッセージが見つかりませんでした"), body)
        _, body = ph.get("type=dele&fid=INBOX&uid=%d" % records(inbox)[-1][0])
        self.assertIn(sjis("要求電文が不正です"), body)

    def test_phone_delete_neighbours_table(self):
        # (messages in the folder, position deleted: 1 the oldest): the
        # links lead to the older (key 1) and the newer (key 3) neighbour
        deliver(["nb1", "nb2", "nb3"])
        inbox = udir("INBOX")
        source = [uids_by_subject(inbox, k)[0] for k in ("nb1", "nb2", "nb3")]
        ph = Session(PHONE)
        trash = udir("Trash")
        for k, (n, pos) in enumerate([(3, 2), (3, 1), (3, 3), (1, 1), (2, 2), (2, 1)]):
            fid = "nb%d" % k
            self.s.post([("type", "mngfolder"), ("create", "1"), ("newfid", fid)])
            self.s.post([("type", "copy"), ("exec", "1"), ("move", "0"), ("fid", "INBOX"), ("dstfid", fid)]
                        + [("markuid", str(u)) for u in source[:n]])
            uids = [r[0] for r in records(udir(fid))[1:]]
            self.assertEqual(len(uids), n)
            gone = uids[pos - 1]
            data = slurp(udir(fid, "#msg", str(gone)))
            _, body = ph.get("type=dele&fid=%s&uid=%d&token=%s" % (fid, gone, ph.token))
            self.assertIn(sjis("削除完了しました"), body, (n, pos))
            links = sorted(re.findall(rb'&uid=(\d+)&page=1" ACCESSKEY="(\d)"', body))
            want = ([(b"%d" % uids[pos - 2], b"1")] if pos > 1 else []) + \
                ([(b"%d" % uids[pos], b"3")] if pos < n else [])
            self.assertEqual(links, sorted(want), (n, pos))
            self.assertEqual([r[0] for r in records(udir(fid))[1:]], uids[:pos - 1] + uids[pos:], (n, pos))
            self.assertEqual(slurp(os.path.join(trash, "#msg", str(records(trash)[-1][0]))), data, (n, pos))
            assert_sound(self, udir(fid))

    def test_a_failed_filing_leaves_its_sources(self):
        deliver(["f1", "f2"])
        inbox, dest = udir("INBOX"), udir("dest")
        list_uids(self.s)
        f1, f2 = uids_by_subject(inbox, "f1")[0], uids_by_subject(inbox, "f2")[0]
        # a directory squats on the destination's next uid
        squat = os.path.join(dest, "#msg", str(records(dest)[0][0]))
        os.mkdir(squat)
        try:
            _, body = self.s.post([("type", "copy"), ("exec", "1"), ("move", "1"), ("fid", "INBOX"), ("dstfid", "dest"),
                                   ("markuid", str(f1)), ("markuid", str(f2))])
        finally:
            os.rmdir(squat)
        self.assertIn(sjis("移動できなかったメッセージがあります"), body)
        self.assertEqual(uids_by_subject(inbox, "f1"), [f1], "still listed once")
        self.assertEqual(uids_by_subject(inbox, "f2"), [])
        self.assertEqual(subjects(dest).count("f2"), 1)
        self.assertEqual(subjects(dest).count("f1"), 0)
        self.assertEqual(body.count(b'data-uid="%d"' % f1), 1)
        # a destination whose index cannot be committed: nothing leaves
        os.mkdir(os.path.join(dest, "#mix.old"))
        try:
            _, body = self.s.post([("type", "copy"), ("exec", "1"), ("move", "1"), ("fid", "INBOX"),
                                   ("dstfid", "dest"), ("markuid", str(f1))])
        finally:
            os.rmdir(os.path.join(dest, "#mix.old"))
        self.assertIn(sjis("移動できなかったメッセージがあります"), body)
        self.assertEqual(uids_by_subject(inbox, "f1"), [f1])
        # the next open settles what the failed commit left
        list_uids(self.s, "dest")
        for sub in (inbox, dest):
            assert_sound(self, sub)


    def test_logout_empties_the_trash_only_when_etrash_asks(self):
        conf = udir("#web", "#conf", "etrash")
        try:
            for etrash, emptied in ((None, False), ("0", False), ("", False), ("1", True)):
                deliver(["et1", "et2"])
                s = Session()
                inbox = udir("INBOX")
                marks = [("markuid", str(u)) for u in uids_by_subject(inbox, "et1") + uids_by_subject(inbox, "et2")]
                self.assertEqual(len(marks), 2)
                s.post([("type", "summary"), ("dele", "1"), ("fid", "INBOX")] + marks)
                trash = udir("Trash")
                before = records(trash)
                self.assertGreaterEqual(len(before), 3, etrash)
                if etrash is None:
                    if os.path.exists(conf):
                        os.unlink(conf)
                else:
                    with open(conf, "w") as f:
                        f.write(etrash)
                head, _ = s.get("type=logout")
                self.assertIn("pwMR=%s" % s.sid, head)
                if emptied:
                    self.assertEqual(len(records(trash)), 1, etrash)
                    self.assertEqual(os.listdir(os.path.join(trash, "#msg")), [], etrash)
                else:
                    self.assertEqual(records(trash), before, etrash)
                    self.assertEqual(len(os.listdir(os.path.join(trash, "#msg"))), len(before) - 1, etrash)
                assert_sound(self, trash)
        finally:
            if os.path.exists(conf):
                os.unlink(conf)


class SearchRulesSettings(unittest.TestCase):
    def test_search(self):
        s = Session()
        _, body = s.get("type=summary&search=&fid=INBOX")
        self.assertIn(b'NAME="sc-subject"', body)

        def run(fid="INBOX", **crit):
            fields = [("type", "summary"), ("searchexec", "1"), ("fid", fid)] + list(crit.items())
            head, body = s.post([(k.replace("_", "-"), v) for k, v in fields])
            uids = [int(x) for x in re.findall(rb'class="row" data-uid="(\d+)"', body)]
            m = re.search(rb'id="smtotal">([^<]*)<', body)
            return uids, m.group(1).decode() if m else None, head, body
        deliver([encoded_word("検索の件名")])
        subj = uids_by_subject(udir("INBOX"), encoded_word("検索の件名"))[0]
        uids, total, head, body = run(sc_subject="検索の件名")
        self.assertIn("Content-Type: text/html; charset=Shift_JIS", head)
        self.assertEqual((uids, total), ([subj], "1"))
        uids, total, _, _ = run(sc_body="inner body")
        self.assertEqual(uids, [base.uid_of("Fwd: plan")])
        uids, total, _, _ = run(sc_body="body of " + encoded_word("検索の件名"))
        self.assertEqual(uids, [subj])
        n = E().count("alice")
        E().send("s@example.test", ["alice@example.test"], base.jis("本文の検索語です\r\n").decode("latin-1"),
                 ["Subject: jbody", "Content-Type: text/plain; charset=ISO-2022-JP"])
        E().wait(lambda: E().count("alice") > n, what="delivery")
        uids, total, _, _ = run(sc_body="本文の検索語")
        self.assertEqual(uids, uids_by_subject(udir("INBOX"), "jbody"))
        uids, total, _, _ = run(sc_from="HANAKO")
        self.assertEqual(uids, [base.uid_of(encoded_word("資料送付"))])
        uids, total, _, body = run(sc_from="nobody-at-all")
        self.assertEqual((uids, total), ([], "0"))
        # a whole walk: a progress line every 50 messages, then the rows
        self.assertTrue(body.startswith(b'<HTML><BODY BGCOLOR="white"'), body[:100])
        n = len(records(udir("INBOX"))) - 1
        lines = re.findall(rb'<P class="progress">(.*?)</P>', body)
        self.assertEqual(len(lines), n // 50)
        self.assertGreaterEqual(len(lines), 1)
        self.assertEqual(lines[0], sjis("50/%d 処理中" % n) + b"#" * (50 * 20 // n))
        self.assertLess(body.index(lines[-1]), body.index(b'id="smtotal"'))
        # the limit and the continuation
        n = E().count("alice")
        uids, total, _, body = run(sc_max="2")
        self.assertEqual(total, "2*")
        self.assertEqual(len(uids), 2)
        last = int(re.search(rb'NAME="sc-lastuid" VALUE="(\d+)"', body).group(1))
        self.assertEqual(last, uids[-1])
        more, _, _, _ = run(sc_max="2", sc_lastuid=str(last))
        self.assertTrue(all(u < last for u in more) and len(more) == min(2, n - 2))
        for bad in ("-1", "99999999999", "x"):
            uids, total, _, _ = run(sc_max=bad)
            self.assertTrue(total is not None, bad)
        _, _, _, body = run(fid="../x")
        self.assertIn(sjis("フォルダ名の指定が正しくありません"), body)

    def test_rules_file_and_run(self):
        s = Session()
        s.post([("type", "mngfolder"), ("create", "1"), ("newfid", "news")])
        s.post([("type", "mngfolder"), ("create", "1"), ("newfid", "sale")])
        cond = udir("#web", "#conf", "cond")
        if os.path.exists(cond):
            os.unlink(cond)

        def add(**t):
            fields = [("type", "cond"), ("condadd", "1")] + [(k, v) for k, v in t.items()]
            return s.post(fields)[1]
        add(nfrom="news@", nfolder="news")
        add(nsub="SALE", nfolder="sale")
        add(nml="ml-x", nfolder="ごみ箱")
        self.assertEqual(slurp(cond),
                         b"1\tnews@\t\t\t\t\tnews\n2\t\t\t\tSALE\t\tsale\n3\t\t\t\t\tml-x\t" + sjis("ごみ箱") + b"\n")
        # nothing changes: all empty, tab or line break, bad folder, no token
        for t in [dict(nfolder="news"), dict(nfrom="a\tb", nfolder="news"), dict(nsub="a\r\nb", nfolder="news"),
                  dict(nfrom="x", nfolder="../x"), dict(nfrom="x")]:
            add(**t)
        s.post([("type", "cond"), ("condadd", "1"), ("nfrom", "x"), ("nfolder", "news")], token=False)
        before = slurp(cond)
        self.assertEqual(before.count(b"\n"), 3)
        # delete 2, move 3 up, add: 1 = old 3, 2 = old 1, 3 = new
        s.post([("type", "cond"), ("conddel", "1"), ("selectcid", "2")])
        self.assertEqual(slurp(cond).split(b"\n")[1][:2], b"3\t")
        s.post([("type", "cond"), ("condupp", "1"), ("selectcid", "3")])
        body = add(nsub="sale", nfolder="sale")
        lines = slurp(cond).split(b"\n")
        self.assertEqual([l.split(b"\t")[0] for l in lines if l], [b"1", b"2", b"3"])
        self.assertIn(b"ml-x", lines[0])
        self.assertIn(b"news@", lines[1])
        self.assertIn(b'class="cid">3<', body)
        # run: rule 2 (from news) wins over rule 3 (subject sale)
        deliver(["big SALE today"], sender="news@example.test")
        deliver(["sale again", "plain"])
        s.get("type=summary&read=&fid=INBOX")
        newest = records(udir("INBOX"))[-1][0]
        _, body = s.post([("type", "summary"), ("cexe", "1"), ("fid", "INBOX")])
        self.assertIn(sjis("2通のメッセージを移動しました。"), body)
        self.assertEqual(subjects(udir("news")), ["big SALE today"])
        self.assertEqual(subjects(udir("sale")), ["sale again"])
        self.assertIn("plain", subjects(udir("INBOX")))
        log = slurp(udir("INBOX", "#displog"))
        self.assertEqual(len(log), 8)
        ctime, upto = struct.unpack("=II", log)
        self.assertEqual(ctime, records(udir("INBOX"))[0][1])
        self.assertEqual(upto, newest)
        # a second run moves nothing; rules changed, it looks again
        _, body = s.post([("type", "summary"), ("cexe", "1"), ("fid", "INBOX")])
        self.assertIn(sjis("0通のメッセージを移動しました。"), body)
        for sub in ("INBOX", "news", "sale"):
            assert_sound(self, udir(sub))

    def test_rule_file_table(self):
        s = Session()
        cond = udir("#web", "#conf", "cond")

        def r(n, t):
            return "%s\t%s\t\t\t\t\tnews" % (n, t)
        gaps = [r(1, "a"), r(3, "b"), r(7, "c")]
        cases = [
            # (lines before, operation, selectcid, lines after)
            (gaps, "condupp", "7", [r(1, "a"), r(2, "c"), r(3, "b")]),
            (gaps, "condupp", "1", [r(1, "a"), r(2, "b"), r(3, "c")]),
            (gaps, "conddow", "1", [r(1, "b"), r(2, "a"), r(3, "c")]),
            (gaps, "conddow", "7", [r(1, "a"), r(2, "b"), r(3, "c")]),
            (gaps, "conddel", "3", [r(1, "a"), r(7, "c")]),
            (["junk"] + gaps + ["2\tshort"], "condupp", "3", [r(1, "b"), r(2, "a"), r(3, "c"), "4\tshort"]),
            (gaps + ["junk"], "conddel", "9", gaps),
            (gaps, "condupp", "0", gaps),
            (gaps, "conddel", "-1", gaps),
            (gaps + ["junk"], "condadd", None, gaps + [r(1, "new")]),
            ([r(1, "a"), "0\tzero\t\t\t\t\tnews"], "condadd", None, [r(1, "a"), r(1, "new")]),
            ([], "condadd", None, [r(1, "new")]),
        ]
        for before, op, sel, after in cases:
            if before:
                with open(cond, "w") as f:
                    f.write("".join(l + "\n" for l in before))
            elif os.path.exists(cond):
                os.unlink(cond)
            fields = [("type", "cond"), (op, "1")]
            fields += [("nfrom", "new"), ("nfolder", "news")] if op == "condadd" else [("selectcid", sel)]
            _, body = s.post(fields)
            self.assertEqual(slurp(cond, "r").split("\n")[:-1], after, (before, op, sel))
            # the page shows the valid rules of the file
            shown = re.findall(rb'class="cid">(\d+)<', body)
            self.assertEqual(shown, [l.split("\t")[0].encode() for l in after
                                     if int(l.split("\t")[0]) > 0 and l.count("\t") >= 6])

    def test_settings(self):
        s = Session()
        conf = udir("#web", "#conf")
        _, body = s.get("type=conf")
        self.assertIn(b'VALUE="alice@example.test" id="cp-mailaddr"', body)
        fields = [("type", "confset"), ("cp-smry", "50"), ("cp-mailaddr", "メール@example.test"),
                  ("cp-fullname", "Alice\r\nBcc: x@evil.test"), ("cp-bcc", "1")]
        for key, value in (("fullname", "Alice"), ("etrash", "1")):
            with open(os.path.join(conf, key), "w") as f:
                f.write(value)
        _, body = s.post(fields)
        self.assertEqual(slurp(os.path.join(conf, "smry"), "r"), "50")
        self.assertFalse(os.path.exists(os.path.join(conf, "mailaddr")))
        self.assertIn(b"invalid mail address", body)
        self.assertEqual(slurp(os.path.join(conf, "fullname"), "r"), "Alice", "a line break is refused")
        self.assertFalse(os.path.exists(os.path.join(conf, "etrash")), "unchecked box")
        self.assertIn(b'VALUE="389" id="cp-ldapport"', body)
        # 50 rows a page
        deliver(["row%d" % i for i in range(max(0, 52 - E().count("alice")))])
        _, body = s.get("type=summary&read=&fid=INBOX")
        self.assertEqual(len(re.findall(rb'class="row"', body)), 50)
        _, body = s.post([("type", "confset"), ("cp-smry", "7")], token=False)
        self.assertEqual(slurp(os.path.join(conf, "smry"), "r"), "50")
        s.post([("type", "confset"), ("cp-smry", "５０")])
        self.assertFalse(os.path.exists(os.path.join(conf, "smry")))


class Browser(unittest.TestCase):
    def test_chromium_files_searches_sorts_and_sets(self):
        folder = "書類"
        fid = utf7imap(folder)
        deliver(["filler %d" % i for i in range(50)])
        deliver(["to delete"])
        deliver(["sorted by rule"], sender="rule-sender@example.test")
        inbox = udir("INBOX")
        move_uid = base.uid_of(encoded_word(SUBJECT_JP))
        original = slurp(os.path.join(inbox, "#msg", str(move_uid)))
        env = dict(os.environ, NODE_PATH=os.path.join(base.NODE_PREFIX, "node_modules"), PORT=str(E().http),
                   HOST=base.HOST, USER="alice@example.test", PASS=base.PASSWORD, SUBJECT=SUBJECT_JP,
                   FOLDER=folder, FOLDER_FID=fid, MOVE_UID=str(move_uid),
                   DEL_UID=str(uids_by_subject(inbox, "to delete")[0]), BODY_TEXT="inner body",
                   BODY_UID=str(base.uid_of("Fwd: plan")), RULE_FROM="rule-sender")
        p = subprocess.run(["node", os.path.join(base.HERE, "browser_filing.js")], env=env,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # the disk behind what the pages showed
        self.assertTrue(os.path.isdir(udir(fid, "#msg")), os.listdir(udir()))
        recs = records(udir(fid))
        self.assertEqual(subjects(udir(fid))[0], encoded_word(SUBJECT_JP))
        self.assertEqual(slurp(os.path.join(udir(fid), "#msg", str(recs[1][0]))), original)
        self.assertEqual(subjects(udir(fid))[1:], ["sorted by rule"])
        self.assertEqual(len(records(udir("Trash"))), 1)
        self.assertEqual(slurp(udir("#web", "#conf", "cond")),
                         b"1\trule-sender\t\t\t\t\t" + sjis(folder) + b"\n")
        self.assertEqual(slurp(udir("#web", "#conf", "smry"), "r"), "50")
        for sub in ("INBOX", "Trash", fid):
            assert_sound(self, udir(sub))
        # later tests count on the default page size
        os.unlink(udir("#web", "#conf", "smry"))


class Concurrency(unittest.TestCase):
    def test_sessions_file_while_the_deliverers_append(self):
        s = Session()
        s.post([("type", "mngfolder"), ("create", "1"), ("newfid", "keep")])
        s.get("type=readfolder")
        total = 200
        stop = threading.Event()
        errors = []

        def sender():
            try:
                for i in range(total):
                    E().send("n@example.test", ["alice@example.test"], "n\r\n", ["Subject: num %d" % i])
            except Exception as e:  # noqa: BLE001
                errors.append(e)

        def worker(k):
            w = Session()
            try:
                while not stop.is_set():
                    list_uids(w)
                    picks = [str(u) for u in numbered(udir("INBOX"))[k % 3::4][:5]]
                    if not picks:
                        continue
                    marks = [("markuid", u) for u in picks]
                    if k % 2:
                        w.post([("type", "copy"), ("exec", "1"), ("move", "1"), ("fid", "INBOX"),
                                ("dstfid", "keep")] + marks)
                    else:
                        w.post([("type", "summary"), ("dele", "1"), ("fid", "INBOX")] + marks)
            except Exception as e:  # noqa: BLE001
                errors.append(e)
        before = set(subjects(udir("INBOX")) + subjects(udir("Trash")) + subjects(udir("keep")))
        t = threading.Thread(target=sender)
        workers = [threading.Thread(target=worker, args=(k,)) for k in range(6)]
        t.start()
        for w in workers:
            w.start()
        try:
            t.join()
            E().wait(lambda: sum(1 for x in subjects(udir("INBOX"), True) + subjects(udir("Trash"), True) +
                                 subjects(udir("keep"), True)
                                 if x and x.startswith("num ")) >= total, timeout=120,
                     what="all numbered messages")
        finally:
            stop.set()
            for w in workers:
                w.join()
        self.assertEqual(errors, [])
        everywhere = subjects(udir("INBOX")) + subjects(udir("Trash")) + subjects(udir("keep"))
        nums = sorted(x for x in everywhere if x and x.startswith("num "))
        self.assertEqual(nums, sorted("num %d" % i for i in range(total)), "each in exactly one folder")
        self.assertTrue(before <= set(everywhere))
        for sub in ("INBOX", "Trash", "keep"):
            assert_sound(self, udir(sub))


if __name__ == "__main__":
    unittest.main(verbosity=2)
