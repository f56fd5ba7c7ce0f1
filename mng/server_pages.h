/*
 * server_pages.h - what the pages of the component and storage servers
 * (console-servers, console-stores) share: the page head with the list's
 * confirmation script, the hidden forms F1 and F2 of the list, and the
 * name and address rows of the add and edit forms.  Output only.
 */
#ifndef MG_SERVER_PAGES_H
#define MG_SERVER_PAGES_H

#include <string>
#include <string_view>

/* One program's fixed names: its header line, file name, title, and the
 * hidden field of the list's forms that carries a server name. */
struct mg_server_program {
    const char *header;    /* "Content-type: ..." as the program prints it */
    const char *program;   /* "console-servers.cgi" */
    const char *title;
    const char *field;     /* "server" or "stsvr" */
    const char *confirm;   /* the deletion question's start, before "(" */
};

/* The head of a page up to "<CENTER>".  With an empty crumb it is the
 * list's: the script func1 (asks, then submits F1) and func2 (submits F2)
 * and the title on the left; otherwise the breadcrumb link crumb, " > ",
 * the heading, and "[戻る]" on the right.  "[ヘルプ]" opens help. */
void mg_server_head(const mg_server_program &p, const char *heading, std::string_view crumb,
                    const char *help);
/* The hidden forms F1 and F2 of the list, with the action token. */
void mg_server_hidden_forms(const mg_server_program &p);
/* "<TABLE>", the row of the name (a text field "server" when adding, else
 * the name shown with a hidden "server") and the row of the address
 * (text field "ip" holding ip).  The caller closes the table. */
void mg_server_name_rows(const char *label, bool add, const std::string &name,
                         const std::string &ip);

#endif
