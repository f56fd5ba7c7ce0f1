// The list engine's file stream, lock helpers, local.conf reader and text
// helpers.
#include "ml_test.h"

#include <fcntl.h>
#include <sys/file.h>
#include <vector>

namespace {

// A file's bytes, the buffer size n handed to Fgets, and the strings its successive calls must
// return.
struct FgetsCase {
    const char *name;
    std::string content;
    int n;
    std::vector<std::string> pieces;
};

// Collects what Fgets returns until it gives nullptr, then checks that this was the end of the
// file and not an error.
std::vector<std::string> read_pieces(const std::string &path, int n)
{
    std::vector<std::string> out;
    F_FILE *fp = f_open(path.c_str(), "r");
    EXPECT_NE(fp, nullptr);
    // The buffer has exactly n bytes, the size Fgets is told, and must also hold the closing NUL.
    std::vector<char> buf(n);
    while (Fgets(buf.data(), n, fp) != nullptr)
        out.emplace_back(buf.data());
    EXPECT_EQ(Ferror(fp), 0);
    // The descriptor is closed by hand, its number taken from fp before Fclose gets the stream.
    close(fp->hfile);
    Fclose(fp);
    return out;
}

TEST(MlFgets, LinesComeBackWithCrLf)
{
    // A buffer of 4096 has room for 4095 characters. 4093 letters and CR LF fill it exactly; with
    // 4094 the pair no longer fits and comes back alone from the next call. A line of 5000 is cut
    // at 4095, leaving 905 letters and the line end. Only a two-byte buffer, which can never hold
    // the pair, gets CR and LF one at a time.
    const std::string x5000(5000, 'x'), x4094(4094, 'y'), x4093(4093, 'z'), x8175(8175, 'w');
    const FgetsCase cases[] = {
        {"crlf", "a\r\nb\r\n", 4096, {"a\r\n", "b\r\n"}},
        {"lf only", "a\nb\n", 4096, {"a\r\n", "b\r\n"}},
        {"no last line end", "a\r\nlast", 4096, {"a\r\n", "last"}},
        {"empty file", "", 4096, {}},
        {"empty lines", "\r\n\n", 4096, {"\r\n", "\r\n"}},
        {"cr inside a line", "a\rb\n", 4096, {"a\rb\r\n"}},
        {"lone cr at the end", "a\r", 4096, {"a\r"}},
        {"5000 in 4096", x5000 + "\r\n", 4096, {x5000.substr(0, 4095), x5000.substr(4095) + "\r\n"}},
        // The line end is never split: no stray CR comes back.
        {"4094 in 4096", x4094 + "\r\nnext\r\n", 4096, {x4094, "\r\n", "next\r\n"}},
        {"4094 lf in 4096", x4094 + "\nnext\n", 4096, {x4094, "\r\n", "next\r\n"}},
        {"4093 fits", x4093 + "\r\n", 4096, {x4093 + "\r\n"}},
        {"two-byte buffer", "a\r\n", 2, {"a", "\r", "\n"}},
        // CR LF split across two reads of the stream's buffer.
        {"crlf across reads", x8175 + "\r\nb\r\n", 10000, {x8175 + "\r\n", "b\r\n"}},
        {"long line across reads", x8175 + x8175 + "\n", 20000, {x8175 + x8175 + "\r\n"}},
    };
    std::string path = mlt::root() + "/fgets.txt";
    for (const auto &c : cases) {
        mlt::write_file(path, c.content);
        EXPECT_EQ(read_pieces(path, c.n), c.pieces) << c.name;
    }
}

// Reaching the end while text was still read sets err to -1, yet that text is returned as usual.
// The order of checks matters: err is looked at before Ferror, which clears it.
TEST(MlFgets, EndMarkAfterLastLineWithoutLineEnd)
{
    std::string path = mlt::root() + "/fgets-end.txt";
    mlt::write_file(path, "3-7");
    F_FILE *fp = f_open(path.c_str(), "r");
    char buf[64];
    ASSERT_NE(Fgets(buf, sizeof buf, fp), nullptr);
    EXPECT_STREQ(buf, "3-7");
    EXPECT_EQ(fp->err, -1);
    EXPECT_EQ(Ferror(fp), 0);   // reported as no error and cleared
    EXPECT_EQ(Fgets(buf, sizeof buf, fp), nullptr);
    EXPECT_EQ(Fgets(buf, 0, fp), nullptr);   // an illegal size marks an error
    EXPECT_EQ(Ferror(fp), 1);
    f_close(fp);
}

// Only "w" creates a file; "a" and "r+" need one that is there, unlike the "a" of fopen, and an
// unknown type gives nullptr. f_close returns 1 for success, also for nullptr.
TEST(MlStream, OpenTypes)
{
    std::string dir = mlt::root() + "/ftypes";
    mkdir(dir.c_str(), 0755);
    // Mask 027 brings a new file down to 0640.
    mode_t old = umask(027);
    F_FILE *w = f_open((dir + "/new").c_str(), "w");
    umask(old);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(Fputs("one\r\n", w), 5);
    EXPECT_EQ(f_close(w), 1);
    struct stat st;
    ASSERT_EQ(stat((dir + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    EXPECT_EQ(f_open((dir + "/missing").c_str(), "a"), nullptr);
    EXPECT_EQ(f_open((dir + "/missing").c_str(), "r+"), nullptr);
    EXPECT_EQ(f_open((dir + "/new").c_str(), "x"), nullptr);

    F_FILE *a = f_open((dir + "/new").c_str(), "a");
    ASSERT_NE(a, nullptr);
    Fputs("two\r\n", a);
    EXPECT_EQ(f_close(a), 1);
    EXPECT_EQ(mlt::read_file(dir + "/new"), "one\r\ntwo\r\n");
    EXPECT_EQ(f_close(nullptr), 1);
}

// Every write to /dev/full fails with ENOSPC. The failure shows in the Fputs call itself, as -2,
// and calls the tempfail hook once; nothing waits for the close.
TEST(MlStream, FailedWriteAndSyncAreReported)
{
    static int marked;
    marked = 0;
    auto saved = g_mlhooks.tempfail;
    g_mlhooks.tempfail = [] { marked++; };
    F_FILE *fp = f_open("/dev/full", "r+");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(Fputs("x", fp), -2);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(Ferror(fp), 1);
    EXPECT_EQ(marked, 1);
    // fsync of a character device fails: the stream is freed all the same.
    EXPECT_EQ(f_close(fp), 0);
    g_mlhooks.tempfail = saved;
}

// "a@x ON " and its CR LF take 9 bytes, so the second line starts at 9 and its state word at 13.
// "DGT" is as long as "OFF", so the rewrite moves no other byte.
TEST(MlStream, SeekRewritesALineInPlace)
{
    std::string path = mlt::root() + "/seek.txt";
    mlt::write_file(path, "a@x ON \r\nb@x OFF\r\n");
    F_FILE *fp = f_open(path.c_str(), "r+");
    char buf[64];
    Fgets(buf, sizeof buf, fp);
    // Ftell must give the place after the line handed out, although the stream may have read
    // further ahead.
    off_t start = Ftell(fp);
    EXPECT_EQ(start, 9);
    Fgets(buf, sizeof buf, fp);
    ASSERT_EQ(Fseek(fp, start + 4, SEEK_SET), 0);
    Fputs("DGT", fp);
    EXPECT_EQ(f_close(fp), 1);
    EXPECT_EQ(mlt::read_file(path), "a@x ON \r\nb@x DGT\r\n");
}

// flock -n does not wait: it exits with 1 while another holder has the lock, and otherwise runs
// true and exits with 0. Its own open of the file is what makes it compete with fd.
TEST(MlLocks, MllkOpenHoldsAnExclusiveFlock)
{
    std::string path = mlt::root() + "/lk";
    mlt::write_file(path, "");
    int fd = mllk_open(path.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testdir::run({"flock", "-n", path, "true"}).status, 1);
    EXPECT_EQ(mllk_close(fd), 0);
    EXPECT_EQ(testdir::run({"flock", "-n", path, "true"}).status, 0);
    EXPECT_EQ(mllk_open((path + ".none").c_str(), O_RDWR, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A key may have blanks before its equals sign and a value may follow a blank, as in "smtp_port=
// -7", which also overrides the 25 above it. A last line without a line end still counts, and a
// line starting with # does not.
TEST(MlLocalConf, KeysAnyCaseLaterLinesWin)
{
    std::string path = vm_path("/opt/valmora/mail/local.conf");
    struct Case {
        const char *text;
        int resent, bracket, maxsize, smtp;
    } cases[] = {
        {"ML_RESENT_HEADER=1\n", 1, 0, 0, 0},
        {"ml_remove_bracket =1\nml_maxmsgsize=1\n", 0, 0, 1, 0},
        {"smtp_port=25\nsmtp_port= -7\nml_remove_bracket=2", 0, 2, 0, -7},
        {"# ml_resent_header=1\n x=1\n", 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        mlt::write_file(path, c.text);
        local_conf lc;
        local_conf2(&lc);
        EXPECT_EQ(lc.ml_resent_header, c.resent) << c.text;
        EXPECT_EQ(lc.ml_remove_bracket, c.bracket) << c.text;
        EXPECT_EQ(lc.ml_maxmsgsize, c.maxsize) << c.text;
        EXPECT_EQ(lc.smtp_port, c.smtp) << c.text;
    }
    unlink(path.c_str());
    local_conf lc;
    // The fill shows that the zero comes from local_conf2 even when there is no file, and not from
    // memory that happened to be clear.
    memset(&lc, 0x55, sizeof lc);
    local_conf2(&lc);
    EXPECT_EQ(lc.ml_resent_header, 0);
    local_conf2(nullptr);
}

// The bounds differ between the helpers. With 8 bytes snprintf_ keeps 6 characters and returns
// that count, while strncpy_ keeps 7; strncat_ with 4 adds 3, turning "ab" into "abcde".
TEST(MlText, BoundedAndTrimmed)
{
    char b[8];
    EXPECT_EQ(snprintf_(b, sizeof b, "%s", "abcdefghij"), 6);
    EXPECT_STREQ(b, "abcdef");
    strncpy_(b, "abcdefghij", sizeof b);
    EXPECT_STREQ(b, "abcdefg");
    strcpy(b, "ab");
    strncat_(b, "cdefghij", 4);
    EXPECT_STREQ(b, "abcde");
    // An array, not a pointer to a literal, because the text is trimmed in place; leading blanks
    // stay until skip_space_tab steps over them.
    char t[] = "  x y \t\r\n";
    strip_endchar(t);
    EXPECT_STREQ(t, "  x y");
    EXPECT_STREQ(skip_space_tab(t), "x y");
    EXPECT_STREQ(skip_space_tab(nullptr), "");
    char c[] = "line\r\nrest";
    EXPECT_STREQ(chop(c), "line");
    char d[] = "123abc";
    EXPECT_STREQ(skipdigit(d), "abc");
    EXPECT_EQ(atodw(" \t42x"), 42u);
    // A sign is no digit here, so reading stops at once with 0; the next value is the largest that
    // fits 32 bits.
    EXPECT_EQ(atodw("-5"), 0u);
    EXPECT_EQ(atodw("4294967295"), 4294967295u);
}

} // namespace
