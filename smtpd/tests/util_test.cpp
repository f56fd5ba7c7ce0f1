// Queue names (format, uniqueness across threads and processes), the
// open-and-lock helpers across processes, the exported file helpers and
// the string helpers.
#include "rt_test.h"

#include <regex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

// The log is emptied before each test, since several tests require exactly one record under number
// 1.
class Util : public ::testing::Test {
protected:
    void SetUp() override { rt::clear_log(); }
};

// The unnamed stream is closed at the end of its statement, so the content is written out before
// the path is returned. An existing file of that name is overwritten.
std::string temp_file(const std::string &name, const std::string &content)
{
    std::string path = rt::root() + "/" + name;
    std::ofstream(path) << content;
    return path;
}

TEST_F(Util, QueueNameFormat)
{
    char a[QNAME_SIZE], b[QNAME_SIZE];
    ASSERT_EQ(make_qname(a), 0);
    ASSERT_EQ(make_qname(b), 0);
    char pid[16];
    // A short pid is padded to five digits and a longer one keeps all of its digits, which is why
    // the length below is computed from this string.
    snprintf(pid, sizeof pid, "%05u", static_cast<unsigned>(getpid()));
    // Year, month, day, hour, minute and second take two digits each, then come three for the
    // milliseconds and two for the counter: 17 digits before the dot. Seconds may start with 6 to
    // admit a leap second.
    std::regex form("[0-9]{2}(0[1-9]|1[0-2])[0-3][0-9][0-2][0-9][0-5][0-9][0-6][0-9][0-9]{3}[0-9]{2}\\." +
                    std::string(pid));
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_EQ(strlen(a), 17 + 1 + strlen(pid));   // 23 with a five-digit pid
    // The date part is today's local date.
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char day[40];
    snprintf(day, sizeof day, "%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
    EXPECT_EQ(std::string(a, 6), day);
    // Consecutive names differ in the counter (positions 15 and 16).
    EXPECT_EQ((std::stoi(std::string(a + 15, 2)) + 1) % 100, std::stoi(std::string(b + 15, 2)));
}

// Many threads, each making names as fast as it can, across several
// processes: no name repeats, even when far more than a hundred names fall
// into one millisecond.
TEST_F(Util, QueueNamesNeverRepeatAcrossThreadsAndProcesses)
{
    constexpr int procs = 3, threads = 6, per_thread = 3000;
    std::string out = rt::root() + "/qnames";
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; p++) {
        pid_t pid = fork();
        if (pid == 0) {
            // Each thread appends only to its own inner vector, and the outer one has its full
            // size before the threads start, so no lock is needed.
            std::vector<std::vector<std::string>> names(threads);
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; t++) {
                ts.emplace_back([&names, t] {
                    char q[QNAME_SIZE];
                    for (int i = 0; i < per_thread; i++) {
                        make_qname(q);
                        names[t].emplace_back(q);
                    }
                });
            }
            for (auto &t : ts)
                t.join();
            // The child's memory is not visible to the parent, so the names travel through one
            // file per process.
            std::ofstream f(out + std::to_string(p));
            for (auto &v : names)
                for (auto &n : v)
                    f << n << '\n';
            // Closed by hand because _exit runs no destructors and buffered names would be lost.
            // _exit also keeps the child from running the exit handlers it inherited from the test
            // program.
            f.close();
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int st;
        // The files are read only after every child has ended, so they are complete by then.
        waitpid(k, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::set<std::string> all;
    size_t total = 0;
    for (int p = 0; p < procs; p++) {
        std::ifstream f(out + std::to_string(p));
        for (std::string l; std::getline(f, l); total++)
            all.insert(l);
    }
    // 3 * 6 * 3000 = 54000 names must have arrived; without this check, lost names could hide
    // behind a passing uniqueness test.
    EXPECT_EQ(total, static_cast<size_t>(procs * threads * per_thread));
    EXPECT_EQ(all.size(), total);
}

TEST_F(Util, LockHelpersExcludeOtherProcesses)
{
    std::string path = temp_file("qfile", "x");
    // The pipes fix the order: the child reports on ready once it has tried the lock, and keeps
    // the file open until a byte arrives on go.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The file is opened after the fork, so parent and child do not share an open file, and
        // with it a lock.
        int fd = lk_open(path.c_str(), O_RDWR, 0);
        char c = fd >= 0 ? 'y' : 'n';
        [[maybe_unused]] ssize_t w = write(ready[1], &c, 1);
        [[maybe_unused]] ssize_t r = read(go[0], &c, 1);
        usleep(300000);   // hold the lock a little after being told to go
        lk_close(fd);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    // lks_open gives up at once when the lock is taken, whereas lk_open further down waits for it.
    EXPECT_EQ(lks_open(path.c_str(), O_RDWR, 0), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    auto busy = rt::log_texts(1);
    ASSERT_EQ(busy.size(), 1u);
    // 11 is the value of EWOULDBLOCK on Linux.
    EXPECT_EQ(busy[0].rfind("lks_open(): lock failed no=11: ", 0), 0u) << busy[0];

    ASSERT_EQ(write(go[1], "g", 1), 1);
    auto t0 = std::chrono::steady_clock::now();
    int fd = lk_open(path.c_str(), O_RDWR, 0);   // waits for the other process
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(fd, 0);
    // The child holds on for 300 ms after the go byte. The lower bound of 200 ms leaves room for
    // the clock starting a little after the child was told to go.
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    // From here the stream owns the descriptor, so lk_fclose ends both and fd must not be closed
    // again.
    FILE *fp = fdopen(fd, "r+");
    EXPECT_EQ(lk_fclose(fp), 0);
    int st;
    waitpid(pid, &st, 0);
    // A missing file is an open failure with errno kept.
    EXPECT_EQ(lk_open((rt::root() + "/none").c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Util, ExportedFileReaders)
{
    std::string path = temp_file("msg", std::string(500, 'h') + std::string(1500, 'b'));
    int fd = open(path.c_str(), O_RDONLY);
    rt::on_worker([&] {
        // Asks for 2000 bytes from offset 500 of a 2000-byte file, so only the 1500 b's are left
        // to read. The result is a shorter, terminated string without padding.
        char *m = disk2memory(fd, 500, 2000);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string(m), std::string(1500, 'b'));   // stops at the end of the file
        ThrMemFree(m);

        // disk2stdout keeps the byte count: 1500 bytes of the file, 500 blanks.
        auto [srv, peer] = rt::tcp_pair();
        // disk2stdout takes no stream argument; it writes to the net stream of the calling
        // thread's control block, which therefore has to be set first.
        thr_tcb()->net = nt_fdopenex(srv, NT_SOCKET | NT_RD | NT_WR);
        EXPECT_GE(disk2stdout(fd, 500, 2000), 0);
        // The output is buffered, and the peer could wait forever for bytes that were never
        // flushed.
        nt_fflush(thr_tcb()->net);
        EXPECT_EQ(rt::recv_n(peer, 2000), std::string(1500, 'b') + std::string(500, ' '));
        close(peer);
    });
    close(fd);
    EXPECT_EQ(rt::log_texts(1), std::vector<std::string>{"disk2stdout: EOF"});
}

TEST_F(Util, StringHelpers)
{
    char buf[10] = "abcdefgh";
    // The size is that of the whole buffer, not the room left: 8 characters, one x and the
    // terminator fill all 10 bytes. The next call finds no room and changes nothing.
    EXPECT_STREQ(sncat(buf, "xyz", 10), "abcdefghx");
    EXPECT_STREQ(sncat(buf, "more", 10), "abcdefghx");
    char small[4];
    EXPECT_STREQ(sncpy(small, "abcdef", 4), "abc");

    char enc[64];
    // A plus sign is itself encoded, as +2B, so a + in the result always starts an encoded byte.
    plus_add("a b+c=d", enc);
    EXPECT_STREQ(enc, "a+20b+2Bc+3Dd");
    // Bytes above 0x7f must be treated as unsigned to give two digits, E3 here, and not a
    // sign-extended value.
    plus_add("\xe3\x81\x82~", enc);
    EXPECT_STREQ(enc, "+E3+81+82~");

    char line[] = "MAIL FROM:<a@b>\r\n";
    EXPECT_STREQ(chop(line), "MAIL FROM:<a@b>");
    const char *hdr = "X: Content-Type";
    // Case is ignored, and the result points into the searched text, here past the three bytes of
    // "X: ".
    EXPECT_EQ(findstr(hdr, "content-type"), hdr + 3);
    EXPECT_EQ(findstr(hdr, "absent"), nullptr);
    char sp[] = " \t x";
    EXPECT_STREQ(skip_space_tab(sp), "x");
    EXPECT_EQ(skip_space_tab(nullptr), nullptr);
    EXPECT_EQ(tail("abc"), 'c');
    // An empty string gives 0 instead of a read before its first byte.
    EXPECT_EQ(tail(""), 0);

    char addr[] = "<user@dom> SIZE=10";
    EXPECT_STREQ(adget(addr), "user@dom");
    char plain[] = "user@dom";
    // Without angle brackets there is no result, and the input must stay as it was.
    EXPECT_EQ(adget(plain), nullptr);
    EXPECT_STREQ(plain, "user@dom");

    rt::on_worker([] {
        EXPECT_STREQ(get_postmaster("R<postmaster@example.jp>"), "postmaster");
        // The cut is at the last @, so a@b@c gives a@b; a letter before the bracket is skipped.
        EXPECT_STREQ(get_postmaster("F<a@b@c>"), "a@b");
        EXPECT_STREQ(get_postmaster("<x@y>"), "x");
        EXPECT_STREQ(strtoupper("ehlo"), "EHLO");
    });
}

TEST_F(Util, FileHelpers)
{
    std::string path = temp_file("sized", "12345");
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(stat_size(fd), 5);
    close(fd);
    EXPECT_EQ(stat_size(-1), -1);
    EXPECT_GT(stat_mtime(path.c_str()), 0);
    EXPECT_EQ(stat_mtime((rt::root() + "/none").c_str()), -1);

    // Work folders: both are emptied and removed; dot files keep a folder.
    std::string tmp = rt::root() + "/qsnd.tmp.q", q = rt::root() + "/qsnd.q";
    for (auto &d : {tmp, q}) {
        mkdir(d.c_str(), 0700);
        std::ofstream(d + "/env1") << "x";
        std::ofstream(d + "/#rfc822") << "x";
    }
    // The dot file is not deleted, so the folder is not empty and its removal fails, while env1
    // beside it is gone.
    std::ofstream(q + "/.keep") << "x";
    rmdir_recursive(tmp.c_str(), q.c_str());
    struct stat st;
    EXPECT_NE(stat(tmp.c_str(), &st), 0);
    EXPECT_EQ(stat(q.c_str(), &st), 0);
    EXPECT_NE(stat((q + "/env1").c_str(), &st), 0);
    // A missing first folder is logged and does no further harm; q still exists and can be opened,
    // so there is exactly one record.
    rmdir_recursive((rt::root() + "/none").c_str(), q.c_str());
    auto logged = rt::log_texts(1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("rmdir_recursive(): opendir failed " + rt::root() + "/none: ", 0), 0u);
}

} // namespace
