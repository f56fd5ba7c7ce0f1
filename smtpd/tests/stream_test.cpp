// The buffered socket streams over loopback sockets: long lines in pieces,
// pipelined commands with batched replies, end of input, read and write
// time-outs with sticky errors, and a TLS session with a certificate made
// here.
#include "rt_test.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono;
using clk = steady_clock;

class Stream : public ::testing::Test {
protected:
    // Some tests compare the complete list of records with a given number, so each test has to
    // start with an empty log.
    void SetUp() override { rt::clear_log(); }
};

// The stream takes over the descriptor: nt_fclose closes it, and the tests close only the peer's
// end themselves.
NTFILE *open_stream(int fd)
{
    return nt_fdopenex(fd, NT_SOCKET | NT_RD | NT_WR);
}

TEST_F(Stream, LongLineComesInPieces)
{
    // The body runs on a thread with its own control block, like a daemon's worker. A failed
    // ASSERT inside leaves only this lambda, not the test function.
    rt::on_worker([] {
        auto [srv, peer] = rt::tcp_pair();
        NTFILE *fp = open_stream(srv);
        std::string line(5000, 'a');
        line.back() = '\n';
        // The line is sent from a second thread, so that sending and reading go on together and
        // neither depends on the socket buffers holding 5000 bytes. The peer is captured as p
        // because a structured binding cannot be captured directly in C++17.
        std::thread sender([&, p = peer] { rt::send_all(p, line); });
        char buf[1024];
        std::string joined;
        std::vector<size_t> sizes;
        while (joined.size() < line.size() && nt_fgets(buf, sizeof buf, fp) != nullptr) {
            sizes.push_back(strlen(buf));
            joined += buf;
        }
        sender.join();
        // A buffer of 1024 takes 1023 characters and the terminator. Four full pieces make 4092,
        // which leaves 908 of the 5000. The sizes are exact, so a call must fill its buffer or
        // reach the line end, however the data arrives.
        EXPECT_EQ(sizes, (std::vector<size_t>{1023, 1023, 1023, 1023, 908}));
        EXPECT_EQ(joined, line);
        close(peer);
        nt_fclose(fp);
    });
}

TEST_F(Stream, PipelinedCommandsGetBatchedReplies)
{
    rt::on_worker([] {
        auto [srv, peer] = rt::tcp_pair();
        NTFILE *fp = open_stream(srv);
        // In milliseconds. If the replies were held back, the fourth read would fail after five
        // seconds and the test would not hang.
        fp->read_timeout = 5000;
        rt::send_all(peer, "EHLO client\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n");
        std::string replies;
        std::thread client([&, p = peer] {
            // The replies arrive although the server never flushed: it sends
            // them before it waits for the next command.
            replies = rt::recv_n(p, 3 * 8);
            rt::send_all(p, "QUIT\r\n");
        });
        char buf[512];
        for (const char *want : {"EHLO client\r\n", "MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n"}) {
            ASSERT_NE(nt_fgets(buf, sizeof buf, fp), nullptr);
            EXPECT_STREQ(buf, want);
            EXPECT_EQ(nt_fprintf(fp, "250 %s\r\n", "ok"), 8);
        }
        ASSERT_NE(nt_fgets(buf, sizeof buf, fp), nullptr);
        EXPECT_STREQ(buf, "QUIT\r\n");
        client.join();
        EXPECT_EQ(replies, "250 ok\r\n250 ok\r\n250 ok\r\n");
        close(peer);
        nt_fclose(fp);
    });
}

TEST_F(Stream, LastLineWithoutLineEndThenEndOfInput)
{
    rt::on_worker([] {
        auto [srv, peer] = rt::tcp_pair();
        NTFILE *fp = open_stream(srv);
        rt::send_all(peer, "QUIT");
        close(peer);
        char buf[64];
        // Text without a line end is still handed out when the peer closes. Only the next call
        // returns null, with the end flag set and neither an error nor errno, which tells a normal
        // end from a time-out.
        ASSERT_NE(nt_fgets(buf, sizeof buf, fp), nullptr);
        EXPECT_STREQ(buf, "QUIT");
        EXPECT_EQ(nt_fgets(buf, sizeof buf, fp), nullptr);
        EXPECT_NE(nt_feof(fp), 0);
        EXPECT_EQ(nt_ferror(fp), 0);
        EXPECT_EQ(errno, 0);
        nt_fclose(fp);
    });
}

TEST_F(Stream, ReadTimeOutIsStickyUntilCleared)
{
    rt::on_worker([] {
        auto [srv, peer] = rt::tcp_pair();
        NTFILE *fp = open_stream(srv);
        char buf[64];

        fp->read_timeout = 0;                   // nothing ready: fails at once
        EXPECT_EQ(nt_fgets(buf, sizeof buf, fp), nullptr);
        EXPECT_EQ(errno, ETIMEDOUT);
        // The error stays on the stream until it is cleared, so the next part of the test could
        // not read without this.
        nt_clearerr(fp);

        fp->read_timeout = 200;                 // counted from the call, over partial reads
        // The bytes leave at about 0, 60, 120 and so on up to 300 ms, so the limit of 200 ms falls
        // while the peer is still sending. The call then returns the x's that came, without a line
        // end.
        std::thread dribble([p = peer] {
            for (int i = 0; i < 6; i++) {
                rt::send_all(p, "x");
                std::this_thread::sleep_for(milliseconds(60));
            }
        });
        auto t0 = clk::now();
        ASSERT_NE(nt_fgets(buf, sizeof buf, fp), nullptr);   // what came is handed out
        auto took = clk::now() - t0;
        // Joined before anything else is sent, so that the remaining x's are in the socket ahead
        // of "HELO late".
        dribble.join();
        // Ten milliseconds below the limit, to leave room for the rounding of the clocks.
        EXPECT_GE(took, milliseconds(190));
        EXPECT_LT(took, milliseconds(2000));   // generous: loaded machines are slow
        EXPECT_GE(strlen(buf), 1u);
        EXPECT_EQ(strspn(buf, "x"), strlen(buf));

        rt::send_all(peer, "HELO late\r\n");
        EXPECT_EQ(nt_fgets(buf, sizeof buf, fp), nullptr);   // sticky: no read at all
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_NE(nt_ferror(fp), 0);
        EXPECT_EQ(nt_fputs("250 ok\r\n", fp), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_EQ(nt_fflush(fp), -1);

        nt_clearerr(fp);
        ASSERT_NE(nt_fgets(buf, sizeof buf, fp), nullptr);
        std::string got = buf;
        // The x's that came after the time-out are still in front of the line, and their number
        // varies, so only the last 11 characters are compared.
        EXPECT_EQ(got.substr(got.size() - 11), "HELO late\r\n");
        close(peer);
        nt_fclose(fp);
    });
}

TEST_F(Stream, WriteTimeOutIsStickyForReadsToo)
{
    rt::on_worker([] {
        auto [srv, peer] = rt::tcp_pair();
        // Small kernel buffers make the writes stall after little data, so the time-out comes
        // soon.
        int small = 4096;
        setsockopt(srv, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        NTFILE *fp = open_stream(srv);
        fp->write_timeout = 200;
        std::string chunk(3000, 'z');
        int r = 0;
        auto t0 = clk::now();
        // nt_fputs succeeds as long as the stream and the kernel have room, and fails once a send
        // has waited 200 ms. The count only stops the loop should no error ever come.
        for (int i = 0; i < 10000 && r >= 0; i++)   // the peer never reads
            r = nt_fputs(chunk.c_str(), fp);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_LT(clk::now() - t0, seconds(3));
        char buf[64];
        rt::send_all(peer, "QUIT\r\n");
        // A complete line is waiting in the socket, yet the read fails: one error state covers
        // both directions until nt_clearerr.
        EXPECT_EQ(nt_fgets(buf, sizeof buf, fp), nullptr);
        EXPECT_EQ(errno, ETIMEDOUT);
        nt_clearerr(fp);
        ASSERT_NE(nt_fgets(buf, sizeof buf, fp), nullptr);
        EXPECT_STREQ(buf, "QUIT\r\n");
        close(peer);
        nt_fclose(fp);
    });
}

TEST_F(Stream, WritersQueueAndCut)
{
    rt::on_worker([] {
        auto [srv, peer] = rt::tcp_pair();
        NTFILE *fp = open_stream(srv);
        std::string big(6000, 'q');
        // Formatted output is cut, not split: of the 6000 characters 4094 are stored, and the
        // return value says so. Nothing has been sent yet, as ocnt shows.
        EXPECT_EQ(nt_fprintf(fp, "%s", big.c_str()), 4094);
        EXPECT_EQ(fp->ocnt, 4094);
        EXPECT_EQ(nt_fputs("12345", fp), 5);      // fills the buffer: the first 4096 bytes go out
        // 4094 + 5 is 4099; with 4096 sent, 3 bytes wait for the flush. The peer must then read
        // all 4099 in order, without a gap at the border.
        EXPECT_EQ(fp->ocnt, 3);
        EXPECT_EQ(nt_fflush(fp), 0);
        EXPECT_EQ(rt::recv_n(peer, 4099), std::string(4094, 'q') + "12345");
        // With this flag the reply reaches the peer although no flush follows.
        fp->flag |= NT_AUTOFLUSH;
        nt_fputs("221 bye\r\n", fp);
        EXPECT_EQ(rt::recv_n(peer, 9), "221 bye\r\n");

        // A duplicate, because closing ro closes its descriptor while peer is still needed below.
        NTFILE *ro = nt_fdopenex(dup(peer), NT_SOCKET | NT_RD);
        EXPECT_EQ(nt_fputs("x", ro), -1);
        EXPECT_EQ(errno, EINVAL);
        // Neither reading nor writing is asked for, so no stream is made. The descriptor stays
        // with the caller, who closes it at the end.
        EXPECT_EQ(nt_fdopenex(peer, NT_SOCKET), nullptr);
        EXPECT_EQ(nt_fdopenex(-1, 0x19), nullptr);
        EXPECT_EQ(nt_fputs("x", nullptr), 0);
        EXPECT_EQ(nt_fflush(nullptr), 0);
        EXPECT_EQ(nt_fgets(nullptr, 10, nullptr), nullptr);
        nt_fclose(ro);
        close(peer);
        nt_fclose(fp);
    });
}

TEST_F(Stream, WithoutSocketFlagUsesStandardDescriptors)
{
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    int saved0 = dup(0), saved1 = dup(1);
    // Whatever the test program has printed so far must go out before descriptor 1 becomes the
    // pipe, or it would mix with the reply read below.
    fflush(stdout);
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::string line;
    rt::on_worker([&] {
        NTFILE *fp = nt_fdopenex(99, NT_RD | NT_WR);   // fd is not used
        [[maybe_unused]] ssize_t w = write(in[1], "DATA\n", 5);
        char buf[64];
        if (nt_fgets(buf, sizeof buf, fp) != nullptr)
            line = buf;
        nt_fputs("354 go\r\n", fp);
        nt_fflush(fp);
        fp->fd = -1;                                // nothing of ours to close
        nt_fclose(fp);
    });
    // The real descriptors come back before the first EXPECT, so that a failure message is not
    // written into the pipe.
    dup2(saved0, 0);
    dup2(saved1, 1);
    close(saved0);
    close(saved1);
    EXPECT_EQ(line, "DATA\n");
    char got[16] = {};
    EXPECT_EQ(read(out[0], got, 8), 8);
    EXPECT_STREQ(got, "354 go\r\n");
    for (int fd : {in[0], in[1], out[0], out[1]})
        close(fd);
}

TEST_F(Stream, ShutdownSendsPendingOutputAndDrainsThePeer)
{
    rt::on_worker([] {
        auto [srv, peer] = rt::tcp_pair();
        NTFILE *fp = open_stream(srv);
        nt_fputs("221 closing\r\n", fp);
        std::string seen;
        std::thread client([&, p = peer] {
            // Asks for more than will come, so it returns only at the end of the stream.
            // nt_shutdown therefore has to send the pending reply and end its own direction before
            // it waits for the peer; otherwise both sides would wait for each other.
            seen = rt::recv_n(p, 100);          // the reply, then the end of the stream
            rt::send_all(p, "late junk\r\n");
            close(p);
        });
        auto t0 = clk::now();
        nt_shutdown(fp);
        client.join();
        EXPECT_LT(clk::now() - t0, seconds(2));
        EXPECT_EQ(seen, "221 closing\r\n");
        // The junk was read to reach the peer's end of stream, but none of it is kept as input.
        EXPECT_EQ(fp->icnt, 0);                 // what the peer sent was thrown away
        nt_fclose(fp);
        nt_shutdown(nullptr);
        EXPECT_EQ(nt_fclose(nullptr), 0);
    });
}

TEST_F(Stream, TraceBufferIsWrittenToTheQueueLogFolder)
{
    std::string queue = rt::root() + "/queue";
    // The trace file goes below the queue path, so both folders have to exist before the worker
    // opens it.
    mkdir(queue.c_str(), 0700);
    mkdir((queue + "/log").c_str(), 0700);
    sncpy(g_PathQueue, queue.c_str(), sizeof g_PathQueue);
    rt::on_worker([] {
        // Collected in the thread's buffer while no file is open; the lengths are those of the
        // texts without the terminator.
        write_trc("action_type() START\n", 20);
        write_trc("action_type() END\n", 18);
        EXPECT_GE(open_trc(), 0);
        EXPECT_EQ(close_trc(), 0);
        EXPECT_EQ(thr_tcb()->trcfd, -1);
        std::string big(1000, 'w');
        write_trc(big.c_str(), 1000);           // does not fit behind the first text: starts over
        // 38 + 1000 would be 1038; a length of exactly 1000 shows that the old text was dropped.
        // The file is not opened again after this, so it holds just the first two lines.
        EXPECT_EQ(thr_tcb()->trclen, 1000);
    });
    std::ifstream f(queue + "/log/trc" + std::to_string(getpid()));
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "action_type() START\naction_type() END\n");
    struct stat st;
    ASSERT_EQ(stat((queue + "/log/trc" + std::to_string(getpid())).c_str(), &st), 0);
    // The trace may hold what clients sent, so only the owner has access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// --- TLS ---------------------------------------------------------------

struct Cert {
    EVP_PKEY *key = nullptr;
    X509 *x = nullptr;
};

// Makes a self-signed certificate valid for one hour, with a new key. The caller owns both and has
// to free the certificate and the key.
Cert make_cert(const char *cn)
{
    Cert c;
    c.key = EVP_EC_gen("P-256");
    c.x = X509_new();
    // The field counts from zero, so 2 stands for X.509 version 3.
    X509_set_version(c.x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.x), 1);
    X509_gmtime_adj(X509_getm_notBefore(c.x), 0);
    X509_gmtime_adj(X509_getm_notAfter(c.x), 3600);
    X509_set_pubkey(c.x, c.key);
    // This is the certificate's own name object, so the entry added goes straight into the
    // certificate and there is nothing to free.
    X509_NAME *name = X509_get_subject_name(c.x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(c.x, name);
    // Signing comes last, because the signature covers all the fields set above.
    X509_sign(c.x, c.key, EVP_sha256());
    return c;
}

// Changes this one flag and keeps the others that the descriptor has.
void set_blocking(int fd, bool on)
{
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, on ? fl & ~O_NONBLOCK : fl | O_NONBLOCK);
}

TEST_F(Stream, TlsSessionReadsWritesTimesOutAndSeesCloseNotify)
{
    ssl_init();
    ASSERT_NE(g_ssl_ctx, nullptr);
    Cert cert = make_cert("localhost");
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate(sctx, cert.x), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(sctx, cert.key), 1);
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
    // The certificate signs itself, so placing it in the client's store is enough for the check to
    // succeed. The store holds its own reference, and the test still frees the certificate at the
    // end.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), cert.x);
    SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);

    rt::on_worker([&] {
        auto [srv, peer] = rt::tcp_pair();
        SSL *s = SSL_new(sctx);
        SSL_set_fd(s, srv);
        SSL *c = SSL_new(cctx);
        SSL_set_fd(c, peer);
        // The certificate has no alternative names, so OpenSSL compares the host with its CN.
        SSL_set1_host(c, "localhost");
        // On a non-blocking socket SSL_accept would return early and ask to be called again. The
        // socket is set back after the handshake, because the stream expects it non-blocking.
        set_blocking(srv, true);
        int client_ok = 0;
        // The handshake needs both sides at the same time, so the client runs on its own thread.
        std::thread hs([&] { client_ok = SSL_connect(c); });
        ASSERT_EQ(SSL_accept(s), 1);
        hs.join();
        ASSERT_EQ(client_ok, 1);
        EXPECT_EQ(SSL_get_verify_result(c), X509_V_OK);
        set_blocking(srv, false);

        NTFILE *fp = open_stream(srv);
        fp->ssl = s;
        fp->read_timeout = 5000;
        std::string reply;
        std::string line(3000, 'e');
        line += "\r\n";
        std::thread client([&] {
            // Sent in one write, so QUIT can already be decrypted inside the TLS session while the
            // line is being read. The socket then shows nothing to read, and the stream still has
            // to deliver the command.
            std::string both = line + "QUIT\r\n";
            SSL_write(c, both.data(), static_cast<int>(both.size()));
            char buf[64];
            int n = SSL_read(c, buf, sizeof buf);
            reply.assign(buf, n > 0 ? n : 0);
        });
        char buf[1024];
        std::string got;
        // The line has 3002 bytes with its CRLF, more than the buffer, so it arrives in several
        // pieces.
        while (got.size() < line.size() && nt_fgets(buf, sizeof buf, fp) != nullptr)
            got += buf;
        EXPECT_EQ(got, line);
        ASSERT_NE(nt_fgets(buf, sizeof buf, fp), nullptr);
        EXPECT_STREQ(buf, "QUIT\r\n");
        nt_fputs("221 tls bye\r\n", fp);
        EXPECT_EQ(nt_fflush(fp), 0);
        client.join();
        EXPECT_EQ(reply, "221 tls bye\r\n");

        fp->read_timeout = 150;                     // a silent TLS peer
        EXPECT_EQ(nt_fgets(buf, sizeof buf, fp), nullptr);
        EXPECT_EQ(errno, ETIMEDOUT);
        // Compared as a whole list: exactly one record with this number, spelled as it is here.
        EXPECT_EQ(rt::log_texts(461), std::vector<std::string>{"SSL_read: timeeout"});
        nt_clearerr(fp);

        fp->read_timeout = 5000;
        SSL_shutdown(c);                            // close notification
        EXPECT_EQ(nt_fgets(buf, sizeof buf, fp), nullptr);
        // A close notification counts as an error and not as the end of input, unlike a plain
        // socket that the peer closes.
        EXPECT_NE(nt_ferror(fp), 0);
        EXPECT_EQ(nt_feof(fp), 0);
        EXPECT_EQ(rt::log_texts(467), std::vector<std::string>{"SSL_read: SSL_ERROR_ZERO_RETURN"});
        SSL_free(c);
        close(peer);
        nt_fclose(fp);                              // frees the server session too
    });
    // The sessions are gone by now. The contexts took their own references to certificate and key,
    // so the test's references are released separately.
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    X509_free(cert.x);
    EVP_PKEY_free(cert.key);
}

TEST_F(Stream, ChainFileLoading)
{
    std::string path = rt::root() + "/ssl-chain";
    FILE *f = fopen(path.c_str(), "w");
    std::vector<Cert> certs;
    for (const char *cn : {"leaf", "inter", "root"}) {
        certs.push_back(make_cert(cn));
        PEM_write_X509(f, certs.back().x);
    }
    fclose(f);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    // A last argument of 1 skips the first certificate, the leaf, so two of the three are added.
    // With 0 all three are.
    EXPECT_EQ(SSL_CTX_use_certificate_chain(ctx, path.c_str(), 1), 2);
    STACK_OF(X509) *chain = nullptr;
    SSL_CTX_get_extra_chain_certs(ctx, &chain);
    EXPECT_EQ(sk_X509_num(chain), 2);
    EXPECT_EQ(SSL_CTX_use_certificate_chain(ctx, path.c_str(), 0), 3);   // replaces, not adds
    EXPECT_EQ(ERR_peek_error(), 0u);        // the end-of-file condition is not left behind
    // Fetched again, because the stack belongs to the context and the one read before was replaced
    // by the second load.
    SSL_CTX_get_extra_chain_certs(ctx, &chain);
    EXPECT_EQ(sk_X509_num(chain), 3);
    EXPECT_EQ(SSL_CTX_use_certificate_chain(ctx, (path + ".none").c_str(), 0), -1);
    std::ofstream(path + ".empty") << "";
    EXPECT_EQ(SSL_CTX_use_certificate_chain(ctx, (path + ".empty").c_str(), 1), -1);
    // The failed loads may leave entries in this thread's OpenSSL error queue, which later calls
    // would otherwise find.
    ERR_clear_error();
    SSL_CTX_free(ctx);
    for (auto &c : certs) {
        X509_free(c.x);
        EVP_PKEY_free(c.key);
    }
}

} // namespace
