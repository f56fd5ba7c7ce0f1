/*
 * thrmem.cpp - the per-thread arena allocator.
 *
 * Allocation takes the head of its size class's free list or carves the
 * next block of the current extension; freeing checks the guard bytes and
 * puts the block on its list.  Both take the same time however full the
 * arena is.  A block whose guard was overwritten stays in use for ever.  New extensions are
 * malloc'ed under lock_memory_mng and retried every 5 seconds when memory
 * runs out.  Callers: every worker thread of the mail daemons.
 */
#include "smtp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr size_t classes[] = {36, 68, 132, 260, 516, 1028, 2052, 4100, 8240};
constexpr size_t n_classes = sizeof classes / sizeof classes[0];
constexpr char mark_text[4] = {'M', 'E', 'M', '\0'};
constexpr size_t ext_hdr = sizeof(mem_ext);
constexpr size_t blk_hdr = sizeof(mem_st);

/* Bookkeeping of one arena, kept in its first extension right after the
 * header: a free list per size class (one for all larger blocks) and the
 * extension new blocks are carved from.  Allocation pops a free list or
 * carves behind the last block of that extension, so its cost does not
 * depend on how much the arena holds. */
struct arena_state {
    mem_st *free_list[n_classes + 1];
    mem_ext *cur;            /* extension carved from */
    mem_ext *tail;           /* last extension of the chain */
};
constexpr size_t state_span = (sizeof(arena_state) + 7) & ~size_t(7);

arena_state *state_of(mem_ext *first)
{
    return reinterpret_cast<arena_state *>(reinterpret_cast<char *>(first) + ext_hdr);
}

/* While a block is in use its next field names its arena (the first
 * extension); while it is free, the next free block of its list. */
mem_ext *owner_of(const mem_st *b)
{
    return reinterpret_cast<mem_ext *>(b->next);
}

size_t list_index(size_t c)
{
    for (size_t i = 0; i < n_classes; i++) {
        if (classes[i] == c)
            return i;
    }
    return n_classes;
}

/* Bytes a block of class c takes of its extension, kept 8-aligned so that
 * the next header and its data stay aligned. */
size_t block_span(size_t c)
{
    return (blk_hdr + c + THRMEM_GUARD + 7) & ~size_t(7);
}

mem_st *header_of(void *p)
{
    return reinterpret_cast<mem_st *>(static_cast<char *>(p) - blk_hdr);
}

char *data_of(mem_st *b)
{
    return reinterpret_cast<char *>(b) + blk_hdr;
}

bool mark_ok(const mem_st *b)
{
    return memcmp(b->mark, mark_text, sizeof mark_text) == 0;
}

/* Carves a block of class c at ext_cur, or returns nullptr when it does not fit. */
mem_st *carve(mem_ext *e, size_t c)
{
    char *at = e->ext_cur != nullptr ? e->ext_cur : e->membuf;
    if (static_cast<size_t>(at - e->membuf) + block_span(c) > e->size)
        return nullptr;
    auto *b = reinterpret_cast<mem_st *>(at);
    b->size = static_cast<uint32_t>(c);
    b->stat = 1;
    memcpy(b->mark, mark_text, sizeof mark_text);
    memset(data_of(b) + c, 0, THRMEM_GUARD);
    e->ext_cur = at + block_span(c);
    return b;
}

/* A freed block of class c from its list.  Fixed classes take the head; a
 * larger request takes the first free block at least its size.  A block
 * whose mark was overwritten is logged and dropped from the list. */
mem_st *reuse(arena_state *st, size_t c)
{
    mem_st **link = &st->free_list[list_index(c)];
    while (*link != nullptr) {
        mem_st *b = *link;
        if (!mark_ok(b)) {
            trace_sys(&g_svclogh, 3, 486, "memory assertation failure: table id not found");
            *link = b->next;
            continue;
        }
        if (b->size >= c) {
            *link = b->next;
            return b;
        }
        link = &b->next;
    }
    return nullptr;
}

size_t extension_size(size_t m)
{
    if (m <= THRMEM_EXTENT - 16)
        return THRMEM_EXTENT;
    return (m + 16) / THRMEM_EXTENT * THRMEM_EXTENT + THRMEM_EXTENT;
}

mem_ext *init_ext(void *p, size_t len, size_t reserve)
{
    auto *e = static_cast<mem_ext *>(p);
    e->next = nullptr;
    e->ext_cur = nullptr;
    e->size = len - ext_hdr - reserve;
    e->membuf = static_cast<char *>(p) + ext_hdr + reserve;
    return e;
}

/* Carves c from a new extension at the end of the chain.  The new
 * extension becomes the one carved from unless the block alone fills most
 * of it, so the room left in the current one is not lost to one large block. */
mem_st *carve_new(mem_ext *first, arena_state *st, size_t c)
{
    size_t len = extension_size(c + 32);
    mem_ext *fresh = init_ext(thrmem_sys_alloc(len, 3, 485), len, 0);
    st->tail->next = fresh;
    st->tail = fresh;
    mem_st *b = carve(fresh, c);
    if (block_span(c) * 2 <= fresh->size || st->cur == first)
        st->cur = fresh;
    return b;
}

void *arena_alloc(size_t n, mem_ext *first)
{
    size_t c = thrmem_class(n);
    arena_state *st = state_of(first);
    mem_st *b = reuse(st, c);
    if (b != nullptr)
        b->stat = 1;
    else if ((b = carve(st->cur, c)) == nullptr)
        b = carve_new(first, st, c);
    b->next = reinterpret_cast<mem_st *>(first);
    return data_of(b);
}

} // namespace

extern "C" {

pthread_mutex_t lock_memory_mng = PTHREAD_MUTEX_INITIALIZER;

void *thrmem_sys_alloc(size_t len, int level, int msgno)
{
    for (;;) {
        pthread_mutex_lock(&lock_memory_mng);
        void *p = malloc(len);
        int err = errno;
        pthread_mutex_unlock(&lock_memory_mng);
        if (p != nullptr)
            return p;
        // Out of memory never fails the caller: wait for memory to come back.
        trace_sys(&g_svclogh, level, msgno, "malloc(%d) failure: %s", (int)len,
                  strerror(err));
        sleep(5);
    }
}

size_t thrmem_class(size_t n)
{
    for (size_t c : classes) {
        if (n <= c)
            return c;
    }
    return n / 8192 * 8192 + 8192;
}

mem_ext *thrmem_first_ext(void *p, size_t len)
{
    mem_ext *e = init_ext(p, len, state_span);
    arena_state *st = state_of(e);
    memset(st, 0, sizeof *st);
    st->cur = e;
    st->tail = e;
    return e;
}

void thrmem_release_ext(mem_ext *first)
{
    if (first == nullptr)
        return;
    arena_state *st = state_of(first);
    if (first->next != nullptr) {
        // Blocks of the extensions about to go leave the free lists first:
        // their links are read here.
        for (mem_st *&head : st->free_list) {
            mem_st **link = &head;
            while (*link != nullptr) {
                char *at = reinterpret_cast<char *>(*link);
                if (at >= first->membuf && at < first->membuf + first->size)
                    link = &(*link)->next;
                else
                    *link = (*link)->next;
            }
        }
    }
    mem_ext *e = first->next;
    while (e != nullptr) {
        mem_ext *next = e->next;
        free(e);
        e = next;
    }
    first->next = nullptr;
    st->tail = first;
    st->cur = first;
}

void thrmem_reset(mem_ext *first)
{
    pthread_mutex_lock(&lock_memory_mng);
    thrmem_release_ext(first);
    pthread_mutex_unlock(&lock_memory_mng);
    arena_state *st = state_of(first);
    memset(st->free_list, 0, sizeof st->free_list);
    first->ext_cur = nullptr;
}

void *HeapMemMalloc(size_t n, mem_ext *arena)
{
    if (arena == nullptr) {
        trace_sys(&g_svclogh, 3, 491, "memory exhosted");
        return nullptr;
    }
    return arena_alloc(n, arena);
}

void *ThrMemAlloc(size_t n)
{
    LPTCB tp = thr_tcb();
    if (tp == nullptr || tp->heap == nullptr) {
        trace_sys(&g_svclogh, 3, 488, "memory exhosted");
        return nullptr;
    }
    return arena_alloc(n, tp->heap);
}

void ThrMemFree(void *p)
{
    if (p == nullptr)
        return;
    mem_st *b = header_of(p);
    if (b->stat != 1)
        return;                 // freed already
    const char *guard = data_of(b) + b->size;
    for (int i = 0; i < THRMEM_GUARD; i++) {
        if (guard[i] != 0) {
            trace_sys(&g_svclogh, 3, 490, "memory assertation failure: buffer overrun");
            return;
        }
    }
    arena_state *st = state_of(owner_of(b));
    mem_st **head = &st->free_list[list_index(b->size)];
    b->stat = 0;
    b->next = *head;
    *head = b;
}

void *ThrMemReAlloc(void *p, size_t n)
{
    if (p == nullptr)
        return ThrMemAlloc(n);
    mem_st *b = header_of(p);
    if (b->size >= n)
        return p;
    void *q = ThrMemAlloc(n);
    if (q != nullptr)
        memcpy(q, p, b->size);
    ThrMemFree(p);
    return q;
}

char *HeapStrdup(const char *s, mem_ext *arena)
{
    size_t len = strlen(s) + 1;
    auto *d = static_cast<char *>(HeapMemMalloc(len, arena));
    if (d != nullptr)
        memcpy(d, s, len);
    return d;
}

char *ThrStrdup(const char *s)
{
    size_t len = strlen(s) + 1;
    auto *d = static_cast<char *>(ThrMemAlloc(len));
    if (d != nullptr)
        memcpy(d, s, len);
    return d;
}

}
