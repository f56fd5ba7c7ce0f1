// Crash safety of the list files: the tool is killed (strace's syscall
// injection) at each write, fsync, link, unlink and truncate of two
// postings with member changes; the next run must find every file old or
// new, the archive index valid with no number twice, and active and digest
// matching member after the next change.
//
// Every kill leaves a list of its own, and each step after the kills runs
// over all of them at once: the checker starts once per step, not once for
// each of some 200 lists, and the tool runs on a few lists side by side.
#include "ml_test.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <climits>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace {

std::string checker()
{
    return testdir::source_dir() + "/tests/listproc/check_list.py";
}

struct Killed {
    std::string where;
    std::unique_ptr<mlt::List> list;
};

void fresh(mlt::List &l)
{
    std::filesystem::create_directories(l.box + "/#msg");
    uint32_t rec[4] = {1, static_cast<uint32_t>(time(nullptr)), 1, 0};
    mlt::write_file(l.box + "/#mix", std::string(reinterpret_cast<char *>(rec), 16), 0660);
}

// The checker over every list: one line each, the next number or what is
// wrong with that list.
std::vector<std::string> check_all(const std::vector<Killed> &killed, bool derived)
{
    std::vector<std::string> argv = {"/usr/bin/python3", checker()};
    for (auto &k : killed) {
        argv.push_back(k.list->dir);
        argv.push_back(k.list->box);
    }
    if (derived)
        argv.push_back("--derived");
    std::istringstream out(testdir::run(argv).out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(out, l);)
        lines.push_back(l);
    lines.resize(killed.size());
    return lines;
}

bool is_number(const std::string &s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Runs fn(i) for i in [0, n) on a few threads: the lists are independent,
// and each step is a chain of short processes that mostly waits for a CPU.
template <class Fn> void each_list(size_t n, Fn fn)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < n;)
                fn(i);
        });
    for (auto &w : workers)
        w.join();
}

// /tmp, where the lists are made, as a file system of this test's own in
// memory (a mount namespace of its own, when run as root).  The tool syncs
// some 55 times a run; what is tested is a kill, not a power cut, so the
// disk's sync latency on a busy machine would only cost time.  Not when
// the source or build tree lies below /tmp itself: the mount would hide it.
void tmp_in_memory()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    for (const char *tree : {static_cast<const char *>(exe), VALMORA_SOURCE_DIR})
        if (strncmp(tree, "/tmp/", 5) == 0)
            return;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return;
    mount("tmpfs", "/tmp", "tmpfs", 0, "size=512m,mode=1777");
}

TEST(MlCrash, KilledAtEachStepLeavesOldOrNew)
{
    tmp_in_memory();
    mlt::root();
    const std::vector<std::string> calls = {"write", "fsync", "link", "unlink", "ftruncate",
                                            "pwrite64"};
    // A traced run without kills counts each call: its kill points are
    // 1 .. that count (the tool does the same calls every run).
    std::vector<std::pair<std::string, int>> points;
    {
        mlt::List probe("kcount");
        fresh(probe);
        std::string trace = probe.dir + "/trace";
        std::string names;
        for (auto &c : calls)
            names += (names.empty() ? "" : ",") + c;
        ASSERT_EQ(testdir::run({"strace", "-f", "-qq", "-o", trace, "-e", "trace=" + names,
                                CRASH_TOOL, "run", "example.test", "kcount", "2"})
                      .status,
                  0);
        std::string text = mlt::read_file(trace);
        for (auto &c : calls) {
            int n = 0;
            for (size_t p = 0; (p = text.find(" " + c + "(", p)) != std::string::npos; p++)
                n++;
            for (int k = 1; k <= n; k++)
                points.push_back({c, k});
        }
    }
    std::vector<std::unique_ptr<mlt::List>> lists(points.size());
    std::vector<std::string> odd(points.size());
    each_list(points.size(), [&](size_t i) {
        auto &[sc, k] = points[i];
        lists[i] = std::make_unique<mlt::List>("k" + sc + std::to_string(k));
        fresh(*lists[i]);
        auto r = testdir::run({"strace", "-f", "-o", "/dev/null", "-e", "trace=" + sc, "-e",
                               "inject=" + sc + ":signal=KILL:when=" + std::to_string(k),
                               CRASH_TOOL, "run", "example.test", lists[i]->m->mlname, "2"});
        if (r.status != 128 + 9)
            odd[i] = "status " + std::to_string(r.status) + " " + r.err;
    });
    std::vector<Killed> killed;
    for (size_t i = 0; i < points.size(); i++) {
        std::string where = points[i].first + " #" + std::to_string(points[i].second);
        ASSERT_EQ(odd[i], "") << where;
        killed.push_back({where, std::move(lists[i])});
    }
    ASSERT_GT(killed.size(), 100u);

    auto after_kill = check_all(killed, false);
    for (size_t i = 0; i < killed.size(); i++)
        ASSERT_TRUE(is_number(after_kill[i])) << killed[i].where << ": " << after_kill[i];

    // The next change runs the recovery and rebuilds the lists.
    std::vector<int> changed(killed.size());
    each_list(killed.size(), [&](size_t i) {
        changed[i] =
            testdir::run({CRASH_TOOL, "change", "example.test", killed[i].list->m->mlname}).status;
    });
    for (size_t i = 0; i < killed.size(); i++)
        ASSERT_EQ(changed[i], 0) << killed[i].where;
    auto next = check_all(killed, true);
    for (size_t i = 0; i < killed.size(); i++)
        ASSERT_TRUE(is_number(next[i])) << killed[i].where << ": " << next[i];

    // The engine's number agrees, and the next posting takes it.
    std::vector<std::string> numbers(killed.size());
    std::vector<int> posted(killed.size());
    each_list(killed.size(), [&](size_t i) {
        const char *list = killed[i].list->m->mlname;
        numbers[i] = testdir::run({CRASH_TOOL, "number", "example.test", list}).out;
        posted[i] = testdir::run({CRASH_TOOL, "run", "example.test", list, "1"}).status;
    });
    for (size_t i = 0; i < killed.size(); i++) {
        ASSERT_EQ(numbers[i], next[i] + "\n") << killed[i].where;
        ASSERT_EQ(posted[i], 0) << killed[i].where;
    }
    auto after_posting = check_all(killed, true);
    for (size_t i = 0; i < killed.size(); i++) {
        const Killed &k = killed[i];
        ASSERT_TRUE(is_number(after_posting[i])) << k.where << ": " << after_posting[i];
        ASSERT_EQ(std::stoul(after_posting[i]), std::stoul(next[i]) + 1) << k.where;
        EXPECT_TRUE(mlt::exists(k.list->box + "/#msg/" + next[i])) << k.where;
    }
}

} // namespace
