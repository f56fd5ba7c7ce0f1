/*
 * threadstack.cpp - stacks of the deliverer's queue and delivery threads,
 * kept for the next thread (threadstack.h).
 *
 * Every queued message costs a queue thread and a delivery thread.  A
 * thread on a stack of the C library gives the unused part of its stack
 * back to the system when it ends, and beyond a small cache the stack is
 * unmapped; each of these makes the kernel flush the address translations
 * of every processor running one of the process's threads.  Stacks of our
 * own are neither advised away nor unmapped: the thread that joins a
 * finished thread (its parent for a delivery thread, the collector for a
 * queue thread) puts its stack back for the next one.
 */
#include "threadstack.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

/* Stacks kept ready beyond those in use; more are unmapped when they come
 * back. */
constexpr size_t KEEP = 64;

struct Pool {
    std::mutex mu;
    std::vector<void *> free;
    std::map<pthread_t, void *> used;
    std::deque<pthread_t> ending;        // queue threads for the collector
    std::condition_variable more;
    bool collector = false;
    size_t size = 0, guard = 0;
};

Pool &pool()
{
    static Pool *p = new Pool;   // used by threads until the process ends
    return *p;
}

/* The stack size threads got before (the default attributes). */
void sizes(Pool &p)
{
    if (p.size != 0)
        return;
    pthread_attr_t a;
    size_t s = 8 << 20;
    if (pthread_attr_init(&a) == 0) {
        pthread_attr_getstacksize(&a, &s);
        pthread_attr_destroy(&a);
    }
    p.guard = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    p.size = (s + p.guard - 1) / p.guard * p.guard;
}

void *take(Pool &p)
{
    if (!p.free.empty()) {
        void *s = p.free.back();
        p.free.pop_back();
        return s;
    }
    // The lowest page stays inaccessible: an overflow faults rather than
    // writing into the next mapping.
    void *s = mmap(nullptr, p.size + p.guard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (s == MAP_FAILED)
        return nullptr;
    if (mprotect(static_cast<char *>(s) + p.guard, p.size, PROT_READ | PROT_WRITE) != 0) {
        munmap(s, p.size + p.guard);
        return nullptr;
    }
    return s;
}

void give_back(Pool &p, void *s)
{
    if (p.free.size() < KEEP)
        p.free.push_back(s);
    else
        munmap(s, p.size + p.guard);
}

/* The stack of a joined thread, back to the pool (p.mu held). */
void release(Pool &p, pthread_t t)
{
    auto u = p.used.find(t);
    if (u != p.used.end()) {
        give_back(p, u->second);
        p.used.erase(u);
    }
}

/* Joins the queue threads that are ending and keeps their stacks. */
void collect()
{
    Pool &p = pool();
    std::unique_lock<std::mutex> lk(p.mu);
    for (;;) {
        while (p.ending.empty())
            p.more.wait(lk);
        pthread_t t = p.ending.front();
        p.ending.pop_front();
        lk.unlock();
        pthread_join(t, nullptr);   // it is past its last step
        lk.lock();
        release(p, t);
    }
}

/* A queue thread's start: however the body ends (it ends with
 * pthread_exit), the thread is handed to the collector. */
struct Start {
    void *(*body)(void *);
    void *arg;
};

void announce_end(void *)
{
    Pool &p = pool();
    std::lock_guard<std::mutex> g(p.mu);
    p.ending.push_back(pthread_self());
    p.more.notify_one();
}

void *collected_start(void *a)
{
    Start st = *static_cast<Start *>(a);
    delete static_cast<Start *>(a);
    void *r;
    pthread_cleanup_push(announce_end, nullptr);
    r = st.body(st.arg);
    pthread_cleanup_pop(1);
    return r;
}

} // namespace

int pooled_thread(pthread_t *t, void *(*body)(void *), void *arg, bool collected)
{
    Pool &p = pool();
    std::unique_lock<std::mutex> lk(p.mu);
    sizes(p);
    if (collected && !p.collector) {
        try {
            std::thread(collect).detach();
            p.collector = true;
        } catch (...) {
            return EAGAIN;
        }
    }
    void *s = take(p);
    if (s == nullptr)
        return EAGAIN;
    pthread_attr_t a;
    int r = pthread_attr_init(&a);
    if (r == 0)
        r = pthread_attr_setstack(&a, static_cast<char *>(s) + p.guard, p.size);
    Start *st = nullptr;
    if (r == 0 && collected) {
        st = new (std::nothrow) Start{body, arg};
        r = st == nullptr ? ENOMEM : 0;
    }
    if (r == 0)
        r = st != nullptr ? pthread_create(t, &a, collected_start, st) : pthread_create(t, &a, body, arg);
    pthread_attr_destroy(&a);
    if (r != 0) {
        delete st;
        give_back(p, s);
        return r;
    }
    p.used[*t] = s;
    return 0;
}

int pooled_join(pthread_t t)
{
    int r = pthread_join(t, nullptr);
    if (r != 0)
        return r;
    Pool &p = pool();
    std::lock_guard<std::mutex> g(p.mu);
    release(p, t);
    return 0;
}
