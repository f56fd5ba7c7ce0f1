/*
 * svclog.h - the suite's logging library.
 *
 * Each program keeps one handle per log source and passes it to every call.
 * A call appends one line to the log file /opt/valmora/mail/log/svclog.log
 * (relocated by VALMORA_ROOT):
 *
 *     2026-12-17 02:43:00 smtp-inboundd[4711] fac=1 lvl=5 num=100: text
 *
 * ("sys:" or "fatal:" in place of the colon for the system and fatal kinds).
 * Records whose level is above the handle's level are dropped.  The level
 * starts at the "loglevel=" line of /opt/valmora/mail/svclog.conf (41 when
 * absent) and is changed by svclog_set_loglevel.
 *
 * libsvclog serves threaded programs (one handle may be used by many threads
 * at once); libsvclog_nr offers the _nr entry points without locking.
 * svclog_fatal may be called from a signal handler.
 */
#ifndef SVCLOG_H
#define SVCLOG_H

#include <pthread.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct svclog_hdl {
    int sock;               /* descriptor of the log file, -1 until opened */
    int type;               /* facility */
    pthread_mutex_t lock;   /* guards sock in the threaded build */
    int loglevel;           /* records above this level are dropped */
    pthread_t watch_tid;    /* threaded build: the thread that prepared the handle */
    pid_t pid;              /* process that prepared the handle */
    int watch_err;          /* errno of the last failed write, 0 when none */
} svclog_hdl_t;

/* threaded build (libsvclog) */
void svclog_init(int facility, svclog_hdl_t *h, int flag);
void svclog_open(svclog_hdl_t *h);
void svclog(svclog_hdl_t *h, int level, int number, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void svclog_sys(svclog_hdl_t *h, int level, int number, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void svclog_fatal(svclog_hdl_t *h, int level, int number, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void svclog_set_loglevel(svclog_hdl_t *h, int level);

/* single-threaded build (libsvclog_nr) */
void svclog_init_nr(int facility, svclog_hdl_t *h, int flag);
void svclog_open_nr(svclog_hdl_t *h);
void svclog_nr(svclog_hdl_t *h, int level, int number, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void svclog_sys_nr(svclog_hdl_t *h, int level, int number, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void svclog_close_nr(svclog_hdl_t *h);

#ifdef __cplusplus
}
#endif

#endif
