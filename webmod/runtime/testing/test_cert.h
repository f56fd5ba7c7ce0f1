/*
 * test_cert.h - self-signed certificates made in memory for the runtime's
 * TLS tests, written as PEM where a trust file is needed.
 */
#ifndef TEST_CERT_H
#define TEST_CERT_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

struct TestCert {
    EVP_PKEY *key = nullptr;
    X509 *x = nullptr;
    explicit TestCert(const char *cn)
    {
        key = EVP_RSA_gen(2048);
        x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509_sign(x, key, EVP_sha256());
    }
    ~TestCert()
    {
        X509_free(x);
        EVP_PKEY_free(key);
    }
    TestCert(const TestCert &) = delete;
    TestCert &operator=(const TestCert &) = delete;
    /* Appends the certificate to a PEM file. */
    void append_pem(const std::string &path) const
    {
        FILE *f = fopen(path.c_str(), "a");
        PEM_write_X509(f, x);
        fclose(f);
    }
};

#endif
