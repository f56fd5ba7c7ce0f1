/*
 * arena.cpp - the per-thread arena of webhostd's connection threads: the
 * arena core (smtpd/thrarena.cpp) with extensions of 32768 bytes.
 *
 * The first extension lives inside the connection's 32768-byte control
 * block allocation; further ones come from the C library (under
 * lock_memory_mng) and are all released when the connection ends.  After a
 * connection that held kTrimAfter bytes or more in extensions, the C
 * library is asked to give its free pages back (malloc_trim), so that large
 * pages do not keep the server's memory at its peak for good.  malloc_trim
 * leaves the free top of a thread's heap to free(), which gives it back
 * only above the trim threshold; fixed thresholds (arena_setup) keep the C library
 * from raising that threshold after a large block, as it does by default.  Blocks
 * are rounded to a size class and a freed block is reused for the next
 * request of its class.  The connection thread and the web modules it
 * hosts (WEB_ECB MemAlloc & co.) use these functions; nothing here is
 * shared between threads.
 */
#include "httpd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

namespace {

constexpr size_t kExtUnit = 32768;
constexpr int kMmapFrom = 128 * 1024;  // the C library's own starting figure
// Extensions are heap blocks, below the mmap threshold: a connection that
// held that much in them leaves at least as much free in its thread's heap,
// and the free pages of forty such threads are megabytes that no free()
// gives back.
constexpr size_t kTrimAfter = kMmapFrom;

void *extension_alloc(size_t n)
{
    for (;;) {
        pthread_mutex_lock(&lock_memory_mng);
        void *p = malloc(n);
        pthread_mutex_unlock(&lock_memory_mng);
        if (p != nullptr)
            return p;
        svclog_sys(&g_http_svclogh, 5, 753, "malloc(%d) failure: %m", static_cast<int>(n));
        sleep(5);
    }
}

void log_bad_mark()
{
    svclog_sys(&g_http_svclogh, 5, 754, "memory assertation failure: table id not found");
}

void log_overrun()
{
    svclog_sys(&g_http_svclogh, 5, 758, "memory assertation failure: buffer overrun");
}

const thrarena_kind web_arena = {kExtUnit, extension_alloc, log_bad_mark, log_overrun};

mem_ext *cur_heap()
{
    TCB *tcb = cur_tcb();
    return tcb != nullptr ? tcb->heap : nullptr;
}

} // namespace

extern "C" {

void arena_setup(void)
{
    mallopt(M_MMAP_THRESHOLD, kMmapFrom);
    mallopt(M_TRIM_THRESHOLD, kMmapFrom);
}

void arena_init(TCB *tcb)
{
    // The first extension sits right behind the control block.
    size_t off = (sizeof(TCB) + 15) & ~size_t(15);
    tcb->heap = thrarena_first(reinterpret_cast<char *>(tcb) + off, TCB_BLOCK_SIZE - off, &web_arena);
}

void arena_release(TCB *tcb)
{
    if (tcb->heap == nullptr)
        return;
    size_t held = 0;
    for (mem_ext *e = tcb->heap->next; e != nullptr; e = e->next)
        held += e->size;
    pthread_mutex_lock(&lock_memory_mng);
    thrarena_release_ext(tcb->heap);
    pthread_mutex_unlock(&lock_memory_mng);
    thrarena_empty(tcb->heap);
    if (held >= kTrimAfter)
        malloc_trim(0);
}

LPVOID ThrMemAlloc(DWORD size)
{
    mem_ext *heap = cur_heap();
    return heap != nullptr ? thrarena_alloc(heap, size) : nullptr;
}

void ThrMemFree(LPVOID p)
{
    if (p != nullptr)
        thrarena_free(p);
}

LPVOID ThrMemReAlloc(LPVOID p, DWORD size)
{
    mem_ext *heap = cur_heap();
    return heap != nullptr ? thrarena_realloc(heap, p, size) : nullptr;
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
