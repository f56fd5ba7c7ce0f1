/*
 * mime.h - the MIME structure of a stored message: a tree of parts that
 * holds offsets into the message file and the values of the content
 * headers, built without reading the message whole; part paths such as
 * 2.1 or 2.m.1; file names, media types and download names of parts; the
 * one-entry message cache of an open folder; and the one-shot download of
 * a decoded part below /home/mail/#tmp.wm/ for webhostd to send once.
 *
 * Nesting is followed MIME_MAXDEPTH levels deep (wmutil.h); deeper parts
 * are leaves, so no walk of a mailed message can run out of stack.
 *
 * getmime builds the whole tree.  The tree of the message cache is built
 * on demand: its multiparts keep secn 0 and subsec NULL and find their
 * children in the message file when asked, so one read holds the parts it
 * shows and not all the parts of the message.  Reach children through
 * getpart, mime_child and mime_each_child, which serve both kinds of tree.
 */
#ifndef MIME_H
#define MIME_H

#include "fstore.h"

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mimepart {
    int offset;            /* of the part's header in the message file */
    int header_size;       /* the empty line that ends it included */
    int body_size;
    char *ct;              /* Content-Type, continuations joined */
    char *cte;
    char *cid;
    char *cdesc;
    char *cd;              /* Content-Disposition, continuations joined */
    char *lines;
    struct mimepart *rfc822;   /* the enclosed message of a message/rfc822 part */
    int secn;
    struct mimepart **subsec;  /* an entry is NULL when its part failed to parse */
} mimepart;

typedef struct msgcache {
    unsigned uid;
    FILE *fp;
    mimepart *mime;
} msgcache;

mimepart *getmime(FILE *fp, int offset, int hsize, int bsize);
int get1mime(FILE *fp, int pos, const char *boundary, int *hsize, int *bsize, int *end);
mimepart *getrfc822(FILE *fp, int offset, int size);
void freemime(mimepart *m);
char *rfc2231(char *value);
char *find_header_param(const char *name, char *text);
char *findstr(const char *text, const char *key);
char *sncat(char *buf, const char *src, int size);
void r2231dec(const char *src, char *dst, int len);
mimepart *getpart(mimepart *root, const char *path);
/* Child i (from 0) of m; NULL when m has none such or it failed to parse.
 * A part built on demand is kept by m until freemime(m). */
mimepart *mime_child(mimepart *m, int i);
int mbx_getcache(folder *f, int pos);
int mbx_freecache(folder *f);
void getfilename_from_mime(mimepart *m, char *dst, int len);
void getfiletype_from_mime(mimepart *m, char *dst, int len);
char *downloadname(int n, const char *name, char *buf, int size);
const char *contype2ext(const char *type);

/* Where downloads go: the root below which each download gets its folder,
 * the URL prefix under which webhostd serves that root, and whether a name
 * that would be made safe ('/', control bytes, ".", "..", "type") gives no
 * download instead.  Set by the module at start; the webmail's by default. */
struct wm_dlconf {
    const char *root;
    const char *url;
    int strict_names;
};
extern struct wm_dlconf wm_download;

/* Decodes size bytes at offset of fp (mode 0 as is, 1 base64, 2
 * quoted-printable, 3 uuencode) into a fresh download folder and answers
 * with the redirect to it; 0, or -1 with nothing left behind. */
int sendattachment(const char *type, int mode, const char *name, int offset, int size, FILE *fp);
/* Removes download folders nobody fetched within an hour. */
void wm_tmp_sweep(void);

#ifdef __cplusplus
}

#include <functional>
#include <string>

/* Calls fn(i, child) for each child of m from index first on, a child that
 * failed to parse as NULL, until fn says false; false then.  Children
 * built on demand are built one at a time and freed after fn returns, so
 * fn must not keep them. */
bool mime_each_child(mimepart *m, int first, const std::function<bool(int, mimepart *)> &fn);

/* One parameter of a Content-Type or Content-Disposition value. */
struct mime_param {
    std::string value;      /* quotes taken off; an extended value still %XX-encoded */
    std::string charset;    /* of an extended value */
    bool extended = false;  /* name*=charset'language'text */
    bool quoted = false;
};

/* The parameter name of a header value, in any of its forms, its
 * continuations (name*0*=, name*1=, ...) joined or not: the plain
 * name=value first, else the extended name*=.  false when it has neither.
 * Every reader of boundaries and file names of stored mail uses it. */
bool mime_getparam(const char *text, const char *name, mime_param &p);
#endif

#endif
