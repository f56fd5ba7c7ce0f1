/*
 * session.cpp - one gate session (`shell`), in a process of its own: TLS
 * handshake, challenge, greeting, credentials, command line; the command's
 * path is checked before anything runs; then the command's input and output
 * are relayed in one poll loop on non-blocking descriptors.
 *
 * Before authentication a client holds little: the TLS handshake is bounded
 * by handshake_max_s (TIMEOUT= of cmdgated.conf when that is shorter), the
 * handshake, the challenge, the greeting and the credentials together by
 * TIMEOUT=; at most preauth_max sessions at once may be in that phase, and
 * at most preauth_per_address of them from one client address (one more is
 * closed at once), so that one address cannot keep the others out.  The
 * command line is bounded by TIMEOUT= again; a relay with no traffic in
 * either direction for an hour ends.  A client that leaves before its "@E"
 * gets its command killed before the command's input is closed, so a
 * command never acts on half an input.
 */
#include "check_eof.h"
#include "cmdgated.h"

#include "vmpath.h"
#include "zad_cmdgate.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

constexpr int line_max = 1024;
constexpr int relay_idle_ms = 3600 * 1000;
constexpr size_t buffer_cap = 65536;

constexpr int preauth_max = 64;
/* A quarter of the table: a client host's own sessions are in that phase
 * for a few milliseconds each, so even a burst of pushes from one host
 * stays below it, while one address that holds its connections silent
 * leaves three quarters to the others. */
constexpr int preauth_per_address = 16;
/* A handshake is two round trips and one signature: milliseconds.  Ten
 * seconds leave a loaded host room and end a silent connection long before
 * the default TIMEOUT=. */
constexpr int handshake_max_s = 10;

/* The sessions not yet authenticated, by process id and client address: a
 * table in memory shared by every session process (made by
 * gate_preauth_init before the first one) and changed only under its lock,
 * so that sessions of one address that start together are counted right.
 * A slot whose process died is taken over. */
struct preauth_table {
    pthread_mutex_t lock;   // process-shared and robust: a holder may die
    struct {
        pid_t pid;          // 0: free
        in_addr_t addr;
    } slot[preauth_max];
};
preauth_table *g_preauth = nullptr;

#define LOG(num, ...) svclog_nr(&g_gate_log, 5, num, __VA_ARGS__)
#define LOG_SYS(num, ...) svclog_sys_nr(&g_gate_log, 5, num, __VA_ARGS__)

struct session {
    explicit session(int c) : fd(c) {}
    int fd;
    SSL *ssl = nullptr;
    bool noshut = true;
    bool framed = false;   // the client asked for the exit status
    steady::time_point deadline;

    int left_ms() const
    {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now())
                      .count();
        return ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : (int)ms;
    }
    void start_clock() { deadline = steady::now() + std::chrono::seconds(g_gate.line_timeout); }
    /* 1 ready, 0 time-out, -1 failure */
    int wait(short ev, int ms) const
    {
        if (ms <= 0)
            return 0;
        pollfd p{fd, ev, 0};
        int n;
        while ((n = poll(&p, 1, ms)) < 0 && errno == EINTR) {
        }
        return n;
    }
};

bool ssl_accept(session &s, SSL_CTX *ctx)
{
    s.ssl = SSL_new(ctx);
    if (s.ssl == nullptr || SSL_set_fd(s.ssl, s.fd) != 1) {
        LOG(37, "SSL_new: err");
        return false;
    }
    SSL_set_accept_state(s.ssl);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int rc = SSL_accept(s.ssl);
        if (rc == 1)
            break;
        int e = SSL_get_error(s.ssl, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            int w = s.wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, s.left_ms());
            if (w > 0)
                continue;
            if (w == 0)
                errno = ETIMEDOUT;
        }
        static const int nums[] = {45, 38, 40, 41, 42, 39, 43, 0, 44};
        int num = e >= 0 && e <= 8 && nums[e] ? nums[e] : 45;
        int saved = errno;   // for the caller's line
        if (e == SSL_ERROR_SYSCALL)
            LOG_SYS(39, "SSL_accept: ERROR_SYSCALL: %m");
        else
            LOG(num, "SSL_accept: %s", zad_tls_errname(e));
        errno = saved;
        return false;
    }
    if (SSL_in_accept_init(s.ssl)) {
        LOG(46, "SSL_accept: SSL_in_accept_init");
        return false;
    }
    s.noshut = false;
    return true;
}

/* Logs a TLS receive or send that failed for good (not one that waits),
 * with the failure e of SSL_get_error; errno is kept for the caller.  The
 * end of the client's TLS session is no failure of a receive. */
void log_tls_failure(bool receiving, int e)
{
    struct keep_errno {
        int saved = errno;
        ~keep_errno() { errno = saved; }
    } keep;
    if (receiving) {
        switch (e) {
        case SSL_ERROR_ZERO_RETURN: break;
        case SSL_ERROR_SSL: LOG(300, "SSL_recv: ERROR_SSL"); break;
        case SSL_ERROR_SYSCALL: LOG_SYS(301, "SSL_recv: ERROR_SYSCALL: %m"); break;
        case SSL_ERROR_WANT_X509_LOOKUP: LOG(303, "SSL_recv: ERROR_WANT_X509_LOOKUP"); break;
        case SSL_ERROR_WANT_CONNECT: LOG(304, "SSL_recv: ERROR_WANT_X509_CONNECT"); break;
        default: LOG(305, "SSL_recv: unknown"); break;
        }
        return;
    }
    switch (e) {
    case SSL_ERROR_SSL: LOG(306, "SSL_write: ERROR_SSL"); break;
    case SSL_ERROR_SYSCALL: LOG_SYS(307, "SSL_write: ERROR_SYSCALL: %m"); break;
    case SSL_ERROR_WANT_X509_LOOKUP: LOG(309, "SSL_write: ERROR_WANT_X509_LOOKUP"); break;
    case SSL_ERROR_ZERO_RETURN: LOG(310, "SSL_write: ERROR_ZERO_RETURN"); break;
    case SSL_ERROR_WANT_CONNECT: LOG(311, "SSL_write: ERROR_WANT_CONNECT"); break;
    default: LOG(312, "SSL_write: unknown"); break;
    }
}

/* Waits, within the session's deadline, for what TLS wants (e is
 * SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE): true to try again.  A time-out
 * sets errno ETIMEDOUT and is logged when a receive waited for output or a
 * send for input. */
bool tls_wait(session &s, int e, bool receiving)
{
    int w = s.wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, s.left_ms());
    if (w > 0)
        return true;
    if (w == 0) {
        if (receiving && e == SSL_ERROR_WANT_WRITE)
            LOG(302, "SSL_recv: ETIMEDOUT");
        else if (!receiving && e == SSL_ERROR_WANT_READ)
            LOG(308, "SSL_write: ETIMEDOUT");
        errno = ETIMEDOUT;
    }
    return false;
}

/* One line without its LF: its length, 0 for the end of the connection,
 * -1 on failure, time-out (errno ETIMEDOUT) or an overlong line. */
int ssl_getline(session &s, char *buf, int size)
{
    int len = 0;
    for (;;) {
        char c;
        ERR_clear_error();
        int n = SSL_read(s.ssl, &c, 1);
        if (n == 1) {
            if (c == '\n') {
                buf[len] = '\0';
                return len == 0 ? -1 : len;
            }
            if (len >= size - 1) {
                errno = EMSGSIZE;
                return -1;
            }
            buf[len++] = c;
            continue;
        }
        int e = SSL_get_error(s.ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (tls_wait(s, e, true))
                continue;
            return -1;
        }
        log_tls_failure(true, e);
        s.noshut = true;
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0))
            return len == 0 ? 0 : -1;
        return -1;
    }
}

/* Sends all of text within the session's deadline. */
bool ssl_putline(session &s, const std::string &text)
{
    size_t off = 0;
    while (off < text.size()) {
        ERR_clear_error();
        int n = SSL_write(s.ssl, text.data() + off, (int)(text.size() - off));
        if (n > 0) {
            off += (size_t)n;
            continue;
        }
        int e = SSL_get_error(s.ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (tls_wait(s, e, false))
                continue;
        } else {
            log_tls_failure(false, e);
        }
        s.noshut = true;
        LOG_SYS(313, "ssl_send: %m");
        return false;
    }
    return true;
}

/* Close alert, lingering close: at most ten reads, each waiting at most
 * ten seconds, of what the client still sends.  The socket does not
 * block: while the client has not yet taken the output, the alert waits
 * for room like any record (as long as the session's clock allows), else
 * the client would see the stream end without it, as if cut. */
void do_close(session &s)
{
    if (s.fd < 0)
        return;
    if (s.ssl) {
        s.start_clock();
        while (!s.noshut) {
            ERR_clear_error();
            int r = SSL_shutdown(s.ssl);
            if (r >= 0)
                break;
            int e = SSL_get_error(s.ssl, r);
            if (e != SSL_ERROR_WANT_WRITE || !tls_wait(s, e, false))
                break;
        }
        SSL_free(s.ssl);
        s.ssl = nullptr;
    }
    shutdown(s.fd, SHUT_WR);
    char buf[4096];
    for (int i = 0; i < 10; i++) {
        if (s.wait(POLLIN, 10000) <= 0)
            break;
        if (read(s.fd, buf, sizeof buf) <= 0)
            break;
    }
    shutdown(s.fd, SHUT_RD);
    close(s.fd);
    s.fd = -1;
}

std::string challenge()
{
    // 62 characters '@' (64) to '}' (125); bytes of 248 and more are drawn
    // again so that every character is equally likely.
    std::string out;
    unsigned char r[128];
    while (out.size() < 80) {
        if (RAND_bytes(r, sizeof r) != 1)
            abort();
        for (unsigned char b : r)
            if (b < 248 && out.size() < 80)
                out += (char)('@' + b % 62);
    }
    return out + "\n";
}

/* Equal in time that depends only on the lengths of the hashes. */
bool same_secret(const char *a, size_t al, const char *b, size_t bl)
{
    unsigned char ha[32], hb[32];
    unsigned int n;
    EVP_Digest(a, al, ha, &n, EVP_sha256(), nullptr);
    EVP_Digest(b, bl, hb, &n, EVP_sha256(), nullptr);
    return CRYPTO_memcmp(ha, hb, sizeof ha) == 0;
}

/* Greeting and credentials: true when both are right. */
bool authenticate(session &s)
{
    char line[line_max + 1];
    int n = ssl_getline(s, line, sizeof line);
    if (n == 0) {
        LOG(13, "cmdgated_recv1: FIN");
        return false;
    }
    if (n < 0) {
        LOG_SYS(14, "cmdgated_recv1: %m");
        return false;
    }
    if (n != 8) {
        errno = EBADMSG;
        LOG_SYS(15, "cmdgated_recv1: %m");
        return false;
    }
    const char *greet = ZAD_CMDGATE_GREETING;
    if (memcmp(line, greet, 4) != 0) {
        LOG(16, "cmdgated_recv1: bad char");
        return false;
    }
    s.framed = memcmp(line, ZAD_CMDGATE_GREETING_STATUS, 8) == 0;
    if (!s.framed && memcmp(line + 4, greet + 4, 4) != 0) {
        LOG(17, "cmdgated_recv1: bad char");
        return false;
    }
    n = ssl_getline(s, line, sizeof line);
    if (n == 0) {
        LOG(18, "cmdgated_recv2: FIN");
        return false;
    }
    if (n < 0) {
        LOG_SYS(19, "cmdgated_recv2: %m");
        return false;
    }
    if (line[0] != '!') {
        OPENSSL_cleanse(line, sizeof line);
        LOG(20, "cmdgated_recv2: bad char");
        return false;
    }
    char *colon = strchr(line + 1, ':');
    if (colon == nullptr) {
        OPENSSL_cleanse(line, sizeof line);
        LOG(21, "cmdgated_recv3: bad char");
        return false;
    }
    char user[256], pass[256];
    if (zad_cmdgate_getauth(user, sizeof user, pass, sizeof pass) < 0) {
        OPENSSL_cleanse(line, sizeof line);
        LOG(22, "cmdgated: no key");
        return false;
    }
    bool id_ok = same_secret(line + 1, (size_t)(colon - line - 1), user, strlen(user));
    bool pw_ok = same_secret(colon + 1, strlen(colon + 1), pass, strlen(pass));
    OPENSSL_cleanse(user, sizeof user);
    OPENSSL_cleanse(pass, sizeof pass);
    OPENSSL_cleanse(line, sizeof line);
    if (!id_ok) {
        LOG(23, "cmdgated_recv4: bad char");
        return false;
    }
    if (!pw_ok) {
        LOG(24, "cmdgated_recv5: bad char");
        return false;
    }
    return true;
}

/* The words of a command line: split at each blank, the ninth word keeps
 * the rest of the line. */
std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> w;
    size_t pos = 0;
    while (w.size() < 8) {
        size_t sp = line.find(' ', pos);
        if (sp == std::string::npos)
            break;
        w.push_back(line.substr(pos, sp - pos));
        pos = sp + 1;
    }
    w.push_back(line.substr(pos));
    return w;
}

/* The real file of a program path sent by the client, when it lies inside
 * the command folder and can be run; else empty. */
std::string checked_program(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return {};
    char dir[PATH_MAX], prog[PATH_MAX];
    if (realpath(vm_path(gate_mcmd_dir).c_str(), dir) == nullptr ||
        realpath(vm_path(path).c_str(), prog) == nullptr)
        return {};
    size_t dl = strlen(dir);
    if (strncmp(prog, dir, dl) != 0 || prog[dl] != '/')
        return {};
    struct stat st;
    if (stat(prog, &st) != 0 || !S_ISREG(st.st_mode) || access(prog, X_OK) != 0)
        return {};
    return prog;
}

void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

/* The command's process: pipes as its standard input, output and error. */
pid_t start_program(const std::string &prog, const std::vector<std::string> &words, int in[2],
                    int out[2], session &s)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    close(s.fd);
    close(in[1]);
    close(out[0]);
    if (dup2(in[0], 0) < 0) {
        LOG_SYS(31, "dup: %m");
        _exit(255);
    }
    if (dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0) {
        LOG_SYS(32, "dup: %m");
        _exit(255);
    }
    close(in[0]);
    close(out[1]);
    setsid();
    signal(SIGPIPE, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    std::vector<char *> argv;
    for (const auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    svclog_close_nr(&g_gate_log);
    execv(prog.c_str(), argv.data());
    svclog_open_nr(&g_gate_log);
    LOG_SYS(35, "execv(%s): %m", prog.c_str());
    _exit(255);
}

/* Client to program and program to client until the program's output
 * ends.  Returns false when the client left before its end mark. */
bool relay(session &s, int &to_prog, int from_prog)
{
    std::string to_p, to_c;      // bytes waiting for the program, the client
    size_t to_p_off = 0, to_c_off = 0;
    eof_state eof;
    bool client_open = true, prog_out_open = true;
    std::vector<char> buf(8192);
    auto last = steady::now();
    while (prog_out_open || to_c_off < to_c.size()) {
        bool progress = false;
        // Client -> program.
        if (client_open && !eof.done && to_p.size() - to_p_off < buffer_cap) {
            for (;;) {
                ERR_clear_error();
                int n = SSL_read(s.ssl, buf.data(), (int)buf.size());
                if (n > 0) {
                    progress = true;
                    check_eof(eof, buf.data(), (size_t)n, to_p);
                    if (eof.done) {
                        svclog_nr(&g_gate_log, 11, 10, "cmdgated: EOF");
                        break;
                    }
                    if (to_p.size() - to_p_off >= buffer_cap)
                        break;
                    continue;
                }
                int e = SSL_get_error(s.ssl, n);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                    break;
                log_tls_failure(true, e);
                s.noshut = e != SSL_ERROR_ZERO_RETURN;
                client_open = false;
                break;
            }
        }
        if (!client_open && !eof.done)
            return false;
        if (to_prog >= 0 && to_p_off < to_p.size()) {
            ssize_t n = write(to_prog, to_p.data() + to_p_off, to_p.size() - to_p_off);
            if (n > 0) {
                to_p_off += (size_t)n;
                progress = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                if (errno != EPIPE)
                    LOG_SYS(314, "write: %m");
                to_p_off = to_p.size();   // the program no longer reads
            }
        }
        if (to_p_off == to_p.size()) {
            to_p.clear();
            to_p_off = 0;
            if (eof.done && to_prog >= 0) {
                close(to_prog);
                to_prog = -1;
            }
        }
        // Program -> client.
        if (prog_out_open && to_c.size() - to_c_off < buffer_cap) {
            ssize_t n = read(from_prog, buf.data(), buf.size());
            if (n > 0) {
                if (s.framed)
                    to_c += "=" + std::to_string(n) + "\n";
                to_c.append(buf.data(), (size_t)n);
                progress = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                prog_out_open = false;
                progress = true;
            }
        }
        if (to_c_off < to_c.size()) {
            if (!client_open && !eof.done)
                return false;
            ERR_clear_error();
            int n = SSL_write(s.ssl, to_c.data() + to_c_off, (int)(to_c.size() - to_c_off));
            if (n > 0) {
                to_c_off += (size_t)n;
                progress = true;
            } else {
                int e = SSL_get_error(s.ssl, n);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    log_tls_failure(false, e);
                    s.noshut = true;
                    LOG_SYS(313, "ssl_send: %m");
                    return true;   // the client is gone; its input was whole
                }
            }
            if (to_c_off == to_c.size()) {
                to_c.clear();
                to_c_off = 0;
            }
        }
        if (progress) {
            last = steady::now();
            continue;
        }
        pollfd p[3];
        int np = 0;
        short cev = 0;
        if (client_open && !eof.done && to_p.size() < buffer_cap)
            cev |= POLLIN;
        if (to_c_off < to_c.size())
            cev |= POLLOUT | POLLIN;
        if (cev)
            p[np++] = {s.fd, cev, 0};
        if (to_prog >= 0 && to_p_off < to_p.size())
            p[np++] = {to_prog, POLLOUT, 0};
        if (prog_out_open && to_c.size() < buffer_cap)
            p[np++] = {from_prog, POLLIN, 0};
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - last)
                        .count();
        if (idle >= relay_idle_ms) {
            LOG(47, "cmdgated: relay idle, session ended");
            return eof.done;
        }
        if (poll(p, np, (int)(relay_idle_ms - idle)) < 0 && errno != EINTR)
            return eof.done;
    }
    return true;
}

/* The table's lock for the life of the object. */
struct preauth_lock {
    preauth_lock()
    {
        if (pthread_mutex_lock(&g_preauth->lock) == EOWNERDEAD)
            // A holder died in it: a slot it left half made names its
            // own dead process and is taken over like any other.
            pthread_mutex_consistent(&g_preauth->lock);
    }
    ~preauth_lock() { pthread_mutex_unlock(&g_preauth->lock); }
    preauth_lock(const preauth_lock &) = delete;
    preauth_lock &operator=(const preauth_lock &) = delete;
};

struct preauth_slot {
    enum result { taken, table_full, address_full };
    int held = -1;

    result take(in_addr_t addr)
    {
        if (g_preauth == nullptr)
            return taken;
        preauth_lock lock;
        int same = 0, free_slot = -1;
        for (int i = 0; i < preauth_max; i++) {
            auto &e = g_preauth->slot[i];
            if (e.pid != 0 && kill(e.pid, 0) != 0 && errno == ESRCH)
                e.pid = 0;
            if (e.pid == 0) {
                if (free_slot < 0)
                    free_slot = i;
            } else if (e.addr == addr) {
                same++;
            }
        }
        if (same >= preauth_per_address)
            return address_full;
        if (free_slot < 0)
            return table_full;
        g_preauth->slot[free_slot] = {getpid(), addr};
        held = free_slot;
        return taken;
    }
    void release()
    {
        if (held < 0)
            return;
        preauth_lock lock;
        g_preauth->slot[held].pid = 0;
        held = -1;
    }
    ~preauth_slot() { release(); }
};

/* The client's IPv4 address, 0 when it cannot be read. */
in_addr_t peer_address(int c)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (getpeername(c, reinterpret_cast<sockaddr *>(&sin), &len) != 0 || sin.sin_family != AF_INET)
        return 0;
    return sin.sin_addr.s_addr;
}

} // namespace

void gate_preauth_init()
{
    void *p = mmap(nullptr, sizeof(preauth_table), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return;
    auto *t = static_cast<preauth_table *>(p);   // zero-filled: every slot free
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(&t->lock, &a);
    pthread_mutexattr_destroy(&a);
    if (rc == 0)
        g_preauth = t;
    else
        munmap(p, sizeof(preauth_table));
}

int shell(int c, SSL_CTX *ctx)
{
    session s(c);
    in_addr_t addr = peer_address(c);
    preauth_slot slot;
    switch (slot.take(addr)) {
    case preauth_slot::taken:
        break;
    case preauth_slot::table_full:
        LOG(49, "cmdgated: %d sessions before authentication, one more refused", preauth_max);
        close(c);
        return 255;
    case preauth_slot::address_full:
        LOG(50, "cmdgated: %d sessions before authentication from %s, one more refused",
            preauth_per_address, inet_ntoa(in_addr{addr}));
        close(c);
        return 255;
    }
    set_nonblock(c);
    s.start_clock();   // one deadline for all that comes before authentication
    auto before_auth = s.deadline;
    s.deadline = std::min(before_auth, steady::now() + std::chrono::seconds(handshake_max_s));
    if (!ssl_accept(s, ctx)) {
        LOG_SYS(12, "accept: %m");
        return 255;
    }
    s.deadline = before_auth;
    if (!ssl_putline(s, challenge()))
        return 255;
    if (!authenticate(s))
        return 255;
    slot.release();
    s.start_clock();
    char line[line_max + 1];
    int n = ssl_getline(s, line, sizeof line);
    if (n == 0) {
        LOG(25, "cmdgated_recv6: FIN");
        return 255;
    }
    if (n < 0) {
        LOG_SYS(26, "cmdgated_recv7: %m");
        return 255;
    }
    LOG(27, "exec %s", line);
    std::vector<std::string> words = split_words(line);
    std::string prog = checked_program(words[0]);
    if (prog.empty()) {
        LOG(34, "command %s is not found", words[0].c_str());
        ssl_putline(s, "command not found\n");
        do_close(s);
        return 255;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        LOG_SYS(28, "pipe: %m");
        ssl_putline(s, "pipe: %m\n");
        do_close(s);
        return 255;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        LOG_SYS(29, "pipe: %m");
        ssl_putline(s, "pipe: %m\n");
        do_close(s);
        return 255;
    }
    pid_t pid = start_program(prog, words, in, out, s);
    if (pid < 0) {
        LOG_SYS(30, "fork: %m");
        ssl_putline(s, "fork: %m\n");
        do_close(s);
        return 255;
    }
    close(in[0]);
    close(out[1]);
    svclog_nr(&g_gate_log, 11, 36, "start process: %d", (int)pid);
    s.start_clock();
    if (!ssl_putline(s, "++++\n")) {
        kill(-pid, SIGKILL);
        close(in[1]);
        close(out[0]);
        waitpid(pid, nullptr, 0);
        return 255;
    }
    set_nonblock(in[1]);
    set_nonblock(out[0]);
    int to_prog = in[1];
    bool whole = relay(s, to_prog, out[0]);
    if (!whole) {
        // The client left before its end mark: the command must not act on
        // a partial input, so it dies before its input is closed.
        LOG(48, "cmdgated: client left before the end of the input; %d killed", (int)pid);
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    if (to_prog >= 0)
        close(to_prog);
    close(out[0]);
    int st = 0;
    if (whole && s.framed) {
        // The status goes out before the close alert, so the client tells
        // a command that ended from a stream that was cut.
        waitpid(pid, &st, 0);
        int code = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 255;
        s.start_clock();
        ssl_putline(s, "$" + std::to_string(code) + "\n");
        do_close(s);
        return 0;
    }
    do_close(s);
    waitpid(pid, &st, 0);
    return 0;
}
