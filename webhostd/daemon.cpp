/*
 * daemon.cpp - start-up and accept loops of webhostd and adminhostd.
 *
 * Started by the service launcher as "webhostd SERVICE PLAINFD TLSFD" (the
 * administration server when the program name contains "adminhostd").
 * Reads its settings and access list from the directory, sets up TLS from
 * /home/mail/#cert, writes the pid marker /var/run/<name>/<pid> and runs
 * one accept loop per listener (plain on the main thread, TLS on a thread
 * of its own).  Processes sharing a listener take turns with a flock on
 * /tmp/.http.lock, /tmp/.https.lock (adminhostd: /tmp/.adminhost.lock,
 * /tmp/.adminhosts.lock).  Every connection runs http_main on a kept
 * connection thread: a thread whose connection ended waits for the next
 * one, with its control block, arena, TLS session and the modules'
 * thread-specific data emptied in between, so a kept thread serves as a
 * new one would.  g_max_thread bounds the slots (connections plus the one
 * each accept loop holds while it waits), and a thread is started only
 * when none is idle, so there are never more connection threads than
 * slots.  One client address holds at most g_max_per_client slots; a
 * connection beyond them is refused at once, so one client cannot starve
 * the others.
 *
 * SIGHUP and SIGTERM only record the signal (a byte on a pipe); the accept
 * loops and a watcher thread then close the listeners, remove the pid
 * marker and log, and the process exits 0 once the running connections end.
 */
#include "httpd.h"

#include "dirlink.h"
#include "vmpath.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <string>
#include <unordered_map>
#include <arpa/inet.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

int g_admin = 0;
uint16_t g_Port = 10080, g_SslPort = 10443;
int g_admin_port = 50080, g_admin_sport = 50443;
int g_max_thread = 250;
int g_http_log_level = 10;
int g_max_process = 4;
char g_doc_root[1024] = "/opt/valmora/mail/httpd-root";
int g_doc_root_off = 0;
char g_charset[32] = "Shift_JIS";
char g_Fqdn[256];
char g_DefDomain[256];
char g_svcname[32];
int g_daemon_sock = -1, g_ssl_daemon_sock = -1;
int g_recv_timeout = 180, g_send_timeout = 600;
int g_max_per_client = 100;
int g_thread_n = 0;
pthread_mutex_t g_thread_n_mut = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_thread_cond = PTHREAD_COND_INITIALIZER;
pthread_key_t idxTCB;
pthread_mutex_t lock_memory_mng = PTHREAD_MUTEX_INITIALIZER;
SSL_CTX *g_ssl_ctx = nullptr;
svclog_hdl_t g_http_svclogh = {-1, 4, PTHREAD_MUTEX_INITIALIZER, 10, 0, 0, 0};
char pidfile[1024];

}

namespace {

svclog_hdl_t *L = &g_http_svclogh;
const char *g_progname = "webhostd";
int g_sigpipe[2] = {-1, -1};
volatile sig_atomic_t g_signo = 0;
std::atomic<bool> g_stopping{false};
pthread_mutex_t g_stop_mut = PTHREAD_MUTEX_INITIALIZER;
bool g_stopped = false;

/* closes both listeners and removes the pid marker (daemon_status(0)) */
void daemon_close()
{
    for (int *fd : {&g_daemon_sock, &g_ssl_daemon_sock}) {
        int s = __atomic_exchange_n(fd, -1, __ATOMIC_SEQ_CST);
        if (s > 0)
            close(s);
    }
    if (pidfile[0] != '\0')
        unlink(pidfile);
}

/* The work of a stop signal, done once by whichever thread sees it first. */
void stop_service()
{
    pthread_mutex_lock(&g_stop_mut);
    if (!g_stopped) {
        g_stopped = true;
        g_stopping = true;
        int sig = g_signo;
        if (sig == SIGHUP)
            svclog_fatal(L, 5, 702, "closing service by signal: %d", sig);
        else
            svclog_fatal(L, 5, 703, "terminate by signal: %d", sig);
        daemon_close();
        pthread_cond_broadcast(&g_thread_cond);
    }
    pthread_mutex_unlock(&g_stop_mut);
}

void on_signal(int sig)
{
    int saved = errno;
    g_signo = sig;
    if (g_sigpipe[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t r = write(g_sigpipe[1], &c, 1);
    }
    errno = saved;
}

bool signalled()
{
    pollfd p{g_sigpipe[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void *signal_watch(void *)
{
    pollfd p{g_sigpipe[0], POLLIN, 0};
    while (poll(&p, 1, -1) <= 0) {
    }
    stop_service();
    return nullptr;
}

[[noreturn]] void exit_service(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void exit_service(const char *fmt, ...)
{
    if (fmt != nullptr) {
        char buf[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        svclog_sys(L, 5, 700, "%s", buf);
    }
    daemon_close();
    exit(-1);
}

void daemon_status(int on)
{
    if (!on) {
        daemon_close();
        return;
    }
    std::string dir = vm_path(g_admin ? "/var/run/adminhostd" : "/var/run/webhostd");
    mkdir(dir.c_str(), 0700);
    snprintf(pidfile, sizeof pidfile, "%s/%d", dir.c_str(), static_cast<int>(getpid()));
    int fd = open(pidfile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        svclog_sys(L, 5, 0, "open %s: %m", pidfile);
    else
        close(fd);
}

/* The process environment is emptied; the suite root and the time zone
 * (read once here) are all the server and its modules keep of it. */
int http_init()
{
    std::string root = vm_root();
    // Connections one client address may hold at a time (0: no limit); a
    // browser opens a handful, so only a client holding slots on purpose
    // meets it.
    if (const char *cap = getenv("VALMORA_WEB_MAX_PER_CLIENT"); cap != nullptr && *cap != '\0')
        g_max_per_client = atoi(cap);
    const char *tz = getenv("TZ");
    std::string zone = tz != nullptr ? tz : "";
    bool has_tz = tz != nullptr;
    tzset();
    time_t now = time(nullptr);
    struct tm tmp;
    localtime_r(&now, &tmp);
    clearenv();
    if (!root.empty())
        setenv("VALMORA_ROOT", root.c_str(), 1);
    if (has_tz)
        setenv("TZ", zone.c_str(), 1);
    const char *dom = zad_conf_init(nullptr);
    if (dom == nullptr) {
        svclog_sys(L, 5, 71, "zad initialize err");
        exit(-1);
    }
    snprintf(g_DefDomain, sizeof g_DefDomain, "%s", dom);
    if (zad_gethostname(g_Fqdn, 255) != 0) {
        svclog_sys(L, 5, 72, "zad gethostname err");
        exit(-1);
    }
    return 0;
}

void load_acl()
{
    char value[1024] = "", after[1024] = "";
    long more = 0;
    if (zad_access_http_search(nullptr, value, &more) != 0 || value[0] == '\0')
        return;
    for (int n = 0;; n++) {
        snprintf(after, sizeof after, "%.512s", value);
        svclog(L, 11, n == 0 ? 69 : 70, "ACL <%s>", value);
        char *slash = strchr(value, '/');
        const char *mask = "255.255.255.255";
        if (slash != nullptr) {
            *slash = '\0';
            mask = slash + 1;
        }
        acl_add(value, mask);
        if (!more)
            break;
        value[0] = '\0';
        if (zad_access_http_search(after, value, &more) != 0 || value[0] == '\0')
            break;
    }
}

void read_config(int, char **argv)
{
    g_admin = strstr(argv[0], "adminhostd") != nullptr;
    g_progname = g_admin ? "adminhostd" : "webhostd";
    long port = 10080, sport = 10443, backlog = 0, timeout = 0, aport = g_admin_port,
         asport = g_admin_sport, process = g_max_process, maxthread = g_max_thread,
         loglevel = g_http_log_level;
    zad_http_httpconf_search(&port, &sport, &backlog, &timeout, &aport, &asport, &process,
                             &maxthread, &loglevel);
    g_Port = static_cast<uint16_t>(port);
    g_SslPort = static_cast<uint16_t>(sport);
    g_admin_port = static_cast<int>(aport);
    g_admin_sport = static_cast<int>(asport);
    g_max_process = static_cast<int>(process);
    g_max_thread = static_cast<int>(maxthread);
    g_http_log_level = static_cast<int>(loglevel);
    load_acl();
}

/* The service name over the argument area, never past its end. */
void set_title(int argc, char **argv, const char *title)
{
    char *start = argv[0];
    char *end = argv[argc - 1] + strlen(argv[argc - 1]);
    size_t room = static_cast<size_t>(end - start);
    size_t len = strnlen(title, room < 32 ? room : 32);
    memcpy(start, title, len);
    memset(start + len, 0, room - len);
}

void ssl_init()
{
    SSL_load_error_strings();
    OPENSSL_init_ssl(0, nullptr);
    g_ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (g_ssl_ctx == nullptr)
        exit_service("SSL_CTX_new err");
    SSL_CTX_set_min_proto_version(g_ssl_ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(g_ssl_ctx, SSL_VERIFY_NONE, nullptr);
    std::string crt = vm_path("/home/mail/#cert/ssl-crt"), key = vm_path("/home/mail/#cert/ssl-key"),
                chain = vm_path("/home/mail/#cert/ssl-chain");
    struct stat st;
    if (stat(crt.c_str(), &st) != 0) {
        svclog(L, 11, 707, "ssl disabled: certificate file not found");
        // descriptor 0 is no listener: it is never closed
        if (g_ssl_daemon_sock > 0)
            close(g_ssl_daemon_sock);
        g_ssl_daemon_sock = -1;
        SSL_CTX_free(g_ssl_ctx);
        g_ssl_ctx = nullptr;
        return;
    }
    if (SSL_CTX_use_certificate_file(g_ssl_ctx, crt.c_str(), SSL_FILETYPE_PEM) != 1)
        exit_service("SSL_CTX_use_certificate_file: SSL_CTX_use_certificate err");
    if (SSL_CTX_use_PrivateKey_file(g_ssl_ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        exit_service("SSL_CTX_use_RSAPrivateKey_file: SSL_CTX_use_RSAPrivateKey err\n");
    if (stat(chain.c_str(), &st) == 0 && st.st_size > 0) {
        FILE *f = fopen(chain.c_str(), "r");
        if (f == nullptr)
            exit_service("make_daemon: SSL_CTX_use_certificate_chain err\n");
        SSL_CTX_clear_extra_chain_certs(g_ssl_ctx);
        ERR_clear_error();
        while (X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
            if (SSL_CTX_add_extra_chain_cert(g_ssl_ctx, x) != 1) {
                X509_free(x);
                fclose(f);
                exit_service("make_daemon: SSL_CTX_use_certificate_chain err\n");
            }
        }
        unsigned long e = ERR_peek_last_error();
        fclose(f);
        if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE))
            exit_service("make_daemon: SSL_CTX_use_certificate_chain err\n");
        ERR_clear_error();
    }
}

int open_lock(const char *path)
{
    std::string p = vm_path(path);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0)
        svclog_sys(L, 5, 0, "open: %m");
    return fd;
}

/* Connection threads get 1 MB stacks instead of the 8 MB default: the C
 * library then keeps the stacks of ended threads for the next ones instead
 * of unmapping and mapping them for every connection. */
void connection_stack(pthread_attr_t *attr)
{
    pthread_attr_setstacksize(attr, 1024 * 1024);
}

/* Control blocks of ended connections, for the next get_tcb (linked
 * through their first word; under lock_memory_mng). */
void *kept_blocks = nullptr;

/* Keeps a control block for the next connection. */
void block_give(TCB *tcb)
{
    pthread_mutex_lock(&lock_memory_mng);
    *reinterpret_cast<void **>(tcb) = kept_blocks;
    kept_blocks = tcb;
    pthread_mutex_unlock(&lock_memory_mng);
}

/* Connection threads are kept between connections: a thread whose
 * connection ended waits here for the next control block. */
struct conn_thread {
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    TCB *next = nullptr;            // the control block of its next connection
    conn_thread *next_idle = nullptr;
};
pthread_mutex_t idle_mut = PTHREAD_MUTEX_INITIALIZER;
conn_thread *idle_threads = nullptr;

/* Live connections per client address. */
pthread_mutex_t client_mut = PTHREAD_MUTEX_INITIALIZER;
auto &client_slots = *new std::unordered_map<uint32_t, int>;     // never destroyed: threads outlive exit

bool client_take(uint32_t addr)
{
    pthread_mutex_lock(&client_mut);
    int &n = client_slots[addr];
    bool ok = g_max_per_client <= 0 || n < g_max_per_client;
    if (ok)
        n++;
    else if (n == 0)
        client_slots.erase(addr);
    pthread_mutex_unlock(&client_mut);
    return ok;
}

void client_give(uint32_t addr)
{
    pthread_mutex_lock(&client_mut);
    auto it = client_slots.find(addr);
    if (it != client_slots.end() && --it->second <= 0)
        client_slots.erase(it);
    pthread_mutex_unlock(&client_mut);
}

/* A connection past its client's slots: a short answer on a plain port
 * (never waiting for the client), then closed. */
void refuse_client(int s, bool tls, const sockaddr_in &peer)
{
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    svclog(L, 5, 0, "too many connections from %s", addr);
    if (!tls) {
        static const char reply[] = "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\n"
                                    "Connection: close\r\n\r\n<HTML>503 Too many connections</HTML>";
        [[maybe_unused]] ssize_t r = send(s, reply, sizeof reply - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        shutdown(s, SHUT_WR);
    }
    close(s);
}

/* Gives back the slot of a connection that ended or was never made. */
void slot_give()
{
    pthread_mutex_lock(&g_thread_n_mut);
    g_thread_n--;
    if (g_max_thread > 0)
        pthread_cond_signal(&g_thread_cond);
    pthread_mutex_unlock(&g_thread_n_mut);
}

void *conn_loop(void *arg)
{
    auto *self = static_cast<conn_thread *>(arg);
    for (;;) {
        TCB *tcb = self->next;
        self->next = nullptr;
        http_main(tcb);
        // Idle before the slot is given back: the connection that the slot
        // lets in finds this thread instead of starting one more.
        pthread_mutex_lock(&idle_mut);
        self->next_idle = idle_threads;
        idle_threads = self;
        pthread_mutex_unlock(&idle_mut);
        slot_give();
        pthread_mutex_lock(&idle_mut);
        while (self->next == nullptr)
            pthread_cond_wait(&self->wake, &idle_mut);
        pthread_mutex_unlock(&idle_mut);
    }
    return nullptr;
}

/* Gives the connection to an idle kept thread, else to a new one; an error
 * number of pthread_create when neither was possible. */
int run_connection(TCB *tcb, pthread_attr_t *attr)
{
    pthread_mutex_lock(&idle_mut);
    if (conn_thread *t = idle_threads) {
        idle_threads = t->next_idle;
        t->next = tcb;
        pthread_cond_signal(&t->wake);
        pthread_mutex_unlock(&idle_mut);
        return 0;
    }
    pthread_mutex_unlock(&idle_mut);
    auto *t = new conn_thread;
    t->next = tcb;
    pthread_t tid;
    int r = pthread_create(&tid, attr, conn_loop, t);
    if (r != 0)
        delete t;
    return r;
}

struct loop_msgs {
    int poll, accept, create, before, after;
    const char *t_before, *t_after;
};

[[noreturn]] void loop_shutdown(int lockfd, bool locked, const loop_msgs &m)
{
    if (locked)
        flock(lockfd, LOCK_UN);
    stop_service();
    pthread_mutex_lock(&g_thread_n_mut);
    g_thread_n--;
    pthread_mutex_unlock(&g_thread_n_mut);
    svclog(L, 11, m.before, "%s", m.t_before);
    for (;;) {
        pthread_mutex_lock(&g_thread_n_mut);
        int n = g_thread_n;
        pthread_mutex_unlock(&g_thread_n_mut);
        if (n <= 0)
            break;
        sleep(1);
    }
    svclog(L, 11, m.after, "%s", m.t_after);
    exit(0);
}

[[noreturn]] void accept_loop(int *listen_fd, int lockfd, pthread_attr_t *attr, const loop_msgs &m)
{
    for (;;) {
        TCB *tcb = get_tcb();
        if (tcb == nullptr) {
            // stopping while waiting for a slot: no slot is held
            pthread_mutex_lock(&g_thread_n_mut);
            g_thread_n++;
            pthread_mutex_unlock(&g_thread_n_mut);
            loop_shutdown(lockfd, false, m);
        }
        for (;;) {
            bool locked = false;
            while (lockfd >= 0 && !g_stopping) {
                if (flock(lockfd, LOCK_EX) == 0) {
                    locked = true;
                    break;
                }
                sleep(1);
            }
            for (;;) {
                int fd = __atomic_load_n(listen_fd, __ATOMIC_SEQ_CST);
                if (fd < 0 || g_stopping || signalled()) {
                    block_give(tcb);
                    loop_shutdown(lockfd, locked, m);
                }
                pollfd p[2] = {{fd, POLLIN, 0}, {g_sigpipe[0], POLLIN, 0}};
                int r = poll(p, 2, 3000);
                if (r < 0 && errno != EINTR)
                    svclog_sys(L, 5, m.poll, "poll: %m");
                if (r > 0 && (p[0].revents & POLLIN) && !(p[1].revents & POLLIN))
                    break;
            }
            int fd = __atomic_load_n(listen_fd, __ATOMIC_SEQ_CST);
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            int s = fd >= 0 ? accept4(fd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_CLOEXEC) : -1;
            if (s < 0) {
                if (locked)
                    flock(lockfd, LOCK_UN);
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    continue;   // another process took it
                svclog_sys(L, 5, m.accept, "accept: %m");
                if (__atomic_load_n(listen_fd, __ATOMIC_SEQ_CST) < 0 || g_stopping) {
                    block_give(tcb);
                    loop_shutdown(lockfd, false, m);
                }
                sleep(1);
                continue;
            }
            if (locked)
                flock(lockfd, LOCK_UN);
            if (!client_take(peer.sin_addr.s_addr)) {
                refuse_client(s, listen_fd == &g_ssl_daemon_sock, peer);
                continue;
            }
            tcb->sock = s;
            tcb->remote_sock = peer;
            for (int e; (e = run_connection(tcb, attr)) != 0;) {
                errno = e;
                svclog_sys(L, 5, m.create, "pthread_create: %m");
                sleep(1);
            }
            break;
        }
    }
}

constexpr loop_msgs kPlainMsgs{718, 721, 722, 719, 720, "before wait_all_thr_fin",
                               "after wait_all_thr_fin"};
constexpr loop_msgs kSslMsgs{723, 726, 727, 724, 725, "before wait_all_thr_fin/ssl",
                             "after wait_all_thr_fin/ssl"};

void *make_ssl_daemon(void *)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (e != 0)
        exit_service("setdetach: %s\n", strerror(e));
    connection_stack(&attr);
    fcntl(g_ssl_daemon_sock, F_SETFL, fcntl(g_ssl_daemon_sock, F_GETFL) | O_NONBLOCK);
    int lockfd = open_lock(g_admin ? "/tmp/.adminhosts.lock" : "/tmp/.https.lock");
    accept_loop(&g_ssl_daemon_sock, lockfd, &attr, kSslMsgs);
}

[[noreturn]] void make_daemon()
{
    umask(017);
    pthread_key_create(&idxTCB, nullptr);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
        exit_service("pthread_attr_setdetachstate: err");
    connection_stack(&attr);
    if (pipe2(g_sigpipe, O_CLOEXEC | O_NONBLOCK) != 0)
        exit_service("pipe: %s", strerror(errno));
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (g_ssl_daemon_sock >= 0)
        ssl_init();
    daemon_status(1);
    zad_ldap_init();
    modtsd_init();
    pthread_t tid;
    pthread_create(&tid, &attr, signal_watch, nullptr);
    bool tls = g_ssl_daemon_sock > 0;
    if (tls)
        pthread_create(&tid, &attr, make_ssl_daemon, nullptr);
    fcntl(g_daemon_sock, F_SETFL, fcntl(g_daemon_sock, F_GETFL) | O_NONBLOCK);
    int lockfd = open_lock(g_admin ? "/tmp/.adminhost.lock" : "/tmp/.http.lock");
    svclog(L, 5, 708, "%s service started%s", g_progname, tls ? " /ssl" : "");
    accept_loop(&g_daemon_sock, lockfd, &attr, kPlainMsgs);
}

} // namespace

extern "C" {

TCB *cur_tcb(void)
{
    return static_cast<TCB *>(pthread_getspecific(idxTCB));
}

/* Reserves a thread slot and a control block; NULL only when the server is
 * stopping while it waits for a slot. */
TCB *get_tcb(void)
{
    pthread_mutex_lock(&g_thread_n_mut);
    while (g_max_thread > 0 && g_thread_n >= g_max_thread) {
        if (g_stopping) {
            pthread_mutex_unlock(&g_thread_n_mut);
            return nullptr;
        }
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += 1;
        pthread_cond_timedwait(&g_thread_cond, &g_thread_n_mut, &ts);
    }
    g_thread_n++;
    pthread_mutex_unlock(&g_thread_n_mut);
    void *p;
    for (;;) {
        pthread_mutex_lock(&lock_memory_mng);
        p = kept_blocks;
        if (p != nullptr)
            kept_blocks = *static_cast<void **>(p);
        else
            p = malloc(TCB_BLOCK_SIZE);
        pthread_mutex_unlock(&lock_memory_mng);
        if (p != nullptr)
            break;
        svclog_sys(L, 5, 751, "malloc(%d) failure: %m", TCB_BLOCK_SIZE);
        sleep(5);
    }
    auto *tcb = static_cast<TCB *>(p);
    memset(tcb, 0, sizeof *tcb);
    tcb->sock = -1;
    arena_init(tcb);
    return tcb;
}

int thr_ini(TCB *tcb)
{
    pthread_setspecific(idxTCB, tcb);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    socklen_t len = sizeof tcb->remote_sock;
    getpeername(tcb->sock, reinterpret_cast<sockaddr *>(&tcb->remote_sock), &len);
    len = sizeof tcb->local_sock;
    getsockname(tcb->sock, reinterpret_cast<sockaddr *>(&tcb->local_sock), &len);
    bool tls = ntohs(tcb->local_sock.sin_port) == g_SslPort;
    fcntl(tcb->sock, F_SETFL, fcntl(tcb->sock, F_GETFL) | O_NONBLOCK);
    if (MakeCon(tls, tcb->sock) == nullptr) {
        if (tcb->con != nullptr)
            tcb->con->sock = -1;
        shutdown(tcb->sock, SHUT_RDWR);
        close(tcb->sock);
        tcb->sock = -1;
        return 0;
    }
    memset(tcb->thr_Head, 0, sizeof tcb->thr_Head);
    return 1;
}

/* Ends the calling thread's connection and empties everything of it: the
 * stream, the modules' thread-specific data, the arena (its used part
 * cleared) and the control block, which goes back for the next
 * connection.  The thread slot is given back by the kept thread itself. */
void *thr_fin(void)
{
    TCB *tcb = cur_tcb();
    if (tcb == nullptr)
        return nullptr;
    DoClose();
    if (tcb->sock >= 0)
        close(tcb->sock);
    modtsd_clear();
    client_give(tcb->remote_sock.sin_addr.s_addr);
    mem_ext *first = tcb->heap;
    size_t used = first->ext_cur != nullptr ? static_cast<size_t>(first->ext_cur - first->membuf) : 0;
    arena_release(tcb);
    memset(first->membuf, 0, used);
    pthread_setspecific(idxTCB, nullptr);
    block_give(tcb);
    return nullptr;
}

} // extern "C"

extern "C" int webhostd_main(int argc, char **argv)
{
    std::string home = vm_path("/home/mail");
    [[maybe_unused]] int r = chdir(home.c_str());
    if (argc != 4) {
        printf("%s: cannot execute from shell\n", argv[0]);
        return -1;
    }
    svclog_init(4, &g_http_svclogh, 0);
    arena_setup();
    http_init();
    read_config(argc, argv);
    svclog_set_loglevel(&g_http_svclogh, g_http_log_level);
    if (g_admin) {
        g_max_process = 1;
        g_Port = static_cast<uint16_t>(g_admin_port);
        g_SslPort = static_cast<uint16_t>(g_admin_sport);
        snprintf(g_doc_root, sizeof g_doc_root, "%s", "/opt/valmora/mail/mgcon");
        std::string img = vm_path("/home/mail/#tmp.img");
        mkdir(img.c_str(), 0755);
        snprintf(g_charset, sizeof g_charset, "euc-jp");
    }
    // The document root as the containment check sees it: below the suite
    // root and with its own symbolic links resolved.
    char real[1024];
    std::string root = vm_path(g_doc_root);
    if (resolve_path(root.c_str(), real, sizeof real) != 0)
        snprintf(real, sizeof real, "%s", root.c_str());
    snprintf(g_doc_root, sizeof g_doc_root, "%s", real);
    g_doc_root_off = static_cast<int>(strlen(g_doc_root));
    snprintf(g_svcname, sizeof g_svcname, "%s", argv[1]);
    g_daemon_sock = atoi(argv[2]);
    g_ssl_daemon_sock = atoi(argv[3]);
    if (g_ssl_daemon_sock <= 0)
        g_ssl_daemon_sock = g_ssl_daemon_sock == 0 ? 0 : -1;
    set_title(argc, argv, g_svcname);
    make_daemon();
}
