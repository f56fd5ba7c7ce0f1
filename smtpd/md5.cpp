/*
 * md5.cpp - MD5 as RFC 1321 gives it (names prefixed RFC_ so they never
 * clash with a library's MD5) and HMAC-MD5 of RFC 2104, for CRAM-MD5 in
 * the receiver's AUTH and the outbound client.
 */
#include "codec.h"

#include <cstring>

namespace {

constexpr uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t rotl(uint32_t x, int n)
{
    return x << n | x >> (32 - n);
}

void transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = block[i * 4] | block[i * 4 + 1] << 8 | block[i * 4 + 2] << 16 |
               static_cast<uint32_t>(block[i * 4 + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
        case 0: f = (b & c) | (~b & d); k = i; break;
        case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + x[k] + T[i], S[round][i % 4]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

extern "C" {

void RFC_MD5Init(RFC_MD5_CTX *context)
{
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void RFC_MD5Update(RFC_MD5_CTX *context, const unsigned char *input, unsigned inputLen)
{
    unsigned index = context->count[0] >> 3 & 0x3f;
    uint32_t bits = static_cast<uint32_t>(inputLen) << 3;
    context->count[0] += bits;
    if (context->count[0] < bits)
        context->count[1]++;
    context->count[1] += static_cast<uint32_t>(inputLen) >> 29;
    unsigned partLen = 64 - index;
    unsigned i = 0;
    if (inputLen >= partLen) {
        memcpy(context->buffer + index, input, partLen);
        transform(context->state, context->buffer);
        for (i = partLen; i + 63 < inputLen; i += 64)
            transform(context->state, input + i);
        index = 0;
    }
    memcpy(context->buffer + index, input + i, inputLen - i);
}

void RFC_MD5Final(unsigned char digest[16], RFC_MD5_CTX *context)
{
    unsigned char bits[8];
    for (int i = 0; i < 8; i++)
        bits[i] = context->count[i / 4] >> (8 * (i % 4)) & 0xff;
    static const unsigned char padding[64] = {0x80};
    unsigned index = context->count[0] >> 3 & 0x3f;
    unsigned padLen = index < 56 ? 56 - index : 120 - index;
    RFC_MD5Update(context, padding, padLen);
    RFC_MD5Update(context, bits, 8);
    for (int i = 0; i < 16; i++)
        digest[i] = context->state[i / 4] >> (8 * (i % 4)) & 0xff;
    memset(context, 0, sizeof *context);
}

void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
              unsigned char *digest)
{
    unsigned char tk[16];
    if (key_len > 64) {
        RFC_MD5_CTX c;
        RFC_MD5Init(&c);
        RFC_MD5Update(&c, key, key_len);
        RFC_MD5Final(tk, &c);
        key = tk;
        key_len = 16;
    }
    unsigned char ipad[64] = {}, opad[64] = {};
    memcpy(ipad, key, key_len);
    memcpy(opad, key, key_len);
    for (int i = 0; i < 64; i++) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5c;
    }
    RFC_MD5_CTX c;
    RFC_MD5Init(&c);
    RFC_MD5Update(&c, ipad, 64);
    RFC_MD5Update(&c, text, text_len);
    RFC_MD5Final(digest, &c);
    RFC_MD5Init(&c);
    RFC_MD5Update(&c, opad, 64);
    RFC_MD5Update(&c, digest, 16);
    RFC_MD5Final(digest, &c);
}

}
