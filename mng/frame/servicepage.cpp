/*
 * servicepage.cpp - the parts the service pages of the web, POP and IMAP
 * servers share: the page head with the script of the service buttons,
 * the panel of those buttons, the panel of the client access list, the
 * check of a posted access list, and the run of the service script
 * mgcon_ssh_service for one service on every server.  Writes to standard
 * output only.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgframe.h"

#include <cstdio>
#include <cstring>

void mg_service_page_head(const char *program, const char *prefix, std::string_view title,
                          const char *help, std::string_view more_script)
{
    printf("content-type: text/html; charset=euc-jp\n\n<HTML><HEAD><TITLE>%.*s</TITLE>\n",
           (int)title.size(), title.data());
    if (prefix != nullptr) {
        printf("<SCRIPT LANGUAGE=\"JavaScript\">\n<!--\n");
        // Start, restart and stop change the servers: they carry the token.
        std::string tok = "&mgtoken=" + mg_url(mg_token());
        for (const char *op : {"up", "reup", "down", "stat"})
            printf("function %s() { location = \"%s?action=%s_service_%s%s\"; }\n", op, program,
                   prefix, op, strcmp(op, "stat") == 0 ? "" : tok.c_str());
        printf("%.*s//-->\n</SCRIPT>", (int)more_script.size(), more_script.data());
    }
    printf("</HEAD>\n<BODY BGCOLOR=\"#FFFFFF\">\n<H4 ALIGN=\"center\">%.*s</H4>\n<HR>\n"
           "<TABLE WIDTH=\"100%%\"><TR><TD>%.*s</TD><TD ALIGN=\"right\"><A HREF=\"%s\" TARGET=\"help\">"
           "[ヘルプ]</A></TD></TR></TABLE>\n<CENTER>\n",
           (int)title.size(), title.data(), (int)title.size(), title.data(), help);
}

void mg_service_buttons(std::string_view box, std::string_view more)
{
    printf("<FORM>\n");
    mg_panel_open(box);
    printf("<INPUT TYPE=\"button\" VALUE=\"全サーバ起動\" onClick=\"up()\">\n"
           "<INPUT TYPE=\"button\" VALUE=\"全サーバ再起動\" onClick=\"reup()\">\n"
           "<INPUT TYPE=\"button\" VALUE=\"全サーバ停止\" onClick=\"down()\">\n"
           "<INPUT TYPE=\"button\" VALUE=\"全サーバ状態確認\" onClick=\"stat()\">\n%.*s",
           (int)more.size(), more.data());
    mg_panel_close();
    printf("</FORM>\n");
}

void mg_access_list_form(const char *program, const char *action, std::string_view box,
                         std::string_view clients, const char *submit)
{
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\">\n<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"%s\">\n",
           program, action);
    mg_panel_open(box);
    printf("ネットワーク情報<BR>\n<TEXTAREA NAME=\"client\" COLS=40 ROWS=4>%s</TEXTAREA><BR>\n"
           "※複数指定の場合『<font color=\"#ff0000\">改行</font>』して登録して下さい。<BR>\n"
           "<INPUT TYPE=\"submit\" NAME=\"%s\" VALUE=\"設定\">\n",
           mg_html(clients).c_str(), submit);
    mg_panel_close();
    printf("%s\n</FORM>\n", mg_token_field().c_str());
}

bool mg_access_list_posted(const mg_err_style &st, std::string_view posted, std::string &list)
{
    if (!posted.empty() && !input_ip_check(posted, "ネットワーク情報", 8191, 8191))
        return false;
    if (!mg_access_list_clean(posted, list)) {
        mg_error_checkout(st, "ネットワーク情報", "の入力エラーです。");
        return false;
    }
    return true;
}

std::string mg_service_op(std::string_view action, std::string_view prefix)
{
    for (const char *op : {"up", "reup", "down", "stat"})
        if (action.size() == prefix.size() + 9 + strlen(op) && action.substr(0, prefix.size()) == prefix &&
            action.substr(prefix.size(), 9) == "_service_" && action.substr(prefix.size() + 9) == op)
            return op;
    return "";
}

void mg_service_script(const char *service, const std::string &op)
{
    // The script writes the whole answer, header included; its status
    // shows in what it writes.
    mg_script_run("mgcon_ssh_service", {},
                  {std::string("MGCON_SERVICE_NAME=") + service, "MGCON_SERVICE_UPDOWN=" + op});
}
