/*
 * ntio.h - buffered socket streams with time-outs (the hand-over
 * connection between storage servers and the webmail's SMTP connection),
 * the sorted folder listing, the installation's storage servers with an
 * address lookup that consults them before the resolver, and the string
 * scanners of pages, parameters and mail text.
 *
 * Streams live in request memory and belong to one request thread; a
 * stream with a TLS session reads and writes through it.
 */
#ifndef NTIO_H
#define NTIO_H

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NT_EOF      0x02    /* end of input seen */
#define NT_ERR      0x04    /* the stream is dead */
#define NT_IBUF     0x08    /* has an input buffer */
#define NT_OBUF     0x10    /* has an output buffer */
#define NT_BUFSIZE  4096

struct ssl_st;

typedef struct NTFILE {
    char *ibuf;
    int icnt;
    char *ip;
    char *obuf;
    int ocnt;
    int fd;
    int flag;
    unsigned read_timeout;      /* ms for one nt_fgets in total */
    unsigned write_timeout;     /* ms for one wait in nt_fflush, 0 = none */
    int sv_errno;
    struct ssl_st *ssl;
} NTFILE;

typedef struct NTDIR {
    int capacity;
    int count;
    int cursor;
    char (*names)[260];
} NTDIR;

NTFILE *nt_fdopenex(int fd, int flags);
char *nt_fgets(char *dst, int n, NTFILE *fp);
int nt_fputs(const char *s, NTFILE *fp);
int nt_fprintf(NTFILE *fp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int nt_fflush(NTFILE *fp);
int nt_fclose(NTFILE *fp);
int nt_readable(int fd, unsigned ms);
int nt_writable(int fd, unsigned ms);
unsigned nt_gettimer(void);

NTDIR *nt_opendir(const char *path);
const char *nt_readdir(NTDIR *d);
void nt_closedir(NTDIR *d);

int get_server_list(void);
int nt_getaddr(const char *host, in_addr_t *addr);
/* 1 when addr is one of the storage servers' addresses */
int nt_isserver(in_addr_t addr);

const char *skipwhite(const char *s);
const char *skiplinear(const char *s);
const char *skipdigit(const char *s);
int url_char(const char *p);
int telchr(const char *p);
int adrchr1(const char *p);
int adrchr2(const char *p);
const char *skipurl(const char *p);
const char *skipiurl(const char *p);
const char *skipadr(const char *p);
char *jumpend(char *s);
char *jumpfile(char *s);
char *stripend(char *s);
char *striplinear(char *s);
const char *findnocase(const char *text, const char *pat);
const char *folder_validname(const char *name);
char *deletespace(char *s);

#ifdef __cplusplus
}
#endif

#endif
