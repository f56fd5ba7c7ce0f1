/*
 * handoff.cpp - the writer side of the hand-off control files (see
 * handoff.h): the round-robin choice of a deliverer, the lock files l<k>
 * and the appends to s<k> in /home/mail/#notify.  Each daemon logs its own
 * messages around these calls.
 */
#include "handoff.h"
#include "vmpath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
int g_select_deliver_idx;
int g_notify_count = 2;
pthread_mutex_t g_notify_lock = PTHREAD_MUTEX_INITIALIZER;
int g_notify_fds[NOTIFY_MAX] = {};
}

namespace {

const char notify_dir[] = "/home/mail/#notify";

/* Closes the descriptor without losing the errno of an earlier failure. */
void close_keep_errno(int fd)
{
    int err = errno;
    close(fd);
    errno = err;
}

} // namespace

extern "C" {

int notify_setup(int procno, int count)
{
    pthread_mutex_lock(&g_notify_lock);
    g_select_deliver_idx = procno;
    g_notify_count = count <= 0 ? 2 : count > NOTIFY_MAX ? NOTIFY_MAX : count;
    pthread_mutex_unlock(&g_notify_lock);
    for (int &fd : g_notify_fds)
        fd = -1;
    std::string dir = vm_path(notify_dir);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    return 0;
}

int notify_path(char *buf, size_t n, char kind, int k)
{
    char rel[64];
    snprintf(rel, sizeof rel, "%s/%c%d", notify_dir, kind, k);
    return vm_pathbuf(rel, buf, n);
}

int notify_open_locks(char *bad, size_t n)
{
    for (int k = 0; k < g_notify_count; k++) {
        char path[4096];
        if (notify_path(path, sizeof path, 'l', k) != 0 ||
            (g_notify_fds[k] = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) < 0) {
            snprintf(bad, n, "%s", path);
            return -1;
        }
    }
    return 0;
}

int select_deliverd(void)
{
    pthread_mutex_lock(&g_notify_lock);
    if (++g_select_deliver_idx >= g_notify_count || g_select_deliver_idx < 0)
        g_select_deliver_idx = 0;
    int k = g_select_deliver_idx;
    pthread_mutex_unlock(&g_notify_lock);
    return k;
}

int notify_lock(int k)
{
    if (k < 0 || k >= NOTIFY_MAX) {
        errno = EBADF;
        return -1;
    }
    return flock(g_notify_fds[k], LOCK_EX);
}

int notify_unlock(int k)
{
    if (k < 0 || k >= NOTIFY_MAX) {
        errno = EBADF;
        return -1;
    }
    return flock(g_notify_fds[k], LOCK_UN);
}

int notify_lock_fresh(int k, int *step)
{
    char path[4096];
    *step = 1;
    if (notify_path(path, sizeof path, 'l', k) != 0)
        return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    *step = 2;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close_keep_errno(fd);
            return -1;
        }
    }
    return fd;
}

int notify_append(int k, const char *qname)
{
    char path[4096];
    if (notify_path(path, sizeof path, 's', k) != 0)
        return -1;
    // Mode as fopen "a" gives it, less the daemon's umask.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    // One write of the whole line, so that a line never mixes two names.
    std::string line = std::string(qname) + "\n";
    ssize_t w = write(fd, line.data(), line.size());
    if (w != static_cast<ssize_t>(line.size())) {
        if (w >= 0)
            errno = EIO;
        close_keep_errno(fd);
        return -2;
    }
    if (close(fd) != 0)
        return -2;
    return 0;
}

int notify_clear_pending(void)
{
    std::string dir = vm_path(notify_dir);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int removed = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != 'r' && e->d_name[0] != 's')
            continue;
        if (unlink((dir + "/" + e->d_name).c_str()) == 0)
            removed++;
    }
    closedir(d);
    return removed;
}

}
