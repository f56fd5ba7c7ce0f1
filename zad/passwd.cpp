/*
 * passwd.cpp - user passwords: DES crypt and MD5-crypt hashes with fresh
 * salts, checking a password against its stored form, and the reversible
 * encoding of passwords kept in pwkPasswd (and of the other stored secrets).
 *
 * Called by the user and login operations of the library, by the settings
 * families for their stored secrets and by the SMTP receiver's AUTH check.
 * Touches no files; salts come from the kernel's random source, so hashes
 * made on several threads at once are safe.  Passwords are never logged.
 */
#include "zad_internal.h"

#include <crypt.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/random.h>

#include <array>
#include <cstring>

namespace {

/* ---- salts ---- */

/* One uniformly drawn value below 62 from the kernel's random source.
 * Bytes of 248 and above are drawn again so that no character is favoured. */
int random62()
{
    for (;;) {
        unsigned char b;
        if (getrandom(&b, 1, 0) == 1 && b < 248)
            return b % 62;
    }
}

char randomchr()
{
    int v = random62();
    if (v < 10)
        return (char)('0' + v);
    if (v < 36)
        return (char)('a' + (v - 10));
    return (char)('A' + (v - 36));
}

/* ---- MD5-crypt ---- */

const char crypt_alphabet[] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const char md5_magic[] = "$1$";

/* The MD5 digest, fetched once: a digest named by EVP_md5() is looked up
 * again in the providers at every initialisation. */
const EVP_MD *md5_digest()
{
    static const EVP_MD *md = [] {
        const EVP_MD *fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return fetched ? fetched : EVP_md5();
    }();
    return md;
}

/* One context for all the digests of a hash, started again for each
 * with the digest it holds (its state is not made anew). */
struct md5_ctx {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    md5_ctx() { EVP_DigestInit_ex2(ctx, md5_digest(), nullptr); }
    ~md5_ctx() { EVP_MD_CTX_free(ctx); }
    md5_ctx(const md5_ctx &) = delete;
    md5_ctx &operator=(const md5_ctx &) = delete;
    void begin() { EVP_DigestInit_ex2(ctx, nullptr, nullptr); }
    void update(const void *p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    void update(std::string_view s) { update(s.data(), s.size()); }
    std::array<unsigned char, 16> final()
    {
        std::array<unsigned char, 16> d{};
        EVP_DigestFinal_ex(ctx, d.data(), nullptr);
        return d;
    }
};

void to64(std::string &out, unsigned long v, int n)
{
    while (n-- > 0) {
        out += crypt_alphabet[v & 0x3f];
        v >>= 6;
    }
}

/* The 22 hash characters of the "$1$" scheme for a password and a salt. */
std::string md5_hash_chars(std::string_view pw, std::string_view salt)
{
    md5_ctx c;
    c.update(pw);
    c.update(salt);
    c.update(pw);
    auto final = c.final();

    c.begin();
    c.update(pw);
    c.update(md5_magic, 3);
    c.update(salt);
    for (size_t left = pw.size(); left > 0; left -= std::min<size_t>(left, 16))
        c.update(final.data(), std::min<size_t>(left, 16));
    for (size_t i = pw.size(); i; i >>= 1) {
        if (i & 1)
            c.update("", 1);
        else
            c.update(pw.data(), 1);
    }
    final = c.final();

    for (int i = 0; i < 1000; i++) {
        c.begin();
        if (i & 1)
            c.update(pw);
        else
            c.update(final.data(), 16);
        if (i % 3)
            c.update(salt);
        if (i % 7)
            c.update(pw);
        if (i & 1)
            c.update(final.data(), 16);
        else
            c.update(pw);
        final = c.final();
    }

    std::string out;
    const int groups[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
    for (auto &g : groups)
        to64(out, ((unsigned long)final[g[0]] << 16) | ((unsigned long)final[g[1]] << 8) |
                      final[g[2]], 4);
    to64(out, final[11], 2);
    return out;
}

/* Checking mode: stored is "$1$salt$hash"; 0 on a match. */
int md5_password(std::string_view plain, std::string_view stored)
{
    if (stored.substr(0, 3) != md5_magic)
        return -1;
    std::string_view rest = stored.substr(3);
    auto dollar = rest.find('$');
    if (dollar == std::string_view::npos)
        return -1;
    std::string_view salt = rest.substr(0, dollar);
    return md5_hash_chars(plain, salt) == rest.substr(dollar + 1) ? 0 : -1;
}

/* ---- DES crypt ---- */

/* The 13-character DES crypt text of the first 8 bytes of plain, or "" when
 * the crypt call refuses (libxcrypt answers a '*' token or NULL). */
std::string des_crypt(std::string_view plain, std::string_view salt)
{
    std::string key(plain.substr(0, 8));
    std::string setting(salt.substr(0, 2));
    crypt_data data;
    memset(&data, 0, sizeof data);
    const char *r = crypt_rn(key.c_str(), setting.c_str(), &data, sizeof data);
    if (r == nullptr || r[0] == '*' || strlen(r) != 13)
        return {};
    return r;
}

int crypt_chk_password(const char *plain, std::string_view hash)
{
    if (plain == nullptr || hash.size() < 2)
        return -1;
    std::string made = des_crypt(plain, hash);
    return !made.empty() && made == hash ? 0 : -1;
}

/* ---- reversible encoding ---- */

/* The library's own alphabet (the crypt alphabet): none of '=', ',', '"'
 * or '\\', so an encoded password sits unquoted in cache lines.  Every
 * program and every stored value depend on it; it never changes. */
constexpr char b64_encode_t[65] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

struct decode_table {
    signed char v[128];
    constexpr decode_table() : v{}
    {
        for (auto &x : v)
            x = -1;
        for (int i = 0; i < 64; i++)
            v[(unsigned char)b64_encode_t[i]] = (signed char)i;
    }
};
constexpr decode_table b64_decode_t{};

int decode_char(char c)
{
    auto u = (unsigned char)c;
    return u < 128 ? b64_decode_t.v[u] : -1;
}

/* Encodes in into out of size bytes; -1 when the output would not fit. */
int base64_encode(std::string_view in, char *out, size_t size)
{
    std::string s;
    size_t i = 0;
    auto b = [&](size_t k) { return (unsigned)(unsigned char)in[k]; };
    for (; i + 3 <= in.size(); i += 3) {
        s += b64_encode_t[b(i) >> 2];
        s += b64_encode_t[((b(i) & 3) << 4) | (b(i + 1) >> 4)];
        s += b64_encode_t[((b(i + 1) & 0xf) << 2) | (b(i + 2) >> 6)];
        s += b64_encode_t[b(i + 2) & 0x3f];
        if (size - s.size() < 5)
            return -1;
    }
    if (in.size() - i == 2) {
        s += b64_encode_t[b(i) >> 2];
        s += b64_encode_t[((b(i) & 3) << 4) | (b(i + 1) >> 4)];
        s += b64_encode_t[(b(i + 1) & 0xf) << 2];
        s += '=';
    } else if (in.size() - i == 1) {
        s += b64_encode_t[b(i) >> 2];
        s += b64_encode_t[(b(i) & 3) << 4];
        s += "==";
    }
    if (s.size() + 1 > size)
        return -1;
    memcpy(out, s.c_str(), s.size() + 1);
    return 0;
}

/* Decodes in; false on a character outside the alphabet or a cut group. */
bool base64_decode(std::string_view in, std::string &out)
{
    size_t i = 0;
    auto at = [&](size_t k) { return k < in.size() ? in[k] : '\0'; };
    while (i < in.size()) {
        int a = decode_char(at(i)), b = i + 1 < in.size() ? decode_char(at(i + 1)) : -1;
        if (a < 0 || b < 0)
            return false;
        out += (char)((a << 2) | (b >> 4));
        if (i + 2 >= in.size())
            return false;
        if (at(i + 2) == '=')
            return true;
        int c = decode_char(at(i + 2));
        if (c < 0)
            return false;
        out += (char)(((b & 0xf) << 4) | (c >> 2));
        if (i + 3 >= in.size())
            return false;
        if (at(i + 3) == '=')
            return true;
        int d = decode_char(at(i + 3));
        if (d < 0)
            return false;
        out += (char)(((c & 3) << 6) | d);
        i += 4;
    }
    return true;
}

} // namespace

extern "C" {

int make_crypt_passwd(char *plain, char *out)
{
    if (plain == nullptr || out == nullptr)
        return -1;
    char salt[3] = {randomchr(), randomchr(), '\0'};
    std::string made = des_crypt(plain, salt);
    if (made.empty())
        return -1;
    memcpy(out, made.c_str(), made.size() + 1);
    return 0;
}

int make_md5_passwd(const char *plain, char *out)
{
    if (plain == nullptr || out == nullptr)
        return -1;
    std::string salt;
    for (int i = 0; i < 8; i++)
        salt += randomchr();
    std::string text = std::string(md5_magic) + salt + "$" + md5_hash_chars(plain, salt);
    memcpy(out, text.c_str(), text.size() + 1);   // always 34 characters
    return 0;
}

int check_shadow_passwd(const char *plain, const char *stored)
{
    // An account without a stored password is not open to an empty one.
    if (plain == nullptr || stored == nullptr || *stored == '\0')
        return -1;
    std::string_view s(stored);
    if (s.size() >= 7 && strncasecmp(stored, "{CRYPT}", 7) == 0)
        return crypt_chk_password(plain, s.substr(7));
    if (s.size() >= 5 && strncasecmp(stored, "{MD5}", 5) == 0)
        return md5_password(plain, s.substr(5));
    return strcmp(plain, stored) == 0 ? 0 : 1;
}

int zad_encode(const char *plain, char *out)
{
    out[0] = '\0';
    if (plain == nullptr || base64_encode(plain, out, ZAD_ENCODE_SIZE) != 0) {
        out[0] = '\0';
        zad_log(1, 999, "String Too Long in Base64 Encode");
        return -1;
    }
    return 0;
}

int zad_decode(const char *encoded, char *out)
{
    out[0] = '\0';
    std::string text;
    if (encoded == nullptr || !base64_decode(encoded, text) ||
        text.size() >= ZAD_ENCODE_SIZE) {
        zad_log(1, 999, "Illegal Character in Base64 Decode");
        return -1;
    }
    memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return 0;
}

} // extern "C"
