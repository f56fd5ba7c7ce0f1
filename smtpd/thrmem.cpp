/*
 * thrmem.cpp - the per-thread arena of the mail daemons: the arena core
 * (thrarena.cpp) with extensions of THRMEM_EXTENT bytes, found through the
 * calling thread's control block.  New extensions are malloc'ed under
 * lock_memory_mng and retried every 5 seconds when memory runs out.
 * Callers: every worker thread of the mail daemons.
 */
#include "smtp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

void *extension_alloc(size_t len)
{
    return thrmem_sys_alloc(len, 3, 485);
}

void log_bad_mark()
{
    trace_sys(&g_svclogh, 3, 486, "memory assertation failure: table id not found");
}

void log_overrun()
{
    trace_sys(&g_svclogh, 3, 490, "memory assertation failure: buffer overrun");
}

const thrarena_kind mail_arena = {THRMEM_EXTENT, extension_alloc, log_bad_mark, log_overrun};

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
    return thrarena_class(n);
}

mem_ext *thrmem_first_ext(void *p, size_t len)
{
    return thrarena_first(p, len, &mail_arena);
}

void thrmem_release_ext(mem_ext *first)
{
    thrarena_release_ext(first);
}

void thrmem_reset(mem_ext *first)
{
    pthread_mutex_lock(&lock_memory_mng);
    thrarena_release_ext(first);
    pthread_mutex_unlock(&lock_memory_mng);
    thrarena_empty(first);
}

void *HeapMemMalloc(size_t n, mem_ext *arena)
{
    if (arena == nullptr) {
        trace_sys(&g_svclogh, 3, 491, "memory exhosted");
        return nullptr;
    }
    return thrarena_alloc(arena, n);
}

void *ThrMemAlloc(size_t n)
{
    LPTCB tp = thr_tcb();
    if (tp == nullptr || tp->heap == nullptr) {
        trace_sys(&g_svclogh, 3, 488, "memory exhosted");
        return nullptr;
    }
    return thrarena_alloc(tp->heap, n);
}

void ThrMemFree(void *p)
{
    if (p != nullptr)
        thrarena_free(p);
}

void *ThrMemReAlloc(void *p, size_t n)
{
    if (p == nullptr)
        return ThrMemAlloc(n);
    LPTCB tp = thr_tcb();
    if (tp == nullptr || tp->heap == nullptr) {
        trace_sys(&g_svclogh, 3, 488, "memory exhosted");
        ThrMemFree(p);
        return nullptr;
    }
    return thrarena_realloc(tp->heap, p, n);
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
