/*
 * token.cpp - the token every console action that changes something must
 * carry: an HMAC-SHA256 of the authenticated administrator (ZAD_USER,
 * ZAD_DOMAIN) and the day, under the console's key file
 * /opt/valmora/mail/mgcon/token.key (32 random bytes, 0600, made on first
 * use).  A page puts it into its forms; the action checks it before it
 * changes anything, so a request forged from another site (the browser
 * resends the Basic credentials by itself) changes nothing.
 */
#include "mgframe.h"
#include "vmpath.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t key_len = 32;
constexpr const char *key_file = "/opt/valmora/mail/mgcon/token.key";

bool read_key(const std::string &path, unsigned char *key)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
              read(fd, key, key_len) == (ssize_t)key_len;
    close(fd);
    return ok;
}

bool console_key(unsigned char *key)
{
    std::string path = vm_path(key_file);
    if (read_key(path, key))
        return true;
    if (RAND_bytes(key, key_len) != 1)
        return false;
    // Written under a temporary name and linked into place, so a reader
    // never sees half a key and two first uses agree on one.
    std::string tmp = path + "." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, key, key_len) == (ssize_t)key_len && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
        ok = false;
    unlink(tmp.c_str());
    return ok && read_key(path, key);
}

std::string token_for(const unsigned char *key, long day)
{
    const char *u = getenv("ZAD_USER");
    std::string msg = "mgcon\n" + std::string(u ? u : "") + "\n" + mg_zad_domain() + "\n" +
                      std::to_string(day);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (HMAC(EVP_sha256(), key, key_len, (const unsigned char *)msg.data(), msg.size(), mac, &n) ==
        nullptr)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
        out += hex[mac[i] >> 4];
        out += hex[mac[i] & 15];
    }
    return out;
}

long today() { return (long)(time(nullptr) / 86400); }

} // namespace

std::string mg_token()
{
    unsigned char key[key_len];
    if (!console_key(key))
        return {};
    std::string t = token_for(key, today());
    OPENSSL_cleanse(key, sizeof key);
    return t;
}

bool mg_token_ok(std::string_view tok)
{
    const char *u = getenv("ZAD_USER");
    unsigned char key[key_len];
    if (u == nullptr || *u == '\0' || tok.size() != 64 || !read_key(vm_path(key_file), key))
        return false;
    bool ok = false;
    for (long day : {today(), today() - 1}) {
        std::string want = token_for(key, day);
        if (want.size() == tok.size() && CRYPTO_memcmp(want.data(), tok.data(), tok.size()) == 0)
            ok = true;
    }
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

std::string mg_token_field()
{
    return "<input type=\"hidden\" name=\"mgtoken\" value=\"" + mg_html(mg_token()) + "\">";
}
