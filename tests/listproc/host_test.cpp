// listproc.so through its test host: arguments, folders and their modes,
// the list lock, threads, and the log level taken from the directory.
#include "ml_test.h"

#include <chrono>
#include <map>
#include <signal.h>
#include <sys/wait.h>
#include <vector>

namespace {

// Runs the list module in the separate host program and checks what it prints, the folders it
// leaves on disk and the lines it logs. host() builds the command line, runs it and sorts the
// "key=value" output into a HostRun, where the same index in results, errbufs and newqids belongs
// to the same call. The tests call fresh_root() before the host, because the folders, the lock
// file and the log outlive the host process. Expected error texts end in the host's own process
// id, so they are put together after the run with pid3().
struct HostRun {
    int status = -1;
    std::string pid;
    std::vector<int> results;
    std::vector<std::string> errbufs, newqids;
    std::string calls, out;
};

// The "--" ends getopt's option parsing in the host, so a word of the call that starts with a dash
// would still reach the module as a word.
HostRun host(const std::vector<std::string> &opts, const std::vector<std::string> &words)
{
    std::vector<std::string> argv = {HOST};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back("--");
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = testdir::run(argv);
    HostRun h;
    h.status = r.status;
    h.out = r.out;
    std::stringstream s(r.out);
    for (std::string l; std::getline(s, l);) {
        // The split is at the first "=", so the value keeps later ones: "errbuf=501 argument error
        // [ac=1] 042" gives the key errbuf and the whole rest. A line without "=" becomes a key
        // with an empty value, and keys not listed below, such as init, are dropped.
        auto eq = l.find('=');
        std::string k = l.substr(0, eq), v = eq == std::string::npos ? "" : l.substr(eq + 1);
        if (k == "pid")
            h.pid = v;
        else if (k == "result")
            h.results.push_back(std::stoi(v));
        else if (k == "errbuf")
            h.errbufs.push_back(v);
        else if (k == "newqid")
            h.newqids.push_back(v);
        else if (k == "calls")
            h.calls = v;
    }
    return h;
}

// The width is a minimum: pid 42 gives "042", pid 12345 stays "12345". An empty pid, from a run
// that printed no "pid=" line, makes stoi throw.
std::string pid3(const std::string &pid)
{
    char b[16];
    snprintf(b, sizeof b, "%03d", std::stoi(pid));
    return b;
}

// A fresh suite root with the two list roots.
std::string fresh_root()
{
    // mkdir makes one level at a time, so each parent stands before its children in the list.
    std::string r = testdir::make_root("lphost");
    for (const char *d : {"/home", "/home/mail", "/home/mail/#mlcontrol", "/home/mail/#listbox",
                          "/opt", "/opt/valmora", "/opt/valmora/mail", "/opt/valmora/mail/log"})
        mkdir((r + d).c_str(), 0755);
    // A directory that cannot be reached, without the library's retries.
    mlt::write_file(r + "/opt/valmora/mail/zad.conf", "uri=none://\n");
    return r;
}

// A path that does not exist gives 0, so a missing folder fails the comparison with 0760. The mask
// drops the file type and keeps the set-id and sticky bits.
mode_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(MlHost, ArgumentErrors)
{
    // 32 characters is the longest list name accepted below and 33 the first one refused; a domain
    // of 64 is refused too.
    const std::string n32(32, 'a'), n33(33, 'b'), d64(64, 'd');
    struct {
        std::string domain;
        std::vector<std::string> words;
        // The number changes with the words given: no list name gives 0, a bad list or domain
        // gives 1, the same with a mode word gives 2, and a word too many gives 3.
        int ac;   // -1: accepted
    } rows[] = {
        {"example.test", {"acct", n33}, 1},
        {"example.test", {"acct", n33, "/c"}, 2},
        {"example.test", {"acct", "team", "/c", "x"}, 3},
        {"example.test", {"acct"}, 0},
        {"example.test", {"acct", ".."}, 1},
        {"example.test", {"acct", "."}, 1},
        {"example.test", {"acct", ""}, 1},
        {"..", {"acct", "team"}, 1},
        {"", {"acct", "team", "/c"}, 2},
        {d64, {"acct", "team"}, 1},
        {"example.test", {"acct", n32}, -1},
        {"Example.TEST", {"acct", "Sales/../x", "/C"}, -1},
        {"example.test", {"acct", "team", "/d"}, -1},
    };
    for (const auto &r : rows) {
        // A new root for each row, so that the search for left-over folders sees this row's call
        // alone.
        std::string root = fresh_root();
        auto h = host({"-d", r.domain}, r.words);
        std::string what = r.domain + " " + (r.words.size() > 1 ? r.words[1] : "");
        // The host exits with 0 even when the module refuses the call, as the refusal is in the
        // "result=" line. Both asserts come before the vectors are indexed with [0].
        ASSERT_EQ(h.status, 0) << h.out;
        ASSERT_EQ(h.results.size(), 1u) << h.out;
        if (r.ac < 0) {
            EXPECT_EQ(h.results[0], 0) << what;
            EXPECT_EQ(h.errbufs[0], "") << what;
            continue;
        }
        EXPECT_EQ(h.results[0], 69) << what;
        // The host writes a line feed as a backslash and an n, hence the doubled backslash: with
        // ac 1 and pid 12345 the text is "501 argument error [ac=1] 12345\n" in visible
        // characters.
        EXPECT_EQ(h.errbufs[0], "501 argument error [ac=" + std::to_string(r.ac) + "] " +
                                    pid3(h.pid) + "\\n")
            << what;
        // Nothing is made on disk for a call with bad arguments.
        EXPECT_EQ(testdir::run({"find", root + "/home/mail", "-mindepth", "2"}).out, "") << what;
        // The row with the empty domain also ends in ac=2, but not for the length of its list
        // name, so the name is compared as well.
        if (r.ac == 2 && r.words[1] == n33)
            EXPECT_NE(testdir::log_text().find(
                          "num=371 sys: mailing list name too long (ctrl) [ml=" + n33 + "]"),
                      std::string::npos);
    }
}

TEST(MlHost, FoldersModesAndCleanedNames)
{
    std::string root = fresh_root();
    // Domain and list name are lowered, and each slash of the list name becomes a colon.
    // "Sales/../x" is therefore the single folder "sales:..:x" and cannot climb out of the
    // domain's folder.
    auto h = host({"-d", "Example.TEST"}, {"acct", "Sales/../x"});
    ASSERT_EQ(h.results, std::vector<int>{0}) << h.out;
    // The message is the host's default, /dev/null, and no mailfile call is made for it.
    EXPECT_EQ(h.calls, "0");
    std::string ctl = root + "/home/mail/#mlcontrol/example.test";
    std::string box = root + "/home/mail/#listbox/example.test";
    EXPECT_EQ(mode_of(ctl), 0760u);
    EXPECT_EQ(mode_of(ctl + "/sales:..:x"), 0760u);
    EXPECT_EQ(mode_of(box), 0760u);
    EXPECT_EQ(mode_of(box + "/sales:..:x"), 0760u);
    EXPECT_EQ(mode_of(ctl + "/sales:..:x/lock"), 0600u);
}

TEST(MlHost, LockFolderIsAFile)
{
    std::string root = fresh_root();
    // A plain file stands where the domain's folder belongs, so a path below it fails with
    // ENOTDIR. The caller gets the general lock error, and the system's reason is found in the
    // log.
    mlt::write_file(root + "/home/mail/#mlcontrol/example.test", "not a folder");
    auto h = host({}, {"acct", "team"});
    ASSERT_EQ(h.results, std::vector<int>{69}) << h.out;
    EXPECT_EQ(h.errbufs[0], "502 file lock time out [ml=team] " + pid3(h.pid) + "\\n");
    EXPECT_NE(testdir::log_text().find("num=374 sys: mlname=team file lock fail Not a directory"),
              std::string::npos);
}

TEST(MlHost, WaitsForTheListLock)
{
    std::string root = fresh_root();
    // The first run makes the list's folders and its lock file; flock(1) could create the file but
    // not the folders above it.
    ASSERT_EQ(host({}, {"acct", "team"}).results, std::vector<int>{0});
    std::string lock = root + "/home/mail/#mlcontrol/example.test/team/lock";
    pid_t holder = fork();
    if (holder == 0) {
        // The child holds the lock for as long as sleep runs. If exec fails, _exit ends the child
        // at once, without running the rest of the tests a second time.
        execlp("flock", "flock", "-x", lock.c_str(), "sleep", "1.5", static_cast<char *>(nullptr));
        _exit(127);
    }
    // "flock -n" succeeds as long as the lock is free, so the loop ends when the holder has it.
    // Starting the host earlier could let it take the lock first.
    while (testdir::run({"flock", "-n", lock, "true"}).status == 0)
        usleep(10000);
    auto t0 = std::chrono::steady_clock::now();
    // Four delivery threads of one process have to wait for the outside holder and then pass the
    // same lock one after another.
    auto h = host({"-t", "4"}, {"acct", "team", "/c"});
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int st;
    waitpid(holder, &st, 0);
    EXPECT_EQ(h.results, (std::vector<int>{0, 0, 0, 0})) << h.out;
    // The bound is below the holder's 1.5 seconds because part of that time is gone before t0 is
    // taken.
    EXPECT_GE(waited, 1.0);
}

TEST(MlHost, LogLevelFromTheDirectory)
{
    std::string root = fresh_root();
    auto lines = [](const std::string &what) {
        return testdir::log_text().find(what) != std::string::npos;
    };
    // No directory: the built-in level 10.
    ASSERT_EQ(host({}, {"acct", "team"}).results, std::vector<int>{0});
    EXPECT_TRUE(lines("num=660 sys: mailing-list receive [team]"));
    EXPECT_FALSE(lines("mailing-list end[team]"));
    EXPECT_FALSE(lines("num=350"));

    testdir::Directory dir;
    dir.start(root + "/ldap", {testdir::default_domain_ldif});
    dir.write_zad_conf();
    // snprintf fills in only the %d; the @BASEDN@ marks stay in the text that goes to modify().
    const char *level = "dn: ou=Services Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
                        "replace: pwkSmtpLoglevel\npwkSmtpLoglevel: %d\n";
    char ldif[256];
    snprintf(ldif, sizeof ldif, level, 5);
    ASSERT_EQ(dir.modify(ldif), 0);
    // The log is removed before the next run, otherwise lines of the run before would satisfy or
    // break the checks.
    std::remove(vm_path("/opt/valmora/mail/log/svclog.log").c_str());
    ASSERT_EQ(host({}, {"acct", "team"}).results, std::vector<int>{0});
    EXPECT_TRUE(lines("fac=8 lvl=5 num=660 sys: mailing-list receive [team]"));
    EXPECT_FALSE(lines("mailing-list end[team]"));
    EXPECT_FALSE(lines("num=350"));   // level 11

    snprintf(ldif, sizeof ldif, level, 41);
    ASSERT_EQ(dir.modify(ldif), 0);
    std::remove(vm_path("/opt/valmora/mail/log/svclog.log").c_str());
    ASSERT_EQ(host({}, {"acct", "team"}).results, std::vector<int>{0});
    // With 41 the level 11 lines appear, those for the end of the list and for lock and unlock,
    // which were absent at 10 and at 5.
    EXPECT_TRUE(lines("fac=8 lvl=11 num=661 sys: mailing-list end[team]"));
    EXPECT_TRUE(lines("num=352 sys: mlname=team ...done lock file [fn="));
    EXPECT_TRUE(lines("num=354 sys: unlock file [ml=team,fn="));
}

} // namespace
