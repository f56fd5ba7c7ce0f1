/*
 * list_messages.cpp - console-list-messages: the page "メッセージ編集" of
 * one mailing list with its help text (the reply to the help command) and
 * its welcome text.  The texts the list engine sends are files of the
 * list's control folder on its storage server, read and replaced with
 * mlhelp and mlwelcome through the gate (kept there as ISO-2022-JP, shown
 * and typed here in EUC-JP); when the server has none, the directory's
 * copies are shown.  help_add and welcome_add write those copies.
 *
 * The server is the list's stored one; changes need the administrator's
 * action token and a text that is whole EUC-JP.  Logs on channel 7,
 * numbers 740-750.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "listctx.h"

#include "dirlink.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const mg_err_style &ST = mg_style_submenu;
const mg_form_spec spec{65548, 16, 16, 65536, true};
const char *const prog = "console-list-messages.cgi";

/* "（メッセージは設定されていません）", the line of a server without a text. */
const std::string_view marker = "（メッセージは設定されていません）";

std::vector<DATA> data;
std::string host;

const std::string &dom() { return data[1].value; }
const std::string &list() { return data[2].value; }

void log5(int num, const char *fmt, const std::string &a)
{
    svclog_nr(&g_svclogh, 5, num, fmt, a.c_str());
}

/* The text of the server (its lines but the marker line), or of the
 * directory when the server gave nothing. */
std::string text_of(const char *cmd, bool help)
{
    std::string out;
    if (ml_gate(host, {cmd, "-l", dom(), list()}, nullptr, &out) && !out.empty()) {
        std::string shown;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            size_t end = nl == std::string::npos ? out.size() : nl + 1;
            std::string_view line(out.data() + pos, end - pos);
            if (line.substr(0, marker.size()) != marker)
                shown.append(line);
            pos = end;
        }
        return shown;
    }
    std::string d = dom(), l = list(), text;
    if (help) {
        long cursor = 0, more = 1;
        while (more == 1) {
            char page[1024] = "";
            more = 0;
            if (zad_ml_helpmsg_search(d.data(), l.data(), &cursor, page, &more) != 0)
                break;
            text += (text.empty() ? "" : "\n") + std::string(page);
        }
    } else {
        char buf[4096] = "";
        if (zad_ml_welcomemsg_search(d.data(), l.data(), buf) == 0)
            text = buf;
    }
    return text;
}

void text_form(const char *action, const char *title, const char *name, const std::string &text)
{
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\">"
           "<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"%s\">"
           "<INPUT TYPE=\"hidden\" NAME=\"domain_name\" VALUE=\"%s\">"
           "<INPUT TYPE=\"hidden\" NAME=\"ml_name\" VALUE=\"%s\">"
           "<INPUT TYPE=\"hidden\" NAME=\"host_name\" VALUE=\"%s\">%s\n",
           prog, action, mg_html(dom()).c_str(), mg_html(list()).c_str(),
           mg_html(host).c_str(), mg_token_field().c_str());
    mg_panel_open(title);
    printf("<TEXTAREA NAME=\"%s\" COLS=45 ROWS=15>%s</TEXTAREA><BR>\n"
           "<INPUT TYPE=\"submit\" VALUE=\"設定\">\n",
           name, mg_html(text).c_str());
    mg_panel_close();
    printf("</FORM>\n");
}

void page_message()
{
    std::string help = text_of("mlhelp", true), welcome = text_of("mlwelcome", false);
    ml_page_head("メッセージ編集", ml_crumbs(dom(), list()), ml_edit_url(dom(), list()),
                 "mlmessageedit_help.html");
    text_form("help_modify", "helpコマンド応答メッセージ", "helpmsg", help);
    text_form("welcome_modify", "welcomeメッセージ", "welcomemsg", welcome);
    printf("<FORM METHOD=\"POST\" ACTION=\"console-list-banners.cgi\">"
           "<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"banner\">"
           "<INPUT TYPE=\"hidden\" NAME=\"domain_name\" VALUE=\"%s\">"
           "<INPUT TYPE=\"hidden\" NAME=\"ml_name\" VALUE=\"%s\">"
           "<INPUT TYPE=\"hidden\" NAME=\"host_name\" VALUE=\"%s\">\n",
           mg_html(dom()).c_str(), mg_html(list()).c_str(), mg_html(host).c_str());
    mg_panel_open("バナーメッセージ編集");
    printf("<INPUT TYPE=\"submit\" VALUE=\"編集...\">\n");
    mg_panel_close();
    printf("</FORM>\n");
    mg_page_foot();
}

/* The text of the form: at most max bytes, whole EUC-JP, no NUL. */
bool text_ok(const std::string &text, size_t max, const char *label)
{
    if (text.size() > max || text.find('\0') != std::string::npos || !mg_euc_whole(text)) {
        mg_error_checkout(ST, label, "の入力エラーです。");
        return false;
    }
    return true;
}

/* The directory's help copy: the lines stored in pieces of at most 512
 * bytes, the first creating the entry. */
void help_add(const std::string &text)
{
    std::string d = dom(), l = list(), audit = mg_audit_name();
    if (text.find('\n') == std::string::npos) {
        zad_ml_helpmsg_add(d.data(), l.data(), text.c_str(), 0);
        log5(744, "ml helpmsg add (5) : %s", audit);
        return;
    }
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(text.substr(pos, nl - pos));
    lines.push_back(text.substr(pos));
    long modify = 0;
    auto store = [&](const std::string &piece, int num, const char *fmt) {
        zad_ml_helpmsg_add(d.data(), l.data(), piece.c_str(), modify);
        modify = 1;
        log5(num, fmt, audit);
    };
    std::string piece = lines[0];
    for (size_t i = 1; i + 1 < lines.size(); i++) {
        if (piece.size() + 1 + lines[i].size() > 512) {
            store(piece, 740, "ml helpmsg add (1): %s");
            piece = lines[i];
        } else {
            piece += "\n" + lines[i];
        }
    }
    const std::string &last = lines.back();
    if (piece.size() + 1 + last.size() > 512) {
        store(piece, 742, "ml helpmsg add (3) : %s");
        store(last, 743, "ml helpmsg add (4) : %s");
    } else {
        store(piece + "\n" + last, 741, "ml helpmsg add (2) : %s");
    }
}

/* The page is whole: the web server gets its end now (standard output and
 * error go to /dev/null), then the program pauses one second before it
 * ends, as the message page always has; the pause holds up no reader. */
void end_page_and_pause()
{
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    for (unsigned left = 1; left > 0;)
        left = sleep(left);
}

} // namespace

int main()
{
    bool change;
    if (!ml_begin(spec, {{"message"}, {"help_modify", "welcome_modify", "help_add", "welcome_add"}},
                  "ドメイン名が設定されてません。", "メーリングリスト名が設定されてません。", 745,
                  data, &host, &change))
        return 0;
    const std::string action = data[0].value;
    if (change) {
        bool help = action.compare(0, 4, "help") == 0;
        const std::string *t = ml_field(data, help ? "helpmsg" : "welcomemsg");
        std::string text = t ? *t : "";
        if (!text_ok(text, help ? 65535 : 512, help ? "helpコマンド応答メッセージ" : "welcomeメッセージ"))
            return 0;
        if (action == "help_add") {
            help_add(text);
        } else if (action == "welcome_add") {
            std::string d = dom(), l = list();
            zad_ml_welcomemsg_add(d.data(), l.data(), text.c_str());
            svclog_nr(&g_svclogh, 5, 750, "ml (%s@%s) welcome add : %s", list().c_str(),
                      dom().c_str(), mg_audit_name().c_str());
        } else if (!ml_gate(host, {help ? "mlhelp" : "mlwelcome", "-a", dom(), list()},
                            text.c_str())) {
            mg_error_output(ST, "メッセージの設定に失敗しました。格納サーバの状態を確認して下さい。");
            return 0;
        }
    }
    page_message();
    end_page_and_pause();
    return 0;
}
