// Table tests of webhostd's building blocks: the per-thread arena, the
// Basic-auth decoder, the access list, the '@' body framing, the request
// parser with its confinement to the document root, and the HTTP dates.
#include "httpd.h"
#include "relayesc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string g_root;

std::string read_log()
{
    std::ifstream f(g_root + "/opt/valmora/mail/log/svclog.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

/* A connection thread's control block for the calling thread. */
class TcbTest : public ::testing::Test {
protected:
    TCB *tcb = nullptr;
    void SetUp() override
    {
        tcb = get_tcb();
        pthread_setspecific(idxTCB, tcb);
    }
    void TearDown() override
    {
        arena_release(tcb);
        pthread_setspecific(idxTCB, nullptr);
        free(tcb);
        pthread_mutex_lock(&g_thread_n_mut);
        g_thread_n--;
        pthread_mutex_unlock(&g_thread_n_mut);
    }
};

using Arena = TcbTest;

TEST_F(Arena, SizeClassesReuseAndGrowth)
{
    // a freed block is given again to a request of its class
    void *a = ThrMemAlloc(30);
    ThrMemFree(a);
    EXPECT_EQ(ThrMemAlloc(36), a);
    // each class is one block; requests of a class share freed blocks only
    struct {
        DWORD first, second;
        bool same;
    } rows[] = {
        {37, 68, true}, {69, 132, true}, {133, 100, false}, {8240, 8000, true}, {8241, 8241, true},
    };
    for (const auto &r : rows) {
        void *p = ThrMemAlloc(r.first);
        ASSERT_NE(p, nullptr);
        memset(p, 0x5a, r.first);
        ThrMemFree(p);
        void *q = ThrMemAlloc(r.second);
        EXPECT_EQ(p == q, r.same) << r.first << " then " << r.second;
        ThrMemFree(q);
    }
    // 40000 bytes (class 40960) need an extension of 65536 bytes
    char *big = static_cast<char *>(ThrMemAlloc(40000));
    ASSERT_NE(big, nullptr);
    memset(big, 1, 40960);
    mem_ext *x = tcb->heap;
    while (x->next != nullptr)
        x = x->next;
    EXPECT_EQ(x->size + 32, 65536u);
    // a free large block serves a smaller large request whole
    ThrMemFree(big);
    EXPECT_EQ(ThrMemAlloc(20000), big);
    // every block stays 8-byte aligned, also behind the odd-sized classes
    for (DWORD n : {8240u, 36u, 9000u, 68u, 1u}) {
        void *p = ThrMemAlloc(n);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << n;
    }
    // the first extension fills before another is added
    EXPECT_GT(tcb->heap->size, 30000u);
    EXPECT_LE(reinterpret_cast<char *>(tcb->heap->membuf) + tcb->heap->size,
              reinterpret_cast<char *>(tcb) + TCB_BLOCK_SIZE);
}

TEST_F(Arena, OverrunKeepsBlockInUseAndReallocKeepsData)
{
    char *p = static_cast<char *>(ThrMemAlloc(36));
    p[36] = 'x';    // one byte past the class size
    ThrMemFree(p);
    EXPECT_NE(read_log().find("memory assertation failure: buffer overrun"), std::string::npos);
    EXPECT_NE(ThrMemAlloc(36), p);

    char *s = ThrStrdup(const_cast<char *>("abcdef"));
    EXPECT_STREQ(s, "abcdef");
    EXPECT_EQ(ThrMemReAlloc(s, 30), s);     // class 36 holds 30
    char *t = static_cast<char *>(ThrMemReAlloc(s, 500));
    EXPECT_NE(t, s);
    EXPECT_STREQ(t, "abcdef");
    EXPECT_STREQ(ThrStrdup(nullptr), "");
    ThrMemFree(nullptr);
}

TEST_F(Arena, ReleaseGivesBackEveryExtension)
{
    // the old arena's figures: classes, 32768-byte extensions, and a large
    // block in an extension sized for it
    struct {
        DWORD n;
        size_t cls, ext;
    } rows[] = {
        {1, 36, 32768}, {36, 36, 32768}, {37, 68, 32768}, {4101, 8240, 32768}, {8241, 16384, 32768},
        {16384, 24576, 32768}, {32720, 32768, 65536}, {40000, 40960, 65536}, {70000, 73728, 98304},
    };
    auto tail = [this] {
        mem_ext *x = tcb->heap;
        while (x->next != nullptr)
            x = x->next;
        return x;
    };
    for (const auto &r : rows) {
        EXPECT_EQ(thrarena_class(r.n), r.cls) << r.n;
        mem_ext *before = tail();
        void *p = ThrMemAlloc(r.n);
        EXPECT_EQ(thrarena_size(p), r.cls) << r.n;
        // an extension added for the block has the old arena's size
        if (tail() != before) {
            EXPECT_EQ(tail()->size + sizeof(mem_ext), r.ext) << r.n;
        } else {
            EXPECT_LT(r.n, 32000u) << "a block larger than any extension so far needs its own";
        }
    }
    // everything goes with the connection: the chain is back to the first
    // extension, and the first block of a fresh arena is handed out again
    arena_release(tcb);
    EXPECT_EQ(tcb->heap->next, nullptr);
    EXPECT_EQ(tcb->heap->ext_cur, nullptr);
    void *first = ThrMemAlloc(10);
    EXPECT_EQ(first, tcb->heap->membuf + sizeof(mem_st));
    // a block freed before the release is not handed out twice after it
    void *a = ThrMemAlloc(500);
    ThrMemFree(a);
    arena_release(tcb);
    void *b = ThrMemAlloc(500), *c = ThrMemAlloc(500);
    EXPECT_NE(b, c);
}

// Random allocations, reallocations and frees checked against a model: every
// live block keeps its bytes, no two live blocks overlap, each has its
// class, and a freed block of a fixed class is the next one of its class.
TEST_F(Arena, RandomSequencesAgainstModel)
{
    struct live {
        size_t n;
        unsigned char fill;
    };
    std::map<char *, live> blocks;
    std::map<size_t, std::vector<char *>> freed;    // per fixed class, last freed at the back
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t m) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % m;
    };
    auto size = [&]() -> size_t {
        switch (rnd(10)) {
        case 0:
            return 8241 + rnd(60000);
        case 1:
            return 2000 + rnd(6240);
        default:
            return 1 + rnd(600);
        }
    };
    auto check = [&](char *p, const live &l) {
        for (size_t i = 0; i < l.n; i++) {
            if (static_cast<unsigned char>(p[i]) != l.fill)
                return false;
        }
        return true;
    };
    // p overlaps no live block of the model
    auto apart = [&](char *p) {
        auto after = blocks.lower_bound(p);
        if (after != blocks.end() && p + thrarena_size(p) > after->first)
            return false;
        return after == blocks.begin() ||
               std::prev(after)->first + thrarena_size(std::prev(after)->first) <= p;
    };
    // a new block of a fixed class is the one of its class freed last
    auto reused_as_model = [&](char *p, size_t cls) {
        auto f = freed.find(cls);
        if (cls > THRARENA_LARGE || f == freed.end() || f->second.empty())
            return true;
        bool same = p == f->second.back();
        f->second.pop_back();
        return same;
    };
    for (int round = 0; round < 3; round++) {
        for (int step = 0; step < 20000; step++) {
            int op = static_cast<int>(rnd(3));
            if (op == 0 || blocks.empty()) {
                size_t n = size(), cls = thrarena_class(n);
                auto *p = static_cast<char *>(ThrMemAlloc(static_cast<DWORD>(n)));
                ASSERT_NE(p, nullptr);
                // a large request may get a larger free block whole
                if (cls <= THRARENA_LARGE)
                    ASSERT_EQ(thrarena_size(p), cls);
                else
                    ASSERT_GE(thrarena_size(p), cls);
                ASSERT_TRUE(reused_as_model(p, cls)) << "class " << cls;
                ASSERT_TRUE(apart(p));
                unsigned char fill = static_cast<unsigned char>(1 + rnd(255));
                memset(p, fill, n);
                blocks[p] = {n, fill};
                continue;
            }
            auto it = blocks.begin();
            std::advance(it, rnd(static_cast<uint32_t>(std::min<size_t>(blocks.size(), 64))));
            char *p = it->first;
            live l = it->second;
            ASSERT_TRUE(check(p, l));
            blocks.erase(it);
            if (op == 1) {
                size_t cls = thrarena_size(p);
                ThrMemFree(p);
                // large blocks are taken first-fit from one list, so the
                // model predicts reuse for the fixed classes only
                if (cls <= THRARENA_LARGE)
                    freed[cls].push_back(p);
            } else {
                size_t n = size(), cls = thrarena_size(p);
                auto *q = static_cast<char *>(ThrMemReAlloc(p, static_cast<DWORD>(n)));
                ASSERT_NE(q, nullptr);
                if (n <= cls) {
                    ASSERT_EQ(q, p);
                } else {
                    ASSERT_TRUE(reused_as_model(q, thrarena_class(n)));
                    ASSERT_TRUE(check(q, {std::min(l.n, cls), l.fill}));
                    if (cls <= THRARENA_LARGE)
                        freed[cls].push_back(p);
                }
                ASSERT_TRUE(apart(q));
                memset(q, l.fill, n);
                blocks[q] = {n, l.fill};
            }
        }
        for (auto &b : blocks)
            ASSERT_TRUE(check(b.first, b.second));
        // the connection ends: everything goes at once
        arena_release(tcb);
        blocks.clear();
        freed.clear();
        EXPECT_EQ(tcb->heap->next, nullptr);
    }
}

/* A control block whose connection is one end of a socket pair (sv[0]);
 * the test plays the client on sv[1]. */
class Conn : public TcbTest {
protected:
    int sv[2] = {-1, -1};
    void SetUp() override
    {
        TcbTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        tcb->sock = sv[0];
        ASSERT_NE(MakeCon(0, sv[0]), nullptr);
    }
};

TEST_F(Conn, HeaderHasOneDeadline)
{
    // a client sending a byte now and then: the header as a whole must be
    // in within the receive time-out, not each read
    int saved = g_recv_timeout;
    g_recv_timeout = 1;
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    std::thread slow([&] {
        const char text[] = "GET /index.html HTTP/1.0\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
        for (size_t i = 0; i < sizeof text - 1 && !done; i++) {
            if (send(sv[1], text + i, 1, MSG_NOSIGNAL) != 1)
                break;
            sent++;
            usleep(200000);
        }
    });
    EXPECT_EQ(GetRequest(), nullptr);
    int at = sent;
    done = true;
    slow.join();
    g_recv_timeout = saved;
    // the reader gave up while bytes were still coming
    EXPECT_LT(at, 40);
    close(sv[1]);
}

TEST_F(Conn, SendBufferDeadlinesAndClose)
{
    // 5000 bytes into an empty buffer: one send of 4096, 904 stay buffered
    std::string data(5000, 'd');
    EXPECT_EQ(DoSend(data.data(), 5000), 5000);
    EXPECT_EQ(tcb->con->sendlen, 904);
    char buf[8192];
    EXPECT_EQ(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), 4096);
    EXPECT_EQ(DoSendx(), 904);
    EXPECT_EQ(DoSendx(), 0);
    EXPECT_EQ(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), 904);
    // a receive waits at most g_recv_timeout seconds
    int saved = g_recv_timeout;
    g_recv_timeout = 1;
    time_t t0 = time(nullptr);
    EXPECT_EQ(DoRecv(buf, sizeof buf), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LE(time(nullptr) - t0, 3);
    g_recv_timeout = saved;
    EXPECT_NE(read_log().find("DoRecv: Connection timed out"), std::string::npos);
    EXPECT_EQ(DoRecv(buf, 0), 0);
    ASSERT_EQ(send(sv[1], "abc", 3, 0), 3);
    EXPECT_EQ(DoRecv(buf, sizeof buf), 3);
    // close: what is buffered goes out first, then the peer sees the end
    DoSend("tail", 4);
    shutdown(sv[1], SHUT_WR);
    DoClose();
    EXPECT_EQ(tcb->con->sock, -1);
    EXPECT_EQ(recv(sv[1], buf, sizeof buf, 0), 4);
    EXPECT_EQ(recv(sv[1], buf, sizeof buf, 0), 0);
    EXPECT_EQ(DoSend("x", 1), -1);  // nothing more after the close
    close(sv[1]);
}

TEST(B64, Table)
{
    struct {
        const char *in;
        int size, ret;
        const char *out, *log;
    } rows[] = {
        {"YWxpY2U6c2VjcmV0", 256, 12, "alice:secret", nullptr},
        {"YQ==", 256, 1, "a", nullptr},
        {"YWI=", 256, 2, "ab", nullptr},
        {"", 256, 0, "", nullptr},
        {"YWJj", 4, 3, "abc", nullptr},
        {"YWJj", 3, -1, nullptr, nullptr},
        {"YWJjZ", 256, -2, nullptr, "bdecode: bad char c2 EOB"},
        {"YWJjZA", 256, -2, nullptr, "bdecode: bad char c3 EOB"},
        {"YWJjZA=", 256, -2, nullptr, "bdecode: bad char c4 EOB"},
        {"*WJj", 256, -2, nullptr, "bdecode: bad char c1 0x2a"},
        {"Y\xc3Jj", 256, -2, nullptr, "bdecode: bad char c2 0xc3"},
        {"YW-j", 256, -2, nullptr, "bdecode: bad char c3 0x2d"},
        {"YWJ.", 256, -2, nullptr, "bdecode: bad char c4 0x2e"},
    };
    for (const auto &r : rows) {
        char out[300];
        EXPECT_EQ(b64decode(r.in, out, r.size), r.ret) << r.in;
        if (r.out != nullptr) {
            EXPECT_STREQ(out, r.out);
        }
        if (r.log != nullptr) {
            EXPECT_NE(read_log().find(r.log), std::string::npos) << r.log;
        }
    }
}

TEST(Acl, Table)
{
    g_ACL_cnt = 0;
    EXPECT_EQ(acl_check(inet_addr("10.1.2.3")), 1);     // empty list admits everyone
    struct {
        const char *addr, *mask;
        int added;
    } adds[] = {
        {"192.168.1.0", "255.255.255.0", 1}, {"10.0.0.7", "255.255.255.255", 1},
        {"255.255.255.255", "255.255.255.255", 0}, {"10.0.0.x", "255.0.0.0", 0},
        {"10.0.0.8", "0xffffffff", 0}, {"172.16.0.1", "bad", 0},
    };
    for (const auto &a : adds)
        EXPECT_EQ(acl_add(a.addr, a.mask), a.added) << a.addr << "/" << a.mask;
    struct {
        const char *peer;
        int allowed;
    } checks[] = {{"192.168.1.77", 1}, {"192.168.2.1", 0}, {"10.0.0.7", 1}, {"10.0.0.8", 0},
                  {"127.0.0.1", 0}};
    for (const auto &c : checks)
        EXPECT_EQ(acl_check(inet_addr(c.peer)), c.allowed) << c.peer;
    while (g_ACL_cnt < 128)
        acl_add("10.9.9.9", "255.255.255.255");
    EXPECT_EQ(acl_add("10.9.9.10", "255.255.255.255"), 0);
    g_ACL_cnt = 0;
}

TEST(RelayEscape, ChunksAndBoundaries)
{
    // chunks as received, body delivered, whether the end mark was seen
    struct {
        std::vector<std::string> chunks;
        std::string body;
        bool done;
    } rows[] = {
        {{"a@@b@E"}, "a@b", true},
        {{"a@", "@b@E"}, "a@b", true},
        {{"a@", "E tail"}, "a", true},
        {{"x@y@E"}, "x@y", true},
        {{"@@@@", "@E"}, "@@", true},
        {{"abc@E@@junk"}, "abc", true},
        {{"no end"}, "no end", false},
        {{"@", "x"}, "@x", false},
    };
    for (const auto &r : rows) {
        relay_esc_t st{};
        std::string body;
        int done = 0;
        for (const auto &c : r.chunks) {
            std::string buf = c + '\0';
            int n = relay_unescape(&st, buf.data(), static_cast<int>(c.size()), &done);
            body.append(buf.data(), n);
            if (done)
                break;
        }
        EXPECT_EQ(body, r.body) << r.chunks[0];
        EXPECT_EQ(done != 0, r.done) << r.chunks[0];
    }
}

using Parser = TcbTest;

REQ_T *parse(const std::string &text)
{
    auto *buf = static_cast<char *>(ThrMemAlloc(8192));
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return parse_request_text(buf, static_cast<int>(text.size()));
}

TEST_F(Parser, RequestLines)
{
    tcb->local_sock.sin_port = htons(10443);
    g_SslPort = 10443;
    snprintf(g_Fqdn, sizeof g_Fqdn, "www.example.test");
    std::string root = g_doc_root;
    struct {
        const char *text, *method, *url, *qstr;
        int kind;
    } rows[] = {
        {"GET /index.html HTTP/1.0\r\n\r\n", "GET", "/index.html", "", KIND_HTML},
        {"GET /a/b.png?x=1?y=2 HTTP/1.0\r\n\r\n", "GET", "/a/b.png?x=1", "y=2", KIND_NONE},
        {"GET /a/b.png?y=2 HTTP/1.0\r\n\r\n", "GET", "/a/b.png", "y=2", KIND_PNG},
        {"GET /index.html\r\n", "", "/index.html", "", KIND_HTML},
        {"get /x%20y+z.GIF HTTP/1.1\n\n", "get", "/x y z.GIF", "", KIND_GIF},
        {"POST /webmail/mailpane.so?type=x HTTP/1.0\r\n\r\n", "POST", "/webmail/mailpane.so",
         "type=x", KIND_MODULE},
        {"GET /tar.tar.gz HTTP/1.0\r\n\r\n", "GET", "/tar.tar.gz", "", KIND_NONE},
        {"GET /a/./b/../c.cgi HTTP/1.0\r\n\r\n", "GET", "/a/c.cgi", "", KIND_CGI},
        {"GET /x%4 HTTP/1.0\r\n\r\n", "GET", "/x4", "", KIND_NONE},
        {"GET /webmail HTTP/1.0\r\n\r\n", "X-MOVE-LOCATION",
         "https://www.example.test:10443/webmail/mailpane.so?type=init", nullptr, 0},
        {"GET /LISTWEB/ HTTP/1.0\r\n\r\n", "X-MOVE-LOCATION",
         "https://www.example.test:10443/listweb/listweb.so?type=init", nullptr, 0},
        {"GET /listweb/ml1 HTTP/1.0\r\n\r\n", "X-MOVE-LOCATION",
         "https://www.example.test:10443/listweb/listweb.so?type=login&name=ml1", nullptr, 0},
        {"GET /listweb/listweb.so HTTP/1.0\r\n\r\n", "X-MOVE-LOCATION",
         "https://www.example.test:10443/listweb/listweb.so?type=login&name=listweb.so", nullptr, 0},
        {"GET /listweb/x\"><b> HTTP/1.0\r\n\r\n", "X-MOVE-LOCATION",
         "https://www.example.test:10443/listweb/listweb.so?type=login&name=x%22%3E%3Cb%3E", nullptr, 0},
        {"GET /webmail?a=1 HTTP/1.0\r\n\r\n", "GET", "/webmail", "a=1", KIND_NONE},
    };
    for (const auto &r : rows) {
        REQ_T *req = parse(r.text);
        ASSERT_NE(req, nullptr) << r.text;
        EXPECT_STREQ(req->method, r.method) << r.text;
        if (r.qstr == nullptr) {
            EXPECT_STREQ(req->url, r.url) << r.text;
            continue;
        }
        EXPECT_EQ(std::string(req->url), root + r.url) << r.text;
        EXPECT_STREQ(req->qstr, r.qstr) << r.text;
        EXPECT_EQ(req->kind, r.kind) << r.text;
    }
}

TEST_F(Parser, Refusals)
{
    const char *rows[] = {
        "GET\r\n\r\n",                          // no method
        "POST /x\r\n",                          // HTTP/0.9 other than GET
        "GET /x HTTP/1.0\r\n\r\n"[0] == 'G' ? "GET /x  HTTP/1.0 \r\n\r\n" : "",
        "GET /../etc/passwd HTTP/1.0\r\n\r\n",
        "GET /%2e%2e/%2E%2E/etc/passwd HTTP/1.0\r\n\r\n",
        "GET /a/../../x HTTP/1.0\r\n\r\n",
        "GET /lnk/passwd HTTP/1.0\r\n\r\n",    // a symbolic link out of the root
        "GET /%zz%2f..%2f..%2f HTTP/1.0\r\n\r\n",
    };
    for (const char *t : rows) {
        if (*t == '\0')
            continue;
        EXPECT_EQ(parse(t), nullptr) << t;
    }
    EXPECT_NE(read_log().find("SECURITY: client request"), std::string::npos);
    // %00 cuts the path; what is left stays inside
    REQ_T *req = parse("GET /a%00/../../../etc HTTP/1.0\r\n\r\n");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(std::string(req->url), std::string(g_doc_root) + "/a");
    // a NUL byte in the request line or a header line; in a body it is data
    using namespace std::string_literals;
    for (const std::string &t : {"GET /x HTTP/1.0\r\nX-A: a\0b\r\n\r\n"s, "GET /x\0 HTTP/1.0\r\n\r\n"s,
                                 "GET /x\0\r\n"s, "GET /x HTTP/1.0\n\0\n\n"s})
        EXPECT_EQ(parse(t), nullptr) << t;
    req = parse("POST /x HTTP/1.0\r\nContent-Length: 3\r\n\r\na\0b"s);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->dl, 3u);
}

TEST_F(Parser, HeaderLinesAndBody)
{
    std::string text = "POST /f.html HTTP/1.0\r\n";
    for (int i = 0; i < 70; i++)
        text += "X-H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    text += "Content-Length: 5\r\nUser-Agent: t\r\n\r\nhello\r\n";
    REQ_T *req = parse(text);
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(tcb->thr_Head[0], "X-H0: v0");
    EXPECT_STREQ(tcb->thr_Head[63], "X-H63: v63");
    EXPECT_STREQ(GetHederValiable("x-h10"), "v10");
    EXPECT_EQ(GetHederValiable("Content-Length"), nullptr);     // beyond the 64th line
    EXPECT_EQ(req->dl, 5u);     // no Content-Length seen (0): the trailing line ends go
    req = parse("POST /f.html HTTP/1.0\nUser-Agent: a\nContent-Length: 5\nCookie:x\n\nhello\r\n");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->dl, 5u);
    EXPECT_STREQ(req->data, "hello");
    EXPECT_STREQ(GetHederValiable("USER_AGENT"), "a");
    EXPECT_EQ(GetHederValiable("Cookie"), nullptr);     // no blank after the colon
    EXPECT_EQ(GetHederValiable(std::string(126, 'a').c_str()), nullptr);
    req = parse("POST /f.html HTTP/1.0\r\rbody");
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(req->data, "body");
}

TEST(Dates, ParseAndFormat)
{
    struct {
        const char *in;
        int year, mon, mday, hour, min, sec;
    } rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 94, 10, 6, 8, 49, 37},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 94, 10, 6, 8, 49, 37},
        {"Sun Nov  6 08:49:37 1994", 94, 10, 6, 8, 49, 37},
        {"Thu, 17 DEC 2026 01:02:03 GMT", 126, 11, 17, 1, 2, 3},
    };
    for (const auto &r : rows) {
        struct tm *tm = Str2Date(r.in);
        ASSERT_NE(tm, nullptr) << r.in;
        EXPECT_EQ(tm->tm_year, r.year) << r.in;
        EXPECT_EQ(tm->tm_mon, r.mon) << r.in;
        EXPECT_EQ(tm->tm_mday, r.mday) << r.in;
        EXPECT_EQ(tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec, r.hour * 3600 + r.min * 60 + r.sec);
    }
    for (const char *bad : {"", "yesterday", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994",
                            "Sun, 06 Nov 1994 08:49:37 GMT                                               x"})
        EXPECT_EQ(Str2Date(bad), nullptr) << bad;
    time_t t = 784111777;
    struct tm tm;
    gmtime_r(&t, &tm);
    EXPECT_STREQ(MakeDateStr(&tm), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_STREQ(MakeDateStr(nullptr), "Sun, 01 Jan 1970 01:01:01 GMT");
}

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/webhostd-test.XXXXXX";
        g_root = mkdtemp(tmpl);
        setenv("VALMORA_ROOT", g_root.c_str(), 1);
        std::string docroot = g_root + "/opt/valmora/mail/httpd-root";
        std::string cmd = "mkdir -p '" + g_root + "/opt/valmora/mail/log' '" + docroot + "' && ln -s /etc '" +
                          docroot + "/lnk'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        svclog_init(4, &g_http_svclogh, 0);
        svclog_set_loglevel(&g_http_svclogh, 41);
        pthread_key_create(&idxTCB, nullptr);
        char real[1024];
        ASSERT_EQ(resolve_path(docroot.c_str(), real, sizeof real), 0);
        snprintf(g_doc_root, sizeof g_doc_root, "%s", real);
        g_doc_root_off = static_cast<int>(strlen(g_doc_root));
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + g_root + "'";
        [[maybe_unused]] int r = system(cmd.c_str());
    }
};

[[maybe_unused]] auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

} // namespace
