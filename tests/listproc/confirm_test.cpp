// The confirmation store under a fixed clock: the tool runs with libfaketime
// preloaded and TZ=Asia/Tokyo, its clock stopped at the given time.  (Not
// through the faketime wrapper: its semaphore is named by its pid, and one
// left by a wrapper killed earlier makes a later one of that pid refuse.)
#include "ml_test.h"

#include <glob.h>

namespace {

// Takes the first path the pattern yields, so the architecture's directory need not be known. With
// no match the result is empty, which tool() reports as a failed expectation.
std::string faketime_lib()
{
    glob_t g;
    std::string lib;
    if (glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
        lib = g.gl_pathv[0];
    globfree(&g);
    return lib;
}

std::string tool(const std::string &when, std::vector<std::string> args)
{
    static const std::string lib = faketime_lib();
    EXPECT_FALSE(lib.empty()) << "libfaketime is not installed (scripts/install-deps.sh)";
    args.insert(args.begin(), CONFIRM_TOOL);
    // Goes in front of CONFIRM_TOOL, inserted just before, so env runs first, sets the variables
    // and then starts the tool with its own arguments.
    args.insert(args.begin(), {"env", "TZ=Asia/Tokyo", "LD_PRELOAD=" + lib, "FAKETIME=" + when});
    auto r = testdir::run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(MlConfirm, RecordsExpireByTheMinute)
{
    mlt::List l("conf");
    EXPECT_EQ(tool("2026-12-31 23:50:00", {"add", "example.test", "conf", "3", "a@x.test",
                                           "0123456789abcdef"}),
              "0\n");
    // Three days after 31 December 2026 23:50 is 3 January 2027 23:50: the year counts from 1900
    // (0127), the month from 0 (00), the day from 1 (03).
    EXPECT_EQ(l.read("confirm"), "a@x.test 0127/00/03:23:50 0123456789abcdef\r\n");
    struct {
        const char *when, *addr, *out;
    } rows[] = {
        {"2027-01-03 23:50:59", "A@X.TEST", "1 0123456789abcdef\n"},   // the same minute
        {"2027-01-03 23:51:00", "a@x.test", "0 \n"},
        {"2026-12-31 23:50:00", "b@x.test", "0 \n"},
        {"2026-12-31 23:50:00", "a@x.tes", "0 \n"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(tool(r.when, {"get", "example.test", "conf", r.addr}), r.out) << r.when;
}

TEST(MlConfirm, FirstValidRecordCountsCleanDropsTheRest)
{
    mlt::List l("conf2");
    // The first record ran out on 30 December 2026, the third carries seconds, the fourth a
    // control byte, and the fifth has no blank.
    l.write("confirm", "a@x 0126/11/30:10:00 expired0000000\r\n"
                       "a@x 0127/00/05:00:00 valid000000000001trailing\r\n"
                       "a@x 0127/00/05:00:00:00 withseconds00000\r\n"
                       "b@x 0127/00/05:00:00 \x01control\r\n"
                       "noblank\r\n"
                       "c@x 127/0/5:0:0 short0000000000\r\n");
    // The expired record is passed over, and the id is cut to 16 characters, losing the 1 and the
    // text behind it.
    EXPECT_EQ(tool("2027-01-01 00:00:00", {"get", "example.test", "conf2", "a@x"}),
              "1 valid00000000000\n");
    EXPECT_EQ(tool("2027-01-01 00:00:00", {"get", "example.test", "conf2", "b@x"}), "0 \n");
    EXPECT_EQ(tool("2027-01-01 00:00:00", {"cln", "example.test", "conf2"}), "0\n");
    // Cleaning keeps valid lines byte for byte, even the tail behind the id and numbers without
    // leading zeros.
    EXPECT_EQ(l.read("confirm"), "a@x 0127/00/05:00:00 valid000000000001trailing\r\n"
                                 "c@x 127/0/5:0:0 short0000000000\r\n");
    struct stat st;
    ASSERT_EQ(stat(l.path("confirm.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(MlConfirm, MissingFile)
{
    mlt::List l("conf3");
    unlink(l.path("confirm").c_str());
    const char *now = "2027-01-01 00:00:00";
    EXPECT_EQ(tool(now, {"add", "example.test", "conf3", "1", "a@x", "id"}), "-1\n");
    EXPECT_EQ(tool(now, {"get", "example.test", "conf3", "a@x"}), "-1 \n");
    EXPECT_EQ(tool(now, {"cln", "example.test", "conf3"}), "-1\n");
    // A missing file gives -1, and no operation may create it or leave a half-made replacement.
    EXPECT_FALSE(mlt::exists(l.path("confirm")));
    EXPECT_FALSE(mlt::exists(l.path("confirm.new")));
}

} // namespace
