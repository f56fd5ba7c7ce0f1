/*
 * zad_passwd.h - password hashing and the reversible encoding.
 * Included by dirlink.h.
 */
#ifndef ZAD_PASSWD_H
#define ZAD_PASSWD_H

#ifdef __cplusplus
extern "C" {
#endif

/* system_digest values: the stored password form */
#define ZAD_DIGEST_DIGEST 0
#define ZAD_DIGEST_PLAIN  1
#define ZAD_DIGEST_CRYPT  2
#define ZAD_DIGEST_MD5    3

/* zad_encode output size, and the longest input it takes */
#define ZAD_ENCODE_SIZE 256
#define ZAD_ENCODE_MAX  188

/* DES crypt with a fresh salt; out holds 14 bytes.  0 or -1. */
int make_crypt_passwd(char *plain, char *out);
/* MD5-crypt ("$1$" salt "$" hash) with a fresh salt; out holds 35 bytes.  0 or -1. */
int make_md5_passwd(const char *plain, char *out);
/* 0 when plain matches the stored text ({CRYPT}, {MD5} or clear), else
 * non-zero; an empty stored text matches nothing. */
int check_shadow_passwd(const char *plain, const char *stored);
/* Reversible encoding into out (ZAD_ENCODE_SIZE bytes).  0, or -1 with out
 * empty when plain is longer than ZAD_ENCODE_MAX bytes or NULL. */
int zad_encode(const char *plain, char *out);
/* The inverse into out, which must hold ZAD_ENCODE_SIZE bytes.  0, or -1 with out empty
 * when encoded is not a valid encoding. */
int zad_decode(const char *encoded, char *out);

#ifdef __cplusplus
}
#endif

#endif
