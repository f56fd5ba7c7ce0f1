/*
 * text.cpp - DN and filter building with escaping, and the EUC-JP / UTF-8
 * conversion of directory text (convert and its C++ forms).
 */
#include "zad_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>

std::string zad_dn_escape(std::string_view v)
{
    std::string out;
    out.reserve(v.size() + 8);
    for (size_t i = 0; i < v.size(); i++) {
        char c = v[i];
        // Must come before the strchr test, which would also match a NUL, as the terminator of its
        // search string.
        if (c == '\0') {
            out += "\\00";
            continue;
        }
        bool special = strchr(",+\"\\<>;", c) != nullptr;
        // A '#' or space needs escaping only at the start, and a space also at the end; inner ones
        // stay as they are.
        bool leading = i == 0 && (c == '#' || c == ' ');
        bool trailing = i + 1 == v.size() && c == ' ';
        if (special || leading || trailing)
            out += '\\';
        out += c;
    }
    return out;
}

// Writes the characters with a meaning in search filters as a backslash and two hex digits, so
// "a*(b)" becomes "a\2a\28b\29" and matches literally.
std::string zad_filter_escape(std::string_view v)
{
    std::string out;
    out.reserve(v.size() + 8);
    for (char c : v) {
        switch (c) {
        case '*': out += "\\2a"; break;
        case '(': out += "\\28"; break;
        case ')': out += "\\29"; break;
        case '\\': out += "\\5c"; break;
        case '\0': out += "\\00"; break;
        default: out += c;
        }
    }
    return out;
}

/* Fills each "%s" of tmpl with the next value, escaped by esc; once the
 * values run out, further "%s" take rest as it is. */
template <class Esc>
static std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> values,
                        Esc esc, std::string_view rest)
{
    std::string out;
    auto it = values.begin();
    for (size_t i = 0; i < tmpl.size(); i++) {
        if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's') {
            // Inserted text is not scanned again, so a "%s" inside a value stays literal. Values
            // beyond the last "%s" are ignored.
            out += it != values.end() ? esc(*it++) : std::string(rest);
            i++;
        } else {
            out += tmpl[i];
        }
    }
    return out;
}

std::string zad_dn(std::string_view tmpl, std::initializer_list<std::string_view> names)
{
    // base_dn is already a complete DN and goes in unescaped, since its commas separate parts.
    // With base_dn "dc=x", "cn=%s,%s" and the name "a,b" give "cn=a\,b,dc=x".
    return fill(tmpl, names, zad_dn_escape, base_dn);
}

std::string zad_filter(std::string_view tmpl, std::initializer_list<std::string_view> values)
{
    return fill(tmpl, values, zad_filter_escape, "");
}

namespace {

enum class conv_status { ok, no_converter, invalid, incomplete };

// Closes the descriptor on every return path of convert_text. A copy would close it a second time,
// so keep one owner.
struct iconv_owner {
    iconv_t cd;
    explicit iconv_owner(const char *to, const char *from) : cd(iconv_open(to, from)) {}
    ~iconv_owner()
    {
        if (cd != (iconv_t)-1)
            iconv_close(cd);
    }
};

/* Converts src; out holds what was converted before a fault. */
conv_status convert_text(std::string_view src, const char *from, const char *to, std::string &out)
{
    iconv_owner conv(to, from);
    if (conv.cd == (iconv_t)-1)
        return conv_status::no_converter;
    char *ip = const_cast<char *>(src.data());
    size_t il = src.size();
    char buf[1024];
    bool flushing = false;
    // Each pass yields at most 1024 bytes. iconv advances ip and il, so after E2BIG the next pass
    // resumes where the last one stopped.
    for (;;) {
        char *op = buf;
        size_t ol = sizeof buf;
        // Once the input is used up, a call without input writes any closing shift sequence that a
        // stateful target set needs.
        size_t r = flushing ? iconv(conv.cd, nullptr, nullptr, &op, &ol)
                            : iconv(conv.cd, &ip, &il, &op, &ol);
        // Append before looking at r, because a failing call may have converted part of the text.
        out.append(buf, op - buf);
        if (r == (size_t)-1) {
            if (errno == E2BIG)
                continue;
            return errno == EINVAL ? conv_status::incomplete : conv_status::invalid;
        }
        if (flushing)
            return conv_status::ok;
        flushing = true;
    }
}

} // namespace

extern "C" void convert(char *str, char *srcset, char *dstset, char *buf)
{
    std::string out;
    std::string_view src(str);
    switch (convert_text(src, srcset, dstset, out)) {
    case conv_status::no_converter:
        fputs("Do not Convert!!\n", stdout);
        out.clear();
        break;
    case conv_status::invalid:
        // "ERROR!! 入力に無効なマルチバイト文字列がある" in EUC-JP
        fputs("ERROR!! \xc6\xfe\xce\xcf\xa4\xcb\xcc\xb5\xb8\xfa\xa4\xca\xa5\xde\xa5\xeb\xa5\xc1"
              "\xa5\xd0\xa5\xa4\xa5\xc8\xca\xb8\xbb\xfa\xce\xf3\xa4\xac\xa4\xa2\xa4\xeb\n",
              stdout);
        break;
    case conv_status::incomplete:
        // "ERROR!! 入力に不完全なマルチバイト文字列がある" in EUC-JP
        fputs("ERROR!! \xc6\xfe\xce\xcf\xa4\xcb\xc9\xd4\xb4\xb0\xc1\xb4\xa4\xca\xa5\xde\xa5\xeb"
              "\xa5\xc1\xa5\xd0\xa5\xa4\xa5\xc8\xca\xb8\xbb\xfa\xce\xf3\xa4\xac\xa4\xa2\xa4\xeb\n",
              stdout);
        break;
    case conv_status::ok:
        break;
    }
    // The caller's buffer holds four times the input; never write past it.
    size_t room = src.size() * 4;
    // For a 3-byte input at most 12 bytes are copied and the NUL follows, so buf needs 13. After a
    // fault the part converted so far is still handed over.
    size_t n = std::min(out.size(), room);
    memcpy(buf, out.data(), n);
    buf[n] = '\0';
}

std::string zad_to_dir(std::string_view euc)
{
    std::string out;
    // The status is dropped: on a fault the caller gets the text converted up to that point, or an
    // empty string if there is no converter.
    convert_text(euc, "EUC-JP-MS", "UTF8", out);
    return out;
}

std::string zad_from_dir(std::string_view utf8)
{
    std::string out;
    convert_text(utf8, "UTF8", "EUC-JP-MS", out);
    return out;
}
