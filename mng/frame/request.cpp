/*
 * request.cpp - the request of a console program: the text cgi-runnerd
 * hands over (QUERY_STRING of a GET, the body of a POST on standard input),
 * URL decoding and the positional form reader of DATA records.  Reads the
 * environment and standard input; writes nothing.
 */
#include "b64codec.h"
#include "mgframe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

/* Decimal CONTENT_LENGTH: false for anything but digits or an absurd size. */
bool content_length(size_t &n)
{
    const char *cl = getenv("CONTENT_LENGTH");
    // Twelve digits at most keep the sum below from wrapping in a 64-bit size_t. Signs and blanks
    // are refused by the digit test.
    if (cl == nullptr || *cl == '\0' || strlen(cl) > 12)
        return false;
    n = 0;
    for (const char *p = cl; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + (size_t)(*p - '0');
    }
    return true;
}

} // namespace

// limit counts a terminator, as a buffer size would: 256 admits 255 bytes, and 0 means no limit. A
// failure leaves text empty. The body of a POST is consumed from standard input, so it can be read
// only once.
mg_read_result mg_read_request(std::string &text, size_t limit)
{
    text.clear();
    const char *method = getenv("REQUEST_METHOD");
    if (method == nullptr)
        return mg_read_no_method;
    if (strcmp(method, "GET") == 0) {
        const char *q = getenv("QUERY_STRING");
        if (q == nullptr)
            return mg_read_no_query;
        if (limit && strlen(q) + 1 > limit)
            return mg_read_too_long;
        text = q;
        return mg_read_ok;
    }
    if (strcmp(method, "POST") != 0)
        return mg_read_no_method;
    size_t n;
    if (!content_length(n))
        return mg_read_short_body;
    if (limit && n + 1 > limit)
        return mg_read_too_long;
    // A pipe hands a large body over in pieces: read until the length is
    // reached or the input ends.
    text.resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(0, text.data() + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    // The string was sized in advance, so a short body would carry trailing zero bytes; it is
    // dropped whole.
    if (got < n) {
        text.clear();
        return mg_read_short_body;
    }
    return mg_read_ok;
}

// Decodes in place, since the write position never passes the read position: "a%41+b" becomes "aA
// b". A decoded character is not looked at again, so %2B stays a plus sign. Incomplete or non-hex
// escapes are kept as they are.
void mg_decode(std::string &s)
{
    size_t w = 0;
    for (size_t r = 0; r < s.size(); r++) {
        char c = s[r];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && r + 2 < s.size() && b64codec::hex_value(s[r + 1]) >= 0 &&
                   b64codec::hex_value(s[r + 2]) >= 0) {
            c = (char)(b64codec::hex_value(s[r + 1]) * 16 + b64codec::hex_value(s[r + 2]));
            r += 2;
        }
        s[w++] = c;
    }
    s.resize(w);
}

// data always ends up with spec.records entries, the unfilled ones at their defaults. token is
// left alone if no mgtoken arrives.
mg_read_result mg_split_form(const mg_form_spec &spec, std::string text, std::vector<DATA> &data,
                             std::string *token)
{
    data.assign(spec.records, DATA{});
    size_t pairs = 0;
    for (char c : text)
        pairs += c == '=';
    size_t filled = 0;
    size_t pos = 0;
    for (size_t i = 0; i < pairs && pos <= text.size(); i++) {
        size_t amp = text.find('&', pos);
        std::string field = text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        // One past the end stops the loop after the last field.
        pos = amp == std::string::npos ? text.size() + 1 : amp + 1;
        mg_decode(field);
        size_t eq = field.find('=');
        std::string name = field.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : field.substr(eq + 1);
        // Taken out before the record count and width checks, so the token uses up no record and
        // does not shift the positions of the others.
        if (name == "mgtoken") {
            if (token)
                *token = value;
            continue;
        }
        if (filled >= spec.records)
            continue;   // pairs beyond the records are ignored
        // The widths include a terminator: a name_width of 32 admits 31 bytes.
        if (name.size() + 1 > spec.name_width || value.size() + 1 > spec.value_width)
            return mg_read_over_width;
        data[filled].name = std::move(name);
        data[filled].value = std::move(value);
        filled++;
    }
    return mg_read_ok;
}

mg_read_result mg_getform(const mg_form_spec &spec, std::vector<DATA> &data, std::string *token)
{
    std::string text;
    mg_read_result r = mg_read_request(text, spec.buffer);
    if (r != mg_read_ok) {
        // Callers address records by position, so they exist even after a failed read.
        data.assign(spec.records, DATA{});
        return r;
    }
    r = mg_split_form(spec, std::move(text), data, token);
    if (r != mg_read_ok)
        return r;
    // The environment's domain replaces whatever the form sent in the second record, so a form
    // used with domain_forced must keep its domain there.
    std::string dom = mg_zad_domain();
    if (spec.domain_forced && !dom.empty() && data.size() > 1)
        data[1].value = dom;
    return mg_read_ok;
}

// Unset and empty look the same to callers: no domain is imposed.
std::string mg_zad_domain()
{
    const char *d = getenv("ZAD_DOMAIN");
    return d ? d : "";
}

// Gives user@domain, or the user alone without a domain; a missing or empty ZAD_USER reads as
// "unknown". The result is cut to 511 bytes.
std::string mg_audit_name()
{
    const char *u = getenv("ZAD_USER");
    std::string name = u && *u ? u : "unknown";
    std::string d = mg_zad_domain();
    if (!d.empty())
        name += "@" + d;
    if (name.size() > 511)
        name.resize(511);
    return name;
}
