/*
 * lock.cpp - open-and-lock helpers for queue files, mailbox files and the
 * lock files in /home/mail/#tmp.  flock locks exclude other processes and
 * other open descriptions in the same process, which keeps the deliverer's
 * queue threads, the retry daemon and the receiver's ETRN scan off one
 * queue file at a time.
 */
#include "smtp.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

/* open, retried up to 5 times one second apart while memory or
 * descriptors run short. */
int open_retry(const char *path, int flags, int mode)
{
    for (int tries = 0;; tries++) {
        int fd = open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0)
            return fd;
        int err = errno;
        trace_sys(&g_svclogh, 11, 1, "lk_open(): open failed file = %s, %m", path);
        if ((err != ENOMEM && err != ENFILE && err != EMFILE) || tries >= 5) {
            errno = err;
            return -1;
        }
        sleep(1);
    }
}

} // namespace

extern "C" {

int lk_open(const char *path, int flags, int mode)
{
    int fd = open_retry(path, flags, mode);
    if (fd < 0)
        return -1;
    for (int tries = 0;; tries++) {
        if (flock(fd, LOCK_EX) == 0)
            return fd;
        if ((errno != EAGAIN && errno != EINTR) || tries >= 5)
            break;
        if (errno == EAGAIN)
            sleep(1);
    }
    int err = errno;
    trace_sys(&g_svclogh, 1, 1, "%s: lk_open lock failed %m", path);
    close(fd);
    errno = err;
    return -1;
}

int lks_open(const char *path, int flags, int mode)
{
    int fd = open_retry(path, flags, mode);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    int err = errno;
    trace_sys(&g_svclogh, 11, 1, "lks_open(): lock failed no=%d: %m", err);
    close(fd);
    errno = err;
    return -1;
}

int lk_close(int fd)
{
    if (flock(fd, LOCK_UN) != 0)
        trace_sys(&g_svclogh, 11, 1, "lk_close, flock failed (fds %d) errno=%d: %m", fd, errno);
    return close(fd);
}

int lk_fclose(FILE *fp)
{
    int fd = fileno(fp);
    if (fd < 0)
        trace_sys(&g_svclogh, 11, 1, "lk_fclose, fileno failed %m");
    else if (flock(fd, LOCK_UN) != 0)
        trace_sys(&g_svclogh, 11, 1, "lk_fclose, flock failed %m");
    return fclose(fp);
}

}
