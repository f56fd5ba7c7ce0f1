/*
 * webcodec.h - the codecs of mail for the web modules (base64,
 * quoted-printable, uuencode, %XX), ISO-2022-JP encoded words of headers,
 * the cookie and Date header date forms, and the short display strings of
 * message lists (size, date, sender, bare address).
 *
 * Not the mail daemons' bdecode/qdecode: these stop at the end of the
 * text, log through the module and know nothing of '_' outside encoded
 * words.  Dates are computed from the request time of the request block.
 */
#ifndef WEBCODEC_H
#define WEBCODEC_H

#ifdef __cplusplus
extern "C" {
#endif

int bencode(const char *in, int inlen, char *out, int outsize);
int bdecode(const char *in, char *out, int outsize);
int qdecode(const char *in, char *out, int outsize);
int udecode(const char *line, char *out, int outsize);
char *convhex(const char *in, char *out, int outsize);

char *mimeencode(const char *text);
int me_(const char *start, const char *end, char *dst, int dstsize, int kind);
int mimedecode(const char *in, char *out, int outsize);

char *makeexpiredate(char *buf, int size, long seconds);
char *makearpadate(char *buf, int size);

char *sizestr(unsigned n, char *buf, int size);
char *datestr1(const char *date, char *buf, int size);
char *datestr2(const char *date, char *buf, int size);
char *fromstr(const char *from, char *dst, int len);
char *getvalid(const char *text, char *dst, int len);

#ifdef __cplusplus
}
#endif

#endif
