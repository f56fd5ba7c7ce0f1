/*
 * service_http.cpp - console-http: the settings of the user web server
 * webhostd and the administration server adminhostd ("ou=Http Config"),
 * the client access list of the web server ("cn=http, ou=Access Config"),
 * the settings of the web modules (webmail, user settings, mailbox
 * manager, list archive), and the control of webhostd on every server
 * through the console script mgcon_ssh_service.  The servers and modules
 * read these settings when they start.  System administrators only; every
 * change and every service action but stat needs the action token.  Logs
 * on channel 7, numbers 300-321.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgframe.h"

#include "dirlink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const PROGRAM = "console-http.cgi";
const char *const TITLE = "HTTPサーバ詳細";
const char *const HELP = "../06http/http_help.html";
const mg_err_style &ST = mg_style_submenu;
const mg_form_spec spec = {0, 16, 16, 4096, false};

std::vector<DATA> data;
std::string token;
std::string admin;

void log5(int num, const char *fmt)
{
    svclog_nr(&g_svclogh, 5, num, fmt, admin.c_str());
}

/* A failed directory step: its log line and error page. */
void fail(int num, const char *fmt, const char *page)
{
    log5(num, fmt);
    mg_error_output(ST, page);
}

/* The result page; the mailbox manager module runs in adminhostd. */
void result(const char *service)
{
    mg_service_page_head(PROGRAM, nullptr, "操作結果通知", HELP, "");
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\">\n<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"http\">\n",
           PROGRAM);
    mg_panel_open("操作結果通知");
    printf("設定が完了しました。<br>\nサービス（%s）の再起動後に有効になります。<BR>\n"
           "<INPUT TYPE=\"submit\" VALUE=\"戻る\">\n",
           service);
    mg_panel_close();
    printf("</FORM>\n");
    mg_page_foot();
}

/* A number of a settings form: its field, label and unit on the page, its
 * default for an empty field, its range and the label of its check. */
struct field {
    const char *name, *label, *unit, *dflt;
    long min, max;
    const char *check_label;
};

/* A settings form of numbers: the stored values in text fields of size 10. */
void number_form(const char *action, const char *box, const field *fields, const long *values, size_t n,
                 const char *submit, const std::string &extra)
{
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\">\n<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"%s\">\n",
           PROGRAM, action);
    mg_panel_open(box);
    printf("<TABLE>\n");
    for (size_t i = 0; i < n; i++) {
        // An unset value that its own check would refuse (0 where the least
        // is 1) shows the default the save stores for an empty field, so the
        // page as shown can be saved.
        long shown = values[i] == 0 && fields[i].min > 0 ? strtol(fields[i].dflt, nullptr, 10) : values[i];
        printf("<TR><TD>%s</TD><TD><INPUT TYPE=\"text\" NAME=\"%s\" SIZE=10 VALUE=\"%ld\">%s</TD></TR>\n",
               fields[i].label, fields[i].name, shown, fields[i].unit);
    }
    printf("%s</TABLE>\n", extra.c_str());
    if (submit)
        printf("<INPUT TYPE=\"submit\" NAME=\"%s\" VALUE=\"設定\">\n", submit);
    else
        printf("<INPUT TYPE=\"submit\" VALUE=\"設定\">\n");
    mg_panel_close();
    printf("%s\n</FORM>\n", mg_token_field().c_str());
}

// The administration ports are ports too: adminhostd could not listen on a
// larger number, and nobody could reach the console to mend it.
const field http_fields[9] = {
    {"port", "ポート番号", "", "80", 0, 65535, "ポート番号"},
    {"sport", "SSL通信用ポート番号", "", "443", 0, 65535, "SSL通信ポート番号"},
    {"backlog", "通信処理", "", "128", 1, 999999999, "バックログ"},
    {"timeout", "HTTP受信タイマ", "（秒）", "3600", 1, 999999999, "HTTP受信タイマ"},
    {"manage_port", "管理用HTTPポート", "", "50080", 0, 65535, "管理用HTTPポート"},
    {"https_port", "管理用HTTPSポート", "", "50443", 0, 65535, "管理用HTTPSポート"},
    {"process", "プロセス数", "", "4", 1, 999999999, "プロセス数"},
    {"thread", "最大スレッド数", "", "250", 1, 999999999, "最大スレッド数"},
    {"loglevel", "ログレベル", "", "10", 0, 999999999, "ログレベル"},
};
const field webmail_fields[2] = {
    {"timeout", "通信監視タイマ", "（秒）", "3600", 1, 999999999, "WEBMAIL通信監視タイマ"},
    {"loglevel", "ログレベル", "", "10", 1, 999999999, "ログレベル"},
};
const field userconf_fields[2] = {
    {"timeout", "通信監視タイマ", "（秒）", "3600", 1, 999999999, "ユーザ設定通信監視タイマ"},
    {"loglevel", "ログレベル", "", "10", 1, 999999999, "ログレベル"},
};
const field stashweb_fields[2] = {
    {"timeout", "通信監視タイマ", "（秒）", "3600", 1, 999999999, "メールボックス管理通信監視タイマ"},
    {"loglevel", "ログレベル", "", "10", 1, 999999999, "ログレベル"},
};
const field *const mllog_fields = webmail_fields + 1;

void page()
{
    long n[9] = {};
    if (zad_http_httpconf_search(&n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &n[7], &n[8]) !=
        ZAD_OK) {
        fail(311, "ZADERR http httpconf search error : %s", "http 設定情報検索エラー。");
        return;
    }
    std::string clients;
    if (!mg_access_list_read(zad_access_http_search, clients)) {
        // An empty box here would be saved as the list that admits everyone.
        fail(321, "ZADERR access http search error : %s", "アクセス設定情報（http）検索エラー。");
        return;
    }
    mg_service_page_head(PROGRAM, "http", TITLE, HELP,
                         "function adminhostd_reup() { location = \"adminhostd_reup.cgi\"; }\n");
    number_form("http_modify", "HTTPサーバ設定情報編集", http_fields, n, 9, nullptr, "");
    mg_service_buttons("HTTPサーバ操作",
                       "<P>\n<INPUT TYPE=\"button\" VALUE=\"管理用HTTPサーバ再起動\" onClick=\"adminhostd_reup()\">\n");
    mg_access_list_form(PROGRAM, "a_http_modify", "HTTPサーバネットワーク情報編集", clients, "add");

    // The module panels follow; a failed read ends the page where it is.
    long m[2] = {};
    char host[256] = "";
    if (zad_webmailconf_search(&m[0], &m[1], host) != ZAD_OK) {
        fail(314, "ZADERR webmail webmailconf search error : %s", "webmail 設定情報検索エラー。");
        return;
    }
    std::string hostrow = "<TR><TD>メール送信ホスト</TD><TD><INPUT TYPE=\"text\" NAME=\"smtphost\" SIZE=50 VALUE=\"" +
                          mg_html(host) + "\"></TD></TR>\n";
    number_form("webmailconf_modify", "WEBMAIL設定情報編集", webmail_fields, m, 2, "add", hostrow);
    m[0] = m[1] = 0;
    if (zad_userconfconf_search(&m[0], &m[1]) != ZAD_OK) {
        fail(316, "ZADERR userconf userconfconf search error : %s", "userconf 設定情報検索エラー。");
        return;
    }
    number_form("userconfconf_modify", "ユーザ設定設定情報編集", userconf_fields, m, 2, "add", "");
    m[0] = m[1] = 0;
    if (zad_stashwebconf_search(&m[0], &m[1]) != ZAD_OK) {
        fail(318, "ZADERR stashweb stashwebconf search error : %s", "stashweb 設定情報検索エラー。");
        return;
    }
    number_form("stashwebconf_modify", "メールボックス管理設定情報編集", stashweb_fields, m, 2, "add", "");
    m[0] = 0;
    if (zad_mllogconf_search(&m[0]) != ZAD_OK) {
        fail(320, "ZADERR mllog mllogconf search error : %s", "mllog 設定情報検索エラー。");
        return;
    }
    number_form("mllogconf_modify", "ML過去ログ閲覧設定情報編集", mllog_fields, m, 1, "add", "");
    mg_page_foot();
}

/* The posted numbers of fields 1..n with their defaults, checked; false
 * after the page. */
bool numbers(const field *fields, size_t n, long *out)
{
    for (size_t i = 0; i < n; i++) {
        std::string v = data[i + 1].value.empty() ? fields[i].dflt : data[i + 1].value;
        if (!input_check_limit(ST, fields[i].min, fields[i].max, v, fields[i].check_label))
            return false;
        out[i] = strtol(v.c_str(), nullptr, 10);
    }
    return true;
}

void http_modify()
{
    long n[9];
    if (!numbers(http_fields, 9, n) || !mg_service_dir_ok(ST))
        return;
    if (zad_http_httpconf_modify(n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8]) != ZAD_OK) {
        fail(310, "ZADERR http httpconf modify error : %s", "http 設定情報編集エラー。");
        return;
    }
    log5(300, "http modify : %s");
    result("webhostd");
}

void access_modify()
{
    std::string list;
    if (!mg_access_list_posted(ST, data[1].value, list) || !mg_service_dir_ok(ST))
        return;
    if (zad_access_http_modify(list.data(), 0) != ZAD_OK) {
        fail(312, "ZADERR access http modify error : %s", "アクセス設定情報（http）編集エラー。");
        return;
    }
    log5(301, "access http modify : %s");
    result("webhostd");
}

void webmail_modify()
{
    long n[2];
    if (!numbers(webmail_fields, 2, n))
        return;
    // The host is where the module connects to send, and the stored value
    // holds 255 bytes: one line of plain characters that fits.
    std::string newhost = data[3].value;
    if (!input_line_check(ST, newhost, "メール送信ホスト") || !input_ascii_check(ST, newhost, "メール送信ホスト") ||
        !input_string_length(ST, 0, 255, newhost, "メール送信ホスト") || !mg_service_dir_ok(ST))
        return;
    long t = 0, l = 0;
    char old[256] = "";
    if (zad_webmailconf_search(&t, &l, old) != ZAD_OK) {
        fail(314, "ZADERR webmail webmailconf search error : %s", "webmail 設定情報検索エラー。");
        return;
    }
    if (zad_webmailconf_modify(n[0], n[1], newhost.data(), old) != ZAD_OK) {
        fail(313, "ZADERR webmail webmailconf modify error : %s", "webmail 設定情報編集エラー。");
        return;
    }
    log5(302, "webmailconf modify : %s");
    result("webhostd");
}

void module_modify(const std::string &action)
{
    long n[2];
    if (action == "mllogconf_modify") {
        if (!numbers(mllog_fields, 1, n) || !mg_service_dir_ok(ST))
            return;
        if (zad_mllogconf_modify(n[0]) != ZAD_OK)
            return fail(319, "ZADERR mllog mllogconf modify error : %s", "ML過去ログ閲覧設定情報編集エラー。");
        log5(305, "mllogconf modify : %s");
        return result("webhostd");
    }
    bool user = action == "userconfconf_modify";
    if (!numbers(user ? userconf_fields : stashweb_fields, 2, n) || !mg_service_dir_ok(ST))
        return;
    if (user) {
        if (zad_userconfconf_modify(n[0], n[1]) != ZAD_OK)
            return fail(315, "ZADERR userconf userconfconf modify error : %s", "ユーザ設定設定情報編集エラー。");
        log5(303, "userconfconf modify : %s");
        return result("webhostd");
    }
    if (zad_stashwebconf_modify(n[0], n[1]) != ZAD_OK)
        return fail(317, "ZADERR stashweb stashwebconf modify error : %s", "メールボックス管理設定情報編集エラー。");
    log5(304, "stashwebconf modify : %s");
    result("adminhostd");
}

} // namespace

int main()
{
    admin = mg_service_admin();
    svclog_init_nr(7, &g_svclogh, 0);
    if (!mg_sysadm_only(ST) || !mg_service_dir_ok(ST) || !mg_service_form(spec, ST, false, data, token)) {
        fflush(stdout);
        return 0;
    }
    const std::string &action = data[0].value;
    std::string op = mg_service_op(action, "http");
    static const char *const changes[] = {"http_modify", "a_http_modify", "webmailconf_modify",
                                          "userconfconf_modify", "stashwebconf_modify",
                                          "mllogconf_modify"};
    bool change = !op.empty() && op != "stat";
    for (const char *c : changes)
        change = change || action == c;
    if (change && !mg_service_token_ok(ST, token, action.c_str())) {
        fflush(stdout);
        return 0;
    }
    if (!op.empty())
        mg_service_script("webhostd", op);
    else if (action == "http_modify")
        http_modify();
    else if (action == "a_http_modify")
        access_modify();
    else if (action == "webmailconf_modify")
        webmail_modify();
    else if (action == "userconfconf_modify" || action == "stashwebconf_modify" ||
             action == "mllogconf_modify")
        module_modify(action);
    else
        page();
    fflush(stdout);
    return 0;
}
