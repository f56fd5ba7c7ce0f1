/*
 * list_members.cpp - console-list-members: the page "メンバ管理" of one
 * mailing list, reached from the list's edit page.  It shows the list's
 * members with their delivery state, adds the addresses typed into its
 * form (one a line; a new member gets the list's default state) and
 * removes a member.  The member file lives in the list's control folder on
 * its storage server; every step runs list-admin there through the gate
 * (-l to list, -a to add, -d to remove, the addresses on its standard
 * input), so the list engine's lock and file protocol are the only ones
 * that touch the file.
 *
 * The server is the list's stored one, whatever the form names; changes
 * need the administrator's action token, and every address is checked
 * before anything runs (a request with one bad line changes nothing).
 * Logs on channel 7, number 760.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "listctx.h"

#include <cstdio>

namespace {

const mg_err_style &ST = mg_style_submenu;
/* A request of up to 32 KB: the address field holds at most 8191 bytes
 * (some hundreds of addresses a time), URL-encoded up to three times as
 * long. */
const mg_form_spec spec{32768, 16, 16, 8192, true};
const char *const prog = "console-list-members.cgi";
/* An address of the member file: at most 255 bytes. */
const size_t ADDRESS_MAX = 255;

std::vector<DATA> data;
std::string host;

const std::string &dom() { return data[1].value; }
const std::string &list() { return data[2].value; }

std::string h(std::string_view s) { return mg_html(s); }

/* A member address: printable ASCII without blanks, an "@" with something
 * on both sides.  A blank would end the address inside the member line
 * ("<address> <state>"), a control byte would start another line. */
bool address_ok(std::string_view a)
{
    if (a.empty() || a.size() > ADDRESS_MAX)
        return false;
    for (unsigned char c : a)
        if (c <= 0x20 || c >= 0x7f)
            return false;
    size_t at = a.find('@');
    return at != std::string_view::npos && at > 0 && at + 1 < a.size();
}

/* The lines of text, each without its CR LF or LF. */
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        if (!out.back().empty() && out.back().back() == '\r')
            out.back().pop_back();
        pos = nl + 1;
    }
    return out;
}

/* The posted addresses, one a line (empty lines skipped), each checked;
 * false after the error page naming the first bad line. */
bool addresses_of(const std::string &text, std::string &out)
{
    out.clear();
    for (const std::string &line : lines_of(text)) {
        if (line.empty())
            continue;
        if (!address_ok(line)) {
            mg_error_output(ST, "メンバのアドレスの入力エラーです。（" + h(line.substr(0, 80)) + "）");
            return false;
        }
        out += line + "\n";
    }
    if (out.empty()) {
        mg_error_output(ST, "メンバのアドレスが入力されていません。");
        return false;
    }
    return true;
}

/* The state word of a member line as the page names it. */
const char *state_of(std::string_view word)
{
    auto is = [&](std::string_view w) {
        if (word.size() < w.size())
            return false;
        for (size_t i = 0; i < w.size(); i++)
            if ((word[i] | 0x20) != (w[i] | 0x20))
                return false;
        return true;
    };
    if (is("ON"))
        return "配送";
    if (is("OFF"))
        return "配送停止";
    if (is("DGT"))
        return "まとめ送り";
    return "退会";
}

void page_members(const char *done)
{
    std::string out;
    if (!ml_gate(host, {"list-admin", "-l", dom(), list()}, nullptr, &out)) {
        mg_error_output(ST, "メンバを読めません。格納サーバの状態を確認して下さい。");
        return;
    }
    std::vector<std::pair<std::string, std::string>> members;
    for (const std::string &line : lines_of(out)) {
        size_t sp = line.find(' ');
        if (!line.empty())
            members.emplace_back(line.substr(0, sp),
                                 sp == std::string::npos ? "" : line.substr(sp + 1));
    }
    ml_page_head("メンバ管理", ml_crumbs(dom(), list()), ml_edit_url(dom(), list()),
                 "mlmember_help.html");
    if (done != nullptr)
        printf("<P>%s</P>\n", done);
    std::string hidden = "<INPUT TYPE=\"hidden\" NAME=\"domain_name\" VALUE=\"" + h(dom()) +
                         "\"><INPUT TYPE=\"hidden\" NAME=\"ml_name\" VALUE=\"" + h(list()) +
                         "\"><INPUT TYPE=\"hidden\" NAME=\"host_name\" VALUE=\"" + h(host) +
                         "\">" + mg_token_field();
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\"><INPUT TYPE=\"hidden\" NAME=\"action\" "
           "VALUE=\"add\">%s\n",
           prog, hidden.c_str());
    mg_panel_open("メンバ登録");
    printf("アドレスを1行に1つずつ入力して下さい。"
           "登録したメンバには、メーリングリストの既定の配送状態が付きます。<BR>\n"
           "<TEXTAREA NAME=\"members\" COLS=50 ROWS=5></TEXTAREA><BR>\n"
           "<INPUT TYPE=\"submit\" VALUE=\"登録\"> <INPUT TYPE=\"reset\" VALUE=\"クリア\">\n");
    mg_panel_close();
    printf("</FORM>\n");
    mg_panel_open("メンバ一覧（" + std::to_string(members.size()) + "人）");
    printf("<TABLE BORDER=1 WIDTH=500 ID=\"members\">\n<TR><TD>操作</TD><TD>アドレス</TD>"
           "<TD>配送状態</TD></TR>\n");
    for (const auto &[address, word] : members)
        printf("<TR><TD><FORM METHOD=\"POST\" ACTION=\"%s\" onSubmit=\"return confirm('メンバ(' + "
               "this.member.value + ')を本当に削除してもよろしいですか？')\"><INPUT TYPE=\"hidden\" "
               "NAME=\"action\" VALUE=\"delete\">%s<INPUT TYPE=\"hidden\" NAME=\"member\" "
               "VALUE=\"%s\"><INPUT TYPE=\"submit\" VALUE=\"削除\"></FORM></TD>"
               "<TD>%s</TD><TD>%s</TD></TR>\n",
               prog, hidden.c_str(), h(address).c_str(), h(address).c_str(), state_of(word));
    printf("</TABLE>\n");
    mg_panel_close();
    mg_page_foot();
}

/* list-admin -a or -d with the checked addresses; false after the error
 * page. */
bool change_members(bool add)
{
    const std::string *posted = ml_field(data, add ? "members" : "member");
    std::string input;
    if (!addresses_of(posted ? *posted : "", input))
        return false;
    if (!ml_gate(host, {"list-admin", add ? "-a" : "-d", dom(), list()}, input.c_str())) {
        mg_error_output(ST, add ? "メンバの登録に失敗しました。格納サーバの状態を確認して下さい。"
                                : "メンバの削除に失敗しました。格納サーバの状態を確認して下さい。");
        return false;
    }
    size_t n = 0;
    for (char c : input)
        n += c == '\n';
    svclog_nr(&g_svclogh, 5, 760, "ml (%s@%s) member %s (%zu) : %s", list().c_str(),
              dom().c_str(), add ? "add" : "delete", n, mg_audit_name().c_str());
    return true;
}

} // namespace

int main()
{
    bool change;
    if (!ml_begin(spec, {{"member"}, {"add", "delete"}}, "ドメイン名が設定されていません。",
                  "メーリングリスト名が設定されていません。", 760, data, &host, &change))
        return 0;
    const std::string action = data[0].value;
    if (!change)
        page_members(nullptr);
    else if (change_members(action == "add"))
        page_members(action == "add" ? "メンバを登録しました。" : "メンバを削除しました。");
    return 0;
}
