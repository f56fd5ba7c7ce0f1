/*
 * threadstack_test.cpp - threads on kept stacks: a joined thread's stack
 * serves the next thread, threads nobody joins are collected whether they
 * return or call pthread_exit, and a thread gets the stack size threads got
 * before.
 */
#include "threadstack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace {

std::mutex g_mu;
std::set<const void *> g_frames;   // where each thread's body ran
std::atomic<int> g_done{0};

void note_frame()
{
    volatile char here = 0;
    std::lock_guard<std::mutex> g(g_mu);
    g_frames.insert(const_cast<const char *>(&here));
}

void *returns(void *)
{
    note_frame();
    g_done++;
    return nullptr;
}

void *exits(void *)
{
    note_frame();
    g_done++;
    pthread_exit(nullptr);
}

void *deep(void *)
{
    // Deeper than the small stacks some daemons use: the default size holds.
    volatile char big[4 << 20];
    memset(const_cast<char *>(big), 1, sizeof big);
    g_done++;
    return nullptr;
}

void reset()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_frames.clear();
    g_done = 0;
}

TEST(ThreadStack, JoinedThreadsReuseOneStack)
{
    reset();
    for (int i = 0; i < 100; i++) {
        pthread_t t;
        ASSERT_EQ(pooled_thread(&t, returns, nullptr, false), 0);
        ASSERT_EQ(pooled_join(t), 0);
    }
    EXPECT_EQ(g_done, 100);
    EXPECT_EQ(g_frames.size(), 1u);
}

TEST(ThreadStack, CollectedThreadsGiveTheirStacksBackHoweverTheyEnd)
{
    reset();
    const int n = 200;
    for (int i = 0; i < n; i++) {
        pthread_t t;
        ASSERT_EQ(pooled_thread(&t, i % 2 ? exits : returns, nullptr, true), 0);
        while (g_done <= i)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Each ended thread was joined by the collector and its stack kept: a
    // handful of stacks served them all.
    EXPECT_LT(g_frames.size(), 20u);
}

TEST(ThreadStack, ThreadsGetTheDefaultStackSize)
{
    reset();
    pthread_t t;
    ASSERT_EQ(pooled_thread(&t, deep, nullptr, false), 0);
    ASSERT_EQ(pooled_join(t), 0);
    EXPECT_EQ(g_done, 1);
}

} // namespace
