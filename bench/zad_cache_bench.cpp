// Lookups in the local account cache: zad_db_search through one shared
// handle (as the daemons use g_userdb) on caches of 10,000 and 100,000
// users, from one and from eight threads, and the first lookup after a
// writer's change, which reopens the database.
//
// Runs in a folder of its own below /tmp (VALMORA_ROOT).
#include "cache_edit.h"
#include "dirlink.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace {

const char *users = "/home/mail/#cache/user";

std::string user_key(long i) { return "user" + std::to_string(i) + "@example.test"; }

std::string user_value(long i)
{
    return "\"{MD5}0123456789abcdef0123456789abcdef\",\"store1\",\"User " + std::to_string(i) +
           "\",10240,0,1,127";
}

/* A root with a user cache of n users, made once per size; it becomes the
 * current root (VALMORA_ROOT). */
ZAD_DBH *cache_of(long n)
{
    static std::mutex lock;
    static std::map<long, std::pair<std::string, ZAD_DBH *>> caches;
    std::lock_guard<std::mutex> hold(lock);
    if (auto it = caches.find(n); it != caches.end()) {
        setenv("VALMORA_ROOT", it->second.first.c_str(), 1);
        return it->second.second;
    }
    char tmpl[] = "/tmp/zadbench.XXXXXX";
    std::string root = mkdtemp(tmpl);
    setenv("VALMORA_ROOT", root.c_str(), 1);
    for (std::string d : {root + "/home", root + "/home/mail", root + "/home/mail/#cache"})
        mkdir(d.c_str(), 0755);
    cache_edit e(users);
    if (!e.begin())
        abort();
    for (long i = 0; i < n; i++)
        e.put(user_key(i), user_value(i));
    if (!e.commit())
        abort();
    ZAD_DBH *h = zad_db_open(users);
    if (h == nullptr)
        abort();
    caches[n] = {root, h};
    return h;
}

void BM_zad_db_search(benchmark::State &state)
{
    long n = state.range(0);
    ZAD_DBH *h = cache_of(n); // the same shared handle in every thread
    // Each thread walks the keys with a stride of its own.
    long i = state.thread_index() * 7919;
    char key[512], value[1024];
    for (auto _ : state) {
        std::string k = user_key(i % n);
        memcpy(key, k.c_str(), k.size() + 1);
        if (zad_db_search(h, key, value, sizeof value) != 1)
            state.SkipWithError("lookup failed");
        i += 104729;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_zad_db_search)->Arg(10000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();

// The same with a handle per thread, as the per-cursor scans have: shows
// what the shared handle's one-thread-at-a-time rule costs.
void BM_zad_db_search_own_handle(benchmark::State &state)
{
    long n = state.range(0);
    cache_of(n);
    ZAD_DBH *h = zad_db_open(users);
    long i = state.thread_index() * 7919;
    char key[512], value[1024];
    for (auto _ : state) {
        std::string k = user_key(i % n);
        memcpy(key, k.c_str(), k.size() + 1);
        if (zad_db_search(h, key, value, sizeof value) != 1)
            state.SkipWithError("lookup failed");
        i += 104729;
    }
    zad_db_close(h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_zad_db_search_own_handle)->Arg(100000)->Threads(8)->UseRealTime();

void BM_zad_db_search_after_change(benchmark::State &state)
{
    long n = state.range(0);
    ZAD_DBH *h = cache_of(n);
    char key[512], value[1024];
    long i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            cache_edit e(users);
            if (!e.begin() || !e.put(user_key(i % n), user_value(i + 1)) || !e.commit())
                state.SkipWithError("write failed");
        }
        std::string k = user_key(i % n);
        memcpy(key, k.c_str(), k.size() + 1);
        state.ResumeTiming();
        if (zad_db_search(h, key, value, sizeof value) != 1)
            state.SkipWithError("lookup failed");
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_zad_db_search_after_change)->Arg(10000)->Arg(100000)->Iterations(30);

} // namespace
