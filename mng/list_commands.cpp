/*
 * list_commands.cpp - console-list-commands: the command limits page
 * ("コマンド使用制限") and the header page ("ヘッダ編集") of one mailing
 * list.  Both are lines of the list's settings text (init) on its storage
 * server, read and replaced whole with initadm through the gate; the
 * archive's next number is read and moved with list-status there.
 *
 * Records are taken by their names, never by their positions, so a page
 * that left out a choice cannot put a value under another key.  Every
 * value written is one of the words the list engine knows, or a number, or
 * a line without control bytes.  The server is the list's stored one.
 * Changes need the administrator's action token.  Logs on channel 7,
 * numbers 720 and 721.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "listctx.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const mg_err_style &ST = mg_style_submenu;
// The command form sends 18 records besides the token: 4 hidden ones, 11 switches, and the
// confirm, vtrcmt and maxsmry fields. The 16 records the other console pages use would not hold
// them.
const mg_form_spec spec{1036, 30, 30, 8192, true};
const char *const prog = "console-list-commands.cgi";

// The order is part of the stored format: word i of the cmd= line belongs to commands[i]. With "on
// off on", help is on, subscribe off and unsubscribe on. Reordering the table would give stored
// switches to other commands, and page_command's loop limit of 11 must match its length.
const char *const commands[] = {"help", "subscribe", "unsubscribe", "member", "off", "on",
                                "summary", "get", "stat", "digest", "push"};

std::vector<DATA> data;
std::string host;

// Both refer into data, so they may be used only after ml_begin has filled it, and data must not
// be resized while a reference is held.
const std::string &dom() { return data[1].value; }
const std::string &list() { return data[2].value; }

// A field that was not sent and one sent empty look the same here. Where the difference counts, as
// for the subject checkbox, head_input calls ml_field directly.
std::string field(const char *name)
{
    const std::string *v = ml_field(data, name);
    return v ? *v : std::string();
}

std::string h(std::string_view s) { return mg_html(s); }

void err(const std::string &msg) { mg_error_output(ST, msg); }

bool read_settings(std::string &init)
{
    if (ml_init_read(host, dom(), list(), init))
        return true;
    err("メーリングリストの設定を読めません。格納サーバの状態を確認して下さい。");
    return false;
}

// initadm replaces the whole text, so init must be the complete settings as just read with the
// changed lines put in; passing only the changed lines would drop the rest.
bool write_settings(const std::string &init)
{
    if (ml_gate(host, {"initadm", "-a", dom(), list()}, init.c_str()))
        return true;
    err("メーリングリストの設定に失敗しました。格納サーバの状態を確認して下さい。");
    return false;
}

void hidden(const char *name, const std::string &value)
{
    printf("<INPUT TYPE=\"hidden\" NAME=\"%s\" VALUE=\"%s\">", name, h(value).c_str());
}

// The order matters: action, domain and list name are read back as records 0, 1 and 2 by main,
// dom() and list(), so these fields must come first in a form.
void hidden_list(const char *action)
{
    hidden("action", action);
    hidden("domain_name", dom());
    hidden("ml_name", list());
    hidden("host_name", host);
    printf("%s\n", mg_token_field().c_str());
}

// Nothing is escaped here, and extra goes into the tag as it stands. Pass constants, as the
// callers do, not form or settings text.
void radio(const char *name, const char *value, const char *text, bool checked,
           const char *extra = "")
{
    printf("<INPUT TYPE=\"radio\" NAME=\"%s\" VALUE=\"%s\"%s%s>%s\n", name, value,
           checked ? " CHECKED" : "", extra, text);
}

/* ---- command limits ---- */

void page_command()
{
    // Settings are read before anything is printed, so a failure can still be answered with a
    // complete error page.
    std::string init;
    if (!read_settings(init))
        return;
    std::vector<std::string> words;
    std::string cmd = ml_init_value(init, "cmd=");
    // Splits at blanks and skips empty pieces, so doubled blanks don't shift later words to
    // another command. For "on  off" (7 bytes) pos goes 0, 3, 4, 8 and yields two words. At the
    // end sp is the size, so pos passes it and the loop stops, for an empty line too.
    for (size_t pos = 0; pos <= cmd.size();) {
        size_t sp = cmd.find(' ', pos);
        if (sp == std::string::npos)
            sp = cmd.size();
        if (sp > pos)
            words.push_back(cmd.substr(pos, sp - pos));
        pos = sp + 1;
    }
    std::string confirm = ml_init_value(init, "confirm="), vstrc = ml_init_value(init, "vstrc=");
    ml_page_head("コマンド使用制限", ml_crumbs(dom(), list()), ml_edit_url(dom(), list()),
                 "mlcmdmanage_help.html");
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\">", prog);
    hidden_list("command_edit");
    mg_panel_open("コマンド使用制限編集");
    printf("<TABLE>\n");
    for (size_t i = 0; i < 11; i++) {
        std::string w = i < words.size() ? words[i] : "";
        printf("<TR><TD>%s</TD><TD>", commands[i]);
        // A missing or unknown word gets no buttons instead of a guessed state. The browser then
        // sends no field for that command, and command_edit refuses the form as incomplete.
        if (w == "on" || w == "off") {
            radio(commands[i], "on", "有効", w == "on");
            radio(commands[i], "off", "無効", w == "off");
        }
        printf("</TD></TR>\n");
    }
    printf("<TR><TD>&nbsp;</TD></TR>\n<TR><TD>subscribeの制限</TD><TD><A HREF=\"%s\">"
           "ドメイン一覧</A></TD></TR>\n",
           h("console-list-subscribers.cgi?action=subscribe&domain_name=" + mg_url(dom()) +
             "&ml_name=" + mg_url(list()) + "&host_name=" + mg_url(host))
               .c_str());
    printf("<TR><TD>subscribe、<br>　unsubscribeの確認</TD><TD><SELECT NAME=\"confirm\">");
    // An unknown stored value selects an empty option, so neither choice is made silently;
    // command_edit refuses the empty value until one is picked.
    if (confirm != "0" && confirm != "1")
        printf("<OPTION VALUE=\"\" SELECTED>");
    printf("<OPTION VALUE=\"0\"%s>しない<OPTION VALUE=\"1\"%s>する</SELECT></TD></TR>\n",
           confirm == "0" ? " SELECTED" : "", confirm == "1" ? " SELECTED" : "");
    printf("<TR><TD>非メンバのコマンド</TD><TD>");
    radio("vtrcmt", "grant", "許可", vstrc == "grant");
    radio("vtrcmt", "part", "一部許可", vstrc == "part");
    radio("vtrcmt", "deny", "拒否", vstrc == "deny");
    printf("</TD></TR>\n<TR><TD>最大返送サマリー数</TD><TD><INPUT TYPE=\"text\" "
           "NAME=\"maxsmry\" SIZE=20 VALUE=\"%s\"></TD></TR>\n</TABLE>\n"
           "<INPUT TYPE=\"submit\" VALUE=\"設定\">\n",
           h(ml_init_value(init, "maxsummary=")).c_str());
    mg_panel_close();
    printf("</FORM>\n");
    mg_page_foot();
}

/* The summary limit is read as the list engine reads it: the decimal
 * number at its start (blanks and one sign before it, a number past
 * 2147483647 counting as 2147483647, no digits as 0) must be 1 or more;
 * what follows the number is stored as typed.  A control byte would break
 * the settings line and is refused.  false after the error page. */
bool summary_limit_ok(const std::string &v)
{
    // "500abc" gives 500 and passes, while "abc" gives 0 and "-3" gives -3, and both are refused.
    // strtoll stops at its own maximum for longer numbers, which still counts as 1 or more.
    long long n = strtoll(v.c_str(), nullptr, 10);
    if (ml_one_line(v) && n >= 1)
        return true;
    mg_error_checkout(ST, "最大返送サマリー数", "の入力エラーです。");
    return false;
}

// All fields are checked before the settings are read or written, so a refused form leaves the
// list as it was. Every false return follows an error page, so main prints nothing more.
bool command_edit()
{
    std::string words;
    for (const char *c : commands) {
        std::string v = field(c);
        if (v.empty()) {
            err(std::string(c) + "コマンド制限が設定されていません。");
            return false;
        }
        if (v != "on" && v != "off") {
            err(std::string(c) + "コマンド制限の入力エラーです。");
            return false;
        }
        // Words are joined with single blanks in the order of commands, which is the order
        // page_command reads them back in.
        words += (words.empty() ? "" : " ") + v;
    }
    std::string confirm = field("confirm"), vtrcmt = field("vtrcmt"), maxsmry = field("maxsmry");
    if (confirm.empty()) {
        err("認証が設定されていません。");
        return false;
    }
    if (vtrcmt.empty()) {
        err("非メンバーのコマンドが設定されていません。");
        return false;
    }
    if (confirm != "0" && confirm != "1") {
        err("認証の入力エラーです。");
        return false;
    }
    if (vtrcmt != "grant" && vtrcmt != "part" && vtrcmt != "deny") {
        err("非メンバーのコマンドの入力エラーです。");
        return false;
    }
    if (maxsmry.empty())
        maxsmry = "500";
    if (!summary_limit_ok(maxsmry))
        return false;
    std::string init;
    // The new lines go into a text read just now, and the write is skipped if that read failed.
    // Note that the form's vtrcmt field is stored under the key vstrc=.
    if (!read_settings(init) ||
        !write_settings(ml_init_replace(init, {{"cmd=", words},
                                               {"vstrc=", vtrcmt},
                                               {"confirm=", confirm},
                                               {"maxsummary=", maxsmry}})))
        return false;
    svclog_nr(&g_svclogh, 5, 720, "ml (%s@%s) command config modify : %s", list().c_str(),
              dom().c_str(), mg_audit_name().c_str());
    return true;
}

/* ---- headers ---- */

struct head_fields {
    // The values stay text so that page_confirm can send them on exactly as entered. An empty
    // number means the archive's number is to be left alone.
    std::string subject, format, replyedit, replyto, number;
};

void page_head()
{
    std::string init;
    if (!read_settings(init))
        return;
    std::string edit = ml_init_value(init, "replyedit=");
    ml_page_head("ヘッダ編集", ml_crumbs(dom(), list()), ml_edit_url(dom(), list()),
                 "mlheadedit_help.html");
    printf("<FORM NAME=\"F1\" METHOD=\"POST\" ACTION=\"%s\">", prog);
    hidden_list("head_check");
    mg_panel_open("ヘッダ編集");
    printf("<TABLE>\n<TR><TD>Subject</TD><TD><INPUT TYPE=\"checkbox\" NAME=\"subject\" "
           "VALUE=\"edit\"%s>編集する 形式<INPUT TYPE=\"text\" NAME=\"subjectfmt\" SIZE=30 "
           "VALUE=\"%s\"></TD></TR>\n<TR><TD>Reply-To</TD><TD>",
           ml_init_value(init, "subject=") == "edit" ? " CHECKED" : "",
           h(ml_init_value(init, "subjectf=")).c_str());
    radio("replytoedit", "add", "追加", edit == "add");
    radio("replytoedit", "change", "変更", edit == "change");
    radio("replytoedit", "noedit", "無編集", edit == "noedit");
    // The sequence number field starts empty on purpose: sent back untouched, it makes head_modify
    // leave the archive's number as it is.
    printf("メールアドレス<INPUT TYPE=\"text\" NAME=\"replyto\" SIZE=50 VALUE=\"%s\"></TD></TR>\n"
           "<TR><TD>メールシーケンス番号</TD><TD><INPUT TYPE=\"text\" NAME=\"list-status\" "
           "SIZE=10 VALUE=\"\"></TD></TR>\n</TABLE>\n<INPUT TYPE=\"submit\" VALUE=\"設定\">\n",
           h(ml_init_value(init, "replyto=")).c_str());
    mg_panel_close();
    printf("</FORM>\n");
    mg_page_foot();
}

/* The header fields by name, checked; false after the error page. */
bool head_input(head_fields &f)
{
    // A browser sends nothing for an unticked checkbox, so a missing field means noedit.
    // page_confirm sends the word noedit itself, and that is accepted as well.
    const std::string *subject = ml_field(data, "subject");
    f.subject = subject ? *subject : "noedit";
    f.format = field("subjectfmt");
    f.replyedit = field("replytoedit");
    f.replyto = field("replyto");
    f.number = field("list-status");
    if (f.subject != "edit" && f.subject != "noedit") {
        err("subjectの入力エラーです。");
        return false;
    }
    if (f.format.empty())
        f.format = "[%M:%S]";
    if (f.replyedit.empty()) {
        err("reply to 付加が設定されていません。");
        return false;
    }
    if (f.replyedit != "add" && f.replyedit != "change" && f.replyedit != "noedit") {
        err("reply to 付加の入力エラーです。");
        return false;
    }
    // With noedit the address may be empty, but one that was typed is still checked below and
    // stored.
    if (f.replyto.empty() && f.replyedit != "noedit") {
        err("replyアドレスが設定されていません。");
        return false;
    }
    // The list engine uses a format of up to 63 bytes and an address of up
    // to 127; a longer one would be stored and silently not used.
    if (f.format.size() > 63 || !ml_one_line(f.format)) {
        mg_error_checkout(ST, "subject形式", "の入力エラーです。");
        return false;
    }
    if (!f.replyto.empty()) {
        if (!ml_one_line(f.replyto) || f.replyto.size() > 127 ||
            f.replyto.find(' ') != std::string::npos) {
            mg_error_checkout(ST, "メールアドレス", "の入力エラーです。");
            return false;
        }
        if (!mail_adress_check(f.replyto, false))
            return false;
    }
    // Ten characters are enough for 4294967295, and the length limit keeps strtoull far from
    // overflow. "4294967296" passes the digit test and is stopped by the comparison; an empty
    // number passes both.
    bool digits = f.number.size() <= 10;
    for (char c : f.number)
        digits = digits && c >= '0' && c <= '9';
    if (!digits || (!f.number.empty() && strtoull(f.number.c_str(), nullptr, 10) > 4294967295ULL)) {
        mg_error_checkout(ST, "メールシーケンス番号", "の入力エラーです。");
        return false;
    }
    return true;
}

/* The archive's next number; false after the error page. */
bool current_number(unsigned long long &n)
{
    std::string out;
    // A command that succeeds but prints something other than digits and newlines counts as a
    // failure, because strtoull would turn such text into 0 or a partial number. "12\n" gives 12.
    if (!ml_gate(host, {"list-status", "-l", dom(), list()}, nullptr, &out) || out.empty() ||
        out.find_first_not_of("0123456789\n") != std::string::npos) {
        err("メールシーケンス番号を取得できません。格納サーバの状態を確認して下さい。");
        return false;
    }
    n = strtoull(out.c_str(), nullptr, 10);
    return true;
}

// The header lines are stored first and the archive's number is dealt with afterwards. If a number
// step fails, the error page appears and no log line is written, but the header lines are already
// stored.
bool head_modify(const head_fields &f)
{
    std::string init;
    unsigned long long now;
    if (!read_settings(init) ||
        !write_settings(ml_init_replace(init, {{"subject=", f.subject},
                                               {"subjectf=", f.format},
                                               {"replyedit=", f.replyedit},
                                               {"replyto=", f.replyto}})) ||
        !current_number(now))
        return false;
    // The values are compared as numbers, so "0042" equals a current 42 and needs no command. An
    // empty or equal number skips the gate call.
    if (!f.number.empty() && strtoull(f.number.c_str(), nullptr, 10) != now &&
        !ml_gate(host, {"list-status", "-e", dom(), list(), f.number}, nullptr)) {
        err("メールシーケンス番号の変更に失敗しました。格納サーバの状態を確認して下さい。");
        return false;
    }
    svclog_nr(&g_svclogh, 5, 721, "ml (%s@%s) header config modify : %s", list().c_str(),
              dom().c_str(), mg_audit_name().c_str());
    return true;
}

// Nothing has been stored when this page appears. The whole form travels in hidden fields and
// comes back as head_edit, where head_input checks it again, since hidden fields can be changed on
// the way.
void page_confirm(const head_fields &f)
{
    ml_page_head("ヘッダ編集実行確認", ml_crumbs(dom(), list()),
                 ml_edit_url(dom(), list()), "mlheadedit_help.html");
    printf("<FORM NAME=\"F1\" METHOD=\"POST\" ACTION=\"%s\">", prog);
    hidden_list("head_edit");
    hidden("subject", f.subject);
    hidden("subjectfmt", f.format);
    hidden("replytoedit", f.replyedit);
    hidden("replyto", f.replyto);
    hidden("list-status", f.number);
    mg_panel_open("ヘッダ編集実行確認");
    std::string cancel = std::string(prog) + "?action=head&domain_name=" + mg_url(dom()) +
                         "&ml_name=" + mg_url(list()) + "&host_name=" + mg_url(host);
    // The address sits in a JavaScript string inside an HTML attribute. The browser undoes the
    // HTML layer first, so mg_js must be applied inside and h() outside.
    printf("指定のシーケンス番号が現在のシーケンス番号より小さいため<br>過去のMLの情報が消去されますが"
           "よろしいでしょうか？<BR>\n<INPUT TYPE=\"submit\" VALUE=\"　OK　\">"
           "<INPUT TYPE=\"button\" VALUE=\"キャンセル\" onClick=\"location.href='%s'\">\n",
           h(mg_js(cancel)).c_str());
    mg_panel_close();
    printf("</FORM>\n");
    mg_page_foot();
}

} // namespace

int main()
{
    bool change;
    // The first group holds the actions that just show a page, the second those that change the
    // list. A new changing action belongs in the second group and also needs its own branch below,
    // because the last branch handles whatever is left as a header form.
    if (!ml_begin(spec, {{"command", "head"}, {"command_edit", "head_check", "head_edit"}},
                  "ドメイン名が設定されていません。", "メーリングリスト名が設定されていません。",
                  720, data, &host, &change))
        return 0;
    const std::string action = data[0].value;
    if (action == "command") {
        page_command();
    } else if (action == "head") {
        page_head();
    } else if (action == "command_edit") {
        // On success the page is built from the settings read anew from the server, so it shows
        // what was really stored and not what was typed.
        if (command_edit())
            page_command();
    } else {
        head_fields f;
        unsigned long long now;
        if (!head_input(f))
            return 0;
        if (action == "head_check") {
            if (!current_number(now))
                return 0;
            // With a current number of 120, typing 50 leads to the confirmation page, while 120,
            // 300 or an empty field goes straight on to head_modify. head_edit skips this question
            // because it is the answer to it.
            if (!f.number.empty() && strtoull(f.number.c_str(), nullptr, 10) < now) {
                page_confirm(f);
                return 0;
            }
        }
        if (head_modify(f))
            page_head();
    }
    return 0;
}
