/*
 * routes.h - what the deliverer's core calls of local delivery and of
 * remote delivery and notifications.  Each has a weak default in
 * routes_stub.cpp (object library deliverstub) so the core builds alone:
 * the default route threads deliver nothing and leave envelope and result
 * files where they are, expand_alias finds no alias, sendmail writes no
 * notification.  The real definitions are linked into mq-deliverd as
 * object files (an OBJECT library or target_sources), which replace the
 * weak ones.
 */
#ifndef ROUTES_H
#define ROUTES_H

#include "smtp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Delivery thread bodies started by thr_start; arg is the new LPTCB.  Each
 * ends through deliver_cleanup.  @L -> deliver_local, @S -> deliver_static,
 * @D -> deliver_dns, @C -> deliver_clone. */
void *deliver_local(void *arg);
void *deliver_static(void *arg);
void *deliver_dns(void *arg);
void *deliver_clone(void *arg);

/* rcpt (of the local domain of group) as an alias: 1 handled, 0 no alias
 * (the core then tries user_local), -1 envelope file not writable,
 * -2 lookup failure other than not-found (the core defers the run),
 * -4 the run must be deferred and the status line is already written
 * (the core ends the run without touching it). */
int expand_alias(const char *dir, const char *group, const char *sender, const char *rcpt,
                 int depth, int *routed);

/* Notifications of the current queue entry (queue thread, queue file
 * open): 2 failure report, 3 success receipt, 4 failure of every recipient
 * (hop or age limit).  1 when the last one was queued, else 0; sets the
 * thread's sendmailerr to -1 when the queue file must go. */
int sendmail(int type);

#ifdef __cplusplus
}
#endif

#endif
