/*
 * smtp_rewrite.cpp - console-smtp-rewrite: the ordered list of address
 * rewrite rules ("ou=Rewrite Config, ou=Smtp Config"): a pattern, its
 * replacement or letter case, in header or envelope, for senders or
 * recipients.  The SMTP daemons load the rules at start-up.  System
 * administrators only; every change needs the action token.  Logs on
 * channel 7, numbers 180-192.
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
const mg_form_spec spec = {0, 16, 16, 8192, false};

const mg_rules_texts T = {
    "console-smtp-rewrite.cgi", "rewrite", "アドレス書き換えルール詳細",
    "../03smtp/smtp_rewrite_help.html", "アドレス書き換えルール追加", "アドレス書き換えルール編集",
    "../03smtp/smtp_rewriteadd_help.html", "../03smtp/smtp_rewritemodify_help.html", "パターン名",
    "edit_change", "edit", "pattern", true,
};

const mg_rules_request &rq = mg_rq;

std::string h(std::string_view s) { return mg_html(s); }

// The search gets a writable copy of the name. Whatever follows the first newline in that buffer
// afterwards becomes number, or an empty string if there is none. r.pattern is filled from name,
// not from the buffer, and on failure r.pattern and number stay as they were.
bool lookup(const std::string &name, smtp_rewriteconf_t &r, std::string &number)
{
    char key[ZAD_RULEKEY_SIZE] = "";
    snprintf(key, sizeof key, "%s", name.c_str());
    if (zad_smtp_rewriteconf_search(key, &r.ccase, r.map, &r.target, &r.type) != ZAD_OK)
        return false;
    snprintf(r.pattern, sizeof r.pattern, "%s", name.c_str());
    const char *nl = strchr(key, '\n');
    number = nl ? nl + 1 : "";
    return true;
}

// Stores the values of r under key and ignores r.pattern, so a caller can write one rule's values
// under another rule's name. do_edit passes the rule's own pattern.
bool rewrite(smtp_rewriteconf_t &r, const std::string &key)
{
    std::string k = key;
    return zad_smtp_rewriteconf_modify(k.data(), r.ccase, r.map, r.target, r.type) == ZAD_OK;
}

std::vector<std::string> names()
{
    return mg_rules_names(zad_smtp_rewriteconf_first, zad_smtp_rewriteconf_next, zad_smtp_rewriteconf_close);
}

bool remove(const std::string &name)
{
    std::string n = name;
    return zad_smtp_rewriteconf_delete(n.data()) == ZAD_OK;
}

int swap(const std::string &a, const std::string &b, std::string &failed)
{
    return mg_rules_swap<smtp_rewriteconf_t>(a, b, lookup, rewrite, failed);
}

// Declared ahead because do_add and do_edit use it, while its definition at the end needs their
// addresses.
extern const mg_rules_program program;

// Rows shared by both forms; a null r means a new rule, with "lower" preselected and no box
// ticked. checks() reads the answer by position, so the order of these inputs must not change.
void fields(const smtp_rewriteconf_t *r)
{
    printf("<TR><TD>文字ケース</TD><TD><SELECT NAME=\"ccase\">\n"
           "<OPTION VALUE=\"0\"%s>upper\n<OPTION VALUE=\"1\"%s>lower\n</SELECT></TD></TR>\n",
           r && r->ccase == 0 ? " SELECTED" : "", !r || r->ccase == 1 ? " SELECTED" : "");
    printf("<TR><TD>マップ</TD><TD><INPUT TYPE=\"text\" NAME=\"map\" SIZE=50 VALUE=\"%s\"></TD></TR>\n",
           r ? h(r->map).c_str() : "");
    auto on = [&](bool b) { return b ? " CHECKED" : ""; };
    u_long tg = r ? r->target : 0, ty = r ? r->type : 0;
    // Target and type are two-bit sets: 1 is header or sender, 2 is envelope or recipient, 3 is
    // both. A stored target of 3 ticks both target boxes.
    printf("<TR><TD>ターゲット</TD><TD>"
           "<INPUT TYPE=\"checkbox\" NAME=\"target_header\" VALUE=\"ヘッダ\"%s>ヘッダ "
           "<INPUT TYPE=\"checkbox\" NAME=\"target_envelope\" VALUE=\"エンベロープ\"%s>エンベロープ</TD></TR>\n"
           "<TR><TD>タイプ</TD><TD>"
           "<INPUT TYPE=\"checkbox\" NAME=\"type_send\" VALUE=\"送信者\"%s>送信者 "
           "<INPUT TYPE=\"checkbox\" NAME=\"type_recv\" VALUE=\"受信者\"%s>受信者</TD></TR>\n",
           on(tg == 1 || tg == 3), on(tg == 2 || tg == 3), on(ty == 1 || ty == 3),
           on(ty == 2 || ty == 3));
}

void page_add()
{
    mg_rules_form_open(T, false, "add");
    // The pattern must come before the shared rows: checks() expects it as item 1.
    printf("<TR><TD>パターン名</TD><TD><INPUT TYPE=\"text\" NAME=\"pattern\" SIZE=50></TD></TR>\n");
    fields(nullptr);
    mg_rules_form_close(nullptr);
}

void page_edit(const std::string &name)
{
    if (!mg_service_dir_ok(ST))
        return;
    smtp_rewriteconf_t r{};
    std::string number;
    // An unknown rule gets the head of the edit page alone, with no form.
    if (!lookup(name, r, number)) {
        mg_rules_head_only(T, true);
        return;
    }
    mg_rules_form_open(T, true, "edit");
    // The name is plain text plus a hidden field, so the form offers no renaming and the pattern
    // still arrives as item 1.
    printf("<TR><TD>パタ−ン名</TD><TD>%s<INPUT TYPE=\"hidden\" NAME=\"pattern\" VALUE=\"%s\"></TD></TR>\n",
           h(name).c_str(), h(name).c_str());
    fields(&r);
    mg_rules_form_close(nullptr);
}

/* The request and field checks of add and edit; the rule to write.
 * Target and type come from the names of items 4 to 7. */
bool checks(smtp_rewriteconf_t &r)
{
    const std::string &pattern = rq.v(1), &map = rq.v(3);
    u_long target = 0, type = 0;
    // A browser sends only ticked boxes, so later items move up. The header can only be item 4;
    // the envelope is item 4 or, after the header, item 5. With envelope and recipient alone
    // ticked, items 4 and 5 give target 2 and type 2.
    if (rq.n(4) == "target_header")
        target |= 1;
    if (rq.n(4) == "target_envelope" || rq.n(5) == "target_envelope")
        target |= 2;
    // The search starts at 5 because at least one target has to come first. A type that lands on
    // item 4 means no target was ticked, which is refused below.
    for (size_t i = 5; i <= 7; i++) {
        if (rq.n(i) == "type_send")
            type |= 1;
        if (rq.n(i) == "type_recv")
            type |= 2;
    }
    if (pattern.empty()) {
        mg_error_output(ST, "パターン名が設定されてません。");
        return false;
    }
    if (target == 0) {
        mg_error_output(ST, "ターゲットが設定されてません。");
        return false;
    }
    if (type == 0) {
        mg_error_output(ST, "タイプが設定されてません。");
        return false;
    }
    // An empty map is allowed and skips both of its checks; the pattern always has to pass.
    if (!input_string_length(ST, 1, 255, pattern, "パターン名") ||
        !input_line_check(ST, pattern, "パターン名") ||
        (!map.empty() && (!input_string_length(ST, 1, 255, map, "マップ") ||
                          !input_line_check(ST, map, "マップ"))))
        return false;
    snprintf(r.pattern, sizeof r.pattern, "%s", pattern.c_str());
    // 0 is upper and 1 is lower, as in fields(); text without a number gives 0.
    r.ccase = strtoul(rq.v(2).c_str(), nullptr, 10);
    snprintf(r.map, sizeof r.map, "%s", map.c_str());
    r.target = target;
    r.type = type;
    return true;
}

void do_add()
{
    smtp_rewriteconf_t r{}, old{};
    std::string number;
    // The fields are checked before the change is authorised; checks() has already printed its
    // error when it returns false.
    if (!checks(r) || !mg_rules_change_ok(program, "add"))
        return;
    // Only the result matters here; old and number are just places for lookup to write to.
    if (lookup(r.pattern, old, number)) {
        mg_error_output(ST, "パターン名はすでに登録されています。");
        return;
    }
    if (zad_smtp_rewriteconf_add(r.pattern, r.ccase, r.map, r.target, r.type) != ZAD_OK) {
        mg_rules_log(program, 10, r.pattern);
        mg_error_output(ST, "アドレス書き換えルール登録エラー。");
        return;
    }
    mg_rules_log(program, 0, r.pattern);
    mg_rules_show_list(program);
}

void do_edit()
{
    smtp_rewriteconf_t r{};
    if (!checks(r) || !mg_rules_change_ok(program, "modify"))
        return;
    // No lookup comes first: the result of the modify call alone decides between log entry 11 and
    // entry 1.
    if (!rewrite(r, r.pattern)) {
        mg_rules_log(program, 11, r.pattern);
        mg_error_output(ST, "アドレス書き換えルール編集エラー。");
        return;
    }
    mg_rules_log(program, 1, r.pattern);
    mg_rules_show_list(program);
}

// The initialisers go by position, so their order must follow the members of mg_rules_program.
const mg_rules_program program = {
    T, ST, spec, false, "rewrite", 180, "パターン名が不適切です。", "入替るパターン名が設定されてません。",
    "アドレス書き換えルール削除エラー。", "アドレス書き換えルール編集エラー。", false, names, remove, swap,
    page_add, do_add, page_edit, do_edit,
};

} // namespace

int main() { return mg_rules_main(program); }
