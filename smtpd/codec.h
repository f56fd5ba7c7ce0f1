/*
 * codec.h - Base64, quoted-printable ("Q") decoding, MD5, HMAC-MD5 and the
 * date text of generated mail headers.  Used by SMTP AUTH, the 8-bit
 * conversion of the outbound client and the encoded-word decoder.
 */
#ifndef CODEC_H
#define CODEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int base64_encode(const char *inbuf, char *outbuf, unsigned size);
int base64_encode2(const char *inbuf, unsigned count, char *outbuf, unsigned size);
int base64_decode(const char *inbuf, char *outbuf);
int bdecode(const char *p, char *q, int n);
int qdecode(const char *p, char *q, int n);

typedef struct {
    uint32_t state[4];
    uint32_t count[2];          /* number of bits, low word first */
    unsigned char buffer[64];
} RFC_MD5_CTX;

void RFC_MD5Init(RFC_MD5_CTX *context);
void RFC_MD5Update(RFC_MD5_CTX *context, const unsigned char *input, unsigned inputLen);
void RFC_MD5Final(unsigned char digest[16], RFC_MD5_CTX *context);

void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
              unsigned char *digest);

/* Current local time with its offset from UTC, as "Wed, 5 Mar 2025
 * 09:04:05 +0900"; mdate holds >= 32 bytes. */
char *maildate(char *mdate);

#ifdef __cplusplus
}
#endif

#endif
