/*
 * conn.cpp - the connection stream of a webhostd connection thread: the
 * 4096-byte send buffer, deadline-bounded receives and sends on the
 * non-blocking socket, plain or TLS (the shared context g_ssl_ctx), and the
 * lingering close.  Every call works on the calling thread's control block.
 */
#include "httpd.h"

#include <cerrno>
#include <cstring>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

svclog_hdl_t *L = &g_http_svclogh;

// Returns above 0 when fd is ready, 0 when the time ran out, -1 on error. An ms of 0 or less waits
// without limit, so callers working to a deadline must test for 0 first.
int wait_fd(int fd, short ev, int ms)
{
    pollfd p{fd, ev, 0};
    int r;
    do {
        r = poll(&p, 1, ms > 0 ? ms : -1);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Works in whole seconds: a deadline of 100 at time 97 gives 3000. Reached or passed it gives 0,
// which must not go to wait_fd, where 0 means no limit.
int left_ms(time_t deadline)
{
    time_t now = time(nullptr);
    return deadline > now ? static_cast<int>(deadline - now) * 1000 : 0;
}

// Log numbers and texts for one direction of ssl_io. Both time-out numbers share the text t_tmo.
struct ssl_msgs {
    int ssl, syscall, tmo_in, tmo_out, x509, zero, connect, other;
    const char *t_ssl, *t_syscall, *t_tmo, *t_x509, *t_zero, *t_connect, *t_other;
};

// The zero entry is empty because ssl_io returns 0 for a read at SSL_ERROR_ZERO_RETURN before it
// would log.
constexpr ssl_msgs kRecv{910, 911, 912, 913, 914, 0, 915, 916,
                         "SSL_recv: ERROR_SSL", "SSL_recv: ERROR_SYSCALL: %m", "SSL_recv: ETIMEDOUT",
                         "SSL_recv: ERROR_WANT_X509_LOOKUP", nullptr,
                         "SSL_recv: ERROR_WANT_X509_CONNECT", "SSL_recv: unknown"};
constexpr ssl_msgs kSend{917, 918, 919, 920, 921, 922, 923, 924,
                         "SSL_write: ERROR_SSL", "SSL_write: ERROR_SYSCALL: %m",
                         "SSL_write: ETIMEDOUT", "SSL_write: ERROR_WANT_X509_LOOKUP",
                         "SSL_write: ERROR_ZERO_RETURN", "SSL_write: ERROR_WANT_CONNECT",
                         "SSL_write: unknown"};

/* One TLS read or write with waits until the deadline. */
int ssl_io(CON_T *con, char *buf, int size, time_t deadline, bool reading)
{
    const ssl_msgs &m = reading ? kRecv : kSend;
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // call could make this result look like a failure.
        errclr();
        int r = reading ? SSL_read(con->ssl, buf, size) : SSL_write(con->ssl, buf, size);
        int e = SSL_get_error(con->ssl, r);
        switch (e) {
        case SSL_ERROR_NONE:
            return r;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: {
            int ms = left_ms(deadline);
            // The wait follows what TLS asks for, not the direction of the call: a write may first
            // need to read a protocol message, and a read may need to write one.
            bool in = e == SSL_ERROR_WANT_READ;
            if (ms <= 0 || wait_fd(con->sock, in ? POLLIN : POLLOUT, ms) <= 0) {
                svclog_sys(L, 5, in ? m.tmo_in : m.tmo_out, "%s", m.t_tmo);
                // Makes ssl_close free the session without a close message, as sending one could
                // block again or fail.
                con->sslnoshut = 1;
                // Set after the log call, so that DoRecvBy's %m reports the time-out.
                errno = ETIMEDOUT;
                return -1;
            }
            // The retry passes the same buffer and size, which OpenSSL requires of a repeated
            // SSL_write.
            continue;
        }
        case SSL_ERROR_ZERO_RETURN:
            if (reading)
                return 0;
            svclog_sys(L, 5, m.zero, "%s", m.t_zero);
            break;
        case SSL_ERROR_SSL:
            svclog_sys(L, 5, m.ssl, "%s", m.t_ssl);
            break;
        case SSL_ERROR_SYSCALL:
            // This text is itself the format, since its %m must be expanded; the others go through
            // "%s".
            svclog_sys(L, 5, m.syscall, m.t_syscall, 0);
            break;
        case SSL_ERROR_WANT_X509_LOOKUP:
            svclog_sys(L, 5, m.x509, "%s", m.t_x509);
            break;
        case SSL_ERROR_WANT_CONNECT:
            svclog_sys(L, 5, m.connect, "%s", m.t_connect);
            break;
        default:
            svclog_sys(L, 5, m.other, "%s", m.t_other);
            break;
        }
        con->sslnoshut = 1;
        return -1;
    }
}

// Tries the call first and looks at the deadline just when it would block or was interrupted, so
// data already waiting is delivered even after the deadline. The count may be less than size; 0
// from a read means the peer closed its side.
int plain_io(int sock, char *buf, int size, time_t deadline, bool reading)
{
    for (;;) {
        ssize_t r = reading ? recv(sock, buf, size, 0) : send(sock, buf, size, MSG_NOSIGNAL);
        if (r >= 0)
            return static_cast<int>(r);
        if (errno != EAGAIN && errno != EINTR)
            return -1;
        int ms = left_ms(deadline);
        if (ms <= 0 || wait_fd(sock, reading ? POLLIN : POLLOUT, ms) <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

CON_T *cur_con()
{
    TCB *t = cur_tcb();
    return t != nullptr ? t->con : nullptr;
}

} // namespace

extern "C" {

void errclr(void)
{
    ERR_clear_error();
    errno = 0;
}

int readable(int fd, int ms)
{
    return wait_fd(fd, POLLIN, ms);
}

int writable(int fd, int ms)
{
    return wait_fd(fd, POLLOUT, ms);
}

int async_recv(int sock, char *buf, int size, time_t deadline)
{
    return plain_io(sock, buf, size, deadline, true);
}

int async_send(int sock, const char *buf, int size, time_t deadline)
{
    return plain_io(sock, const_cast<char *>(buf), size, deadline, false);
}

CON_T *MakeCon(int ssl, int sock)
{
    auto *con = static_cast<CON_T *>(ThrMemAlloc(sizeof(CON_T)));
    if (con == nullptr) {
        svclog_sys(L, 5, 68, "MakeCon: ThrMemAlloc");
        return nullptr;
    }
    memset(con, 0, sizeof *con);
    con->sock = sock;
    // Stays 1 until ssl_accept completes, so an unfinished handshake is freed without a close
    // message.
    con->sslnoshut = 1;
    con->ssluse = ssl ? 1 : 0;
    TCB *t = cur_tcb();
    // Attached before the handshake, so that after a failure thr_ini can still reach the block and
    // set its sock to -1; DoClose then leaves the descriptor thr_ini closed alone.
    if (t != nullptr)
        t->con = con;
    if (ssl && ssl_accept(con) != 0)
        return nullptr;
    return con;
}

/* The handshake runs on the non-blocking socket and must finish within the
 * receive deadline, so a silent client cannot hold a thread slot. */
int ssl_accept(CON_T *con)
{
    // The context is null when ssl_init found no certificate file. Nothing needs releasing here,
    // as con->ssl is null too.
    if (g_ssl_ctx == nullptr || (con->ssl = SSL_new(g_ssl_ctx)) == nullptr) {
        svclog_sys(L, 5, 900, "SSL_new: err");
        return -1;
    }
    SSL_set_fd(con->ssl, con->sock);
    SSL_set_verify(con->ssl, SSL_VERIFY_NONE, nullptr);
    SSL_set_accept_state(con->ssl);
    time_t deadline = time(nullptr) + g_recv_timeout;
    for (;;) {
        errclr();
        int r = SSL_accept(con->ssl);
        int e = SSL_get_error(con->ssl, r);
        if (e == SSL_ERROR_NONE) {
            if (SSL_in_accept_init(con->ssl)) {
                svclog_sys(L, 5, 909, "SSL_accept: SSL_in_accept_init");
                break;
            }
            con->sslnoshut = 0;
            return 0;
        }
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            int ms = left_ms(deadline);
            if (ms > 0 && wait_fd(con->sock, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ms) > 0)
                continue;
            svclog_sys(L, 5, e == SSL_ERROR_WANT_READ ? 903 : 904,
                       e == SSL_ERROR_WANT_READ ? "SSL_accept: ERROR_WANT_READ"
                                                : "SSL_accept: ERROR_WANT_WRITE");
            break;
        }
        switch (e) {
        case SSL_ERROR_SSL:
            svclog_sys(L, 5, 901, "SSL_accept: ERROR_SSL");
            break;
        case SSL_ERROR_SYSCALL:
            svclog_sys(L, 5, 902, "SSL_accept: ERROR_SYSCALL: %m");
            break;
        case SSL_ERROR_WANT_X509_LOOKUP:
            svclog_sys(L, 5, 905, "SSL_accept: ERROR_WANT_X509_LOOKUP");
            break;
        case SSL_ERROR_ZERO_RETURN:
            svclog_sys(L, 5, 906, "SSL_accept: ERROR_ZERO_RETURN");
            break;
        case SSL_ERROR_WANT_CONNECT:
            svclog_sys(L, 5, 907, "SSL_accept: ERROR_WANT_CONNECT");
            break;
        default:
            svclog_sys(L, 5, 908, "SSL_accept: unknown err");
            break;
        }
        // The breaks above leave just the switch; this one leaves the loop for the shared failure
        // path.
        break;
    }
    con->sslnoshut = 1;
    ssl_close(con);
    return -1;
}

// SSL_free does not close a socket given by SSL_set_fd, so the caller still owns it. Clearing the
// pointer makes a second call harmless.
int ssl_close(CON_T *con)
{
    if (con->ssl != nullptr) {
        if (!con->sslnoshut)
            SSL_shutdown(con->ssl);
        SSL_free(con->ssl);
        con->ssl = nullptr;
    }
    ERR_clear_error();
    return 0;
}

int DoRecv(char *buf, int size)
{
    return DoRecvBy(buf, size, time(nullptr) + g_recv_timeout);
}

/* DoRecv with the caller's deadline: the request header shares one for all
 * its reads, so a client sending a byte now and then cannot hold a thread
 * longer than the receive time-out. */
int DoRecvBy(char *buf, int size, time_t deadline)
{
    CON_T *con = cur_con();
    // A zero size must not reach the read, and its 0 looks the same as a closed connection to the
    // caller.
    if (size == 0)
        return 0;
    if (con == nullptr || con->sock < 0)
        return -1;
    int r = con->ssl != nullptr ? ssl_io(con, buf, size, deadline, true)
                                : async_recv(con->sock, buf, size, deadline);
    if (r == 0)
        svclog_sys(L, 11, 66, "DoRecv: FIN recv");
    else if (r < 0)
        svclog_sys(L, 5, 67, "DoRecv: %m");
    return r;
}

// Returns the bytes sent, or 0 when the buffer was empty. One deadline covers the whole buffer,
// however many partial sends it takes.
int DoSendx(void)
{
    CON_T *con = cur_con();
    if (con == nullptr || con->sock < 0)
        return -1;
    if (con->sendlen == 0)
        return 0;
    time_t deadline = time(nullptr) + g_send_timeout;
    int done = 0;
    while (done < con->sendlen) {
        int r = con->ssl != nullptr
                    ? ssl_io(con, con->sendbuf + done, con->sendlen - done, deadline, false)
                    : async_send(con->sock, con->sendbuf + done, con->sendlen - done, deadline);
        if (r <= 0) {
            // Keep the unsent rest at the start, so that the buffer stays as
            // the caller left it from the point of view of what is unsent.
            if (done > 0) {
                // With 4096 bytes buffered and 1000 sent, the last 3096 move to the front and
                // sendlen becomes 3096.
                memmove(con->sendbuf, con->sendbuf + done, con->sendlen - done);
                con->sendlen -= done;
            }
            return r;
        }
        done += r;
    }
    con->sendlen = 0;
    return done;
}

// Returns len once the data is accepted, which may be before it is sent; the rest leaves with a
// later flush or DoClose.
int DoSend(const char *data, int len)
{
    CON_T *con = cur_con();
    if (con == nullptr || con->sock < 0)
        return -1;
    int rest = len;
    // A full buffer is flushed at once, so on success sendlen stays below CON_SENDBUF. With 4000
    // buffered and 200 new bytes, 96 fill the 4096, the buffer goes out, and 104 remain. The
    // condition also guarantees that part is no larger than rest.
    while (con->sendlen + rest > CON_SENDBUF - 1) {
        int part = CON_SENDBUF - con->sendlen;
        memcpy(con->sendbuf + con->sendlen, data, part);
        con->sendlen = CON_SENDBUF;
        data += part;
        rest -= part;
        int r = DoSendx();
        if (r <= 0)
            return r;
    }
    memcpy(con->sendbuf + con->sendlen, data, rest);
    con->sendlen += rest;
    return len;
}

void DoClose(void)
{
    CON_T *con = cur_con();
    if (con == nullptr || con->sock < 0)
        return;
    DoSendx();
    // Must come before SHUT_WR, because the TLS close message still has to be written to the
    // socket.
    ssl_close(con);
    shutdown(con->sock, SHUT_WR);
    // Closing a TCP socket with unread input can reset the connection and lose the end of the
    // response, so input is drained first. Ten turns bound this to 40960 bytes and ten waits of 10
    // seconds.
    for (int i = 0; i < 10; i++) {
        // The send buffer serves as scratch space, its content being finished with. Under TLS this
        // reads raw records, as the session is already freed.
        ssize_t r = recv(con->sock, con->sendbuf, CON_SENDBUF, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
            break;
        if (r < 0 && wait_fd(con->sock, POLLIN, 10000) <= 0)
            break;
    }
    shutdown(con->sock, SHUT_RD);
    close(con->sock);
    con->sock = -1;
    con->sendlen = 0;
    TCB *t = cur_tcb();
    // thr_fin closes tcb->sock when it is not negative; a stale number there could by then belong
    // to another thread's connection.
    if (t != nullptr)
        t->sock = -1;
}

} // extern "C"
