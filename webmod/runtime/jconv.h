/*
 * jconv.h - Japanese character code conversion of the web side.
 *
 * The web modules hold their texts in EUC-JP, send pages in Shift_JIS, read
 * and write mail in ISO-2022-JP and name mailbox folders in IMAP modified
 * UTF-7.  Every converter writes a NUL-terminated result into a buffer of
 * outsize bytes (room for the NUL included) and checks the room before each
 * character; -1 means the result did not fit (it is then cut where it
 * stopped).  webhostd uses sjis2euc for download file names.
 */
#ifndef JCONV_H
#define JCONV_H

#ifdef __cplusplus
extern "C" {
#endif

/* Shift_JIS to EUC-JP by JIS X 0208 arithmetic; half-width katakana become
 * full-width.  0, -1 no room, -2 the input ends after a lead byte. */
int sjis2euc(const char *in, char *out, int outsize);

#ifdef __cplusplus
}
#endif

#endif
