// mq-retryd as the launcher starts it, against a real slapd: the argument
// check, the start-up clean-up with and without "-r", the queue folders,
// the repair of an interrupted rewrite, the hand-off of every queued
// message at start over the configured deliverers, and the stop signals.
#include "testdir.h"
#include "vmpath.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// One directory server serves the whole suite; a test that stops it has to start it again for the
// others.
testdir::Directory *dir;
std::string root;

// Each name has 23 characters, so one handed-off line takes 24 bytes, the size the start test
// checks for.
const char *A = "26121703050112301.00100";
const char *B = "26121703050112302.00100";
const char *C = "26121703050112303.00100";

void put(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// A missing file reads as "", which lets the polling conditions run before the daemon has made its
// files.
std::string get(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tries the condition every 20 ms for up to ten seconds. The last call after the loop covers a
// condition that came true during the final sleep.
template <class F>
bool eventually(F cond)
{
    auto end = steady_clock::now() + seconds(10);
    while (steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return cond();
}

// The folder name has to equal the default mail domain that the daemon reads from the directory.
std::string queue(const std::string &sub)
{
    return vm_path("/home/mail/#queue/example.test/" + sub);
}

std::string notify(const std::string &name)
{
    return vm_path("/home/mail/#notify/" + name);
}

/* All names handed off, over every control file. */
std::string handed_off()
{
    // Goes one number past the three configured deliverers, so a name given to s3 would show up as
    // well.
    std::string all;
    for (int k = 0; k < 4; k++)
        all += get(notify("s" + std::to_string(k)));
    return all;
}

// Runs the real program as a child process against a shared directory. Each test starts with fresh
// mail and marker folders, and TearDown kills a daemon that a failed assertion left running.
class Retryd : public ::testing::Test {
protected:
    pid_t pid = 0;

    static void SetUpTestSuite()
    {
        root = testdir::make_root("retryd");
        dir = new testdir::Directory;
        dir->start(root + "/ldap", {testdir::default_domain_ldif});
        dir->write_zad_conf();
        // Sets three deliverers, so the rotation can be told apart from the fallback of two for an
        // unset count.
        ASSERT_EQ(dir->modify("dn: ou=Services Config,ou=Smtp Config,@BASEDN@\n"
                              "changetype: modify\nreplace: pwkSmtpSndMaxProcess\n"
                              "pwkSmtpSndMaxProcess: 3\n"),
                  0);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        fs::remove_all(root);
    }
    void SetUp() override
    {
        fs::remove_all(vm_path("/home/mail"));
        // Old markers must go: if the kernel reused a pid, start() would take a stale file for the
        // new daemon's.
        fs::remove_all(vm_path("/var/run/mail"));
        fs::create_directories(vm_path("/home/mail/#tmp"));
        fs::create_directories(vm_path("/var/run/mail"));
        put(vm_path("/home/mail/#hostname"), "mx.example.test\n");
    }
    void TearDown() override
    {
        // kill() with 0 would hit the test's own process group, and with -1, a failed fork, every
        // process it may signal.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void start(const char *mode)
    {
        pid = fork();
        if (pid == 0) {
            // The "[1]" makes this process number 1, which sets where the rotation starts. The
            // path is followed by four arguments, the count that the daemon accepts.
            execl(RETRYD_PATH, "mq-retryd", "mq-retryd[1]", mode, "0", (char *)nullptr);
            // Leaves without running the exit handlers inherited from the test; a failed exec then
            // shows up as a missing marker.
            _exit(127);
        }
        // The marker can appear before the clean-up and the first pass are finished, so the tests
        // still have to poll for results.
        ASSERT_TRUE(eventually([&] { return fs::exists(marker()); })) << "no pid marker";
    }
    // Built from the current pid. stop() sets that to 0, so a test that checks the removal has to
    // keep the path beforehand.
    std::string marker() { return vm_path("/var/run/mail/" + std::to_string(pid)); }
    int stop(int sig)
    {
        kill(pid, sig);
        int st = 0;
        waitpid(pid, &st, 0);
        pid = 0;
        // Follows the shell's convention: a daemon killed by an unhandled SIGHUP gives 128 + 1 =
        // 129, so 0 proves that it exited by itself.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    /* Leftovers of a crashed run and three queued messages, one of them in
     * the middle of a status rewrite. */
    void crashed_state()
    {
        put(vm_path("/home/mail/#tmp/.qfile_") + A, "");
        put(vm_path("/home/mail/#tmp/.log_") + A, "");
        put(vm_path("/home/mail/#tmp/keep.me"), "");
        fs::create_directories(vm_path("/home/mail/#notify"));
        put(notify("r0"), std::string(C) + "\n");
        // Without a .new or .old ending this is an unfinished file and not part of a rewrite, so a
        // normal start removes it.
        put(queue("qrcv.tmp/26121703050112399.00100"), "half written");
        put(queue("qsnd.tmp/") + A + "/@lgroup0", "envelope");
        put(queue("qrcv/") + A, "A");
        put(queue("qrcv/") + B, "B old status");
        put(queue("qrcv/") + C, "C");
        put(queue("qrcv.tmp/") + B + ".new", "B new status");
        put(queue("qrcv.tmp/") + B + ".old", "B old status");
    }
};

TEST_F(Retryd, RefusesAnyOtherArgumentCount)
{
    auto r = testdir::run({RETRYD_PATH, "mq-retryd", "-r"});
    EXPECT_EQ(r.out, "mq-retryd: cannot execute from shell\n");
    // exit(-1) reaches the parent as its low eight bits, 255.
    EXPECT_EQ(r.status, 255);
}

TEST_F(Retryd, StartCleansRepairsAndHandsEveryQueuedMessageOff)
{
    crashed_state();
    start("0");
    // Waits for all three names, since the checks after it do not poll. They rely on the clean-up
    // and the repair being done before the last name is written.
    ASSERT_TRUE(eventually([] {
        std::string all = handed_off();
        return all.find(A) != std::string::npos && all.find(B) != std::string::npos &&
               all.find(C) != std::string::npos;
    })) << handed_off();

    // Process 1 of three deliverers: the names go to s2, s0 and s1 in the
    // order the folder lists them, one each.
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(get(notify("s" + std::to_string(k))).size(), 24u) << k;
    EXPECT_FALSE(fs::exists(notify("r0")));
    EXPECT_EQ(get(queue("qrcv/") + B), "B new status");
    EXPECT_FALSE(fs::exists(queue("qrcv.tmp/") + B + ".new"));
    EXPECT_FALSE(fs::exists(queue("qrcv.tmp/") + B + ".old"));
    EXPECT_FALSE(fs::exists(queue("qrcv.tmp/26121703050112399.00100")));
    EXPECT_FALSE(fs::exists(queue("qsnd.tmp/") + A));
    EXPECT_FALSE(fs::exists(vm_path("/home/mail/#tmp/.qfile_") + A));
    EXPECT_FALSE(fs::exists(vm_path("/home/mail/#tmp/.log_") + A));
    EXPECT_TRUE(fs::exists(vm_path("/home/mail/#tmp/keep.me")));
    struct stat st;
    ASSERT_EQ(stat(queue("qsnd").c_str(), &st), 0);      // made by the daemon
    EXPECT_EQ(st.st_mode & 07777, 0760u);
    ASSERT_EQ(stat(marker().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    for (int k = 0; k < 3; k++) {
        ASSERT_EQ(stat(notify("l" + std::to_string(k)).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    std::string m = marker();
    EXPECT_EQ(stop(SIGHUP), 0);
    EXPECT_FALSE(fs::exists(m));
    std::string log = testdir::log_text();
    EXPECT_NE(log.find("num=243: mq-retryd service started 1.12"), std::string::npos);
    // 763 is the number main passes to service_stop_msgno; SIGHUP uses it as it is and SIGTERM
    // uses 763 + 2 = 765.
    EXPECT_NE(log.find("num=763 fatal: closing service by signal: SIGHUP"), std::string::npos)
        << log;
}

// The same crashed state as in the normal start, but the files may belong to daemons still at
// work. Queued messages are handed off all the same.
TEST_F(Retryd, ReloadModeLeavesEverythingInPlace)
{
    crashed_state();
    start("-r");
    // A and C are awaited separately because the order in which the folder lists them is not
    // fixed.
    ASSERT_TRUE(eventually([] { return handed_off().find(C) != std::string::npos; }));
    ASSERT_TRUE(eventually([] { return handed_off().find(A) != std::string::npos; }));
    EXPECT_EQ(get(notify("r0")), std::string(C) + "\n");
    EXPECT_EQ(get(queue("qrcv/") + B), "B old status");
    EXPECT_TRUE(fs::exists(queue("qrcv.tmp/") + B + ".new"));
    EXPECT_TRUE(fs::exists(queue("qrcv.tmp/") + B + ".old"));
    EXPECT_TRUE(fs::exists(queue("qrcv.tmp/26121703050112399.00100")));
    EXPECT_TRUE(fs::exists(queue("qsnd.tmp/") + A + "/@lgroup0"));
    EXPECT_TRUE(fs::exists(vm_path("/home/mail/#tmp/.qfile_") + A));
    std::string m = marker();
    EXPECT_EQ(stop(SIGTERM), 0);
    EXPECT_FALSE(fs::exists(m));
    EXPECT_NE(testdir::log_text().find("num=765 fatal: terminate by signal: SIGTERM"),
              std::string::npos);
}

TEST_F(Retryd, WithoutTheDirectoryItStopsAtOnce)
{
    // The daemon gets its default domain from the directory and exits when that fails, before it
    // makes folders or hands anything off.
    dir->stop();
    auto r = testdir::run({RETRYD_PATH, "mq-retryd", "0", "0"});
    // Restarted right after the run, since the server is shared with the other tests.
    dir->restart();
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(testdir::log_text().find("mq-retryd  zad_conf_init error"), std::string::npos);
}

} // namespace
