/*
 * smtp_filter.cpp - console-smtp-filter: the ordered list of mail filter
 * rules of the SMTP receiver ("ou=Filter Config, ou=Smtp Config"):
 * conditions on envelope, header and attachments and what to do with a
 * match (refuse, send the header or the message on, mark it with
 * X-Filter).  smtp-inboundd loads the rules at start-up.  System
 * administrators only; every change needs the action token.  Logs on
 * channel 7, numbers 140-152.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgrules.h"

#include "dirlink.h"

#include <cstdio>
#include <cstring>

namespace {

const mg_err_style &ST = mg_style_submenu;
const mg_form_spec spec = {0, 16, 16, 8192, false};

const mg_rules_texts T = {
    "console-smtp-filter.cgi", "filter", "フィルタルール詳細", "../03smtp/smtp_filter_help.html",
    "フィルタルール追加", "フィルタルール編集", "../03smtp/smtp_filteradd_help.html",
    "../03smtp/smtp_filtermodify_help.html", "フィルタ名", "edit_change", "edit", "pattern", true,
};

// The first column is what is posted and stored, the second what the user sees. Matching is exact:
// "return,notify" is known, "notify,return" is not. A new action that forwards or marks must also
// be added to the tests in checks.
const char *const actions[][2] = {
    {"return", "メール拒否"},
    {"notify", "ヘッダのみ転送"},
    {"forward", "メール全体を転送"},
    {"mark", "ヘッダ(X-Filter)の付加"},
    {"return,notify", "メール拒否／ヘッダのみ転送"},
    {"return,forward", "メール拒否／メール全体を転送"},
    {"notify,mark", "ヘッダのみ転送／ヘッダ(X-Filter)の付加"},
    {"forward,mark", "メール全体を転送／ヘッダ(X-Filter)の付加"},
};

const mg_rules_request &rq = mg_rq;

std::string h(std::string_view s) { return mg_html(s); }

// Reads the rule called name into r. The action comes out in the spelling of the table above, so
// "notify\nmark" from the library becomes "notify,mark" and fields can preselect it.
bool lookup(const std::string &name, smtp_filterconf_t &r, std::string &number)
{
    char key[ZAD_RULEKEY_SIZE] = "";
    snprintf(key, sizeof key, "%s", name.c_str());
    // These three texts are read into larger local buffers first; the snprintf calls below then
    // cut them to the size of the record's own fields and terminate them.
    char envelope[512] = "", header[512] = "", mail[512] = "";
    if (zad_smtp_filterconf_search(key, r.action, envelope, header, r.attachment, mail,
                                   r.xfilter) != ZAD_OK)
        return false;
    snprintf(r.filtername, sizeof r.filtername, "%s", name.c_str());
    snprintf(r.envelope, sizeof r.envelope, "%s", envelope);
    snprintf(r.header, sizeof r.header, "%s", header);
    snprintf(r.mailaddress, sizeof r.mailaddress, "%s", mail);
    // The library hands the action's commas back as line feeds.
    for (char *p = r.action; *p; p++)
        if (*p == '\n')
            *p = ',';
    // The search also writes to key: what follows a line feed there is the rule's number, as in
    // "name\n2", which gives "2". With no line feed the number is empty.
    const char *nl = strchr(key, '\n');
    number = nl ? nl + 1 : "";
    return true;
}

// Stores r under key, whatever r.filtername says. The action is passed with commas, as lookup
// restores it and as the form posts it.
bool rewrite(smtp_filterconf_t &r, const std::string &key)
{
    std::string k = key;
    return zad_smtp_filterconf_modify(k.data(), r.action, r.envelope, r.header, r.attachment,
                                      r.mailaddress, r.xfilter) == ZAD_OK;
}

std::vector<std::string> names()
{
    return mg_rules_names(zad_smtp_filterconf_first, zad_smtp_filterconf_next, zad_smtp_filterconf_close);
}

// The local copy exists because the library wants a writable char pointer.
bool remove(const std::string &name)
{
    std::string n = name;
    return zad_smtp_filterconf_delete(n.data()) == ZAD_OK;
}

// Works through lookup and rewrite, so a new field of the rule must be handled in both to be
// exchanged along with the others.
int swap(const std::string &a, const std::string &b, std::string &failed)
{
    return mg_rules_swap<smtp_filterconf_t>(a, b, lookup, rewrite, failed);
}

// Declared early because do_add and do_edit use the table, whose initialiser in turn names them.
extern const mg_rules_program program;

// Prints the rows from action to added header, empty when r is null. checks reads them by
// position, 2 to 7, so their order is part of the interface: an input inserted in between shifts
// all that follow.
void fields(const smtp_filterconf_t *r)
{
    printf("<TR><TD>動作</TD><TD><SELECT NAME=\"move\">\n");
    for (auto &a : actions)
        printf("<OPTION VALUE=\"%s\"%s>%s\n", a[0], r && strcmp(r->action, a[0]) == 0 ? " SELECTED" : "",
               a[1]);
    int cols = r ? 35 : 40;
    // Stored text is escaped inside the text areas too, or a "</TEXTAREA>" within a condition
    // would end the field early.
    printf("</SELECT></TD></TR>\n"
           "<TR><TD>エンベロープ</TD><TD><TEXTAREA NAME=\"envelope\" COLS=%d ROWS=4>%s</TEXTAREA></TD></TR>\n"
           "<TR><TD>ヘッダ</TD><TD><TEXTAREA NAME=\"header\" COLS=%d ROWS=4>%s</TEXTAREA></TD></TR>\n",
           cols, r ? h(r->envelope).c_str() : "", cols, r ? h(r->header).c_str() : "");
    printf("<TR><TD>添付指定</TD><TD><INPUT TYPE=\"text\" NAME=\"attach\" SIZE=50 VALUE=\"%s\"></TD></TR>\n"
           "<TR><TD>転送メールアドレス</TD><TD><INPUT TYPE=\"text\" NAME=\"mailaddress\" SIZE=50 VALUE=\"%s\"></TD></TR>\n"
           "<TR><TD>付加ヘッダ</TD><TD><INPUT TYPE=\"text\" NAME=\"header_add\" SIZE=50 VALUE=\"%s\"></TD></TR>\n",
           r ? h(r->attachment).c_str() : "", r ? h(r->mailaddress).c_str() : "",
           r ? h(r->xfilter).c_str() : "");
    mg_rules_form_note();
}

void page_add()
{
    mg_rules_form_open(T, false, "add");
    // Must come before fields, as checks expects the name at position 1. That it is called
    // "filter" here and "pattern" on the edit page makes no difference to a read by position.
    printf("<TR><TD>フィルタ名</TD><TD><INPUT TYPE=\"text\" NAME=\"filter\" SIZE=50></TD></TR>\n");
    fields(nullptr);
    mg_rules_form_close("add");
}

void page_edit(const std::string &name)
{
    if (!mg_service_dir_ok(ST))
        return;
    smtp_filterconf_t r{};
    std::string number;
    // A name that is not found gets the page head alone, without a form.
    if (!lookup(name, r, number)) {
        mg_rules_head_only(T, true);
        return;
    }
    mg_rules_form_open(T, true, "edit");
    // The name is the key of the rule. It is displayed and sent back hidden, so editing cannot
    // rename a filter.
    printf("<TR><TD>フィルタ名</TD><TD>%s<INPUT TYPE=\"hidden\" NAME=\"pattern\" VALUE=\"%s\"></TD></TR>\n",
           h(name).c_str(), h(name).c_str());
    fields(&r);
    mg_rules_form_close("add");
}

/* The request and field checks of add and edit; the rule to write. */
bool checks(bool edit, smtp_filterconf_t &r)
{
    // Taken as copies, since env and head are changed in place further down.
    std::string name = rq.v(1), action = rq.v(2), env = rq.v(3), head = rq.v(4),
                attach = rq.v(5), mail = rq.v(6), xf = rq.v(7);
    if (name.empty()) {
        mg_error_output(ST, edit ? "フィルタ名が登録されてません。" : "フィルタ名が登録されていません。");
        return false;
    }
    const char *no_mark = edit ? "付加ヘッダは省略出来ません。" : "ヘッダの付加は省略出来ません。";
    // Six of the eight actions send something on and need an address; only "return" and "mark" do
    // not.
    bool forwards = action == "notify" || action == "forward" || action == "return,notify" ||
                    action == "return,forward" || action == "notify,mark" || action == "forward,mark";
    if (forwards) {
        if (mail.empty()) {
            mg_error_output(ST, "転送メールアドレスは省略出来ません。");
            return false;
        }
        // The two combined with a mark need the header text as well: "forward,mark" with an
        // address but no header is refused.
        if ((action == "notify,mark" || action == "forward,mark") && xf.empty()) {
            mg_error_output(ST, no_mark);
            return false;
        }
    } else if (action == "mark") {
        // "mark" alone needs only the header text. What remains is "return", which must have at
        // least one other field filled; an unknown action also takes that branch and is turned
        // away by the table test below.
        if (xf.empty()) {
            mg_error_output(ST, no_mark);
            return false;
        }
    } else if (env.empty() && head.empty() && attach.empty() && mail.empty() && xf.empty()) {
        mg_error_output(ST, "動作以外の指定が一つ以上必要です。");
        return false;
    }
    // Empty optional fields skip their checks. Envelope and header, the two text areas, get a
    // length check only, while the other optional fields also go through input_line_check. The
    // first failure ends the chain.
    if (!input_string_length(ST, 1, 255, name, "フィルタ名") ||
        !input_line_check(ST, name, "フィルタ名") ||
        !input_string_length(ST, 1, 63, action, "動作") ||
        (!env.empty() && !input_string_length(ST, 1, 511, env, "エンベロープ")) ||
        (!head.empty() && !input_string_length(ST, 1, 255, head, "ヘッダ")) ||
        (!attach.empty() && (!input_string_length(ST, 1, 255, attach, "添付指定") ||
                             !input_line_check(ST, attach, "添付指定"))) ||
        (!mail.empty() && (!mail_adress_check(mail, true) ||
                           !input_line_check(ST, mail, "転送メールアドレス"))) ||
        (!xf.empty() && (!input_string_length(ST, 1, 255, xf, "付加ヘッダ") ||
                         !input_line_check(ST, xf, "付加ヘッダ"))))
        return false;
    // An exact comparison with the table, so nothing but one of its eight spellings is ever
    // written as an action.
    bool known = false;
    for (auto &a : actions)
        known = known || action == a[0];
    if (!known) {
        mg_error_checkout(ST, "動作", "の入力エラーです。");
        return false;
    }
    // The library turns the EUC-JP texts into UTF-8 and would cut them at
    // a byte that is no character.
    if (!mg_euc_whole(head) || !mg_euc_whole(attach) || !mg_euc_whole(xf)) {
        // Names the first offending field, in the same order as the condition tests them.
        mg_error_checkout(ST, !mg_euc_whole(head) ? "ヘッダ" : !mg_euc_whole(attach) ? "添付指定" : "付加ヘッダ",
                          "の入力文字エラーです。");
        return false;
    }
    // Done on the local copies and before the record is filled, so that r receives the normalised
    // lines.
    mg_lines_normalise(env);
    mg_lines_normalise(head);
    snprintf(r.filtername, sizeof r.filtername, "%s", name.c_str());
    snprintf(r.action, sizeof r.action, "%s", action.c_str());
    snprintf(r.envelope, sizeof r.envelope, "%s", env.c_str());
    snprintf(r.header, sizeof r.header, "%s", head.c_str());
    snprintf(r.attachment, sizeof r.attachment, "%s", attach.c_str());
    snprintf(r.mailaddress, sizeof r.mailaddress, "%s", mail.c_str());
    snprintf(r.xfilter, sizeof r.xfilter, "%s", xf.c_str());
    return true;
}

void do_add()
{
    smtp_filterconf_t r{}, old{};
    std::string number;
    // Input first, then permission for the change; the directory is not touched until both have
    // passed.
    if (!checks(false, r) || !mg_rules_change_ok(program, "add"))
        return;
    // lookup returns false for any result but ZAD_OK, so a failed search also goes on to the add,
    // whose own result then decides.
    if (lookup(r.filtername, old, number)) {
        mg_error_output(ST, "そのフィルタ名はすでに登録されています。");
        return;
    }
    if (zad_smtp_filterconf_add(r.filtername, r.action, r.envelope, r.header, r.attachment,
                                r.mailaddress, r.xfilter) != ZAD_OK) {
        mg_rules_log(program, 10, r.filtername);
        mg_error_output(ST, "フィルタルール登録エラー。");
        return;
    }
    mg_rules_log(program, 0, r.filtername);
    mg_rules_show_list(program);
}

void do_edit()
{
    smtp_filterconf_t r{};
    if (!checks(true, r) || !mg_rules_change_ok(program, "modify"))
        return;
    // No lookup beforehand: the form carries every field, so nothing has to be taken over from the
    // old rule, and a field cleared on the page is written as an empty string. A filter that
    // cannot be modified shows up as the failure here.
    if (!rewrite(r, r.filtername)) {
        mg_rules_log(program, 11, r.filtername);
        mg_error_output(ST, "フィルタルール編集エラー。");
        return;
    }
    mg_rules_log(program, 1, r.filtername);
    mg_rules_show_list(program);
}

// Filled by position, so the order must follow mg_rules_program. page_add and do_add share one
// signature and could be exchanged without a compiler error.
const mg_rules_program program = {
    T, ST, spec, false, "filter", 140, "フィルタ名が不適切です。", "入替るフィルタ名が設定されてません。",
    "フィルタルール削除エラー。", "フィルタルール編集エラー。", true, names, remove, swap, page_add, do_add,
    page_edit, do_edit,
};

} // namespace

int main() { return mg_rules_main(program); }
