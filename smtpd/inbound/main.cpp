/*
 * main.cpp - smtp-inboundd start-up and its two accept loops.
 *
 * The service launcher binds the plain SMTP port and the SMTP-over-TLS
 * port and starts the receiver as  smtp-inboundd "<name>[n]" <fd> <tlsfd>.
 * Every receiver process of the host accepts on the same descriptors and
 * takes its turn under an exclusive flock on /tmp/.smtp.lock (plain) or
 * /tmp/.smtps.lock (TLS), held from the wait until accept returns.  Each
 * connection runs in a detached session thread (session.cpp); a thread is
 * kept when its session ends and takes the next connection, with its
 * control block and arena emptied in between.  On the plain port one kept
 * thread at a time waits and accepts, then hands that turn to an idle
 * thread and runs the session itself, so a connection wakes one thread,
 * not two; the TLS port has an accept thread of its own that hands each
 * connection to an idle thread.  The main thread waits for the stop
 * signals.
 *
 * Files: /var/run/mail/<pid> (pid marker), the two lock files, the TLS
 * certificate, key and chain in /home/mail/#cert.  SIGHUP closes the
 * listeners and lets running sessions finish; SIGTERM ends at once.
 */
#include "inbound.h"
#include "dirlink.h"
#include "handoff.h"
#include "vmpath.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
char g_svcname[32];
int g_proc_number;
volatile int g_daemon_sock = -1, g_ssl_daemon_sock = -1;
char g_fqdn[256];
int g_starttls;
long g_auth_type;
int g_force_auth;
volatile int g_signo;
}

namespace {

enum { SESSION_STACK = 256 * 1024 };

pthread_attr_t detached;
std::atomic<int> sessions{0};       // session threads running or starting
std::atomic<int> tls_loop_running{0};
std::atomic<int> plain_accepting{0};  // threads in the plain port's accept turn

/* Session threads are kept between connections: a thread whose session
 * ended waits here for the next one, so a connection costs no thread.  At
 * most as many threads exist as sessions ever ran at once (the session
 * pool bounds that), and one more for the plain port's accept turn. */
struct session_thread {
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    LPTCB next = nullptr;           // the control block of its next session
    bool lead = false;              // its next task: the plain port's accept turn
    bool listed = false;            // in the idle list
    session_thread *next_idle = nullptr;
};
// A list of its own (nothing to destroy while threads run at exit).
pthread_mutex_t idle_mut = PTHREAD_MUTEX_INITIALIZER;
session_thread *idle_threads = nullptr;
// The accept turn of the plain port has no thread yet: the next thread
// that starts or ends a session takes it.  Set only while no thread is
// idle, and no thread goes idle while it is set.
bool lead_vacant = false;

/* Caller holds idle_mut. */
void push_idle(session_thread *t)
{
    t->next_idle = idle_threads;
    t->listed = true;
    idle_threads = t;
}

session_thread *pop_idle()
{
    session_thread *t = idle_threads;
    if (t != nullptr) {
        idle_threads = t->next_idle;
        t->listed = false;
    }
    return t;
}

void *session_loop(void *arg);

/* Starts a kept thread; an error number of pthread_create. */
int new_session_thread(LPTCB tp)
{
    auto *t = new session_thread;
    t->next = tp;
    pthread_t id;
    int r = pthread_create(&id, &detached, session_loop, t);
    if (r != 0)
        delete t;
    return r;
}

/* Gives the plain port's accept turn to an idle kept thread, else to a new
 * one; when neither can be had the turn stays vacant for the next thread
 * that ends a session (the main thread tries a new one every second). */
void hand_lead()
{
    pthread_mutex_lock(&idle_mut);
    if (session_thread *t = pop_idle()) {
        t->lead = true;
        pthread_cond_signal(&t->wake);
        pthread_mutex_unlock(&idle_mut);
        return;
    }
    lead_vacant = true;
    pthread_mutex_unlock(&idle_mut);
    new_session_thread(nullptr);
}

bool lead_plain(LPTCB &tp);

void *session_loop(void *arg)
{
    auto *self = static_cast<session_thread *>(arg);
    for (;;) {
        pthread_mutex_lock(&idle_mut);
        for (;;) {
            if (self->next != nullptr || self->lead)
                break;
            if (lead_vacant && !self->listed) {
                lead_vacant = false;
                self->lead = true;
                break;
            }
            // A thread started for a turn that another one took.
            if (!self->listed)
                push_idle(self);
            pthread_cond_wait(&self->wake, &idle_mut);
        }
        LPTCB tp = self->next;
        bool lead = self->lead;
        self->next = nullptr;
        self->lead = false;
        if (lead)
            plain_accepting++;
        pthread_mutex_unlock(&idle_mut);
        if (lead) {
            bool accepted = lead_plain(tp);
            plain_accepting--;
            if (!accepted) {
                // The plain port stopped: nobody takes the turn again.
                pthread_mutex_lock(&idle_mut);
                push_idle(self);
                pthread_mutex_unlock(&idle_mut);
                continue;
            }
            hand_lead();
        }
        smtpd_main(tp);
        // Idle before the slot is released: the session that the slot lets
        // in finds this thread instead of starting one more.
        pthread_mutex_lock(&idle_mut);
        if (lead_vacant) {
            lead_vacant = false;
            self->lead = true;
        } else {
            push_idle(self);
        }
        pthread_mutex_unlock(&idle_mut);
        thr_release();
        // Off the next client's path: its turn was handed on at accept.
        tmpq_spare();
    }
    return nullptr;
}

/* Gives the session to an idle kept thread, else to a new one; an error
 * number of pthread_create when neither was possible. */
int run_session(LPTCB tp)
{
    pthread_mutex_lock(&idle_mut);
    if (session_thread *t = pop_idle()) {
        t->next = tp;
        pthread_cond_signal(&t->wake);
        pthread_mutex_unlock(&idle_mut);
        return 0;
    }
    pthread_mutex_unlock(&idle_mut);
    return new_session_thread(tp);
}

bool file_exists(const std::string &path, bool non_empty = false)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (!non_empty || st.st_size > 0);
}

/* The listeners are closed once a stop was requested. */
void close_listeners()
{
    int fd = g_daemon_sock;
    g_daemon_sock = -1;
    if (fd >= 0)
        close(fd);
    fd = g_ssl_daemon_sock;
    g_ssl_daemon_sock = -1;
    if (fd >= 0)
        close(fd);
}

/* Main-flow side of SIGHUP and SIGTERM: SIGTERM exits inside
 * service_stop_check; SIGHUP closes the listeners. */
bool stop_requested()
{
    if (service_stop_check() == 0)
        return false;
    g_signo = 1;
    close_listeners();
    return true;
}

void ssl_setup(int tls_fd)
{
    if (tls_fd < 0) {
        g_starttls = 1;
        g_ssl_daemon_sock = -1;
        return;
    }
    if (ssl_init() != 0)
        exit_service("SSL_CTX_new: %s\n", ERR_error_string(ERR_get_error(), nullptr));
    std::string crt = vm_path("/home/mail/#cert/ssl-crt");
    std::string key = vm_path("/home/mail/#cert/ssl-key");
    std::string chain = vm_path("/home/mail/#cert/ssl-chain");
    if (!file_exists(crt)) {
        trace(&g_svclogh, 11, 707, "ssl disabled: certificate file not found");
        g_ssl_daemon_sock = -1;
        g_starttls = 1;
        return;
    }
    if (SSL_CTX_use_certificate_file(g_ssl_ctx, crt.c_str(), SSL_FILETYPE_PEM) <= 0)
        exit_service("SSL_CTX_use_certificate_file: SSL_CTX_use_certificate err");
    if (SSL_CTX_use_PrivateKey_file(g_ssl_ctx, key.c_str(), SSL_FILETYPE_PEM) <= 0)
        exit_service("SSL_CTX_use_RSAPrivateKey_file: SSL_CTX_use_RSAPrivateKey err\n");
    if (file_exists(chain, true) && SSL_CTX_use_certificate_chain(g_ssl_ctx, chain.c_str(), 0) < 0)
        exit_service("make_daemon: SSL_CTX_use_certificate_chain err\n");
}

/* Exclusive flock, retried every second; gives up when the listener was
 * closed meanwhile. */
bool lock_turn(int lockfd, volatile int &listener)
{
    if (lockfd < 0)
        return true;
    while (flock(lockfd, LOCK_EX | LOCK_NB) != 0) {
        if (listener < 0)
            return false;
        struct pollfd p = {service_stop_fd(), POLLIN, 0};
        poll(&p, 1, 1000);
        if (g_daemon_stat == -1)
            return false;
    }
    return true;
}

void unlock_turn(int lockfd)
{
    if (lockfd >= 0)
        flock(lockfd, LOCK_UN);
}

/* One listening port: plain (accepted by the kept threads in turn) or TLS
 * (its own accept thread). */
struct loop_kind {
    const char *lockname;
    volatile int *listener;
    int ssl;
    int wait_ms;
};

int open_lockfile(const loop_kind &k)
{
    std::string path = vm_path(k.lockname);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) {
        if (k.ssl)
            trace_sys(&g_svclogh, 5, 0, "open: %m");
        else
            trace_sys(&g_svclogh, 1, 0, "FATAL ERR: flock (%m)");
    }
    return fd;
}

/* Makes the accepted socket the stream of tp; false when it had to be
 * given up (closed; the control block stays with the caller). */
bool open_session(LPTCB tp, int fd, const loop_kind &k)
{
    // Replies are written whole and flushed before each read; small ones
    // must not wait for the client's delayed acknowledgement.  The socket
    // came non-blocking from accept4.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tp->net = nt_fdopenex2(fd, NT_SOCKET | NT_RD | NT_WR, tp->heap);
    if (tp->net == nullptr) {
        close(fd);
        return false;
    }
    tp->ssl = k.ssl;
    sessions++;
    return true;
}

/* Gives back an unused control block and its session slot. */
void give_back(LPTCB tp)
{
    thr_ini(tp);
    thr_release();
}

/* Waits for the port's turn and accepts one connection: its socket, or -1
 * once a stop was requested or the listener closed. */
int accept_one(const loop_kind &k, int lockfd)
{
    for (;;) {
        if (g_daemon_stat == -1 || *k.listener < 0 || !lock_turn(lockfd, *k.listener)) {
            unlock_turn(lockfd);
            return -1;
        }
        int lfd = *k.listener;
        struct pollfd p[2] = {{lfd, POLLIN, 0}, {service_stop_fd(), POLLIN, 0}};
        int r = lfd >= 0 ? poll(p, 2, k.wait_ms) : 0;
        if (r < 0 && errno != EINTR) {
            if (k.ssl)
                trace_sys(&g_svclogh, 5, 731, "poll: %m");
            else
                trace_sys(&g_svclogh, 5, 429, "smtp-inboundd poll: %m <signal: %d>", g_signo);
        }
        if (g_daemon_stat == -1 || *k.listener < 0) {
            unlock_turn(lockfd);
            return -1;
        }
        if (r <= 0 || !(p[0].revents & POLLIN)) {
            unlock_turn(lockfd);
            if (r > 0 && !(p[0].revents & POLLIN))
                usleep(100000);     // only the stop pipe woke us
            continue;
        }
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            unlock_turn(lockfd);
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
                continue;       // another process took it
            errno = err;
            trace_sys(&g_svclogh, 5, k.ssl ? 734 : 430, k.ssl ? "accept: %m" : "smtp-inboundd accept: %m");
            if (k.ssl && *k.listener < 0)
                return -1;
            sleep(1);
            continue;
        }
        unlock_turn(lockfd);
        return fd;
    }
}

const loop_kind plain = {"/tmp/.smtp.lock", &g_daemon_sock, 0, 30000};
int plain_lockfd = -1;

/* The plain port's accept turn, on a kept thread: true with tp holding the
 * accepted session, false once the port stopped. */
bool lead_plain(LPTCB &tp)
{
    for (;;) {
        // With every session slot taken this waits for a session to end,
        // or for a stop signal.
        tp = get_tcb(nullptr);
        if (tp == nullptr && g_daemon_stat == -1)
            return false;
        if (tp == nullptr) {
            sleep(5);
            continue;
        }
        for (;;) {
            int fd = accept_one(plain, plain_lockfd);
            if (fd < 0) {
                give_back(tp);
                tp = nullptr;
                return false;
            }
            if (open_session(tp, fd, plain))
                return true;
        }
    }
}

/* The end of the TLS accept thread, giving back the unused control block
 * tp (NULL when it holds none). */
[[noreturn]] void finish_tls_loop(LPTCB tp)
{
    tls_loop_running--;
    if (tp == nullptr)
        pthread_exit(nullptr);
    thr_ini(tp);
    thr_fin(nullptr);
}

void *tls_loop(void *)
{
    static const loop_kind k = {"/tmp/.smtps.lock", &g_ssl_daemon_sock, 1, 3000};
    int lockfd = open_lockfile(k);
    if (*k.listener >= 0)
        fcntl(*k.listener, F_SETFL, fcntl(*k.listener, F_GETFL) | O_NONBLOCK);
    for (;;) {
        LPTCB tp = get_tcb(nullptr);
        if (tp == nullptr && g_daemon_stat == -1)
            finish_tls_loop(nullptr);
        if (tp == nullptr) {
            sleep(5);
            continue;
        }
        for (;;) {
            int fd = accept_one(k, lockfd);
            if (fd < 0)
                finish_tls_loop(tp);
            if (open_session(tp, fd, k))
                break;
        }
        // Handed to a kept thread, retried while none can be started.
        for (int r; (r = run_session(tp)) != 0;) {
            trace(&g_svclogh, 5, 736, "pthread_create(ssl): %s", strerror(r));
            sleep(1);
        }
    }
}

/* The plain port's first accept turn, on a thread of its own. */
void start_plain_turn()
{
    if (g_daemon_sock < 0)
        return;
    plain_lockfd = open_lockfile(plain);
    fcntl(g_daemon_sock, F_SETFL, fcntl(g_daemon_sock, F_GETFL) | O_NONBLOCK);
    pthread_mutex_lock(&idle_mut);
    lead_vacant = true;
    pthread_mutex_unlock(&idle_mut);
    for (;;) {
        int r = new_session_thread(nullptr);
        if (r == 0)
            return;
        if (r != EAGAIN) {
            errno = r;
            trace_sys(&g_svclogh, 5, 0, "FATAL ERR: pthread_creata: %m");
            return;
        }
        sleep(5);
    }
}

/* The main thread after start-up: waits for SIGHUP or SIGTERM (SIGTERM
 * exits inside stop_requested), then for the running sessions and the
 * accept turns, and exits 0. */
[[noreturn]] void wait_for_stop()
{
    while (!stop_requested()) {
        struct pollfd p = {service_stop_fd(), POLLIN, 0};
        if (poll(&p, 1, 1000) != 0)
            continue;
        pthread_mutex_lock(&idle_mut);
        bool vacant = lead_vacant;
        pthread_mutex_unlock(&idle_mut);
        if (vacant)
            new_session_thread(nullptr);    // it goes idle if the turn was taken meanwhile
    }
    while (sessions.load() > 0 || tls_loop_running.load() > 0 || plain_accepting.load() > 0)
        usleep(20000);
    exit(0);
}

void start_tls_loop()
{
    if (g_ssl_daemon_sock <= 0)
        return;
    pthread_t t;
    tls_loop_running++;
    for (;;) {
        int r = pthread_create(&t, &detached, tls_loop, nullptr);
        if (r == 0)
            return;
        if (r != EAGAIN) {
            errno = r;
            trace_sys(&g_svclogh, 5, 0, "FATAL ERR: pthread_creata: %m");
            tls_loop_running--;
            return;
        }
        sleep(5);
    }
}

} // namespace

extern "C" void inbound_session_end(void)
{
    sessions--;
}

int main(int argc, char **argv)
{
    service_args_t sa;
    service_args(argc, argv, &sa);

    std::string home = vm_path("/home/mail");
    if (chdir(home.c_str()) != 0) {
        // keep going: every path the daemon opens is absolute
    }
    svclog_init(1, &g_svclogh, 1);

    char *dom = zad_conf_init(nullptr);
    if (dom == nullptr) {
        trace(&g_svclogh, 1, 350, "smtp-inboundd zad_conf_init error");
        exit(-1);
    }
    sncpy(g_fqdn, dom, sizeof g_fqdn);
    g_default_domain = g_fqdn;
    std::string qroot = vm_path(std::string("/home/mail/#queue/") + g_fqdn);
    sncpy(g_PathQueue, qroot.c_str(), sizeof g_PathQueue);

    g_conf_daemon = CONF_RECEIVER;
    g_proccesstype = 1;
    conf_init(0);

    sncpy(g_svcname, sa.name, sizeof g_svcname);
    g_proc_number = sa.procno;
    g_daemon_sock = atoi(sa.arg2);
    g_ssl_daemon_sock = atoi(sa.arg3);
    if (g_ssl_daemon_sock <= 0)
        g_ssl_daemon_sock = -1;

    if (g_stimeout == 0)
        g_stimeout = 600;
    if (g_timeout == 0)
        g_timeout = 180;

    daemon_status(1);
    zad_serverconf_search_auth(&g_auth_type);
    pthread_attr_init(&detached);
    // Session threads need little stack (buffers live in the arena); small
    // stacks stay in the C library's cache instead of being mapped anew.
    pthread_attr_setstacksize(&detached, SESSION_STACK);
    int r = pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    if (r != 0)
        exit_service("setdetach: %s\n", strerror(r));

    umask(017);
    service_signals();

    ssl_setup(g_ssl_daemon_sock);

    struct local_conf lc;
    local_conf(&lc);
    g_force_auth = lc.force_auth;
    zad_ldap_init();
    select_deliverd_init();

    start_tls_loop();
    trace_sys(&g_svclogh, 5, 428, "smtp-inboundd service started %s", INBOUND_VERSION);

    start_plain_turn();
    wait_for_stop();
}
