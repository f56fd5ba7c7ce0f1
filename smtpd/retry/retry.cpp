/*
 * retry.cpp - the work of mq-retryd (see retry.h): folder preparation and
 * start-up clean-up, the repair of interrupted queue-file rewrites, the
 * hand-off of every queued message and the wait between passes with its
 * retry windows.  Single-threaded; called from retryd.cpp and the tests.
 */
#include "retry.h"
#include "handoff.h"
#include "smtp.h"
#include "vmpath.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
int g_reload;
}

namespace {

/* The names of a folder, or false when it cannot be listed (errno kept). */
bool list_dir_names(const std::string &dir, std::vector<std::string> &names)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    return true;
}

/* The lock files l<k>, opened once at start-up and kept (the retry daemon
 * is single-threaded, so one descriptor per deliverer serves every pass). */
int lock_fds[NOTIFY_MAX];
int lock_count;

const char notify_dir[] = "/home/mail/#notify";

/* Removes every pending (s<k>) and taken (r<k>) batch. */
void clear_pending()
{
    std::string dir = vm_path(notify_dir);
    std::vector<std::string> names;
    if (!list_dir_names(dir, names))
        return;
    for (const auto &n : names)
        if (n[0] == 'r' || n[0] == 's')
            unlink((dir + "/" + n).c_str());
}

std::string queue_dir(const char *sub)
{
    return std::string(g_PathQueue) + "/" + sub;
}

/* The working copies of a rewrite: the last dot starts ".new" or ".old". */
bool is_working_copy(std::string_view name)
{
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    std::string_view suffix = name.substr(dot);
    return suffix == ".new" || suffix == ".old";
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* The exclusive lock of path, taken without waiting: its descriptor, -1
 * when there is no such file to lock, -2 when another process holds it. */
int lock_unheld(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -2;
    }
    return fd;
}

/* Reads up to two digits for the end minutes, any number of digits else. */
const char *read_number(const char *p, int max_digits, std::string &out)
{
    out.clear();
    while (isdigit(static_cast<unsigned char>(*p)) &&
           (max_digits == 0 || static_cast<int>(out.size()) < max_digits))
        out += *p++;
    return out.empty() ? nullptr : p;
}

/* One window "SH:SM-EH:EM"; -1 when the line does not have that form. */
int window_contains(const char *line, int h, int m)
{
    std::string sh, sm, eh, em;
    const char *p = read_number(line, 0, sh);
    if (p == nullptr || *p++ != ':' || (p = read_number(p, 0, sm)) == nullptr || *p++ != '-' ||
        (p = read_number(p, 0, eh)) == nullptr || *p++ != ':' ||
        (p = read_number(p, 2, em)) == nullptr)
        return -1;
    trace(&g_svclogh, 11, 249, "mq-retryd starth=%s startm=%s endh=%s endm=%s", sh.c_str(),
          sm.c_str(), eh.c_str(), em.c_str());
    if (sh.size() > 4 || sm.size() > 4 || eh.size() > 4)
        return 0;
    int SH = stoi(sh), SM = stoi(sm), EH = stoi(eh), EM = stoi(em);
    return (SH < h && h < EH) || (h == SH && h == EH && SM <= m && m <= EM) ||
           (h == SH && SH < EH && m >= SM) || (SH < h && h == EH && m <= EM);
}

} // namespace

extern "C" {

int retry_set_root(const char *domain)
{
    std::string rel = std::string("/home/mail/#queue/") + domain;
    return vm_pathbuf(rel.c_str(), g_PathQueue, sizeof g_PathQueue);
}

int makedir(void)
{
    if (!g_reload) {
        std::string tmp = vm_path("/home/mail/#tmp");
        std::vector<std::string> names;
        if (list_dir_names(tmp, names)) {
            for (const auto &n : names) {
                if (n.find("qfile") == std::string::npos && n.find("log") == std::string::npos)
                    continue;
                // .qfile_<q> and .log_<q> belong to the run holding qrcv/<q>.
                size_t us = n.find('_');
                int fd = us == std::string::npos ? -1 : lock_unheld(queue_dir("qrcv") + "/" + n.substr(us + 1));
                if (fd == -2)
                    continue;
                unlink((tmp + "/" + n).c_str());
                if (fd >= 0)
                    close(fd);
            }
        }
    }
    int rc = 0;
    for (const std::string &dir :
         {vm_path("/home/mail/#queue"), std::string(g_PathQueue), queue_dir("qrcv"),
          queue_dir("qsnd"), queue_dir("qsnd.tmp"), queue_dir("qrcv.tmp")}) {
        if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
            trace_sys(&g_svclogh, 1, 244, "mq-retryd mkdir %s %m", dir.c_str());
            rc = -1;
        }
    }
    return rc;
}

int select_deliverd_init(int procno, int count)
{
    for (int k = 0; k < lock_count; k++)
        close(lock_fds[k]);
    lock_count = 0;
    if (!g_reload)
        clear_pending();
    if (handoff_init(procno, count, nullptr) != 0) {
        trace_sys(&g_svclogh, 3, 240, "mq-retryd cannot make notify queue %m");
        return -1;
    }
    for (int k = 0; k < g_notify_count; k++) {
        char path[4096];
        handoff_path(path, sizeof path, 'l', k);
        lock_fds[k] = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fds[k] < 0) {
            trace_sys(&g_svclogh, 3, 240, "mq-retryd cannot make notify queue %m");
            return -1;
        }
        lock_count = k + 1;
    }
    return 0;
}

void qrcvsndtmp_del(void)
{
    // Only what no live process holds goes: a receiver keeps its file in
    // qrcv.tmp locked until the file is in qrcv, and a deliverer building
    // or rewriting qsnd.tmp/<q>/ holds the lock of the queue file qrcv/<q>.
    std::string rtmp = queue_dir("qrcv.tmp");
    std::vector<std::string> names;
    if (list_dir_names(rtmp, names)) {
        for (const auto &n : names) {
            if (n[0] == '.' || is_working_copy(n))
                continue;
            std::string path = rtmp + "/" + n;
            int fd = lock_unheld(path);
            if (fd == -2)
                continue;
            unlink(path.c_str());
            if (fd >= 0)
                close(fd);
        }
    }
    std::string stmp = queue_dir("qsnd.tmp");
    names.clear();
    if (!list_dir_names(stmp, names))
        return;
    for (const auto &n : names) {
        if (n[0] == '.')
            continue;
        int fd = lock_unheld(queue_dir("qrcv") + "/" + n);
        if (fd == -2)
            continue;
        std::string work = stmp + "/" + n;
        std::vector<std::string> files;
        if (list_dir_names(work, files)) {
            for (const auto &f : files)
                if (f[0] != '.')
                    unlink((work + "/" + f).c_str());
        }
        remove(work.c_str());
        if (fd >= 0)
            close(fd);
    }
}

void retry_repair(void)
{
    std::string rtmp = queue_dir("qrcv.tmp");
    std::vector<std::string> names;
    if (!list_dir_names(rtmp, names)) {
        trace_sys(&g_svclogh, 1, 245, "mq-retryd opendir error %m dir=%s", rtmp.c_str());
        return;
    }
    for (const auto &n : names) {
        if (n[0] == '#' || n[0] == '.' || !is_working_copy(n))
            continue;
        std::string q = n.substr(0, n.size() - 4);
        std::string qfile = queue_dir("qrcv") + "/" + q;
        std::string qnew = rtmp + "/" + q + ".new", qold = rtmp + "/" + q + ".old";
        bool has_new = exists(qnew), has_old = exists(qold);
        if (!has_new && !has_old)
            continue;       // the pair was handled under its other name
        int fd = open(qfile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT)
            continue;
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);      // a deliverer is rewriting it; a later pass looks again
            continue;
        }
        if (fd >= 0 && has_new && has_old) {
            trace(&g_svclogh, 21, 246, "mq-retryd  recover q1=%s q2=%s", qfile.c_str(),
                  qnew.c_str());
            if (rename(qnew.c_str(), qfile.c_str()) != 0)
                trace_sys(&g_svclogh, 1, 246, "mq-retryd  recover rename %s %m", qnew.c_str());
            unlink(qold.c_str());
        } else {
            // Either the rewrite never reached its commit or the commit had
            // finished; without a queue file, restoring a copy would bring a
            // delivered message back, so both copies go.
            unlink(qnew.c_str());
            unlink(qold.c_str());
        }
        if (fd >= 0) {
            flock(fd, LOCK_UN);
            close(fd);
        }
    }
}

void qname_send(const char *qname)
{
    int k = select_deliverd();
    // Without a lock file (not creatable at start-up) the append goes on
    // unlocked, as every writer does.
    int fd = k < lock_count ? lock_fds[k] : -1;
    if (fd >= 0)
        flock(fd, LOCK_EX);
    if (handoff_append(k, qname) != 0) {
        char path[4096];
        handoff_path(path, sizeof path, 's', k);
        trace_sys(&g_svclogh, 3, 241, "mq-retryd open %s %m", path);
    }
    if (fd >= 0)
        flock(fd, LOCK_UN);
}

int retry_renotify(void)
{
    std::string dir = queue_dir("qrcv");
    std::vector<std::string> names;
    if (!list_dir_names(dir, names)) {
        trace_sys(&g_svclogh, 1, 247, "mq-retryd opendir file=%s %m", dir.c_str());
        return 0;
    }
    int sent = 0;
    for (const auto &n : names) {
        if (n[0] == '#' || n[0] == '.')
            continue;
        qname_send(n.c_str());
        sent++;
    }
    return sent;
}

int retry_pass(void)
{
    if (!g_reload)
        retry_repair();
    return retry_renotify();
}

long retry_sleeptime(long interval_s, time_t last, time_t now)
{
    long left = interval_s - static_cast<long>(now - last);
    return left < 0 ? 0 : left;
}

int retry_in_window(const char *active, int hour, int minute)
{
    if (active == nullptr)
        return 0;
    std::string_view rest(active);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string line(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (window_contains(line.c_str(), hour, minute) == 1)
            return 1;
    }
    return 0;
}

int retry_wait(const retry_conf_t *conf, time_t *last, time_t (*now_fn)(void),
               int (*wait_fn)(long seconds))
{
    for (;;) {
        long sleeptime = retry_sleeptime(conf->interval * 60L, *last, now_fn());
        trace(&g_svclogh, 11, 248, "mq-retryd  sleep interval=%d sleeptime=%d", conf->interval,
              static_cast<int>(sleeptime));
        if (wait_fn(sleeptime) != 0)
            return 0;
        *last = now_fn();
        struct tm tm;
        localtime_r(last, &tm);
        if (retry_in_window(conf->active, tm.tm_hour, tm.tm_min))
            return 1;
    }
}

}
