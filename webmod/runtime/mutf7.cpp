/*
 * mutf7.cpp - mailbox folder names: Shift_JIS to IMAP modified UTF-7 and
 * back, and the modified base64 they use (',' for '/', no padding).
 * Folder names on disk are always in the UTF-7 form.
 */
#include "jconv.h"
#include "jconv_ucs.h"
#include "rtlog.h"

#include <cstring>

using namespace jconv;

namespace {

const char mb64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The zero byte is tested first because strchr would find the terminator of mb64 for it and give
// 64, which is no six-bit value.
int mb64_value(unsigned char c)
{
    const char *p = c ? strchr(mb64, c) : nullptr;
    return p ? static_cast<int>(p - mb64) : -1;
}

/* Largest UTF-16 text of one encoded run. */
const int run_max = 4096;

}  // namespace

extern "C" {

int mbencode(const char *in, int inlen, char *out, int outsize)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    // Three bytes make four characters, one left-over byte makes two and two make three, with one
    // more for the NUL. For 4 bytes that is 4 + 2 + 1 = 7. The return value leaves the NUL out.
    int need = (inlen / 3) * 4 + (inlen % 3 ? inlen % 3 + 1 : 0) + 1;
    if (outsize < need || inlen < 0) {
        if (outsize > 0)
            out[0] = '\0';
        return -1;
    }
    int n = 0;
    for (int i = 0; i < inlen; i += 3) {
        int left = inlen - i;
        // Bytes missing from the last group count as zero bits, and the characters that would hold
        // nothing else are not written.
        unsigned v = p[i] << 16 | (left > 1 ? p[i + 1] << 8 : 0) | (left > 2 ? p[i + 2] : 0);
        out[n++] = mb64[v >> 18 & 0x3F];
        out[n++] = mb64[v >> 12 & 0x3F];
        if (left > 1)
            out[n++] = mb64[v >> 6 & 0x3F];
        if (left > 2)
            out[n++] = mb64[v & 0x3F];
    }
    out[n] = '\0';
    return n;
}

// Returns the byte count, -1 when out is too small and -2 for text that is not modified base64.
// The bytes may include zeros and get no NUL, so a caller must go by the count.
int mbdecode(const char *in, char *out, int outsize)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    int n = 0;
    while (*p) {
        int v[4], k = 0;
        while (k < 4 && p[k]) {
            v[k] = mb64_value(p[k]);
            if (v[k] < 0)
                return -2;
            k++;
        }
        if (k == 1)
            return -2;                          /* six bits make no byte */
        // A group of k characters carries k - 1 whole bytes, and the bits left over are ignored. A
        // group is short only when the NUL cut it off, so it is the last one.
        int bytes = k - 1;
        if (n + bytes > outsize)
            return -1;
        unsigned w = v[0] << 18 | v[1] << 12 | (k > 2 ? v[2] << 6 : 0) | (k > 3 ? v[3] : 0);
        out[n++] = static_cast<char>(w >> 16);
        if (bytes > 1)
            out[n++] = static_cast<char>(w >> 8 & 0xFF);
        if (bytes > 2)
            out[n++] = static_cast<char>(w & 0xFF);
        p += k;
    }
    return n;
}

int sjis2mutf7(const char *in, char *out, int outsize)
{
    if (outsize <= 0)
        return -1;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    int n = 0;
    // Asks for k characters plus the NUL, which keeps n below outsize, so finish can terminate out
    // on failures too.
    auto room = [&](int k) { return n + k + 1 <= outsize; };
    auto finish = [&](int r) {
        out[n] = '\0';
        return r;
    };
    Iconv conv("UCS-2LE", "CP932");
    if (!conv.ok())
        return finish(-2);
    while (*p) {
        unsigned char c = *p;
        if (c < 0x20 || c == 0x7F)
            return finish(-2);
        if (c < 0x80) {
            int k = c == '&' ? 2 : 1;
            if (!room(k))
                return finish(-1);
            out[n++] = static_cast<char>(c);
            if (c == '&')
                out[n++] = '-';
            p++;
            continue;
        }
        /* a run of characters that begin with a high byte */
        char utf16[run_max];
        int len = 0;
        while (*p >= 0x80) {
            if (*p >= 0xA1 && *p <= 0xDF) {
                p++;                            /* half-width kana: dropped */
                continue;
            }
            if (p[1] == 0)
                return finish(-2);
            if (len + 2 > run_max)
                return finish(-1);
            char ucs[2];
            if (sjis_char_to_ucs(conv, p, ucs) != 2)
                return finish(-2);
            // The conversion gives the low byte first, but the encoded form wants the high byte
            // first. U+3042 goes in as 30 42 and comes out as "&MEI-".
            utf16[len++] = ucs[1];
            utf16[len++] = ucs[0];
            // A trail byte can be below 0x80, as in 0x81 0x40, so it is stepped over with its lead
            // byte. Left behind, it would be copied as ASCII.
            p += 2;
        }
        // A run of nothing but half-width kana must write nothing: an empty "&-" would read back
        // as '&'.
        if (len == 0)
            continue;
        // The same count as in mbencode, without the NUL. Checking it together with '&' and '-'
        // keeps mbencode from returning -1, which would move n backwards.
        int need = (len / 3) * 4 + (len % 3 ? len % 3 + 1 : 0);
        if (!room(need + 2))
            return finish(-1);
        out[n++] = '&';
        n += mbencode(utf16, len, out + n, outsize - n);
        out[n++] = '-';
    }
    return finish(0);
}

int mutf72sjis(const char *in, char *out, int outsize)
{
    if (outsize <= 0)
        return -1;
    const char *p = in;
    int n = 0;
    auto finish = [&](int r) {
        out[n] = '\0';
        return r;
    };
    while (*p) {
        if (*p != '&') {
            if (n + 2 > outsize) {
                webrt_log(5, 504, "mutf72sjis: BUFFER too SMALL");
                return finish(-1);
            }
            out[n++] = *p++;
            continue;
        }
        if (p[1] == '-') {
            if (n + 2 > outsize) {
                webrt_log(5, 504, "mutf72sjis: BUFFER too SMALL");
                return finish(-1);
            }
            out[n++] = '&';
            p += 2;
            continue;
        }
        // '-' is not in the base64 alphabet, so the first one found closes the run.
        const char *end = strchr(p + 1, '-');
        if (!end) {
            p++;                                /* unclosed '&': dropped */
            continue;
        }
        /* The encoded text, at most run_max bytes once decoded. */
        size_t elen = static_cast<size_t>(end - (p + 1));
        // The limit is 1365 * 4 + 3 = 5463 characters, which with the NUL fill text exactly. A run
        // that long decodes to 4097 bytes, one more than utf16 holds, and mbdecode refuses it.
        if (elen > run_max / 3 * 4 + 3) {
            webrt_log(5, 506, "mutf72sjis: mbdecode err %d", -1);
            return finish(-1);
        }
        char text[run_max / 3 * 4 + 4];
        memcpy(text, p + 1, elen);
        text[elen] = '\0';
        char utf16[run_max];
        int len = mbdecode(text, utf16, sizeof utf16);
        if (len < 0) {
            webrt_log(5, 506, "mutf72sjis: mbdecode err %d", len);
            return finish(len);
        }
        for (int i = 0; i + 1 < len; i += 2) {
            char t = utf16[i];
            utf16[i] = utf16[i + 1];
            utf16[i + 1] = t;
        }
        Iconv conv(jconv_ucs_sjis, "UCS-2LE");
        if (!conv.ok()) {
            webrt_log(5, 507, "mutf72sjis: ucs2sjis err");
            return finish(-2);
        }
        int w;
        UcsResult r = ucs_to_sjis(conv, utf16, len, out + n, outsize - n - 1, &w);
        // n moves on before r is looked at, so that on a failure finish puts the NUL behind the
        // part reported in w.
        n += w;
        if (r == UcsResult::no_room) {
            webrt_log(5, 505, "mutf72sjis: BUFFER too SMALL");
            return finish(-1);
        }
        if (r != UcsResult::done) {
            webrt_log(5, 507, "mutf72sjis: ucs2sjis err");
            return finish(-2);
        }
        p = end + 1;
    }
    return finish(0);
}

}  // extern "C"
