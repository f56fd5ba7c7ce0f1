/*
 * qrewrite.cpp - the crash-safe rewrite of a queue file's status line.
 *
 * The queue file qrcv/<q> is open and locked by the calling queue thread;
 * its change is made in the working copy qrcv.tmp/<q>.new and switched in
 * with a backup qrcv.tmp/<q>.old:
 *   only .new   the switch had not begun (or had ended): .new is dropped;
 *   .new + .old the switch was cut off: .new is copied over the queue file;
 *   only .old   left after the switch: dropped.
 * Copies never move the queue file's own offset (the queue thread reads it
 * through a stream on the same descriptor).  queue_deferd serialises the
 * delivery threads of one entry through /home/mail/#tmp/.qfile_<q>.
 */
#include "deliver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string work_name(const char *folder, const char *suffix)
{
    LPTCB tp = thr_tcb();
    const char *q = tp != nullptr && tp->user != nullptr ? tp->user : "";
    return std::string(folder) + "/" + q + suffix;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int open_locked(const std::string &path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0660);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void close_work(QFILE_RW *q)
{
    if (q->file != nullptr)
        fclose(q->file);        // closes fd12
    else if (q->fd12 >= 0)
        close(q->fd12);
    q->file = nullptr;
    q->fd12 = -1;
}

void free_rw(QFILE_RW *q)
{
    free(q->name);
    free(q);
}

} // namespace

extern "C" {

int q_sendfile(int from, int to)
{
    struct stat st;
    if (fstat(from, &st) != 0)
        return -10;
    char buf[65536];
    off_t off = 0;
    while (off < st.st_size) {
        ssize_t n = pread(from, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -20;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(to, buf + done, n - done, off + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return -20;
            done += w;
        }
        off += n;
    }
    if (ftruncate(to, st.st_size) != 0 || fsync(to) != 0)
        return -20;
    return 1;
}

QFILE_RW *q_open(const char *folder, int fd, int mode)
{
    (void)mode;
    auto q = static_cast<QFILE_RW *>(calloc(1, sizeof(QFILE_RW)));
    if (q == nullptr)
        return nullptr;
    q->name = strdup(folder);
    q->fd = fd;
    q->fd12 = q->fd20 = -1;
    std::string nw = work_name(folder, ".new"), old = work_name(folder, ".old");
    bool has_new = exists(nw), has_old = exists(old);
    if (has_new && has_old) {
        // An earlier switch was cut off after its backup: finish it.
        q->fd12 = open_locked(nw, O_RDWR);
        if (q->fd12 >= 0 && q_sendfile(q->fd12, fd) == 1) {
            unlink(old.c_str());
            qf_sync_dir(folder);
            lseek(q->fd12, 0, SEEK_SET);
            return q;
        }
        int err = errno;
        close_work(q);
        free_rw(q);
        errno = err;
        return nullptr;
    }
    if (has_new)
        unlink(nw.c_str());
    if (has_old)
        unlink(old.c_str());
    q->fd12 = open_locked(nw, O_RDWR | O_CREAT | O_TRUNC);
    if (q->fd12 < 0 || q_sendfile(fd, q->fd12) != 1) {
        int err = errno;
        close_work(q);
        unlink(nw.c_str());
        free_rw(q);
        errno = err;
        return nullptr;
    }
    lseek(q->fd12, 0, SEEK_SET);
    return q;
}

long q_close(QFILE_RW *q, int mode, int commit)
{
    (void)mode;
    if (q == nullptr)
        return -1;
    std::string nw = work_name(q->name, ".new"), old = work_name(q->name, ".old");
    if (!commit) {
        unlink(nw.c_str());
        close_work(q);
        free_rw(q);
        return 0;
    }
    long result = -1;
    int err = 0;
    struct stat st;
    if (q->file != nullptr && fflush(q->file) != 0)
        err = errno;
    else if (fsync(q->fd12) != 0 || fstat(q->fd, &st) != 0)
        err = errno;
    else {
        // The backup marks the switch as begun; it must be on disk, with
        // the finished .new, before the queue file is overwritten.
        int ofd = open_locked(old, O_WRONLY | O_CREAT | O_TRUNC);
        if (ofd < 0 || q_sendfile(q->fd, ofd) != 1 || qf_sync_dir(q->name) != 0) {
            err = errno;
        } else if (q_sendfile(q->fd12, q->fd) != 1) {
            err = errno;
        } else {
            result = static_cast<long>(st.st_mtime);
        }
        if (ofd >= 0)
            close(ofd);
    }
    close_work(q);
    if (result >= 0) {
        unlink(old.c_str());
        unlink(nw.c_str());
        qf_sync_dir(q->name);
    }
    // On failure the working copies stay for the next q_open, and the
    // queue file stays open and locked: releasing it while delivery
    // threads of this entry still run would let another run take it.
    free_rw(q);
    if (result < 0)
        errno = err;
    return result;
}

int q_finalclose(void)
{
    LPTCB tp = thr_tcb();
    if (tp == nullptr)
        return 0;
    int ok = 1;
    if (tp->queue_fp != nullptr) {
        if (lk_fclose(tp->queue_fp) != 0)
            ok = 0;
    } else if (tp->queue_fd >= 0) {
        if (lk_close(tp->queue_fd) != 0)
            ok = 0;
    }
    tp->queue_fp = nullptr;
    tp->queue_fd = -1;
    return ok;
}

int maillog_defer(int msgno, FILE *qfp, const char *text)
{
    LPTCB tp = thr_tcb();
    if (tp == nullptr || qfp == nullptr)
        return -1;
    time_t now = time(nullptr);
    if (tp->xdelays == 0)
        tp->xdelays = now;
    tp->xdelaye = now;
    rewind(qfp);
    qf_each_rcpt(qfp, [&](const char *line) {
        maillog_s(msgno, line + 1, tp->receivetime, tp->xdelays, tp->xdelaye, text, "local", 0);
        return true;
    });
    return 0;
}

int queue_deferd(char *text, int msgno)
{
    LPTCB tp = thr_tcb();
    if (tp == nullptr || tp->user == nullptr)
        return -1;
    const char *q = tp->user;
    char lockpath[4096];
    int lk = deliver_lockfile(".qfile_", q, lockpath, sizeof lockpath);
    if (lk < 0) {
        if (lk == -1)
            trace_sys(&g_svclogh, 1, 120, "%s: open lock file (%m)", q);
        else
            trace_sys(&g_svclogh, 1, 121, "%s: flock(%m)", q);
        return -1;
    }
    int result = -1;
    std::string folder = std::string(g_PathQueue) + "/qrcv.tmp";
    QFILE_RW *rw = nullptr;
    if (tp->queue_fd < 0) {
        errno = EBADF;
        trace_sys(&g_svclogh, 1, 121, "%s: invalid fd(%d): %m", q, tp->queue_fd);
    } else if ((rw = q_open(folder.c_str(), tp->queue_fd, 2)) == nullptr) {
        trace_sys(&g_svclogh, 1, 122, "%s: defered proc q_open (%m)", q);
    } else if ((rw->file = fdopen(rw->fd12, "r+")) == nullptr) {
        trace_sys(&g_svclogh, 1, 123, "%s: defered proc fdopen q.new (%m)", q);
        q_close(rw, 2, 0);
    } else {
        text[strcspn(text, "\r\n")] = '\0';
        if (strlen(text) > QF_STATUS_WIDTH)
            text[QF_STATUS_WIDTH] = '\0';
        char line[QF_LINE_MAX];
        long at = 0;
        bool found = false;
        bool whole = true;
        while (fgets(line, sizeof line, rw->file) != nullptr) {
            bool start = whole;
            whole = strchr(line, '\n') != nullptr;
            if (start && line[0] == 'w') {
                found = strlen(line) == QF_STATUS_WIDTH + 3 &&
                        strcmp(line + QF_STATUS_WIDTH + 1, "\r\n") == 0;
                break;
            }
            if (start && (line[0] == 'H' || line[0] == 'B'))
                break;
            at = ftell(rw->file);
        }
        if (!found) {
            // Without a whole 256-byte status line nothing is overwritten.
            errno = EINVAL;
            trace_sys(&g_svclogh, 1, 124, "%s: defered proc fseek (%m)", q);
            q_close(rw, 2, 0);
        } else if (fseek(rw->file, at, SEEK_SET) != 0) {
            trace_sys(&g_svclogh, 1, 124, "%s: defered proc fseek (%m)", q);
            q_close(rw, 2, 0);
        } else if (fprintf(rw->file, "w%-253s", text) < 0 || fflush(rw->file) != 0) {
            trace_sys(&g_svclogh, 1, 125, "%s: defered proc fprintf (%m)", q);
            q_close(rw, 2, 0);
        } else {
            if (msgno != 0)
                maillog_defer(msgno, rw->file, text);
            if (q_close(rw, 2, 1) < 0)
                trace_sys(&g_svclogh, 1, 126, "%s: defered proc itime err(%m)", q);
            else
                result = 0;
        }
    }
    close(lk);
    return result;
}

}
