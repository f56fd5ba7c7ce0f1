/*
 * search.cpp - body search of stored messages: walks the MIME tree of an
 * open message file, reads each text part (request memory), decodes
 * base64, normalises the charset to EUC-JP without line breaks and looks
 * for the term with findstr.  Used by the webmail's search and by listweb.
 */
#include "search.h"

#include "rtlog.h"
#include "rtutil.h"
#include "webrt.h"
#include "wmutil.h"

#include <climits>
#include <string.h>
#include <strings.h>

namespace {

// Searches a message's parts depth first and stops at the first one that holds the term. Each text
// body is read into memory, freed of base64, rewritten in place as EUC-JP without line breaks and
// handed to findstr, so the needle must be EUC-JP too. Base64 has to go first, because the charset
// describes the decoded bytes. Removing line breaks lets a term match where the mail wrapped it.
// The converters can work in place because their output never grows longer than their input.
bool is_crlf(char c) { return c == '\r' || c == '\n'; }

enum class Charset { jis, sjis, euc, other };

Charset charset_of(const char *ct)
{
    const char *v = ct ? findstr(ct, "charset=") : nullptr;
    // Without a charset the text is read as ISO-2022-JP, which leaves plain ASCII unchanged.
    if (!v)
        return Charset::jis;
    v += 8;
    if (*v == '"')
        v++;
    struct { const char *name; Charset cs; } rows[] = {
        {"iso-2022-jp", Charset::jis}, {"shift_jis", Charset::sjis}, {"x-sjis", Charset::sjis},
        {"sjis", Charset::sjis},       {"shift-jis", Charset::sjis}, {"euc-jp", Charset::euc},
        {"us-ascii", Charset::euc},
    };
    // Prefixes are compared, so a closing quote or a further parameter after the name does no
    // harm. us-ascii takes the EUC path, as it needs nothing but its line breaks removed.
    for (auto &r : rows)
        if (strncasecmp(v, r.name, strlen(r.name)) == 0)
            return r.cs;
    // Any other charset, utf-8 for one, makes body_holds report no match without reading the body.
    return Charset::other;
}

bool has_text_body(const mimepart *m)
{
    return !m->ct || strncasecmp(m->ct, "text/", 5) == 0 || strncasecmp(m->ct, "message/", 8) == 0;
}

/* The body of one part, decoded and normalised, searched for needle. */
bool body_holds(int fd, const mimepart *m, const char *needle)
{
    Charset cs = charset_of(m->ct);
    if (cs == Charset::other)
        return false;
    // Added as long and checked against INT_MAX, because the offset is passed on as an int.
    long off = static_cast<long>(m->offset) + m->header_size;
    if (off > INT_MAX)
        return false;
    char *text = disk2memory(fd, static_cast<int>(off), static_cast<unsigned>(m->body_size));
    if (!text)
        return false;
    char *dec = nullptr;
    // Decoding yields at most three bytes for four, so the body size plus a terminator is enough.
    // If the allocation or the decoding fails, the text is searched as stored.
    if (m->cte && strncasecmp(m->cte, "base64", 6) == 0 &&
        (dec = static_cast<char *>(wrt_alloc(static_cast<size_t>(m->body_size) + 1)))) {
        int used, made;
        if (search_b64_dec(text, dec, &used, &made)) {
            wrt_free(text);
            // From here text owns the decoded buffer, so the one wrt_free at the end fits both
            // cases.
            text = dec;
        } else {
            wrt_free(dec);
        }
    }
    if (cs == Charset::jis)
        search_jis2euc(text);
    else if (cs == Charset::sjis)
        search_sjis2euc(text);
    else
        search_euc2euc(text);
    bool hit = findstr(text, needle) != nullptr;
    wrt_free(text);
    return hit;
}

} // namespace

extern "C" {

int search_body_sub(int fd, int level, mimepart *part, const char *needle)
{
    // The tree is bounded by the parser already; the level keeps a tree
    // built elsewhere from leading the walk any deeper than that.
    if (!part || !needle || level > 2 * MIME_MAXDEPTH + 2)
        return 0;
    // The enclosed message stands in for its wrapper, whose body covers the same bytes and would
    // otherwise be searched twice.
    if (part->rfc822)
        return search_body_sub(fd, level + 1, part->rfc822, needle);
    if (has_text_body(part) && body_holds(fd, part, needle))
        return 1;
    bool hit = false;
    mime_each_child(part, 0, [&](int, mimepart *c) {
        // A child that failed to parse arrives as NULL and counts as no match through the check at
        // the top.
        hit = search_body_sub(fd, level + 1, c, needle) != 0;
        return !hit;
    });
    return hit ? 1 : 0;
}

// Decodes up to the end of the string or the "?=" of an encoded word. out needs three bytes for
// every four of input, plus a terminator. On an illegal character the result is 0 and both counts
// stay 0.
int search_b64_dec(const char *in, char *out, int *consumed, int *produced)
{
    *consumed = 0;
    *produced = 0;
    const char *p = in;
    char *o = out;
    while (is_crlf(*p))
        p++;
    for (;;) {
        while (is_crlf(*p))
            p++;
        if (!*p)
            break;
        if (p[0] == '?' && p[1] == '=') {
            // The end of an encoded word: what follows up to the next one
            // belongs to nobody.
            p += 2;
            while (p[0] == '=' && p[1] != '?')
                p++;
            const char *q = p;
            // Looks across blanks and line breaks for the next encoded word and moves there if one
            // follows; otherwise the position stays where it was. "QUJD?= =?" gives 3 bytes
            // produced and 7 consumed.
            while (*q == '=' || *q == ' ' || *q == '\t' || is_crlf(*q)) {
                if (q[0] == '=' && q[1] == '?')
                    break;
                q++;
            }
            if (q[0] == '=' && q[1] == '?')
                p = q;
            break;
        }
        int v[4], n = 0;
        for (; n < 4; n++) {
            // Padding or the end of the text may close a group after two characters. "QQ==" stops
            // at n = 2 and yields the single byte "A".
            if (p[n] == '=' && n >= 2)
                break;
            if ((v[n] = b64codec::value(static_cast<unsigned char>(p[n]))) < 0) {
                if (!p[n] && n >= 2)
                    break;
                webrt_log(5, 214, "search_b64_dec: illegal character");
                *o = '\0';
                return 0;
            }
        }
        *o++ = static_cast<char>(v[0] << 2 | v[1] >> 4);
        if (n > 2)
            *o++ = static_cast<char>((v[1] & 0xF) << 4 | v[2] >> 2);
        if (n > 3)
            *o++ = static_cast<char>((v[2] & 0x3) << 6 | v[3]);
        p += n;
        // Decoding goes on after padding, so base64 pieces joined end to end come out as one text.
        while (*p == '=')
            p++;
    }
    *o = '\0';
    *consumed = static_cast<int>(p - in);
    *produced = static_cast<int>(o - out);
    return 1;
}

// EUC-JP is the two-byte JIS code with the high bits set: after ESC $ B, the bytes 24 22 (hex)
// become A4 A2.
char *search_jis2euc(char *text)
{
    char *o = text;
    bool kanji = false;
    for (char *p = text; *p;) {
        if (*p == '\033') {
            // An escape cut off by the end of the text ends the conversion, since skipping three
            // bytes would pass the terminator.
            if (!p[1] || !p[2])
                break;
            // Any escape without "$" returns to single-byte text.
            kanji = p[1] == '$';
            p += 3;
            continue;
        }
        if (is_crlf(*p)) {
            p++;
            continue;
        }
        *o++ = kanji ? static_cast<char>(*p | 0x80) : *p;
        p++;
    }
    *o = '\0';
    return text;
}

char *search_sjis2euc(char *text)
{
    char *o = text;
    for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p;) {
        unsigned c1 = p[0];
        // Half-width katakana, one byte each in Shift_JIS, are left out of the searched text.
        if (c1 >= 0xA1 && c1 <= 0xDF) {
            p++;
            continue;
        }
        if (c1 < 0x80) {
            if (!is_crlf(static_cast<char>(c1)))
                *o++ = static_cast<char>(c1);
            p++;
            continue;
        }
        // A lead byte with nothing after it is copied as it is, so the terminator is not taken for
        // its second byte.
        if (!p[1]) {
            *o++ = static_cast<char>(c1);
            break;
        }
        unsigned c2 = p[1];
        // One lead byte covers two JIS rows, and the second byte tells which. Hex 82 A0 gives row
        // 24, cell 22, so A4 A2. Hex 83 41 falls in the lower half: row 26 less 1, cell 22, so A5
        // A2. The extra 1 taken off from 7F on closes the gap at 7F, which is no valid second
        // byte.
        unsigned row = (c1 - (c1 <= 0x9F ? 0x70u : 0xB0u)) * 2;
        unsigned cell;
        if (c2 >= 0x9F) {
            cell = c2 - 0x7E;
        } else {
            row -= 1;
            cell = c2 - 0x1F - (c2 >= 0x7F ? 1 : 0);
        }
        *o++ = static_cast<char>((row | 0x80) & 0xFF);
        *o++ = static_cast<char>((cell | 0x80) & 0xFF);
        p += 2;
    }
    *o = '\0';
    return text;
}

char *search_euc2euc(char *text)
{
    char *o = text;
    for (char *p = text; *p; p++)
        if (!is_crlf(*p))
            *o++ = *p;
    *o = '\0';
    return text;
}

} // extern "C"
