/*
 * handoff.h - handing queue names to the deliverer processes through the
 * control files of /home/mail/#notify: l<k> is deliverer k's lock file,
 * s<k> its list of queue names (one "<name>\n" line each), r<k> the batch
 * it took over.  Every writer picks k round robin, starting after its own
 * process number, and appends under an exclusive flock on l<k>.
 */
#ifndef HANDOFF_H
#define HANDOFF_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { NOTIFY_MAX = 1024 };

extern int g_select_deliver_idx;
extern pthread_mutex_t g_notify_lock;
extern int g_notify_count;      /* deliverer processes that receive names */

/* Sets the rotation to start after procno over count deliverers (0 or less
 * means 2, at most NOTIFY_MAX), creates the folder and the lock files.
 * Returns 0, or -1 (errno kept) at the first lock file that cannot be
 * made; *failed_k then holds its number. */
int handoff_init(int procno, int count, int *failed_k);
/* The next deliverer: index + 1, back to 0 at or past the count. */
int select_deliverd(void);
/* Path of /home/mail/#notify/<kind><k> (relocated) into buf. */
int handoff_path(char *buf, int size, char kind, int k);
/* Appends "<qname>\n" to s<k> while the caller holds the flock of l<k>.
 * The line goes in one write; a short write is cut off again, so the
 * file never holds a partial name.  0, or -1 with errno. */
int handoff_append(int k, const char *qname);

#ifdef __cplusplus
}
#endif

#endif
