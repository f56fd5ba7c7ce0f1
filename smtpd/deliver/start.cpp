/*
 * start.cpp - start-up and hand-off loop of mq-deliverd (deliverd_main),
 * started by the service launcher as
 * "mq-deliverd <service>[k] <arg2> <arg3>" (only the service name is used).
 *
 * Process k learns of work only through /home/mail/#notify/s<k>: once a
 * second, and whenever a file of that folder has been written, it looks
 * for the file, takes it over as r<k> by one rename under the flock of
 * l<k>, and starts one queue thread (qproc) per name, which nobody waits
 * for (threadstack.h collects it).
 * SIGHUP: no new batch, exit 0 once every queue and delivery thread has
 * ended; SIGTERM: exit at once.  Writes the pid marker /var/run/mail/<pid>.
 */
#include "deliver.h"
#include "conf.h"
#include "dirlink.h"
#include "threadstack.h"
#include "vmpath.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool queued(const std::string &q)
{
    struct stat st;
    return stat((std::string(g_PathQueue) + "/qrcv/" + q).c_str(), &st) == 0;
}

/* What a deliverer killed after removing a queue file left of its entry:
 * the work folders and the lock files of names no longer queued.  Nothing
 * works on them any more: a folder is only made for a queue file that
 * exists. */
void sweep_leftovers()
{
    for (const char *sub : {"/qsnd", "/qsnd.tmp"}) {
        std::string dir = std::string(g_PathQueue) + sub;
        DIR *d = opendir(dir.c_str());
        if (d == nullptr)
            continue;
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.' || queued(e->d_name))
                continue;
            std::string work = dir + "/" + e->d_name;
            if (DIR *w = opendir(work.c_str())) {
                while (struct dirent *f = readdir(w))
                    if (strcmp(f->d_name, ".") != 0 && strcmp(f->d_name, "..") != 0)
                        unlink((work + "/" + f->d_name).c_str());
                closedir(w);
            }
            if (rmdir(work.c_str()) == 0)
                trace(&g_svclogh, 11, 453, "%s: removed work folder of a finished entry", e->d_name);
        }
        closedir(d);
    }
    std::string tmp = vm_path("/home/mail/#tmp");
    if (DIR *d = opendir(tmp.c_str())) {
        while (struct dirent *e = readdir(d)) {
            const char *n = e->d_name;
            const char *q = strncmp(n, ".log_", 5) == 0     ? n + 5
                            : strncmp(n, ".qfile_", 7) == 0 ? n + 7
                                                            : nullptr;
            if (q != nullptr && !queued(q))
                unlink((tmp + "/" + n).c_str());
        }
        closedir(d);
    }
}

/* Files written and closed (or moved) in the hand-off folder, so that a
 * name handed off is taken up at once rather than at the next full second;
 * a writer's close, not its open, wakes: a file still being written would
 * be taken without its names.  -1 when not watched. */
int g_handoff_watch = -1;
constexpr int HANDOFF_GATHER_MS = 20;

void watch_handoffs()
{
    g_handoff_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_handoff_watch >= 0 &&
        inotify_add_watch(g_handoff_watch, vm_path("/home/mail/#notify").c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        close(g_handoff_watch);
        g_handoff_watch = -1;
    }
}

/* A short pause that gathers the names of a burst of hand-offs into one
 * batch: each take-over renames in the folder that every receiver thread
 * writes to.  Only when hand-offs wake the loop at once. */
void gather()
{
    if (g_handoff_watch < 0)
        return;
    struct pollfd p = {service_stop_fd(), POLLIN, 0};
    poll(&p, 1, HANDOFF_GATHER_MS);
}

/* Waits up to one second, or until a file of the hand-off folder is
 * written; true when a stop was requested. */
bool wait_second()
{
    if (service_stop_check() != 0)
        return true;
    struct pollfd p[2] = {{service_stop_fd(), POLLIN, 0}, {g_handoff_watch, POLLIN, 0}};
    poll(p, g_handoff_watch >= 0 ? 2 : 1, 1000);
    if (g_handoff_watch >= 0 && (p[1].revents & POLLIN)) {
        gather();
        alignas(struct inotify_event) char events[4096];
        while (read(g_handoff_watch, events, sizeof events) > 0) {
        }
    }
    return service_stop_check() != 0;
}

/* false when the daemon is stopping: the rest of the batch is left to
 * the retry daemon's next hand-off. */
bool start_qproc(const char *name)
{
    LPTCB tp;
    while ((tp = get_tcb(nullptr)) == nullptr) {
        if (g_daemon_stat == -1)
            return false;
        sleep(1);
    }
    tp->net = nullptr;
    tp->user = HeapStrdup(name, tp->heap);
    trace(&g_svclogh, 11, 445, "threadcreate qname=%s", name);
    pthread_t tid;
    while (pooled_thread(&tid, qproc, tp, true) != 0)
        sleep(1);
    return true;
}

/* One pass over a batch: names of at most 39 characters a line. */
void run_batch(const std::string &rpath)
{
    FILE *fp = fopen(rpath.c_str(), "re");
    if (fp == nullptr) {
        // No endless retry: the names are handed off again by mq-retryd.
        trace_sys(&g_svclogh, 1, 444, "preqproc() fopen %m");
        return;
    }
    char line[40];
    while (fgets(line, sizeof line, fp) != nullptr) {
        char *nl = strchr(line, '\n');
        if (nl != nullptr)
            *nl = '\0';
        if (!start_qproc(line))
            break;
    }
    fclose(fp);
}

[[noreturn]] void make_daemon()
{
    pthread_mutex_init(&g_csDll, nullptr);
    umask(017);
    service_signals();
    ssl_init();
    struct local_conf lc {};
    local_conf(&lc);
    g_shallow_forward = lc.shallow_forward;
    daemon_status(1);
    select_deliverd_init();
    zad_ldap_init();
    mutex_init();
    char lpath[4096], spath[4096], rpath[4096];
    handoff_path(lpath, sizeof lpath, 'l', g_proc_number);
    handoff_path(spath, sizeof spath, 's', g_proc_number);
    handoff_path(rpath, sizeof rpath, 'r', g_proc_number);
    trace(&g_svclogh, 5, 441, "mq-deliverd service started %s", "1.12");
    int lfd = open(lpath, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // The retry daemon makes these too; a deliverer started first needs them.
    mkdir(vm_path("/home/mail/#tmp").c_str(), 0777);
    mkdir(vm_path("/home/mail/#queue").c_str(), 0777);
    mkdir(g_PathQueue, 0777);
    for (const char *sub : {"/qrcv", "/qrcv.tmp", "/qsnd", "/qsnd.tmp"})
        mkdir((std::string(g_PathQueue) + sub).c_str(), 0777);
    sweep_leftovers();
    watch_handoffs();

    bool stop = false;
    while (!stop && g_daemon_stat != -1) {
        unlink(rpath);
        struct stat st;
        while (!(stop = service_stop_check() != 0) && stat(spath, &st) != 0)
            if ((stop = wait_second()))
                break;
        if (stop)
            break;
        flock(lfd, LOCK_EX);
        int moved = rename(spath, rpath);
        int err = errno;
        flock(lfd, LOCK_UN);
        if (moved != 0) {
            errno = err;
            trace_sys(&g_svclogh, 1, 443, "preqproc() rename %m f=%s", rpath);
            // the pass ends; s<k> is tried again at the next one
            stop = wait_second();
            continue;
        }
        run_batch(rpath);
        gather();
    }
    wait_all_thr_fin(1);
    daemon_status(0);
    exit(0);
}

} // namespace

int deliverd_main(int argc, char **argv)
{
    if (argc != 4) {
        printf("mq-deliverd: cannot execute from shell\n");
        fflush(stdout);
        return -1;
    }
    sncpy(g_svcname, argv[1], sizeof g_svcname);
    service_args_t sa;
    service_args(argc, argv, &sa);
    g_proc_number = sa.procno;
    // Every delivery thread is a new thread and may get a malloc arena of
    // its own.  With the default sliding threshold a large block once freed
    // (the INBOX index read for an append grows with the mailbox) raises the
    // threshold, and later blocks of that size stay in the arenas, many of
    // them, for good.  A fixed threshold keeps such blocks mapped apart and
    // gives them back to the system when freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    std::string home = vm_path("/home/mail");
    if (chdir(home.c_str()) != 0) {
        // paths below are absolute
    }
    svclog_init(1, &g_svclogh, 1);
    if (zad_gethostname(g_hname, 511) < 0)
        return 1;
    struct hostent he, *res = nullptr;
    char work[1024];
    int herr = 0;
    if (gethostbyname_r(g_hname, &he, work, sizeof work, &res, &herr) != 0 || res == nullptr ||
        res->h_addr_list[0] == nullptr)
        return -1;
    memcpy(&g_hname_ip, res->h_addr_list[0], sizeof g_hname_ip);

    char *domain = zad_conf_init(nullptr);
    if (domain == nullptr)
        return 1;
    g_fqdn = strdup(domain);
    g_default_domain = domain;
    std::string rel = std::string("/home/mail/#queue/") + domain;
    if (vm_pathbuf(rel.c_str(), g_PathQueue, sizeof g_PathQueue) != 0)
        return 1;
    svclog_open(&g_svclogh);
    g_conf_daemon = CONF_DELIVER;
    conf_init(0);
    make_daemon();
}
