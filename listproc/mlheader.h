/*
 * mlheader.h - the header filter of list mail and the subject rewriting.
 *
 * Every header line of a posting or a command message passes header_proc,
 * which keeps, rewrites or drops it and collects into the MCT what the
 * engine needs later: the author (owner), Subject, Message-Id, the body's
 * content-type class and the X-ML-Name value of the loop check.  At the end
 * of the header the caller asks for the list headers (header_add,
 * header_add2) and the rewritten Subject line (header_sub), which carries
 * the list prefix with the posting's number and is encoded again as
 * ISO-2022-JP encoded words folded to the header line length.
 */
#ifndef MLHEADER_H
#define MLHEADER_H

#include "listproc.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of MCT.addheadflag. */
enum {
    ML_ADD_XMLNAME = 0x1, ML_ADD_COUNT = 0x2, ML_ADD_PRECEDENCE = 0x4, ML_ADD_ERRORSTO = 0x8,
    ML_ADD_REPLYTO = 0x10, ML_ADD_ALL = 0x3f
};

/* Longest collected Subject text. */
enum { ML_SUBJECT_MAX = 1024 };

/* line: a header line in a buffer of 4096 bytes, rewritten in place for
 * Received and X-ML-Name.  0 keep, 1 drop, 2 keep and run the loop check,
 * -1 reject the message. */
int header_proc(char *line, MCT *m);

int head_subject(MCT *m, const char *value);
int head_from(MCT *m, const char *value);
int head_xmlname(MCT *m, char *value);
int head_msgid(MCT *m, const char *value);
int head_contype(MCT *m, const char *value);
int head_retpath(MCT *m, const char *value);

int header_add(char *buf, size_t size, MCT *m);
int header_add2(char *buf, size_t size, MCT *m);
int header_sub(char *buf, size_t size, MCT *m);

/* Decodes the ISO-2022-JP encoded words of a header value ('_' of a Q word
 * is a blank); a word whose bytes are not ISO-2022-JP text (CR, LF, other
 * control or eight-bit bytes) stays as it came. */
int decode(const char *src, char *dst, size_t size);
int encode_b64(const char *src, char *dst, size_t size);

/* mode 0: also removes reply markers (and bracket groups with the local
 * switch) and reports a reply in *reply; mode 1: only the list prefix. */
char *detect_subfmt(MCT *m, char *subject, int *reply, int mode);
char *make_subfmt(MCT *m, char *buf, size_t size);

/* Reduces a From value to the bare address, in place. */
char *make_owner_string(char *text);

/* Copies text without control characters (and without '"' when noquote
 * is set), for header values and MIME boundaries built from outside
 * input. */
void ml_clean_text(char *dst, const char *src, size_t size, int noquote);

#ifdef __cplusplus
}
#endif

#endif
