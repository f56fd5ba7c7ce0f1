/*
 * mlcodec.h - the list engine's text codecs: base64 of short texts (with the
 * repair of ISO-2022-JP escapes after decoding), quoted-printable decoding
 * and EUC-JP to ISO-2022-JP with half-width katakana made full-width.
 *
 * Every decoder and converter takes the size of its output buffer and
 * fails (-1) rather than write past it; the output is always terminated.
 */
#ifndef MLCODEC_H
#define MLCODEC_H

#include <stddef.h>

#ifdef __cplusplus
#include <string_view>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Full-width JIS X 0208 codes of the half-width kana 0xA1..0xDF. */
extern const unsigned short jis_hk2zk[63];

void base256to64(unsigned char b1, unsigned char b2, unsigned char b3, int type, char **out);
int listproc_base64_encode(const char *text, char *out, size_t size);
int listproc_base64_decode(const char *text, char *out, size_t size);
int quoted_printable_decode(const char *text, char *out, size_t size);
int puthexchar(const char *two, char **out, int *warned);
int euc2jis(const char *text, char *out, size_t size);

#ifdef __cplusplus
}

#include <string>

/* LF-only line ends become CR LF; CR LF stays. */
std::string ml_crlf(const char *text);

/* EUC-JP text as the list texts are kept and sent: ISO-2022-JP with CR LF
 * lines (half-width kana full-width); false when it does not convert. */
bool ml_jis_text(const char *euc, std::string &out);

/* The way back, for showing a kept text: ISO-2022-JP (ESC $ B, ESC $ @,
 * ESC ( B, ESC ( J, ESC ( I) as EUC-JP, CR LF as LF.  false on an unknown
 * escape or a broken two-byte character. */
bool ml_euc_text(std::string_view jis, std::string &out);
#endif

#endif
