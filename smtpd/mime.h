/*
 * mime.h - the MIME scanner of the mail daemons and the decoders of
 * encoded words (RFC 2047), parameter values (RFC 2231) and ISO-2022-JP.
 *
 * The receiver's filter rules (filter.cpp) judge attachment names with it
 * and the deliverer's outbound client walks the tree to convert 8-bit
 * bodies.  The tree is read from an open message file; nodes and texts
 * live in the calling thread's arena.  Also the header-line helpers the
 * deliverer uses when it rewrites headers.
 */
#ifndef MIME_H
#define MIME_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mimex {
    unsigned offset;            /* where the part begins in the file */
    unsigned header_size;
    unsigned body_size;
    char *bd;                   /* boundary of a multipart part */
    char *ct, *cte, *cd;        /* Content-Type, -Transfer-Encoding, -Disposition */
    struct mimex *rfc822;       /* an encapsulated message */
    unsigned secn;              /* number of sub-parts */
    struct mimex **subsec;
} Mimex;

/* Parts nested deeper than this are kept as opaque leaves. */
enum { MIME_DEPTH_MAX = 32 };
/* A message is scanned for at most this many parts; the rest stays in the
 * body of the part that holds it. */
enum { MIME_PARTS_MAX = 1000 };

Mimex *getmime1st(FILE *fp, unsigned bsize, char *ct, char *cte, char *cd);
Mimex *getmime(FILE *fp, unsigned offset, unsigned hsize, unsigned bsize);
void freemime(Mimex *mp);
int check_attach(Mimex *mp, const char *att);

int decode_rfc2047(char *head, char *value, unsigned size);
int decode_rfc2231(char *head, const char *name, char *value, unsigned size);
int jis2euc(const char *p, char *q, int n);

char *unfold(char *old, const char *add);
char *nofold(char *old, const char *add);
int h_puts(const char *text, FILE *fp);

/* The same trees for a file whose message body begins at file offset base. */
Mimex *mime_scan_at(FILE *fp, long base, unsigned bsize, const char *ct, const char *cte,
                    const char *cd);

#ifdef __cplusplus
}
#endif

#endif
