// The retry daemon's work without the directory: retry windows and the
// wait between passes on a fake clock, the start-up clean-up, the repair of
// interrupted queue-file rewrites and the round-robin hand-off.
#include "handoff.h"
#include "retry.h"
#include "smtp.h"
#include "testdir.h"
#include "vmpath.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Q1 and Q2 stand for queue names: 17 digits, a dot and five digits, 23 characters, or 24 with the
// newline that the hand-off files add. They differ in one digit, so a test can tell which of the
// two was touched.
const char Q1[] = "26121703050112301.04242";
const char Q2[] = "26121703050112302.04242";

// Replaces what the file held before. The temporary stream closes at the end of its statement, so
// the text can be read by other code as soon as this returns.
void put(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Reads byte for byte, so CR and LF stay in the result. A file that cannot be opened gives "", the
// same as an empty one; where the difference matters the tests ask fs::exists as well.
std::string get(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One root per test binary: the log file is fixed at its first use.
const std::string &test_root()
{
    static std::string root = [] {
        std::string r = testdir::make_root("retry");
        // A forked child inherits the exit handler. Comparing the pid keeps a child that ends
        // through exit() from deleting the tree its parent still uses, and the '/' test skips the
        // removal when the root is not an absolute path.
        static pid_t owner = getpid();
        atexit([] {
            if (getpid() == owner && vm_root()[0] == '/')
                fs::remove_all(vm_root());
        });
        return r;
    }();
    return root;
}

// Gives each test an empty /home/mail below the shared root, an emptied log and freshly made queue
// folders for example.test. Process-wide state such as g_reload and the umask is set again here
// because it outlives a single test.
class Retry : public ::testing::Test {
protected:
    std::string root;
    std::string q;      // the queue root
    void SetUp() override
    {
        root = test_root();
        fs::remove_all(vm_path("/home/mail"));
        fs::create_directories(vm_path("/home/mail/#tmp"));
        // Emptied in place, not removed, because the log file is fixed at its first use. Searches
        // of the log text then see only lines of the current test. The result is ignored, so a log
        // that does not exist yet does no harm.
        truncate(vm_path("/opt/valmora/mail/log/svclog.log").c_str(), 0);
        svclog_init(1, &g_svclogh, 1);
        svclog_set_loglevel(&g_svclogh, 41);
        g_reload = 0;
        ASSERT_EQ(retry_set_root("example.test"), 0);
        // g_PathQueue is read only after retry_set_root has set it; qpath() builds on this copy.
        q = g_PathQueue;
        // The same mask as the daemon's main. A folder requested with 0777 comes out as 0777 &
        // ~017 = 0760, the mode the folder test expects.
        umask(017);
        ASSERT_EQ(makedir(), 0);
    }
    std::string qpath(const std::string &sub) { return q + "/" + sub; }
    std::string notify(const std::string &name) { return vm_path("/home/mail/#notify/" + name); }
};

// Each line of the text is one window, and both ends belong to it: 5:00 and 23:30 are inside, 5:01
// is not. A window that runs past midnight, such as 22:00-6:00, matches at none of the times
// tried. A line that cannot be read is passed over and the next one still counts; an empty text
// has no window at all.
TEST(RetryWindow, TableOfWindowsAndTimes)
{
    struct Row {
        const char *active;
        int h, m;
        int in;
    } rows[] = {
        {"1:00-5:00\n22:00-23:30", 23, 45, 0},
        {"1:00-5:00\n22:00-23:30", 0, 50, 0},
        {"1:00-5:00\n22:00-23:30", 1, 10, 1},
        {"1:00-5:00\n22:00-23:30", 23, 30, 1},
        {"1:00-5:00\n22:00-23:30", 5, 0, 1},
        {"1:00-5:00\n22:00-23:30", 5, 1, 0},
        {"1:00-5:00\n22:00-23:30", 22, 0, 1},
        {"22:00-6:00", 23, 0, 0},
        {"22:00-6:00", 3, 0, 0},
        {"22:00-6:00", 22, 30, 0},
        {"0:00-24:00", 0, 0, 1},
        {"0:00-24:00", 23, 59, 1},
        {"0:00-24:00", 12, 0, 1},
        {"10:15-10:45", 10, 14, 0},
        {"10:15-10:45", 10, 30, 1},
        {"10:15-10:45", 10, 46, 0},
        {"9:30-11:20", 11, 20, 1},
        {"9:30-11:20", 9, 29, 0},
        {"9:30-11:205", 11, 20, 1},     // end minutes read from two characters
        {"nonsense\n9:00-10:00", 9, 30, 1},
        {"9-10", 9, 30, 0},
        {"", 9, 30, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(retry_in_window(r.active, r.h, r.m), r.in)
            << r.active << " at " << r.h << ":" << r.m;
}

// A fake clock: waiting moves it on.
time_t fake_now;
// Records the length of each wait in seconds, so a test can check the separate steps and not just
// their sum. Cleared before each run of retry_wait.
std::vector<long> waits;
time_t fake_time() { return fake_now; }
// Returns 0 like the daemon's wait_seconds does when the time is up.
int fake_wait(long s)
{
    waits.push_back(s);
    fake_now += s;
    return 0;
}

// Drives retry_wait through its two function arguments, so hours pass without sleeping. The return
// value 1 means another pass is due; main leaves its loop on 0.
TEST(RetryWindow, WaitsIntervalByIntervalUntilTheTimeIsInAWindow)
{
    test_root();
    // With UTC, seconds since the epoch read directly as a time of day: 22 * 3600 + 45 * 60 is
    // 22:45. Another zone would shift the times against the windows.
    setenv("TZ", "UTC", 1);
    tzset();
    svclog_init(1, &g_svclogh, 1);
    retry_conf_t conf{2, 60, "1:00-5:00\n22:00-23:30"};

    // A pass started at 22:45 that took five minutes: the first wait is the
    // rest of the hour and ends at 23:45, outside; then 0:45 outside; then
    // 1:45 inside.
    time_t last = 22 * 3600 + 45 * 60;
    fake_now = last + 5 * 60;
    waits.clear();
    // The first wait is 60 - 5 = 55 minutes, as the interval counts from the start of the pass.
    // The waits add up to 10500 seconds, which moves the clock from 82200 to 92700, or 1:45 on the
    // next day. That moment is left in last as the start of the next pass.
    ASSERT_EQ(retry_wait(&conf, &last, fake_time, fake_wait), 1);
    EXPECT_EQ(waits, (std::vector<long>{55 * 60, 3600, 3600}));
    EXPECT_EQ(last, 25 * 3600 + 45 * 60);

    // A pass longer than the interval goes straight to the window check.
    last = 2 * 3600;
    // The pass began at 2:00 and ended at 4:00, two hours against an interval of one. The wait is
    // cut to 0 instead of going negative, and 4:00 lies inside 1:00-5:00.
    fake_now = last + 2 * 3600;
    waits.clear();
    ASSERT_EQ(retry_wait(&conf, &last, fake_time, fake_wait), 1);
    EXPECT_EQ(waits, (std::vector<long>{0}));
    // 3600 + 100 - 50 = 3650: when the clock has been set back since the last pass, the step is
    // added to the wait.
    EXPECT_EQ(retry_sleeptime(3600, 100, 50), 3650);
}

TEST_F(Retry, FoldersAreCreatedWithTheirModes)
{
    for (const char *sub : {"qrcv", "qsnd", "qrcv.tmp", "qsnd.tmp"}) {
        struct stat st;
        ASSERT_EQ(stat(qpath(sub).c_str(), &st), 0) << sub;
        EXPECT_EQ(st.st_mode & 07777, 0760u) << sub;
    }
    EXPECT_TRUE(fs::is_directory(vm_path("/home/mail/#queue")));
}

// Sets up what a crash can leave behind and runs the start-up calls in main's order. Only
// unfinished work may go: queued files, .new/.old copies, dot files and foreign names in #tmp have
// to survive.
TEST_F(Retry, StartUpCleanUpKeepsRewriteCopiesAndQueuedFiles)
{
    std::string tmp = vm_path("/home/mail/#tmp/");
    put(tmp + ".qfile_" + Q1, "");
    put(tmp + ".log_" + Q1, "");
    put(tmp + "vacation.123", "keep");
    put(qpath("qrcv.tmp/") + Q1, "half written");
    // The pair must outlive the clean-up because the repair in a later pass needs both copies to
    // finish the rewrite.
    put(qpath("qrcv.tmp/") + Q2 + ".new", "new");
    put(qpath("qrcv.tmp/") + Q2 + ".old", "old");
    put(qpath("qrcv.tmp/.hidden"), "");
    // An entry in qsnd.tmp is a folder with several files, so the clean-up has to remove it with
    // its contents.
    put(qpath("qsnd.tmp/") + Q1 + "/@lgroup0", "env");
    put(qpath("qsnd.tmp/") + Q1 + "/#rfc822", "msg");
    put(qpath("qrcv/") + Q2, "queued");
    // Made explicitly before the first put() into it, whose create_directories would give it 0760
    // under this umask; the last check expects 0700.
    mkdir(vm_path("/home/mail/#notify").c_str(), 0700);
    put(notify("s0"), std::string(Q1) + "\n");
    put(notify("r1"), std::string(Q1) + "\n");

    ASSERT_EQ(makedir(), 0);
    ASSERT_EQ(select_deliverd_init(0, 2), 0);
    qrcvsndtmp_del();

    EXPECT_FALSE(fs::exists(tmp + ".qfile_" + Q1));
    EXPECT_FALSE(fs::exists(tmp + ".log_" + Q1));
    EXPECT_TRUE(fs::exists(tmp + "vacation.123"));
    EXPECT_FALSE(fs::exists(qpath("qrcv.tmp/") + Q1));
    EXPECT_TRUE(fs::exists(qpath("qrcv.tmp/") + Q2 + ".new"));
    EXPECT_TRUE(fs::exists(qpath("qrcv.tmp/") + Q2 + ".old"));
    EXPECT_TRUE(fs::exists(qpath("qrcv.tmp/.hidden")));
    EXPECT_FALSE(fs::exists(qpath("qsnd.tmp/") + Q1));
    EXPECT_TRUE(fs::exists(qpath("qrcv/") + Q2));
    EXPECT_FALSE(fs::exists(notify("s0")));
    EXPECT_FALSE(fs::exists(notify("r1")));
    struct stat st;
    // With two deliverers the numbers are 0 and 1, so l1 is the highest lock file name expected.
    ASSERT_EQ(stat(notify("l1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(vm_path("/home/mail/#notify").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(Retry, ReloadModeRemovesAndRepairsNothing)
{
    // Has to be set before the start-up calls, since these and the pass behave differently during
    // a reload.
    g_reload = 1;
    std::string tmp = vm_path("/home/mail/#tmp/");
    put(tmp + ".qfile_" + Q1, "");
    put(qpath("qrcv.tmp/") + Q1, "half written");
    put(qpath("qrcv.tmp/") + Q2 + ".new", "new");
    put(qpath("qrcv.tmp/") + Q2 + ".old", "old");
    put(qpath("qrcv/") + Q2, "queued");
    put(notify("s1"), "pending\n");
    ASSERT_EQ(makedir(), 0);
    ASSERT_EQ(select_deliverd_init(0, 2), 0);
    retry_pass();
    g_reload = 0;

    EXPECT_TRUE(fs::exists(tmp + ".qfile_" + Q1));
    EXPECT_TRUE(fs::exists(qpath("qrcv.tmp/") + Q1));
    // The text is unchanged although a complete pair was waiting, so the pass made no repair.
    EXPECT_EQ(get(qpath("qrcv/") + Q2), "queued");
    EXPECT_TRUE(fs::exists(qpath("qrcv.tmp/") + Q2 + ".old"));
    // The pending batch stays, and the pass appends behind it.
    EXPECT_EQ(get(notify("s1")), std::string("pending\n") + Q2 + "\n");
}

TEST_F(Retry, RepairCompletesOrDropsInterruptedRewrites)
{
    // With a single deliverer every name goes to s0, so one file shows the whole hand-off.
    ASSERT_EQ(select_deliverd_init(0, 1), 0);
    std::string a = "26121703050112310.00001", b = "26121703050112311.00001",
                c = "26121703050112312.00001", d = "26121703050112313.00001";
    // a: both copies -> the new one becomes the queue file.
    put(qpath("qrcv/") + a, "h0\r\nwprocessing\r\n");
    put(qpath("qrcv.tmp/") + a + ".new", "h0\r\nwdeferred\r\n");
    put(qpath("qrcv.tmp/") + a + ".old", "h0\r\nwprocessing\r\n");
    // b: only the new copy -> dropped, the queue file stays.
    put(qpath("qrcv/") + b, "old b");
    put(qpath("qrcv.tmp/") + b + ".new", "new b");
    // c: only the old copy -> dropped.
    put(qpath("qrcv/") + c, "new c");
    put(qpath("qrcv.tmp/") + c + ".old", "old c");
    // d: both copies but the queue file is gone (delivered) -> both dropped,
    // nothing comes back.
    put(qpath("qrcv.tmp/") + d + ".new", "new d");
    put(qpath("qrcv.tmp/") + d + ".old", "old d");

    // Three queue files are left to hand off: a, b and c. Message d must not count, because
    // bringing it back from its copies would deliver it a second time.
    EXPECT_EQ(retry_pass(), 3);

    EXPECT_EQ(get(qpath("qrcv/") + a), "h0\r\nwdeferred\r\n");
    EXPECT_EQ(get(qpath("qrcv/") + b), "old b");
    EXPECT_EQ(get(qpath("qrcv/") + c), "new c");
    EXPECT_FALSE(fs::exists(qpath("qrcv/") + d));
    for (const auto &n : fs::directory_iterator(qpath("qrcv.tmp")))
        ADD_FAILURE() << "left in qrcv.tmp: " << n.path();
    std::string s0 = get(notify("s0"));
    // The repaired message is handed off in the same pass and does not wait for the next one.
    EXPECT_NE(s0.find(a + "\n"), std::string::npos);
    EXPECT_EQ(s0.find(d), std::string::npos);
    EXPECT_NE(testdir::log_text().find("mq-retryd  recover q1=" + qpath("qrcv/") + a +
                                       " q2=" + qpath("qrcv.tmp/") + a + ".new"),
              std::string::npos);
}

TEST_F(Retry, RepairLeavesAPairWhoseQueueFileIsLocked)
{
    ASSERT_EQ(select_deliverd_init(0, 1), 0);
    put(qpath("qrcv/") + Q1, "current");
    put(qpath("qrcv.tmp/") + Q1 + ".new", "new");
    put(qpath("qrcv.tmp/") + Q1 + ".old", "old");
    // A deliverer in another process holds the queue file.
    int ready[2];
    // The pipe orders the two processes: the child writes its byte only after it has the lock, and
    // the parent's read blocks until then. Without it the repair could run before the file is
    // locked.
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = open((qpath("qrcv/") + Q1).c_str(), O_RDONLY);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        // Keeps the descriptor open, and with it the lock, until the parent kills the child.
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // Must skip a locked file, not wait for it: the child never lets go by itself, so a blocking
    // lock would hang the test here.
    retry_repair();
    EXPECT_EQ(get(qpath("qrcv/") + Q1), "current");
    EXPECT_TRUE(fs::exists(qpath("qrcv.tmp/") + Q1 + ".new"));
    EXPECT_TRUE(fs::exists(qpath("qrcv.tmp/") + Q1 + ".old"));
    kill(child, SIGKILL);
    // Once the child has been reaped its descriptors are closed and the lock is gone, so the
    // second repair is sure to get the file.
    waitpid(child, nullptr, 0);
    retry_repair();
    EXPECT_EQ(get(qpath("qrcv/") + Q1), "new");
    EXPECT_FALSE(fs::exists(qpath("qrcv.tmp/") + Q1 + ".old"));
}

// The picks follow (procno + 1 + i) % count for the i-th name. Process 2 of 3 starts at 3 % 3 = 0
// and goes on with 1 and 2; process 0 of 2 starts at 1.
TEST_F(Retry, HandOffRotatesFromTheDeliverAfterTheOwnNumber)
{
    struct Row {
        int procno, count;
        std::vector<int> picks;
    } rows[] = {
        {1, 2, {0, 1, 0}},
        {0, 2, {1, 0, 1}},
        {0, 0, {1, 0, 1}},      // unset count: two deliverers
        {0, 1, {0, 0, 0}},
        {2, 3, {0, 1, 2}},
    };
    for (const auto &r : rows) {
        // Names are appended, so files from the row before would spoil the comparison. The init
        // call has to make the folder again.
        fs::remove_all(vm_path("/home/mail/#notify"));
        ASSERT_EQ(select_deliverd_init(r.procno, r.count), 0);
        std::map<int, std::string> want;
        for (size_t i = 0; i < r.picks.size(); i++) {
            std::string name = "2612170305011230" + std::to_string(i) + ".00007";
            qname_send(name.c_str());
            // Collects the names per deliverer in sending order, because the order inside a file
            // is checked too.
            want[r.picks[i]] += name + "\n";
        }
        for (const auto &[k, text] : want)
            EXPECT_EQ(get(notify("s" + std::to_string(k))), text)
                << "procno " << r.procno << " count " << r.count << " k " << k;
    }
}

TEST_F(Retry, HandOffFailureIsLoggedAndTheNextOneWorks)
{
    ASSERT_EQ(select_deliverd_init(1, 2), 0);
    // A directory under that name makes the open fail even for root, which a permission bit would
    // not. Process 1 of 2 picks s0 first, so Q1 meets the failure.
    fs::create_directory(notify("s0"));     // s0 cannot be opened for appending
    qname_send(Q1);
    qname_send(Q2);
    // Q1 is not passed on to the next deliverer, but the rotation still moves forward, so Q2
    // reaches s1.
    EXPECT_EQ(get(notify("s1")), std::string(Q2) + "\n");
    EXPECT_NE(testdir::log_text().find("mq-retryd open " + notify("s0")), std::string::npos);
}

} // namespace
