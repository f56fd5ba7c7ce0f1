/*
 * jconv_ucs.cpp - Shift_JIS to and from Unicode (UCS-2LE, UTF-8).
 *
 * Shift_JIS goes through iconv's "CP932": it gives the Windows code points
 * of the characters whose Unix and Windows mappings differ (wave dash
 * U+FF5E and its five fellows), converts the vendor rows (NEC row 13, the
 * NEC-selected and IBM extensions) and the user-defined area (U+E000 ...),
 * and on the way back takes both code points of each of the six.  The
 * descriptors are opened and closed per call.
 */
#include "jconv.h"
#include "jconv_ucs.h"
#include "rtlog.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace jconv {

Iconv::Iconv(const char *to, const char *from) : cd(iconv_open(to, from)) {}

Iconv::~Iconv()
{
    if (ok())
        iconv_close(cd);
}

UcsResult ucs_to_sjis(Iconv &conv, const char *in, int inlen, char *out, int room, int *written)
{
    char *ip = const_cast<char *>(in);
    size_t il = inlen > 0 ? static_cast<size_t>(inlen) : 0;
    char *op = out;
    size_t ol = room > 0 ? static_cast<size_t>(room) : 0;
    errno = 0;
    size_t r = iconv(conv.cd, &ip, &il, &op, &ol);
    int err = errno;
    *written = static_cast<int>(op - out);
    if (r == static_cast<size_t>(-1)) {
        if (err == E2BIG)
            return UcsResult::no_room;
        errno = err;
        if (strcmp(jconv_ucs_sjis, "CP932") != 0) {
            // The plain step of the list archive: a character without a
            // Shift_JIS form fails the whole text.
            webrt_log(5, 501, "iconv: %d char: %m", static_cast<int>(ip - in));
            return UcsResult::failed;
        }
        webrt_log(5, 502, "iconv: %m");
        return UcsResult::stopped;
    }
    if (r != 0) {
        errno = err;
        webrt_log(5, 501, "iconv: %d char: %m", static_cast<int>(ip - in));
        return UcsResult::failed;
    }
    return UcsResult::done;
}

int sjis_char_to_ucs(Iconv &conv, const unsigned char *in, char *out)
{
    char buf[2] = {static_cast<char>(in[0]), static_cast<char>(in[1])};
    char *ip = buf;
    size_t il = 2;
    char *op = out;
    size_t ol = 2;
    if (iconv(conv.cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) {
        iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
        return 0;
    }
    return static_cast<int>(op - out);
}

}  // namespace jconv

using namespace jconv;

namespace {

const uint16_t unix_forms[6] = {0x301C, 0x2016, 0x2212, 0x00A2, 0x00A3, 0x00AC};
const uint16_t windows_forms[6] = {0xFF5E, 0x2225, 0xFF0D, 0xFFE0, 0xFFE1, 0xFFE2};

void replace_ucs(char *buffer, int length, const uint16_t *from, const uint16_t *to)
{
    for (int i = 0; i + 1 < length; i += 2) {
        uint16_t c = static_cast<uint16_t>(static_cast<unsigned char>(buffer[i]) |
                                           static_cast<unsigned char>(buffer[i + 1]) << 8);
        for (int k = 0; k < 6; k++) {
            if (c == from[k]) {
                buffer[i] = static_cast<char>(to[k] & 0xFF);
                buffer[i + 1] = static_cast<char>(to[k] >> 8);
                break;
            }
        }
    }
}

/* The next character of UTF-8 text: its code point (0 for a sequence that
 * is cut, malformed or outside the BMP, which the caller drops) and the
 * bytes it took.  Never reads past the terminating NUL. */
unsigned utf8_next(const unsigned char *p, int *used)
{
    unsigned c = p[0];
    int len;
    unsigned min;
    if (c < 0x80) {
        *used = 1;
        return c;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        min = 0x80;
        c &= 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        min = 0x800;
        c &= 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        min = 0x10000;
        c &= 0x07;
    } else {
        *used = 1;                              /* stray or invalid byte */
        return 0;
    }
    for (int i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) {            /* cut by NUL or by text */
            *used = i;
            return 0;
        }
        c = c << 6 | (p[i] & 0x3Fu);
    }
    *used = len;
    if (c < min || c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return c;
}

}  // namespace

extern "C" {

void linux2windows(char *buffer, int length)
{
    replace_ucs(buffer, length, unix_forms, windows_forms);
}

void windows2linux(char *buffer, int length)
{
    replace_ucs(buffer, length, windows_forms, unix_forms);
}

int sjis2ucs(const char *in, char *out)
{
    Iconv conv("UCS-2LE", "CP932");
    if (!conv.ok())
        return -1;
    return sjis_char_to_ucs(conv, reinterpret_cast<const unsigned char *>(in), out);
}

const char *jconv_ucs_sjis = "CP932";

int ucs2sjis(const char *in, int inlen, char *out, int outsize)
{
    if (outsize <= 0)
        return -1;
    out[0] = '\0';
    Iconv conv(jconv_ucs_sjis, "UCS-2LE");
    if (!conv.ok()) {
        webrt_log(5, 500, "iconv_open: %m");
        return -1;
    }
    int n;
    UcsResult r = ucs_to_sjis(conv, in, inlen, out, outsize - 1, &n);
    out[n] = '\0';
    if (r == UcsResult::no_room) {
        webrt_log(5, 503, "iconv: bufsize exceeded");
        return -1;
    }
    if (r == UcsResult::failed)
        return -1;
    return n;
}

int utf82sjis(const char *in, char *out, int outsize)
{
    if (outsize <= 0)
        return -1;
    out[0] = '\0';
    size_t len = strlen(in);
    if (static_cast<size_t>(outsize) < len)
        return -1;
    Iconv conv("CP932", "UCS-2LE");
    if (!conv.ok()) {
        webrt_log(5, 500, "iconv_open: %m");
        return -1;
    }
    /* the decoded characters as UCS-2LE, then one conversion that leaves
     * out each character without a Shift_JIS form */
    std::string ucs;
    ucs.reserve(len * 2);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p;) {
        int used;
        unsigned c = utf8_next(p, &used);
        p += used;
        if (c == 0 || c == '\r' || c == '\n')
            continue;
        ucs += static_cast<char>(c & 0xFF);
        ucs += static_cast<char>(c >> 8);
    }
    char *ip = ucs.data();
    size_t il = ucs.size();
    char *op = out;
    size_t ol = static_cast<size_t>(outsize - 1);
    while (il > 0) {
        if (iconv(conv.cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG) {
            *op = '\0';
            return -1;
        }
        ip += 2;                                /* no Shift_JIS form: left out */
        il -= il >= 2 ? 2 : il;
    }
    *op = '\0';
    return static_cast<int>(op - out);
}

int sjis2utf8(const char *in, char *out)
{
    out[0] = '\0';
    if (strlen(in) > 600)
        return -1;
    Iconv conv("UCS-2LE", "CP932");
    if (!conv.ok())
        return -1;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    int n = 0;
    while (*p) {
        unsigned char c = *p;
        if (c < 0x80) {
            if (c != '\r' && c != '\n')
                out[n++] = static_cast<char>(c);
            p++;
            continue;
        }
        if (c >= 0xA0 && c <= 0xDF) {
            p++;
            continue;
        }
        if (p[1] == 0)
            break;                              /* a lead byte cut by the end */
        char ucs[2];
        /* a code without a Unicode form is left out */
        if (sjis_char_to_ucs(conv, p, ucs) == 2) {
            unsigned u = static_cast<unsigned char>(ucs[0]) | static_cast<unsigned char>(ucs[1]) << 8;
            if (u < 0x80) {
                out[n++] = static_cast<char>(u);
            } else if (u < 0x800) {
                out[n++] = static_cast<char>(0xC0 | u >> 6);
                out[n++] = static_cast<char>(0x80 | (u & 0x3F));
            } else {
                out[n++] = static_cast<char>(0xE0 | u >> 12);
                out[n++] = static_cast<char>(0x80 | (u >> 6 & 0x3F));
                out[n++] = static_cast<char>(0x80 | (u & 0x3F));
            }
        }
        p += 2;
    }
    out[n] = '\0';
    return n;
}

}  // extern "C"
