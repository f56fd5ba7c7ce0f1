/*
 * tlstrust.cpp - the trust rules of a client of the suite's servers and the
 * gate credentials file (both described in zad_cmdgate.h).  Used by the
 * gate client of this library, by the gate daemon for its own copy of the
 * credentials, and by the web login hand-over.
 *
 * Reads /opt/valmora/mail/servers.pem and /opt/valmora/mail/cmdgate.key.
 * The trust set pins: a server is trusted only with a certificate of the
 * set that names it, never with one that a certificate of the set signed.
 */
#include "zad_cmdgate.h"
#include "zad_internal.h"
#include "vmpath.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Copies a credential value; false when it does not fit. */
bool take_value(std::string_view v, char *out, int size)
{
    if (out == nullptr || size <= 0 || v.size() >= (size_t)size || v.size() > 255)
        return false;
    memcpy(out, v.data(), v.size());
    out[v.size()] = '\0';
    return true;
}

/* The chain check, and then the pin: the server's own certificate must be
 * one of the trust set, and that certificate must name the host dialled.
 * A chain check alone would take any leaf that a trusted certificate's key
 * signed, so one server's key would pass for every other server. */
int verify_pinned(X509_STORE_CTX *xs, void *)
{
    int ok = X509_verify_cert(xs);
    if (ok != 1)
        return ok;
    auto *ssl = static_cast<SSL *>(
        X509_STORE_CTX_get_ex_data(xs, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const char *host = ssl ? X509_VERIFY_PARAM_get0_host(SSL_get0_param(ssl), 0) : nullptr;
    X509 *leaf = X509_STORE_CTX_get0_cert(xs);
    X509_STORE *store = X509_STORE_CTX_get0_store(xs);
    bool pinned = false;
    if (host && leaf && store && X509_STORE_lock(store) == 1) {
        STACK_OF(X509_OBJECT) *objs = X509_STORE_get0_objects(store);
        for (int i = 0; !pinned && i < sk_X509_OBJECT_num(objs); i++) {
            X509 *c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
            pinned = c && X509_cmp(c, leaf) == 0 &&
                     X509_check_host(c, host, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
        }
        X509_STORE_unlock(store);
    }
    if (pinned)
        return 1;
    X509_STORE_CTX_set_error(xs, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
}

} // namespace

extern "C" int zad_cmdgate_getauth(char *user, int ul, char *pass, int pl)
{
    std::string path = vm_path(ZAD_CMDGATE_KEYFILE);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 007) != 0 ||
        st.st_size > 4096) {
        close(fd);
        return -2;
    }
    std::string text(4097, '\0');
    ssize_t n = read(fd, text.data(), text.size());
    close(fd);
    if (n < 0)
        return -1;
    text.resize((size_t)n);
    bool have_id = false, have_pw = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        std::string_view line(text.data() + pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.starts_with("id="))
            have_id = take_value(line.substr(3), user, ul);
        else if (line.starts_with("password="))
            have_pw = take_value(line.substr(9), pass, pl);
    }
    OPENSSL_cleanse(text.data(), text.size());
    if (!have_id || !have_pw || user[0] == '\0' || pass[0] == '\0') {
        if (pass && pl > 0)
            OPENSSL_cleanse(pass, (size_t)pl);
        return -3;
    }
    return 0;
}

extern "C" SSL_CTX *zad_tls_client_ctx(void)
{
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    std::string trust = vm_path(ZAD_TRUST_FILE);
    if (SSL_CTX_load_verify_locations(ctx, trust.c_str(), nullptr) != 1) {
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    /* The servers' certificates are self-signed: each one is its own anchor,
     * and the only one its server may present. */
    X509_VERIFY_PARAM *vp = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_flags(vp, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_verify_callback(ctx, verify_pinned, nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

extern "C" int zad_tls_expect_host(SSL *ssl, const char *host)
{
    if (ssl == nullptr || host == nullptr || *host == '\0')
        return -1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host) != 1)
        return -1;
    SSL_set_tlsext_host_name(ssl, host);
    return 0;
}

extern "C" const char *zad_tls_errname(int e)
{
    switch (e) {
    case SSL_ERROR_SSL: return "ERROR_SSL";
    case SSL_ERROR_WANT_READ: return "ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE: return "ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP: return "ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL: return "ERROR_SYSCALL";
    case SSL_ERROR_ZERO_RETURN: return "ERROR_ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT: return "ERROR_WANT_CONNECT";
    default: return "unknown err";
    }
}
