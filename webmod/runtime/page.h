/*
 * page.h - page templates and page output.  Every answer of a web module
 * goes out through these functions: a page filled from a template file with
 * the values of the parameter block, a redirect, a plain-text file, an
 * error reply, or a page sent in pieces (server push).
 *
 * Template language: "&&name;" is replaced by the parameter name:<index>
 * (or name itself when it holds ':'), escaped by the value's display type;
 * the lines between a line "<REP>" and a line "</REP>" repeat for index
 * 1, 2, 3 ... while the parameters they name exist.
 */
#ifndef PAGE_H
#define PAGE_H

#include "webrt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TXTNODE {
    struct TXTNODE *next;
    char *text;
} TXTNODE;

typedef struct TXTLIST {
    TXTNODE *head, *tail;
} TXTLIST;

typedef struct REP {
    char *header;
    char *footer;
    TXTLIST lines;
} REP;

int websendhtml(web_ctx *w, PBLK *pb);
int websendlocation(web_ctx *w, const char *url);
int websendsource(web_ctx *w, const char *path);
void websenderrmsg(web_ctx *w, const char *msg);
int begin_serverpush(void);
int do_serverpush(const char *template_path, int last);

int sendline(web_ctx *w, const char *text);
int sendsingle(web_ctx *w, PBLK *pb, const char *line);
int sendmulti(web_ctx *w, PBLK *pb, REP *rep);
/* 0 with *out the expanded line (request memory), or with *out NULL when
 * a repeat line names a missing parameter; -1 when memory runs out. */
int makeline(PBLK *pb, const char *line, int index, char **out);
char *mkname(const char *start, const char *end, int index);
int mkvalue(PBLK *pb, const char *name, char **out);

int txtset(TXTLIST *l, const char *text);
void txtfree(TXTLIST *l);
void repfree(REP *rep);

char *webdownmsg(const char *v);
char *webdownmsg_n(const char *v);
char *webdownmsg_h(const char *v);
char *webdownmsg_u(const char *v);
char *webdownmsg_w(const char *v);
char *webdownmsg_i(const char *v, const char *sid);

#ifdef __cplusplus
}
#endif

#endif
