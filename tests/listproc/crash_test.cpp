// Crash safety of the list files: the tool is killed (strace's syscall
// injection) at each write, fsync, link, unlink and truncate of two
// postings with member changes; the next run must find every file old or
// new, the archive index valid with no number twice, and active and digest
// matching member after the next change.
#include "ml_test.h"

#include <vector>

namespace {

std::string checker()
{
    return testdir::source_dir() + "/tests/listproc/check_list.py";
}

void fresh(mlt::List &l)
{
    testdir::run({"mkdir", "-p", l.box + "/#msg"});
    uint32_t rec[4] = {1, static_cast<uint32_t>(time(nullptr)), 1, 0};
    mlt::write_file(l.box + "/#mix", std::string(reinterpret_cast<char *>(rec), 16), 0660);
}

TEST(MlCrash, KilledAtEachStepLeavesOldOrNew)
{
    int kills = 0;
    for (const char *sc : {"write", "fsync", "link", "unlink", "ftruncate", "pwrite64"}) {
        for (int k = 1;; k++) {
            mlt::List l("crash");
            fresh(l);
            std::string inject = std::string("inject=") + sc + ":signal=KILL:when=" +
                                 std::to_string(k);
            auto r = testdir::run({"strace", "-f", "-o", "/dev/null", "-e",
                                   std::string("trace=") + sc, "-e", inject, CRASH_TOOL, "run",
                                   "example.test", "crash", "2"});
            if (r.status == 0)
                break;
            ASSERT_EQ(r.status, 128 + 9) << sc << " " << k << r.err;
            kills++;
            std::string where = std::string(sc) + " #" + std::to_string(k);
            auto c = testdir::run({"/usr/bin/python3", checker(), l.dir, l.box});
            ASSERT_EQ(c.status, 0) << where << ": " << c.out;
            // The next change runs the recovery and rebuilds the lists.
            ASSERT_EQ(testdir::run({CRASH_TOOL, "change", "example.test", "crash"}).status, 0)
                << where;
            c = testdir::run({"/usr/bin/python3", checker(), l.dir, l.box, "--derived"});
            ASSERT_EQ(c.status, 0) << where << ": " << c.out;
            std::string next = c.out;
            auto n = testdir::run({CRASH_TOOL, "number", "example.test", "crash"});
            ASSERT_EQ(n.out, next) << where;
            ASSERT_EQ(testdir::run({CRASH_TOOL, "run", "example.test", "crash", "1"}).status, 0)
                << where;
            c = testdir::run({"/usr/bin/python3", checker(), l.dir, l.box, "--derived"});
            ASSERT_EQ(c.status, 0) << where << ": " << c.out;
            ASSERT_EQ(std::stoul(c.out), std::stoul(next) + 1) << where;
            EXPECT_TRUE(mlt::exists(l.box + "/#msg/" + std::to_string(std::stoul(next))));
        }
    }
    EXPECT_GT(kills, 100);
}

} // namespace
