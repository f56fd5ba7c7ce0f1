/*
 * smtp.h - the runtime that the three SMTP daemons (smtp-inboundd,
 * mq-deliverd, mq-retryd) share: start-up arguments, the pid marker in
 * /var/run/mail, the stop signals, the OpenSSL start-up, the per-thread
 * control block TCB and the two bounded thread pools.
 *
 * Files: /var/run/mail/<pid> (the marker, mode 0660), /dev/null (closefd).
 * Locks: the pool mutexes and conditions, lock_memory_mng around every
 * malloc/free of control blocks and arena extensions, and the process-wide
 * hand-off lock (flock_pt_lock).
 */
#ifndef SMTP_H
#define SMTP_H

#include "codec.h"
#include "thrmem.h"
#include "trace.h"
#include "unix_io.h"
#include "util.h"

#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ssl_ctx_st SSL_CTX;

/* Records that later layers define in full. */
typedef struct _envelope_from envelope_from_t;
typedef struct _envelope_to envelope_to_t;
typedef struct _MAILMOD_ECB MAILMOD_ECB;

/* The SMTP AUTH identity of a receiver's client. */
typedef struct _AUTHINFO {
    char *user;     /* local part */
    char *domain;   /* the account's mail domain */
    int flag;
    char *server;
    char *client;
} AUTHINFO;

/* Control block of one worker thread; the head of a THRMEM_EXTENT-byte
 * allocation whose rest is the thread's first arena extension. */
typedef struct _TCB {
    NTFILE *net;                    /* the thread's connection stream */
    int ssl;                        /* nonzero while the connection runs TLS */
    uint32_t hsize, rsize, size;    /* header, received and whole message size */
    uint32_t nrcpt;                 /* recipients of the current transaction */
    uint32_t qcnt;                  /* queue names made by this thread */
    int disconlog;                  /* disconnect already logged */
    char *h_contype, *h_contenc, *h_condisp, *h_msgid;
    char mbx_tmp_path[4095];        /* scratch path of the mailbox and queue code */
    uint32_t smtp_connet_server_ip, smtp_server_ip, smtp_server_port, smtp_client_ip;
    char *svp;                      /* cursor of the MIME scan's header reader */
    time_t tls_started;             /* thread start, whole seconds */
    AUTHINFO tls_ainfo;
    char *user;                     /* queue name the thread works on */
    char *oldqid, *newqid;
    envelope_from_t *from;
    envelope_to_t *eto;
    char *savep;
    int queue_fd;
    FILE *queue_fp;
    char herr_str_ret[24];
    time_t xdelays, xdelaye;
    uint32_t receivetime;
    int sendmailerr, posterr, fallback, filterend;
    char *e_from;
    char *tls_gettoken_wk;
    char *match_str;
    MAILMOD_ECB *ecbp;
    int to7bit;
    char MXHostBuf[12800];
    struct hostent host;
    char hostbuf[8192];
    char *host_aliases[35];
    char *h_addr_ptrs[36];
    mem_ext *heap;                  /* head of the thread's arena */
    char *hname, *path;
    char dns_ntoa_work[20];
    stacks_t *debug_func, *debug_data;
    char *trcsend;
    int trcfd;
    char trcbuf[1024];
    int trclen;
} TCB, *LPTCB;

/* Daemon state: 1 running, -1 stop requested. */
extern volatile sig_atomic_t g_daemon_stat;
extern const char *const signal2str[32];
extern SSL_CTX *g_ssl_ctx;
/* Queue root "/home/mail/#queue/<default mail domain>" of the daemon. */
extern char g_PathQueue[4095];

extern int g_thread_n, g_max_thread;
extern pthread_mutex_t g_thread_n_mut;
extern pthread_cond_t g_thread_n_cond;
extern int g_deliver_n, g_max_deliver;
extern pthread_mutex_t g_deliver_n_mut;
extern pthread_cond_t g_deliver_n_cond;
extern pthread_key_t idxTCB;
extern pthread_mutex_t lock_memory_mng;

/* Start-up arguments: "<name>[n]", second and third argument. */
typedef struct {
    char name[32];      /* service name, cut at the first blank or '[' */
    int procno;         /* n, 0 when absent */
    char arg2[64];
    char arg3[64];
} service_args_t;

/* Checks the argument count (else "<prog>: cannot execute from shell" and
 * exit -1), copies the arguments and writes the first argument (at most 31
 * characters) over the argument area as the process title. */
void service_args(int argc, char **argv, service_args_t *sa);
/* Installs the stop handlers (SIGHUP close_service, SIGTERM endof_service)
 * and ignores SIGPIPE. */
int service_signals(void);
/* The log numbers of the stop lines: first and first + 1 for SIGHUP (name,
 * number), first + 2 and first + 3 for SIGTERM; 753 unless set. */
void service_stop_msgno(int first);
/* Read end of a pipe that becomes readable when a stop signal arrived. */
int service_stop_fd(void);
/* Main-flow side of the stop handlers: after SIGTERM logs, removes the
 * marker and exits 0; after SIGHUP logs and removes the marker once.
 * Returns 1 while a stop is requested, 0 otherwise. */
int service_stop_check(void);

int daemon_status(int st);
void exit_service(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
void close_service(int sig);
void endof_service(int sig);
int closefd(int fd);
int ssl_init(void);
int thread_setup(void);
int SSL_CTX_use_certificate_chain(SSL_CTX *ctx, const char *file, int skipfirst);

/* A control block from the session pool, waiting while the pool is full;
 * NULL when a stop signal arrived during that wait. */
LPTCB get_tcb(void *p);
LPTCB get_tcb2(void);
int thr_ini(LPTCB tp);
void thr_fin(void *ret) __attribute__((noreturn));
void thr_fin2(void *ret) __attribute__((noreturn));
/* The calling thread's control block, NULL outside a worker thread. */
LPTCB thr_tcb(void);
void nt_close(void);
int mutex_init(void);
int wait_all_thr_fin(int flag);
int flock_pt_lock(void);
int flock_pt_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
