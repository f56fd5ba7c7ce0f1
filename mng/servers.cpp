/*
 * servers.cpp - console-servers: the component servers of the installation
 * ("ou=Struct Server"), which receive account changes and run the mail
 * services.  Lists them with their roles, adds, edits and deletes them,
 * and keeps the storage-server entry of the same name ("ou=Stsvr Config")
 * in step with the page's box "格納サーバとして使用".  Runs no command on
 * the servers.  Reads zad.conf and svclog.conf for the role labels.
 * System administrators only; every change needs the action token.  Logs
 * on channel 7, numbers 350-363.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgframe.h"
#include "server_pages.h"

#include "dirlink.h"
#include "vmpath.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const mg_err_style &ST = mg_style_service;
const mg_form_spec spec = {1036, 16, 16, 8192, false};
const char *const PROGRAM = "console-servers.cgi";
const char *const TITLE = "構成サーバ管理";
const mg_server_program page = {"Content-type: text/html; charset=euc-jp", PROGRAM, TITLE, "server",
                                "サーバ"};

std::vector<DATA> data;
std::string token;
std::string admin;

std::string h(std::string_view s) { return mg_html(s); }

void log5(int num, const char *fmt, const std::string &server)
{
    svclog_nr(&g_svclogh, 5, num, fmt, server.c_str(), admin.c_str());
}

/* The value of the last line of a suite file that begins with key, without
 * its line end; empty when the file or the line is missing. */
std::string last_value(const char *path, const std::string &key)
{
    std::ifstream f(vm_path(path));
    std::string line, value;
    while (std::getline(f, line))
        if (line.compare(0, key.size(), key) == 0) {
            value = line.substr(key.size());
            if (!value.empty() && value.back() == '\r')
                value.pop_back();
        }
    return value;
}

bool is_storage(const std::string &server)
{
    char ip[16];
    return zad_stsvrconf_search(const_cast<char *>(server.c_str()), ip) == ZAD_OK;
}

/* The role label of one row.  Names are compared whole: the directory
 * host "mail2" is not the server "mail". */
std::string role(const std::string &server, bool first_row, const std::string &dir_host,
                 const std::string &log_host)
{
    std::string label;
    auto add = [&](const char *part) {
        if (!label.empty())
            label += "／";
        label += part;
    };
    if (dir_host == server)
        add(first_row ? "設定サーバ" : "LDAPサーバ");
    if (log_host == server)
        add("ログサーバ");
    if (is_storage(server))
        add("格納サーバ");
    return label.empty() ? "中継サーバ" : label;
}

void list_page()
{
    std::string dir_host = last_value("/opt/valmora/mail/zad.conf", "host=");
    std::string log_host = last_value("/opt/valmora/mail/svclog.conf", "server=");
    mg_server_head(page, TITLE, "", "structsvr_help.html");
    printf("<TABLE BORDER=1 WIDTH=400>\n<TR><TD COLSPAN=4 BGCOLOR=\"#000080\">"
           "<FONT COLOR=\"#FFFFFF\"><B>■構成サーバ一覧</B></FONT></TD></TR>\n"
           "<TR><TD COLSPAN=2>操作</TD><TD>サーバ名</TD><TD>種類</TD></TR>\n"
           "<TR><TD COLSPAN=4><INPUT TYPE=\"button\" VALUE=\"追加\" "
           "onClick=\"func2('add', '')\"></TD></TR>\n");
    structsvr_t *s = nullptr;
    u_order_t *cur = zad_structsvr_first(&s);
    if (cur && cur->usize > 0) {
        bool first = true;
        for (; s; s = zad_structsvr_next(cur), first = false) {
            std::string name = s->server, js = mg_js(name);
            printf("<TR><TD><INPUT TYPE=\"button\" VALUE=\"編集\" onClick=\"func2('edit', '%s')\"></TD>"
                   "<TD><INPUT TYPE=\"button\" VALUE=\"削除\" onClick=\"func1('delete_exec', '%s')\"></TD>"
                   "<TD>%s</TD><TD>%s</TD></TR>\n",
                   js.c_str(), js.c_str(), h(name).c_str(),
                   role(name, first, dir_host, log_host).c_str());
        }
    }
    if (cur)
        zad_structsvr_close(cur);
    printf("</TABLE>\n");
    mg_page_foot();
    mg_server_hidden_forms(page);
}

void form_page(bool add, const std::string &server, const std::string &ip, bool storage)
{
    mg_server_head(page, add ? "追加" : "編集", add ? TITLE : "構成サーバ詳細",
                   add ? "structsvradd_help.html" : "structsvrmodify_help.html");
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\">\n<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"%s\">\n",
           PROGRAM, add ? "add_exec" : "edit_exec");
    mg_panel_open(add ? "構成サーバ追加" : "構成サーバ編集");
    mg_server_name_rows("サーバ名", add, server, ip);
    printf("<TR><TD COLSPAN=2><INPUT TYPE=\"checkbox\" NAME=\"type\" VALUE=\"stsvr\"%s>"
           "格納サーバとして使用</TD></TR>\n</TABLE>\n<INPUT TYPE=\"submit\" VALUE=\"設定\">\n",
           storage ? " CHECKED" : "");
    mg_panel_close();
    printf("%s\n</FORM>\n", mg_token_field().c_str());
    mg_page_foot();
}

/* The server name of the form: the host-name rule keeps the name a plain
 * DN value, path component and gate host. */
bool name_ok(const std::string &server)
{
    if (mg_host_name_ok(server))
        return true;
    mg_error_output(ST, "サーバ名の入力エラーです。");
    return false;
}

bool ip_ok(const std::string &ip)
{
    if (mg_ipv4_ok(ip))
        return true;
    mg_error_output(ST, "IPアドレスの入力エラーです。");
    return false;
}

void edit_page(std::string server)
{
    bool storage = is_storage(server);
    char ip[16], synctime[16];
    if (zad_structsvr_search(server.data(), ip, synctime) != ZAD_OK) {
        log5(363, "ZADERR structsvr (%s) search error : %s", server);
        mg_error_output(ST, "サーバが見つかりませんでした");
        return;
    }
    form_page(false, server, ip, storage);
}

/* Each step's failure ends the request with its page; what was done
 * before it stays done. */
bool add_exec(std::string server, std::string ip, bool stsvr)
{
    char old_ip[16], synctime[16];
    if (zad_structsvr_search(server.data(), old_ip, synctime) == ZAD_OK) {
        mg_error_output(ST, "そのサーバはすでに登録されています。");
        return false;
    }
    if (zad_structsvr_add(server.data(), ip.data()) != ZAD_OK) {
        log5(360, "ZADERR structsvr (%s) add error : %s", server);
        mg_error_output(ST, "サーバ登録に失敗しました。");
        return false;
    }
    if (stsvr && zad_stsvrconf_add(server.data(), ip.data()) != ZAD_OK) {
        log5(350, "ZADERR stsvr (%s) add error : %s", server);
        mg_error_output(ST, "格納サーバ登録に失敗しました");
        return false;
    }
    return true;
}

bool edit_exec(std::string server, std::string ip, bool stsvr)
{
    char old_ip[16], synctime[16];
    if (zad_structsvr_search(server.data(), old_ip, synctime) != ZAD_OK) {
        log5(363, "ZADERR structsvr (%s) search error : %s", server);
        mg_error_output(ST, "サーバが見つかりませんでした");
        return false;
    }
    bool before = is_storage(server);
    if (zad_structsvr_modify(server.data(), ip.data(), synctime) != ZAD_OK) {
        log5(361, "ZADERR structsvr (%s) modify error : %s", server);
        mg_error_output(ST, "サーバ編集に失敗しました。");
        return false;
    }
    if (before && !stsvr && zad_stsvrconf_delete(server.data()) != ZAD_OK) {
        log5(352, "ZADERR stsvr (%s) delete error : %s", server);
        mg_error_output(ST, "サーバ削除に失敗しました。");
        return false;
    }
    if (!before && stsvr && zad_stsvrconf_add(server.data(), ip.data()) != ZAD_OK) {
        log5(350, "ZADERR stsvr (%s) add error : %s", server);
        mg_error_output(ST, "サーバ登録に失敗しました。");
        return false;
    }
    return true;
}

bool delete_exec(std::string server)
{
    if (zad_structsvr_delete(server.data()) != ZAD_OK) {
        log5(362, "ZADERR structsvr (%s) delete error : %s", server);
        mg_error_output(ST, "サーバ削除に失敗しました。");
        return false;
    }
    if (is_storage(server) && zad_stsvrconf_delete(server.data()) != ZAD_OK) {
        log5(352, "ZADERR stsvr (%s) delete error : %s", server);
        mg_error_output(ST, "サーバ削除に失敗しました。");
        return false;
    }
    return true;
}

void dispatch()
{
    const std::string &action = data[0].value, &server = data[1].value, &ip = data[2].value;
    bool stsvr = data[3].value == "stsvr";
    bool change = action == "add_exec" || action == "edit_exec" || action == "delete_exec";
    if (change && !mg_service_token_ok(ST, token, action.c_str()))
        return;
    if (!mg_service_dir_ok(ST))
        return;
    if (action == "add")
        form_page(true, "", "", false);
    else if (action == "edit") {
        if (name_ok(server))
            edit_page(server);
    } else if (action == "add_exec") {
        if (name_ok(server) && ip_ok(ip) && add_exec(server, ip, stsvr))
            list_page();
    } else if (action == "edit_exec") {
        if (name_ok(server) && ip_ok(ip) && edit_exec(server, ip, stsvr))
            list_page();
    } else if (action == "delete_exec") {
        if (name_ok(server) && delete_exec(server))
            list_page();
    } else
        list_page();
}

} // namespace

int main()
{
    admin = mg_service_admin();
    if (!mg_service_form(spec, ST, true, data, token)) {
        fflush(stdout);
        return 0;
    }
    svclog_init_nr(7, &g_svclogh, 0);
    if (mg_sysadm_only(ST))
        dispatch();
    fflush(stdout);
    return 0;
}
