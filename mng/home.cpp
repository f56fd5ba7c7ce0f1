/*
 * home.cpp - console-home: the entry pages of the console for one domain
 * (frameset, menu, top bar, main frame) and the domain's propagation with
 * its result.  cgi-runnerd starts it for an authenticated administrator;
 * a domain administrator always sees the own domain.  The propagation
 * reads the result file /home/mail/#cache/<n>result zad_syncho_server
 * wrote and removes it.  Logs on channel 7 (numbers 0, 53-55).
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgframe.h"

#include "dirlink.h"
#include "vmpath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// main takes the action from record 0 and the domain from record 1 without a size check, so it
// relies on mg_getform leaving at least those two records whenever it returns mg_read_ok.
const mg_form_spec spec{1036, 16, 16, 8192, true};
const char *const prog = "console-home.cgi";

std::vector<DATA> data;
// Set by main before a page handler runs and shared by the handlers: the token as it was sent, the
// domain in lower case, and the name that ends each log line.
std::string token, g_domain, audit;

std::string h(std::string_view s) { return mg_html(s); }

// Writes the error page itself before it returns false, so a caller just returns. It has to run
// before a handler prints its own header, or the two pages would be mixed.
bool dir_ok()
{
    if (zad_conf_init(nullptr) != nullptr)
        return true;
    mg_error_output(mg_style_submenu, mg_text_ldap_down);
    svclog_nr(&g_svclogh, 5, 0, "ZADERR ldap server connection failed : %s", audit.c_str());
    return false;
}

// The URL comes back with its values URL-escaped but not HTML-escaped. Callers may append
// parameters first, as menu does, and pass the result through h() once when they print it.
std::string link(const char *action)
{
    return std::string(prog) + "?action=" + action + "&domain_name=" + mg_url(g_domain);
}

void frameset()
{
    if (!dir_ok())
        return;
    // The default must be in place before the link() calls below, since each frame's address
    // carries g_domain and the frames are requested separately.
    if (g_domain.empty())
        g_domain = pdomain;
    printf("Content-type: text/html; charset=euc-jp\n\n"
           "<HTML><HEAD><TITLE>Postwick Suite Domain Manager（%s）</TITLE></HEAD>\n"
           "<FRAMESET COLS=\"135,*\">\n"
           "<FRAME NAME=\"menu\" SRC=\"%s\">\n"
           "<FRAMESET ROWS=\"29,*\">\n"
           "<FRAME NAME=\"up\" SRC=\"%s\" SCROLLING=\"no\" NORESIZE>\n"
           "<FRAME NAME=\"main\" SRC=\"%s\">\n"
           "</FRAMESET>\n<NOFRAMES>このドキュメントは、フレーム対応のブラウザでご覧下さい。</NOFRAMES>\n"
           "</FRAMESET>\n</HTML>\n",
           h(g_domain).c_str(), h(link("domain_menu")).c_str(), h(link("domain_up")).c_str(),
           h(link("domain_main")).c_str());
}

void menu()
{
    if (!dir_ok())
        return;
    char ip[256] = "", binddn[256] = "", bindpw[256] = "", basedn[256] = "";
    int port = 0, ssl = 0;
    // Only the return value matters here: 0 means an entry was found for the domain, which hides
    // the user management item. The buffers are there because the call fills them, and the
    // password is wiped at once as nothing below needs it.
    bool linked = zad_ldapconf_search(g_domain.data(), ip, &port, binddn, bindpw, &ssl, basedn) == 0;
    explicit_bzero(bindpw, sizeof bindpw);
    printf("Content-type: text/html; charset=euc-jp\n\n"
           "<HTML><HEAD><TITLE>Management Console</TITLE>\n"
           "<STYLE TYPE=\"text/css\">\nA { text-decoration: none; color: #FFFFFF; }\n</STYLE>\n"
           "<SCRIPT LANGUAGE=\"JavaScript\">\n<!--\n"
           "function mon(id) { document.getElementById(id).style.color = \"#FF0000\"; }\n"
           "function moff(id) { document.getElementById(id).style.color = \"#FFFFFF\"; }\n"
           "//-->\n</SCRIPT></HEAD>\n"
           "<BODY BGCOLOR=\"#000080\" BACKGROUND=\"/images/menu_back.gif\">\n"
           "<A HREF=\"%s\" TARGET=\"main\"><IMG SRC=\"/images/menu_top.gif\" ALT=\"%s\" BORDER=0></A><BR>\n"
           "<FONT COLOR=\"#FFFF00\">ドメイン管理者</FONT><BR><BR>\n",
           h(link("domain_main")).c_str(), h(audit).c_str());
    struct item {
        const char *id, *label, *href, *target;
        bool shown;
    };
    std::string users = "console-users.cgi?action=console-users&domain_name=" + mg_url(g_domain);
    std::string aliases = "console-aliases.cgi?action=a_draft&domain_name=" + mg_url(g_domain);
    std::string lists = "console-lists.cgi?action=inili&domain_name=" + mg_url(g_domain);
    // The propagation changes the servers: its link carries the token.
    std::string sync = link("synchro_exec") + "&mgtoken=" + mg_url(mg_token());
    // The items borrow the text of users, aliases, lists and sync through c_str(), so those
    // strings must stay unchanged until the loop is done. The synchronisation item opens in the
    // "up" frame because synchro answers with the top bar.
    const item items[] = {{"id1", "ユーザ管理", users.c_str(), "main", !linked},
                          {"id2", "エイリアス管理", aliases.c_str(), "main", true},
                          {"id3", "メーリングリスト管理", lists.c_str(), "main", true},
                          {"id4", "同期管理", sync.c_str(), "up", true}};
    for (const auto &it : items)
        if (it.shown)
            printf("<IMG SRC=\"/images/menu_icon.gif\" ALT=\"\"> <A HREF=\"%s\" TARGET=\"%s\" "
                   "onMouseOver=\"mon('%s')\" onMouseOut=\"moff('%s')\"><SPAN ID=\"%s\">%s</SPAN></A><BR>\n",
                   h(it.href).c_str(), it.target, it.id, it.id, it.id, it.label);
    printf("</BODY></HTML>\n");
}

// An empty script gives the plain bar. Other text is shown in an alert, and mg_js prepares it for
// the string literal because synchro passes line breaks and server names from the result file.
void top_bar(const std::string &script)
{
    printf("Content-type: text/html; charset=euc-jp\n\n<HTML><HEAD><TITLE>Management Console</TITLE>\n");
    if (!script.empty())
        printf("<SCRIPT LANGUAGE=\"JavaScript\">\n<!--\nalert(\"%s\");\n//-->\n</SCRIPT>\n",
               mg_js(script).c_str());
    printf("</HEAD>\n<BODY BGCOLOR=\"#FFFFFF\" TOPMARGIN=0 LEFTMARGIN=0 MARGINHEIGHT=0 MARGINWIDTH=0>\n"
           "<TABLE WIDTH=\"100%%\" BGCOLOR=\"#000080\" CELLSPACING=0 CELLPADDING=2><TR>"
           "<TD><FONT COLOR=\"#FFFF00\">Domain:</FONT> <FONT COLOR=\"#FFFFFF\"><B>%s</B></FONT></TD>"
           "<TD ALIGN=\"right\"><IMG SRC=\"/images/up_logo.gif\" ALT=\"ドメイン名：%s\"></TD></TR></TABLE>\n"
           "<TABLE WIDTH=\"100%%\" BGCOLOR=\"#FFFF00\" CELLSPACING=0 CELLPADDING=0><TR><TD HEIGHT=2></TD></TR></TABLE>\n"
           "</BODY></HTML>\n",
           h(g_domain).c_str(), h(g_domain).c_str());
}

std::string first_line(const char *path)
{
    FILE *fp = fopen(vm_path(path).c_str(), "r");
    if (fp == nullptr)
        return {};
    // fgets takes at most 63 bytes and keeps the newline if it fits. A missing or empty file gives
    // an empty string, so the main frame still appears, without that text.
    char buf[64] = "";
    if (fgets(buf, sizeof buf, fp) == nullptr)
        buf[0] = '\0';
    fclose(fp);
    return buf;
}

void main_frame()
{
    printf("Content-type: text/html; charset=euc-jp\n\n<HTML><HEAD><TITLE>Management Console</TITLE></HEAD>\n"
           "<BODY BGCOLOR=\"#FFFFFF\">\n<CENTER>\n"
           "<IMG SRC=\"/images/main_logo.gif\" ALT=\"Web-based Management Console \"><BR>\n"
           "Management Console は、Web ブラウザを介し、遠隔地から<BR>"
           "Postwick Suite の各種サービスやシステムなどの設定/管理を行うツールです。<BR><BR>\n"
           "<B>%s<BR>Ver %s</B>\n"
           "<HR>\n<IMG SRC=\"/images/valmora.gif\" ALT=\"valmora\"> valmora mail\n"
           "</CENTER>\n</BODY></HTML>\n",
           h(first_line("/opt/valmora/mail/mgcon/mgr_name")).c_str(),
           h(first_line("/opt/valmora/mail/mgcon/mgr_version")).c_str());
}

void synchro()
{
    // The token is checked before the directory is opened or a server is contacted, so a refused
    // request leaves nothing but an error page and a log line.
    if (!mg_token_ok(token)) {
        mg_error_output(mg_style_submenu, mg_text_bad_token);
        svclog_nr(&g_svclogh, 5, 53, "domain (%s) synchro refused (no valid token) : %s",
                  g_domain.c_str(), audit.c_str());
        return;
    }
    if (!dir_ok())
        return;
    // zad_syncho_server writes the variable part of the result file's name here. With "12" the
    // path becomes /home/mail/#cache/12result; an empty string, which the memset guarantees if
    // nothing is written, means there is no file to read or remove.
    char work[44];
    memset(work, 0, sizeof work);
    zad_syncho_server(nullptr, g_domain.data(), nullptr, work);
    svclog_nr(&g_svclogh, 5, 53, "domain (%s) synchro exec : %s", g_domain.c_str(), audit.c_str());
    std::string rel = std::string("/home/mail/#cache/") + work + "result";
    std::string path = vm_path(rel);
    std::string text;
    FILE *fp = work[0] ? fopen(path.c_str(), "r") : nullptr;
    if (fp == nullptr) {
        // With an empty work fopen was not called and errno may be 0, so ENOENT stands in to give
        // the log a meaningful reason.
        svclog_nr(&g_svclogh, 5, 0, "syncho result: fopen: %s", strerror(errno ? errno : ENOENT));
        text = "情報の適用が失敗しました";
    } else {
        // The completion message is the starting point and each failed server adds a line to it. A
        // line "example.com mx1 failed" adds one for mx1; lines with fewer than three words or
        // another third word add nothing.
        text = "情報の適用が完了しました";
        char line[1024];
        while (fgets(line, sizeof line, fp)) {
            // Each array holds the 1023 characters its sscanf width allows plus the terminating
            // null, so width and size must change together.
            char d[1024], server[1024], result[1024];
            if (sscanf(line, "%1023s %1023s %1023s", d, server, result) == 3 &&
                strcmp(result, "failed") == 0)
                text += std::string("\nサーバ(") + server + ") への適用は失敗しました";
        }
        fclose(fp);
    }
    // The file goes without a command line: unlink alone.
    svclog_nr(&g_svclogh, 41, 54, "%s : %s", ("unlink " + rel).c_str(), audit.c_str());
    // The result has been read and closed by now. A file that is already gone is not worth a log
    // entry, and an empty work must not lead to removing a file called just "result".
    if (work[0] && unlink(path.c_str()) != 0 && errno != ENOENT)
        svclog_nr(&g_svclogh, 1, 55, "%d : %s", errno, audit.c_str());
    top_bar(text);
}

} // namespace

int main()
{
    // Logging and the audit name come first because the handlers below write log lines that use
    // both.
    svclog_init_nr(7, &g_svclogh, 0);
    audit = mg_audit_name();
    switch (mg_getform(spec, data, &token)) {
    case mg_read_ok:
        break;
    case mg_read_no_method:
        mg_error_output(mg_style_submenu, "method取得失敗");
        return 0;
    case mg_read_no_query:
        mg_error_output(mg_style_submenu, "GETデータ取得失敗");
        return 0;
    default:
        mg_error_output(mg_style_submenu, "POSTデータ取得失敗");
        return 0;
    }
    const std::string &action = data[0].value;
    g_domain = data[1].value;
    // Lower-casing works in place and keeps the length. It precedes the check so that the form
    // that is checked is also the one used in links, lookups and logs.
    str_tolower(g_domain.data());
    // The domain reaches the directory and the servers: host names only.
    if (!g_domain.empty() && !mg_host_name_ok(g_domain)) {
        mg_error_output(mg_style_submenu, "ドメイン名の入力エラーです");
        return 0;
    }
    // An empty or unknown action falls through to the frameset, the console's entry page. Of these
    // branches only synchro_exec changes something, and synchro checks the token itself.
    if (action == "domain_menu")
        menu();
    else if (action == "domain_up")
        top_bar("");
    else if (action == "domain_main")
        main_frame();
    else if (action == "synchro_exec")
        synchro();
    else
        frameset();
    fflush(stdout);
    return 0;
}
