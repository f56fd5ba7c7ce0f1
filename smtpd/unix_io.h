/*
 * unix_io.h - buffered socket streams of the mail daemons.
 *
 * An NTFILE is a small buffered stream over a non-blocking socket (or over
 * the standard descriptors) with a line reader, formatted and plain writers,
 * explicit flushing, a read time-out per line and a write time-out per wait,
 * and an optional TLS session that replaces the socket calls.  The receiver
 * reads commands and writes replies through it; the outbound SMTP client
 * does the same.  Errors are sticky until nt_clearerr.  A stream lives in
 * its thread's arena.
 */
#ifndef UNIX_IO_H
#define UNIX_IO_H

#include "thrmem.h"

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ssl_st SSL;

enum {
    NT_SOCKET = 0x01,   /* send/recv on fd; else read 0, write 1 */
    NT_EOF = 0x02,      /* end of input seen */
    NT_ERR = 0x04,      /* stream in error (sticky) */
    NT_RD = 0x08,       /* has an input buffer */
    NT_WR = 0x10,       /* has an output buffer */
    NT_AUTOFLUSH = 0x40 /* flush after every write call */
};

enum {
    NT_BUFSIZ = 4096,           /* data bytes of each buffer */
    NT_BUFREGION = 4100,        /* room kept for each buffer */
    NT_PRINTF_MAX = 4094,       /* longest text of one nt_fprintf */
    NT_READ_TIMEOUT = 3600000   /* default line time-out, ms */
};

typedef struct _nt_iobuf {
    char *ibuf;                 /* input buffer, NUL after the last byte read */
    int icnt;                   /* bytes held in ibuf from its start */
    char *ip;                   /* read position inside ibuf */
    char *obuf;                 /* output buffer */
    int ocnt;                   /* bytes pending in obuf */
    int fd;                     /* descriptor; -1 when it can no longer write */
    int flag;                   /* NT_* bits */
    unsigned int read_timeout;  /* ms one nt_fgets may wait, from its start */
    unsigned int write_timeout; /* ms each wait for writability may last; 0 none */
    unsigned int sv_errno;      /* error saved when the stream went into error */
    SSL *ssl;                   /* TLS session, or NULL */
} NTFILE;

NTFILE *nt_fdopenex(int fd, int flag);
NTFILE *nt_fdopenex2(int fd, int flag, mem_ext *arena);
char *nt_fgets(char *str, int n, NTFILE *fp);
/* nt_fgets that also gives the number of bytes read, which a line holding
 * NUL bytes needs (0 when nothing was read). */
char *nt_fgetsn(char *str, int n, NTFILE *fp, size_t *len);
int nt_fprintf(NTFILE *fp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int nt_fputs(const char *s, NTFILE *fp);
int nt_fflush(NTFILE *fp);
void nt_shutdown(NTFILE *fp);
int nt_fclose(NTFILE *fp);
int nt_feof(NTFILE *fp);
int nt_ferror(NTFILE *fp);
void nt_clearerr(NTFILE *fp);
int nt_readable(int fd, unsigned int ms);
int nt_writable(int fd, unsigned int ms);
long nt_gettimer(void);

/* Protocol trace lines and the per-thread trace buffer. */
void TrcRecvMsg(const char *line);
void TrcSendMsg(const char *text);
void write_trc(const char *text, int len);
int open_trc(void);
int close_trc(void);

#ifdef __cplusplus
}
#endif

#endif
