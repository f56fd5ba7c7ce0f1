/*
 * thrmem.h - the per-thread arena allocator of the mail daemons.
 *
 * Every worker thread takes the memory of its session or message from a
 * chain of large chunks (extensions) hanging off its control block: the
 * arena core of thrarena.h with extensions of THRMEM_EXTENT bytes.  The
 * whole chain is released when the thread ends (thr_fin).  Only the thread
 * itself allocates from its arena, so the arena takes no lock; the malloc
 * and free of extensions happen under lock_memory_mng.  Used by the streams, queues, utilities and every daemon.
 */
#ifndef THRMEM_H
#define THRMEM_H

#include <stddef.h>
#include <stdint.h>

#include "thrarena.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    THRMEM_EXTENT = 51200,   /* size of one extension (and of a control block) */
    THRMEM_LARGE = THRARENA_LARGE,
    THRMEM_GUARD = THRARENA_GUARD
};

/* The size class that serves a request of n bytes. */
size_t thrmem_class(size_t n);

void *ThrMemAlloc(size_t n);
void *ThrMemReAlloc(void *p, size_t n);
void ThrMemFree(void *p);
char *ThrStrdup(const char *s);

void *HeapMemMalloc(size_t n, mem_ext *arena);
char *HeapStrdup(const char *s, mem_ext *arena);

/* Sets up the tail of an allocation (len bytes at p) as an arena's first
 * extension and returns it. */
mem_ext *thrmem_first_ext(void *p, size_t len);
/* malloc under lock_memory_mng, retried every 5 seconds (logged with
 * level and msgno) until it succeeds. */
void *thrmem_sys_alloc(size_t len, int level, int msgno);
/* Frees every extension after the first (caller holds lock_memory_mng). */
void thrmem_release_ext(mem_ext *first);
/* Empties an arena for its next user: the extensions after the first are
 * freed and every block of the first is given back at once. */
void thrmem_reset(mem_ext *first);

#ifdef __cplusplus
}
#endif

#endif
