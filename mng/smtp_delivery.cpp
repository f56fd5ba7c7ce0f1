/*
 * smtp_delivery.cpp - console-smtp-delivery: the ordered list of SMTP
 * delivery rules ("ou=Deliver Config, ou=Smtp Config"): where mail for a
 * destination pattern goes (static relay host or the mail exchangers),
 * port, name-resolution definition, TLS and SMTP AUTH.  mq-deliverd loads
 * the rules at start-up.  System administrators only; every change needs
 * the action token.  Logs on channel 7, numbers 120-133.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgrules.h"

#include "dirlink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const mg_err_style &ST = mg_style_submenu;
const mg_form_spec spec = {8204, 16, 16, 8192, false};
// Both password fields show this text when a password is stored. do_edit compares the posted
// password with it and keeps the stored one on a match, so the page and that comparison must use
// the same string.
const char *const placeholder = "********";

const mg_rules_texts T = {
    "console-smtp-delivery.cgi", "deliver", "配送ルール詳細", "../03smtp/smtp_deliver_help.html",
    "配送ルール追加", "配送ルール編集", "../03smtp/smtp_deliveradd_help.html",
    "../03smtp/smtp_delivermodify_help.html", "パターン名", "edit_change", "edit", "pattern", true,
};

// A reference, not a copy: the code below sees the request as it stands when a handler runs, not
// as it was at start-up.
const mg_rules_request &rq = mg_rq;

std::string h(std::string_view s) { return mg_html(s); }

/* A field of the page by its item name (the resolver select posts nothing
 * when no definition exists, so positions would shift). */
const std::string *item(const char *name)
{
    // The first item of that name wins if the request repeats it. The returned pointer leads into
    // rq.data itself, so it holds only as long as that list is unchanged.
    for (const DATA &d : rq.data)
        if (d.name == name)
            return &d.value;
    // A null pointer means the item was not posted at all, which differs from an item posted
    // empty. checks relies on that difference for type and user.
    return nullptr;
}
// For items where absent and empty mean the same; use item where the two must be told apart.
std::string val(const char *name)
{
    const std::string *v = item(name);
    return v ? *v : std::string();
}

// Owns one record with a plain-text password. The braces zero every field, so whatever checks
// leaves unset goes to the directory as 0 or an empty string.
struct rule {
    smtp_deliverconf_t r{};
    // Runs on every return path of the handlers. explicit_bzero is used because a compiler may
    // drop a plain memset on memory that is about to die.
    ~rule() { explicit_bzero(r.passwd, sizeof r.passwd); }
};

// Reads the rule called name into r and its place in the list into number. On failure it returns
// false and leaves r.pattern and number as they were.
bool lookup(const std::string &name, smtp_deliverconf_t &r, std::string &number)
{
    // The key buffer works both ways: the name goes in, and after the search the text behind a
    // line feed is taken as the number. It therefore has its own size and is not the caller's
    // string.
    char key[ZAD_RULEKEY_SIZE] = "";
    snprintf(key, sizeof key, "%s", name.c_str());
    if (zad_smtp_deliverconf_search(key, &r.type, r.host, &r.port, r.res, &r.flag, r.auth, r.user,
                                    r.passwd, &r.ssl) != ZAD_OK)
        return false;
    // The search does not fill the pattern, so it is copied from the name asked for.
    snprintf(r.pattern, sizeof r.pattern, "%s", name.c_str());
    // With "example.com\n3" in key, number becomes "3"; with no line feed it becomes empty.
    const char *nl = strchr(key, '\n');
    number = nl ? nl + 1 : "";
    return true;
}

// Writes the contents of r under key. r.pattern is not passed on, so the caller decides which
// entry is overwritten: do_edit gives the rule's own pattern, while mg_rules_swap receives the
// function itself.
bool rewrite(smtp_deliverconf_t &r, const std::string &key)
{
    // The library takes a writable char pointer, hence the local copy of the const key.
    std::string k = key;
    return zad_smtp_deliverconf_modify(k.data(), r.type, r.host, r.port, r.res, r.flag, r.auth,
                                       r.user, r.passwd, r.ssl) == ZAD_OK;
}

std::vector<std::string> names()
{
    return mg_rules_names(zad_smtp_deliverconf_first, zad_smtp_deliverconf_next, zad_smtp_deliverconf_close);
}

bool remove(const std::string &name)
{
    std::string n = name;
    return zad_smtp_deliverconf_delete(n.data()) == ZAD_OK;
}

// The exchange is assembled from lookup and rewrite, so a field that either of them skipped would
// not travel with its rule.
int swap(const std::string &a, const std::string &b, std::string &failed)
{
    return mg_rules_swap<smtp_deliverconf_t>(a, b, lookup, rewrite, failed);
}

// do_add and do_edit need the table, and the table needs their addresses. The extern declaration
// breaks that circle; without extern, a const object here would have to be initialised at once.
extern const mg_rules_program program;

// The choices for the res select, read from the definitions that console-smtp-resolver maintains.
std::vector<std::string> resolvers()
{
    return mg_rules_names(zad_smtp_resolverconf_first, zad_smtp_resolverconf_next,
                          zad_smtp_resolverconf_close);
}

// Value and text are printed without escaping, so pass literals only. Names from the directory go
// through h, as in the resolver select below.
void sel(const char *value, const char *text, bool on)
{
    printf("<OPTION VALUE=\"%s\"%s>%s\n", value, on ? " SELECTED" : "", text);
}

// A null r prints the rows for a new rule, otherwise they are filled from the stored one. Item
// names must match those that checks looks up.
void fields(const smtp_deliverconf_t *r, const std::vector<std::string> &res)
{
    printf("<TR><TD>タイプ</TD><TD><SELECT NAME=\"type\">\n");
    // A stored type other than 0 or 1 leaves the select without options, so the browser posts no
    // type and checks ends without a page.
    if (!r || r->type == 0 || r->type == 1) {
        sel("0", "static", r && r->type == 0);
        sel("1", "dns", r && r->type == 1);
    }
    printf("</SELECT></TD></TR>\n");
    printf("<TR><TD>ホスト名</TD><TD><INPUT TYPE=\"text\" NAME=\"host\" SIZE=50 VALUE=\"%s\"></TD></TR>\n",
           r ? h(r->host).c_str() : "");
    // Port 0 stands for "not given" and is shown as an empty field; checks turns the empty field
    // back into 0. A stored 587 is shown as 587.
    std::string port = r && r->port ? std::to_string(r->port) : "";
    printf("<TR><TD>SMTPポート</TD><TD><INPUT TYPE=\"text\" NAME=\"smtp_port\" SIZE=10 VALUE=\"%s\"></TD></TR>\n",
           port.c_str());
    printf("<TR><TD>名前解決定義タイプ</TD><TD><SELECT NAME=\"res\">\n");
    for (const std::string &n : res)
        printf("<OPTION VALUE=\"%s\"%s>%s\n", h(n).c_str(), r && n == r->res ? " SELECTED" : "",
               h(n).c_str());
    printf("</SELECT></TD></TR>\n<TR><TD>ビットフラグ</TD><TD><SELECT NAME=\"flag\">\n");
    // New rules start at 8. For an existing rule, any value but 8 preselects 7.
    sel("7", "7", r && r->flag != 8);
    sel("8", "8", !r || r->flag == 8);
    printf("</SELECT></TD></TR>\n");
    std::string m = r ? r->auth : "";
    // The stored method is compared as a whole, so at most one box starts out checked. The onClick
    // handlers come from box_script, which the pages print after the form.
    printf("<TR><TD>認証方法</TD><TD>"
           "<INPUT TYPE=\"checkbox\" NAME=\"auth_login\" VALUE=\"login\" onClick=\"func1()\"%s>login "
           "<INPUT TYPE=\"checkbox\" NAME=\"auth_md5\" VALUE=\"cram-md5\" onClick=\"func2()\"%s>cram-md5 "
           "<INPUT TYPE=\"checkbox\" NAME=\"auth_plain\" VALUE=\"plain\" onClick=\"func3()\"%s>plain</TD></TR>\n",
           m == "login" ? " CHECKED" : "", m == "cram-md5" ? " CHECKED" : "",
           m == "plain" ? " CHECKED" : "");
    // Both password fields get the same text, so an untouched form passes the equality test in
    // checks. The stored password itself never reaches the page.
    const char *pw = r && r->passwd[0] ? placeholder : "";
    printf("<TR><TD>ユーザ名</TD><TD><INPUT TYPE=\"text\" NAME=\"user\" SIZE=50 VALUE=\"%s\"></TD></TR>\n"
           "<TR><TD>パスワード</TD><TD><INPUT TYPE=\"password\" NAME=\"pass1\" SIZE=50 VALUE=\"%s\"></TD></TR>\n"
           "<TR><TD>パスワード(再入力)</TD><TD><INPUT TYPE=\"password\" NAME=\"pass2\" SIZE=50 VALUE=\"%s\"></TD></TR>\n",
           r ? h(r->user).c_str() : "", pw, pw);
    printf("<TR><TD>SSL</TD><TD><SELECT NAME=\"ssl\">\n");
    if (!r || r->ssl == 0 || r->ssl == 1) {
        sel("0", "off", r && r->ssl == 0);
        sel("1", "on", r && r->ssl == 1);
    }
    printf("</SELECT></TD></TR>\n");
}

// Makes the three boxes behave like radio buttons that can also be cleared. It addresses forms[0],
// so the rule form must stay the first form on the page, and the names must equal those in fields.
void box_script()
{
    printf("<SCRIPT LANGUAGE=\"JavaScript\">\n<!--\n"
           "function only(n) { var b = ['auth_login', 'auth_md5', 'auth_plain'];\n"
           "  for (var i = 0; i < 3; i++) if (b[i] != n) document.forms[0].elements[b[i]].checked = false; }\n"
           "function func1() { only('auth_login'); }\nfunction func2() { only('auth_md5'); }\n"
           "function func3() { only('auth_plain'); }\n//-->\n</SCRIPT>\n");
}

void page_add()
{
    if (!mg_service_dir_ok(ST))
        return;
    std::vector<std::string> res = resolvers();
    if (res.empty()) {
        // Every rule names a definition; without one the select would post
        // nothing at all.
        mg_error_output(ST, "名前解決定義が登録されていません。先に名前解決定義を登録して下さい。");
        return;
    }
    mg_rules_form_open(T, false, "add");
    printf("<TR><TD>パターン名</TD><TD><INPUT TYPE=\"text\" NAME=\"pattern\" SIZE=50></TD></TR>\n");
    fields(nullptr, res);
    mg_rules_form_close(nullptr);
    box_script();
}

void page_edit(const std::string &name)
{
    if (!mg_service_dir_ok(ST))
        return;
    rule x;
    std::string number;
    if (!lookup(name, x.r, number)) {
        // An unknown name gets only the page head, with no form to submit.
        mg_rules_head_only(T, true);
        return;
    }
    std::vector<std::string> res = resolvers();
    mg_rules_form_open(T, true, "edit");
    // The pattern is the key, so it is shown as text and posted back in a hidden item; the form
    // offers no way to rename a rule.
    printf("<TR><TD>パタ−ン名</TD><TD>%s<INPUT TYPE=\"hidden\" NAME=\"pattern\" VALUE=\"%s\"></TD></TR>\n",
           h(name).c_str(), h(name).c_str());
    fields(&x.r, res);
    mg_rules_form_close(nullptr);
    box_script();
}

/* The request checks of add and edit; false after the page (or, as the
 * pages never post it, after nothing at all). */
bool checks(smtp_deliverconf_t &r, bool &stop)
{
    stop = false;
    std::string pattern = val("pattern");
    if (pattern.empty()) {
        mg_error_output(ST, "パターン名が設定されてません。");
        return false;
    }
    // Pointers keep "not posted" apart from "empty". A text input is posted even when blank, so a
    // missing user means the request did not come from the form.
    const std::string *type = item("type");
    const std::string *user = item("user");
    if (!type || type->empty() || !user) {
        stop = true;
        return false;
    }
    std::string host = val("host"), p1 = val("pass1"), p2 = val("pass2");
    std::string method;
    // Without the script several boxes can arrive together. The first in this order wins: auth_md5
    // and auth_plain both posted give "cram-md5".
    for (const char *n : {"auth_login", "auth_md5", "auth_plain"})
        if (const std::string *m = item(n); m && method.empty())
            method = *m;
    // Only type 0 needs a host; with dns it may stay empty.
    if (*type == "0" && host.empty()) {
        mg_error_output(ST, "staticの場合は、ホスト名は省略出来ません。");
        return false;
    }
    const char *msg = nullptr;
    // Without a method, user and both passwords must be empty. To switch AUTH off on the edit
    // page, the user name and both password fields have to be cleared, as the placeholder counts
    // as a password too.
    if (method.empty()) {
        if (!user->empty())
            msg = "認証方法が設定されていません。";
        else if (!p1.empty())
            msg = !p2.empty() ? "認証方法、ユーザ名が設定されていません。"
                              : "認証方法、ユーザ名、パスワード（再入力）が設定されていません。";
        else if (!p2.empty())
            msg = "認証方法、ユーザ名、パスワードが設定されていません。";
    } else {
        // With a method, all three must be given and the passwords must agree. "login", a user and
        // "abc" typed once only lead to the message about the re-entered password.
        if (user->empty())
            msg = "ユーザ名が設定されてません。";
        else if (p1.empty())
            msg = p2.empty() ? "パスワード、パスワード（再入力）が設定されていません。"
                             : "パスワードが設定されていません。";
        else if (p2.empty())
            msg = "パスワード（再入力）が設定されていません。";
        else if (p1 != p2)
            msg = "パスワードが一致しません。<br>戻るで戻り、再度登録してください。";
    }
    if (msg) {
        mg_error_output(ST, msg);
        return false;
    }
    // Host and port are checked only when given, so an empty port passes although the range starts
    // at 1. The chain stops at the first check that fails.
    std::string port = val("smtp_port");
    if (!input_string_length(ST, 1, 255, pattern, "パターン名") ||
        !input_line_check(ST, pattern, "パターン名") ||
        (!host.empty() && (!input_string_length(ST, 1, 255, host, "ホスト名") ||
                           !input_line_check(ST, host, "ホスト名"))) ||
        (!port.empty() && !input_check_limit(ST, 1, 65535, port, "SMTPポート")))
        return false;
    std::string res = val("res");
    if (!input_string_length(ST, 0, 255, res, "名前解決定義タイプ"))
        return false;
    // Only needed with a method, since otherwise the tests above have already made sure that these
    // values are empty. p2 equals p1 by now and needs no check of its own.
    if (!method.empty() && (!input_string_length(ST, 1, 63, *user, "ユーザ名") ||
                            !input_line_check(ST, *user, "ユーザ名") ||
                            !input_string_length(ST, 1, 63, p1, "パスワード") ||
                            !input_line_check(ST, p1, "パスワード")))
        return false;
    // The method is the posted value of a checkbox, not its name, so a request can carry any text
    // here.
    if (method != "" && method != "login" && method != "cram-md5" && method != "plain") {
        mg_error_checkout(ST, "認証方法", "の入力エラーです。");
        return false;
    }
    snprintf(r.pattern, sizeof r.pattern, "%s", pattern.c_str());
    r.type = strtoul(type->c_str(), nullptr, 10);
    snprintf(r.host, sizeof r.host, "%s", host.c_str());
    r.port = strtoul(port.c_str(), nullptr, 10);
    snprintf(r.res, sizeof r.res, "%s", res.c_str());
    r.flag = strtoul(val("flag").c_str(), nullptr, 10);
    snprintf(r.auth, sizeof r.auth, "%s", method.c_str());
    // With no method, user and passwd are left alone, which is why the caller must hand in a
    // zeroed record.
    if (!method.empty()) {
        snprintf(r.user, sizeof r.user, "%s", user->c_str());
        snprintf(r.passwd, sizeof r.passwd, "%s", p1.c_str());
    }
    r.ssl = strtoul(val("ssl").c_str(), nullptr, 10);
    explicit_bzero(p1.data(), p1.size());
    explicit_bzero(p2.data(), p2.size());
    return true;
}

void do_add()
{
    rule x;
    bool stop;
    // The order matters: mg_rules_change_ok is asked only once the input has passed, and nothing
    // is read from or written to the directory before both agree.
    if (!checks(x.r, stop) || !mg_rules_change_ok(program, "add"))
        return;
    // A rule rather than a bare record, because a hit brings in the existing rule's password,
    // which must be wiped as well.
    rule old;
    std::string number;
    if (lookup(x.r.pattern, old.r, number)) {
        mg_error_output(ST, "そのパターン名はすでに登録されています。");
        return;
    }
    if (zad_smtp_deliverconf_add(x.r.pattern, x.r.type, x.r.host, x.r.port, x.r.res, x.r.flag,
                                 x.r.auth, x.r.user, x.r.passwd, x.r.ssl) != ZAD_OK) {
        mg_rules_log(program, 10, x.r.pattern);
        mg_error_output(ST, "配送ルール登録エラー。");
        return;
    }
    mg_rules_log(program, 0, x.r.pattern);
    mg_rules_show_list(program);
}

void do_edit()
{
    rule x;
    bool stop;
    if (!checks(x.r, stop) || !mg_rules_change_ok(program, "modify"))
        return;
    rule old;
    std::string number;
    // The old record is needed for its password, so the rule must be found before it can be
    // rewritten.
    if (!lookup(x.r.pattern, old.r, number)) {
        mg_rules_log(program, 13, x.r.pattern);
        mg_error_output(ST, "配送ルール検索エラー。");
        return;
    }
    // The page carries a placeholder, never the stored password.
    if (x.r.auth[0] && strcmp(x.r.passwd, placeholder) == 0)
        memcpy(x.r.passwd, old.r.passwd, sizeof x.r.passwd);
    if (!rewrite(x.r, x.r.pattern)) {
        mg_rules_log(program, 11, x.r.pattern);
        mg_error_output(ST, "配送ルール編集エラー。");
        return;
    }
    mg_rules_log(program, 1, x.r.pattern);
    mg_rules_show_list(program);
}

// The initialisers go by position. page_add and do_add have the same signature, so the compiler
// would not notice if they were exchanged.
const mg_rules_program program = {
    T, ST, spec, true, "deliver", 120, "パターン名が不適切です。", "入替るパターン名が設定されてません。",
    "配送ルール削除エラー。", "配送ルール編集エラー。", false, names, remove, swap, page_add, do_add,
    page_edit, do_edit,
};

} // namespace

int main() { return mg_rules_main(program); }
