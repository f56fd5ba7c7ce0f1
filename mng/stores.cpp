/*
 * stores.cpp - console-stores: the storage servers of the installation
 * ("uid=<name>, ou=Stsvr Config"), which hold the mailboxes and which the
 * domain pages offer.  Lists them (a search over a connection of its own:
 * the directory's URI, else its host and port), adds, edits and deletes
 * them, and runs the console script mgcon_ssh_config2 that prepares a
 * registered storage server (action "ssh", offered by no page).  System
 * administrators only; every change and the script need the action
 * token.  Logs on channel 7, numbers 350-354.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgframe.h"
#include "server_pages.h"

#include "dirlink.h"

#include <cstdio>
#include <string>

namespace {

const mg_err_style &ST = mg_style_submenu;
const mg_form_spec spec = {0, 16, 16, 8192, false};
const char *const PROGRAM = "console-stores.cgi";
const char *const TITLE = "格納サーバ詳細";
const char *const LABEL = "格納サーバ";
const mg_server_program page = {"content-type: text/html; charset=euc-jp", PROGRAM, TITLE, "stsvr",
                                "サーバ名"};
/* The record of a storage server holds 255 bytes of its name. */
const size_t NAME_MAX_BYTES = 255;

std::vector<DATA> data;
std::string token;
std::string admin;

std::string h(std::string_view s) { return mg_html(s); }

void log5(int num, const char *fmt, const std::string &server)
{
    svclog_nr(&g_svclogh, 5, num, fmt, server.c_str(), admin.c_str());
}

void ldap_down()
{
    svclog_nr(&g_svclogh, 5, 0, "ZADERR ldap server connection failed : %s", admin.c_str());
    mg_error_output(ST, mg_text_ldap_down);
}

/* The head of a page; help is a file of the storage servers' help folder. */
void head(const char *heading, bool list, const char *help)
{
    mg_server_head(page, heading, list ? "" : TITLE, ("../08stsvr/" + std::string(help)).c_str());
}

void list_page()
{
    std::vector<std::string> names;
    if (!mg_all_stsvrs(names)) {
        ldap_down();
        return;
    }
    head(TITLE, true, "stsvr_help.html");
    mg_panel_open(TITLE);
    printf("<TABLE BORDER=1 WIDTH=400>\n<TR><TD COLSPAN=2>操作</TD><TD>格納サーバ名</TD></TR>\n"
           "<TR><TD COLSPAN=3><INPUT TYPE=\"button\" VALUE=\"追加\" "
           "onClick=\"func2('stsvr_add', '')\"></TD></TR>\n");
    for (const std::string &name : names) {
        std::string js = mg_js(name);
        printf("<TR><TD><INPUT TYPE=\"button\" VALUE=\"編集\" onClick=\"func2('edit_change', '%s')\"></TD>"
               "<TD><INPUT TYPE=\"button\" VALUE=\"削除\" onClick=\"func1('delete', '%s')\"></TD>"
               "<TD>%s</TD></TR>\n",
               js.c_str(), js.c_str(), h(name).c_str());
    }
    printf("</TABLE>\n");
    mg_panel_close();
    mg_page_foot();
    mg_server_hidden_forms(page);
}

void form_page(bool add, const std::string &name, const std::string &ip)
{
    head(add ? "追加" : "編集", false, add ? "stsvradd_help.html" : "stsvrmodify_help.html");
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\">\n<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"%s\">\n",
           PROGRAM, add ? "add" : "edit_exec");
    mg_panel_open(add ? "格納サーバ追加" : "格納サーバ編集");
    mg_server_name_rows("格納サーバ名", add, name, ip);
    printf("</TABLE>\n<INPUT TYPE=\"submit\" VALUE=\"設定\">\n");
    mg_panel_close();
    printf("%s\n</FORM>\n", mg_token_field().c_str());
    mg_page_foot();
}

/* The name of a change: the length the record holds, then the host-name
 * rule, which keeps it a plain DN value and a script's host. */
bool name_ok(const std::string &name)
{
    if (!input_string_length(ST, 1, NAME_MAX_BYTES, name, LABEL))
        return false;
    if (mg_host_name_ok(name))
        return true;
    mg_error_checkout(ST, LABEL, "の入力エラーです。");
    return false;
}

bool ip_ok(const std::string &ip)
{
    if (mg_ipv4_ok(ip))
        return true;
    mg_error_checkout(ST, "IPアドレス", "の入力エラーです。");
    return false;
}

bool registered(std::string name, std::string *ip = nullptr)
{
    char buf[16];
    bool found = zad_stsvrconf_search(name.data(), buf) == ZAD_OK;
    if (ip)
        *ip = buf;
    return found;
}

bool add(std::string name, std::string ip)
{
    if (!name_ok(name) || !ip_ok(ip))
        return false;
    if (registered(name)) {
        mg_error_output(ST, "その格納サーバ名はすでに登録されています。");
        return false;
    }
    if (zad_stsvrconf_add(name.data(), ip.data()) != ZAD_OK) {
        log5(350, "ZADERR stsvr (%s) add error : %s", name);
        mg_error_output(ST, "格納サーバ登録に失敗しました");
        return false;
    }
    return true;
}

bool remove(std::string name)
{
    if (!name_ok(name))
        return false;
    if (zad_stsvrconf_delete(name.data()) != ZAD_OK) {
        log5(352, "ZADERR stsvr (%s) delete error : %s", name);
        mg_error_output(ST, "格納サーバ削除に失敗しました。");
        return false;
    }
    return true;
}

void edit_change(const std::string &name)
{
    std::string ip;
    if (mg_host_name_ok(name) && registered(name, &ip)) {
        form_page(false, name, ip);
        return;
    }
    // An unknown server: the head of the page alone.
    head("編集", false, "stsvrmodify_help.html");
    fflush(stdout);
}

bool modify(std::string name, std::string ip)
{
    if (!name_ok(name) || !ip_ok(ip))
        return false;
    if (zad_stsvrconf_modify(name.data(), ip.data()) != ZAD_OK) {
        log5(351, "ZADERR stsvr (%s) modify error : %s", name);
        mg_error_output(ST, "格納サーバ編集に失敗しました。");
        return false;
    }
    return true;
}

/* The set-up script for a registered server only, its host in the
 * environment and no shell.  Its output would come before the page's
 * header, so it is read and dropped; the outcome is its exit status. */
bool setup(const std::string &name)
{
    if (!name_ok(name))
        return false;
    if (!registered(name)) {
        mg_error_output(ST, "格納サーバ名が登録されていません。");
        return false;
    }
    std::string out;
    if (mg_script_output("mgcon_ssh_config2", {}, {"MGCON_HOST=" + name}, out, 65536) != 0) {
        log5(354, "ZADERR stsvr (%s) config error : %s", name);
        mg_error_output(ST, "格納サーバの設定に失敗しました。");
        return false;
    }
    return true;
}

void dispatch()
{
    const std::string &action = data[0].value, &name = data[1].value, &ip = data[2].value;
    struct need {
        const char *action, *missing;
    };
    static const need needs[] = {
        {"add", "格納サーバ名が設定されてません。"},
        {"delete", "格納サーバ名が設定されていません。"},
        {"edit_change", "格納サーバ名が不適切です。"},
        {"edit_exec", "格納サーバ名が設定されてません。"},
        {"ssh", "格納サーバ名が設定されてません。"},
    };
    for (const need &n : needs)
        if (action == n.action && name.empty()) {
            mg_error_output(ST, n.missing);
            return;
        }
    bool change = action == "add" || action == "delete" || action == "edit_exec" || action == "ssh";
    if (change && !mg_service_token_ok(ST, token, action.c_str()))
        return;
    if (action == "stsvr_add")
        form_page(true, "", "");
    else if (action == "edit_change")
        edit_change(name);
    else if (action == "add" ? add(name, ip)
             : action == "delete" ? remove(name)
             : action == "edit_exec" ? modify(name, ip)
             : action == "ssh" ? setup(name)
                               : true)
        list_page();
}

} // namespace

int main()
{
    admin = mg_service_admin();
    svclog_init_nr(7, &g_svclogh, 0);
    if (!mg_sysadm_only(ST)) {
        fflush(stdout);
        return 0;
    }
    // The library reaches the directory by its URI alone; the list is read
    // over a connection of its own, which also tries host and port, so a
    // failed check with zad.conf read leaves the list page to that search.
    bool dir = zad_conf_init(nullptr) != nullptr;
    if (dir)
        zad_ldap_init_mng();
    if (!dir && init_uri[0] == '\0') {
        ldap_down();
    } else if (mg_service_form(spec, ST, false, data, token)) {
        const std::string &a = data[0].value;
        bool list = a != "stsvr_add" && a != "add" && a != "delete" && a != "edit_change" &&
                    a != "edit_exec" && a != "ssh";
        if (dir || list)
            dispatch();
        else {
            ldap_down();
        }
    }
    fflush(stdout);
    return 0;
}
