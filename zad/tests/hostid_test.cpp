// The host identity file /home/mail/#hostname under a relocated root.
#include "dirlink.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

// The tests write this file under the root that make_root sets up and compare what zad_gethostname
// returns. VALMORA_ROOT must be set by then, as a std::string cannot be built from a null getenv.
std::string hostname_path()
{
    return std::string(getenv("VALMORA_ROOT")) + "/home/mail/#hostname";
}

// Binary mode keeps CR and NUL bytes as given. The temporary stream closes at the end of the
// statement, so the text is on disk before any read.
void write_hostname(const std::string &text)
{
    testdir::run({"mkdir", "-p", std::string(getenv("VALMORA_ROOT")) + "/home/mail"});
    std::ofstream(hostname_path(), std::ios::binary) << text;
}

} // namespace

TEST(HostId, FirstLineOfTheFile)
{
    testdir::make_root("zadhostid");
    // The name ends at the first CR, LF or NUL and is then cut to len - 1 bytes: mailhost with 5
    // gives mail. It never exceeds 1023 bytes, even in a buffer of 4096.
    struct {
        std::string file;
        int len;
        std::string name;
    } rows[] = {
        {"mx1.example.test\r\nsecond line\n", 256, "mx1.example.test"},
        {"mx1.example.test\nsecond\n", 1024, "mx1.example.test"},
        {"no-line-end.test", 256, "no-line-end.test"},
        {"", 256, ""},
        {"\r\nname-after-empty-line\n", 256, ""},
        {"mailhost\n", 5, "mail"},
        {"mailhost\n", 1, ""},
        {std::string("nul\0inside\n", 11), 256, "nul"},
        {std::string(2000, 'a'), 4096, std::string(1023, 'a')},
        {std::string(300, 'b') + "\n", 256, std::string(255, 'b')},
    };
    for (auto &r : rows) {
        write_hostname(r.file);
        // Filled with x so that a missing terminator shows up.
        std::vector<char> buf(r.len > 0 ? r.len : 1, 'x');
        ASSERT_EQ(zad_gethostname(buf.data(), r.len), 0) << r.name;
        EXPECT_EQ(std::string(buf.data()), r.name);
    }
}

TEST(HostId, MissingFileLeavesTheBufferAlone)
{
    testdir::make_root("zadhostid");
    char buf[64] = "previous";
    EXPECT_EQ(zad_gethostname(buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "previous");
    // A buffer without room for a terminator is never written.
    write_hostname("host.test\n");
    EXPECT_EQ(zad_gethostname(buf, 0), 0);
    EXPECT_STREQ(buf, "previous");
}

TEST(HostId, WaitsForAWriterHoldingTheLock)
{
    testdir::make_root("zadhostid");
    write_hostname("old.test\n");
    int fd = open(hostname_path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // flock locks belong to the open file, so the reader's own open conflicts even within one
    // process.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::string got;
    std::thread reader([&] {
        char buf[256];
        if (zad_gethostname(buf, sizeof buf) == 0)
            got = buf;
    });
    // The writer replaces the text while it holds the lock; the reader
    // must see the new name, never the old one or a half-written file.
    usleep(100 * 1000);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, "new.test\n", 9, 0), 9);
    flock(fd, LOCK_UN);
    reader.join();
    close(fd);
    EXPECT_EQ(got, "new.test");
}
