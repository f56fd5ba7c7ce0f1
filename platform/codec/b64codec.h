/*
 * b64codec.h - the base64 alphabet of MIME (RFC 2045) and hexadecimal
 * digits, with the group steps every base64 codec of the suite takes: SMTP
 * AUTH and the notices (smtpd), the list engine, the web runtime and
 * webhostd's Basic authentication.
 *
 * Header only, every name of internal linkage: a loaded module (the list
 * engine, the web modules) carries its own copy and binds nothing of the
 * program that loads it.  The decoders' loops stay with their callers, since
 * each reports a bad character with its own log number and position.
 */
#ifndef B64CODEC_H
#define B64CODEC_H

namespace b64codec {

static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Value of a base64 character, -1 for any other byte ('=' and NUL too). */
static constexpr int value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

/* Value of a hexadecimal digit of either case, -1 for any other byte. */
static constexpr int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* The four characters of the len (1 to 3) bytes at in, padded with '='. */
static constexpr void encode_group(const unsigned char *in, unsigned len, char *out)
{
    unsigned v = in[0] << 16 | (len > 1 ? in[1] << 8 : 0) | (len > 2 ? in[2] : 0);
    out[0] = alphabet[v >> 18 & 63];
    out[1] = alphabet[v >> 12 & 63];
    out[2] = len > 1 ? alphabet[v >> 6 & 63] : '=';
    out[3] = len > 2 ? alphabet[v & 63] : '=';
}

/* The bytes that the first k (2 to 4) values of a group carry: k - 1 of
 * them are stored in out; returns k - 1. */
static constexpr int group_bytes(const int v[4], int k, unsigned char out[3])
{
    unsigned bits = v[0] << 18 | v[1] << 12 | (k > 2 ? v[2] << 6 : 0) | (k > 3 ? v[3] : 0);
    out[0] = bits >> 16 & 0xff;
    out[1] = bits >> 8 & 0xff;
    out[2] = bits & 0xff;
    return k - 1;
}

} // namespace b64codec

#endif
