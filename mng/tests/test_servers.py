"""End-to-end tests of console-servers and console-stores (with the
set-up script mgcon_ssh_config2): the programs under a clean environment
(env -i) against a real slapd, on the suite of the user console tests
(test_users.py: cs1 and cs2 are component and storage servers) with one
more gate host, cs3, that the pages make a component and storage server.

    unshare -n -m test_servers.py BUILD_DIR
"""
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_users as tu  # noqa: E402
import gate_env  # noqa: E402  (test_users put tests/cmdgate on the path)

SRC = tu.SRC
BUILD = None
D = tu.D
euc = tu.euc
enc = tu.enc
MGCON_BIN = "/opt/valmora/mail/mgcon/bin"
CS3 = "10.99.3.2"
BAD_TOKEN = euc("この操作は受け付けられません。")
SYSADM_ONLY = euc("この操作はシステム管理者のみ実行できます。")
# Values no server name or address may be: directory filter and DN text,
# paths, line breaks, shell words, broken EUC-JP and Shift_JIS, oversize.
HOSTILE_NAMES = [b"x)(uid=*", b"a,ou=x", b"..", b"a/b", b"cs3\r\nx", b"cs3;touch /tmp/x",
                 b"$(id)", b"`id`", b"a b", b"ab\xa4", b"ab\x8e", b"ab\x83\x5c", b"ab\x00c",
                 b"a..b", b"a" * 256]
HOSTILE_IPS = [b"", b"00000000000001.2.3.4", b"01.2.3.4", b"1.2.3", b"1.2.3.4.5", b"256.1.1.1",
               b"1..2.3", b"1.2.3.4/24", b"1.2.3.4/255.0.0.0", b"65536", b"1.2.3.4\r\n",
               b"1.2.3.4;id", b" 1.2.3.4", b"x)(uid=*", b"\xa4\xa2.1.1.1", b"1.2.3.4\x00x"]


def setUpModule():
    gate_env.HOSTS["cs3"] = 3
    make_env = tu.Env
    # cs3 is a gate host like the others, but no server of the directory yet.
    tu.Env = lambda build, gates: make_env(build, gates=tuple(gates) + ("cs3",))
    tu.BUILD = BUILD
    tu.setUpModule()
    client = tu.ENV.client
    os.makedirs(client + MGCON_BIN, exist_ok=True)
    for name in ("mgcon_ssh_config2", "mgcon_ssh_common"):
        os.symlink(os.path.join(SRC, "platform/mgcon", name), client + MGCON_BIN + "/" + name)


def tearDownModule():
    tu.tearDownModule()


def cgi(prog, body=b"", user="sysadm", domain="", method="POST", query=""):
    return tu.cgi(prog, body, user=user, domain=domain, method=method, query=query)


def ldap(base, filt="(objectClass=*)", attrs=()):
    return subprocess.run(["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H",
                           "ldap://127.0.0.1:%d/" % tu.LDAP["port"], "-D", "cn=admin," + tu.BASEDN,
                           "-w", tu.LDAP["pw"], "-b", base + "," + tu.BASEDN, filt] + list(attrs),
                          capture_output=True).stdout.decode("latin-1")


def snapshot():
    """The whole directory as a set of entries (the server's order of
    entries is not kept across a refused add)."""
    return sorted(tu.dump().split(b"\n\n"))


def refused(prog, bodies):
    """The pages of prog for requests it refuses, several at a time (they
    only read the directory: the callers compare it before and after)."""
    token()
    return tu.testproc.each_at_once(lambda body: cgi(prog, body), bodies)


def component(name):
    return ldap("ou=Struct Server", "(cn=%s)" % name, ("pwkIp", "pwkSyncTime"))


def storage(name):
    return ldap("ou=Stsvr Config", "(cn=%s)" % name, ("pwkIp",))


TOKEN = []


def token():
    """The system administrator's action token, fetched once (it holds for
    the day and the next)."""
    if not TOKEN:
        TOKEN.append(tu.token())
    return TOKEN[0]


def servers_form(action, server=b"", ip=b"", stsvr=False, tok=True):
    pairs = [("action", action), ("server", server), ("ip", ip)]
    if stsvr:
        pairs.append(("type", "stsvr"))
    if tok:
        pairs.append(("mgtoken", token()))
    return enc(pairs)


def stores_form(action, name=b"", ip=b"", tok=True):
    pairs = [("action", action), ("server", name), ("ip", ip)]
    if tok:
        pairs.append(("mgtoken", token()))
    return enc(pairs)


def error(text):
    return euc("エラー：" + text)


def rows(page):
    """(name, role label) of each row of the component server list."""
    return [(n.decode(), r.decode("euc-jp")) for n, r in
            re.findall(rb"func1\('delete_exec', '([^']*)'\)\"></TD><TD>[^<]*</TD><TD>([^<]*)</TD>",
                       page)]


def stores(page):
    return [n.decode() for n in
            re.findall(rb"func1\('delete', '([^']*)'\)", page)]


def write_client(path, text):
    with open(tu.ENV.client + path, "w") as f:
        f.write(text)


def synchro():
    """同期管理 of example.test as its administrator; the page."""
    menu = cgi("console-home", method="GET", query="action=domain_menu&domain_name=" + D,
               user="alice", domain=D)
    tok = re.search(rb"mgtoken=([0-9a-f]{64})", menu).group(1).decode()
    return cgi("console-home", method="GET",
               query="action=synchro_exec&domain_name=%s&mgtoken=%s" % (D, tok),
               user="alice", domain=D)


def offered():
    """The storage servers the domain add page offers."""
    page = cgi("console-domains", method="GET", query="action=d_new")
    return [v.decode() for v in re.findall(rb'<OPTION VALUE="([^"]*)"', page)]


class S1Servers(unittest.TestCase):
    def test_1_add_roles_propagation_edit_delete(self):
        page = cgi("console-servers", servers_form("add_exec", "cs3", CS3, stsvr=True))
        self.assertIn(euc("■構成サーバ一覧"), page)
        self.assertIn("pwkIp: " + CS3, component("cs3"))
        self.assertIn("pwkSyncTime: 20020101000000Z", component("cs3"))
        self.assertIn("pwkIp: " + CS3, storage("cs3"))
        before = snapshot()
        page = cgi("console-servers", servers_form("add_exec", "cs3", "10.99.3.9"))
        self.assertIn(error("そのサーバはすでに登録されています。"), page)
        self.assertEqual(snapshot(), before)

        # Roles: the last host= of zad.conf and the last server= of
        # svclog.conf, compared as whole names; "cs" is neither cs1 nor cs3.
        page = cgi("console-servers", servers_form("add_exec", "cs", "10.99.9.9"))
        with open(tu.ENV.client + "/opt/valmora/mail/zad.conf") as f:
            conf = f.read()
        try:
            # The directory host's label depends on its row: the first row
            # is the setting server, a later one an LDAP server.
            order = [n for n, _ in rows(cgi("console-servers", method="GET", query="action=list"))]
            self.assertEqual(sorted(order), ["cs", "cs1", "cs2", "cs3"])
            first, later = order[0], order[-1]
            write_client("/opt/valmora/mail/zad.conf", conf + "host=%s\nhost=%s\n" % (later, first))
            write_client("/opt/valmora/mail/svclog.conf", "server=cs2\nserver=cs3\n")
            labels = dict(rows(cgi("console-servers", method="GET", query="action=list")))
            want = {"cs1": "格納サーバ", "cs2": "格納サーバ", "cs3": "ログサーバ／格納サーバ",
                    "cs": "中継サーバ"}
            want[first] = "設定サーバ" + ("" if first == "cs" else "／" + want[first])
            self.assertEqual(labels, want)
            # "cs" is a prefix of the directory host cs1, not its name.
            write_client("/opt/valmora/mail/zad.conf", conf + "host=cs1\n")
            labels = dict(rows(cgi("console-servers", method="GET", query="action=bogus")))
            self.assertEqual(labels["cs1"], ("設定サーバ" if first == "cs1" else "LDAPサーバ") +
                             "／格納サーバ")
            self.assertEqual(labels["cs"], "中継サーバ")
        finally:
            write_client("/opt/valmora/mail/zad.conf", conf)
            os.unlink(tu.ENV.client + "/opt/valmora/mail/svclog.conf")
        cgi("console-servers", servers_form("delete_exec", "cs"))
        self.assertEqual(component("cs"), "")

        # The next 同期管理 pushes the domain's accounts to cs3 too, and the
        # domain pages offer it.
        self.assertNotIn("alice", tu.cache_users("cs3"))
        page = synchro()
        self.assertIn(euc("情報の適用が完了しました"), page)
        self.assertNotIn(euc("失敗"), page)
        self.assertIn("alice", tu.cache_users("cs3"))
        self.assertIn("cs3", offered())

        # The edit page; the box cleared removes the storage entry only.
        page = cgi("console-servers", servers_form("edit", "cs3", tok=False))
        self.assertIn(b'NAME="ip" SIZE=25 VALUE="' + CS3.encode() + b'"', page)
        self.assertIn(b'VALUE="stsvr" CHECKED', page)
        synced = re.search(r"pwkSyncTime: (\S+)", component("cs3")).group(1)
        cgi("console-servers", servers_form("edit_exec", "cs3", "10.99.3.7"))
        self.assertEqual(storage("cs3"), "")
        self.assertIn("pwkIp: 10.99.3.7", component("cs3"))
        self.assertIn("pwkSyncTime: " + synced, component("cs3"))
        self.assertNotIn("cs3", offered())
        page = cgi("console-servers", servers_form("edit", "cs3", tok=False))
        self.assertNotIn(b"CHECKED", page)
        # Ticked again: a storage entry with the new address.
        cgi("console-servers", servers_form("edit_exec", "cs3", CS3, stsvr=True))
        self.assertIn("pwkIp: " + CS3, storage("cs3"))
        self.assertIn("cs3", offered())

        # Deleted: both entries go, and 同期管理 no longer reaches cs3.
        cgi("console-servers", servers_form("delete_exec", "cs3"))
        self.assertEqual(component("cs3"), "")
        self.assertEqual(storage("cs3"), "")
        self.assertNotIn("cs3", offered())
        cs3_log = tu.gate_logs()["cs3"]
        page = synchro()
        self.assertIn(euc("情報の適用が完了しました"), page)
        self.assertEqual(tu.gate_logs()["cs3"], cs3_log)
        page = cgi("console-servers", servers_form("edit", "cs3", tok=False))
        self.assertIn(error("サーバが見つかりませんでした"), page)
        page = cgi("console-servers", servers_form("edit_exec", "cs3", CS3))
        self.assertIn(error("サーバが見つかりませんでした"), page)
        self.assertEqual(component("cs3"), "")

    def test_2_refusals_change_nothing(self):
        before, logs = snapshot(), tu.gate_logs()
        cases = []
        for name in HOSTILE_NAMES:
            for action in ("add_exec", "edit_exec", "delete_exec", "edit"):
                cases.append((servers_form(action, name, CS3, stsvr=True),
                              "サーバ名の入力エラーです。"))
        for ip in HOSTILE_IPS:
            for action in ("add_exec", "edit_exec"):
                cases.append((servers_form(action, "cs2", ip, stsvr=True),
                              "IPアドレスの入力エラーです。"))
        for action in ("add_exec", "edit_exec", "delete_exec"):
            cases.append((servers_form(action, "cs9", CS3, tok=False),
                          "この操作は受け付けられません。"))
            body = servers_form(action, "cs9", CS3).replace(b"mgtoken=", b"mgtoken=0")
            cases.append((body, "この操作は受け付けられません。"))
        # Over the reader's 1036-byte buffer.
        cases.append((servers_form("add_exec", "cs9", CS3) + b"&pad=" + b"x" * 1000,
                      "POSTデータ取得失敗"))
        for (body, text), page in zip(cases, refused("console-servers", [b for b, _ in cases])):
            self.assertIn(error(text), page, body[:120])
        for action in ("list", "add", "edit", "add_exec", "edit_exec", "delete_exec"):
            page = cgi("console-servers", servers_form(action, "cs2", CS3, stsvr=True),
                       user="alice", domain=D)
            self.assertIn(SYSADM_ONLY, page)
            self.assertNotIn(b"cs1", page)
        self.assertEqual(snapshot(), before)
        self.assertEqual(tu.gate_logs(), logs)


class S2Stores(unittest.TestCase):
    def test_1_add_edit_delete_and_lengths(self):
        page = cgi("console-stores", method="GET", query="action=stsvr")
        self.assertEqual(stores(page), ["cs1", "cs2"])
        page = cgi("console-stores", stores_form("add", "cs3", CS3))
        self.assertEqual(stores(page), ["cs1", "cs2", "cs3"])
        self.assertIn("pwkIp: " + CS3, storage("cs3"))
        before = snapshot()
        page = cgi("console-stores", stores_form("add", "cs3", "10.99.3.9"))
        self.assertIn(error("その格納サーバ名はすでに登録されています。"), page)
        self.assertEqual(snapshot(), before)

        page = cgi("console-stores", stores_form("edit_change", "cs3", tok=False))
        self.assertIn(b'NAME="ip" SIZE=25 VALUE="' + CS3.encode() + b'"', page)
        self.assertIn(b'edit_exec', page)
        page = cgi("console-stores", stores_form("edit_exec", "cs3", "10.99.3.8"))
        self.assertIn("cs3", stores(page))
        self.assertIn("pwkIp: 10.99.3.8", storage("cs3"))
        cgi("console-stores", stores_form("edit_exec", "cs3", CS3))

        # An unknown server's edit page is its head alone.
        page = cgi("console-stores", stores_form("edit_change", "cs9", tok=False))
        self.assertIn(euc("格納サーバ詳細"), page)
        self.assertNotIn(b"<FORM", page)

        # The record holds 255 bytes of a name: 256 are refused by the
        # check; 255 pass it and reach the directory, whose database here
        # takes names only up to about 245 bytes under this base (its
        # refusal is the add's failure text).  A 240-byte name is found
        # again by the edit page and by delete.
        before = snapshot()
        name_255 = ".".join(["a" * 63] * 4)
        for action in ("add", "edit_exec"):
            page = cgi("console-stores", stores_form(action, name_255 + "a", "10.99.9.9"))
            self.assertIn(error("格納サーバの入力エラーです。"), page)
        page = cgi("console-stores", stores_form("add", name_255, "10.99.9.9"))
        self.assertNotIn(euc("入力エラー"), page)
        self.assertEqual(snapshot(), before)
        long_name = ".".join(["b" * 59] * 4)
        self.assertEqual(len(long_name), 239)
        page = cgi("console-stores", stores_form("add", long_name, "10.99.9.9"))
        self.assertIn(long_name, stores(page), page.decode("euc-jp", "replace")[-600:])
        page = cgi("console-stores", stores_form("edit_change", long_name, tok=False))
        self.assertIn(b'VALUE="10.99.9.9"', page)
        page = cgi("console-stores", stores_form("delete", long_name))
        self.assertNotIn(long_name, stores(page))
        self.assertEqual(storage(long_name), "")

        # A missing name: each action's own text.
        for action, text in (("add", "格納サーバ名が設定されてません。"),
                             ("delete", "格納サーバ名が設定されていません。"),
                             ("edit_change", "格納サーバ名が不適切です。"),
                             ("edit_exec", "格納サーバ名が設定されてません。"),
                             ("ssh", "格納サーバ名が設定されてません。")):
            page = cgi("console-stores", stores_form(action))
            self.assertIn(error(text), page)
        page = cgi("console-stores", stores_form("stsvr_add", tok=False))
        self.assertIn(b'VALUE="add"', page)
        self.assertIn(b'name="mgtoken"', page)

    def test_2_setup_script_for_registered_servers_only(self):
        cs3 = tu.ENV.gates["cs3"]
        made = ("#tmp", "#alias", "#mlcontrol", "#listbox", "#webmail", "#prefweb")
        logs = tu.gate_logs()
        for name in ("cs9", "cs10"):
            page = cgi("console-stores", stores_form("ssh", name))
            self.assertIn(error("格納サーバ名が登録されていません。"), page)
        for name in (b"cs3;id", b"$(id)", b"x)(uid=*"):
            page = cgi("console-stores", stores_form("ssh", name))
            self.assertIn(error("格納サーバの入力エラーです。"), page)
        page = cgi("console-stores", stores_form("ssh", "cs3", tok=False))
        self.assertIn(BAD_TOKEN, page)
        self.assertEqual(tu.gate_logs(), logs)
        self.assertFalse(os.path.exists(cs3.path("/home/mail/#mlcontrol")))

        cgi("console-stores", stores_form("add", "cs3", CS3))
        page = cgi("console-stores", stores_form("ssh", "cs3"))
        self.assertTrue(page.startswith(b"content-type: text/html; charset=euc-jp\n\n"), page[:200])
        self.assertIn("cs3", stores(page))
        for d in made:
            st = os.stat(cs3.path("/home/mail/" + d))
            self.assertEqual((st.st_uid, st.st_gid), (65534, 65534), d)
        # The gate down: the failure is the page, not the list.
        cs3.stop()
        try:
            page = cgi("console-stores", stores_form("ssh", "cs3"))
        finally:
            cs3.start()
        self.assertIn(error("格納サーバの設定に失敗しました。"), page)
        self.assertNotIn(b"func1", page)

    def test_3_list_over_host_and_port_when_the_uri_is_down(self):
        path = tu.ENV.client + "/opt/valmora/mail/zad.conf"
        with open(path) as f:
            conf = f.read()
        try:
            with open(path, "w") as f:
                f.write(re.sub(r"uri=ldap://127.0.0.1:\d+/", "uri=ldap://127.0.0.1:9/", conf))
            page = cgi("console-stores", method="GET", query="action=stsvr")
            self.assertIn("cs1", stores(page))
            before = snapshot()
            page = cgi("console-stores", stores_form("add", "cs7", "10.99.7.2"))
            self.assertIn(error("LDAPサーバとの通信に失敗しました。"), page)
            self.assertEqual(snapshot(), before)
            with open(path, "w") as f:
                f.write(conf.replace("port=%d" % tu.LDAP["port"], "port=9")
                        .replace("uri=ldap://127.0.0.1:%d/" % tu.LDAP["port"],
                                 "uri=ldap://127.0.0.1:9/"))
            page = cgi("console-stores", method="GET", query="action=stsvr")
            self.assertIn(error("LDAPサーバとの通信に失敗しました。"), page)
        finally:
            with open(path, "w") as f:
                f.write(conf)

    def test_4_refusals_change_nothing(self):
        before, logs = snapshot(), tu.gate_logs()
        cases = []
        for name in HOSTILE_NAMES[:-1]:
            for action in ("add", "edit_exec", "delete", "ssh"):
                cases.append((stores_form(action, name, CS3), error("格納サーバの入力エラーです。")))
        for ip in HOSTILE_IPS:
            for action in ("add", "edit_exec"):
                cases.append((stores_form(action, "cs2", ip), error("IPアドレスの入力エラーです。")))
        for action in ("add", "edit_exec", "delete", "ssh"):
            cases.append((stores_form(action, "cs9", CS3, tok=False), BAD_TOKEN))
        for (body, text), page in zip(cases, refused("console-stores", [b for b, _ in cases])):
            self.assertIn(text, page, body[:120])
        for name in HOSTILE_NAMES[:-1]:
            page = cgi("console-stores", stores_form("edit_change", name, tok=False))
            self.assertNotIn(b"<FORM", page)
        # A value over its record's width: the reader's page.
        page = cgi("console-stores", stores_form("add", "a" * 8192, CS3))
        self.assertNotIn(b"func1", page)
        for action in ("stsvr", "stsvr_add", "add", "delete", "edit_change", "edit_exec", "ssh"):
            page = cgi("console-stores", stores_form(action, "cs2", CS3), user="alice", domain=D)
            self.assertIn(SYSADM_ONLY, page)
            self.assertNotIn(b"cs1", page)
        self.assertEqual(snapshot(), before)
        self.assertEqual(tu.gate_logs(), logs)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
