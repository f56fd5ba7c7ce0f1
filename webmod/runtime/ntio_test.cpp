// Socket streams over loopback, plain and through TLS; the string
// scanners; the sorted folder listing.
#include "fake_ecb.h"
#include "ntio.h"
#include "test_cert.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A connected socket pair: the stream under test gets mine, the test plays the other side through
// peer.
struct Pair {
    int mine = -1, peer = -1;
    Pair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        mine = sv[0];
        peer = sv[1];
        // The stream code reaches its poll and time limits through EAGAIN, so with a blocking
        // socket nt_fgets would hang in recv instead of timing out.
        fcntl(mine, F_SETFL, fcntl(mine, F_GETFL) | O_NONBLOCK);
    }
    // Closes peer alone, since mine belongs to the stream and nt_fclose closes it. A test that
    // closes peer itself sets it to -1 to prevent a second close.
    ~Pair()
    {
        if (peer >= 0)
            close(peer);
    }
    void send_all(const std::string &s) const
    {
        // write may take less than asked, so it is repeated until all of s is out.
        size_t done = 0;
        while (done < s.size()) {
            ssize_t r = write(peer, s.data() + done, s.size() - done);
            ASSERT_GT(r, 0);
            done += static_cast<size_t>(r);
        }
    }
};

TEST(Streams, LongLinesComeInPiecesAndTheLastLineWithoutLf)
{
    TestRequest req;
    Pair p;
    NTFILE *fp = nt_fdopenex(p.mine, NT_IBUF | NT_OBUF);
    ASSERT_NE(fp, nullptr);
    std::string line(4999, 'x');
    line += '\n';
    // Closing peer is what ends the input and lets "last" come out without an LF.
    std::thread writer([&] { p.send_all(line + "short\nlast"); close(p.peer); p.peer = -1; });
    char buf[1024];
    std::vector<size_t> sizes;
    std::string joined;
    while (nt_fgets(buf, sizeof buf, fp)) {
        sizes.push_back(strlen(buf));
        joined += buf;
    }
    writer.join();
    // buf takes 1023 characters and a NUL. The line of 5000 bytes gives four full pieces, 4092 in
    // all, and then 908 with the LF; "short\n" is 6 and "last" is 4. The sizes do not depend on
    // how the bytes arrive, because nt_fgets reads on until it has an LF or more than fits.
    std::vector<size_t> want = {1023, 1023, 1023, 1023, 908, 6, 4};
    EXPECT_EQ(sizes, want);
    EXPECT_EQ(joined, line + "short\nlast");
    EXPECT_EQ(nt_fgets(buf, sizeof buf, fp), nullptr);
    // A size of 1 has room for the NUL but for no character, so nt_fgets refuses it.
    EXPECT_EQ(nt_fgets(buf, 1, fp), nullptr);
    EXPECT_EQ(nt_fclose(fp), 0);
}

TEST(Streams, TimeOutKillsTheStreamOnce)
{
    TestRequest req;
    Pair p;
    NTFILE *fp = nt_fdopenex(p.mine, NT_IBUF | NT_OBUF);
    fp->read_timeout = 200;
    p.send_all("partial");
    char buf[64];
    EXPECT_STREQ(nt_fgets(buf, sizeof buf, fp), "partial");   // what came before the time-out
    // Cleared so that the ETIMEDOUT below must come from the errno kept in the stream, not from
    // the call before.
    errno = 0;
    EXPECT_EQ(nt_fgets(buf, sizeof buf, fp), nullptr);
    EXPECT_EQ(errno, ETIMEDOUT);
    // A time-out while reading kills the stream for writing as well, with the same errno.
    EXPECT_EQ(nt_fputs("x", fp), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(nt_fflush(fp), -1);
    // Closing a dead stream still frees it and returns 0.
    EXPECT_EQ(nt_fclose(fp), 0);
}

TEST(Streams, ZeroByteStreamEndsInput)
{
    TestRequest req;
    Pair p;
    NTFILE *fp = nt_fdopenex(p.mine, NT_IBUF);
    // The length is given because the string begins with a zero byte, where a plain literal would
    // end.
    p.send_all(std::string("\0abc\n", 5));
    char buf[64];
    EXPECT_EQ(nt_fgets(buf, sizeof buf, fp), nullptr);
    EXPECT_NE(fp->flag & NT_EOF, 0);
    // The missing output buffer is tested before the state of the stream, hence EINVAL.
    EXPECT_EQ(nt_fputs("x", fp), -1);
    EXPECT_EQ(errno, EINVAL);                                  // no output buffer
    nt_fclose(fp);
}

TEST(Streams, WritesAreBufferedAndFlushed)
{
    TestRequest req;
    Pair p;
    NTFILE *fp = nt_fdopenex(p.mine, NT_OBUF);
    EXPECT_EQ(nt_fputs("hello ", fp), 6);
    EXPECT_EQ(nt_fprintf(fp, "%s %d\r\n", "world", 42), 10);
    char buf[64] = {};
    // MSG_DONTWAIT makes the empty socket answer -1 at once instead of blocking the test.
    EXPECT_EQ(recv(p.peer, buf, sizeof buf, MSG_DONTWAIT), -1) << "still buffered";
    EXPECT_EQ(nt_fflush(fp), 0);
    // 6 characters from nt_fputs and 10 from nt_fprintf arrive together as 16.
    EXPECT_EQ(read(p.peer, buf, sizeof buf), 16);
    EXPECT_STREQ(buf, "hello world 42\r\n");
    std::string big(10000, 'y');
    // Reads in a thread of its own so that the writer cannot block on a full socket. The loop ends
    // when nt_fclose shuts down the writing side.
    std::thread reader([&] {
        std::string got;
        char b[4096];
        ssize_t r;
        while ((r = read(p.peer, b, sizeof b)) > 0)
            got.append(b, static_cast<size_t>(r));
        EXPECT_EQ(got, big);
    });
    EXPECT_EQ(nt_fputs(big.c_str(), fp), 10000);
    // nt_fputs has sent two buffers of 4096 by now; the last 1808 characters go out here, so got
    // is complete only after the close.
    EXPECT_EQ(nt_fclose(fp), 0);
    reader.join();
    EXPECT_EQ(nt_fputs("x", nullptr), 0);
    EXPECT_EQ(nt_fdopenex(-1, NT_IBUF), nullptr);
    // The descriptor is valid, so EINVAL comes from the flags, which ask for no buffer at all.
    EXPECT_EQ(nt_fdopenex(p.peer, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Streams, TlsLoopback)
{
    TestRequest req;
    TestCert cert("localhost");
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(sctx, cert.x);
    SSL_CTX_use_PrivateKey(sctx, cert.key);
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
    // The test certificate is put into the client's own store, as SSL_VERIFY_PEER would otherwise
    // make the handshake fail.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), cert.x);
    SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);

    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t al = sizeof a;
    // The port was left at 0 for the system to choose, and connect needs the one it chose.
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &al);
    // Listening starts before the thread does, so connect finds the port open even when accept has
    // not been reached.
    listen(lfd, 1);
    std::thread server([&] {
        int c = accept(lfd, nullptr, nullptr);
        SSL *s = SSL_new(sctx);
        SSL_set_fd(s, c);
        ASSERT_EQ(SSL_accept(s), 1);
        char b[256];
        int n = SSL_read(s, b, sizeof b);
        // Both lines go out in one SSL_write, so the client has to split them at the LF.
        std::string reply = "got " + std::string(b, static_cast<size_t>(n)) + "second line\n";
        SSL_write(s, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(s);
        SSL_free(s);
        close(c);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    SSL *ssl = SSL_new(cctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    // The handshake runs while the socket still blocks, which lets a single SSL_connect finish it.
    // The stream needs it non-blocking from here on.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    NTFILE *fp = nt_fdopenex(fd, NT_IBUF | NT_OBUF);
    // From here the session belongs to the stream; nt_fclose shuts it down and frees it.
    fp->ssl = ssl;
    EXPECT_EQ(nt_fputs("ping\n", fp), 5);
    EXPECT_EQ(nt_fflush(fp), 0);
    char buf[64];
    EXPECT_STREQ(nt_fgets(buf, sizeof buf, fp), "got ping\n");
    EXPECT_STREQ(nt_fgets(buf, sizeof buf, fp), "second line\n");
    // The server's SSL_shutdown arrives as the end of input, not as an error.
    EXPECT_EQ(nt_fgets(buf, sizeof buf, fp), nullptr);
    EXPECT_EQ(nt_fclose(fp), 0);
    server.join();
    close(lfd);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
}

TEST(Scanners, UrlsPhonesAndAddresses)
{
    struct Row {
        const char *(*f)(const char *);
        const char *text;
        int length;   // characters the scanner takes, 0 = none
    } rows[] = {
        {skipurl, "http://x.test/a?b=1 rest", 19},
        {skipurl, "HTTP://x.test", 13},
        {skipurl, "ftp://f.test/p", 14},
        {skipurl, "http:// blank", 0},
        {skipurl, "http:/x", 0},
        {skipurl, "tel:0312345678", 0},
        {skipiurl, "tel:03-1234-5678 x", 16},
        {skipiurl, "tel:-1", 0},
        {skipiurl, "ftp://f.test", 0},
        {skipiurl, "http://i.test/", 14},
        {skipadr, "taro@example.test.", 0},              // a dot must lead a label
        {skipadr, "taro@example.test x", 17},
        {skipadr, "taro.y_a-b@ex-1.co.jp,", 21},
        {skipadr, "taro@example", 0},
        {skipadr, "taro@example.1x", 0},
        {skipadr, "_taro@example.test", 0},
        {skipadr, "taro@1example.test", 0},
        {skipwhite, " \t x", 3},
        {skiplinear, " \r\n\tx", 4},
        {skipdigit, "123a", 3},
    };
    // A scanner returns the position behind what it took, or the text itself when nothing fits, so
    // the difference is the length. In "tel:03-1234-5678 x" that is 4 + 12 = 16.
    for (const Row &r : rows)
        EXPECT_EQ(r.f(r.text) - r.text, r.length) << r.text;
    // The end of the string counts as a URL character here, while a blank and a Shift_JIS lead
    // byte do not.
    EXPECT_TRUE(url_char(""));
    EXPECT_FALSE(url_char(" "));
    EXPECT_FALSE(url_char("\x82"));
}

TEST(Scanners, TrimmingAndFileNames)
{
    struct Row {
        char *(*f)(char *);
        std::string in, out;
    } rows[] = {
        {stripend, "a \r\n\r\n", "a "},
        {striplinear, "a \t\r\n", "a"},
        {deletespace, " \x81\x40 a b\x81\x40 \x81\x40", "a b"},
        {deletespace, "\t a \t", "\t a \t"},
        {deletespace, "\x81\x40\x81\x40", ""},
    };
    for (auto &r : rows) {
        // The functions take writable text, so each row works on a copy. The result may point into
        // s and is compared while s lives.
        std::string s = r.in;
        EXPECT_EQ(std::string(r.f(s.data())), r.out) << r.in;
    }
    std::string path = "C:\\Documents\\\x95\x5c.txt";       // a Shift_JIS trail byte 0x5C
    // The last 0x5C is the second half of a character, so the name must begin after the backslash
    // before 0x95.
    EXPECT_EQ(std::string(jumpfile(path.data())), "\x95\x5c.txt");
    std::string unix_path = "/home/u/a.txt";
    EXPECT_EQ(std::string(jumpfile(unix_path.data())), "a.txt");
    std::string one = "x";
    // For one character and for none the result is the start of the string, never a place before
    // it.
    EXPECT_EQ(jumpend(one.data()), one.data());
    std::string empty;
    EXPECT_EQ(jumpend(empty.data()), empty.data());
}

TEST(Scanners, FindWithoutCaseAcrossFoldedLines)
{
    struct Row {
        const char *text, *pat;
        int at;   // -1: not found
    } rows[] = {
        {"Subject: Hello", "hello", 9},
        {"Subject: Hel\r\n lo", "hel lo", 9},
        {"aab", "ab", -1},           // the failing character is not tried again
        {"xab", "ab", 1},
        {"abc", "", -1},
        {"a\r\nb", "a\r\nb", 0},
        {"nothing", "zz", -1},
    };
    for (const Row &r : rows) {
        // A match is given as an offset into the text. In "Hel\r\n lo" the line break is passed
        // over, so "hel lo" matches at 9. In "aab" the second 'a' fails against 'b' and is used
        // up, which leaves just "b" to search.
        const char *p = findnocase(r.text, r.pat);
        EXPECT_EQ(p ? p - r.text : -1, r.at) << r.text << " / " << r.pat;
    }
}

TEST(Scanners, FolderNames)
{
    // A part between slashes may not be empty, "." or "..", nor begin with '#'. Dots inside or at
    // the edge of a longer name are allowed, as the next list shows.
    for (const char *bad : {"", "#conf", "/abs", ".", "..", "./a", "../a", "a//b", "a/#b", "a/./b",
                            "a/../b", "a/.", "a/.."})
        EXPECT_EQ(folder_validname(bad), nullptr) << bad;
    for (const char *good : {"a", "a/b", "a..b", "a.", ".a", "Trash", "a/b.c/d"})
        EXPECT_EQ(folder_validname(good), good) << good;
}

TEST(FolderListing, SortedWithoutCase)
{
    char tmpl[] = "/tmp/webrt-dir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string d = tmpl;
    for (int i = 0; i < 40; i++) {
        // Even numbers get "A" and odd ones "b", which gives A100 to A138 and b101 to b139.
        std::string name = d + "/" + (i % 2 ? "b" : "A") + std::to_string(100 + i);
        close(open(name.c_str(), O_CREAT | O_WRONLY, 0600));
    }
    mkdir((d + "/a050").c_str(), 0700);
    NTDIR *dir = nt_opendir(d.c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    for (const char *n; (n = nt_readdir(dir));)
        names.emplace_back(n);
    nt_closedir(dir);
    // 40 files and the directory a050 make 41, so subdirectories are listed while "." and ".." are
    // left out.
    ASSERT_EQ(names.size(), 41u);
    // Sorting by byte value would put A100 first, since 'A' comes before 'a'; without case the
    // digits decide.
    EXPECT_EQ(names[0], "a050");
    EXPECT_EQ(names[1], "A100");
    EXPECT_EQ(names.back(), "b139");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                               [](auto &a, auto &b) { return strcasecmp(a.c_str(), b.c_str()) < 0; }));
    EXPECT_EQ(nt_opendir((d + "/missing").c_str()), nullptr);
    std::system(("rm -rf " + d).c_str());
}

}  // namespace
