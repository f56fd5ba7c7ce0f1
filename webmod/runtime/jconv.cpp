/*
 * jconv.cpp - Shift_JIS, EUC-JP and ISO-2022-JP by JIS X 0208 arithmetic.
 *
 * Half-width katakana are never written as such: each becomes the
 * full-width character of the same sound, and a following voiced or
 * semi-voiced mark is merged into it where the full-width form exists.
 * Only sjis2jis knows the vendor characters (tbl_sjis2jis) and the
 * user-defined area; sjis2euc converts every code by arithmetic alone, so
 * webhostd's download names and the modules' names agree byte for byte.
 */
#include "jconv.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace {

/* Full-width JIS X 0208 codes of the 63 half-width katakana 0xA1-0xDF. */
const uint16_t kana_jis[63] = {
    0x2123, 0x2156, 0x2157, 0x2122, 0x2126, 0x2572, 0x2521, 0x2523,  /* A1-A8 */
    0x2525, 0x2527, 0x2529, 0x2563, 0x2565, 0x2567, 0x2543, 0x213C,  /* A9-B0 */
    0x2522, 0x2524, 0x2526, 0x2528, 0x252A, 0x252B, 0x252D, 0x252F,  /* B1-B8 */
    0x2531, 0x2533, 0x2535, 0x2537, 0x2539, 0x253B, 0x253D, 0x253F,  /* B9-C0 */
    0x2541, 0x2544, 0x2546, 0x2548, 0x254A, 0x254B, 0x254C, 0x254D,  /* C1-C8 */
    0x254E, 0x254F, 0x2552, 0x2555, 0x2558, 0x255B, 0x255E, 0x255F,  /* C9-D0 */
    0x2560, 0x2561, 0x2562, 0x2564, 0x2566, 0x2568, 0x2569, 0x256A,  /* D1-D8 */
    0x256B, 0x256C, 0x256D, 0x256F, 0x2573, 0x212B, 0x212C,          /* D9-DF */
};

/* JIS code of the half-width kana k (0xA1-0xDF) followed by next; *used is
 * set when next, a voiced or semi-voiced mark, was merged into it. */
unsigned kana_to_jis(unsigned char k, unsigned char next, bool *used)
{
    unsigned code = kana_jis[k - 0xA1];
    *used = false;
    if (next == 0xDE) {
        if (k == 0xB3) {                       /* U + voiced mark: VU */
            *used = true;
            return 0x2574;
        }
        if ((k >= 0xB6 && k <= 0xC4) || (k >= 0xCA && k <= 0xCE)) {
            *used = true;
            return code + 1;
        }
    } else if (next == 0xDF && k >= 0xCA && k <= 0xCE) {
        *used = true;
        return code + 2;
    }
    return code;
}

bool is_kana(unsigned char c)
{
    return c >= 0xA1 && c <= 0xDF;
}

/* tbl_sjis2jis: the vendor characters of row 13 with a JIS X 0208 twin and
 * the IBM extended characters (JIS rows 89-92), as ranges that correspond
 * one to one in order.  Expanded once into 398 sorted pairs. */
struct VendorRange {
    uint16_t sjis_first, sjis_last, jis_first;
};
const VendorRange vendor_ranges[] = {
    {0x8790, 0x8790, 0x2262}, {0x8791, 0x8791, 0x2261}, {0x8792, 0x8792, 0x2269},
    {0x8795, 0x8795, 0x2265}, {0x8796, 0x8796, 0x225D}, {0x8797, 0x8797, 0x225C},
    {0x879A, 0x879A, 0x2268}, {0x879B, 0x879B, 0x2241}, {0x879C, 0x879C, 0x2240},
    {0xEEF9, 0xEEF9, 0x224C},
    {0xFA40, 0xFA49, 0x7C71}, {0xFA4A, 0xFA53, 0x2D35}, {0xFA54, 0xFA54, 0x224C},
    {0xFA55, 0xFA57, 0x7C7C}, {0xFA58, 0xFA58, 0x2D6A}, {0xFA59, 0xFA59, 0x2D62},
    {0xFA5A, 0xFA5A, 0x2D64}, {0xFA5B, 0xFA5B, 0x2268}, {0xFA5C, 0xFA7E, 0x7921},
    {0xFA80, 0xFABA, 0x7944}, {0xFABB, 0xFAFC, 0x7A21}, {0xFB40, 0xFB5B, 0x7A63},
    {0xFB5C, 0xFB7E, 0x7B21}, {0xFB80, 0xFBBA, 0x7B44}, {0xFBBB, 0xFBFC, 0x7C21},
    {0xFC40, 0xFC4B, 0x7C63},
};

struct VendorPair {
    uint32_t sjis, jis;
};

struct VendorTable {
    VendorPair pairs[399];
    VendorTable() : pairs{}
    {
        int n = 0;
        for (const VendorRange &r : vendor_ranges)
            for (unsigned s = r.sjis_first; s <= r.sjis_last; s++)
                pairs[n++] = {s, r.jis_first + (s - r.sjis_first)};
        pairs[n] = {0xFFFF, 0xFFFF};
    }
};

const VendorTable tbl_sjis2jis;

/* Room-checked writer: put() refuses a character that would leave no room
 * for the reserved closing bytes and the NUL. */
struct Out {
    char *buf;
    int size;
    int n = 0;
    bool put(std::initializer_list<unsigned> bytes, int reserve = 0)
    {
        if (n + static_cast<int>(bytes.size()) + reserve + 1 > size)
            return false;
        for (unsigned b : bytes)
            buf[n++] = static_cast<char>(b & 0xFF);
        return true;
    }
    int finish(int result)
    {
        buf[n] = '\0';
        return result;
    }
};

const unsigned char ESC = 0x1B;

/* ISO-2022-JP writer.  While in the two-byte set the closing ESC ( B is
 * kept free, so that a cut result still ends in ASCII. */
struct JisOut {
    Out o;
    bool kanji = false;
    bool put_jis(unsigned j1, unsigned j2)
    {
        if (kanji)
            return o.put({j1, j2}, 3);
        if (!o.put({ESC, '$', 'B', j1, j2}, 3))
            return false;
        kanji = true;
        return true;
    }
    bool put_ascii(unsigned char c)
    {
        if (!(kanji ? o.put({ESC, '(', 'B', c}) : o.put({c})))
            return false;
        kanji = false;
        return true;
    }
    int finish(int result)
    {
        if (kanji)
            o.put({ESC, '(', 'B'});             /* room was kept for it */
        return o.finish(result);
    }
};

/* The loop of the converters to ISO-2022-JP: ASCII is copied; at any other
 * byte, high(p, writer) writes its character and returns the bytes it
 * used, 0 to drop the byte, -1 when the output is full, -2 when the input
 * ends inside a character. */
template <class High>
int to_jis(const char *in, char *out, int outsize, High high)
{
    if (outsize <= 0)
        return -1;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    JisOut j{{out, outsize}};
    while (*p) {
        int n = *p < 0x80 ? (j.put_ascii(*p) ? 1 : -1) : high(p, j);
        if (n < 0)
            return j.finish(n);
        p += n == 0 ? 1 : n;
    }
    return j.finish(0);
}

/* Whether the whole text reads as EUC-JP (euc) or as Shift_JIS; *valid_len
 * is the length of the part that does. */
bool reads_as(const unsigned char *p, bool euc, size_t *valid_len)
{
    const unsigned char *start = p;
    while (*p) {
        unsigned char c = *p;
        size_t n = 1;
        if (c < 0x80) {
        } else if (euc) {
            if (c == 0x8E && is_kana(p[1]))
                n = 2;
            else if (c == 0x8F && p[1] >= 0xA1 && p[1] != 0xFF && p[2] >= 0xA1 && p[2] != 0xFF)
                n = 3;
            else if (c >= 0xA1 && c <= 0xFE && p[1] >= 0xA1 && p[1] <= 0xFE)
                n = 2;
            else
                n = 0;
        } else if (!is_kana(c)) {
            bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
            unsigned char t = p[1];
            n = lead && t >= 0x40 && t <= 0xFC && t != 0x7F ? 2 : 0;
        }
        if (n == 0) {
            *valid_len = static_cast<size_t>(p - start);
            return false;
        }
        p += n;
    }
    *valid_len = static_cast<size_t>(p - start);
    return true;
}

}  // namespace

extern "C" {

void sjis_to_jis(unsigned char *c1, unsigned char *c2)
{
    unsigned s1 = *c1, s2 = *c2;
    unsigned lead = s1 >= 0xE0 ? s1 - 0x40u : s1;
    unsigned row = (lead - 0x81u) * 2u + 0x21u;
    if (s2 >= 0x9F) {
        *c1 = static_cast<unsigned char>(row + 1);
        *c2 = static_cast<unsigned char>(s2 - 0x7Eu);
    } else {
        *c1 = static_cast<unsigned char>(row);
        *c2 = static_cast<unsigned char>(s2 - (s2 >= 0x80 ? 0x20u : 0x1Fu));
    }
}

int mskanji_to_jis(unsigned char *c1, unsigned char *c2)
{
    if (*c1 >= 0xF0 && *c1 <= 0xF9) {           /* user-defined: GETA MARK */
        *c1 = 0x22;
        *c2 = 0x2E;
        return 1;
    }
    uint32_t code = (static_cast<uint32_t>(*c1) << 8) | *c2;
    const VendorPair *p = tbl_sjis2jis.pairs;
    while (p->sjis < code)
        p++;
    if (p->sjis != code)
        return 0;
    *c1 = static_cast<unsigned char>(p->jis >> 8);
    *c2 = static_cast<unsigned char>(p->jis & 0xFF);
    return 1;
}

void sjis_to_jis2(unsigned char *c1, unsigned char *c2)
{
    if (!mskanji_to_jis(c1, c2))
        sjis_to_jis(c1, c2);
}

void jis_to_sjis(unsigned char *c1, unsigned char *c2)
{
    unsigned j1 = *c1 & 0x7Fu, j2 = *c2 & 0x7Fu;
    unsigned s1 = ((j1 + 1) >> 1) + (j1 <= 0x5E ? 0x70u : 0xB0u);
    unsigned s2;
    if (j1 & 1)
        s2 = j2 + (j2 >= 0x60 ? 0x20u : 0x1Fu);
    else
        s2 = j2 + 0x7Eu;
    *c1 = static_cast<unsigned char>(s1);
    *c2 = static_cast<unsigned char>(s2);
}

int sjis2jis(const char *in, char *out, int outsize)
{
    return to_jis(in, out, outsize, [](const unsigned char *p, JisOut &j) {
        unsigned char c = *p;
        if (is_kana(c)) {
            bool used;
            unsigned code = kana_to_jis(c, p[1], &used);
            return !j.put_jis(code >> 8, code & 0xFF) ? -1 : used ? 2 : 1;
        }
        unsigned char t = p[1];
        bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
        if (!lead || t < 0x40 || t > 0xFC || t == 0x7F)
            return 0;                           /* that one byte is dropped */
        unsigned char j1 = c, j2 = t;
        sjis_to_jis2(&j1, &j2);
        return j.put_jis(j1, j2) ? 2 : -1;
    });
}

int sjis2euc(const char *in, char *out, int outsize)
{
    if (outsize <= 0)
        return -1;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    Out o{out, outsize};
    while (*p) {
        unsigned char c = *p;
        if (c < 0x80) {
            if (!o.put({c}))
                return o.finish(-1);
            p++;
            continue;
        }
        if (is_kana(c)) {
            bool used;
            unsigned code = kana_to_jis(c, p[1], &used);
            if (!o.put({(code >> 8) | 0x80, (code & 0xFF) | 0x80}))
                return o.finish(-1);
            p += used ? 2 : 1;
            continue;
        }
        if (p[1] == 0)
            return o.finish(-2);
        /* Every other high byte leads a double-byte character, vendor and
         * user-defined codes included: arithmetic alone, high bit kept. */
        unsigned char j1 = c, j2 = p[1];
        sjis_to_jis(&j1, &j2);
        if (!o.put({j1 | 0x80u, j2 | 0x80u}))
            return o.finish(-1);
        p += 2;
    }
    return o.finish(0);
}

int euc2sjis(const char *in, char *out, int outsize)
{
    if (outsize <= 0)
        return -1;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    Out o{out, outsize};
    while (*p) {
        unsigned char c = *p;
        if (c >= 0xA1 && c <= 0xFE) {
            if (p[1] == 0)
                break;                          /* a lead byte alone ends it */
            unsigned char s1 = c, s2 = p[1];
            jis_to_sjis(&s1, &s2);
            if (!o.put({s1, s2}))
                return o.finish(-1);
            p += 2;
            continue;
        }
        if (c == 0x8E && is_kana(p[1])) {
            /* SS2 kana; a mark follows as SS2 + 0xDE or 0xDF */
            unsigned char next = p[2] == 0x8E ? p[3] : 0;
            bool used;
            unsigned code = kana_to_jis(p[1], next, &used);
            unsigned char s1 = static_cast<unsigned char>(code >> 8);
            unsigned char s2 = static_cast<unsigned char>(code & 0xFF);
            jis_to_sjis(&s1, &s2);
            if (!o.put({s1, s2}))
                return o.finish(-1);
            p += used ? 4 : 2;
            continue;
        }
        /* SS2 before anything but a kana is dropped: there is no
         * character to give it. */
        if (c != 0x8E && !o.put({c}))
            return o.finish(-1);
        p++;
    }
    return o.finish(0);
}

int euc2jis(const char *in, char *out, int outsize)
{
    return to_jis(in, out, outsize, [](const unsigned char *p, JisOut &j) {
        unsigned char c = *p;
        if (c == 0x8E && is_kana(p[1])) {
            unsigned char next = p[2] == 0x8E ? p[3] : 0;
            bool used;
            unsigned code = kana_to_jis(p[1], next, &used);
            return !j.put_jis(code >> 8, code & 0xFF) ? -1 : used ? 4 : 2;
        }
        if (c != 0x8F && (c < 0xA1 || c > 0xFE))
            return 0;                           /* a stray 8-bit byte is dropped */
        int len = c == 0x8F ? 3 : 2;
        for (int i = 1; i < len; i++)
            if (p[i] == 0)
                return -2;
        if (p[1] < 0xA1 || p[len - 1] < 0xA1)
            return 0;                           /* no character: dropped */
        /* JIS X 0212 (three bytes) has no ISO-2022-JP form: GETA MARK, as
         * for the user-defined characters of sjis2jis. */
        bool ok = len == 3 ? j.put_jis(0x22, 0x2E) : j.put_jis(c & 0x7Fu, p[1] & 0x7Fu);
        return ok ? len : -1;
    });
}

int autocode(const char *in)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    bool high = false;
    for (const unsigned char *q = p; *q; q++) {
        if (*q == ESC && (q[1] == '$' || q[1] == '('))
            return 0;
        high = high || *q >= 0x80;
    }
    if (!high)
        return 0;
    size_t euc_len, sjis_len;
    bool euc = reads_as(p, true, &euc_len);
    bool sjis = reads_as(p, false, &sjis_len);
    if (euc != sjis)
        return euc ? 1 : 2;
    /* Both (or neither): EUC-JP, unless Shift_JIS reads further.  A text
     * that both read is EUC-JP kanji far more often than Shift_JIS made of
     * half-width katakana. */
    return sjis_len > euc_len ? 2 : 1;
}

}  // extern "C"

namespace {

enum class JisMode { ascii, kanji, kana };

/* The ISO-2022-JP reader shared by jis2sjis and jis2euc; to_sjis picks the
 * output form. */
int jis_convert(const char *in, char *out, int outsize, bool to_sjis)
{
    if (outsize <= 0)
        return -1;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    Out o{out, outsize};
    JisMode mode = JisMode::ascii;
    while (*p) {
        unsigned char c = *p;
        if (c == ESC) {
            if (p[1] == 0)
                return o.finish(-1);
            if (p[1] == '$' || p[1] == '(') {
                if (p[2] == 0)
                    return o.finish(-1);
                if (p[1] == '$')
                    mode = JisMode::kanji;
                else
                    mode = p[2] == 'I' ? JisMode::kana : JisMode::ascii;
                p += 3;
                continue;
            }
            if (!o.put({c, p[1]}))
                return o.finish(-1);
            p += 2;
            continue;
        }
        if (c == '\n' || (c == '\r' && !to_sjis)) {
            mode = JisMode::ascii;
            if (!o.put({c}))
                return o.finish(-1);
            p++;
            continue;
        }
        if (mode == JisMode::kanji) {
            if (p[1] == 0)
                return o.finish(to_sjis ? -2 : 0);
            unsigned char b1 = c, b2 = p[1];
            if (to_sjis)
                jis_to_sjis(&b1, &b2);
            if (!o.put(to_sjis ? std::initializer_list<unsigned>{b1, b2}
                               : std::initializer_list<unsigned>{b1 | 0x80u, b2 | 0x80u}))
                return o.finish(-1);
            p += 2;
            continue;
        }
        if (mode == JisMode::kana) {
            if (!to_sjis) {
                p++;                            /* EUC-JP output drops them */
                continue;
            }
            if (c >= 0x21 && c <= 0x5F) {
                unsigned char next = p[1] == 0x5E || p[1] == 0x5F ? p[1] | 0x80 : 0;
                bool used;
                unsigned code = kana_to_jis(c | 0x80, next, &used);
                unsigned char s1 = static_cast<unsigned char>(code >> 8);
                unsigned char s2 = static_cast<unsigned char>(code & 0xFF);
                jis_to_sjis(&s1, &s2);
                if (!o.put({s1, s2}))
                    return o.finish(-1);
                p += used ? 2 : 1;
                continue;
            }
        }
        if (!o.put({c}))
            return o.finish(-1);
        p++;
    }
    return o.finish(0);
}

}  // namespace

extern "C" int jis2sjis(const char *in, char *out, int outsize)
{
    return jis_convert(in, out, outsize, true);
}

extern "C" int jis2euc(const char *in, char *out, int outsize)
{
    return jis_convert(in, out, outsize, false);
}
