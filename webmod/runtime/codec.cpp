/*
 * codec.cpp - base64, quoted-printable, uuencode and %XX for the web
 * modules, and the ISO-2022-JP encoded words of mail headers.  The decoded
 * text of an encoded word stays ISO-2022-JP; callers convert it (jconv).
 */
#include "webcodec.h"
#include "rtlog.h"
#include "rtutil.h"
#include "webrt.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// sizeof counts the closing NUL: 14 characters make 15. So sizeof - 1 is the index of the kind
// letter, sizeof that of the '?' after it, and sizeof + 1 = 16 the start of the encoded text.
const char word_prefix[] = "=?ISO-2022-JP?";

/* 'B' or 'Q' when p starts an ISO-2022-JP encoded word, else 0. */
char word_kind(const char *p)
{
    // The comparison stops at a NUL, so a text shorter than the prefix is not read past its end.
    // The tests below also look at the '?' only after a valid letter.
    if (strncasecmp(p, word_prefix, sizeof word_prefix - 1) != 0)
        return 0;
    char k = p[sizeof word_prefix - 1];
    if ((k == 'B' || k == 'b' || k == 'Q' || k == 'q') && p[sizeof word_prefix] == '?')
        return k == 'b' || k == 'B' ? 'B' : 'Q';
    return 0;
}

}  // namespace

extern "C" {

// Returns the length without the NUL, or -1 before anything is written.
int bencode(const char *in, int inlen, char *out, int outsize)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    // Four characters for each started group of three bytes, and the NUL: 3 bytes need 5, 4 bytes
    // need 9.
    if (inlen < 0 || outsize < (inlen + 2) / 3 * 4 + 1)
        return -1;
    int n = 0;
    for (int i = 0; i < inlen; i += 3) {
        b64codec::encode_group(p + i, inlen - i < 3 ? inlen - i : 3, out + n);
        n += 4;
    }
    out[n] = '\0';
    return n;
}

// Returns the number of bytes, -1 when out is full, -2 for a malformed text. out gets no NUL, so
// callers must go by the count. Line ends are not skipped: "YWJj\r\n" gives -2.
int bdecode(const char *in, char *out, int outsize)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    int n = 0;
    while (*p) {
        int v1 = b64codec::value(p[0]);
        if (v1 < 0) {
            webrt_log(5, 850, "bdecode: bad char c1 0x%02x", p[0]);
            return -2;
        }
        // Each character is tested for NUL before the next one is read, so a text cut inside a
        // group ends here and not beyond its terminator.
        if (!p[1]) {
            webrt_log(5, 851, "bdecode: bad char c2 EOB");
            return -2;
        }
        int v2 = b64codec::value(p[1]);
        if (v2 < 0) {
            webrt_log(5, 852, "bdecode: bad char c2 0x%02x", p[1]);
            return -2;
        }
        if (!p[2]) {
            webrt_log(5, 853, "bdecode: bad char c3 EOB");
            return -2;
        }
        // '=' in third place makes v3 -1 and the group a single byte; the fourth character is then
        // not looked at, so "YW=j" gives 1.
        int v3 = p[2] == '=' ? -1 : b64codec::value(p[2]);
        if (p[2] != '=' && v3 < 0) {
            webrt_log(5, 854, "bdecode: bad char c3 0x%02x", p[2]);
            return -2;
        }
        int v4 = -1;
        if (v3 >= 0) {
            if (!p[3]) {
                webrt_log(5, 855, "bdecode: bad char c4 EOB");
                return -2;
            }
            v4 = p[3] == '=' ? -1 : b64codec::value(p[3]);
            if (p[3] != '=' && v4 < 0) {
                webrt_log(5, 856, "bdecode: bad char c4 0x%02x", p[3]);
                return -2;
            }
        }
        int bytes = v3 < 0 ? 1 : v4 < 0 ? 2 : 3;
        // Checked group by group, so the bytes of earlier groups are already in out when this
        // fails.
        if (n + bytes > outsize)
            return -1;
        // "YWJj" has the values 24, 22, 9 and 35, which make 0x616263, "abc". A -1 from '=' has to
        // count as 0, as its set bits would spoil the whole word.
        unsigned w = v1 << 18 | v2 << 12 | (v3 > 0 ? v3 << 6 : 0) | (v4 > 0 ? v4 : 0);
        out[n++] = static_cast<char>(w >> 16);
        if (bytes > 1)
            out[n++] = static_cast<char>(w >> 8 & 0xFF);
        if (bytes > 2)
            out[n++] = static_cast<char>(w & 0xFF);
        if (bytes < 3)
            break;                              /* '=' ends the text */
        p += 4;
    }
    return n;
}

// Decodes up to the end of the text or the first soft line end; what follows that is left to the
// caller. Results are as for bdecode: a count, -1 or -2, and no NUL in out.
int qdecode(const char *in, char *out, int outsize)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    int n = 0;
    while (*p) {
        if (n + 1 > outsize)
            return -1;
        if (*p != '=') {
            out[n++] = static_cast<char>(*p++);
            continue;
        }
        if (p[1] == 0 || p[1] == '\r' || p[1] == '\n')
            break;                              /* soft line end */
        int h = b64codec::hex_value(p[1]);
        // The second digit is read only when it exists, so "a=4" is malformed (-2) and not read
        // past its end.
        int l = p[2] ? b64codec::hex_value(p[2]) : -1;
        if (h < 0 || l < 0)
            return -2;
        // "=3D" has h 3 and l 13, which make 0x3D.
        out[n++] = static_cast<char>(h << 4 | l);
        p += 3;
    }
    return n;
}

// Decodes one line. Its first character tells how many bytes the line stands for, and that number
// is returned even when characters are missing.
int udecode(const char *line, char *out, int outsize)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(line);
    if (!*p || *p == '\r' || *p == '\n')
        return 0;
    // '#' is 35, so 3 bytes. The mask makes both a blank and a backquote (96 - 32 = 64) mean 0 and
    // keeps the count at 63 or less.
    int count = (*p - 32) & 0x3F;
    if (outsize < count)
        return -1;
    p++;
    int n = 0;
    bool ended = false;
    // Gives the next six bits. From the line's end on it gives 0 and no longer moves p, so a short
    // line is filled up with zero bits.
    auto next = [&]() -> unsigned {
        if (ended || !*p || *p == '\r' || *p == '\n') {
            ended = true;
            return 0;
        }
        return (*p++ - 32u) & 0x3F;
    };
    while (n < count) {
        // Separate statements fix the order of the four calls; operands of a single | expression
        // could be evaluated in another order and swap the characters.
        unsigned v = next() << 18;
        v |= next() << 12;
        v |= next() << 6;
        v |= next();
        // Stops at count inside a group too, which drops the filler bytes of the last one.
        for (int shift = 16; shift >= 0 && n < count; shift -= 8)
            out[n++] = static_cast<char>(v >> shift & 0xFF);
    }
    return count;
}

char *convhex(const char *in, char *out, int outsize)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    int n = 0;
    if (outsize <= 0)
        return out;
    // Three characters and the NUL must still fit. With outsize 10 three bytes are written as nine
    // characters; further input is dropped without an error.
    while (*p && outsize - n > 3) {
        snprintf(out + n, 4, "%%%02X", *p++);
        n += 3;
    }
    out[n] = '\0';
    return out;
}

// Makes one encoded word of start up to end. Bit 2 of kind puts the two-byte escape sequence in
// front, bit 1 puts the return to ASCII behind, for a piece cut out of the middle of a text.
int me_(const char *start, const char *end, char *dst, int dstsize, int kind)
{
    std::string raw;
    if (kind & 2)
        raw += "\x1b$B";
    raw.append(start, static_cast<size_t>(end - start));
    if (kind & 1)
        raw += "\x1b(B";
    // The 19 are 16 for "=?ISO-2022-JP?B?", two for "?=" and the NUL. Two bytes with kind 3 grow
    // to 8, so 3 * 4 + 19 = 31.
    int need = static_cast<int>((raw.size() + 2) / 3 * 4 + 19);
    if (dstsize < need) {
        webrt_log(5, 650, "ERROR buffer too small [%d<%d]", dstsize, need);
        return -1;
    }
    int n = snprintf(dst, static_cast<size_t>(dstsize), "=?ISO-2022-JP?B?");
    int r = bencode(raw.data(), static_cast<int>(raw.size()), dst + n, dstsize - n);
    if (r < 0) {
        webrt_log(5, 651, "ERROR bencode() 0x%x", r);
        return -1;
    }
    // Three bytes, so the NUL of the literal goes along and replaces the one bencode wrote.
    memcpy(dst + n + r, "?=", 3);
    return 0;
}

// Text before the first escape stays as it is; from there to the end all goes into one word, plain
// characters included. The result is released with wrt_free.
char *mimeencode(const char *text)
{
    const char *esc = strchr(text, '\x1b');
    if (!esc)
        return wrt_strdup(text);
    size_t head = static_cast<size_t>(esc - text);
    size_t rest = strlen(esc);
    // The same sum as in me_ for kind 0, plus the head, so what is left after the head is exactly
    // what me_ asks for. The two must be changed together.
    int size = static_cast<int>(head + (rest + 2) / 3 * 4 + 19);
    char *out = static_cast<char *>(wrt_alloc(static_cast<size_t>(size)));
    if (!out)
        return nullptr;
    memcpy(out, text, head);
    if (me_(esc, esc + rest, out + head, size - static_cast<int>(head), 0) < 0) {
        wrt_free(out);
        return nullptr;
    }
    return out;
}

// Returns the length written. A text that is too long is cut to outsize - 1 characters without an
// error.
int mimedecode(const char *in, char *out, int outsize)
{
    if (outsize <= 0)
        return -1;
    const char *p = in;
    int n = 0;
    int room = outsize - 1;
    while (*p && n < room) {
        char kind = word_kind(p);
        if (kind) {
            const char *text = p + sizeof word_prefix + 1;
            const char *close = strstr(text, "?=");
            const char *lf = strchr(text, '\n');
            // The closing "?=" must come before the next line feed and the word must not be empty;
            // otherwise its characters are copied as plain text.
            if (close && (!lf || lf > close) && close > text) {
                std::string word(text, static_cast<size_t>(close - text));
                int r;
                if (kind == 'B') {
                    r = bdecode(word.c_str(), out + n, room - n);
                } else {
                    // In a Q word '_' stands for a blank. Replaced before decoding, so an
                    // underscore written as "=5F" survives.
                    for (char &c : word)
                        if (c == '_')
                            c = ' ';
                    r = qdecode(word.c_str(), out + n, room - n);
                }
                // On failure n has not moved, so bytes the decoder already wrote are overwritten,
                // and the word is copied as it stands, starting with its '='.
                if (r >= 0) {
                    n += r;
                    p = close + 2;
                    /* blanks between two encoded words are dropped */
                    const char *q = p + strspn(p, " \t");
                    // p moves past the blanks only if another encoded word follows; before plain
                    // text they are kept.
                    if (q != p && word_kind(q))
                        p = q;
                    continue;
                }
            }
        }
        out[n++] = *p++;
    }
    out[n] = '\0';
    return n;
}

}  // extern "C"
