// The hand-off writer: the round-robin choice of the deliverer and the
// append of one whole line per name, also when the file system cuts the
// write short.
#include "handoff.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>

namespace {

/* A fresh suite root with the mail home the hand-off folder lives in. */
std::string mail_root()
{
    std::string root = testdir::make_root("handoff");
    std::filesystem::create_directories(root + "/home/mail");
    return root;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(Handoff, RotationStartsAfterOwnNumberAndWrapsAtOrPastTheCount)
{
    mail_root();
    struct row {
        int procno, count;
        std::vector<int> picks;
    } rows[] = {
        {1, 2, {0, 1, 0}},  // deliverer 1 of two: s0 first
        {0, 2, {1, 0, 1}},
        {0, 0, {1, 0, 1}},  // unset count means two
        {0, 1, {0, 0}},
        {5, 2, {0, 1, 0}},  // a process number past the count
        {2, 3, {0, 1, 2, 0}},
    };
    for (const auto &r : rows) {
        ASSERT_EQ(handoff_init(r.procno, r.count, nullptr), 0);
        std::vector<int> got;
        for (size_t i = 0; i < r.picks.size(); i++)
            got.push_back(select_deliverd());
        EXPECT_EQ(got, r.picks) << "procno " << r.procno << " count " << r.count;
    }
}

TEST(Handoff, AppendsWholeLinesAndUndoesAShortWrite)
{
    std::string root = mail_root();
    ASSERT_EQ(handoff_init(0, 2, nullptr), 0);
    const char *a = "26121703111366600.16346";
    const char *b = "26121703111366601.16346";
    ASSERT_EQ(handoff_append(1, a), 0);
    std::string s1 = root + "/home/mail/#notify/s1";
    EXPECT_EQ(slurp(s1), std::string(a) + "\n");

    // A file size limit that lets only part of the next line through.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = {30, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    int r = handoff_append(1, b);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(slurp(s1), std::string(a) + "\n");     // no partial name left behind

    ASSERT_EQ(handoff_append(1, b), 0);
    EXPECT_EQ(slurp(s1), std::string(a) + "\n" + b + "\n");
}

} // namespace
