/*
 * handoff.h - the hand-off control files in /home/mail/#notify, shared by
 * every writer (smtp-inboundd, mq-retryd, mq-deliverd).
 *
 * A queue name becomes work for deliverer k when it is appended as one line
 * ("%s\n") to s<k> while the writer holds an exclusive flock on the empty
 * lock file l<k> beside it (mode 0600).  The writer picks k round robin,
 * starting after its own process number.  Deliverer k renames s<k> to r<k>
 * under the same lock and reads the batch outside it.
 *
 * Locks: g_notify_lock guards the round-robin index in threaded writers;
 * the flock on l<k> serialises all writers of s<k> across processes.
 */
#ifndef HANDOFF_H
#define HANDOFF_H

#include <pthread.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { NOTIFY_MAX = 1024 };     /* most deliverers a writer keeps lock files for */

/* Index of the deliverer that got the last name. */
extern int g_select_deliver_idx;
/* Number of deliverers the writer spreads names over. */
extern int g_notify_count;
extern pthread_mutex_t g_notify_lock;
/* Descriptors of l0 .. l<N-1> kept from start-up, -1 where none. */
extern int g_notify_fds[NOTIFY_MAX];

/* Start of a writer: the index starts at procno, a count of 0 or less
 * becomes 2 (at most NOTIFY_MAX), and /home/mail/#notify is created with
 * mode 0700 (an existing folder is fine).  0, or -1 with errno. */
int notify_setup(int procno, int count);
/* Opens l0 .. l<N-1> into g_notify_fds (write-only, create, 0600).  0, or
 * -1 at the first failure with errno and its path in bad (size n). */
int notify_open_locks(char *bad, size_t n);
/* The next deliverer: index + 1, 0 when that reaches the count. */
int select_deliverd(void);
/* Exclusive flock (waiting) / unlock on the kept descriptor of l<k>. */
int notify_lock(int k);
int notify_unlock(int k);
/* The path of l<k>, s<k> or r<k> (kind 'l', 's' or 'r') into buf. 0 or -1. */
int notify_path(char *buf, size_t n, char kind, int k);
/* Opens l<k> afresh (write-only, create, 0600) and takes its exclusive
 * flock.  The descriptor, or -1 with errno (*step 1 open, 2 lock). */
int notify_lock_fresh(int k, int *step);
/* Appends "qname\n" to s<k> (created when absent); the caller holds the
 * lock of l<k>.  0, -1 when s<k> cannot be opened, -2 when the line was not
 * written whole (errno kept in both cases). */
int notify_append(int k, const char *qname);
/* Removes every entry of /home/mail/#notify whose name begins with r or s
 * (pending and taken batches).  The number removed, -1 when the folder
 * cannot be listed. */
int notify_clear_pending(void);

#ifdef __cplusplus
}
#endif

#endif
