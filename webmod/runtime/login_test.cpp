// Login against a real directory and account cache (sample domain:
// alice, bob, carol), the web folder a login prepares, logout, the
// storage-server list, and both sides of the ticket hand-over with a real
// TLS peer checked against the trust set.
#include "fake_ecb.h"
#include "test_files.h"
#include "login.h"
#include "rtlog.h"
#include "session.h"
#include "test_cert.h"
#include "testdir.h"

#include "cache_db.h"
#include "dirlink.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

namespace {

std::string skelton_named;
// Takes the place of the module's page hook. It notes the page name and returns 0 or -1, which
// loginerr passes on to login.
int test_setskelton(const char *name)
{
    skelton_named = name;
    return pblkadd(&tcbget()->params, "skelton", name) ? 0 : -1;
}

std::string logout_seen;
void test_logout_hook(const char *user, const char *domain)
{
    logout_seen = std::string(user) + "@" + domain;
}

// Directory, account cache and webrt_module are set up once and shared by the tests, so a test
// that changes a module setting the others rely on has to put it back. The request is a member and
// therefore new for each test.
class Login : public ::testing::Test {
public:
    static inline testdir::Directory *dir;
    static inline std::string root;
    static void SetUpTestSuite()
    {
        root = testdir::make_root("webrt-login");
        // mkdir makes one level at a time, so parents stand before children in the list. No user
        // folder is made, which leaves alice's first login to create its own parents.
        for (const char *d : {"/home", "/home/mail", "/home/mail/#cache", "/home/mail/example.test",
                              "/opt", "/opt/valmora", "/opt/valmora/mail"})
            mkdir((root + d).c_str(), 0755);
        // Static because webrt_loghdl keeps pointing at it after this function has returned.
        static svclog_hdl_t log;
        svclog_init(5, &log, 0);
        webrt_loghdl = &log;
        dir = new testdir::Directory;
        dir->start(root + "/ldap", {read_file(testdir::source_dir() + "/ldap/sample.ldif")});
        dir->write_zad_conf();
        auto r = testdir::run({std::string(TOOLS_DIR) + "/acctcache-build", "-i", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        // the account cache as the propagation fills it: password, storage
        // server, name, quota, expiry, status, allowed services
        write_cache_db(root + "/home/mail/#cache/user.db",
                       {{"alice@example.test", "\"{CRYPT}XadbichaepwJw\",\"store1.example.test\",\"Alice\",1000,0,0,15"},
                        {"bob@example.test",
                         "\"{MD5}$1$k3Lm9Qz2$ao0OyDZZIBMc0gVDaU6uZ0\",\"store1.example.test\",\"Bob\",0,0,0,8"},
                        {"carol@example.test", "\"{CRYPT}XadbichaepwJw\",\"store1.example.test\",\"Carol\",0,0,1,15"},
                        {"dave@example.test", "\"{CRYPT}XadbichaepwJw\",\"store1.example.test\",\"Dave\",0,0,0,7"}});
        // The configuration written above must exist before it is read here, and sessions and
        // server list are set up after it. The fqdn set below equals the storage server of the
        // cached accounts, so logins count as local by default.
        ASSERT_NE(zad_conf_init(nullptr), nullptr);
        zad_ldap_init();
        snprintf(webrt_module.fqdn, sizeof webrt_module.fqdn, "store1.example.test");
        snprintf(webrt_module.default_domain, sizeof webrt_module.default_domain, "example.test");
        webrt_module.setskelton = test_setskelton;
        webrt_module.logout_hook = test_logout_hook;
        // Work folders are judged against this moment: those made by the tests are newer and stay,
        // unless a test sets their time back.
        webrt_module.start_time = time(nullptr);
        ASSERT_EQ(sessinit(), 0);
        ASSERT_EQ(get_server_list(), 0);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    TestRequest req;
    // Replaces the request's parameters with those of query, so nothing from an earlier step
    // remains. The copy is there because pblkmake is given a writable buffer.
    void form(const std::string &query)
    {
        pblkrelease(&req.tcb->params);
        std::string q = query;
        ASSERT_EQ(pblkmake(&req.tcb->params, q.data()), 0);
    }
    std::string web(const char *user) const { return root + "/home/mail/example.test/" + user + "/#web"; }
};

TEST_F(Login, StorageServersAreFoundWithoutDns)
{
    in_addr_t a = 0;
    ASSERT_EQ(nt_getaddr("store1.example.test", &a), 0);
    EXPECT_EQ(a, inet_addr("127.0.0.1"));
    EXPECT_EQ(nt_getaddr("Store1.example.test.invalid", &a), -1);   // exact names only, then DNS
    EXPECT_TRUE(nt_isserver(inet_addr("127.0.0.1")));
    EXPECT_FALSE(nt_isserver(inet_addr("127.0.0.2")));
    // The log shows the address word in hex as it lies in memory in network order: the bytes 7f 00
    // 00 01 read as a little-endian number give 0100007f.
    EXPECT_NE(testdir::log_text().find("get_serverlist: store1.example.test 0100007f"), std::string::npos);
}

TEST_F(Login, GoodLoginMakesSessionWebFolderAndCookie)
{
    // The "%40" is decoded to '@' and the capitals are folded by login, so the folder and the
    // mailaddr setting checked below carry the lower-case name.
    form("name=ALICE%40Example.Test&passwd=alicepw1");
    char stsvr[256];
    int usererr;
    ASSERT_EQ(login("127.0.0.1", "ignored", stsvr, &usererr), 0);
    EXPECT_EQ(usererr, 0);
    EXPECT_STREQ(stsvr, "store1.example.test");
    std::string sid = req.tcb->sid;
    ASSERT_EQ(sid.size(), 14u);
    EXPECT_STREQ(pblkfindvalue(&req.tcb->params, "cookie"), sid.c_str());
    EXPECT_EQ(read_file(web("alice") + "/#conf/mailaddr"), "alice@example.test");
    EXPECT_EQ(read_file(web("alice") + "/#conf/bcc"), "1");
    EXPECT_EQ(read_file(web("alice") + "/#conf/bccstr"), "alice@example.test");
    struct stat st;
    ASSERT_EQ(stat((web("alice") + "/#addr/#default").c_str(), &st), 0);
    // The mask 07777 leaves the permission bits and drops the file type, so the comparison is
    // exact: the address file and the work folder are open to the owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((web("alice") + "/" + sid).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // a later login keeps the settings and drops work folders older than the module
    std::ofstream(web("alice") + "/#conf/bcc") << "0";
    // The name begins with a digit, not with '.' or '#', so the clean-up takes it for a work
    // folder. Its time is then set ten seconds before start_time, which makes it stale.
    std::string stale = web("alice") + "/0000000000000A";
    mkdir(stale.c_str(), 0700);
    utimbuf old = {webrt_module.start_time - 10, webrt_module.start_time - 10};
    utime(stale.c_str(), &old);
    form("name=alice&passwd=alicepw1");   // bare name: the default domain
    ASSERT_EQ(login("127.0.0.1", "", stsvr, &usererr), 0);
    EXPECT_NE(std::string(req.tcb->sid), sid);
    // The "0" written over the default survives because #conf already exists and the second login
    // does not write its defaults again.
    EXPECT_EQ(read_file(web("alice") + "/#conf/bcc"), "0");
    EXPECT_NE(stat(stale.c_str(), &st), 0);
    EXPECT_EQ(stat((web("alice") + "/" + sid).c_str(), &st), 0) << "a newer session's folder stays";

    // resume and log out
    std::string second = req.tcb->sid;
    // Emptying the parameters first makes sure that the cookie found below was set by relogin and
    // not left over from login.
    pblkrelease(&req.tcb->params);
    ASSERT_EQ(relogin(second.c_str()), 0);
    EXPECT_EQ(std::string(req.tcb->sid), second);
    EXPECT_STREQ(pblkfindvalue(&req.tcb->params, "cookie"), second.c_str());
    ASSERT_EQ(logout(second.c_str()), 0);
    EXPECT_EQ(logout_seen, "alice@example.test");
    EXPECT_STREQ(pblkfindvalue(&req.tcb->params, "expire"), "-");
    EXPECT_STREQ(req.tcb->sid, "");
    // The session is gone after the first logout, so ending it again fails. relogin with the same
    // id still returns 0; that there is no session shows in the empty sid alone.
    EXPECT_EQ(logout(second.c_str()), -1);
    ASSERT_EQ(relogin(second.c_str()), 0);
    EXPECT_STREQ(req.tcb->sid, "");
}

TEST_F(Login, UserErrorsPrepareTheLoginPage)
{
    // An empty msg means that the text is not compared. slow marks the rows refused for an unknown
    // account or a bad password, which must take the one-second pause; the others are turned away
    // without it. "%40example.test" has an empty user and counts as unknown. carol has status 1,
    // and dave's services are 7, without the webmail bit.
    struct Row {
        std::string query;
        std::string msg;    // Shift_JIS
        bool slow;
    } rows[] = {
        {"passwd=x", "\x83\x41\x83\x4a\x83\x45\x83\x93\x83\x67\x82\xf0\x93\xfc\x97\xcd\x82\xb5\x82\xc4\x82\xad\x82"
                     "\xbe\x82\xb3\x82\xa2", false},
        {"name=alice", "\x83\x70\x83\x58\x83\x8f\x81\x5b\x83\x68\x82\xf0\x93\xfc\x97\xcd\x82\xb5\x82\xc4\x82\xad"
                       "\x82\xbe\x82\xb3\x82\xa2", false},
        {"name=alice&passwd=wrong", "", true},
        {"name=nobody&passwd=x", "", true},
        {"name=%40example.test&passwd=alicepw1", "", true},
        {"name=alice&passwd=" + std::string(70, 'a'), "", true},
        {"name=carol&passwd=alicepw1", "\x83\x41\x83\x4a\x83\x45\x83\x93\x83\x67\x82\xcd\x81\x41\x8c\xbb\x8d\xdd"
                                       "\x95\xdb\x8e\xe7\x8d\xec\x8b\xc6\x92\x86\x82\xc5\x82\xb7", false},
        {"name=dave&passwd=alicepw1", "WEBMAIL\x83\x54\x81\x5b\x83\x72\x83\x58\x82\xcc\x8e\x67\x97\x70\x82\xcd"
                                      "\x8b\x96\x89\xc2\x82\xb3\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82\xf1", false},
    };
    for (auto &r : rows) {
        form(r.query);
        char stsvr[256];
        int usererr = 0;
        // Cleared for each row, so that a page named in an earlier row cannot satisfy the check of
        // this one.
        skelton_named.clear();
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(login("127.0.0.1", "", stsvr, &usererr), 0) << r.query;
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(usererr, 1) << r.query;
        EXPECT_EQ(skelton_named, "login.html");
        EXPECT_STREQ(req.tcb->sid, "");
        if (!r.msg.empty()) {
            EXPECT_EQ(std::string(pblkfindvalue(&req.tcb->params, "msg")), r.msg) << r.query;
        }
        if (r.slow)
            EXPECT_GE(took, 1.0) << r.query;
        else
            EXPECT_LT(took, 1.0) << r.query;
    }
}

TEST_F(Login, OtherStorageServerIsHandedOver)
{
    // With another name for this server, bob's store1.example.test is no longer local and login
    // takes the hand-over path.
    snprintf(webrt_module.fqdn, sizeof webrt_module.fqdn, "front.example.test");
    form("name=bob&passwd=bobpass2");
    char stsvr[256];
    int usererr;
    ASSERT_EQ(login("127.0.0.1", "", stsvr, &usererr), 0);
    // Put back before the checks, because webrt_module is shared with the tests that follow.
    snprintf(webrt_module.fqdn, sizeof webrt_module.fqdn, "store1.example.test");
    EXPECT_EQ(usererr, 0);
    EXPECT_STREQ(stsvr, "store1.example.test");
    // User and domain are there for tlogin_push, but neither sid nor cookie, as no session was
    // started on this side.
    EXPECT_STREQ(req.tcb->sid, "");
    EXPECT_STREQ(req.tcb->user, "bob");
    EXPECT_STREQ(req.tcb->domain, "example.test");
    EXPECT_EQ(pblkfindvalue(&req.tcb->params, "cookie"), nullptr);
}

TEST_F(Login, TicketRequestsOnlyOverTlsFromServers)
{
    // The row that succeeds has to stay last: its ticket is read from the sid after the loop, and
    // its server variables remain set. The bad password sent next therefore passes the TLS and
    // address checks and fails in check_account, with the one-second pause.
    struct Row {
        const char *secure, *remote;
        int result;
    } rows[] = {
        {"0", "127.0.0.1", -1},       // plain HTTP
        {"8443", "127.0.0.2", -1},    // not a storage server
        {"8443", "127.0.0.1", 1},
    };
    for (auto &r : rows) {
        req.fake.vars["SERVER_PORT_SECURE"] = r.secure;
        req.fake.vars["REMOTE_ADDR"] = r.remote;
        form("type=tlogin&neme=ALICE%40example.test&passwd=alicepw1&ip=10.1.2.3");
        req.tcb->sid[0] = '\0';
        EXPECT_EQ(tlogin(), r.result) << r.secure << " " << r.remote;
    }
    std::string ticket = req.tcb->sid;
    ASSERT_EQ(ticket.size(), 14u);
    form("type=tlogin&neme=alice%40example.test&passwd=bad&ip=10.1.2.3");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tlogin(), -1);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);

    // the browser arrives with the ticket
    req.tcb->sid[0] = '\0';
    form("type=tlogin&name=" + ticket);
    ASSERT_EQ(tlogin(), 0);
    std::string sid = req.tcb->sid;
    // The ticket is exchanged for a session with an id of its own; the ticket itself does not
    // become the cookie.
    EXPECT_NE(sid, ticket);
    EXPECT_STREQ(pblkfindvalue(&req.tcb->params, "cookie"), sid.c_str());
    session_rec s;
    ASSERT_EQ(find_cookie(sid.c_str(), &s, 0), 0);
    // Both values were given to make_ticket when the ticket was issued and have come through to
    // the session: the 25, and the address from the ip parameter, not that of the server that
    // asked.
    EXPECT_EQ(s.port, 25u);
    EXPECT_EQ(s.addr, static_cast<unsigned>(inet_addr("10.1.2.3")));
    // A ticket works once; bringing it again gives -2, as does a request with neither neme nor
    // name.
    form("type=tlogin&name=" + ticket);
    EXPECT_EQ(tlogin(), -2);
    form("type=tlogin");
    EXPECT_EQ(tlogin(), -2);
}

/* A storage server's web port: one TLS exchange, the request kept, the
 * answer given. */
struct Peer {
    int lfd = -1, port = 0;
    std::string request;
    std::thread th;
    Peer(TestCert &cert, const std::string &answer)
    {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        // Port 0 lets the system pick a free one, which getsockname then reports, so tests do not
        // depend on a fixed port.
        bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t al = sizeof a;
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &al);
        port = ntohs(a.sin_port);
        // Listening begins before the thread starts, so a client may connect as soon as the
        // constructor is done, even if accept has not been reached yet.
        listen(lfd, 1);
        // cert is held by reference and must outlive the Peer, while answer is copied into the
        // thread.
        th = std::thread([this, &cert, answer] {
            // accept waits for a connection, and the destructor waits for the thread. A test that
            // creates a Peer must therefore connect to it once, or it hangs; a client that then
            // refuses the certificate is enough.
            int c = accept(lfd, nullptr, nullptr);
            SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate(ctx, cert.x);
            SSL_CTX_use_PrivateKey(ctx, cert.key);
            SSL *s = SSL_new(ctx);
            SSL_set_fd(s, c);
            if (SSL_accept(s) == 1) {
                char b[4096];
                int n;
                /* the header, then Content-Length bytes and CR LF */
                for (;;) {
                    // Reading ends when the header, its 4-byte blank line, the announced body and
                    // the final CR LF are in. With the header ending at 60 and a length of 100
                    // that takes 60 + 4 + 100 + 2 = 166 bytes. The 16 skips "Content-Length: ",
                    // and stoul stops at the CR.
                    size_t end = request.find("\r\n\r\n");
                    size_t cl = request.find("Content-Length: ");
                    if (end != std::string::npos && cl != std::string::npos &&
                        request.size() >= end + 4 + std::stoul(request.substr(cl + 16)) + 2)
                        break;
                    if ((n = SSL_read(s, b, sizeof b)) <= 0)
                        break;
                    request.append(b, static_cast<size_t>(n));
                }
                SSL_write(s, answer.data(), static_cast<int>(answer.size()));
                SSL_shutdown(s);
            }
            SSL_free(s);
            SSL_CTX_free(ctx);
            close(c);
        });
    }
    ~Peer()
    {
        // The thread uses lfd and the members, so it is joined before the socket is closed and the
        // object goes away.
        th.join();
        close(lfd);
    }
};

TEST_F(Login, HandOverClientChecksTheServerCertificate)
{
    std::string trust = root + "/opt/valmora/mail/servers.pem";
    // Each bad certificate fails on one point alone: stranger carries the right name but is not
    // added to the trust set, wrong_name is in the set but names another host.
    TestCert good("store1.example.test"), stranger("store1.example.test"), wrong_name("other.example.test");
    unlink(trust.c_str());
    good.append_pem(trust);
    wrong_name.append_pem(trust);
    const std::string answer =
        "HTTP/1.0 200 Internal Server Error\r\nContent-Type: text/html\r\n\r\n<ticket>0123456789ABCD</ticket>";
    req.fake.vars["REMOTE_ADDR"] = "192.0.2.7";
    // Characters with a meaning in a form: sent as they are, '+' would arrive as a space and '&'
    // would cut the value short.
    snprintf(req.tcb->user, sizeof req.tcb->user, "bo+b&x");
    snprintf(req.tcb->domain, sizeof req.tcb->domain, "example.test");
    std::string pw(70, 'p');
    pw[0] = '%';
    // The 70-byte password begins with '%', written as "%25" here so that decoding gives pw. It
    // must be encoded again on the way out and arrive at full length.
    form("passwd=%25" + pw.substr(1));
    {
        // The name is form-encoded and the whole password goes over.
        Peer peer(good, answer);
        webrt_module.https_port = peer.port;
        ASSERT_EQ(tlogin_push("store1.example.test"), 0);
        EXPECT_STREQ(req.tcb->sid, "0123456789ABCD");
        std::string body = "type=tlogin&neme=bo%2Bb%26x@example.test&passwd=%25" + pw.substr(1) +
                           "&ip=192.0.2.7";
        EXPECT_EQ(peer.request, "POST /webmail/mailpane.so HTTP/1.0\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n");
    }
    // The sid is emptied for each certificate because the exchange above left a ticket in it. An
    // empty request shows that the handshake ended before the POST was written.
    for (TestCert *bad : {&stranger, &wrong_name}) {
        req.tcb->sid[0] = '\0';
        Peer peer(*bad, answer);
        webrt_module.https_port = peer.port;
        EXPECT_EQ(tlogin_push("store1.example.test"), -1);
        EXPECT_STREQ(req.tcb->sid, "");
        EXPECT_EQ(peer.request, "") << "the password never went out";
    }
    {
        // "<noticket>" differs from "<ticket>" within the first 8 characters, so the client reads
        // to the end of the answer without finding a ticket.
        Peer peer(good, "HTTP/1.0 200 Internal Server Error\r\n\r\n<noticket></noticket>");
        webrt_module.https_port = peer.port;
        EXPECT_EQ(tlogin_push("store1.example.test"), -1);
    }
    {
        // Here the tag matches, but the 14 characters after it, "../../etc/xx</", are refused by
        // wrt_isid, so no such value can become a folder name.
        Peer peer(good, "HTTP/1.0 200 Internal Server Error\r\n\r\n<ticket>../../etc/xx</ticket>");
        webrt_module.https_port = peer.port;
        EXPECT_EQ(tlogin_push("store1.example.test"), -1);
    }
    // No Peer is needed: the name has no address, and the call fails before a connection is tried.
    EXPECT_EQ(tlogin_push("unknown.invalid"), -1);
}

TEST_F(Login, RedirectUrlsFollowTheConnection)
{
    // In the TLS rows SERVER_PORT is "0", which shows that the port in the URL comes from
    // SERVER_PORT_SECURE. The default ports 443 and 80 are left out, 8443 and 8080 are written.
    struct Row {
        const char *secure, *port, *want;
    } rows[] = {
        {"443", "0", "https://h.test/webmail/mailpane.so?type=init"},
        {"8443", "0", "https://h.test:8443/webmail/mailpane.so?type=init"},
        {"0", "80", "http://h.test/webmail/mailpane.so?type=init"},
        {"0", "8080", "http://h.test:8080/webmail/mailpane.so?type=init"},
    };
    for (auto &r : rows) {
        req.fake.vars["SERVER_PORT_SECURE"] = r.secure;
        req.fake.vars["SERVER_PORT"] = r.port;
        char buf[256];
        EXPECT_STREQ(webrt_selfurl(buf, sizeof buf, "h.test", "type=init"), r.want);
    }
}

}  // namespace
