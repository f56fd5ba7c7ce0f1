/*
 * server_pages.cpp - the page pieces console-servers and console-stores
 * share (server_pages.h).  Writes to standard output only.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "server_pages.h"

#include "mgframe.h"

#include <cstdio>

// Prints the opening of a server page, with the hidden forms and input rows that go with it. The
// list page passes an empty crumb and gets the scripts func1 and func2, which fill and submit the
// forms F1 and F2 that mg_server_hidden_forms must print on the same page. Other pages pass a
// crumb and get links back to the program instead.
void mg_server_head(const mg_server_program &p, const char *heading, std::string_view crumb,
                    const char *help)
{
    printf("%s\n\n<HTML><HEAD><TITLE>%s</TITLE>\n", p.header, p.title);
    if (crumb.empty())
        printf("<SCRIPT LANGUAGE=\"JavaScript\">\n<!--\n"
               "function func1(action, name) {\n"
               "  if (confirm(\"%s(\" + name + \")を本当に削除してもよろしいでしょうか\")) {\n"
               "    document.F1.action.value = action; document.F1.%s.value = name;\n"
               "    document.F1.submit();\n  }\n}\n"
               "function func2(action, name) {\n"
               "  document.F2.action.value = action; document.F2.%s.value = name;\n"
               "  document.F2.submit();\n}\n//-->\n</SCRIPT>\n",
               p.confirm, p.field, p.field);
    printf("</HEAD>\n<BODY BGCOLOR=\"#FFFFFF\">\n<H4 ALIGN=\"center\">%s</H4>\n<HR>\n"
           "<TABLE WIDTH=\"100%%\"><TR><TD>",
           heading);
    // The crumb is a string_view and need not end in a zero byte, hence the explicit length in
    // "%.*s".
    if (crumb.empty())
        printf("%s</TD><TD ALIGN=\"right\">", p.title);
    else
        printf("<A HREF=\"%s\">%.*s</A> &gt; %s</TD><TD ALIGN=\"right\"><A HREF=\"%s\">[戻る]</A> ",
               p.program, (int)crumb.size(), crumb.data(), heading, p.program);
    printf("<A HREF=\"%s\" TARGET=\"help\">[ヘルプ]</A></TD></TR></TABLE>\n<CENTER>\n", help);
}

void mg_server_hidden_forms(const mg_server_program &p)
{
    // The scripts reach the inputs by name, so "action" and p.field must match what mg_server_head
    // wrote into them. Both forms get the token, F2 included.
    for (const char *f : {"F1", "F2"})
        printf("<FORM NAME=\"%s\" METHOD=\"POST\" ACTION=\"%s\">\n"
               "<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"\">\n"
               "<INPUT TYPE=\"hidden\" NAME=\"%s\" VALUE=\"\">\n%s\n</FORM>\n",
               f, p.program, p.field, mg_token_field().c_str());
}

void mg_server_name_rows(const char *label, bool add, const std::string &name,
                         const std::string &ip)
{
    printf("<TABLE>\n<TR><TD>%s</TD><TD>", label);
    // When editing, the name is fixed text and travels in a hidden input, so both modes post it as
    // "server".
    if (add)
        printf("<INPUT TYPE=\"text\" NAME=\"server\" SIZE=50>");
    else {
        printf("%s", mg_html(name).c_str());
        mg_hidden("server", name);
    }
    printf("</TD></TR>\n<TR><TD>IPアドレス</TD><TD><INPUT TYPE=\"text\" NAME=\"ip\" SIZE=25 VALUE=\"%s\">"
           "</TD></TR>\n",
           mg_html(ip).c_str());
}
