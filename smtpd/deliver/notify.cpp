/*
 * notify.cpp - the deliverer's side of the hand-off control files: the lock
 * descriptors of l0 .. l<N-1>, opened once at start-up, and qname_send,
 * which every queue file the deliverer makes goes through.  Threads of one
 * process share a descriptor, which flock does not tell apart, so the
 * process-wide hand-off lock is taken before the flock of l<k>.
 */
#include "deliver.h"
#include "conf.h"

#include <cerrno>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" {

int g_notify_fds[NOTIFY_MAX];

int select_deliverd_init(void)
{
    for (int &fd : g_notify_fds)
        fd = -1;
    int failed = 0;
    int r = handoff_init(g_proc_number, g_max_deliver_proc, &failed);
    for (int k = 0; k < g_notify_count; k++) {
        char path[4096];
        if (handoff_path(path, sizeof path, 'l', k) != 0)
            break;
        if (r != 0 && k == failed) {
            trace_sys(&g_svclogh, 3, 341, "mq-deliverd cannot make notify queue file=%s %m", path);
            return -1;
        }
        g_notify_fds[k] = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (g_notify_fds[k] < 0) {
            trace_sys(&g_svclogh, 3, 341, "mq-deliverd cannot make notify queue file=%s %m", path);
            return -1;
        }
    }
    return 0;
}

int notify_lock(int k)
{
    if (k < 0 || k >= NOTIFY_MAX || g_notify_fds[k] < 0) {
        errno = EBADF;
        return -1;
    }
    return flock(g_notify_fds[k], LOCK_EX);
}

int notify_unlock(int k)
{
    if (k < 0 || k >= NOTIFY_MAX || g_notify_fds[k] < 0) {
        errno = EBADF;
        return -1;
    }
    return flock(g_notify_fds[k], LOCK_UN);
}

int qname_send(int msgno, const char *qname, const char *sender, const char *msgid, int size,
               int nrcpt)
{
    if (size != -1)
        maillog_r(msgno, qname, sender, size, nrcpt, msgid, "SMTP");
    int k = select_deliverd();
    flock_pt_lock();
    notify_lock(k);     // without a lock descriptor the append goes on unlocked
    int r = handoff_append(k, qname);
    int err = errno;
    notify_unlock(k);
    flock_pt_unlock();
    if (r != 0) {
        char path[4096];
        handoff_path(path, sizeof path, 's', k);
        errno = err;
        trace_sys(&g_svclogh, 3, 342, "mq-deliverd qname_send controlfile=%s %m", path);
        errno = err;
        return -1;
    }
    return 0;
}

}
