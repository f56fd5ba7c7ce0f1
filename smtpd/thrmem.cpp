/*
 * thrmem.cpp - the per-thread arena allocator.
 *
 * Allocation is a first-fit walk over the blocks of the thread's extensions;
 * freeing marks the block free after checking its guard bytes.  A block
 * whose guard was overwritten stays in use for ever.  New extensions are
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
constexpr char mark_text[4] = {'M', 'E', 'M', '\0'};
constexpr size_t ext_hdr = sizeof(mem_ext);
constexpr size_t blk_hdr = sizeof(mem_st);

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
    size_t used = e->ext_cur - e->membuf;
    if (used + block_span(c) > e->size)
        return nullptr;
    auto *b = reinterpret_cast<mem_st *>(e->ext_cur);
    b->next = nullptr;
    b->size = static_cast<uint32_t>(c);
    b->stat = 1;
    memcpy(b->mark, mark_text, sizeof mark_text);
    memset(data_of(b) + c, 0, THRMEM_GUARD);
    e->ext_cur += block_span(c);
    return b;
}

/* A free block of this extension that may serve class c, else nullptr. */
mem_st *reuse(mem_ext *e, size_t c, mem_st **last)
{
    mem_st *b = reinterpret_cast<mem_st *>(e->membuf);
    for (; b != nullptr; b = b->next) {
        *last = b;
        if (b->stat != 0)
            continue;
        if (b->size == c) {
            if (mark_ok(b))
                return b;
            trace_sys(&g_svclogh, 3, 486, "memory assertation failure: table id not found");
        } else if (c > THRMEM_LARGE && b->size > c && mark_ok(b)) {
            return b;
        }
    }
    return nullptr;
}

/* Serves class c from one extension: reuse, else carve behind the last block. */
mem_st *take_from(mem_ext *e, size_t c)
{
    if (e->ext_cur == nullptr) {
        e->ext_cur = e->membuf;
        mem_st *b = carve(e, c);
        if (b == nullptr)
            e->ext_cur = nullptr;
        return b;
    }
    mem_st *last = nullptr;
    mem_st *b = reuse(e, c, &last);
    if (b != nullptr) {
        b->stat = 1;
        return b;
    }
    b = carve(e, c);
    if (b != nullptr && last != nullptr)
        last->next = b;
    return b;
}

size_t extension_size(size_t m)
{
    if (m <= THRMEM_EXTENT - 16)
        return THRMEM_EXTENT;
    return (m + 16) / THRMEM_EXTENT * THRMEM_EXTENT + THRMEM_EXTENT;
}

mem_ext *new_extension(size_t m)
{
    size_t len = extension_size(m);
    return thrmem_first_ext(thrmem_sys_alloc(len, 3, 485), len);
}

void *arena_alloc(size_t n, mem_ext *arena)
{
    size_t c = thrmem_class(n);
    mem_ext *e = arena, *tail = arena;
    for (; e != nullptr; e = e->next) {
        tail = e;
        if (mem_st *b = take_from(e, c))
            return data_of(b);
    }
    mem_ext *fresh = new_extension(c + 32);
    tail->next = fresh;
    return data_of(take_from(fresh, c));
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
    auto *e = static_cast<mem_ext *>(p);
    e->next = nullptr;
    e->ext_cur = nullptr;
    e->size = len - ext_hdr;
    e->membuf = static_cast<char *>(p) + ext_hdr;
    return e;
}

void thrmem_release_ext(mem_ext *first)
{
    if (first == nullptr)
        return;
    mem_ext *e = first->next;
    while (e != nullptr) {
        mem_ext *next = e->next;
        free(e);
        e = next;
    }
    first->next = nullptr;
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
    const char *guard = data_of(b) + b->size;
    for (int i = 0; i < THRMEM_GUARD; i++) {
        if (guard[i] != 0) {
            trace_sys(&g_svclogh, 3, 490, "memory assertation failure: buffer overrun");
            return;
        }
    }
    b->stat = 0;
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
