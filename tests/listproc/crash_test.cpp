// Crash safety of the list files: the tool is killed (strace's syscall
// injection) at each write, fsync, link, unlink and truncate of two
// postings with member changes; the next run must find every file old or
// new, the archive index valid with no number twice, and active and digest
// matching member after the next change.
//
// Every kill leaves a list of its own, and each step after the kills runs
// over all of them at once: the checker starts once per step, not once for
// each of some 200 lists.
#include "ml_test.h"

#include <filesystem>
#include <memory>
#include <sstream>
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

TEST(MlCrash, KilledAtEachStepLeavesOldOrNew)
{
    std::vector<Killed> killed;
    for (const char *sc : {"write", "fsync", "link", "unlink", "ftruncate", "pwrite64"}) {
        for (int k = 1;; k++) {
            std::string where = std::string(sc) + " #" + std::to_string(k);
            auto l = std::make_unique<mlt::List>("k" + std::to_string(killed.size()));
            fresh(*l);
            std::string inject = std::string("inject=") + sc + ":signal=KILL:when=" +
                                 std::to_string(k);
            auto r = testdir::run({"strace", "-f", "-o", "/dev/null", "-e",
                                   std::string("trace=") + sc, "-e", inject, CRASH_TOOL, "run",
                                   "example.test", l->m->mlname, "2"});
            if (r.status == 0)
                break;
            ASSERT_EQ(r.status, 128 + 9) << where << r.err;
            killed.push_back({where, std::move(l)});
        }
    }
    ASSERT_GT(killed.size(), 100u);

    auto after_kill = check_all(killed, false);
    for (size_t i = 0; i < killed.size(); i++)
        ASSERT_TRUE(is_number(after_kill[i])) << killed[i].where << ": " << after_kill[i];

    // The next change runs the recovery and rebuilds the lists.
    for (auto &k : killed)
        ASSERT_EQ(testdir::run({CRASH_TOOL, "change", "example.test", k.list->m->mlname}).status,
                  0)
            << k.where;
    auto next = check_all(killed, true);
    for (size_t i = 0; i < killed.size(); i++) {
        const Killed &k = killed[i];
        ASSERT_TRUE(is_number(next[i])) << k.where << ": " << next[i];
        auto n = testdir::run({CRASH_TOOL, "number", "example.test", k.list->m->mlname});
        ASSERT_EQ(n.out, next[i] + "\n") << k.where;
        ASSERT_EQ(testdir::run({CRASH_TOOL, "run", "example.test", k.list->m->mlname, "1"}).status,
                  0)
            << k.where;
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
