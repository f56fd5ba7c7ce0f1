/*
 * service_popimap.cpp - console-pop and console-imap (one source, built
 * twice with MG_POP set to 1 or 0): the settings of the POP3 or IMAP4
 * server ("ou=Pop Config" / "ou=Imap Config"), its client access list
 * ("cn=pop|imap, ou=Access Config") and its control on every server through
 * the console script mgcon_ssh_service ("popd" / "imapd").  The servers
 * read both when they start.  System administrators only; every change
 * and every service action but stat needs the action token.  Logs on
 * channel 7, numbers 200-212 (POP) and 250-262 (IMAP).
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgrules.h"

#include "dirlink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#if MG_POP
const char *const P = "pop";
const char *const PROGRAM = "console-pop.cgi";
const char *const TITLE = "POPサーバ詳細";
const char *const HELP = "../04pop/pop_help.html";
const char *const UPPER = "POP";
const char *const SERVICE = "popd";
const char *const SUBMIT = "add";
const int LOG = 200;
const char *const defaults[8] = {"110", "995", "128", "600", "180", "4", "250", "10"};
#define CONF_SEARCH zad_pop_popconf_search
#define CONF_MODIFY zad_pop_popconf_modify
#define ACCESS_SEARCH zad_access_pop_search
#define ACCESS_MODIFY zad_access_pop_modify
#else
const char *const P = "imap";
const char *const PROGRAM = "console-imap.cgi";
const char *const TITLE = "IMAPサーバ詳細";
const char *const HELP = "../05imap/imap_help.html";
const char *const UPPER = "IMAP";
const char *const SERVICE = "imapd";
const char *const SUBMIT = "modify";
const int LOG = 250;
const char *const defaults[8] = {"143", "993", "128", "1800", "180", "4", "250", "10"};
#define CONF_SEARCH zad_imap_imapconf_search
#define CONF_MODIFY zad_imap_imapconf_modify
#define ACCESS_SEARCH zad_access_imap_search
#define ACCESS_MODIFY zad_access_imap_modify
#endif

const mg_err_style &ST = mg_style_submenu;
const mg_form_spec spec = {0, 16, 16, 4096, false};

struct field {
    const char *name, *label, *unit;
    long min;
};
const field fields[8] = {
    {"port", "ポート番号", "", 0},
    {"ssl_port", "SSL通信ポート番号", "", 0},
    {"back_log", "バックログ", "", 1},
    {"time_out", "無通信監視タイマ", "（秒）", 1},
    {"auth_time_out", "認証完了無通信監視タイマ", "（秒）", 1},
    {"process", "プロセス数", "", 1},
    {"thread", "最大スレッド数", "", 1},
    {"loglevel", "ログレベル", "", 0},
};
/* The checks name the SSL port in small letters. */
const char *const ssl_check_label = "ssl通信ポート番号";

std::vector<DATA> data;
std::string token;
std::string admin;

/* The result page: the change waits for a restart. */
void result()
{
    mg_smtp_form_open(PROGRAM, "操作結果通知", "操作結果通知", "操作結果通知", HELP, P, "操作結果通知");
    printf("</TABLE>\n設定が完了しました。<br>\nサービスの再起動後に有効になります。<BR>\n"
           "<INPUT TYPE=\"submit\" VALUE=\"戻る\">\n");
    mg_panel_close();
    printf("</FORM>\n");
    mg_page_foot();
}

void log5(int num, const char *fmt)
{
    svclog_nr(&g_svclogh, 5, num, fmt, admin.c_str());
}

void page()
{
    long n[8] = {};
    if (CONF_SEARCH(&n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &n[7]) != ZAD_OK) {
        log5(LOG + 11, MG_POP ? "ZADERR pop popconf search error : %s" : "ZADERR imap imapconf search error : %s");
        mg_error_output(ST, MG_POP ? "pop 設定情報検索エラー。" : "imap 設定情報検索エラー。");
        return;
    }
    std::string clients;
    if (!mg_access_list_read(ACCESS_SEARCH, clients)) {
        // An empty box here would be saved as the list that admits everyone.
        log5(LOG + 13, MG_POP ? "ZADERR access pop search error : %s" : "ZADERR access imap search error : %s");
        mg_error_output(ST, MG_POP ? "アクセス設定情報（pop）検索エラー。" : "アクセス設定情報（imap）検索エラー。");
        return;
    }
    mg_service_page_head(PROGRAM, P, TITLE, HELP, "");
    std::string box = std::string(UPPER) + "サーバ設定情報編集";
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\">\n<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"%s_modify\">\n",
           PROGRAM, P);
    mg_panel_open(box);
    printf("<TABLE>\n");
    for (size_t i = 0; i < 8; i++) {
        // An unset value its own check would refuse shows the default the
        // save stores for an empty field, so the page as shown can be saved.
        long shown = n[i] == 0 && fields[i].min > 0 ? strtol(defaults[i], nullptr, 10) : n[i];
        printf("<TR><TD>%s</TD><TD><INPUT TYPE=\"text\" NAME=\"%s\" SIZE=10 VALUE=\"%ld\">%s</TD></TR>\n",
               fields[i].label, fields[i].name, shown, fields[i].unit);
    }
    printf("</TABLE>\n<INPUT TYPE=\"submit\" VALUE=\"設定\">\n");
    mg_panel_close();
    printf("%s\n</FORM>\n", mg_token_field().c_str());
    mg_service_buttons(std::string(UPPER) + "サーバ操作", "");
    mg_access_list_form(PROGRAM, MG_POP ? "a_pop_modify" : "a_imap_modify",
                        std::string(UPPER) + "サーバネットワーク情報編集", clients, SUBMIT);
    mg_page_foot();
}

void modify()
{
    long n[8];
    for (size_t i = 0; i < 8; i++) {
        std::string v = data[i + 1].value.empty() ? defaults[i] : data[i + 1].value;
        if (!input_check_limit(ST, fields[i].min, i < 2 ? 65535 : 999999999, v,
                               i == 1 ? ssl_check_label : fields[i].label))
            return;
        n[i] = strtol(v.c_str(), nullptr, 10);
    }
    if (!mg_service_dir_ok(ST))
        return;
    if (CONF_MODIFY(n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]) != ZAD_OK) {
        log5(LOG + 10, MG_POP ? "ZADERR pop popconf modify error : %s" : "ZADERR imap imapconf modify error : %s");
        mg_error_output(ST, MG_POP ? "pop 設定情報編集エラー。" : "imap 設定情報編集エラー。");
        return;
    }
    log5(LOG, MG_POP ? "pop modify : %s" : "imap modify : %s");
    result();
}

void access_modify()
{
    const std::string &posted = data[1].value;
    std::string list;
    if (!mg_access_list_posted(ST, posted, list))
        return;
    if (!mg_service_dir_ok(ST))
        return;
    if (ACCESS_MODIFY(list.data(), 0) != ZAD_OK) {
        log5(LOG + 12, MG_POP ? "ZADERR access pop modify error : %s" : "ZADERR access imap modify error : %s");
        mg_error_output(ST, MG_POP ? "アクセス設定情報（pop）編集エラー。" : "アクセス設定情報（imap）編集エラー。");
        return;
    }
    log5(LOG + 1, MG_POP ? "access pop modify : %s" : "access imap modify : %s");
    result();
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
    std::string p = P, action = data[0].value;
    std::string op = mg_service_op(action, p);
    bool change = action == p + "_modify" || action == "a_" + p + "_modify" ||
                  (!op.empty() && op != "stat");
    if (change && !mg_service_token_ok(ST, token, action.c_str())) {
        fflush(stdout);
        return 0;
    }
    if (!op.empty())
        mg_service_script(SERVICE, op);
    else if (action == p + "_modify")
        modify();
    else if (action == "a_" + p + "_modify")
        access_modify();
    else
        page();
    fflush(stdout);
    return 0;
}
