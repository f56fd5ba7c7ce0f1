/*
 * wmtoken.cpp - the session-bound form token: HMAC-SHA256 of the session
 * id under a key kept in <session store>/#formkey (32 random bytes, made
 * once with a link so that concurrent processes agree on one key).
 */
#include "wmtoken.h"

#include "rtlog.h"
#include "rtutil.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/random.h>
#include <unistd.h>

namespace {

constexpr size_t KEYLEN = 32;

std::mutex g_key_lock;
std::string g_key;

bool read_key(const std::string &path, std::string &key)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[KEYLEN];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n != static_cast<ssize_t>(KEYLEN))
        return false;
    key.assign(buf, KEYLEN);
    return true;
}

/* The key in <session store>/<name>, made on first use; empty when it can
 * be neither read nor made. */
std::string load_key(const char *name)
{
    std::string path = wrt_real(std::string(webrt_module.sess_root ? webrt_module.sess_root : "/home/mail/#webmail") +
                                "/" + name);
    std::string key;
    if (read_key(path, key))
        return key;
    unsigned char fresh[KEYLEN];
    if (getrandom(fresh, sizeof fresh, 0) != static_cast<ssize_t>(KEYLEN))
        return std::string();
    std::string tmp = path + "." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::string();
    bool ok = write(fd, fresh, sizeof fresh) == static_cast<ssize_t>(KEYLEN) && fsync(fd) == 0;
    close(fd);
    OPENSSL_cleanse(fresh, sizeof fresh);
    // The first process to publish wins; everybody then reads its key.
    if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
        ok = false;
    unlink(tmp.c_str());
    if (!ok || !read_key(path, key)) {
        webrt_log(5, 940, "form key %s: %m", path.c_str());
        key.clear();
    }
    return key;
}

std::string form_key()
{
    std::lock_guard<std::mutex> g(g_key_lock);
    if (g_key.empty())
        g_key = load_key("#formkey");
    return g_key;
}

} // namespace

extern "C" {

int wm_module_key(const char *name, unsigned char *key)
{
    std::string k;
    {
        std::lock_guard<std::mutex> g(g_key_lock);
        k = load_key(name);
    }
    if (k.size() != KEYLEN)
        return -1;
    memcpy(key, k.data(), KEYLEN);
    OPENSSL_cleanse(k.data(), k.size());
    return 0;
}

int wm_token_make(char *buf, int size)
{
    web_tcb *t = tcbget();
    if (!t || !t->sid[0] || size < 33)
        return -1;
    std::string key = form_key();
    if (key.empty())
        return -1;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char *>(t->sid), strlen(t->sid), mac, &len) || len < 16)
        return -1;
    for (int i = 0; i < 16; i++)
        snprintf(buf + 2 * i, 3, "%02x", mac[i]);
    return 0;
}

int wm_token_add(PBLK *pb)
{
    char tok[33];
    if (wm_token_make(tok, sizeof tok) < 0)
        return -1;
    // A token the request carried is replaced: the page shows the real one.
    if (PMB *e = pblkfind(pb, "token:1"))
        return pblkupdate(e, tok) ? 0 : -1;
    return pblkaddex(pb, "token", tok, 0) ? 0 : -1;
}

int wm_token_check(PBLK *pb)
{
    char tok[33];
    const char *given = pblkfindvalue(pb, "token:1");
    if (!given || strlen(given) != 32 || wm_token_make(tok, sizeof tok) < 0)
        return 0;
    return CRYPTO_memcmp(given, tok, 32) == 0 ? 1 : 0;
}

} // extern "C"
