// The per-thread arena: size classes, reuse of freed blocks, growth by
// extensions, guard and mark checks; and the bounded thread pools.
#include "rt_test.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class Arena : public ::testing::Test {
protected:
    void SetUp() override { rt::clear_log(); }
};

mem_st *hdr(void *p)
{
    return reinterpret_cast<mem_st *>(static_cast<char *>(p) - sizeof(mem_st));
}

size_t extension_bytes(const mem_ext *e)
{
    return e->size + sizeof(mem_ext);
}

TEST_F(Arena, SizeClasses)
{
    struct {
        size_t n, cls;
    } rows[] = {{1, 36},       {36, 36},       {37, 68},        {68, 68},      {69, 132},
                {260, 260},    {261, 516},     {1028, 1028},    {2052, 2052},  {4100, 4100},
                {4101, 8240},  {8240, 8240},   {8241, 16384},   {16383, 16384}, {16384, 24576},
                {60000, 65536}};
    for (const auto &r : rows)
        EXPECT_EQ(thrmem_class(r.n), r.cls) << r.n;
    rt::on_worker([&] {
        for (const auto &r : rows) {
            void *p = ThrMemAlloc(r.n);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(hdr(p)->size, r.cls) << r.n;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
            memset(p, 0x5a, r.n);   // the whole request is usable
        }
    });
}

TEST_F(Arena, FreedBlocksServeTheirClassOnly)
{
    rt::on_worker([] {
        void *a = ThrMemAlloc(60);          // class 68
        ThrMemFree(a);
        EXPECT_EQ(ThrMemAlloc(40), a);      // same class: reused

        mem_ext *first = thr_tcb()->heap;
        while (first->next == nullptr)      // fill the first extension
            ThrMemAlloc(8000);
        void *big = ThrMemAlloc(20000);     // class 24576, in the second extension
        ThrMemFree(big);
        void *mid = ThrMemAlloc(10000);     // class 16384 takes the larger free block
        EXPECT_EQ(mid, big);
        EXPECT_EQ(hdr(mid)->size, 24576u);  // and keeps its class

        void *b = ThrMemAlloc(4000);        // class 4100
        ThrMemFree(b);
        void *c = ThrMemAlloc(100);         // never served by a freed 4100 block
        EXPECT_NE(c, b);
        EXPECT_EQ(ThrMemAlloc(4100), b);

        void *s = ThrMemAlloc(20);
        EXPECT_EQ(ThrMemReAlloc(s, 30), s);
        strcpy(static_cast<char *>(s), "keep me");
        void *grown = ThrMemReAlloc(s, 500);
        EXPECT_NE(grown, s);
        EXPECT_STREQ(static_cast<char *>(grown), "keep me");
        EXPECT_EQ(ThrMemAlloc(36), s);      // the old block was freed

        char *d = ThrStrdup("queue name");
        EXPECT_STREQ(d, "queue name");
    });
}

TEST_F(Arena, GrowsByExtensions)
{
    rt::on_worker([] {
        LPTCB tp = thr_tcb();
        mem_ext *first = tp->heap;
        EXPECT_EQ(reinterpret_cast<char *>(first), reinterpret_cast<char *>(tp) + sizeof(TCB));
        EXPECT_EQ(first->next, nullptr);
        ThrMemAlloc(first->size);           // larger than the first extension's room
        ASSERT_NE(first->next, nullptr);
        EXPECT_EQ(extension_bytes(first->next), 51200u);
        ThrMemAlloc(60000);                 // class 65536
        ASSERT_NE(first->next->next, nullptr);
        EXPECT_EQ(extension_bytes(first->next->next), 102400u);
    });
    // The explicit-arena entry points fill a block before its thread starts.
    LPTCB other = get_tcb(nullptr);
    other->user = HeapStrdup("2612170251000000.04711", other->heap);
    EXPECT_EQ(other->user, other->heap->membuf + sizeof(mem_st));
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *a) -> void * {
            thr_ini(static_cast<LPTCB>(a));
            EXPECT_STREQ(thr_tcb()->user, "2612170251000000.04711");
            thr_fin(nullptr);
        },
        other);
    pthread_join(t, nullptr);
    EXPECT_EQ(HeapMemMalloc(10, nullptr), nullptr);
    EXPECT_EQ(rt::log_texts(491), std::vector<std::string>{"memory exhosted"});
    EXPECT_EQ(ThrMemAlloc(10), nullptr);    // the main thread has no arena
    EXPECT_EQ(rt::log_texts(488), std::vector<std::string>{"memory exhosted"});
}

// Reset empties the arena for its next user; a freed block goes back to the
// arena it came from, whichever thread frees it.
TEST_F(Arena, ResetAndOwnership)
{
    LPTCB other = get_tcb(nullptr);
    char *foreign = HeapStrdup("held for another thread", other->heap);
    rt::on_worker([&] {
        mem_ext *first = thr_tcb()->heap;
        void *start = ThrMemAlloc(100);
        EXPECT_EQ(start, first->membuf + sizeof(mem_st));
        std::vector<void *> kept;
        while (first->next == nullptr || first->next->next == nullptr)
            kept.push_back(ThrMemAlloc(1000));
        void *late = kept.back();           // in the third extension
        ThrMemFree(late);
        ThrMemFree(start);
        // A freed block in an extension of its own, which goes back to the
        // system at once when released (mapped apart from the heap).
        void *huge = ThrMemAlloc(400000);
        ThrMemFree(huge);
        ThrMemFree(ThrMemAlloc(300000));
        ThrMemFree(foreign);                // back to the other arena, not this one
        EXPECT_NE(ThrMemAlloc(20), foreign);
        thrmem_reset(first);
        EXPECT_EQ(first->next, nullptr);
        // Blocks are carved anew from the start; nothing freed before the
        // reset (in the first extension or in a released one) comes back.
        auto *a = static_cast<char *>(ThrMemAlloc(1000));
        EXPECT_EQ(a, first->membuf + sizeof(mem_st));
        EXPECT_EQ(static_cast<char *>(ThrMemAlloc(1000)), a + 1056);
        EXPECT_NE(ThrMemAlloc(100), start);
    });
    EXPECT_EQ(HeapMemMalloc(20, other->heap), foreign);
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *a) -> void * {
            thr_ini(static_cast<LPTCB>(a));
            thr_fin(nullptr);
        },
        other);
    pthread_join(t, nullptr);
}

TEST_F(Arena, GuardAndMarkChecks)
{
    rt::on_worker([] {
        auto *p = static_cast<char *>(ThrMemAlloc(20));
        memset(p + 20, 'x', 16);            // bytes 21 to 36 are still the block's own
        ThrMemFree(p);
        EXPECT_EQ(ThrMemAlloc(20), p);

        p[36] = 1;                          // the first guard byte
        ThrMemFree(p);
        EXPECT_EQ(rt::log_texts(490),
                  std::vector<std::string>{"memory assertation failure: buffer overrun"});
        EXPECT_EQ(hdr(p)->stat, 1u);
        EXPECT_NE(ThrMemAlloc(20), p);      // the damaged block is never reused

        auto *q = static_cast<char *>(ThrMemAlloc(100));
        ThrMemFree(q);
        hdr(q)->mark[0] = 'X';              // a free block whose mark was overwritten
        EXPECT_NE(ThrMemAlloc(100), q);
        EXPECT_EQ(rt::log_texts(486),
                  std::vector<std::string>{"memory assertation failure: table id not found"});
        ThrMemFree(nullptr);
    });
}

class Pool : public ::testing::Test {
protected:
    void TearDown() override
    {
        g_max_thread = 0;
        g_max_deliver = 0;
    }
};

struct Held {
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
};

// A limit of N makes the N+1st control block wait until a thread ends.
void check_limit(int &limit, int &count, LPTCB (*take)(), void (*fin)(void *) )
{
    constexpr int N = 3;
    limit = N;
    Held h;
    std::vector<pthread_t> ts;
    auto start = [&] {
        LPTCB tp = take();
        pthread_t t;
        struct Arg {
            LPTCB tp;
            Held *h;
            void (*fin)(void *);
        };
        auto *a = new Arg{tp, &h, fin};
        pthread_create(
            &t, nullptr,
            [](void *v) -> void * {
                auto *a = static_cast<Arg *>(v);
                thr_ini(a->tp);
                a->h->started++;
                while (!a->h->release)
                    usleep(1000);
                auto f = a->fin;
                delete a;
                f(nullptr);
                return nullptr;
            },
            a);
        ts.push_back(t);
    };
    for (int i = 0; i < N; i++)
        start();
    EXPECT_EQ(count, N);
    std::atomic<bool> fourth{false};
    std::thread waiter([&] {
        start();
        fourth = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fourth);                   // waits for a free slot
    h.release = true;
    waiter.join();
    EXPECT_TRUE(fourth);
    for (auto t : ts)
        pthread_join(t, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(h.started, N + 1);
}

TEST_F(Pool, SessionPoolBoundsThreads)
{
    check_limit(g_max_thread, g_thread_n, [] { return get_tcb(nullptr); }, thr_fin);
}

TEST_F(Pool, DeliveryPoolBoundsThreads)
{
    check_limit(g_max_deliver, g_deliver_n, get_tcb2, thr_fin2);
}

TEST_F(Pool, UnboundedPoolsAreNotCounted)
{
    std::atomic<bool> release{false};
    std::thread running([&] {
        rt::on_worker([&] {
            while (!release)
                usleep(1000);
        });
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_all_thr_fin(1), 0);      // returns at once while a thread runs
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    release = true;
    running.join();
}

TEST_F(Pool, HandOffLockIsExclusive)
{
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++) {
        ts.emplace_back([&] {
            for (int k = 0; k < 200; k++) {
                flock_pt_lock();
                int now = ++inside;
                most = std::max(most.load(), now);
                --inside;
                flock_pt_unlock();
            }
        });
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(most, 1);
}

} // namespace
