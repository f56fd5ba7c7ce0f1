/*
 * codec.cpp - Base64 (RFC 2045 alphabet), the "B" and "Q" decoders of
 * RFC 2047 encoded words, and the date text of generated mail headers.
 * Used by SMTP AUTH, the outbound client's 8-bit conversion, the filter's
 * encoded-word decoder and the notices the deliverer writes.
 */
#include "smtp.h"
#include "b64codec.h"

#include <cstring>
#include <ctime>

namespace {

using b64codec::encode_group;
using b64codec::group_bytes;

/* Encodes count bytes; every complete group of three must leave room for
 * one more group and the terminator. */
int encode(const unsigned char *in, unsigned count, char *out, unsigned size, int msgno)
{
    unsigned o = 0;
    for (unsigned i = 0; i < count; i += 3) {
        if (o + 5 > size)
            goto too_long;
        unsigned len = count - i < 3 ? count - i : 3;
        encode_group(in + i, len, out + o);
        o += 4;
        if (len == 3 && o + 5 > size)
            goto too_long;
    }
    if (o + 1 > size)
        goto too_long;
    out[o] = '\0';
    return 0;
too_long:
    trace_sys(&g_svclogh, 3, msgno, "String Too Long in Base64 Encode");
    return -1;
}

/* Reads one group of up to four characters.  Returns the number of data
 * characters (0 to 4) before the end or a padding '=', or -(pos+1) for an
 * illegal character at position pos; *stop is set when decoding ends. */
int read_group(const char *&p, int v[4], bool &stop)
{
    for (int k = 0; k < 4; k++) {
        unsigned char c = static_cast<unsigned char>(p[k]);
        if (c == '\0' || c == '=') {
            stop = true;
            p += k;
            return k;
        }
        v[k] = b64codec::value(c);
        if (v[k] < 0)
            return -(k + 1);
    }
    p += 4;
    return 4;
}

constexpr const char *w2str[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *m2str[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <size_t N>
const char *name_of(const char *const (&table)[N], int i)
{
    return i >= 0 && static_cast<size_t>(i) < N ? table[i] : "XXX";
}

} // namespace

extern "C" {

int base64_encode(const char *inbuf, char *outbuf, unsigned size)
{
    return encode(reinterpret_cast<const unsigned char *>(inbuf), strlen(inbuf), outbuf, size, 41);
}

int base64_encode2(const char *inbuf, unsigned count, char *outbuf, unsigned size)
{
    return encode(reinterpret_cast<const unsigned char *>(inbuf), count, outbuf, size, 42);
}

int base64_decode(const char *inbuf, char *outbuf)
{
    static const int missing[4] = {0, 44, 46, 48};
    static const int illegal[4] = {43, 45, 47, 49};
    const char *p = inbuf;
    char *o = outbuf;
    bool stop = false;
    while (!stop) {
        int v[4];
        int k = read_group(p, v, stop);
        if (k < 0) {
            *o = '\0';
            trace_sys(&g_svclogh, 3, illegal[-k - 1], "Illegal Character in Base64 Decode");
            return -1;
        }
        // A group cut short by the end of the text (not by padding) misses characters.
        if (k > 0 && k < 4 && *p == '\0') {
            *o = '\0';
            trace_sys(&g_svclogh, 3, missing[k], "Illegal Character in Base64 Decode");
            return -1;
        }
        if (k >= 2) {
            unsigned char b[3];
            int n = group_bytes(v, k, b);
            memcpy(o, b, n);
            o += n;
        }
    }
    *o = '\0';
    return 0;
}

int bdecode(const char *p, char *q, int n)
{
    int out = 0;
    bool stop = false;
    while (!stop) {
        int v[4];
        int k = read_group(p, v, stop);
        if (k < 0)
            return -2;
        if (k == 0)
            break;
        if (k == 1 || (k < 4 && *p == '\0'))
            return -2;
        unsigned char b[3];
        int bytes = group_bytes(v, k, b);
        if (out + bytes > n)
            return -1;
        memcpy(q + out, b, bytes);
        out += bytes;
    }
    return out;
}

int qdecode(const char *p, char *q, int n)
{
    int out = 0;
    for (; *p != '\0'; p++) {
        char c = *p;
        if (c == '=') {
            if (p[1] == '\0' || p[1] == '\r' || p[1] == '\n')
                break;
            int hi = b64codec::hex_value(p[1]);
            int lo = hi < 0 ? -1 : b64codec::hex_value(p[2]);
            if (lo < 0)
                return -2;
            c = static_cast<char>(hi << 4 | lo);
            p += 2;
        } else if (c == '_') {
            c = ' ';
        }
        if (out >= n)
            return -1;
        q[out++] = c;
    }
    return out;
}

char *maildate(char *mdate)
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // The zone's real offset from UTC at that moment (summer time included).
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    char text[64];
    snprintf(text, sizeof text, "%3s, %d %3s %04d %02d:%02d:%02d %c%02ld%02ld", name_of(w2str, tm.tm_wday),
             tm.tm_mday, name_of(m2str, tm.tm_mon), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
             tm.tm_sec, sign, off / 3600 % 100, off % 3600 / 60);
    return sncpy(mdate, text, 32);
}

}
