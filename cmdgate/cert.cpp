/*
 * cert.cpp - `cmdgated -i`: the server's self-signed certificate and key in
 * /home/mail/#cert (mode 0600): RSA key, X.509 v3 signed with SHA-256,
 * subject and issuer CN = the host name, the host name again as the DNS
 * subjectAltName that clients check, serial 01 01 00 00 00 (the byte 1, then
 * the serial argument as four little-endian bytes).  The certificate is no
 * CA (CA:FALSE, no keyCertSign): its key signs TLS handshakes, never another
 * certificate, and clients pin it as it stands.  Each file is written
 * beside its place and renamed over it, so a reader never sees half of one.
 */
#include "cmdgated.h"

#include "vmpath.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail(const char *what)
{
    printf("set_certinf: %s err\n", what);
    fflush(stdout);
    return -1;
}

/* Writes text to path through a private temporary file and rename. */
bool write_private(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size() &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    unlink(tmp.c_str());
    return false;
}

template <class F>
std::string pem_text(F writer)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
    if (!b || !writer(b.get()))
        return {};
    char *data = nullptr;
    long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, (size_t)n);
}

bool add_ext(X509 *x, int nid, const char *value)
{
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr)
        return false;
    bool ok = X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

} // namespace

int make_ssl_env(const char *host, int days, int bits, unsigned serial)
{
    std::string dir = vm_path("/home/mail/#cert");
    mkdir(dir.c_str(), 0700);
    std::string seed = std::to_string(getppid()) + " " + std::to_string(getpid()) + " " + host +
                       " " + std::to_string((long)time(nullptr));
    RAND_add(seed.data(), (int)seed.size(), 0);

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen((unsigned)bits),
                                                            EVP_PKEY_free);
    if (!key)
        return fail("RSA_generate_key");
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    if (!x)
        return fail("X509_new");
    X509_set_version(x.get(), 2);
    unsigned char sn[5] = {1, (unsigned char)serial, (unsigned char)(serial >> 8),
                           (unsigned char)(serial >> 16), (unsigned char)(serial >> 24)};
    BIGNUM *bn = BN_bin2bn(sn, sizeof sn, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
    BN_free(bn);
    if (!ok)
        return fail("X509_set_serialNumber");
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), (long)days * 86400);
    X509_set_pubkey(x.get(), key.get());
    X509_NAME *name = X509_get_subject_name(x.get());
    if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   (const unsigned char *)host, -1, -1, 0) != 1)
        return fail("X509_NAME_add_entry");
    X509_set_issuer_name(x.get(), name);
    std::string san = std::string("DNS:") + host;
    if (!add_ext(x.get(), NID_subject_alt_name, san.c_str()) ||
        !add_ext(x.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_ext(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !add_ext(x.get(), NID_subject_key_identifier, "hash"))
        return fail("X509_add_ext");
    if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0)
        return fail("X509_sign");

    std::string crt = pem_text([&](BIO *b) { return PEM_write_bio_X509(b, x.get()) == 1; });
    std::string pkey = pem_text([&](BIO *b) {
        return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr,
                                                    nullptr) == 1;
    });
    if (crt.empty() || pkey.empty())
        return fail("BIO_new");
    bool written = write_private(vm_path(gate_key_file), pkey) &&
                   write_private(vm_path(gate_cert_file), crt);
    OPENSSL_cleanse(pkey.data(), pkey.size());
    if (!written)
        return fail("BIO_write_filename");
    return 0;
}
