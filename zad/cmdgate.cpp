/*
 * cmdgate.cpp - the command gate client: runs one maintenance command on a
 * server's cmdgated (TCP port 220, TLS) with its input and collects its
 * output.  Used by the per-change propagation (zad_syncho_user_put2 and
 * friends) and by the client command `cmdgate`, which the bulk propagation
 * starts as a child.
 *
 * One call is one connection: connect, handshake (trust rules of
 * tlstrust.cpp), challenge, greeting, credentials, command, "++++", then
 * input and output at the same time, so that a command that answers while
 * its input is still coming cannot stall the exchange.  Every wait is bounded
 * by the call's deadline.  Messages go to the library log (level 5, number
 * 990); the credentials never do.
 */
#include "zad_cmdgate.h"
#include "zad_internal.h"
#include "vmpath.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

constexpr int msg_no = 990;
constexpr int line_max = 1024;
constexpr int challenge_len = 80;
constexpr int io_step = 16384;

SSL_CTX *client_ctx()
{
    static std::once_flag once;
    static SSL_CTX *ctx = nullptr;
    std::call_once(once, [] {
        ctx = zad_tls_client_ctx();
        if (ctx)
            SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                                      SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    });
    return ctx;
}

/* Where the command's input comes from: a text or a descriptor. */
struct gate_input {
    const char *text = nullptr;
    size_t text_len = 0;
    int fd = -1;
};

enum { r_ok = 0, r_timeout = 1, r_fail = -1 };

struct gate_call {
    const char *host;
    steady::time_point deadline;
    int fd = -1;
    SSL *ssl = nullptr;
    bool noshut = true;

    gate_call(const char *h, int timeout)
        : host(h), deadline(steady::now() + std::chrono::seconds(timeout > 0 ? timeout : 36000))
    {
    }
    gate_call(const gate_call &) = delete;
    gate_call &operator=(const gate_call &) = delete;
    ~gate_call() { close_conn(); }

    /* Milliseconds left, capped; 0 when the deadline has passed. */
    int left_ms(int cap_ms = 30000) const
    {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now())
                      .count();
        if (ms <= 0)
            return 0;
        return ms < cap_ms ? (int)ms : cap_ms;
    }

    /* Waits for events; 1 ready, 0 time-out, -1 failure. */
    int wait(short events, int ms) const
    {
        if (ms <= 0)
            return 0;
        pollfd p{fd, events, 0};
        for (;;) {
            int n = poll(&p, 1, ms);
            if (n < 0 && errno == EINTR)
                continue;
            return n < 0 ? -1 : n > 0 ? 1 : 0;
        }
    }

    /* The TLS layer wants the socket (e): waits for it within the
     * deadline.  true to try again, else rc holds the result. */
    bool await(int e, int &rc) const
    {
        int w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left_ms(INT32_MAX));
        rc = w == 0 ? r_timeout : r_fail;
        return w > 0;
    }

    int connect_tcp();
    int handshake();
    int get_line(char *buf, int size, int &len);
    int send_all(const char *data, size_t len);
    void close_conn();
};

int gate_call::connect_tcp()
{
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    int gai = getaddrinfo(host, nullptr, &hints, &res);
    if (gai != 0 || res == nullptr) {
        zad_log(5, msg_no, "cmdgate: resolve(%s): %s", host, gai_strerror(gai));
        if (res)
            freeaddrinfo(res);
        return r_fail;
    }
    sockaddr_in sin{};
    memcpy(&sin, res->ai_addr, sizeof sin);
    freeaddrinfo(res);
    sin.sin_port = htons(ZAD_CMDGATE_PORT);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        zad_log_sys(5, msg_no, "cmdgate: socket(%s): %m", host);
        return r_fail;
    }
    int on = 1;  // small records, each wanted at once (no Nagle wait)
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd, (sockaddr *)&sin, sizeof sin) == 0)
        return r_ok;
    if (errno != EINPROGRESS) {
        zad_log_sys(5, msg_no, "cmdgate: connect(%s): %m", host);
        return r_fail;
    }
    int w = wait(POLLOUT, left_ms(INT32_MAX));
    if (w == 0) {
        zad_log(5, msg_no, "cmdgate: connect(%s): timeout", host);
        return r_timeout;
    }
    if (w < 0) {
        zad_log_sys(5, msg_no, "cmdgate: poll(%s): %m", host);
        return r_fail;
    }
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
        errno = err;
        zad_log_sys(5, msg_no, "cmdgate: connect(%s): %m", host);
        return r_fail;
    }
    return r_ok;
}

int gate_call::handshake()
{
    SSL_CTX *ctx = client_ctx();
    if (ctx == nullptr) {
        zad_log(5, msg_no, "cmdgate: no trust set (%s)", ZAD_TRUST_FILE);
        return r_fail;
    }
    ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || zad_tls_expect_host(ssl, host) != 0) {
        zad_log(5, msg_no, "SSL_new: err");
        return r_fail;
    }
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int rc = SSL_connect(ssl);
        if (rc == 1)
            break;
        int e = SSL_get_error(ssl, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            int w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left_ms());
            if (w > 0)
                continue;
            zad_log(5, msg_no, "SSL_connect: %s", zad_tls_errname(e));
            return w == 0 && left_ms() == 0 ? r_timeout : r_fail;
        }
        if (e == SSL_ERROR_SSL) {
            long v = SSL_get_verify_result(ssl);
            zad_log(5, msg_no, "SSL_connect: ERROR_SSL (%s: %s)", host,
                    v != X509_V_OK ? X509_verify_cert_error_string(v)
                                   : ERR_reason_error_string(ERR_peek_last_error()) ?: "");
        } else if (e == SSL_ERROR_SYSCALL) {
            zad_log_sys(5, msg_no, "SSL_connect: ERROR_SYSCALL: %m");
        } else {
            zad_log(5, msg_no, "SSL_connect: %s", zad_tls_errname(e));
        }
        return r_fail;
    }
    if (SSL_in_connect_init(ssl)) {
        zad_log(5, msg_no, "SSL_connect: SSL_in_connect_init");
        return r_fail;
    }
    noshut = false;
    return r_ok;
}

/* Logs a TLS read or write that failed for good (not one that waits),
 * with the failure e of SSL_get_error; errno is kept for the caller. */
void log_tls_failure(bool reading, int e)
{
    struct keep_errno {
        int saved = errno;
        ~keep_errno() { errno = saved; }
    } keep;
    const char *op = reading ? "SSL_read" : "SSL_write";
    const char *what;
    switch (e) {
    case SSL_ERROR_SYSCALL:
        zad_log_sys(5, msg_no, "%s: ERROR_SYSCALL: %m", op);
        return;
    case SSL_ERROR_SSL: what = "ERROR_SSL"; break;
    case SSL_ERROR_WANT_X509_LOOKUP: what = "ERROR_WANT_X509_LOOKUP"; break;
    case SSL_ERROR_ZERO_RETURN: what = "ERROR_ZERO_RETURN"; break;
    case SSL_ERROR_WANT_CONNECT: what = reading ? "ERROR_WANT_X509_CONNECT" : "ERROR_WANT_CONNECT"; break;
    default: what = "unknown"; break;
    }
    zad_log(5, msg_no, "%s: %s", op, what);
}

/* One line of at most size-1 bytes without its LF.  r_ok with len (0 for
 * the end of the stream), r_timeout, r_fail. */
int gate_call::get_line(char *buf, int size, int &len)
{
    len = 0;
    for (;;) {
        char c;
        ERR_clear_error();
        int n = SSL_read(ssl, &c, 1);
        if (n == 1) {
            if (c == '\n') {
                buf[len] = '\0';
                return r_ok;
            }
            if (len >= size - 1) {
                errno = EMSGSIZE;
                return r_fail;
            }
            buf[len++] = c;
            continue;
        }
        int e = SSL_get_error(ssl, n), rc;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (await(e, rc))
                continue;
            if (rc == r_timeout && e == SSL_ERROR_WANT_WRITE)
                zad_log(5, msg_no, "SSL_read: ETIMEDOUT");
            return rc;
        }
        if (e != SSL_ERROR_ZERO_RETURN) {
            log_tls_failure(true, e);
            noshut = true;
        }
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
            buf[len] = '\0';
            len = 0;
            return r_ok;
        }
        return r_fail;
    }
}

int gate_call::send_all(const char *data, size_t len)
{
    while (len > 0) {
        ERR_clear_error();
        int n = SSL_write(ssl, data, (int)(len > io_step ? io_step : len));
        if (n > 0) {
            data += n;
            len -= (size_t)n;
            continue;
        }
        int e = SSL_get_error(ssl, n), rc;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (await(e, rc))
                continue;
            if (rc == r_timeout && e == SSL_ERROR_WANT_READ)
                zad_log(5, msg_no, "SSL_write: ETIMEDOUT");
            return rc;
        }
        log_tls_failure(false, e);
        zad_log_sys(5, msg_no, "zad_ssl_send: %m");
        noshut = true;
        return r_fail;
    }
    return r_ok;
}

/* Close alert, our side shut, a short drain of what the server still
 * sends (bounded by the deadline and a few seconds), then the socket. */
void gate_call::close_conn()
{
    if (fd < 0)
        return;
    if (ssl) {
        if (!noshut) {
            ERR_clear_error();
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ssl = nullptr;
    }
    shutdown(fd, SHUT_WR);
    char buf[4096];
    for (int i = 0; i < 10; i++) {
        if (wait(POLLIN, left_ms(2000)) <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
    }
    shutdown(fd, SHUT_RD);
    ::close(fd);
    fd = -1;
}

/* Appends the escaped form of data ('@' doubled) to out. */
void escape_into(std::string &out, const char *data, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        out += data[i];
        if (data[i] == '@')
            out += '@';
    }
}

bool write_out(int out_fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(out_fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= (size_t)n;
    }
    return true;
}

/* The framed output of a client that asked for the exit status:
 * "=<count>\n<bytes>" frames, then "$<status>\n" and nothing after it. */
struct frame_reader {
    std::string head;      // the header line being read
    size_t data_left = 0;  // bytes of the current frame still to come
    int status = -1;       // set by the status line
    bool bad = false;

    /* Passes the data bytes of chunk to out; false when the stream breaks
     * the framing or out fails. */
    bool feed(const char *p, size_t n, int out_fd)
    {
        while (n > 0 && !bad) {
            if (data_left > 0) {
                size_t k = std::min(n, data_left);
                if (out_fd >= 0 && !write_out(out_fd, p, k))
                    return false;
                p += k;
                n -= k;
                data_left -= k;
                continue;
            }
            if (status >= 0 || head.size() > 24) {
                bad = true;
                break;
            }
            if (*p != '\n') {
                head += *p++;
                n--;
                continue;
            }
            p++;
            n--;
            char *end = nullptr;
            unsigned long v = head.size() > 1 ? strtoul(head.c_str() + 1, &end, 10) : 0;
            if (end == nullptr || *end != '\0' || head[1] < '0' || head[1] > '9')
                bad = true;
            else if (head[0] == '=' && v > 0)
                data_left = v;
            else if (head[0] == '$' && v <= 255)
                status = (int)v;
            else
                bad = true;
            head.clear();
        }
        return !bad;
    }
};

/* Input and output at once until the server ends the stream. */
int relay(gate_call &g, gate_input &in, int out_fd, frame_reader *frames = nullptr)
{
    std::string pending;
    size_t sent = 0, text_pos = 0;
    bool input_done = false, end_sent = false;
    char buf[io_step];
    for (;;) {
        bool progress = false;
        // Refill the outgoing buffer from the input.
        if (sent == pending.size() && !end_sent) {
            pending.clear();
            sent = 0;
            if (!input_done) {
                if (in.text) {
                    size_t n = std::min<size_t>(in.text_len - text_pos, 4096);
                    escape_into(pending, in.text + text_pos, n);
                    text_pos += n;
                    input_done = text_pos == in.text_len;
                } else if (in.fd >= 0) {
                    ssize_t n = read(in.fd, buf, 4096);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n < 0) {
                        zad_log_sys(5, msg_no, "zad_cmdgate_file: fread: %m");
                        return r_fail;
                    }
                    escape_into(pending, buf, (size_t)n);
                    input_done = n == 0;
                } else {
                    input_done = true;
                }
            }
            if (input_done) {
                pending += "@E";
                end_sent = true;
            }
        }
        short want = POLLIN;
        // Send what is waiting.
        if (sent < pending.size()) {
            ERR_clear_error();
            size_t chunk = std::min<size_t>(pending.size() - sent, io_step);
            int n = SSL_write(g.ssl, pending.data() + sent, (int)chunk);
            if (n > 0) {
                sent += (size_t)n;
                progress = true;
            } else {
                int e = SSL_get_error(g.ssl, n);
                if (e == SSL_ERROR_WANT_WRITE)
                    want |= POLLOUT;
                else if (e != SSL_ERROR_WANT_READ) {
                    // The server may have ended the stream: read what is left.
                    log_tls_failure(false, e);
                    zad_log_sys(5, msg_no, "zad_ssl_send: %m");
                    g.noshut = true;
                    pending.clear();
                    sent = 0;
                    end_sent = input_done = true;
                }
            }
        }
        // Read what has come.
        for (;;) {
            ERR_clear_error();
            int n = SSL_read(g.ssl, buf, sizeof buf);
            if (n > 0) {
                progress = true;
                if (frames) {
                    if (!frames->feed(buf, (size_t)n, out_fd)) {
                        if (frames->bad)
                            zad_log(5, msg_no, "cmdgate(%s): bad output frame", g.host);
                        else
                            zad_log_sys(5, msg_no, "write: %m");
                        return r_fail;
                    }
                    continue;
                }
                if (out_fd >= 0 && !write_out(out_fd, buf, (size_t)n)) {
                    zad_log_sys(5, msg_no, "write: %m");
                    return r_fail;
                }
                continue;
            }
            int e = SSL_get_error(g.ssl, n);
            if (e == SSL_ERROR_WANT_READ)
                break;
            if (e == SSL_ERROR_WANT_WRITE) {
                want |= POLLOUT;
                break;
            }
            if (e == SSL_ERROR_ZERO_RETURN) {
                if (frames && (frames->status < 0 || frames->data_left || !frames->head.empty())) {
                    zad_log(5, msg_no, "cmdgate(%s): output ended without exit status", g.host);
                    return r_fail;
                }
                return r_ok;
            }
            // A stream that ends without the gate's close alert may have
            // been cut short: that is a failure, not the end of the output.
            log_tls_failure(true, e);
            g.noshut = true;
            zad_log_sys(5, msg_no, "zad_ssl_recv: err %m");
            return r_fail;
        }
        if (progress)
            continue;
        int ms = g.left_ms(INT32_MAX);
        int w = ms == 0 ? 0 : g.wait(want, ms);
        if (w == 0 && sent < pending.size())
            zad_log(5, msg_no, "cmdgate: zad_con_flush(%s): timeout", g.host);
        if (ms == 0) {
            zad_log(5, msg_no, "zad_cmdgate_text: timeout");
            return r_timeout;
        }
        if (w == 0) {
            zad_log(5, msg_no, "zad_readable: timeout");
            return r_timeout;
        }
        if (w < 0) {
            zad_log_sys(5, msg_no, "zad_readable: %m");
            return r_fail;
        }
    }
}

/* The whole exchange up to the relay. */
int gate_open(gate_call &g, const char *cmd, bool want_status)
{
    if (cmd == nullptr || *cmd == '\0' || strchr(cmd, '\n') || strlen(cmd) >= line_max) {
        zad_log(5, msg_no, "cmdgate: bad command line");
        return r_fail;
    }
    int rc = g.connect_tcp();
    if (rc != r_ok)
        return rc;
    if ((rc = g.handshake()) != r_ok)
        return rc;
    char line[line_max + 1];
    int len = 0;
    rc = g.get_line(line, sizeof line, len);
    if (rc == r_timeout) {
        zad_log(5, msg_no, "cmdgate: zad_con_gets(%s): timeout", g.host);
        return rc;
    }
    if (rc != r_ok) {
        zad_log_sys(5, msg_no, "cmdgate: zad_con_gets(%s): %m", g.host);
        return rc;
    }
    if (len == 0) {
        zad_log(5, msg_no, "cmdgate: zad_con_gets(%s): FIN", g.host);
        return r_fail;
    }
    if (len != challenge_len) {
        zad_log(5, msg_no, "cmdgate: zad_con_gets(%s): invalid server", g.host);
        return r_fail;
    }
    char user[256], pass[256];
    if (zad_cmdgate_getauth(user, sizeof user, pass, sizeof pass) < 0) {
        zad_log(5, msg_no, "cmdgate: no key");
        zad_log(5, msg_no, "zad_set_ainfo(%s): err", g.host);
        return r_fail;
    }
    std::string out = want_status ? ZAD_CMDGATE_GREETING_STATUS "\n!" : ZAD_CMDGATE_GREETING "\n!";
    out += user;
    out += ':';
    out += pass;
    out += '\n';
    OPENSSL_cleanse(pass, sizeof pass);
    out += cmd;
    out += '\n';
    rc = g.send_all(out.data(), out.size());
    OPENSSL_cleanse(out.data(), out.size());
    // The TLS layer refusing the lines is the send's failure; the deadline
    // passing while the socket has no room for them is the flush's.
    if (rc == r_fail) {
        zad_log(5, msg_no, "cmdgate: zad_con_send(%s): timeout", g.host);
        return rc;
    }
    if (rc == r_timeout) {
        zad_log(5, msg_no, "cmdgate: zad_con_flush(%s): timeout", g.host);
        return rc;
    }
    rc = g.get_line(line, sizeof line, len);
    if (rc == r_timeout) {
        zad_log(5, msg_no, "zad_con_gets(%s): timeout", g.host);
        return rc;
    }
    if (rc != r_ok || len == 0) {
        zad_log(5, msg_no, "auth error(%s): FIN", g.host);
        return r_fail;
    }
    if (strcmp(line, "++++") != 0) {
        zad_log(5, msg_no, "cmdgate(%s): command not started: %.200s", g.host, line);
        return r_fail;
    }
    return r_ok;
}

int gate_run(const char *host, int timeout, const char *cmd, gate_input &in, int out_fd,
             frame_reader *frames = nullptr)
{
    if (host == nullptr || *host == '\0') {
        zad_log(5, msg_no, "cmdgate: no host");
        return r_fail;
    }
    gate_call g(host, timeout);
    int rc = gate_open(g, cmd, frames != nullptr);
    if (rc != r_ok)
        return rc;
    return relay(g, in, out_fd, frames);
}

/* The output file of a call: created new, removed again unless the call
 * read the output to the end. */
struct out_file {
    std::string path;
    int fd = -1;
    bool keep = false;
    ~out_file()
    {
        if (fd >= 0)
            close(fd);
        if (!keep && !path.empty())
            unlink(path.c_str());
    }
};

int run_to_file(const char *host, int timeout, const char *cmd, gate_input &in,
                const char *output_file)
{
    out_file out;
    if (output_file) {
        out.path = vm_path(output_file);
        out.fd = open(out.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        if (out.fd < 0) {
            zad_log_sys(5, msg_no, "cmdgate: open(%s): %m", output_file);
            out.path.clear();
            return r_fail;
        }
    }
    int rc = gate_run(host, timeout, cmd, in, out.fd);
    if (rc == r_ok && out.fd >= 0) {
        if (fsync(out.fd) != 0 || close(out.fd) != 0) {
            out.fd = -1;
            zad_log_sys(5, msg_no, "cmdgate: write output: %m");
            return r_fail;
        }
        out.fd = -1;
        out.keep = true;
    }
    return rc;
}

} // namespace

extern "C" int zad_cmdgate_text(const char *hostname, int timeout, const char *input_text,
                                const char *output_file, const char *cmd)
{
    gate_input in;
    if (input_text) {
        in.text = input_text;
        in.text_len = strlen(input_text);
    }
    return run_to_file(hostname, timeout, cmd, in, output_file);
}

extern "C" int zad_cmdgate_file(const char *hostname, int timeout, const char *input_file,
                                const char *output_file, const char *cmd)
{
    gate_input in;
    if (input_file) {
        std::string path = vm_path(input_file);
        in.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in.fd < 0) {
            zad_log_sys(5, msg_no, "zad_cmdgate_file: fopen: %m");
            return r_fail;
        }
    }
    int rc = run_to_file(hostname, timeout, cmd, in, output_file);
    if (in.fd >= 0)
        close(in.fd);
    return rc;
}

extern "C" int zad_cmdgate_fds(const char *hostname, int timeout, int in_fd, int out_fd,
                               const char *cmd)
{
    gate_input in;
    in.fd = in_fd;
    return gate_run(hostname, timeout, cmd, in, out_fd);
}

extern "C" int zad_cmdgate_fds_status(const char *hostname, int timeout, int in_fd, int out_fd,
                                      const char *cmd, int *status)
{
    gate_input in;
    in.fd = in_fd;
    frame_reader frames;
    int rc = gate_run(hostname, timeout, cmd, in, out_fd, &frames);
    if (rc == r_ok && status)
        *status = frames.status;
    return rc;
}
