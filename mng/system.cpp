/*
 * system.cpp - console-system: settings of the whole installation.  The
 * system administrator's account (the name and password the console is
 * entered with), the directory server's administrator (changed by the
 * console script mgcon_ssh_ldapconf, which restarts the directory server),
 * a backup of the directory (mgcon_ssh_ldifbackup) and the mailbox system
 * values (default quota and expiry).  System administrators only; every
 * change needs the action token.  Logs on channel 7, numbers 0 and
 * 400-417.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgframe.h"

#include "dirlink.h"
#include "vmpath.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

const mg_err_style &ST = mg_style_submenu;
const mg_form_spec spec = {8204, 16, 16, 8192, false};
const char *const PROGRAM = "console-system.cgi";
/* What the password fields show; in the administrator panel it keeps the
 * stored password. */
const char *const SHOWN_PW = "********";
/* The directory administrator's name: "binddn=cn=<name>,<base>" stays
 * well within a line of zad.conf. */
const size_t ROOT_NAME_MAX = 64;

std::vector<DATA> data;
std::string token;
std::string admin;

std::string h(std::string_view s) { return mg_html(s); }

void log5(int num, const char *fmt)
{
    svclog_nr(&g_svclogh, 5, num, fmt, admin.c_str());
}
void log5s(int num, const char *fmt, const std::string &what)
{
    svclog_nr(&g_svclogh, 5, num, fmt, what.c_str(), admin.c_str());
}

/* The system administrator's record. */
struct sysadm {
    char name[64] = "";
    char passwd[ZAD_PASSWD_SIZE] = "";
    char fullname[256] = "";
    char stsvr[256] = "";
    unsigned long quota = 0, expire = 0, status = 0, authority = 0, allowsvc = 0;
};

bool sysadm_read(sysadm &a)
{
    return zad_user_search(nullptr, a.name, a.passwd, a.fullname, a.stsvr, &a.quota, &a.expire,
                           &a.status, &a.authority, &a.allowsvc) == ZAD_OK &&
           a.name[0] != '\0';
}

/* The directory administrator's name as zad.conf binds: the last
 * "binddn=cn=" line, up to its first ",". */
std::string root_name()
{
    std::ifstream in(vm_path("/opt/valmora/mail/zad.conf"));
    std::string line, name;
    const std::string prefix = "binddn=cn=";
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind(prefix, 0) != 0)
            continue;
        name = line.substr(prefix.size());
        name = name.substr(0, name.find(','));
    }
    return name;
}

/* A directory administrator's name or password becomes a DN value and a
 * line of zad.conf and of the directory server's configuration: control
 * bytes and the characters that change a DN are refused. */
bool root_value_ok(std::string_view v)
{
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f || strchr(",=+\"\\", c) != nullptr)
            return false;
    return true;
}

/* The name is one DN value: printable ASCII without the DN's special
 * characters, no blank at either end and no "#" first. */
bool root_name_ok(std::string_view v)
{
    if (!root_value_ok(v) || v.front() == ' ' || v.back() == ' ' || v.front() == '#')
        return false;
    for (unsigned char c : v)
        if (c > 0x7e || strchr("<>;", c) != nullptr)
            return false;
    return true;
}

void script_block(const std::string &action)
{
    printf("<SCRIPT LANGUAGE=\"JavaScript\">\n<!--\n");
    if (action == "ldif_backup")
        printf("alert(\"設定サーバ情報のバックアップが完了しました。\\n"
               "作成されたバックアップファイルはリストアで確認出来ます。\");\n");
    else if (action == "serverconf_modify")
        printf("alert(\"メールボックスシステム値の変更が完了しました。\\n"
               "値を有効にするためには全サーバを再起動して下さい。\");\n");
    printf("function func1() {\n"
           "  if (confirm(\"システム管理者情報を変更します。\\n"
           "設定後、現在のブラウザを落として新しいブラウザで接続して下さい。\"))\n"
           "    document.F1.submit();\n  return false;\n}\n");
    printf("function func2() {\n"
           "  if (confirm(\"設定サーバ管理者情報を変更します。\\n"
           "設定後、設定サーバを再起動しますので数秒後にアクセスして下さい。\\n"
           "また管理用HTTPサーバ以外のサービス（SMTP/POP/IMAP/HTTPサーバ）が\\n"
           "停止します。サービス再開のためには手動で各サーバを起動する必要が\\n"
           "ありますのでご注意ください。\"))\n"
           "    document.F2.submit();\n  return false;\n}\n");
    printf("function backup() {\n"
           "  if (confirm(\"バックアップ中は登録作業をしないようお願いします。\")) {\n"
           "    document.F3.backupbtn.disabled = true;\n"
           "    document.F3.restorebtn.disabled = true;\n"
           "    location = \"%s?action=ldif_backup&mgtoken=%s\";\n"
           "  }\n  return false;\n}\n",
           PROGRAM, mg_url(mg_token()).c_str());
    printf("function restore() {\n  location = \"console-restore.cgi?action=ldif_restore\";\n}\n"
           "//-->\n</SCRIPT>\n");
}

/* The page; root is the directory administrator's name to show.  false
 * when it could not be shown whole (the error page is out). */
bool page(const std::string &action, const std::string &root)
{
    if (!mg_service_dir_ok(ST))
        return false;
    sysadm a;
    if (!sysadm_read(a)) {
        log5s(417, "ZADERR user (%s) search error : %s", a.name);
        mg_error_output(ST, "ユーザ検索に失敗しました。");
        return false;
    }
    printf("Content-type: text/html; charset=euc-jp\n\n"
           "<HTML><HEAD><TITLE>システム</TITLE>\n");
    script_block(action);
    printf("</HEAD>\n<BODY BGCOLOR=\"#FFFFFF\">\n<H4 ALIGN=\"center\">システム</H4>\n<HR>\n"
           "<TABLE WIDTH=\"100%%\"><TR><TD>システム</TD><TD ALIGN=\"right\">"
           "<A HREF=\"system_help.html\" TARGET=\"help\">[ヘルプ]</A></TD></TR></TABLE>\n"
           "<CENTER>\n");
    printf("<FORM NAME=\"F1\" METHOD=\"POST\" ACTION=\"%s\">\n"
           "<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"modify\">\n", PROGRAM);
    mg_panel_open("管理者情報");
    printf("<TABLE>\n<TR><TD>システム管理者</TD><TD><INPUT TYPE=\"text\" NAME=\"ADMIN_NAME\" "
           "SIZE=40 VALUE=\"%s\"></TD></TR>\n"
           "<TR><TD>パスワード</TD><TD><INPUT TYPE=\"password\" NAME=\"ADMIN_PASSWD\" SIZE=40 "
           "VALUE=\"%s\"></TD></TR>\n"
           "<TR><TD>パスワード(再入力)</TD><TD><INPUT TYPE=\"password\" NAME=\"ADMIN_PASSWD2\" "
           "SIZE=40 VALUE=\"%s\"></TD></TR>\n</TABLE>\n"
           "<INPUT TYPE=\"button\" VALUE=\"設定\" onClick=\"return func1()\">\n",
           h(a.name).c_str(), SHOWN_PW, SHOWN_PW);
    mg_panel_close();
    printf("%s\n</FORM>\n<FORM NAME=\"F2\" METHOD=\"POST\" ACTION=\"%s\">\n"
           "<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"ldapconf_modify\">\n",
           mg_token_field().c_str(), PROGRAM);
    mg_panel_open("設定サーバ情報");
    printf("<TABLE>\n<TR><TD>設定サーバ管理者</TD><TD><INPUT TYPE=\"text\" NAME=\"ROOT_NAME\" "
           "SIZE=40 VALUE=\"%s\"></TD></TR>\n"
           "<TR><TD>パスワード</TD><TD><INPUT TYPE=\"password\" NAME=\"ROOT_PASSWD\" SIZE=40 "
           "VALUE=\"%s\"></TD></TR>\n"
           "<TR><TD>パスワード(再入力)</TD><TD><INPUT TYPE=\"password\" NAME=\"ROOT_PASSWD2\" "
           "SIZE=40 VALUE=\"%s\"></TD></TR>\n</TABLE>\n"
           "<INPUT TYPE=\"button\" VALUE=\"設定\" onClick=\"return func2()\">\n",
           h(root).c_str(), SHOWN_PW, SHOWN_PW);
    mg_panel_close();
    printf("%s\n</FORM>\n<FORM NAME=\"F3\">\n", mg_token_field().c_str());
    mg_panel_open("設定サーバ情報バックアップ／リストア");
    printf("<INPUT TYPE=\"button\" NAME=\"backupbtn\" VALUE=\"バックアップ\" onClick=\"return backup()\">\n"
           "<INPUT TYPE=\"button\" NAME=\"restorebtn\" VALUE=\"リストア...\" onClick=\"restore()\">\n");
    mg_panel_close();
    printf("</FORM>\n");
    fflush(stdout);
    long digest = 0, quota = 0, expire = 0;
    if (zad_serverconf_search(&digest, &quota, &expire) != ZAD_OK) {
        log5(413, "ZADERR serverconf search error : %s");
        mg_error_output(ST, "システム変数の取得に失敗しました。");
        return false;
    }
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\">\n"
           "<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"serverconf_modify\">\n", PROGRAM);
    mg_panel_open("メールボックスシステム値");
    printf("<TABLE>\n<TR><TD>スプールサイズ</TD><TD><INPUT TYPE=\"text\" NAME=\"spool\" SIZE=10 "
           "VALUE=\"%ld\">（キロバイト）</TD></TR>\n"
           "<TR><TD>Expire日数</TD><TD><INPUT TYPE=\"text\" NAME=\"expire\" SIZE=10 "
           "VALUE=\"%ld\">（日）</TD></TR>\n</TABLE>\n<INPUT TYPE=\"submit\" VALUE=\"設定\">\n",
           quota, expire);
    mg_panel_close();
    printf("%s\n</FORM>\n", mg_token_field().c_str());
    mg_page_foot();
    return true;
}

/* The four checks every account panel makes. */
bool account_checks(const char *name, const char *pw, const char *pw2)
{
    const char *msg = nullptr;
    if (data[1].value.empty())
        msg = name;
    else if (data[2].value.empty())
        msg = pw;
    else if (data[3].value.empty())
        msg = pw2;
    else if (data[2].value != data[3].value)
        msg = "パスワードが一致しません。<br>戻るで戻り、再度登録してください。";
    if (msg)
        mg_error_output(ST, msg);
    return msg == nullptr;
}

void modify()
{
    if (!account_checks("システム管理者名が登録されていません。",
                        "システム管理者パスワードが登録されていません。",
                        "システム管理者パスワード（再入力）が登録されていません。"))
        return;
    const std::string &name = data[1].value, &posted = data[2].value;
    // The name is the console login's and a DN value; the password a
    // value of one line.
    if (mg_user_name_rule(name) != 0 || name.size() > 63) {
        mg_error_checkout(ST, "システム管理者名", "の入力エラーです。");
        return;
    }
    bool keep = posted == SHOWN_PW;
    if (!keep && (!input_line_check(ST, posted, "システム管理者パスワード") ||
                  !input_string_length(ST, 1, ZAD_PASSWD_SIZE - 1, posted, "システム管理者パスワード")))
        return;
    if (!mg_service_dir_ok(ST))
        return;
    sysadm cur;
    if (!sysadm_read(cur)) {
        // Without the current record the new one would lack its authority
        // and password: nothing is changed.
        log5s(417, "ZADERR user (%s) search error : %s", cur.name);
        mg_error_output(ST, "ユーザ検索に失敗しました。");
        return;
    }
    if (name != cur.name) {
        std::string pw = keep ? cur.passwd : posted;
        if (zad_user_add(nullptr, const_cast<char *>(name.c_str()), pw.data(),
                         const_cast<char *>(name.c_str()), cur.stsvr, cur.quota, cur.expire,
                         cur.authority, cur.allowsvc) != ZAD_OK) {
            log5s(414, "ZADERR user (%s) add error : %s", name);
            mg_error_output(ST, "ユーザ追加に失敗しました。");
            return;
        }
        log5s(403, "user (%s) add : %s", name);
        // The system administrator has no mailbox and no copy on the mail
        // servers: only the directory entry goes.
        LDAP *ld = nullptr;
        if (get_ld(&ld) == 0)
            zad_user_delete2(&ld, nullptr, cur.name);
        free_ld(&ld);
        log5s(405, "user (%s) delete : %s", cur.name);
    } else {
        std::string pw = keep ? "" : posted;
        if (zad_user_modify(nullptr, cur.name, pw.data(), cur.fullname, cur.stsvr, cur.quota,
                            cur.expire, &cur.status, cur.authority, cur.allowsvc) != ZAD_OK) {
            log5s(415, "ZADERR user (%s) modify error : %s", name);
            mg_error_output(ST, "ユーザ編集に失敗しました。");
            return;
        }
        log5s(404, "user (%s) modify : %s", name);
    }
    page("modify", root_name());
}

void ldapconf_modify()
{
    if (!account_checks("設定サーバ管理者名が登録されていません。",
                        "設定サーバ管理者パスワードが登録されていません。",
                        "設定サーバ管理者パスワード（再入力）が登録されていません。"))
        return;
    const std::string &name = data[1].value, &pw = data[2].value;
    // Both must fit zad.conf's lines as the library reads them.
    if (!root_name_ok(name) || name.size() > ROOT_NAME_MAX) {
        mg_error_checkout(ST, "設定サーバ管理者名", "の入力エラーです。");
        return;
    }
    // "********" is what the page shows, never a password anyone chose.
    if (pw == SHOWN_PW || !root_value_ok(pw) || pw.size() >= ZAD_CONF_SHORT) {
        mg_error_checkout(ST, "設定サーバ管理者パスワード", "の入力エラーです。");
        return;
    }
    if (!page("ldapconf_modify", name))
        return;
    // The script restarts the directory server and stops the services: the
    // browser gets the whole page first, because the output ends here.
    fflush(stdout);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
        return;
    close(null);
    std::string out;
    mg_script_output("mgcon_ssh_ldapconf", {},
                     {"MGCON_LDAPCONF_ACTION=-a", "MGCON_LDAPCONF_ADMIN=" + name,
                      "MGCON_LDAPCONF_PASSWD=" + pw},
                     out, 0);
    log5(400, "ldapconf modify : %s");
}

void serverconf_modify()
{
    if (data[1].value.empty()) {
        mg_error_output(ST, "Quotaが入力されていません。");
        return;
    }
    if (data[2].value.empty()) {
        mg_error_output(ST, "Expireが入力されていません。");
        return;
    }
    if (!mg_service_dir_ok(ST))
        return;
    long digest = 0, quota = 0, expire = 0;
    if (zad_serverconf_search(&digest, &quota, &expire) != ZAD_OK) {
        log5(413, "ZADERR serverconf search error : %s");
        mg_error_output(ST, "システム変数の取得に失敗しました。");
        return;
    }
    quota = atol(data[1].value.c_str());
    expire = atol(data[2].value.c_str());
    if (zad_serverconf_modify(digest, quota, expire) != ZAD_OK) {
        svclog_nr(&g_svclogh, 5, 412, "ZADERR serverconf (%d) modify error : %s", (int)quota,
                  admin.c_str());
        mg_error_output(ST, "システム変数の変更に失敗しました。");
        return;
    }
    page("serverconf_modify", root_name());
}

void ldif_backup()
{
    if (!page("ldif_backup", root_name()))
        return;
    std::string out;
    mg_script_output("mgcon_ssh_ldifbackup", {}, {"MGCON_LDIFBACKUP_ACTION=backup"}, out, 0);
    log5(401, "ldif backup : %s");
}

} // namespace

int main()
{
    admin = mg_service_admin();
    svclog_init_nr(7, &g_svclogh, 0);
    if (!mg_sysadm_only(ST) || !mg_service_form(spec, ST, true, data, token)) {
        fflush(stdout);
        return 0;
    }
    const std::string action = data[0].value;
    bool change = action == "modify" || action == "ldapconf_modify" ||
                  action == "serverconf_modify" || action == "ldif_backup";
    if (change && !mg_service_token_ok(ST, token, action.c_str())) {
        fflush(stdout);
        return 0;
    }
    if (action == "modify")
        modify();
    else if (action == "ldapconf_modify")
        ldapconf_modify();
    else if (action == "serverconf_modify")
        serverconf_modify();
    else if (action == "ldif_backup")
        ldif_backup();
    else
        page(action, root_name());
    fflush(stdout);
    return 0;
}
