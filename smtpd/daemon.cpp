/*
 * daemon.cpp - start-up, pid marker, stop signals and thread pools of the
 * SMTP daemons.
 *
 * The stop handlers only record the signal (and wake the main loop through
 * a pipe); the main flow calls service_stop_check, which writes the log
 * line, removes the marker /var/run/mail/<pid> and, for SIGTERM, exits.
 * Control blocks come from two bounded pools (session threads and delivery
 * threads); a new thread waits on the pool's condition while it is full.
 * The blocks of the session pool are kept after use (emptied: the used
 * part of the arena cleared, its extensions freed) and serve the next
 * get_tcb, so a busy daemon does not allocate one per connection.
 */
#include "smtp.h"
#include "vmpath.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

extern "C" {

volatile sig_atomic_t g_daemon_stat = 1;
const char *const signal2str[32] = {
    "",        "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT",
    "SIGBUS",  "SIGFPE",  "SIGKILL",   "SIGUSR1", "SIGSEGV",   "SIGUSR2", "SIGPIPE",
    "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",
    "SIGTTIN", "SIGTTOU", "SIGURG",    "SIGXCPU", "SIGXFSZ",   "SIGVTALRM", "SIGPROF",
    "SIGWINCH", "SIGIO",  "SIGPWR",    "SIGUNUSED"};
char g_PathQueue[4095];

int g_thread_n = 0, g_max_thread = 0;
pthread_mutex_t g_thread_n_mut = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_thread_n_cond = PTHREAD_COND_INITIALIZER;
int g_deliver_n = 0, g_max_deliver = 0;
pthread_mutex_t g_deliver_n_mut = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_deliver_n_cond = PTHREAD_COND_INITIALIZER;
pthread_key_t idxTCB;

}

namespace {

char marker_path[4096];
volatile sig_atomic_t hup_sig = 0;     // signal number of a graceful stop
volatile sig_atomic_t term_sig = 0;    // signal number of an immediate stop
bool hup_handled = false;
int stop_msgno = 753;                   // first of the four stop log numbers
int stop_pipe[2] = {-1, -1};

int notify_locks = 0;
pthread_mutex_t g_flock_mut = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_flock_cond = PTHREAD_COND_INITIALIZER;

pthread_once_t key_once = PTHREAD_ONCE_INIT;

void make_key()
{
    pthread_key_create(&idxTCB, nullptr);
}

void wake_main()
{
    if (stop_pipe[1] >= 0) {
        int saved = errno;
        char c = 1;
        [[maybe_unused]] ssize_t r = write(stop_pipe[1], &c, 1);
        errno = saved;
    }
}

/* A slot in a pool: waits while the pool is full, then counts itself.
 * When stoppable, a stop signal ends the wait: false, no slot taken.  A
 * signal handler cannot wake a condition, so the wait looks at the stop
 * flag every 100 ms. */
bool pool_take(int limit, int &count, pthread_mutex_t &mut, pthread_cond_t &cond, bool stoppable)
{
    if (limit <= 0)
        return true;
    pthread_mutex_lock(&mut);
    while (count >= limit) {
        if (!stoppable) {
            pthread_cond_wait(&cond, &mut);
            continue;
        }
        if (g_daemon_stat == -1) {
            pthread_mutex_unlock(&mut);
            return false;
        }
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 100 * 1000 * 1000;
        if (until.tv_nsec >= 1000 * 1000 * 1000) {
            until.tv_sec++;
            until.tv_nsec -= 1000 * 1000 * 1000;
        }
        pthread_cond_timedwait(&cond, &mut, &until);
    }
    count++;
    pthread_mutex_unlock(&mut);
    return true;
}

void pool_release(int limit, int &count, pthread_mutex_t &mut, pthread_cond_t &cond)
{
    if (limit <= 0)
        return;
    pthread_mutex_lock(&mut);
    count--;
    pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mut);
}

/* A control block in its THRMEM_EXTENT bytes, emptied, its arena behind it. */
LPTCB init_tcb(void *p)
{
    memset(p, 0, sizeof(TCB));
    auto tp = static_cast<LPTCB>(p);
    tp->trcfd = -1;
    tp->heap = thrmem_first_ext(static_cast<char *>(p) + sizeof(TCB), THRMEM_EXTENT - sizeof(TCB));
    return tp;
}

LPTCB new_tcb(int msgno)
{
    return init_tcb(thrmem_sys_alloc(THRMEM_EXTENT, 1, msgno));
}

/* Emptied control blocks of the session pool, for the next get_tcb (a
 * plain array: threads may still give blocks back while the process exits). */
constexpr size_t KEPT_TCBS_MAX = 256;
LPTCB kept_tcbs[KEPT_TCBS_MAX];
size_t kept_n = 0;

LPTCB take_kept_tcb()
{
    pthread_mutex_lock(&lock_memory_mng);
    LPTCB tp = kept_n > 0 ? kept_tcbs[--kept_n] : nullptr;
    pthread_mutex_unlock(&lock_memory_mng);
    return tp != nullptr ? init_tcb(tp) : nullptr;
}

/* Frees the arena and the block, or keeps the block (its arena emptied and
 * the used part cleared, so nothing of one session reaches the next) for
 * the session pool; the slot was released before.  The clearing happens
 * outside lock_memory_mng, which every thread's extensions wait for. */
void free_tcb(LPTCB tp, bool keep)
{
    mem_ext *first = tp->heap;
    keep = keep && first != nullptr;
    if (keep) {
        size_t used = first->ext_cur != nullptr ? first->ext_cur - first->membuf : 0;
        thrmem_reset(first);
        memset(first->membuf, 0, used);
    }
    pthread_mutex_lock(&lock_memory_mng);
    if (keep && kept_n < KEPT_TCBS_MAX) {
        kept_tcbs[kept_n++] = tp;
    } else {
        thrmem_release_ext(first);
        free(tp);
    }
    pthread_mutex_unlock(&lock_memory_mng);
}

void close_net(LPTCB tp)
{
    if (tp != nullptr && tp->net != nullptr) {
        nt_shutdown(tp->net);
        nt_fclose(tp->net);
        tp->net = nullptr;
    }
}

/* Last step of a worker's session: stream closed, pool slot released,
 * then the memory freed (or kept for the session pool). */
void thread_release(int limit, int &count, pthread_mutex_t &mut, pthread_cond_t &cond, bool keep)
{
    LPTCB tp = thr_tcb();
    close_net(tp);
    pool_release(limit, count, mut, cond);
    pthread_setspecific(idxTCB, nullptr);
    if (tp != nullptr)
        free_tcb(tp, keep);
}

/* The argument area as one contiguous range: from argv[0] to the end of the
 * last argument. */
void set_title(int argc, char **argv, const char *title)
{
    char *start = argv[0];
    char *end = argv[argc - 1] + strlen(argv[argc - 1]);
    size_t room = end - start;
    size_t len = strnlen(title, room);
    memcpy(start, title, len);
    memset(start + len, 0, room - len + 1);
}

} // namespace

extern "C" {

void service_args(int argc, char **argv, service_args_t *sa)
{
    if (argc != 4) {
        const char *prog = argc > 0 && argv[0] != nullptr ? argv[0] : "";
        const char *slash = strrchr(prog, '/');
        printf("%s: cannot execute from shell\n", slash != nullptr ? slash + 1 : prog);
        fflush(stdout);
        exit(-1);
    }
    memset(sa, 0, sizeof *sa);
    sncpy(sa->name, argv[1], sizeof sa->name);
    sncpy(sa->arg2, argv[2], sizeof sa->arg2);
    sncpy(sa->arg3, argv[3], sizeof sa->arg3);
    set_title(argc, argv, sa->name);
    const char *br = strchr(sa->name, '[');
    if (br != nullptr) {
        sa->procno = atoi(br + 1);
        if (sa->procno < 0)
            sa->procno = 0;
    }
    sa->name[strcspn(sa->name, " [")] = '\0';
}

int service_signals(void)
{
    if (stop_pipe[0] < 0 && pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    // No SA_RESTART: a blocking accept or poll returns EINTR so the main
    // loop sees the stop at once.
    sa.sa_handler = close_service;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = endof_service;
    sigaction(SIGTERM, &sa, nullptr);
    return 0;
}

void service_stop_msgno(int first)
{
    stop_msgno = first;
}

int service_stop_fd(void)
{
    return stop_pipe[0];
}

int service_stop_check(void)
{
    if (term_sig != 0) {
        int sig = term_sig;
        if (sig >= 1 && sig <= 30)
            trace_fatal(&g_svclogh, 1, stop_msgno + 2, "terminate by signal: %s", signal2str[sig]);
        else
            trace_fatal(&g_svclogh, 1, stop_msgno + 3, "terminate by signal: %d", sig);
        daemon_status(0);
        exit(0);
    }
    if (hup_sig != 0 && !hup_handled) {
        hup_handled = true;
        int sig = hup_sig;
        if (sig >= 1 && sig <= 30)
            trace_fatal(&g_svclogh, 5, stop_msgno, "closing service by signal: %s", signal2str[sig]);
        else
            trace_fatal(&g_svclogh, 5, stop_msgno + 1, "closing esrvice by signal: %d", sig);
        daemon_status(0);
    }
    return g_daemon_stat == -1 ? 1 : 0;
}

int daemon_status(int st)
{
    if (st == 1) {
        char rel[64];
        snprintf(rel, sizeof rel, "/var/run/mail/%d", (int)getpid());
        if (vm_pathbuf(rel, marker_path, sizeof marker_path) != 0)
            return -1;
        g_daemon_stat = 1;
        int fd = open(marker_path, O_CREAT | O_WRONLY | O_CLOEXEC, 0660);
        if (fd < 0)
            return fd;
        return close(fd);
    }
    g_daemon_stat = -1;
    if (marker_path[0] == '\0')
        return -1;
    return unlink(marker_path);
}

void exit_service(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
    daemon_status(0);
    exit(0);
}

void close_service(int sig)
{
    hup_sig = sig;
    g_daemon_stat = -1;
    wake_main();
}

void endof_service(int sig)
{
    term_sig = sig;
    g_daemon_stat = -1;
    wake_main();
}

int closefd(int fd)
{
    close(fd);
    int nfd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0666);
    if (nfd < 0 || nfd == fd)
        return nfd;
    int r = dup2(nfd, fd);
    close(nfd);
    return r;
}

LPTCB get_tcb(void *)
{
    if (!pool_take(g_max_thread, g_thread_n, g_thread_n_mut, g_thread_n_cond, true))
        return nullptr;
    LPTCB tp = take_kept_tcb();
    return tp != nullptr ? tp : new_tcb(483);
}

LPTCB get_tcb2(void)
{
    pool_take(g_max_deliver, g_deliver_n, g_deliver_n_mut, g_deliver_n_cond, false);
    return new_tcb(484);
}

int thr_ini(LPTCB tp)
{
    pthread_once(&key_once, make_key);
    pthread_setspecific(idxTCB, tp);
    tp->tls_started = time(nullptr);
    return 1;
}

LPTCB thr_tcb(void)
{
    pthread_once(&key_once, make_key);
    return static_cast<LPTCB>(pthread_getspecific(idxTCB));
}

void thr_release(void)
{
    thread_release(g_max_thread, g_thread_n, g_thread_n_mut, g_thread_n_cond, true);
}

void thr_fin(void *ret)
{
    thr_release();
    pthread_exit(ret);
}

void thr_fin2(void *ret)
{
    thread_release(g_max_deliver, g_deliver_n, g_deliver_n_mut, g_deliver_n_cond, false);
    pthread_exit(ret);
}

void nt_close(void)
{
    close_net(thr_tcb());
}

int mutex_init(void)
{
    return pthread_mutex_init(&g_thread_n_mut, nullptr);
}

int wait_all_thr_fin(int flag)
{
    auto count = [](int &n, pthread_mutex_t &m) {
        pthread_mutex_lock(&m);
        int v = n;
        pthread_mutex_unlock(&m);
        return v;
    };
    while (count(g_thread_n, g_thread_n_mut) > 0)
        sleep(1);
    while (flag != 0 && count(g_deliver_n, g_deliver_n_mut) > 0)
        sleep(1);
    return 0;
}

int flock_pt_lock(void)
{
    pthread_mutex_lock(&g_flock_mut);
    while (notify_locks == 1)
        pthread_cond_wait(&g_flock_cond, &g_flock_mut);
    notify_locks = 1;
    pthread_mutex_unlock(&g_flock_mut);
    return 0;
}

int flock_pt_unlock(void)
{
    pthread_mutex_lock(&g_flock_mut);
    notify_locks = 0;
    pthread_cond_signal(&g_flock_cond);
    pthread_mutex_unlock(&g_flock_mut);
    return 0;
}

}
