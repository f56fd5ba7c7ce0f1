/*
 * thrarena.cpp - the per-thread arena core: size classes, a free list per
 * class, a bump pointer in the current extension, guard bytes behind every
 * block.  Allocation takes the head of its class's free list or carves the
 * next block; freeing checks the guard bytes and puts the block on its
 * list.  Callers: smtpd/thrmem.cpp (the mail daemons) and webhostd/arena.cpp.
 */
#include "thrarena.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t classes[] = {36, 68, 132, 260, 516, 1028, 2052, 4100, 8240};
constexpr size_t n_classes = sizeof classes / sizeof classes[0];
constexpr char mark_text[4] = {'M', 'E', 'M', '\0'};
constexpr size_t ext_hdr = sizeof(mem_ext);
constexpr size_t blk_hdr = sizeof(mem_st);

/* Bookkeeping of one arena, kept in its first extension right after the
 * header: a free list per size class (one for all larger blocks), the
 * extension new blocks are carved from, the last one of the chain, and the
 * program's figures. */
struct arena_state {
    mem_st *free_list[n_classes + 1];
    mem_ext *cur;
    mem_ext *tail;
    const thrarena_kind *kind;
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

/* The list of class c: a fixed class's own, or the one of all larger blocks. */
size_t list_index(size_t c)
{
    if (c > THRARENA_LARGE)
        return n_classes;
    size_t i = 0;
    while (classes[i] != c)
        i++;
    return i;
}

/* Bytes a block of class c takes of its extension, kept 8-aligned so that
 * the next header and its data stay aligned. */
size_t block_span(size_t c)
{
    return (blk_hdr + c + THRARENA_GUARD + 7) & ~size_t(7);
}

mem_st *header_of(const void *p)
{
    return reinterpret_cast<mem_st *>(const_cast<char *>(static_cast<const char *>(p)) - blk_hdr);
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
    memset(data_of(b) + c, 0, THRARENA_GUARD);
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
            st->kind->bad_mark();
            *link = nullptr;    // its link cannot be trusted either
            break;
        }
        if (b->size >= c) {
            *link = b->next;
            return b;
        }
        link = &b->next;
    }
    return nullptr;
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
    size_t len = thrarena_extension_size(st->kind, c);
    mem_ext *fresh = init_ext(st->kind->sys_alloc(len), len, 0);
    st->tail->next = fresh;
    st->tail = fresh;
    mem_st *b = carve(fresh, c);
    if (block_span(c) * 2 <= fresh->size || st->cur == first)
        st->cur = fresh;
    return b;
}

} // namespace

extern "C" {

size_t thrarena_class(size_t n)
{
    for (size_t c : classes) {
        if (n <= c)
            return c;
    }
    return n / 8192 * 8192 + 8192;
}

size_t thrarena_extension_size(const thrarena_kind *k, size_t c)
{
    size_t m = c + 32;
    if (m <= k->extent - 16)
        return k->extent;
    return (m + 16) / k->extent * k->extent + k->extent;
}

mem_ext *thrarena_first(void *p, size_t len, const thrarena_kind *k)
{
    mem_ext *e = init_ext(p, len, state_span);
    arena_state *st = state_of(e);
    memset(st, 0, sizeof *st);
    st->cur = e;
    st->tail = e;
    st->kind = k;
    return e;
}

void *thrarena_alloc(mem_ext *first, size_t n)
{
    size_t c = thrarena_class(n);
    arena_state *st = state_of(first);
    mem_st *b = reuse(st, c);
    if (b != nullptr)
        b->stat = 1;
    else if ((b = carve(st->cur, c)) == nullptr)
        b = carve_new(first, st, c);
    b->next = reinterpret_cast<mem_st *>(first);
    return data_of(b);
}

int thrarena_free(void *p)
{
    mem_st *b = header_of(p);
    if (b->stat != 1)
        return 0;               // freed already
    if (!mark_ok(b))
        return -1;              // not a block: its owner cannot be trusted
    arena_state *st = state_of(owner_of(b));
    const char *guard = data_of(b) + b->size;
    for (int i = 0; i < THRARENA_GUARD; i++) {
        if (guard[i] != 0) {
            st->kind->overrun();
            return -1;
        }
    }
    mem_st **head = &st->free_list[list_index(b->size)];
    b->stat = 0;
    b->next = *head;
    *head = b;
    return 0;
}

void *thrarena_realloc(mem_ext *first, void *p, size_t n)
{
    if (p == nullptr)
        return thrarena_alloc(first, n);
    mem_st *b = header_of(p);
    if (b->size >= n)
        return p;
    void *q = thrarena_alloc(first, n);
    memcpy(q, p, b->size);
    thrarena_free(p);
    return q;
}

size_t thrarena_size(const void *p)
{
    return header_of(p)->size;
}

void thrarena_release_ext(mem_ext *first)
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

void thrarena_empty(mem_ext *first)
{
    arena_state *st = state_of(first);
    memset(st->free_list, 0, sizeof st->free_list);
    first->ext_cur = nullptr;
}

} // extern "C"
