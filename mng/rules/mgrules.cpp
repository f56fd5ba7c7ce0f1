/*
 * mgrules.cpp - the list, add and edit pages the SMTP rule programs share
 * and the start of their requests.  Writes to standard output.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgrules.h"

#include <cstdio>

namespace {

// Runs one request of a rule program and prints the HTML page that answers it. mg_rules_main fills
// the global mg_rq, then branches on the first form value: delete and swap are carried out here
// through the function pointers of mg_rules_program, while add and edit are handed to the program
// itself. Logging and the token check read mg_rq, so it must be filled before either is used. A
// delete or swap that succeeds goes on to the list page, one that fails ends in an error page.
const char *const home = "../03smtp/smtp_detail.html";
const char *const crumb = "SMTPサーバ";

std::string h(std::string_view s) { return mg_html(s); }

} // namespace

mg_rules_request mg_rq;

// The offset picks both the number and the wording. With log_base 120, offset 2 logs number 122
// with "delete", and offset 12 logs 132 with what[12 - 10], again "delete", in the error form.
// Offsets 3 to 9 would index past the three words, so callers must not pass them.
void mg_rules_log(const mg_rules_program &p, int offset, const std::string &name)
{
    static const char *const what[] = {"add", "modify", "delete"};
    const char *admin = mg_rq.admin.c_str();
    int num = p.log_base + offset;
    if (offset < 10)
        svclog_nr(&g_svclogh, 5, num, "smtp %s (%s) %s : %s", p.kind, name.c_str(), what[offset], admin);
    else if (offset < 13)
        svclog_nr(&g_svclogh, 5, num, "ZADERR smtp %sconf (%s) %s error : %s", p.kind, name.c_str(),
                  what[offset - 10], admin);
    else
        svclog_nr(&g_svclogh, 5, num, "ZADERR smtp %sconf (%s) search error : %s", p.kind,
                  name.c_str(), admin);
}

bool mg_rules_change_ok(const mg_rules_program &p, const char *what)
{
    std::string w = std::string("smtp ") + p.kind + " " + what;
    // The token is tested first, so a refused request never gets as far as the directory check.
    // The text built above, such as "smtp deliver delete", names the refused operation.
    return mg_service_token_ok(p.st, mg_rq.token, w.c_str()) && mg_service_dir_ok(p.st);
}

void mg_rules_show_list(const mg_rules_program &p)
{
    if (mg_service_dir_ok(p.st))
        mg_rules_list_page(p.t, p.names());
}

namespace {

void rules_delete(const mg_rules_program &p, const std::string &name)
{
    if (!mg_rules_change_ok(p, "delete"))
        return;
    if (!p.remove(name)) {
        mg_rules_log(p, 12, name);
        mg_error_output(p.st, p.delete_error);
        return;
    }
    mg_rules_log(p, 2, name);
    mg_rules_show_list(p);
}

void rules_shift(const mg_rules_program &p, const std::string &a, const std::string &b)
{
    if (!mg_rules_change_ok(p, "shift"))
        return;
    std::string failed;
    // A nonzero result does not always mean that nothing changed: mg_rules_swap returns 2 also
    // when the first rule was rewritten and the second was not. Both results are logged as a
    // modify error.
    if (p.swap(a, b, failed) != 0) {
        mg_rules_log(p, 11, p.shift_logs_first ? a : failed);
        mg_error_output(p.st, p.edit_error);
        return;
    }
    // Written directly because offset 3 has no word in mg_rules_log and this line carries two
    // names.
    svclog_nr(&g_svclogh, 5, p.log_base + 3, "smtp %s shift [%s] [%s] : %s", p.kind, a.c_str(),
              b.c_str(), mg_rq.admin.c_str());
    mg_rules_show_list(p);
}

} // namespace

int mg_rules_main(const mg_rules_program &p)
{
    mg_rules_request &rq = mg_rq;
    rq.admin = mg_service_admin();
    // On failure the reader has already produced its page, so only the flush remains and the exit
    // status is still 0.
    if (!mg_service_form(p.spec, p.st, p.output_on_read_failure, rq.data, rq.token)) {
        fflush(stdout);
        return 0;
    }
    svclog_init_nr(7, &g_svclogh, 0);
    if (!mg_sysadm_only(p.st)) {
        fflush(stdout);
        return 0;
    }
    // A reference into mg_rq.data, as are the names passed on below, so data must not be resized
    // while the action runs. v() does not check its index.
    const std::string &action = rq.v(0);
    if (action == "append") {
        p.add_page();
    } else if (action == "add") {
        p.add();
    } else if (action == p.t.edit_exec) {
        p.edit();
    } else if (action == "delete" || action == p.t.edit_action) {
        // Names the pages never post (over the record, control bytes) are
        // refused like an empty one.
        if (!mg_rules_name_ok(rq.v(1)))
            mg_error_output(p.st, p.bad_name);
        else if (action == "delete")
            rules_delete(p, rq.v(1));
        else
            p.edit_page(rq.v(1));
    } else if (action == "shift" && p.t.ordered) {
        // Empty names are tested before mg_rules_name_ok, which would refuse them too, so that a
        // missing name gets the bad_shift text and a malformed one gets bad_name.
        if (rq.v(1).empty() || rq.v(2).empty())
            mg_error_output(p.st, p.bad_shift);
        else if (!mg_rules_name_ok(rq.v(1)) || !mg_rules_name_ok(rq.v(2)))
            mg_error_output(p.st, p.bad_name);
        else
            rules_shift(p, rq.v(1), rq.v(2));
    } else {
        // Also reached by an empty or unknown action, and by "shift" when the list has no order.
        mg_rules_show_list(p);
    }
    fflush(stdout);
    return 0;
}

void mg_rules_list_page(const mg_rules_texts &t, const std::vector<std::string> &names)
{
    mg_page_head(t.list_title, t.list_title, crumb, home, t.list_title, t.list_help);
    mg_panel_open(t.list_title);
    printf("<TABLE BORDER=1 WIDTH=\"100%%\">\n<TR><TH COLSPAN=2>操作</TH><TH>%s</TH>", t.name_label);
    if (t.ordered)
        printf("<TH COLSPAN=2>入替</TH>");
    // The add row spans the whole table: two operation columns and the name make 3, the two swap
    // columns make 5.
    printf("</TR>\n<TR><TD COLSPAN=%d><INPUT TYPE=\"button\" VALUE=\"追加\" "
           "onClick=\"func2('append','')\"></TD></TR>\n", t.ordered ? 5 : 3);
    for (size_t i = 0; i < names.size(); i++) {
        // Each name is escaped twice over for different places: mg_js for the script strings in
        // the buttons, h for the visible cell.
        std::string js = mg_js(names[i]);
        printf("<TR><TD><INPUT TYPE=\"button\" VALUE=\"編集\" onClick=\"func2('%s','%s')\"></TD>"
               "<TD><INPUT TYPE=\"button\" VALUE=\"削除\" onClick=\"func1('%s')\"></TD><TD>%s</TD>",
               t.edit_action, js.c_str(), js.c_str(), h(names[i]).c_str());
        // Every row fills exactly two swap cells. With names A, B, C, row A gets down and a blank,
        // B gets up and down, C gets up and a blank. A single name has no neighbour and gets none.
        if (t.ordered && names.size() > 1) {
            if (i > 0)
                printf("<TD><INPUT TYPE=\"button\" VALUE=\"↑\" onClick=\"func3('%s','%s')\"></TD>",
                       mg_js(names[i - 1]).c_str(), js.c_str());
            if (i + 1 < names.size())
                printf("<TD><INPUT TYPE=\"button\" VALUE=\"↓\" onClick=\"func3('%s','%s')\"></TD>",
                       js.c_str(), mg_js(names[i + 1]).c_str());
            if (i == 0 || i + 1 == names.size())
                printf("<TD>　</TD>");
        }
        printf("</TR>\n");
    }
    printf("</TABLE>\n");
    mg_panel_close();
    // F1 and F3 post changes and carry the token. F2 only opens the add and edit pages, so it goes
    // without.
    std::string tok = mg_token_field();
    printf("<FORM NAME=\"F1\" METHOD=\"POST\" ACTION=\"%s\"><INPUT TYPE=\"hidden\" NAME=\"action\" "
           "VALUE=\"delete\"><INPUT TYPE=\"hidden\" NAME=\"%s\" VALUE=\"\">%s</FORM>\n",
           t.program, t.name_field, tok.c_str());
    printf("<FORM NAME=\"F2\" METHOD=\"POST\" ACTION=\"%s\"><INPUT TYPE=\"hidden\" NAME=\"action\" "
           "VALUE=\"\"><INPUT TYPE=\"hidden\" NAME=\"%s\" VALUE=\"\"></FORM>\n",
           t.program, t.name_field);
    if (t.ordered)
        printf("<FORM NAME=\"F3\" METHOD=\"POST\" ACTION=\"%s\"><INPUT TYPE=\"hidden\" NAME=\"action\" "
               "VALUE=\"shift\"><INPUT TYPE=\"hidden\" NAME=\"pattern1\" VALUE=\"\">"
               "<INPUT TYPE=\"hidden\" NAME=\"pattern2\" VALUE=\"\">%s</FORM>\n",
               t.program, tok.c_str());
    // The functions address hidden inputs by position: element 0 is the action, the names follow
    // from 1. Keep the input order of F1, F2 and F3 in step with these indexes.
    printf("<SCRIPT LANGUAGE=\"JavaScript\">\n<!--\n"
           "function func1(name) {\n"
           "  if (window.confirm('%s(' + name + ')を本当に削除してもよろしいでしょうか')) {\n"
           "    document.F1.elements[1].value = name; document.F1.submit();\n  }\n}\n"
           "function func2(act, name) {\n"
           "  document.F2.elements[0].value = act; document.F2.elements[1].value = name;\n"
           "  document.F2.submit();\n}\n",
           t.name_label);
    if (t.ordered)
        printf("function func3(a, b) {\n"
               "  document.F3.elements[1].value = a; document.F3.elements[2].value = b;\n"
               "  document.F3.submit();\n}\n");
    printf("//-->\n</SCRIPT>\n");
    mg_page_foot();
}

namespace {

// Returns finished markup, not plain text, so it must not be escaped again.
std::string sub_crumb(const mg_rules_texts &t, bool edit)
{
    return std::string("<A HREF=\"") + t.program + "?action=" + t.list_action + "\">" +
           t.list_title + "</A> &gt; " + (edit ? "編集" : "追加");
}

void sub_head(const mg_rules_texts &t, bool edit)
{
    mg_page_head(t.list_title, edit ? "編集" : "追加", crumb, home, sub_crumb(t, edit),
                 edit ? t.edit_help : t.add_help);
}

} // namespace

// Leaves the form, the panel and the table open; mg_rules_form_close ends them in the matching
// order.
void mg_smtp_form_open(const char *program, const char *title, const char *heading,
                       std::string_view crumb_page, const char *help, const char *action,
                       const char *box)
{
    mg_page_head(title, heading, crumb, home, crumb_page, help);
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\">\n<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"%s\">\n",
           program, action);
    mg_panel_open(box);
    printf("<TABLE>\n");
}

void mg_rules_form_open(const mg_rules_texts &t, bool edit, const char *action)
{
    mg_smtp_form_open(t.program, t.list_title, edit ? "編集" : "追加", sub_crumb(t, edit),
                      edit ? t.edit_help : t.add_help, action, edit ? t.edit_box : t.add_box);
}

void mg_rules_form_note()
{
    printf("<TR><TD COLSPAN=2>※<B>複数指定の場合『<FONT COLOR=\"red\">改行</FONT>』して登録して下さい。</B></TD></TR>\n");
}

void mg_rules_form_close(const char *submit_name)
{
    printf("</TABLE>\n");
    if (submit_name)
        printf("<INPUT TYPE=\"submit\" NAME=\"%s\" VALUE=\"設定\">\n", submit_name);
    else
        printf("<INPUT TYPE=\"submit\" VALUE=\"設定\">\n");
    mg_panel_close();
    // The token field is printed before the closing tag so that it is posted with the form.
    printf("%s\n</FORM>\n", mg_token_field().c_str());
    mg_page_foot();
}

void mg_rules_head_only(const mg_rules_texts &t, bool edit)
{
    sub_head(t, edit);
    mg_page_foot();
}

bool mg_rules_name_ok(std::string_view name)
{
    if (name.empty() || name.size() > 255)
        return false;
    // The unsigned type matters: as signed char, the high bytes of Japanese text would be negative
    // and fail the test against 0x20. Refusing control bytes also keeps a line feed out of names,
    // where it separates name and number in the stored key.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

std::string mg_rules_plain(const char *key)
{
    std::string_view k = key;
    // "abc\n12" gives "abc". Without a line feed find returns npos and substr keeps the whole key.
    return std::string(k.substr(0, k.find('\n')));
}
