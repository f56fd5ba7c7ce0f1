/*
 * page.cpp - what console pages share: the error pages of every program
 * (error_output, error_checkout, err), escaping of shown values for HTML,
 * JavaScript and URLs, and the EUC-JP check of form values.  Writes to
 * standard output only.
 *
 * The texts below are kept as UTF-8; the build converts this file to
 * EUC-JP (iconv "EUC-JP-MS") before compiling it.
 */
#include "mgframe.h"

#include <cerrno>
#include <cstdio>
#include <iconv.h>

// Prints complete error pages and the building blocks of ordinary ones, and converts raw values
// for the place they are shown in. The error pages send their own header and end the document, so
// they must be the first and only output. An ordinary page runs from mg_page_head through panels,
// opened and closed in pairs, to mg_page_foot. mg_html and mg_js share one walker that steps by
// whole EUC-JP characters, and mg_euc_whole uses the same character test to accept or refuse a
// value.
svclog_hdl_t g_svclogh;

// The first member decides whether the header names the charset; the others are the title,
// background colour and font size used by error_page.
const mg_err_style mg_style_users = {false, "エラー", "#FFFFFF", 5};
const mg_err_style mg_style_bulk = {true, "サブメニュー", "#CCFFFF", 5};
const mg_err_style mg_style_submenu = {true, "サブメニュー", "#FFFFFF", 5};

const char *const mg_text_ldap_down =
    "LDAPサーバとの通信に失敗しました。サーバの状態を確認して下さい。";
const char *const mg_text_bad_token =
    "この操作は受け付けられません。ページを開き直してから、もう一度実行して下さい。";

namespace {

void put(std::string_view s) { fwrite(s.data(), 1, s.size(), stdout); }

// line goes out as HTML without escaping, which lets mg_error_plain append a line break. Callers
// must escape shown values themselves.
void error_page(const mg_err_style &st, const char *bgcolor, int font_size,
                std::string_view line)
{
    printf("%s\n\n", st.charset ? "content-type: text/html; charset=euc-jp" : "content-type: text/html");
    printf("<html><head><title>%s</title></head>\n", st.title);
    printf("<body bgcolor=\"%s\">\n<br>\n<br>\n<font size=\"%d\"><b>\n", bgcolor, font_size);
    put(line);
    printf("\n</b></font>\n</body></html>\n");
    fflush(stdout);
}

/* Length of the EUC-JP character at s[i], 0 when the bytes there start
 * none that is whole and shown (control bytes other than TAB, LF, CR). */
size_t euc_char(std::string_view s, size_t i)
{
    // Bytes past the end read as 0, which no range below accepts, so a character cut off at the
    // end counts as broken and nothing is read out of bounds.
    auto b = [&](size_t k) { return k < s.size() ? (unsigned char)s[k] : 0u; };
    unsigned c = b(i);
    auto full = [](unsigned x) { return x >= 0xA1 && x <= 0xFE; };
    if (c < 0x80)
        return (c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    if (full(c))
        return full(b(i + 1)) ? 2 : 0;
    // 0x8E introduces a two-byte half-width katakana, whose second byte has a narrower range than
    // other trail bytes.
    if (c == 0x8E)
        return b(i + 1) >= 0xA1 && b(i + 1) <= 0xDF ? 2 : 0;
    // 0x8F introduces a three-byte character of the supplementary kanji set.
    if (c == 0x8F)
        return full(b(i + 1)) && full(b(i + 2)) ? 3 : 0;
    return 0;
}

// The ascii callback sees single-byte characters only; longer ones are copied whole. A broken byte
// becomes '?' and the walk moves on by one, so a stray 0xA4 before '<' cannot swallow it: the '<'
// is still handed to ascii.
template <class Ascii>
std::string escape(std::string_view s, Ascii ascii)
{
    std::string out;
    out.reserve(s.size() + 16);
    for (size_t i = 0; i < s.size();) {
        size_t n = euc_char(s, i);
        if (n == 0) {
            out += '?';
            i++;
        } else if (n == 1) {
            ascii(out, s[i]);
            i++;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

} // namespace

void mg_error_output(const mg_err_style &st, std::string_view msg)
{
    error_page(st, st.bgcolor, st.font_size, "エラー：" + std::string(msg));
}

// Only the title and the charset choice come from st; the colour and size are fixed, unlike in
// mg_error_output.
void mg_error_checkout(const mg_err_style &st, std::string_view label, std::string_view reason)
{
    error_page(st, "#FFFFFF", 5, "エラー：" + std::string(label) + std::string(reason));
}

void mg_error_plain(std::string_view msg)
{
    error_page(mg_style_submenu, "#FFFFFF", 5, std::string(msg) + "<br>");
}

// Sends the header without looking at g_head_ok, so it has to come before any other output. The
// arguments are written as HTML, unescaped, and home is used for two links.
void mg_page_head(std::string_view title, std::string_view heading, std::string_view crumb,
                  std::string_view home, std::string_view page, std::string_view help)
{
    printf("content-type: text/html; charset=euc-jp\n\n");
    printf("<HTML><HEAD><TITLE>");
    put(title);
    printf("</TITLE></HEAD>\n<BODY BGCOLOR=\"#FFFFFF\">\n<H4 ALIGN=\"center\">");
    put(heading);
    printf("</H4>\n<HR>\n<TABLE WIDTH=\"100%%\"><TR><TD ALIGN=\"left\"><A HREF=\"");
    put(home);
    printf("\">");
    put(crumb);
    printf("</A> &gt; ");
    put(page);
    printf("</TD>\n<TD ALIGN=\"right\"><A HREF=\"");
    put(home);
    printf("\">[戻る]</A> <A HREF=\"");
    put(help);
    printf("\" TARGET=\"help\">[ヘルプ]</A></TD></TR></TABLE>\n<CENTER>\n");
}

// Closes the CENTER element that the page heads leave open. It has no guard against a second call;
// foot() adds one.
void mg_page_foot()
{
    printf("</CENTER>\n<HR>\n<IMG SRC=\"/images/valmora.gif\" ALT=\"valmora\"> valmora mail "
           "管理コンソール\n</BODY>\n</HTML>\n");
    fflush(stdout);
}

// Leaves a table cell open for the content, so mg_panel_close must follow.
void mg_panel_open(std::string_view title)
{
    printf("<TABLE BGCOLOR=\"#CCCCCC\" BORDER=1 WIDTH=500 CELLSPACING=1 CELLPADDING=1>\n"
           "<TR BGCOLOR=\"#000080\"><TD><FONT COLOR=\"#FFFFFF\">■ <B>");
    put(title);
    printf("</B></FONT></TD></TR>\n<TR><TD>\n");
}

// Only value is escaped; name must already be fit for an attribute.
void mg_hidden(const char *name, std::string_view value)
{
    printf("<INPUT TYPE=\"hidden\" NAME=\"%s\" VALUE=\"%s\">\n", name, mg_html(value).c_str());
}

void mg_panel_close() { printf("</TD></TR></TABLE>\n"); }

// text is the printf format itself: it needs exactly one %s for the name, and a literal percent
// sign must be doubled.
void mg_result_panel(const char *text, std::string_view name)
{
    mg_panel_open("操作結果通知");
    printf(text, mg_html(name).c_str());
    printf("\n");
    mg_panel_close();
    printf("<BR>\n");
}

void mg_err(bool charset)
{
    printf("%s\n\n", charset ? "Content-type: text/html; charset=euc-jp" : "Content-type: text/html");
    printf("<html><center>\nError Occured.<br>- Type 0 : Unknown Error -\n</center></html>\n");
    fflush(stdout);
}

// Both kinds of quote are replaced, so the result fits an attribute quoted either way.
std::string mg_html(std::string_view s)
{
    return escape(s, [](std::string &out, char c) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    });
}

std::string mg_js(std::string_view s)
{
    // The escapes have a fixed width of two hex digits, so a digit that follows is not drawn in: a
    // single quote becomes \x27 and a line feed \x0a. With '<' replaced too, a value cannot close
    // the script element around it.
    return escape(s, [](std::string &out, char c) {
        unsigned char u = (unsigned char)c;
        if (u < 0x20 || c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&') {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", u);
            out += b;
        } else {
            out += c;
        }
    });
}

std::string mg_url(std::string_view s)
{
    std::string out;
    // Works on bytes, not characters. The unsigned type keeps 0xA4 from being sign-extended, so it
    // gives %A4, which with its terminator just fills b. A space becomes %20, not '+'.
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_') {
            out += (char)c;
        } else {
            char b[4];
            snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

// Unlike mg_url this encodes letters and digits too: "a1" becomes %61%31. mg_decode reverses both.
std::string convhex(std::string_view s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%%%02X", c);
        out += b;
    }
    return out;
}

bool mg_euc_whole(std::string_view s)
{
    // iconv passes C1 bytes (a Shift_JIS lead byte among them) as they are.
    for (size_t i = 0; i < s.size();) {
        size_t n = euc_char(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    // The byte pattern alone does not prove that a character exists, so a trial conversion
    // follows. If the converter cannot be opened, the value is refused.
    iconv_t cd = iconv_open("UTF-8", "EUC-JP-MS");
    if (cd == (iconv_t)-1)
        return false;
    char *ip = const_cast<char *>(s.data());
    size_t il = s.size();
    char buf[1024];
    bool ok = true;
    // The converted text is thrown away. E2BIG only means that buf is full, so the loop goes on
    // from where ip stopped; any other error marks the value as bad. An empty string skips the
    // loop.
    while (il > 0) {
        char *op = buf;
        size_t ol = sizeof buf;
        if (iconv(cd, &ip, &il, &op, &ol) == (size_t)-1 && errno != E2BIG) {
            ok = false;
            break;
        }
    }
    char *op = buf;
    size_t ol = sizeof buf;
    // A call without input flushes what the converter still holds back, and an error there counts
    // as well.
    if (ok && iconv(cd, nullptr, nullptr, &op, &ol) == (size_t)-1)
        ok = false;
    iconv_close(cd);
    return ok;
}
