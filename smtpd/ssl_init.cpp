/*
 * ssl_init.cpp - OpenSSL start-up of the SMTP daemons: the thread lock
 * table with its id and locking callbacks, the deliverer's client context
 * g_ssl_ctx, and the loader of a PEM chain file into a context's extra
 * chain (the receiver's /home/mail/#cert/ssl-chain).
 */
#include "smtp.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

extern "C" {

SSL_CTX *g_ssl_ctx = nullptr;

}

namespace {

pthread_mutex_t *lock_cs = nullptr;
long *lock_count = nullptr;

[[maybe_unused]] unsigned long pthreads_thread_id()
{
    return static_cast<unsigned long>(pthread_self());
}

[[maybe_unused]] void pthreads_locking_callback(int mode, int n, const char *, int)
{
    if (mode & 1) {
        pthread_mutex_lock(&lock_cs[n]);
        lock_count[n]++;
    } else {
        pthread_mutex_unlock(&lock_cs[n]);
    }
}

} // namespace

extern "C" {

int thread_setup(void)
{
    if (lock_cs != nullptr)
        return 0;
    int n = CRYPTO_num_locks();
    if (n < 1)
        n = 1;
    // Allocated once and kept for the life of the process.
    lock_cs = static_cast<pthread_mutex_t *>(OPENSSL_malloc(n * sizeof(pthread_mutex_t)));
    lock_count = static_cast<long *>(OPENSSL_malloc(n * sizeof(long)));
    if (lock_cs == nullptr || lock_count == nullptr)
        return -1;
    for (int i = 0; i < n; i++) {
        lock_count[i] = 0;
        pthread_mutex_init(&lock_cs[i], nullptr);
    }
    // OpenSSL 1.1 and later lock internally; these register only on older
    // libraries, where the macros are real calls.
    CRYPTO_set_id_callback(pthreads_thread_id);
    CRYPTO_set_locking_callback(pthreads_locking_callback);
    return 0;
}

int ssl_init(void)
{
    thread_setup();
    SSL_load_error_strings();
    SSL_library_init();
    g_ssl_ctx = SSL_CTX_new(SSLv23_method());
    return g_ssl_ctx != nullptr ? 0 : -1;
}

int SSL_CTX_use_certificate_chain(SSL_CTX *ctx, const char *file, int skipfirst)
{
    BIO *bio = BIO_new_file(file, "r");
    if (bio == nullptr)
        return -1;
    if (skipfirst) {
        X509 *first = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (first == nullptr) {
            BIO_free(bio);
            return -1;
        }
        X509_free(first);
    }
    SSL_CTX_clear_extra_chain_certs(ctx);
    int n = 0;
    while (X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (SSL_CTX_ctrl(ctx, SSL_CTRL_EXTRA_CHAIN_CERT, 0, x) == 0) {
            X509_free(x);
            n = -1;
            break;
        }
        n++;
    }
    BIO_free(bio);
    if (n < 0)
        return -1;
    unsigned long err = ERR_peek_last_error();
    if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return n;
    }
    return err == 0 ? n : -1;
}

}
