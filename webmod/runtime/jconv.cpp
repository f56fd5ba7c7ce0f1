/*
 * jconv.cpp - Shift_JIS, EUC-JP and ISO-2022-JP by JIS X 0208 arithmetic.
 *
 * Half-width katakana are never written as such: each becomes the
 * full-width character of the same sound, and a following voiced or
 * semi-voiced mark is merged into it where the full-width form exists.
 */
#include "jconv.h"

#include <cstdint>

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

/* Shift_JIS pair to JIS X 0208 row and cell by arithmetic. */
void sjis_pair_to_jis(unsigned char s1, unsigned char s2, unsigned *j1, unsigned *j2)
{
    unsigned lead = s1 >= 0xE0 ? s1 - 0x40u : s1;
    unsigned row = (lead - 0x81u) * 2u + 0x21u;
    if (s2 >= 0x9F) {
        *j1 = row + 1;
        *j2 = s2 - 0x7Eu;
    } else {
        *j1 = row;
        *j2 = s2 - (s2 >= 0x80 ? 0x20u : 0x1Fu);
    }
}

}  // namespace

extern "C" int sjis2euc(const char *in, char *out, int outsize)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    int n = 0;
    if (outsize <= 0)
        return -1;
    while (*p) {
        unsigned char c = *p;
        if (c < 0x80) {
            if (n + 1 >= outsize)
                goto full;
            out[n++] = static_cast<char>(c);
            p++;
            continue;
        }
        if (n + 2 >= outsize)
            goto full;
        if (c >= 0xA1 && c <= 0xDF) {
            bool used;
            unsigned code = kana_to_jis(c, p[1], &used);
            out[n++] = static_cast<char>((code >> 8) | 0x80);
            out[n++] = static_cast<char>((code & 0xFF) | 0x80);
            p += used ? 2 : 1;
            continue;
        }
        if (p[1] == 0) {
            out[n] = '\0';
            return -2;
        }
        /* Every other high byte leads a double-byte character, vendor and
         * user-defined codes included: arithmetic alone, high bit kept. */
        unsigned j1, j2;
        sjis_pair_to_jis(c, p[1], &j1, &j2);
        out[n++] = static_cast<char>((j1 | 0x80) & 0xFF);
        out[n++] = static_cast<char>((j2 | 0x80) & 0xFF);
        p += 2;
    }
    out[n] = '\0';
    return 0;
full:
    out[n] = '\0';
    return -1;
}
