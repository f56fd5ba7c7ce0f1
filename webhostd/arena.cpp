/*
 * arena.cpp - the per-thread arena of webhostd's connection threads.
 *
 * Each connection thread carves its memory out of a chain of extensions:
 * the first lives inside the thread's 32768-byte control-block allocation,
 * further ones come from the C library (under lock_memory_mng) and are all
 * released when the thread ends.  Blocks are rounded to a size class and a
 * freed block is reused for the next request of the same class.  The
 * connection thread and the web modules it hosts (WEB_ECB MemAlloc & co.)
 * use these functions; nothing here is shared between threads.
 */
#include "httpd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr uint32_t kClasses[] = {36, 68, 132, 260, 516, 1028, 2052, 4100, 8240};
constexpr uint32_t kLargest = 8240;
constexpr uint32_t kGuard = 4;
constexpr size_t kExtUnit = 32768;

uint64_t size_class(uint64_t size)
{
    for (uint32_t c : kClasses) {
        if (size <= c)
            return c;
    }
    return (size / 8192 + 1) * 8192;
}

char *block_data(mem_st *b)
{
    return reinterpret_cast<char *>(b) + sizeof(mem_st);
}

mem_st *data_block(void *p)
{
    return reinterpret_cast<mem_st *>(static_cast<char *>(p) - sizeof(mem_st));
}

bool guard_clean(mem_st *b)
{
    const char *g = block_data(b) + b->size;
    return g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0;
}

bool mark_good(const mem_st *b)
{
    return memcmp(b->mark, "MEM", 4) == 0;
}

void *locked_malloc(size_t n, int number)
{
    for (;;) {
        pthread_mutex_lock(&lock_memory_mng);
        void *p = malloc(n);
        pthread_mutex_unlock(&lock_memory_mng);
        if (p != nullptr)
            return p;
        svclog_sys(&g_http_svclogh, 5, number, "malloc(%d) failure: %m", static_cast<int>(n));
        sleep(5);
    }
}

/* Carves a block of class cls from the uncarved rest of x, or NULL. */
mem_st *carve(mem_ext *x, uint64_t cls, mem_st *last)
{
    char *cur = x->ext_cur != nullptr ? x->ext_cur : x->membuf;
    uint64_t left = static_cast<uint64_t>(x->membuf + x->size - cur);
    // the next header stays 8-byte aligned behind the guard bytes
    uint64_t span = (cls + kGuard + 7) & ~uint64_t(7);
    if (left < span + sizeof(mem_st))
        return nullptr;
    auto *b = reinterpret_cast<mem_st *>(cur);
    b->next = nullptr;
    b->size = static_cast<uint32_t>(cls);
    b->stat = 1;
    memcpy(b->mark, "MEM", 4);
    memset(block_data(b) + cls, 0, kGuard);
    x->ext_cur = block_data(b) + span;
    if (last != nullptr)
        last->next = b;
    return b;
}

} // namespace

extern "C" {

void arena_init(TCB *tcb)
{
    // The first extension sits right behind the control block.
    size_t off = (sizeof(TCB) + 15) & ~size_t(15);
    auto *x = reinterpret_cast<mem_ext *>(reinterpret_cast<char *>(tcb) + off);
    x->next = nullptr;
    x->ext_cur = nullptr;
    x->membuf = reinterpret_cast<char *>(x) + ((sizeof(mem_ext) + 15) & ~size_t(15));
    x->size = static_cast<uint32_t>(reinterpret_cast<char *>(tcb) + TCB_BLOCK_SIZE - x->membuf);
    tcb->heap = x;
}

void arena_release(TCB *tcb)
{
    if (tcb->heap == nullptr)
        return;
    mem_ext *x = tcb->heap->next;
    pthread_mutex_lock(&lock_memory_mng);
    while (x != nullptr) {
        mem_ext *n = x->next;
        free(x);
        x = n;
    }
    pthread_mutex_unlock(&lock_memory_mng);
    tcb->heap->next = nullptr;
}

LPVOID ThrMemAlloc(DWORD size)
{
    TCB *tcb = cur_tcb();
    if (tcb == nullptr || tcb->heap == nullptr)
        return nullptr;
    uint64_t cls = size_class(size);
    mem_ext *x = tcb->heap, *lastx = nullptr;
    for (; x != nullptr; lastx = x, x = x->next) {
        mem_st *last = nullptr;
        if (x->ext_cur != nullptr) {
            for (mem_st *b = reinterpret_cast<mem_st *>(x->membuf); b != nullptr; b = b->next) {
                last = b;
                if (b->stat != 0)
                    continue;
                if (b->size == cls || (cls > kLargest && b->size > cls)) {
                    if (!mark_good(b)) {
                        svclog_sys(&g_http_svclogh, 5, 754,
                                   "memory assertation failure: table id not found");
                        continue;
                    }
                    b->stat = 1;
                    return block_data(b);
                }
            }
        }
        if (mem_st *b = carve(x, cls, last))
            return block_data(b);
    }
    // A new extension: 32768 bytes, or the smallest multiple of it that
    // holds the block.
    uint64_t need = cls + sizeof(mem_st) + kGuard + 8 + 32;
    uint64_t alloc = kExtUnit;
    if (need > kExtUnit)
        alloc = (need / kExtUnit + 1) * kExtUnit;
    auto *nx = static_cast<mem_ext *>(locked_malloc(alloc, 753));
    nx->next = nullptr;
    nx->ext_cur = nullptr;
    nx->membuf = reinterpret_cast<char *>(nx) + 32;
    nx->size = static_cast<uint32_t>(alloc - 32);
    lastx->next = nx;
    return block_data(carve(nx, cls, nullptr));
}

void ThrMemFree(LPVOID p)
{
    if (p == nullptr)
        return;
    mem_st *b = data_block(p);
    if (!guard_clean(b)) {
        svclog_sys(&g_http_svclogh, 5, 758, "memory assertation failure: buffer overrun");
        return;
    }
    b->stat = 0;
}

LPVOID ThrMemReAlloc(LPVOID p, DWORD size)
{
    if (p == nullptr)
        return ThrMemAlloc(size);
    mem_st *b = data_block(p);
    if (size <= b->size)
        return p;
    void *n = ThrMemAlloc(size);
    if (n == nullptr)
        return nullptr;
    memcpy(n, p, b->size);
    ThrMemFree(p);
    return n;
}

LPSTR ThrStrdup(LPSTR s)
{
    size_t n = s != nullptr ? strlen(s) : 0;
    auto *d = static_cast<char *>(ThrMemAlloc(static_cast<DWORD>(n + 1)));
    if (d == nullptr)
        return nullptr;
    if (n)
        memcpy(d, s, n);
    d[n] = '\0';
    return d;
}

} // extern "C"
