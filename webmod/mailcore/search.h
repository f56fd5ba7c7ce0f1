/*
 * search.h - the body search of stored messages, shared by the webmail's
 * message search and the list archive's search: the text parts of a
 * message (base64 decoded when so encoded) are brought to EUC-JP without
 * line breaks and searched for an EUC-JP term, ASCII letters in any case.
 */
#ifndef SEARCH_H
#define SEARCH_H

#include "mime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when needle occurs in a text body of part or of anything below it,
 * else 0.  fd is the open message file; level is the nesting level of
 * part (0 for the message itself), so one call form serves the webmail,
 * search_body_sub(fd, 0, tree, needle), and the list archive alike. */
int search_body_sub(int fd, int level, mimepart *part, const char *needle);

/* Base64 of the search: 1 decoded (*consumed input bytes, *produced
 * output bytes, out terminated), 0 bad input.  Decoding also ends after a
 * group followed by "?=", the end of an encoded word; *consumed then stops
 * at a following "=?" or just after the "?=" and its run of '='. */
int search_b64_dec(const char *in, char *out, int *consumed, int *produced);

/* In place to EUC-JP without CR and LF; the result is never longer. */
char *search_jis2euc(char *text);
char *search_sjis2euc(char *text);
char *search_euc2euc(char *text);

#ifdef __cplusplus
}
#endif

#endif
