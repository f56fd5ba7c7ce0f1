/*
 * retry.h - mq-retryd, the retry daemon: it prepares the queue tree and the
 * hand-off folder, clears what a previous run left behind, completes or
 * drops interrupted queue-file rewrites, and hands every queued message to
 * a deliverer at start and then at each retry interval inside the retry
 * windows.
 *
 * Files: the queue root /home/mail/#queue/<default mail domain> (qrcv,
 * qrcv.tmp, qsnd, qsnd.tmp), /home/mail/#tmp, /home/mail/#notify (l<k>,
 * s<k>, r<k>).  Locks: the flock of l<k> around each hand-off, the queue
 * file's exclusive flock (taken without waiting) around each repair.
 */
#ifndef RETRY_H
#define RETRY_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The settings the retry daemon works with (from conf_init). */
typedef struct {
    int deliverers;                     /* deliverer processes, as read */
    int interval;                       /* minutes between passes */
    const char *active;                 /* retry windows, one per line */
} retry_conf_t;

/* 1 in reload mode (second argument "-r..."): no clean-up, no repair. */
extern int g_reload;

/* Sets the queue root from the default mail domain.  0 or -1. */
int retry_set_root(const char *domain);
/* Start-up folders: unless reload, #tmp clean-up; then the queue tree. */
int makedir(void);
/* Start-up of the hand-off: rotation, pending batches (unless reload), the
 * folder and the lock files.  0, or -1 after the failure line. */
int select_deliverd_init(int procno, int count);
/* Start-up clean-up of qrcv.tmp and qsnd.tmp. */
void qrcvsndtmp_del(void);
/* Completes or drops interrupted rewrites in qrcv.tmp. */
void retry_repair(void);
/* Hands every queue file of qrcv off; the number handed off. */
int retry_renotify(void);
/* One retry pass: repair (unless reload) and re-notify. */
int retry_pass(void);
/* Appends one queue name to the next deliverer's list. */
void qname_send(const char *qname);

/* Seconds still to wait for an interval that started at last. */
long retry_sleeptime(long interval_s, time_t last, time_t now);
/* 1 when the windows text (one window a line) contains hour:minute. */
int retry_in_window(const char *active, int hour, int minute);

/* The wait between passes: waits interval by interval (through wait_fn,
 * which returns nonzero when the daemon must stop) until the local time
 * lies in a window.  Returns 1 when a pass is due, 0 when stopping. */
int retry_wait(const retry_conf_t *conf, time_t *last, time_t (*now_fn)(void),
               int (*wait_fn)(long seconds));

#ifdef __cplusplus
}
#endif

#endif
