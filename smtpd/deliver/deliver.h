/*
 * deliver.h - the core of mq-deliverd that local delivery, remote delivery
 * and the notification builder call: process-wide values, the delivery
 * thread start and end, the work-folder and queue-file helpers, the queue
 * injections, the status-line rewrite and the transaction log.
 *
 * Files: the queue root g_PathQueue (qrcv, qrcv.tmp, qsnd, qsnd.tmp),
 * the lock files /home/mail/#tmp/.qfile_<q> and .log_<q>, the hand-off
 * files /home/mail/#notify/l<k>, s<k>.  Every function runs on a queue or
 * delivery thread (it reads the calling thread's TCB) unless it says so.
 */
#ifndef DELIVER_H
#define DELIVER_H

#include "envelope.h"
#include "handoff.h"
#include "qfile.h"
#include "smtp.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Set once at start-up, read-only afterwards. */
extern char g_svcname[32];          /* service name, first 31 characters */
extern int g_proc_number;           /* k of "<name>[k]", 0 without one */
extern char g_hname[512];           /* this host's name */
extern uint32_t g_hname_ip;         /* its first IPv4 address, network order */
extern char *g_fqdn;                /* default mail domain */
extern int g_shallow_forward;       /* local.conf shallow_forward */
extern pthread_mutex_t g_csDll;     /* module list lock (local delivery) */
extern int g_notify_fds[NOTIFY_MAX];/* l0 .. l<N-1>, opened at start-up */

/* The whole daemon: argument check, start-up, hand-off loop; returns only
 * for a failed start (the exit status). */
int deliverd_main(int argc, char **argv);

/* Delivery thread kinds of thr_start. */
enum { THR_LOCAL = 0, THR_STATIC = 1, THR_DNS = 2, THR_CLONE = 3 };

/* Starts one joinable delivery thread of kind type for envelope file hname
 * of work folder path (queue entry qname); hname is a block of the caller's
 * arena and is released.  The new control block gets copies of the caller's
 * session values, queue file, sizes and envelope sender.  Returns 1. */
int thr_start(const char *path, char *hname, const char *qname, const char *e_from, int type,
              pthread_t *thread);
/* Runs one delivery thread per envelope file of qsnd/<qname>/ and joins
 * them all.  Returns 1. */
int deliver(const char *qname, const char *e_from);
/* End of every route thread: removes #rfc822 and the work folder when no
 * envelope file is left, frees the thread's copies, thr_fin2(0). */
void deliver_cleanup(LPTCB tp) __attribute__((noreturn));

/* Writes text (cut at CR, LF and 253 bytes; the buffer is changed) into the
 * status line of the calling thread's queue file, crash-safe, under
 * .qfile_<q>; a nonzero msgno also logs a deferral line per recipient.
 * Returns 0, or -1 after logging. */
int queue_deferd(char *text, int msgno);
/* Deferral lines (mailer "local") for every R line of the queue file. */
int maillog_defer(int msgno, FILE *qfp, const char *text);
/* Path-safe form: A-Z lower-cased, '/' and control characters ':'.
 * dst holds strlen(src) + 1 bytes. */
void address_check(const char *src, char *dst);
/* The queue name of the calling thread's run, "" outside one. */
const char *thr_qname(void);
/* "/home/mail/#tmp/<kind><qname>" (relocated) into buf; kind ".log_" or
 * ".qfile_".  Opens it write-only, created 0660, and takes an exclusive
 * flock.  Returns the descriptor, -1 when the open failed, -2 when the
 * flock failed (errno kept; nothing is logged, the caller logs with its own
 * numbers).  Close the descriptor to release. */
int deliver_lockfile(const char *kind, const char *qname, char *buf, int size);

/* Queue injection: a new queue file in qrcv, handed off.  mailfile and
 * clonefile return 1 done, 0 failure; forwardmail 1 done, 2 forwarding
 * loop (nothing queued), 0 failure.  qname holds QNAME_SIZE bytes. */
int mailfile(const char *msgpath, const char *sender, char **rcpts, const char *rcptfile,
             char *qname);
int forwardmail(const char *msgpath, const char *sender, char **rcpts, const char *qname,
                const char *rcptfile);
int clonefile(const char *envname, const char *owner, const char *rcpt, long size);
/* Recipient block ("R<...>" and its route line) of one address line. */
int addresstype_add(FILE *fp, char *line);
/* "<addr> NOTIFY=.. ORCPT=.." parsed and routed into *to (strings on the
 * calling thread's arena); NULL when unparsable or without a rule. */
envelope_to_t *parse_envelope_to2(const char *text, envelope_to_t *to);
/* As addresstype_add for one bare address; 1 written, 0 nothing. */
int make_envelope_to_parameter(const char *addr, FILE *fp);

/* Crash-safe rewrite of a locked queue file through <q>.new / <q>.old in
 * qrcv.tmp.  Mode 2 is the status rewrite. */
typedef struct _qfile_rw {
    char *name;         /* folder of the working copies */
    int fd;             /* the queue file (locked by the caller) */
    FILE *fp;           /* stream of the queue file, NULL when none */
    int fd12;           /* working copy .new */
    FILE *file;         /* stream the caller may open on fd12 */
    int fd20;           /* second working copy, -1 */
    FILE *file20;
    void *spare;
} QFILE_RW;

QFILE_RW *q_open(const char *folder, int fd, int mode);
/* Commit: returns the queue file's mtime before the switch, -1 on failure
 * (queue file released and closed then).  Without commit: 0. */
long q_close(QFILE_RW *q, int mode, int commit);
int q_finalclose(void);
/* 1 copied (to truncated to from's size), -10 source not examinable,
 * -20 copy failed. */
int q_sendfile(int from, int to);

/* Queue thread body (one per handed-off name; the name in tp->user). */
void *qproc(void *tp);
/* Add one recipient to @L<group>, @S<host>.<n>, @D<domain>.<n> of dir,
 * with NOTIFY/ORCPT of the thread's current recipient (then cleared):
 * 0 written or already there, -1 file not writable. */
int qproc_local(const char *dir, const char *group, const char *rcpt);
int qproc_static(const char *dir, const char *sender, const char *host, const char *rcpt);
int qproc_dns(const char *dir, const char *sender, const char *domain, const char *rcpt);
/* MAIL/RCPT pair in @C<group>: 1 written, 0 already there, -1 failure. */
int qproc_clone(const char *dir, const char *group, const char *owner, const char *rcpt);
/* A result found while resolving: type 1 failure, 2 success, 5 log only;
 * rcpt NULL means every recipient of the queue file. */
int make_response_qproc(int msgno, FILE *qfp, const char *dir, const char *rcpt,
                        const char *orcpt, const char *notify, const char *text, int type);
/* rcpt as a user of the local domain of group: 0 routed, -1 unknown
 * (result recorded), -2 lookup failure other than not found (the caller
 * defers the run), -3 envelope file not writable (likewise). */
int user_local(const char *dir, const char *group, const char *sender, const char *rcpt);
/* Rewrites envelope file path (open as fp) without the done addresses
 * (in file order); 0 renamed, -1 failure (file unchanged). */
int qfile_procx(const char *path, FILE *fp, stacks_t *done);

/* Transaction log (level 5, message numbers from the callers).  The queue
 * name, oldqid/newqid, relay address and to7bit come from the thread. */
void maillog_r(int msgno, const char *qname, const char *sender, int size, int nrcpt,
               const char *msgid, const char *proto);
void maillog_s(int msgno, const char *rcpt, time_t arrival, time_t start, time_t end,
               const char *stat, const char *mailer, int err);
void maillog_charp(int msgno, const char *text, const char *stat, const char *mailer, int err);
void maillog_filep(int msgno, FILE *fp, const char *stat, const char *mailer, int err);
void maillog_filepath(int msgno, const char *path, const char *stat, const char *mailer,
                      int err);
void maillog_filepsp(int msgno, stacks_t *st, const char *stat, const char *mailer, int err);

/* Hand-off writer of the deliverer. */
int select_deliverd_init(void);
int notify_lock(int k);
int notify_unlock(int k);
/* Logs the sender line unless size is -1, then hands qname off.
 * 0 handed off, -1 failure (errno kept). */
int qname_send(int msgno, const char *qname, const char *sender, const char *msgid, int size,
               int nrcpt);

#ifdef __cplusplus
}

#include <string>

/* The path-safe form of s (address_check). */
std::string path_safe(const std::string &s);
#endif

#endif
