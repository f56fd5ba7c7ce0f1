/*
 * threadstack.h - threads of the deliverer on stacks it keeps for the next
 * thread instead of handing them back to the system at every end.
 */
#ifndef THREADSTACK_H
#define THREADSTACK_H

#include <pthread.h>

/* Starts body(arg) on a kept stack, as a joinable thread.  A thread that
 * nobody joins (collected) is joined by a collector thread once it ended,
 * which keeps its stack; others must be joined with pooled_join.  0, or an
 * error number as pthread_create gives. */
int pooled_thread(pthread_t *t, void *(*body)(void *), void *arg, bool collected);

/* pthread_join, then keeps the thread's stack. */
int pooled_join(pthread_t t);

#endif
