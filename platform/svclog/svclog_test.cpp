// The logging layer: record format, level threshold, %m, whole lines from
// many threads, and both builds.
#include "svclog.h"
#include "vmpath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Writes records through the public entry points of both builds and reads the log file back to
// check its lines. The fixture points VALMORA_ROOT at a temporary folder for the whole suite and
// deletes the log before each of its tests, so the line counts are exact. One test runs this
// program again as a child, which inherits the folder and logs into the same file.
std::string root;

std::vector<std::string> log_lines()
{
    std::ifstream in(vm_path("/opt/valmora/mail/log/svclog.log"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The colons of the time stamp are followed by digits, so the first ": " ends the record's head,
// also after "sys" or "fatal".
std::string text_of(const std::string &line)
{
    auto p = line.find(": ");
    return p == std::string::npos ? "" : line.substr(p + 2);
}

class Svclog : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/svclogtest.XXXXXX";
        root = mkdtemp(tmpl);
        // Must precede the first handle: the library works out the log path once per process and
        // keeps it.
        setenv("VALMORA_ROOT", root.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // A handle left open would go on writing to the deleted file, so each test prepares its own.
    void SetUp() override { std::remove(vm_path("/opt/valmora/mail/log/svclog.log").c_str()); }
};

TEST_F(Svclog, RecordCarriesProgramPidFacilityLevelAndNumber)
{
    svclog_hdl_t h;
    svclog_init(9, &h, 1);
    svclog(&h, 5, 100, "SEARCH: base=\"%s\" filter=\"%s\"", "o=x", "(uid=a)");
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string want = " svclog_test[" + std::to_string(getpid()) + "] fac=9 lvl=5 num=100: ";
    EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
    EXPECT_EQ(text_of(lines[0]), "SEARCH: base=\"o=x\" filter=\"(uid=a)\"");
    // In "2026-12-17 02:43:00" offset 4 is a dash and offset 10 the blank; the size is tested
    // first to keep both in range.
    EXPECT_EQ(lines[0].size() > 20 && lines[0][4] == '-' && lines[0][10] == ' ', true);
}

// Run in a fresh process (see the next test): what a daemon does at start,
// its service name written over argv[0], then its first log handle.
TEST(SvclogTitle, Child)
{
    if (getenv("SVCLOG_TITLE_CHILD") == nullptr)
        GTEST_SKIP() << "runs only as the child of ProgramNameSurvivesATitle";
    // The title stays within the old length of argv[0], the memory that the short program name
    // also points into.
    size_t len = strlen(program_invocation_name);
    memset(program_invocation_name, 0, len);
    memcpy(program_invocation_name, "svc", len < 3 ? len : 3);
    svclog_hdl_t h;
    svclog_init(1, &h, 1);
    svclog(&h, 1, 7, "started");
}

TEST_F(Svclog, ProgramNameSurvivesATitleWrittenBeforeTheFirstHandle)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("SVCLOG_TITLE_CHILD", "1", 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        // A fork alone would inherit the name already copied; exec loads the library afresh and
        // keeps the pid, which the record must show.
        execl("/proc/self/exe", "svclog_test", "--gtest_filter=SvclogTitle.Child", (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto lines = log_lines();
    // A skipped child also exits with 0, so only this line proves that it logged.
    ASSERT_EQ(lines.size(), 1u);
    std::string want = " svclog_test[" + std::to_string(pid) + "] fac=1 lvl=1 num=7: started";
    EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
}

TEST_F(Svclog, LevelsAboveTheHandlesLevelAreDropped)
{
    svclog_hdl_t h;
    svclog_init(1, &h, 1);
    // Level 5 is above 3 and dropped; level 3 equals the limit and is kept.
    svclog_set_loglevel(&h, 3);
    svclog(&h, 5, 1, "%s", "dropped");
    svclog(&h, 3, 2, "%s", "kept");
    svclog_sys(&h, 1, 3, "%s", "kept too");
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(text_of(lines[0]), "kept");
    EXPECT_NE(lines[1].find("num=3 sys: kept too"), std::string::npos);
}

TEST_F(Svclog, OutsideTextIsDataAndStaysOnOneLine)
{
    svclog_hdl_t h;
    svclog_init(1, &h, 1);
    // The text is an argument, so its percent signs are not expanded; CR and LF each become a
    // blank.
    svclog(&h, 1, 7, "from=%s", "<a%sb%n@x>\r\nfake line");
    errno = ENOENT;
    svclog(&h, 1, 8, "open: %m");
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(text_of(lines[0]), "from=<a%sb%n@x>  fake line");
    EXPECT_EQ(text_of(lines[1]), "open: No such file or directory");
}

TEST_F(Svclog, ManyThreadsWriteWholeLines)
{
    svclog_hdl_t h;
    // The handle is not opened here, so the threads compete for the first open under its mutex.
    svclog_init(1, &h, 1);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&h, t] {
            for (int i = 0; i < 200; i++)
                svclog(&h, 5, t, "thread %d line %d %s", t, i, std::string(300, 'x').c_str());
        });
    for (auto &t : ts)
        t.join();
    auto lines = log_lines();
    // 8 threads times 200 records.
    ASSERT_EQ(lines.size(), 1600u);
    for (const auto &l : lines)
        ASSERT_NE(l.find(std::string(300, 'x')), std::string::npos);
}

TEST_F(Svclog, SingleThreadedBuildAndFatal)
{
    svclog_hdl_t h;
    svclog_init_nr(7, &h, 0);
    svclog_open_nr(&h);
    svclog_nr(&h, 5, 1, "console %d", 1);
    svclog_sys_nr(&h, 5, 2, "console %d", 2);
    svclog_close_nr(&h);
    // Closing sets the descriptor to -1, which makes the next write open the file again, appending
    // after the first two lines.
    svclog_nr(&h, 5, 3, "after close %d", 3);   // reopens on demand
    svclog_hdl_t d;
    svclog_init(1, &d, 1);
    svclog_fatal(&d, 1, 9, "stopped by signal %d", 15);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("fac=7 lvl=5 num=1: console 1"), std::string::npos);
    EXPECT_NE(lines[1].find("num=2 sys: console 2"), std::string::npos);
    EXPECT_EQ(text_of(lines[2]), "after close 3");
    EXPECT_NE(lines[3].find("num=9 fatal: stopped by signal 15"), std::string::npos);
}

} // namespace
