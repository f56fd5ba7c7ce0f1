/*
 * jconv.h - Japanese character code conversion of the web side.
 *
 * The web modules hold their texts in EUC-JP, send pages in Shift_JIS, read
 * and write mail in ISO-2022-JP, exchange directory values in UTF-8 and name
 * mailbox folders in IMAP modified UTF-7.  Every converter writes a
 * NUL-terminated result into a buffer of outsize bytes (room for the NUL
 * included) and checks the room before each character; -1 means the result
 * did not fit (it is then cut where it stopped).  webhostd uses sjis2euc for
 * download file names.
 *
 * Shift_JIS, EUC-JP and ISO-2022-JP convert among themselves by JIS X 0208
 * arithmetic (jconv.cpp); Shift_JIS crosses to Unicode through iconv's
 * "CP932", which carries the Windows code points of the vendor characters
 * and takes U+301C and U+FF5E alike (jconv_ucs.cpp); folder names are in
 * mutf7.cpp.
 */
#ifndef JCONV_H
#define JCONV_H

#ifdef __cplusplus
extern "C" {
#endif

/* Shift_JIS to ISO-2022-JP; vendor characters through tbl_sjis2jis,
 * user-defined ones become 0x222E.  0, -1 no room. */
int sjis2jis(const char *in, char *out, int outsize);
/* Shift_JIS to EUC-JP by JIS X 0208 arithmetic; half-width katakana become
 * full-width.  0, -1 no room, -2 the input ends after a lead byte. */
int sjis2euc(const char *in, char *out, int outsize);
/* EUC-JP to Shift_JIS.  0, -1. */
int euc2sjis(const char *in, char *out, int outsize);
/* ISO-2022-JP to Shift_JIS.  0, -1 (also for a cut escape), -2 the input
 * ends inside a character. */
int jis2sjis(const char *in, char *out, int outsize);
/* ISO-2022-JP to EUC-JP.  0, -1 (also for a cut escape). */
int jis2euc(const char *in, char *out, int outsize);
/* EUC-JP to ISO-2022-JP; half-width katakana become full-width, JIS X 0212
 * characters the GETA MARK 0x222E.  0, -1 no room, -2 the input ends inside
 * a character. */
int euc2jis(const char *in, char *out, int outsize);
/* The code of a text of unknown origin, numbered as Content-Type charsets
 * are: 0 ISO-2022-JP (also plain ASCII), 1 EUC-JP, 2 Shift_JIS.  A text
 * that reads as both EUC-JP and Shift_JIS is taken for EUC-JP. */
int autocode(const char *in);

/* One Shift_JIS double-byte character (two bytes) to UCS-2LE: 2 bytes
 * written, 0 when it has no Unicode form, -1 when iconv cannot be opened. */
int sjis2ucs(const char *in, char *out);
/* UCS-2LE text of inlen bytes to Shift_JIS: bytes written, or -1. */
int ucs2sjis(const char *in, int inlen, char *out, int outsize);
/* UTF-8 to Shift_JIS (CR and LF dropped): bytes written, or -1. */
int utf82sjis(const char *in, char *out, int outsize);
/* Shift_JIS (at most 600 bytes) to UTF-8; CR, LF and half-width katakana
 * are dropped.  out holds three bytes per two input bytes.  Bytes written,
 * or -1. */
int sjis2utf8(const char *in, char *out);

/* Folder names: Shift_JIS to IMAP modified UTF-7 and back.  0, -1 no room,
 * -2 a control character or an unconvertible character, or the negative
 * result of mbdecode. */
int sjis2mutf7(const char *in, char *out, int outsize);
int mutf72sjis(const char *in, char *out, int outsize);
/* Modified base64 of folder names (',' for '/', no padding). */
int mbencode(const char *in, int inlen, char *out, int outsize);
int mbdecode(const char *in, char *out, int outsize);

/* Shift_JIS pair to JIS X 0208 in place, by arithmetic. */
void sjis_to_jis(unsigned char *c1, unsigned char *c2);
/* User-defined (0x222E) and tbl_sjis2jis characters to JIS in place;
 * 1 when it converted, 0 when the code is neither. */
int mskanji_to_jis(unsigned char *c1, unsigned char *c2);
/* mskanji_to_jis, else sjis_to_jis. */
void sjis_to_jis2(unsigned char *c1, unsigned char *c2);
/* JIS X 0208 pair to Shift_JIS in place, by arithmetic. */
void jis_to_sjis(unsigned char *c1, unsigned char *c2);

/* The charset of the UCS-2 to Shift_JIS step of ucs2sjis and mutf72sjis:
 * "CP932" (takes both code points of the six characters below) unless a
 * module sets the system's plain "SJIS", which maps each of them one way
 * only, and with which a character that has no Shift_JIS form fails the
 * conversion (log 501 with the input bytes consumed) instead of ending it
 * (log 502); set once at module start. */
extern const char *jconv_ucs_sjis;

/* The six characters whose Unix and Windows code points differ, replaced
 * in a UCS-2LE buffer of length bytes in place. */
void linux2windows(char *buffer, int length);
void windows2linux(char *buffer, int length);

#ifdef __cplusplus
}
#endif

#endif
