/*
 * thrarena.h - the per-thread arena core shared by the mail daemons
 * (thrmem.cpp) and the web server (webhostd/arena.cpp).
 *
 * An arena is a chain of extensions hanging off a thread's control block.
 * Blocks come in fixed size classes; a freed block goes on its class's free
 * list and serves a later request of its class, new blocks are carved from
 * the current extension with a bump pointer, so allocation and freeing take
 * the same time however full the arena is.  Each program gives its own
 * figures (the size of an extension) and its own allocator and log lines
 * through a thrarena_kind.  Only the owning thread uses an arena: nothing
 * here locks, except what the kind's sys_alloc does.
 */
#ifndef THRARENA_H
#define THRARENA_H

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
    THRARENA_LARGE = 8240,   /* the largest fixed size class */
    THRARENA_GUARD = 4       /* guard bytes after each block */
};

/* What differs between the programs using an arena. */
typedef struct thrarena_kind {
    size_t extent;                    /* size of one extension */
    void *(*sys_alloc)(size_t len);   /* never NULL: waits for memory */
    void (*bad_mark)(void);           /* logs a block header found overwritten */
    void (*overrun)(void);            /* logs a guard found overwritten */
} thrarena_kind;

/* The size class that serves a request of n bytes. */
size_t thrarena_class(size_t n);
/* The allocation that holds one block of class c as a new extension. */
size_t thrarena_extension_size(const thrarena_kind *k, size_t c);

/* Sets up the tail of an allocation (len bytes at p) as an arena's first
 * extension and returns it. */
mem_ext *thrarena_first(void *p, size_t len, const thrarena_kind *k);
void *thrarena_alloc(mem_ext *first, size_t n);
/* 0, or -1 when the guard was overwritten (the block then stays in use for
 * ever) or the header is not a block's. */
int thrarena_free(void *p);
/* p NULL: a new block; p's class holds n: p; otherwise a new block with
 * p's class size copied and p freed. */
void *thrarena_realloc(mem_ext *first, void *p, size_t n);
/* The size class of the block at p. */
size_t thrarena_size(const void *p);
/* Frees every extension after the first with free(3) (the caller holds the
 * lock its kind's sys_alloc takes); the blocks of the first stay. */
void thrarena_release_ext(mem_ext *first);
/* After thrarena_release_ext: every block of the first extension given
 * back at once, for the arena's next user. */
void thrarena_empty(mem_ext *first);

#ifdef __cplusplus
}
#endif

#endif
