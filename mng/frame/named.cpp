/*
 * named.cpp - the named form family of the console (console-domains,
 * console-lists, console-aliases): FORM items read from the request, their
 * mapping onto a program's fields, and the error block and foot those
 * programs print (err_head, print_err, foot).  Writes to standard output
 * and to the log of channel 7.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgframe.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

// Turns request text into named values and prints the error parts of a page. mg_getform_named
// splits the text into items, and mg_setform then copies the listed ones into the program's
// strings. A failed read is logged and shown through print_err before -1 is returned. The two
// flags here are shared by the whole process: they record that the HTTP header or the foot has
// gone out, so neither is sent twice by the functions that test them.
bool g_head_ok = false;
bool g_foot_ok = false;

// The values are positional and must follow the member order of mg_named_msgs; the two closing
// flags are opposite in the two tables.
const mg_named_msgs mg_named_domains = {875, 876, 877, 878, 879, 880, 881, 882, false, true};
const mg_named_msgs mg_named_lists = {747, 748, 749, 751, 752, 754, 755, 756, true, false};

namespace {

void logf(const mg_named_msgs &m, int num, const char *text)
{
    // text goes through %s, so a percent sign in it is printed and not read as a conversion.
    if (m.audit_suffix)
        svclog_nr(&g_svclogh, 5, num, "%s: %s", text, mg_audit_name().c_str());
    else
        svclog_nr(&g_svclogh, 5, num, "%s", text);
}

} // namespace

int mg_getform_named(const mg_named_msgs &m, std::vector<FORM> &items, unsigned max)
{
    items.clear();
    std::string text;
    switch (mg_read_request(text, 0)) {
    case mg_read_ok:
        break;
    case mg_read_no_method:
        // mg_read_no_method covers both an unset variable and a method other than GET or POST;
        // only the unset one is an error here.
        if (getenv("REQUEST_METHOD") != nullptr)
            return 0;   // another method reads as an empty form
        logf(m, m.no_method, "getenv(REQUEST_METHOD) failed(No such file or directory)");
        print_err("REQUEST_METHODを取得できません", m.in_form);
        return -1;
    case mg_read_no_query:
        logf(m, m.no_query, "getenv(QUERY_STRING) failed(No such file or directory)");
        print_err("QUERY_STRINGを取得できません", m.in_form);
        return -1;
    default:
        logf(m, m.short_body, "fread failed(Success)");
        print_err("フォームデータを取得できません", m.in_form);
        return -1;
    }
    size_t pos = 0;
    while (pos < text.size() && items.size() < max) {
        size_t amp = text.find('&', pos);
        std::string piece = text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        // An empty piece ends the reading: a=1&&b=2 yields only a.
        if (piece.empty())
            break;
        pos = amp == std::string::npos ? text.size() : amp + 1;
        // Splitting comes before decoding, so an encoded & or = stays inside its name or value.
        // For "a=" the value stays empty, and mg_setform skips the item.
        size_t eq = piece.find('=');
        FORM f;
        f.name = piece.substr(0, eq);
        mg_decode(f.name);
        if (eq != std::string::npos && eq + 1 < piece.size()) {
            f.value = piece.substr(eq + 1);
            mg_decode(f.value);
            f.has_value = true;
        }
        items.push_back(std::move(f));
    }
    if (items.size() >= max)
        svclog_nr(&g_svclogh, 5, m.max_over, "CGI form max (%u) over", max);
    return 0;
}

// Names match without regard to case, and a later item overwrites an earlier one. A target whose
// item is missing or empty keeps what it held before the call.
int mg_setform(const std::vector<FORM> &items, const std::vector<mg_named_field> &fields,
               std::string *domain)
{
    for (const auto &f : items) {
        if (f.name.empty() || !f.has_value || f.value.empty())
            continue;
        for (const auto &fl : fields)
            if (strcasecmp(f.name.c_str(), fl.name) == 0)
                *fl.target = f.value;
    }
    // Applied after the form, so ZAD_DOMAIN wins even when domain is also the target of a field.
    std::string zd = mg_zad_domain();
    if (domain && !zd.empty())
        *domain = zd;
    return 0;
}

void err_head()
{
    if (g_head_ok)
        return;
    g_head_ok = true;
    printf("Content-Type: text/html; charset=euc-jp\r\n\r\n<HTML><HEAD>\n<TITLE>エラー通知</TITLE>\n"
           "</HEAD>\n<BODY>\n<H4 ALIGN=\"center\">エラー通知</H4>\n<HR>\n\n<CENTER>\n\n");
}

// msg is written unescaped, so request values need mg_html first. The page is left open for foot()
// to close.
void print_err(std::string_view msg, bool in_form)
{
    err_head();
    if (in_form)
        printf("<FORM TARGET=\"main\">\n");
    printf("<TABLE BGCOLOR=\"#CCCCCC\" BORDER=1 WIDTH=400 CELLSPACING=1 CELLPADDING=1>\n"
           "<TR BGCOLOR=\"#000080\"><TD><FONT COLOR=\"#FFFFFF\">■ <B>エラー通知</B></FONT></TD></TR>\n"
           "<TR><TD><TABLE WIDTH=\"100%%\"><TR><TD ALIGN=\"center\"><BR>");
    fwrite(msg.data(), 1, msg.size(), stdout);
    printf("<BR><BR>\n<INPUT TYPE=\"button\" VALUE=\"戻る\" onClick=\"history.back()\">"
           "</TD></TR></TABLE></TD></TR>\n</TABLE>\n");
    if (in_form)
        printf("</FORM>\n");
}

void foot()
{
    if (g_foot_ok)
        return;
    g_foot_ok = true;
    mg_page_foot();
}

size_t xstrlen(const char *s) { return s ? strlen(s) : 0; }

// size is the whole of dst, terminator included: with size 4, "abcdef" becomes "abc". The two
// areas must not overlap.
void sncpy(char *dst, const char *src, size_t size)
{
    if (size == 0)
        return;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// size is the whole buffer, not the room left. With size 8, "abc" plus "defghij" gives "abcdefg".
// A full or unterminated buffer is left as it is.
void sncat(char *buf, const char *src, size_t size)
{
    size_t have = strnlen(buf, size);
    if (have + 1 >= size)
        return;
    sncpy(buf + have, src, size - have);
}


void mg_named_head(std::string_view title, std::string_view crumb, std::string_view links)
{
    // If err_head has already sent the header, only the HTML below is printed. The CENTER element
    // it opens is closed by mg_page_foot.
    if (!g_head_ok) {
        g_head_ok = true;
        printf("content-type: text/html; charset=euc-jp\n\n");
    }
    printf("<HTML><HEAD><TITLE>%.*s</TITLE></HEAD>\n<BODY BGCOLOR=\"#FFFFFF\">\n"
           "<H4 ALIGN=\"center\">%.*s</H4>\n<HR>\n<TABLE WIDTH=\"100%%\"><TR><TD ALIGN=\"left\">",
           (int)title.size(), title.data(), (int)title.size(), title.data());
    fwrite(crumb.data(), 1, crumb.size(), stdout);
    printf("</TD>\n<TD ALIGN=\"right\">");
    fwrite(links.data(), 1, links.size(), stdout);
    printf("</TD></TR></TABLE>\n<CENTER>\n");
}
