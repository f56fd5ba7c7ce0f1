/*
 * thrmem.h - the per-thread arena allocator of the mail daemons.
 *
 * Every worker thread takes the memory of its session or message from a
 * chain of large chunks (extensions) hanging off its control block.  Blocks
 * come in fixed size classes, a freed block goes on its class's free list
 * and serves a later request of its class, and the whole chain is released
 * when the thread ends (thr_fin).  Only the thread itself allocates from its arena,
 * so the arena takes no lock; the malloc and free of extensions happen under
 * lock_memory_mng.  Used by the streams, queues, utilities and every daemon.
 */
#ifndef THRMEM_H
#define THRMEM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Header of one extension of an arena. */
typedef struct _mem_ext {
    struct _mem_ext *next;   /* next extension of the chain, NULL at the end */
    char *ext_cur;           /* first byte not yet carved; NULL while unused */
    size_t size;             /* usable bytes after this header */
    char *membuf;            /* first block; the first extension keeps the
                                arena's free lists between header and membuf */
} mem_ext;

/* Header of one block; the caller's data follows, then four guard bytes. */
typedef struct _mem_st {
    struct _mem_st *next;    /* in use: the arena (its first extension);
                                free: the next free block of its class */
    uint32_t size;           /* the block's size class */
    uint32_t stat;           /* 1 in use, 0 free */
    char mark[4];            /* "MEM" */
} mem_st;

enum {
    THRMEM_EXTENT = 51200,   /* size of one extension (and of a control block) */
    THRMEM_LARGE = 8240,     /* the largest fixed size class */
    THRMEM_GUARD = 4         /* guard bytes after each block */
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
