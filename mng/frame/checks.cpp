/*
 * checks.cpp - the input checks console programs run on decoded form values
 * before they change anything; a failed check prints the program's error
 * page naming the field, and the caller ends with status 0.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgframe.h"

#include <cstdio>
#include <cstring>

// Lengths count bytes, not characters, so a two-byte EUC-JP character counts twice. Both bounds
// are inclusive.
bool input_string_length_users(const mg_err_style &st, size_t min, size_t max,
                               std::string_view value, std::string_view label)
{
    if (value.size() < min) {
        mg_error_checkout(st, label, "が短すぎます。");
        return false;
    }
    if (value.size() > max) {
        mg_error_checkout(st, label, "が長すぎます。");
        return false;
    }
    return true;
}

bool input_check_limit(const mg_err_style &st, long min, long max, std::string_view value,
                       std::string_view label)
{
    long v = 0;
    // The cap of 11 characters bounds the sum below at 99999999999, which a 64-bit long holds.
    // Leading zeros count towards it, and a longer value is given up at its first character.
    bool ok = value.size() <= 11;
    for (char c : value) {
        if (c < '0' || c > '9' || !ok) {
            ok = false;
            break;
        }
        v = v * 10 + (c - '0');
    }
    // An empty value arrives here with v still 0, so it passes only when min..max includes 0; with
    // min 1 it is refused.
    if (ok && v >= min && v <= max)
        return true;
    mg_error_checkout(st, label, "の入力エラーです。");
    return false;
}

bool input_ascii_check(const mg_err_style &st, std::string_view value, std::string_view label)
{
    // TAB and DEL are refused too, and so is every byte of a two-byte EUC-JP character, all of
    // them being above 0x7E.
    for (unsigned char c : value)
        if (c != '\n' && c != '\r' && (c < 0x20 || c > 0x7E)) {
            mg_error_checkout(st, label, "の入力文字エラーです。");
            return false;
        }
    return true;
}

namespace {

/* Four dot-separated parts of decimal digits, each 0..255; the first
 * three may be empty (0), the last not. */
bool ip_group(std::string_view g)
{
    size_t part = 0, digits = 0;
    unsigned value = 0;
    // i runs one step past the end so that the end of the text closes the last part just as a dot
    // closes the others.
    for (size_t i = 0; i <= g.size(); i++) {
        if (i == g.size() || g[i] == '.') {
            // The fourth part must close at the end of the text and hold a digit: "1.2.3.4." fails
            // the first test, "1.2.3." the second.
            if (part == 3 && (i != g.size() || digits == 0))
                return false;
            part++;
            digits = 0;
            value = 0;
            continue;
        }
        if (g[i] < '0' || g[i] > '9' || ++digits > 3)
            return false;
        value = value * 10 + (unsigned)(g[i] - '0');
        if (value > 255)
            return false;
    }
    // Too few parts end here: "1.2.3" closes three and is refused, while "...5" closes four and
    // passes.
    return part == 4;
}

bool ip_line(std::string_view line, bool mask_allowed)
{
    size_t slash = line.find('/');
    if (slash == std::string_view::npos)
        return ip_group(line);
    // A second slash lands in the mask group and fails there as a non-digit. A prefix length such
    // as "/24" fails as well, being one part instead of four.
    return mask_allowed && ip_group(line.substr(0, slash)) && ip_group(line.substr(slash + 1));
}

} // namespace

void error_ip_check(std::string_view label, std::string_view reason, std::string_view line)
{
    printf("content-type: text/html; charset=euc-jp\n\n<html><head><title>サブメニュー</title></head>\n"
           "<body bgcolor=\"#FFFFFF\">\n<br>\n<br>\n<font size=\"5\"><b>\nエラー：");
    fwrite(label.data(), 1, label.size(), stdout);
    fwrite(reason.data(), 1, reason.size(), stdout);
    // Only line is escaped; label and reason go out as given, so callers pass fixed texts. Callers
    // may cut line in the middle of a character, and mg_html turns the broken byte into "?".
    printf("\n<br>エラー個所：%s\n</b></font>\n</body></html>\n", mg_html(line).c_str());
    fflush(stdout);
}

bool input_ip_check(std::string_view list, std::string_view label, size_t list_max, size_t line_max)
{
    const char *reason = "の入力エラーです。";
    if (list.size() > list_max) {
        error_ip_check(label, reason, list.substr(0, line_max));
        return false;
    }
    std::string text;
    // An LF is kept only after other text, so "a\r\n\r\nb\r\n" becomes "a\nb\n" and the step below
    // drops the last LF. This works on a copy: the caller's list stays unnormalised.
    for (char c : list)
        if (c != '\r' && !(c == '\n' && (text.empty() || text.back() == '\n')))
            text += c;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    size_t pos = 0;
    // An empty text still makes one pass, and its empty line fails ip_line. A list without any
    // address is therefore refused.
    while (pos <= text.size()) {
        size_t lf = text.find('\n', pos);
        std::string_view line = std::string_view(text).substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        if (line.size() > line_max || !ip_line(line, true)) {
            error_ip_check(label, reason, line.substr(0, line_max));
            return false;
        }
        if (lf == std::string::npos)
            break;
        pos = lf + 1;
    }
    return true;
}

bool input_ip_check_resolver(std::string_view list, std::string_view label)
{
    const char *reason = "の入力エラーです。";
    if (list.size() > 511) {
        error_ip_check(label, reason, list.substr(0, 511));
        return false;
    }
    size_t pos = 0;
    for (;;) {
        size_t cr = list.find('\r', pos);
        std::string_view line = list.substr(pos, cr == std::string_view::npos ? std::string_view::npos : cr - pos);
        if (!ip_line(line, false)) {
            error_ip_check(label, reason, line);
            return false;
        }
        if (cr == std::string_view::npos)
            return true;
        pos = cr + 1;
        if (pos < list.size() && list[pos] == '\n')
            pos++;
    }
}

bool mail_adress_check(std::string_view address, bool filter_form)
{
    if (address.size() <= (filter_form ? 511u : 255u) && address.find('@') != std::string_view::npos)
        return true;
    printf("%s\n\n<html><head><title>サブメニュー</title></head>\n<body bgcolor=\"#FFFFFF\">\n"
           "<br>\n<br>\n<font size=\"5\"><b>\n%s\n<br>\n</b></font>\n</body></html>\n",
           filter_form ? "content-type: text/html" : "content-type: text/html; charset=euc-jp",
           filter_form ? "転送メールアドレスの形式エラーです。" : "メールアドレスの形式エラーです。");
    fflush(stdout);
    return false;
}

void fix_newline(const char *text, char *out, size_t size)
{
    if (text == nullptr || size == 0)
        return;
    while (*text == '\r' || *text == '\n')
        text++;
    size_t n = 0;
    // One byte stays reserved for the NUL. With size 4, "ab\r\ncd" stops after "ab" and LF, and
    // the trailing LF is then dropped, leaving "ab".
    while (*text && n + 1 < size) {
        if (*text == '\r' || *text == '\n') {
            while (*text == '\r' || *text == '\n')
                text++;
            out[n++] = '\n';
            continue;
        }
        out[n++] = *text++;
    }
    if (n > 0 && out[n - 1] == '\n')
        n--;
    out[n] = '\0';
}

bool mg_fix_newline(std::string_view text, size_t size, std::string &out)
{
    std::string in(text);
    std::string buf(size + 1, '\0');
    fix_newline(in.c_str(), buf.data(), size + 1);
    out.assign(buf.c_str());
    // Whatever was cut is still in the text: the normal form of it is longer.
    std::string whole(in.size() + 1, '\0');
    // Normalising never lengthens a text, so this second buffer takes it uncut. For "ab\r\ncd" and
    // size 3, out is "ab" but whole has 5 bytes, hence false.
    fix_newline(in.c_str(), whole.data(), whole.size());
    return strlen(whole.c_str()) <= size;
}

bool mg_host_name_ok(std::string_view name)
{
    if (name.empty() || name.size() > 255)
        return false;
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            // An empty label means a leading dot or two in a row; a trailing dot is caught by the
            // final return.
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-'))
            return false;
        label++;
    }
    return label > 0;
}

bool mg_host_lines_ok(std::string_view list)
{
    size_t pos = 0;
    for (;;) {
        size_t lf = list.find('\n', pos);
        // An empty line is an empty name and fails, so an empty list or one ending in LF is
        // refused, as is a CR left before an LF.
        if (!mg_host_name_ok(list.substr(pos, lf == std::string_view::npos ? lf : lf - pos)))
            return false;
        if (lf == std::string_view::npos)
            return true;
        pos = lf + 1;
    }
}

bool mg_alias_name_ok(std::string_view name)
{
    if (name.empty() || name.size() > 31)
        return false;
    // Both refusal codes of the user-name rule, 1 and 2, become false here.
    return mg_user_name_rule(name) == 0;
}
