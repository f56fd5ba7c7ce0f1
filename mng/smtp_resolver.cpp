/*
 * smtp_resolver.cpp - console-smtp-resolver: the name-resolution
 * definitions of the SMTP delivery side ("ou=Resolver Config,
 * ou=Smtp Config"): DNS servers to ask, a hosts file and a fallback mail
 * exchanger under a name that delivery rules give.  Unordered.  System
 * administrators only; every change needs the action token.  Logs on
 * channel 7, numbers 160-172.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgrules.h"

#include "dirlink.h"

#include <cstdio>

namespace {

const mg_err_style &ST = mg_style_submenu;
const mg_form_spec spec = {0, 16, 16, 8192, false};

const mg_rules_texts T = {
    "console-smtp-resolver.cgi", "resolver", "名前解決定義詳細", "../03smtp/smtp_resolver_help.html",
    "名前解決定義追加", "名前解決定義編集", "../03smtp/smtp_resolveradd_help.html",
    "../03smtp/smtp_resolvermodify_help.html", "タイプ", "modify", "modify_exec", "type", false,
};

const mg_rules_request &rq = mg_rq;

std::string h(std::string_view s) { return mg_html(s); }

// Fills r for the definition called name, or returns false without setting r.type. No number comes
// back, as these definitions have no order.
bool lookup(const std::string &name, smtp_resolverconf_t &r)
{
    std::string n = name;
    // Pads the copy with NULs to 256 bytes, so the library gets a writable buffer of that size
    // even for a three-letter name. Names of up to 255 bytes, the limit in checks, fit whole.
    n.resize(255 + 1, '\0');
    if (zad_smtp_resolverconf_search(n.data(), r.dns, r.hosts, r.fallbackhost) != ZAD_OK)
        return false;
    snprintf(r.type, sizeof r.type, "%s", name.c_str());
    return true;
}

std::vector<std::string> names()
{
    return mg_rules_names(zad_smtp_resolverconf_first, zad_smtp_resolverconf_next, zad_smtp_resolverconf_close);
}

// A copy again, because the delete call takes a writable pointer.
bool remove(const std::string &name)
{
    std::string n = name;
    return zad_smtp_resolverconf_delete(n.data()) == ZAD_OK;
}

// Needed before its definition: do_add and do_edit refer to the table that lists them.
extern const mg_rules_program program;

// A null r gives the empty rows of the add page. The item is called "DNS" there and "dns" on the
// edit page; checks reads positions 2 to 4 instead of names, so the order of the rows must stay.
void fields(const smtp_resolverconf_t *r)
{
    printf("<TR><TD>DNS</TD><TD><TEXTAREA NAME=\"%s\" COLS=40 ROWS=4>%s</TEXTAREA></TD></TR>\n"
           "<TR><TD>hostsファイル</TD><TD><INPUT TYPE=\"text\" NAME=\"hosts\" SIZE=50 VALUE=\"%s\"></TD></TR>\n"
           "<TR><TD>フォールバックMXホスト</TD><TD><INPUT TYPE=\"text\" NAME=\"fbhost\" SIZE=50 VALUE=\"%s\"></TD></TR>\n",
           r ? "dns" : "DNS", r ? h(r->dns).c_str() : "", r ? h(r->hosts).c_str() : "",
           r ? h(r->fallbackhost).c_str() : "");
    mg_rules_form_note();
}

void page_add()
{
    mg_rules_form_open(T, false, "add");
    // Printed ahead of fields because the type has to arrive at position 1.
    printf("<TR><TD>タイプ</TD><TD><INPUT TYPE=\"text\" NAME=\"type\" SIZE=50></TD></TR>\n");
    fields(nullptr);
    mg_rules_form_close("add");
}

void page_edit(const std::string &name)
{
    if (!mg_service_dir_ok(ST))
        return;
    smtp_resolverconf_t r{};
    // Without a stored definition only the page head is printed.
    if (!lookup(name, r)) {
        mg_rules_head_only(T, true);
        return;
    }
    mg_rules_form_open(T, true, "modify_exec");
    // Delivery rules refer to a definition by this name, and it is the key of the entry, so the
    // edit page posts it back hidden and does not let it be changed.
    printf("<TR><TD>タイプ</TD><TD>%s<INPUT TYPE=\"hidden\" NAME=\"type\" VALUE=\"%s\"></TD></TR>\n",
           h(name).c_str(), h(name).c_str());
    fields(&r);
    mg_rules_form_close("add");
}

bool checks(bool edit, smtp_resolverconf_t &r)
{
    // These three are only read and can stay references; dns is a copy because it is normalised in
    // place below.
    const std::string &type = rq.v(1), &hosts = rq.v(3), &fb = rq.v(4);
    std::string dns = rq.v(2);
    if (type.empty()) {
        mg_error_output(ST, edit ? "タイプが設定されていません。" : "タイプが登録されていません。");
        return false;
    }
    // The servers are mandatory. The hosts file and the fallback exchanger may be empty and are
    // then stored as empty strings.
    if (dns.empty()) {
        mg_error_output(ST, edit ? "DNSが設定されていません。" : "DNSが登録されていません。");
        return false;
    }
    // The optional fields are checked only when filled in. The DNS text is measured and its
    // addresses checked as posted, before the lines are normalised, and evaluation stops at the
    // first failure.
    if (!input_string_length(ST, 1, 255, type, "タイプ") || !input_line_check(ST, type, "タイプ") ||
        !input_string_length(ST, 1, 511, dns, "DNS") || !input_ip_check_resolver(dns, "DNS") ||
        (!hosts.empty() && (!input_string_length(ST, 1, 255, hosts, "Hostsファイル") ||
                            !input_line_check(ST, hosts, "Hostsファイル"))) ||
        (!fb.empty() && (!input_string_length(ST, 1, 255, fb, "フォールバックMXホスト") ||
                         !input_line_check(ST, fb, "フォールバックMXホスト"))))
        return false;
    // Has to precede the copy into r.dns, otherwise the text would be stored as the browser sent
    // it.
    mg_lines_normalise(dns);
    snprintf(r.type, sizeof r.type, "%s", type.c_str());
    snprintf(r.dns, sizeof r.dns, "%s", dns.c_str());
    snprintf(r.hosts, sizeof r.hosts, "%s", hosts.c_str());
    snprintf(r.fallbackhost, sizeof r.fallbackhost, "%s", fb.c_str());
    return true;
}

void do_add()
{
    smtp_resolverconf_t r{}, old{};
    // The change is authorised only after the input has passed, and both come before any access to
    // the directory.
    if (!checks(false, r) || !mg_rules_change_ok(program, "add"))
        return;
    // Refuses a type that is already there, so that adding cannot take the place of editing.
    if (lookup(r.type, old)) {
        mg_error_output(ST, "そのタイプはすでに登録されています。");
        return;
    }
    if (zad_smtp_resolverconf_add(r.type, r.dns, r.hosts, r.fallbackhost) != ZAD_OK) {
        mg_rules_log(program, 10, r.type);
        mg_error_output(ST, "名前解決定義登録エラー。");
        return;
    }
    mg_rules_log(program, 0, r.type);
    mg_rules_show_list(program);
}

void do_edit()
{
    smtp_resolverconf_t r{};
    if (!checks(true, r) || !mg_rules_change_ok(program, "modify"))
        return;
    // Writes all fields from the form without reading the old entry first; a result other than
    // ZAD_OK is logged and reported as a failed change.
    if (zad_smtp_resolverconf_modify(r.type, r.dns, r.hosts, r.fallbackhost) != ZAD_OK) {
        mg_rules_log(program, 11, r.type);
        mg_error_output(ST, "名前解決定義変更エラー。");
        return;
    }
    mg_rules_log(program, 1, r.type);
    mg_rules_show_list(program);
}

// The null pointer stands where the ordered lists give their swap function: these definitions are
// unordered, so there is neither a swap nor a rewrite here. The entries go by position.
const mg_rules_program program = {
    T, ST, spec, false, "resolver", 160, "タイプの入力エラーです。", "", "名前解決定義削除エラー。", "",
    false, names, remove, nullptr, page_add, do_add, page_edit, do_edit,
};

} // namespace

int main() { return mg_rules_main(program); }
