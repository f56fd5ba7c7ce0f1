/*
 * users.cpp - console-users: the console program for the user accounts of
 * one mail domain.  cgi-runnerd starts it for an administrator adminhostd
 * authenticated; one run reads the positional form, performs one action
 * (pages, add, edit, delete, domain administrator, propagation, account
 * counts) and prints one EUC-JP page.  Changes go to the directory through
 * libdirlink_nr; a deletion and a mailbox move (users_move.cpp) are pushed
 * to the component servers at once.  Every change needs the action token
 * of the administrator (mgframe).  Logs on channel 7, numbers 500-515.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "users.h"

#include "dirlink.h"
#include "vmpath.h"
#include "zad_escape.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// ST is handed to the shared error and check functions, so pages raised from here look alike; the
// checks that call mg_error_plain do not pass it.
const mg_err_style &ST = mg_style_users;
const mg_form_spec spec{0, 20, 20, 8192, true};
const char *const prog = "console-users.cgi";

// The single request of the run. main fills it before dispatching and the functions below read it
// directly; checks also writes into it, putting defaults in rq.data, so the code after checks sees
// the completed values.
users_req rq;

/* ---- small helpers ---- */

std::string h(std::string_view s) { return mg_html(s); }
// For text placed inside a double-quoted script string. HTML text and attribute values go through
// h instead; the two are not interchangeable.
std::string js(std::string_view s) { return mg_js(s); }

// Returns the address unescaped, with action at position 0 and the domain at position 1 as main
// reads them; head applies h before the address goes into the page.
std::string home_url()
{
    return std::string(prog) + "?action=console-users&domain_name=" + mg_url(rq.domain);
}

void head(const char *title, const char *heading, const char *page, const char *help)
{
    mg_page_head(title, heading, "ユーザ管理", h(home_url()), page, help);
}

// Callers return right after this without calling head, so the error page is the only page of the
// run.
void err(const char *msg) { mg_error_output(ST, msg); }

/* The error page msg and the level-5 line "ZADERR user (u@d) <what> error". */
void failed(const char *msg, int num, const char *what, const std::string &user)
{
    err(msg);
    USERS_LOG(num, "ZADERR user (%s@%s) %s error : %s", user.c_str(), rq.domain.c_str(), what,
              rq.audit.c_str());
}

/* The directory connection check of every page that uses the directory. */
bool dir_ok()
{
    // Has to run before head: on failure it prints a page of its own, and the caller just returns.
    if (zad_conf_init(nullptr) != nullptr)
        return true;
    err(mg_text_ldap_down);
    USERS_LOG(0, "ZADERR ldap server connection failed : %s", rq.audit.c_str());
    return false;
}

/* Actions that change something carry the administrator's token. */
bool token_ok(const char *action)
{
    // The change actions call this before anything else, so a request without a valid token gets
    // no further than this page and its log line.
    if (mg_token_ok(rq.token))
        return true;
    err(mg_text_bad_token);
    USERS_LOG(507, "ZADERR %s refused (no valid token) : %s", action, rq.audit.c_str());
    return false;
}

// Empty counts as 0. "-1", which checks lets through for spool size and expire days, wraps to the
// largest unsigned long; the edit form casts the stored value back to long and so shows -1 again.
unsigned long number(const std::string &s) { return s.empty() ? 0 : (unsigned long)strtol(s.c_str(), nullptr, 10); }

/* Service boxes from position first on: a box counts only where the page
 * order allows it. */
unsigned long services(size_t first)
{
    static const char *const names[] = {"smtp", "pop3", "imap", "webmail", "password", "forward", "vacation"};
    unsigned long bits = 0;
    // A browser sends ticked boxes only, so later boxes move up. The box at offset k can therefore
    // be names[k] or a later one, never an earlier one. With smtp and imap ticked, offset 0 gives
    // bit 0 and offset 1 matches names[2], bit 2: the result is 5. Fields with other names add
    // nothing.
    for (size_t k = 0; k < 7 && first + k < rq.data.size(); k++) {
        const std::string &n = rq.data[first + k].name;
        for (size_t s = k; s < 7; s++)
            if (n == names[s])
                bits |= 1UL << s;
    }
    return bits;
}

// A comma goes before each digit that has a multiple of three digits from itself to the end. For
// 1234567 that is at i = 1 (six left) and i = 4 (three left), giving 1,234,567.
std::string with_commas(unsigned long n)
{
    std::string d = std::to_string(n), out;
    for (size_t i = 0; i < d.size(); i++) {
        if (i > 0 && (d.size() - i) % 3 == 0)
            out += ',';
        out += d[i];
    }
    return out;
}

// Both the value and the label are escaped. Without selected, no non-empty item is marked and the
// browser shows the first one in a drop-down list, which page_edit_form relies on.
void options(const std::vector<std::string> &items, std::string_view selected = {})
{
    for (const auto &s : items)
        printf("<OPTION VALUE=\"%s\"%s>%s\n", h(s).c_str(), s == selected ? " SELECTED" : "",
               h(s).c_str());
}

/* ---- pages ---- */

/* An added user reaches the servers' account caches with the next
 * propagation, not at once: the add says so. */
const char *const text_added = "ユーザ <b>%s</b> を追加しました。<BR>"
                               "メールとログインに使えるのは、同期管理で情報を適用した後です。";

/* The top page; added, when given, names the user just added. */
void page_top(const std::string &added = {})
{
    head("ユーザ管理", "ユーザ管理", "ユーザ管理", "usermanage_help.html");
    if (!added.empty())
        mg_result_panel(text_added, added);
    // The action comes first: the reader takes positions, not names.
    std::string dom = js("&domain_name=" + mg_url(rq.domain));
    printf("<SCRIPT LANGUAGE=\"JavaScript\">\n<!--\n");
    // Each script function bears the name of the action it requests, so the onClick calls below
    // must match this list, and the list must match the action names main compares with.
    for (const char *a : {"user_add", "user_edit_search", "user_delete_search", "user_account",
                          "user_all_add", "user_all_del", "admin_add"})
        printf("function %s() { location.href = \"%s?action=%s%s\"; }\n", a, prog, a, dom.c_str());
    printf("// -->\n</SCRIPT>\n");
    mg_panel_open("ユーザ情報管理機能");
    printf("<INPUT TYPE=\"button\" VALUE=\"追加...\" onClick=\"user_add()\">\n"
           "<INPUT TYPE=\"button\" VALUE=\"編集...\" onClick=\"user_edit_search()\">\n"
           "<INPUT TYPE=\"button\" VALUE=\"削除...\" onClick=\"user_delete_search()\">\n"
           "<INPUT TYPE=\"button\" VALUE=\"アカウント数...\" onClick=\"user_account()\">\n");
    mg_panel_close();
    printf("<BR>\n");
    mg_panel_open("ユーザ情報一括機能");
    printf("<INPUT TYPE=\"button\" VALUE=\"一括登録...\" onClick=\"user_all_add()\">\n"
           "<INPUT TYPE=\"button\" VALUE=\"一括削除...\" onClick=\"user_all_del()\">\n");
    mg_panel_close();
    printf("<FORM NAME=\"F1\" METHOD=\"POST\" ACTION=\"%s\">\n", prog);
    mg_hidden("action", "");
    mg_hidden("domain_name", rq.domain);
    printf("</FORM>\n");
    mg_page_foot();
}

// On failure the error page and the log line are already out and the caller only returns. Like
// dir_ok it must therefore be called before head.
bool stsvrs_of_domain(std::vector<std::string> &out)
{
    if (!mg_domain_stsvrs(rq.domain, out)) {
        err(mg_text_ldap_down);
        USERS_LOG(0, "ZADERR ldap server connection failed : %s", rq.audit.c_str());
        return false;
    }
    return true;
}

void page_add_form()
{
    if (!dir_ok())
        return;
    std::vector<std::string> servers;
    if (!stsvrs_of_domain(servers))
        return;
    head("追加", "追加", "追加", "useradd_help.html");
    mg_panel_open("ユーザ追加");
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\" TARGET=\"main\">\n", prog);
    // The order of the fields from here to the submit button is the interface to checks and
    // do_add, which index them: action 0, domain 1, user_id 2, the passwords 3 and 4, user_name 5,
    // revdn 6, spool 7, expire 8, authority 9, and the service boxes from 10. Moving or inserting
    // a field means changing those indexes too.
    mg_hidden("action", "add");
    // The name differs from the domain_name of the other forms, which does no harm because main
    // takes the domain by position 1.
    mg_hidden("domain", rq.domain);
    // The service boxes come after the other inputs because an unticked box is not sent and would
    // shift whatever follows it. Their order must be that of the names in services.
    printf("<TABLE>\n"
           "<TR><TD>ユーザ名</TD><TD><INPUT TYPE=\"text\" NAME=\"user_id\" SIZE=50></TD></TR>\n"
           "<TR><TD>パスワード</TD><TD><INPUT TYPE=\"password\" NAME=\"pass1\" SIZE=50></TD></TR>\n"
           "<TR><TD>パスワード(再入力)</TD><TD><INPUT TYPE=\"password\" NAME=\"pass2\" SIZE=50></TD></TR>\n"
           "<TR><TD>氏名</TD><TD><INPUT TYPE=\"text\" NAME=\"user_name\" SIZE=50></TD></TR>\n"
           "<TR><TD>格納サーバ名</TD><TD><SELECT NAME=\"revdn\">\n");
    options(servers);
    printf("</SELECT></TD></TR>\n"
           "<TR><TD>スプール最大サイズ</TD><TD><INPUT TYPE=\"text\" NAME=\"spool\" SIZE=10>（キロバイト）</TD></TR>\n"
           "<TR><TD>Expire日数</TD><TD><INPUT TYPE=\"text\" NAME=\"expire\" SIZE=10>（日）</TD></TR>\n"
           "<TR><TD>ユーザ権限</TD><TD><SELECT NAME=\"authority\"><OPTION VALUE=\"0\">一般"
           "<OPTION VALUE=\"1\">ドメイン管理</SELECT></TD></TR>\n"
           "<TR><TD>使用許可サービス</TD><TD>"
           "<INPUT TYPE=\"checkbox\" NAME=\"smtp\" VALUE=\"smtp\" CHECKED>smtp "
           "<INPUT TYPE=\"checkbox\" NAME=\"pop3\" VALUE=\"pop3\" CHECKED>pop3 "
           "<INPUT TYPE=\"checkbox\" NAME=\"imap\" VALUE=\"imap\" CHECKED>imap "
           "<INPUT TYPE=\"checkbox\" NAME=\"webmail\" VALUE=\"webmail\" CHECKED>webmail</TD></TR>\n"
           "<TR><TD>各種設定</TD><TD>"
           "<INPUT TYPE=\"checkbox\" NAME=\"password\" VALUE=\"password\" CHECKED>password "
           "<INPUT TYPE=\"checkbox\" NAME=\"forward\" VALUE=\"forward\" CHECKED>forward</TD></TR>\n"
           "</TABLE>\n<INPUT TYPE=\"submit\" VALUE=\"設定\">\n%s\n</FORM>\n",
           mg_token_field().c_str());
    mg_panel_close();
    mg_page_foot();
}

const char *const search_note = "検索条件を入力して、「検索」ボタンを押してください";

void page_edit_search()
{
    head("編集", "編集", "編集", "useredit_help.html");
    mg_panel_open("ユーザ編集");
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\" TARGET=\"main\">\n", prog);
    mg_hidden("action", "user_edit");
    mg_hidden("domain_name", rq.domain);
    // Both buttons are called func and only the pressed one is sent, after the text field. main
    // finds the text at position 2 and the button's label at position 3, and chooses the list or
    // the edit form by that label, so the labels here and in main must stay equal.
    printf("<INPUT TYPE=\"text\" NAME=\"user_name\" SIZE=50 VALUE=\"\">\n"
           "<INPUT TYPE=\"submit\" NAME=\"func\" VALUE=\"検索\"><BR>\n"
           "変更したいユーザ名を入力して、「設定」ボタンを押すか<br>\n%s<BR>\n"
           "<INPUT TYPE=\"submit\" NAME=\"func\" VALUE=\"設定\">\n</FORM>\n",
           search_note);
    mg_panel_close();
    mg_page_foot();
}

/* More users than this make the list the too-many text. */
constexpr int user_list_max = 1000;

/* The users matching the entered text ("*" a wildcard, everything else
 * taken literally) as the options of a select.  The directory is asked for
 * the names of at most user_list_max users. */
void user_options(const std::string &text)
{
    std::string filter;
    // An empty text leaves the filter empty, and a null pointer is passed below instead of a
    // filter.
    if (!text.empty()) {
        filter = "(uid=";
        size_t pos = 0;
        // The text is escaped piece by piece between the asterisks, since escaping it whole would
        // not leave them as wildcards. "sato*" adds "sato", then "*", then an empty last piece,
        // and ends as "(uid=sato*)". After a trailing asterisk pos equals the length, which substr
        // accepts.
        for (;;) {
            size_t star = text.find('*', pos);
            filter += zad_filter_escape(text.substr(pos, star == std::string::npos ? std::string::npos : star - pos));
            if (star == std::string::npos)
                break;
            filter += '*';
            pos = star + 1;
        }
        filter += ')';
    }
    std::vector<std::string> names;
    bool too_many = false;
    bool answered = zad_user_names_mng(rq.domain.c_str(), filter.empty() ? nullptr : filter.c_str(),
                                   user_list_max, names, too_many) == ZAD_OK;
    // A failed query and an empty result show the same text. The option here and the too-many one
    // carry an empty value, so submitting them reaches main as an empty user name and is answered
    // there with an error.
    if (!answered || (names.empty() && !too_many)) {
        printf("<OPTION VALUE=\"\">該当ユーザは見つかりませんでした\n");
    } else if (too_many) {
        printf("<OPTION VALUE=\"\">該当ユーザが多過ぎます。もう少し条件を絞り込んで下さい\n");
    } else {
        for (const auto &n : names)
            printf("<OPTION VALUE=\"%s\">%s\n", h(n).c_str(), h(n).c_str());
    }
}

void page_edit_list(const std::string &text)
{
    if (!dir_ok())
        return;
    // Comes after dir_ok has set up the configuration and before user_options asks the directory.
    zad_ldap_init_mng();
    head("編集", "編集", "編集", "useredit2_help.html");
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\" TARGET=\"main\">\n", prog);
    // The chosen name arrives at position 2 with action edit_change, and main passes it to
    // page_edit_form.
    mg_hidden("action", "edit_change");
    mg_hidden("domain_name", rq.domain);
    printf("<SELECT NAME=\"user_name\">\n");
    user_options(text);
    printf("</SELECT>\n<INPUT TYPE=\"submit\" VALUE=\"設定\">\n</FORM>\n");
    mg_page_foot();
}

/* The script and hidden form of the delete pages. */
void delete_script_and_form()
{
    // Needs a form F0 on the same page with a field user_name, either the text box of
    // page_delete_search or the select of page_delete_list. send copies its value into the hidden
    // form F1 and posts that. del asks for confirmation only when a name is present; an empty one
    // goes straight to the server, which refuses it.
    printf("<SCRIPT LANGUAGE=\"JavaScript\">\n<!--\n"
           "function send(a) {\n"
           "  document.F1.elements['action'].value = a;\n"
           "  document.F1.elements['user_name'].value = document.F0.user_name.value;\n"
           "  document.F1.submit();\n}\n"
           "function del() {\n"
           "  if (document.F0.user_name.value == \"\" ||\n"
           "      window.confirm(\"ユーザ名(\" + document.F0.user_name.value + \")を本当に削除してもよろしいですか？\"))\n"
           "    send('delete');\n}\n// -->\n</SCRIPT>\n");
    printf("<FORM NAME=\"F1\" METHOD=\"POST\" ACTION=\"%s\">\n", prog);
    // The script fills action and user_name by name, while main reads them by position: action 0,
    // domain 1, user name 2. The token field stays last so that it does not shift them.
    mg_hidden("action", "");
    mg_hidden("domain_name", rq.domain);
    mg_hidden("user_name", "");
    printf("%s\n</FORM>\n", mg_token_field().c_str());
}

void page_delete_search()
{
    head("削除", "削除", "削除", "userdel_help.html");
    mg_panel_open("ユーザ削除");
    // F0 itself is never posted: onSubmit returns false, so pressing Enter in the box does nothing
    // and only the buttons act, through the script.
    printf("<FORM NAME=\"F0\" onSubmit=\"return false\">\n"
           "<INPUT TYPE=\"text\" NAME=\"user_name\" SIZE=50>\n"
           "<INPUT TYPE=\"button\" VALUE=\"検索\" onClick=\"send('user_delete')\">\n"
           "<INPUT TYPE=\"button\" VALUE=\"実行\" onClick=\"del()\"><BR>\n"
           "削除したいユーザ名を入力して、「実行」ボタンを押すか<br>\n%s\n</FORM>\n",
           search_note);
    mg_panel_close();
    delete_script_and_form();
    mg_page_foot();
}

void page_delete_list(const std::string &text)
{
    if (!dir_ok())
        return;
    zad_ldap_init_mng();
    head("削除", "削除", "削除", "userdel_help.html");
    printf("<FORM NAME=\"F0\" onSubmit=\"return false\">\n<SELECT NAME=\"user_name\">\n");
    user_options(text);
    printf("</SELECT>\n<INPUT TYPE=\"button\" VALUE=\"実行\" onClick=\"del()\">\n</FORM>\n");
    delete_script_and_form();
    mg_page_foot();
}

// The fixed buffers zad_user_search writes into. The callers use the contents only after ZAD_OK.
// do_delete and do_admin_add hand most of them back to zad_user_modify, so that a change to one
// attribute leaves the others as they were.
struct stored_user {
    char passwd[ZAD_PASSWD_SIZE] = "";
    char fullname[256] = "";
    char stsvr[256] = "";
    unsigned long quota = 0, expire = 0, status = 0, authority = 0, allowsvc = 0;
};

unsigned long search_user(const std::string &user, stored_user &s)
{
    char name[64];
    // The buffer takes 63 bytes and the terminator. A longer name is reported as not found without
    // asking the directory, rather than being cut and matching a different user.
    if (user.size() >= sizeof name)
        return ZAD_NOTFOUND;
    snprintf(name, sizeof name, "%s", user.c_str());
    return zad_user_search(const_cast<char *>(rq.domain.c_str()), name, s.passwd, s.fullname,
                           s.stsvr, &s.quota, &s.expire, &s.status, &s.authority, &s.allowsvc);
}

void page_edit_form(const std::string &user)
{
    if (!dir_ok())
        return;
    zad_ldap_init_mng();
    stored_user s;
    std::vector<std::string> servers;
    // An unknown user gets a normal page with a message in it, not the error page, and nothing is
    // logged.
    if (search_user(user, s) != ZAD_OK) {
        head("編集", "編集", "編集", "useredit3_help.html");
        printf("エラー：ユーザ名が登録されていません。\n");
        mg_page_foot();
        return;
    }
    if (!stsvrs_of_domain(servers))
        return;
    head("編集", "編集", "編集", "useredit3_help.html");
    mg_panel_open("ユーザ編集");
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\" TARGET=\"main\">\n", prog);
    mg_hidden("action", "edit");
    mg_hidden("domain_name", rq.domain);
    printf("<TABLE>\n<TR><TD>ユーザ名</TD><TD>%s", h(user).c_str());
    mg_hidden("user_id", user);
    // The eight asterisks stand for an unchanged password, so the stored one is not sent to the
    // browser. do_edit recognises exactly this text; emptying both fields asks for the password to
    // be removed.
    printf("</TD></TR>\n"
           "<TR><TD>パスワード</TD><TD><INPUT TYPE=\"password\" NAME=\"pass1\" SIZE=50 VALUE=\"********\"></TD></TR>\n"
           "<TR><TD>パスワード(再入力)</TD><TD><INPUT TYPE=\"password\" NAME=\"pass2\" SIZE=50 VALUE=\"********\"></TD></TR>\n"
           "<TR><TD>氏名</TD><TD><INPUT TYPE=\"text\" NAME=\"user_name\" SIZE=50 VALUE=\"%s\"></TD></TR>\n"
           "<TR><TD>格納サーバ名</TD><TD><SELECT NAME=\"stsvr_saki\">\n",
           h(s.fullname).c_str());
    // The stored server goes first because options is called without a selection and the browser
    // then shows the first entry. Saving the form untouched thus keeps the server, and no mailbox
    // move starts. The loop leaves it out of the rest to avoid a duplicate.
    std::vector<std::string> order{s.stsvr};
    for (const auto &sv : servers)
        if (sv != s.stsvr)
            order.push_back(sv);
    options(order);
    printf("</SELECT></TD></TR>\n"
           "<TR><TD>スプール最大サイズ</TD><TD><INPUT TYPE=\"text\" NAME=\"spool\" SIZE=10 VALUE=\"%ld\">（キロバイト）</TD></TR>\n"
           "<TR><TD>Expire日数</TD><TD><INPUT TYPE=\"text\" NAME=\"expire\" SIZE=10 VALUE=\"%ld\">（日）</TD></TR>\n"
           "<TR><TD>ユーザ権限</TD><TD><SELECT NAME=\"authority\">"
           "<OPTION VALUE=\"0\"%s>一般<OPTION VALUE=\"1\"%s>ドメイン管理</SELECT></TD></TR>\n",
           (long)s.quota, (long)s.expire, s.authority == 1 ? "" : " SELECTED",
           s.authority == 1 ? " SELECTED" : "");
    // Takes up position 10, which is why do_edit reads the service boxes from 11 and do_add from
    // 10. The value itself is not used for a move; do_edit takes the stored server.
    mg_hidden("stsvr_moto", s.stsvr);
    static const char *const boxes[] = {"smtp", "pop3", "imap", "webmail", "password", "forward"};
    printf("<TR><TD>使用許可サービス</TD><TD>");
    // Box i shows bit i of allowsvc, the same numbering services builds: an allowsvc of 5 ticks
    // smtp and imap. The fifth box, password, starts the second table row.
    for (int i = 0; i < 6; i++) {
        if (i == 4)
            printf("</TD></TR>\n<TR><TD>各種設定</TD><TD>");
        printf("<INPUT TYPE=\"checkbox\" NAME=\"%s\" VALUE=\"%s\"%s>%s ", boxes[i], boxes[i],
               s.allowsvc & (1UL << i) ? " CHECKED" : "", boxes[i]);
    }
    printf("</TD></TR>\n</TABLE>\n<INPUT TYPE=\"submit\" VALUE=\"設定\">\n%s\n</FORM>\n",
           mg_token_field().c_str());
    mg_panel_close();
    mg_page_foot();
}

void page_account()
{
    if (!dir_ok())
        return;
    std::vector<std::string> servers;
    if (!stsvrs_of_domain(servers))
        return;
    // The table stops at 100 servers; users stored on a server beyond that are not counted.
    if (servers.size() > 100)
        servers.resize(100);
    std::vector<unsigned long> counts(servers.size());
    zad_ldap_init();
    user_t *u = nullptr;
    u_order_t *cur = zad_user_first(const_cast<char *>(rq.domain.c_str()), const_cast<char *>("*"), &u);
    // Walks over the users of the domain, leaving out postmaster. A user whose server is not in
    // the list adds to no row, so the rows need not sum to the number of users.
    for (; cur && u; u = zad_user_next(const_cast<char *>(rq.domain.c_str()), const_cast<char *>("*"), cur)) {
        if (strcmp(u->name, "postmaster") == 0)
            continue;
        for (size_t i = 0; i < servers.size(); i++)
            if (servers[i] == u->stsvr) {
                counts[i]++;
                break;
            }
    }
    // The cursor is closed before the databases. The globals are then set to null so that no
    // closed handle stays in them.
    if (cur)
        zad_user_close(cur);
    zad_db_close(g_userdb);
    zad_db_close(g_aliasdb);
    zad_db_close(g_aliasmldb);
    g_userdb = g_aliasdb = g_aliasmldb = nullptr;
    head("追加", "アカウント数", "アカウント数", "useraccount_help.html");
    mg_panel_open("ユーザアカウント情報");
    printf("<TABLE BORDER=1>\n<TR><TH>格納サーバ</TH><TH>アカウント数</TH></TR>\n");
    for (size_t i = 0; i < servers.size(); i++)
        printf("<TR><TD>%s</TD><TD ALIGN=\"right\">%s 人</TD></TR>\n", h(servers[i]).c_str(),
               with_commas(counts[i]).c_str());
    printf("</TABLE>\n");
    mg_panel_close();
    mg_page_foot();
}

const char *const text_applied = "ユーザ情報の適用が完了しました";

/* The apply page; message, when given, is shown first in an alert. */
void page_apply(const char *message)
{
    head("同期管理", "同期管理", "同期管理", "synchromanage_help.html");
    printf("<SCRIPT LANGUAGE=\"JavaScript\">\n<!--\n");
    // The message is printed unescaped into a quoted script string. Pass fixed texts only, without
    // double quotes, backslashes or line breaks.
    if (message)
        printf("alert(\"%s\");\n", message);
    printf("function apply() {\n"
           "  if (window.confirm(\"ドメイン名(\" + \"%s\" + \")の情報を適用します。\"))\n"
           "    document.F1.submit();\n}\n// -->\n</SCRIPT>\n",
           js(rq.domain).c_str());
    mg_panel_open("情報適用機能");
    printf("<INPUT TYPE=\"button\" VALUE=\"情報適用\" onClick=\"apply()\">\n");
    mg_panel_close();
    printf("<FORM NAME=\"F1\" METHOD=\"POST\" ACTION=\"%s\">\n", prog);
    mg_hidden("action", "synchro_exec");
    mg_hidden("domain_name", rq.domain);
    printf("%s\n</FORM>\n", mg_token_field().c_str());
    mg_page_foot();
}

void do_synchro()
{
    if (!token_ok("synchro") || !dir_ok())
        return;
    // Receives an identifier from the library that names a result file: "123" gives
    // "/home/mail/#cache/123result" before vm_path. The file is removed whether or not the
    // propagation succeeded; with an empty identifier there is no name to build, so nothing is
    // unlinked.
    char pid[32] = "";
    int rc = zad_syncho_server(nullptr, const_cast<char *>(rq.domain.c_str()), nullptr, pid);
    if (pid[0])
        unlink(vm_path(std::string("/home/mail/#cache/") + pid + "result").c_str());
    // A server that was not reached, or a domain that is not there, is no
    // completed propagation.
    if (rc != 0)
        USERS_LOG(515, "ZADERR synchro (%s) error %d : %s", rq.domain.c_str(), rc, rq.audit.c_str());
    page_apply(rc == 0 ? text_applied : "ユーザ情報の適用が失敗しました");
}

void page_admin_form()
{
    if (!dir_ok())
        return;
    std::vector<std::string> admins, users;
    // Both lists, authority 1 for administrators and 0 for ordinary users, are fetched before
    // head, so a failure can still be answered with an error page.
    if (!mg_users_of_authority(rq.domain, 1, admins) || !mg_users_of_authority(rq.domain, 0, users)) {
        err(mg_text_ldap_down);
        return;
    }
    head("管理者追加", "管理者追加", "管理者追加", "adminadd_help.html");
    mg_panel_open("管理者追加");
    printf("<FORM NAME=\"F0\" METHOD=\"POST\" ACTION=\"%s\" TARGET=\"main\">\n", prog);
    mg_hidden("action", "admin_add_exec");
    mg_hidden("domain_name", rq.domain);
    printf("<TABLE><TR><TD>管理者リスト<BR><SELECT NAME=\"now_admin\" SIZE=10>\n");
    // The placeholder entries carry an empty value. Choosing the one in the new_admin box makes
    // do_admin_add answer with its search error.
    if (admins.empty())
        printf("<OPTION VALUE=\"\">管理者不在\n");
    options(admins);
    printf("</SELECT></TD><TD>　←　</TD><TD>追加するユーザ<BR><SELECT NAME=\"new_admin\" SIZE=10>\n");
    if (users.empty())
        printf("<OPTION VALUE=\"\">該当ユーザなし\n");
    options(users);
    printf("</SELECT></TD></TR></TABLE>\n<INPUT TYPE=\"submit\" NAME=\"func\" VALUE=\"設定\">\n%s\n</FORM>\n",
           mg_token_field().c_str());
    mg_panel_close();
    mg_page_foot();
}

/* ---- changes ---- */

/* The checks of an add or an edit, in their order; false after the page.
 * defaulted tells whether one of the defaults was applied. */
bool checks(bool adding, bool &defaulted, std::vector<std::string> &servers)
{
    // A reference, so the defaults set below land in rq.data, where do_add and do_edit read them
    // afterwards.
    auto &d = rq.data;
    defaulted = false;
    if (adding && d[1].value.empty()) {
        err("ドメイン名が登録されていません。");
        return false;
    }
    if (adding && d[2].value.empty()) {
        err("ユーザ名が登録されていません。");
        return false;
    }
    // One chain, so at most one default is applied in a run. If full name and spool size are both
    // empty, the name becomes the user name and the spool size stays empty; the range check below
    // skips it and number turns it into 0. An empty server that the chain passes over is still
    // refused by the later checks.
    if (d[5].value.empty()) {
        d[5].value = d[2].value;
        defaulted = true;
    } else if (d[6].value.empty()) {
        err("格納サーバ名が登録されていません。");
        return false;
    } else if (d[7].value.empty()) {
        d[7].value = "0";
        defaulted = true;
    } else if (d[8].value.empty()) {
        d[8].value = "0";
        defaulted = true;
    }
    if (d[3].value != d[4].value) {
        err("パスワードが一致しません。<br>戻るで戻り、再度登録してください。");
        return false;
    }
    if (!input_string_length_users(ST, 3, 64, d[2].value, "ユーザ名"))
        return false;
    // Results other than 1 and 2 pass. The two messages differ: 1 is about the first or last
    // character, 2 about the characters allowed.
    switch (mg_user_name_rule(d[2].value)) {
    case 1:
        mg_error_plain("ユーザ名の先頭文字,最終文字に { -  .  _ } は使用できません。");
        return false;
    case 2:
        mg_error_plain("ユーザ名の入力エラーです。英数字 ＋,-のみで入力して下さい");
        return false;
    }
    if (!input_string_length_users(ST, 0, 32, d[3].value, "パスワード") ||
        !input_string_length_users(ST, 1, 256, d[5].value, "氏名") ||
        !input_string_length_users(ST, 1, 256, d[6].value, "サーバ"))
        return false;
    // "-1" is accepted besides the range, and an empty value is skipped because number reads it as
    // 0. The upper limit is in kilobytes: 10485760 is 10 GB.
    if (!d[7].value.empty() && d[7].value != "-1" &&
        !input_check_limit(ST, 0, 10485760, d[7].value, "スプールサイズ"))
        return false;
    if (!d[8].value.empty() && d[8].value != "-1" &&
        !input_check_limit(ST, 0, 365, d[8].value, "EXPIRE日数"))
        return false;
    // The directory library cuts a full name at its first bad byte: such a
    // name is refused rather than stored cut.
    if (!mg_euc_whole(d[5].value)) {
        mg_error_checkout(ST, "氏名", "の入力エラーです。");
        return false;
    }
    if (d[9].value != "0" && d[9].value != "1") {
        mg_error_checkout(ST, "ユーザ権限", "の入力エラーです。");
        return false;
    }
    // The directory is contacted only once the form alone has passed, so a typing error is
    // reported even when the directory is down.
    if (!dir_ok())
        return false;
    if (!stsvrs_of_domain(servers))
        return false;
    // The server name comes from the form, so it must equal one of the domain's own servers before
    // anything is stored under it.
    bool known = false;
    for (const auto &s : servers)
        known = known || s == d[6].value;
    if (!known) {
        err("格納サーバ名が登録されていません。");
        return false;
    }
    return true;
}

void do_add()
{
    if (!token_ok("user add"))
        return;
    bool defaulted;
    std::vector<std::string> servers;
    if (!checks(true, defaulted, servers))
        return;
    auto &d = rq.data;
    zad_ldap_init_mng();
    stored_user s;
    // Looked up before the add so that an existing name gets its own message instead of the
    // general failure of zad_user_add.
    if (search_user(d[2].value, s) == ZAD_OK) {
        err("このドメインに対するそのユーザ名は、すでに登録されています。");
        return;
    }
    // The asterisks mean "unchanged" in the edit form; here they are passed on as an empty
    // password rather than stored as one.
    std::string pass = d[3].value == "********" ? "" : d[3].value;
    unsigned long rc = zad_user_add(d[1].value.data(), d[2].value.data(), pass.data(), d[5].value.data(),
                                    d[6].value.data(), number(d[7].value), number(d[8].value),
                                    number(d[9].value), services(10));
    if (rc != ZAD_OK) {
        failed("ユーザ追加に失敗しました。", 510, "add", d[2].value);
        return;
    }
    USERS_LOG(500, "user (%s@%s) add : %s", d[2].value.c_str(), rq.domain.c_str(), rq.audit.c_str());
    // Shows the top page with the new name, which brings up the notice that the user can be used
    // only after the propagation.
    page_top(d[2].value);
}

void do_edit()
{
    if (!token_ok("user modify"))
        return;
    bool defaulted;
    std::vector<std::string> servers;
    if (!checks(false, defaulted, servers))
        return;
    auto &d = rq.data;
    zad_ldap_init_mng();
    stored_user s;
    if (search_user(d[2].value, s) != ZAD_OK) {
        failed("ユーザ編集に失敗しました。", 511, "modify", d[2].value);
        return;
    }
    // Sorts the password field into three cases. The asterisks, or a value equal to the stored
    // one, mean unchanged: pass is "" and remove false. Another text is the new password. An
    // emptied field sets remove, and the modify below gets a null pointer instead of "". When no
    // password is stored, an empty field equals the stored value and counts as unchanged.
    std::string p1 = d[3].value == s.passwd ? "********" : d[3].value;
    bool remove = p1.empty();
    std::string pass = p1 == "********" ? "" : p1;
    unsigned long quota = number(d[7].value), expire = number(d[8].value);
    // Starts at 11, one later than in do_add, because the hidden stsvr_moto sits at 10.
    unsigned long authority = number(d[9].value), svc = services(11);
    // The server the mailbox moves from is the stored one, not the form's.
    if (d[6].value != s.stsvr) {
        // A changed server takes this path instead of the plain modify, so the move has to carry
        // the other edited values as well. When it returns false the action ends here with no
        // further page.
        users_move mv{rq.domain, d[2].value, s.stsvr, d[6].value, pass, remove, d[5].value,
                      quota, expire, authority, svc};
        if (!users_move_mailbox(rq, mv))
            return;
    } else {
        unsigned long status = 0;
        unsigned long rc = zad_user_modify(rq.domain.data(), d[2].value.data(),
                                           remove ? nullptr : pass.data(), d[5].value.data(),
                                           d[6].value.data(), quota, expire, &status, authority, svc);
        if (rc != ZAD_OK) {
            failed("ユーザ編集に失敗しました。", 511, "modify", d[2].value);
            return;
        }
        USERS_LOG(501, "user (%s@%s) modify : %s", d[2].value.c_str(), rq.domain.c_str(),
                  rq.audit.c_str());
    }
    // Ends at the top page if checks filled in a default, otherwise at the search form, ready for
    // the next edit.
    if (defaulted)
        page_top();
    else
        page_edit_search();
}

void do_delete()
{
    if (!token_ok("user delete") || !dir_ok())
        return;
    std::string user = rq.v(2);
    zad_ldap_init_mng();
    stored_user s;
    if (search_user(user, s) != ZAD_OK) {
        failed("ユーザ検索に失敗しました。", 513, "search", user);
        return;
    }
    // The order matters: the user is first stored with status 1, that state is pushed to the
    // component servers, and only then is the entry deleted. Each failure returns before the next
    // step, so after a failed push the user is still in the directory with status 1, and a
    // repeated deletion starts again from the search.
    unsigned long status = 1;
    // An empty password, as in do_edit, leaves the password alone; a null pointer would be the
    // request to remove it. The other values are handed back as read.
    char keep[] = "";
    if (zad_user_modify(rq.domain.data(), user.data(), keep, s.fullname, s.stsvr, s.quota, s.expire,
                        &status, s.authority, s.allowsvc) != ZAD_OK) {
        failed("ユーザ編集に失敗しました。", 511, "modify", user);
        return;
    }
    if (zad_syncho_user_put(rq.domain.data(), user.data()) != 0) {
        failed("同期（保守中）に失敗しました。", 514, "synchro", user);
        return;
    }
    if (zad_user_delete(rq.domain.data(), user.data(), 0, s.stsvr) != ZAD_OK) {
        failed("ユーザ削除に失敗しました。", 512, "delete", user);
        return;
    }
    USERS_LOG(502, "user (%s@%s) delete : %s", user.c_str(), rq.domain.c_str(), rq.audit.c_str());
    page_delete_search();
}

void do_admin_add()
{
    if (!token_ok("admin add") || !dir_ok())
        return;
    // The list of present administrators is a list box where nothing need
    // be chosen, and a browser leaves such a box out of the form: the user
    // to add is taken by its field's name, not its place.
    std::string user;
    for (const auto &f : rq.data)
        if (f.name == "new_admin") {
            user = f.value;
            break;
        }
    zad_ldap_init_mng();
    stored_user s;
    // An empty name, from the placeholder option or from nothing chosen, is refused without a
    // search and logged like an unknown user.
    if (user.empty() || search_user(user, s) != ZAD_OK) {
        failed("ユーザ検索に失敗しました。", 513, "search", user);
        return;
    }
    char keep[] = "";
    // Only the authority changes, to 1. Everything else, the status included, goes back as
    // search_user read it.
    if (zad_user_modify(rq.domain.data(), user.data(), keep, s.fullname, s.stsvr, s.quota, s.expire,
                        &s.status, 1, s.allowsvc) != ZAD_OK) {
        failed("ユーザ編集に失敗しました。", 511, "modify", user);
        return;
    }
    USERS_LOG(506, "user (%s@%s) admin add : %s", user.c_str(), rq.domain.c_str(), rq.audit.c_str());
    head("管理者追加", "管理者追加", "管理者追加", "adminadd_help.html");
    mg_panel_open("管理者追加（結果）");
    printf("ユーザ <b>%s</b> を管理者に追加しました\n", h(user).c_str());
    mg_panel_close();
    mg_page_foot();
}

/* Bulk upload forms; they post to console-bulk. */
void page_bulk(bool adding)
{
    std::vector<std::string> servers;
    // Only the registration form offers a choice of servers, so the deletion form is shown without
    // contacting the directory.
    if (adding && (!dir_ok() || !stsvrs_of_domain(servers)))
        return;
    if (adding)
        head("一括登録", "一括登録", "一括登録", "useralladd_help.html");
    else
        head("一括削除", "一括削除", "一括削除", "useralldel_help.html");
    mg_panel_open(adding ? "ユーザ一括登録" : "ユーザ一括削除");
    printf("<FORM METHOD=\"POST\" ACTION=\"console-bulk.cgi\" ENCTYPE=\"multipart/form-data\" TARGET=\"main\">\n");
    // These action names are for console-bulk and differ from the user_all_add and user_all_del
    // that led to this page.
    mg_hidden("action", adding ? "user_add" : "user_del");
    mg_hidden("domain_name", rq.domain);
    if (adding) {
        printf("<TABLE>\n<TR><TD>格納サーバ名</TD><TD><SELECT NAME=\"stsvrname\">\n");
        options(servers);
        printf("</SELECT></TD></TR>\n"
               "<TR><TD>スプール最大サイズ</TD><TD><INPUT TYPE=\"text\" NAME=\"spool_max\" SIZE=10>（キロバイト）</TD></TR>\n"
               "<TR><TD>Expire日数</TD><TD><INPUT TYPE=\"text\" NAME=\"expire_max\" SIZE=10>（日）</TD></TR>\n"
               "</TABLE>\nユーザ名，パスワード，氏名<BR>\n");
    } else {
        printf("ユーザ名<BR>\n");
    }
    printf("<INPUT TYPE=\"file\" NAME=\"%s\" SIZE=40>\n%s\n<INPUT TYPE=\"submit\" VALUE=\"実行\">\n</FORM>\n",
           adding ? "add_file" : "del_file", mg_token_field().c_str());
    mg_panel_close();
    mg_page_foot();
}

} // namespace

// Reads the request, then compares the action at position 0 with the known names; the chosen
// function prints the page. The exit status is 0 after errors too, so the outcome shows only in
// the page and the log.
int main()
{
    // Set before anything is logged, since the log lines end with this name.
    rq.audit = mg_audit_name();
    const char *zu = getenv("ZAD_USER");
    rq.zad_user = zu ? zu : "";
    // The log is not open yet at this point, so an unreadable form leads to an error page but no
    // log line from here.
    if (mg_getform(spec, rq.data, &rq.token) != mg_read_ok) {
        mg_err(false);
        return 0;
    }
    svclog_init_nr(7, &g_svclogh, 0);
    rq.domain = rq.v(1);
    const std::string &action = rq.v(0);
    if (action == "user_add") {
        page_add_form();
    } else if (action == "console-users") {
        page_top();
    } else if (action == "user_all_add") {
        page_bulk(true);
    } else if (action == "user_all_del") {
        page_bulk(false);
    } else if (action == "synchro_manage") {
        // A third value "synchro" only makes the page open with the completed message; no
        // propagation runs on this path.
        page_apply(rq.v(2) == "synchro" ? text_applied : nullptr);
    } else if (action == "synchro_exec") {
        do_synchro();
    } else if (action == "user_edit_search") {
        page_edit_search();
    } else if (action == "user_edit") {
        const std::string &button = rq.v(3);
        // Search shows the list, even for an empty text. The set button needs a name. If neither
        // label arrives, as when a link or script sends no button, a name opens its edit form and
        // an empty text gives the list.
        if (button == "検索")
            page_edit_list(rq.v(2));
        else if (button == "設定" && rq.v(2).empty())
            err("ユーザ名が入力されていません。");
        else if (!rq.v(2).empty())
            page_edit_form(rq.v(2));
        else
            page_edit_list(rq.v(2));
    } else if (action == "user_delete_search") {
        page_delete_search();
    } else if (action == "user_delete") {
        page_delete_list(rq.v(2));
    } else if (action == "add") {
        do_add();
    } else if (action == "delete" || action == "edit_change") {
        // The two actions share the tests for an empty domain and an empty name, which also catch
        // the placeholder entries of the user lists. For a deletion this happens before the token
        // is looked at.
        if (rq.domain.empty())
            err("ドメイン名が登録されていません。");
        else if (rq.v(2).empty())
            err("ユーザ名が登録されていません。");
        else if (action == "delete")
            do_delete();
        else
            page_edit_form(rq.v(2));
    } else if (action == "edit") {
        do_edit();
    } else if (action == "user_account") {
        page_account();
    } else if (action == "admin_add") {
        page_admin_form();
    } else if (action == "admin_add_exec") {
        do_admin_add();
    } else {
        // An unknown or empty action falls back to the top page and changes nothing.
        page_top();
    }
    fflush(stdout);
    return 0;
}
