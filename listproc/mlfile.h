/*
 * mlfile.h - file streams, locks, logging and text helpers of the list
 * engine and the list commands.
 *
 * F_FILE reads CR LF text line by line through one 8192-byte buffer and
 * writes without buffering; f_close syncs before it closes, so a work copy is
 * on disk when f_close returns 1.  The library takes its memory, its
 * temporary-failure mark and its error line through g_mlhooks: the engine
 * points them at the calling thread's arena and control block, the list
 * commands leave the defaults (malloc, nothing marked).
 */
#ifndef MLFILE_H
#define MLFILE_H

#include "svclog.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { F_BUFSIZE = 8192, F_READSIZE = 8176 };

typedef struct f_file {
    int hfile;      /* descriptor, -1 once closed */
    char *buf;      /* read buffer of F_BUFSIZE bytes */
    int off;        /* read position in buf */
    int err;        /* 0, 1 error, -1 last line returned without line end */
    int size;       /* 0; not used by the line operations */
    int len;        /* bytes held in buf */
} F_FILE;

struct ml_mbxtls;

/* What the library takes from its user. */
typedef struct ml_hooks {
    void *(*alloc)(size_t n);
    void *(*realloc)(void *p, size_t n);
    void (*free)(void *p);
    char *(*strdup)(const char *s);
    void (*tempfail)(void);             /* marks the call for a retry */
    char *(*errline)(void);             /* 128-byte error line, or NULL */
    struct ml_mbxtls *(*mbxtls)(void);  /* the thread's archive scratch */
} ml_hooks;

extern ml_hooks g_mlhooks;

/* The engine's log handle (facility 8 in the engine). */
extern svclog_hdl_t g_logh;

void trace(svclog_hdl_t *h, int level, int msgno, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void trace_sys(svclog_hdl_t *h, int level, int msgno, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Marks a temporary failure through the hook. */
void ml_tempfail(void);
/* Writes a formatted error line (at most 127 characters) when the user
 * gave an error line buffer. */
void ml_errline(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

F_FILE *f_open(const char *path, const char *type);
F_FILE *Fopen(int fd);
int f_close(F_FILE *fp);
void Fclose(F_FILE *fp);
char *Fgets(char *buf, int n, F_FILE *fp);
int Fputs(const char *text, F_FILE *fp);
/* Writes len bytes (the text may hold NUL); the results of Fputs. */
int Fwrite(const char *data, size_t len, F_FILE *fp);
int Ferror(F_FILE *fp);
int Fflush(F_FILE *fp);
int Fseek(F_FILE *fp, off_t offset, int whence);
/* The position of the next byte Fgets returns, or -1. */
off_t Ftell(F_FILE *fp);

int mllk_open(const char *path, int flags, int mode);
int mllk_close(int fd);

/* Turns at the list lock.  Postings come one after the other, and a list
 * command (list-ctl, list-admin, list-status) that only queued for the
 * lock behind them could wait for the whole backlog.  So a command marks
 * its turn on the lock file before it waits for the lock; the engine,
 * before it takes the lock for the next posting, waits while a turn is
 * marked, and gives back a lock it got while one was marked.  The command
 * thus gets the lock as soon as the posting in hand is done.
 *
 * The mark is a record lock on the lock file's first byte, held by the
 * open file (fd, opened read-write) until it is closed: it does not touch
 * the flock that is the list lock itself, and threads with descriptors of
 * their own never share it.
 *
 * ml_turn_take blocks while another command holds its turn; 0, or -1 with
 * errno (EINTR when a signal came first).  ml_turn_wait blocks while a
 * turn is marked; 0 or -1.  ml_turn_marked tells whether one is. */
int ml_turn_take(int fd);
int ml_turn_wait(int fd);
int ml_turn_marked(int fd);

typedef struct local_conf {
    int smtp_port, pop_port, pops_port, imap_port, imaps_port, http_port, https_port;
    int force_auth, ml_resent_header, ml_remove_bracket, ml_maxmsgsize, ml_webpasswd;
} local_conf;

void local_conf2(local_conf *lc);

int snprintf_(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
char *strncat_(char *text, const char *add, size_t n);
char *strncpy_(char *dst, const char *src, size_t n);
char *sncpy(char *dst, const char *src, int n);
char *chop(char *text);
void strip_endchar(char *text);
char *skipdigit(char *text);
uint32_t atodw(const char *text);
char *skip_space_tab(char *text);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Copies the rest of `from` to `to`: 0, or -1 with errno (ENOSPC when a
 * write takes nothing). */
int ml_copyfd(int from, int to);
#endif

#endif
