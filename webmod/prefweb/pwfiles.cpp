/*
 * pwfiles.cpp - #forward and the vacation files of a user folder, written
 * the way the deliverer reads them (see pwfiles.h).  The deliverer opens
 * #forward and #vacation under their flock and rolls an interrupted update
 * back through <file>.old; it reads #vacation.msg while it holds the lock
 * of #vacation, plainly, so the text is replaced under that lock too, and
 * whole: a new file renamed over it (the lock is the list's, which the
 * rename does not escape), never a copy the deliverer could see half made.
 */
#include "pwfiles.h"

#include "mbx.h"

#include "fdio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int pw_fault_step = 0;

namespace {

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

/* Adds a line to log, when the caller keeps one. */
void note(pw_log *log, int level, int num, const std::string &text)
{
    if (log)
        log->push_back({level, num, text});
}

/* "<step>(<what>): <text of errno>". */
std::string failed(const char *step, const std::string &what)
{
    return std::string(step) + "(" + what + "): " + strerror(errno);
}

bool fault(int step)
{
    if (pw_fault_step != step)
        return false;
    errno = EIO;
    return true;
}

/* A failure injected at the numbered step, logged as the opening of path
 * that it stands for. */
bool fault_open(int step, pw_log *log, int num, const std::string &path)
{
    if (!fault(step))
        return false;
    note(log, 5, num, failed("open", path));
    return true;
}

bool write_all(int fd, const std::string &s)
{
    return fdio_write_all(fd, s.data(), s.size());
}

/* Log numbers of the steps of a copy: opening the target, copying and
 * syncing, closing; 0 logs nothing. */
struct CopyNums {
    int open = 0, copy = 0, close = 0;
};

/* Copies the content of fd to the file to (made 0600, replaced whole). */
bool copy_to(int fd, const std::string &to, pw_log *log = nullptr, CopyNums n = {})
{
    int t = open(to.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (t < 0) {
        if (n.open)
            note(log, 5, n.open, failed("open", to));
        return false;
    }
    bool ok = mbx_sendfile(fd, t) == 0;
    if (!ok && n.copy)
        note(log, 5, n.copy, failed("fsync", to));
    if (close(t) != 0) {
        if (ok && n.close)
            note(log, 5, n.close, failed("close", to));
        ok = false;
    }
    return ok;
}

/* open_num, flock_num: log numbers of the two steps (0: none; a missing
 * file is not logged). */
int lock_fd(const std::string &path, int flags, pw_log *log = nullptr, int open_num = 0, int flock_num = 0)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (open_num && errno != ENOENT)
            note(log, 5, open_num, failed("open", path));
        return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            if (flock_num)
                note(log, 5, flock_num, failed("flock", path));
            fdio_close_keep_errno(fd);
            return -1;
        }
    }
    return fd;
}

/* The replacement of an open, locked file (see pw_replace). */
bool replace_locked(int fd, const std::string &path, const std::string &data, bool bak)
{
    std::string old = path + ".old", nw = path + ".new";
    if (bak && !copy_to(fd, path + ".bak"))
        return false;
    if (fault(1) || !copy_to(fd, old))
        return false;
    int n = open(nw.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = n >= 0 && !fault(2) && write_all(n, data) && fsync(n) == 0 && !fault(3) &&
              mbx_sendfile(n, fd) == 0;
    fdio_close_keep_errno(n);
    if (!ok) {
        // Back to the content before, whatever got copied already.
        int o = open(old.c_str(), O_RDONLY | O_CLOEXEC);
        if (o >= 0 && mbx_sendfile(o, fd) == 0) {
            unlink(nw.c_str());
            unlink(old.c_str());
        }
        fdio_close_keep_errno(o);
        return false;
    }
    unlink(nw.c_str());
    unlink(old.c_str());
    return true;
}

/* The answered-senders list #vacation, emptied under the lock fd holds:
 * settled through #vacation.old, copied to .old and .bak (each through
 * #vacation.tmp and a rename), cut, synced. */
bool empty_list(int fd, const std::string &list, pw_log *log)
{
    std::string old = list + ".old", tmp = list + ".tmp";
    int o = open(old.c_str(), O_RDONLY | O_CLOEXEC);
    if (o >= 0) {
        bool back = mbx_sendfile(o, fd) == 0;
        close(o);
        if (!back)
            return false;
        unlink(old.c_str());
    }
    for (const std::string &to : {old, list + ".bak"}) {
        if (fault_open(4, log, 352, tmp) || !copy_to(fd, tmp, log, {352, 0, 0}) ||
            rename(tmp.c_str(), to.c_str()) != 0) {
            unlink(tmp.c_str());
            unlink(old.c_str());
            return false;
        }
    }
    if (fault(5) || ftruncate(fd, 0) != 0 || fsync(fd) != 0) {
        o = open(old.c_str(), O_RDONLY | O_CLOEXEC);
        if (o >= 0 && mbx_sendfile(o, fd) == 0)
            unlink(old.c_str());
        fdio_close_keep_errno(o);
        return false;
    }
    unlink(old.c_str());
    return true;
}

} // namespace

int pw_lock_user(const std::string &dir)
{
    return lock_fd(dir, O_RDONLY | O_DIRECTORY);
}

void pw_unlock_user(int fd)
{
    if (fd >= 0)
        close(fd);
}

int pw_read_locked(const std::string &path, std::string &out)
{
    out.clear();
    folder_handle *h = mbx_openfor(path.c_str());
    if (!h)
        return errno == ENOENT ? 0 : -1;
    bool ok = fdio_read_all(h->fd, out);
    if (mbx_closefor(h) != 0)
        ok = false;
    return ok ? 1 : -1;
}

int pw_read_plain(const std::string &path, std::string &out, size_t max, pw_log *log)
{
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            note(log, 5, 346, failed("open", path));
        return errno == ENOENT ? 0 : -1;
    }
    bool ok = fdio_read_all(fd, out);
    if (!ok)
        note(log, 5, 347, "read(" + path + ") err");
    fdio_close_keep_errno(fd);
    if (!ok)
        return -1;
    if (out.size() >= max) {
        note(log, 5, 351, "buffer over");
        note(log, 5, 347, "read(" + path + ") err");
        errno = EFBIG;
        return -1;
    }
    return 1;
}

int pw_replace(const std::string &path, const std::string &data, bool bak)
{
    bool existed = exists(path);
    int c = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (c < 0)
        return -1;
    close(c);
    folder_handle *h = mbx_openfor(path.c_str());
    if (!h)
        return -1;
    bool ok = replace_locked(h->fd, path, data, bak && existed);
    if (mbx_closefor(h) != 0)
        ok = false;
    return ok ? 0 : -1;
}

int pw_replace_whole(const std::string &path, const std::string &data, bool bak, pw_log *log)
{
    if (bak && exists(path)) {
        int o = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (o < 0)
            note(log, 5, 323, failed("open", path));
        std::string to = path + ".bak";
        bool copied = o >= 0 && !fault_open(1, log, 331, to) && copy_to(o, to, log, {331, 333, 334});
        fdio_close_keep_errno(o);
        if (!copied)
            return -1;
    }
    std::string tmp = path + ".tmp";
    int t = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = t >= 0;
    if (!ok)
        note(log, 5, 335, failed("open", tmp));
    if (ok && (fault(2) || !write_all(t, data))) {
        note(log, 5, 338, "invalid write size");
        ok = false;
    }
    if (ok && fsync(t) != 0) {
        note(log, 5, 339, failed("fsync", tmp));
        ok = false;
    }
    if (t >= 0 && close(t) != 0) {
        if (ok)
            note(log, 5, 342, failed("close", tmp));
        ok = false;
    }
    if (!ok || fault(3) || rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    std::string dir = path.substr(0, path.rfind('/') + 1);
    if (mbx_syncdir(dir.c_str()) != 0) {
        note(log, 5, 341, failed("fsync", dir));
        return -1;
    }
    return 0;
}

void pw_vacation_get(const std::string &dir, const std::string &default_text, pw_vacation &v)
{
    std::string list = dir + "/#vacation", msg = list + ".msg";
    v = pw_vacation();
    v.on = exists(list);
    if (v.on) {
        std::string all;
        v.list_ok = pw_read_plain(list, all, SIZE_MAX) >= 0;
        // A long list is shown cut at its last whole line below 2048 bytes;
        // the switch and the text stay on the page.
        if (all.size() > 2047) {
            size_t cut = all.rfind('\n', 2046);
            all.resize(cut == std::string::npos ? 0 : cut + 1);
        }
        v.list = all;
    }
    int r;
    if (v.on)
        r = pw_read_locked(msg, v.text);
    else if (exists(msg + ".bak"))
        r = pw_read_plain(msg + ".bak", v.text, 2048);
    else
        r = pw_read_plain(default_text, v.text, 2048);
    if (r < 0 || v.text.size() > 2047 || v.text.size() > 1000) {
        v.text_ok = false;
        v.text.clear();
        return;
    }
    v.has_text = r > 0;
}

int pw_vacation_set(const std::string &dir, bool on, const std::string *text, pw_log *log)
{
    std::string list = dir + "/#vacation", msg = list + ".msg";
    if (on && !text)
        return 0;
    // The deliverer reads the text under the lock of the list.
    int lfd = lock_fd(list, O_RDWR, log, 353, 354);
    if (lfd < 0 && errno != ENOENT)
        return -1;
    int result = 0;
    bool had_text = exists(msg), stored = false;
    if (text) {
        stored = !fault(10) && pw_replace_whole(msg, *text, true, log) == 0;
        if (!stored)
            note(log, 3, 304, "cannot write vacation msg");
        bool listed = stored;
        if (stored && on) {
            if (lfd >= 0) {
                listed = empty_list(lfd, list, log);
                if (!listed) {
                    note(log, 3, 305, "cannot write vacation msg");
                    std::string bak = list + ".bak";
                    if (unlink(bak.c_str()) != 0 && errno != ENOENT)
                        note(log, 3, 306, failed("unlink", bak));
                }
            } else {
                std::string tmp = list + ".tmp";
                int t = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (t < 0)
                    note(log, 5, 317, failed("open", tmp));
                listed = t >= 0 && fsync(t) == 0;
                if (t >= 0 && close(t) != 0) {
                    note(log, 5, 320, failed("close", tmp));
                    listed = false;
                }
                if (listed && (fault(6) || rename(tmp.c_str(), list.c_str()) != 0)) {
                    note(log, 3, 308, failed("rename", tmp + "," + list));
                    listed = false;
                }
                if (!listed)
                    unlink(tmp.c_str());
            }
        }
        if (!listed)
            result = -1;
    }
    if (result == 0 && !on) {
        std::string lbak = list + ".bak", mbak = msg + ".bak";
        if (lfd >= 0 && (fault(7) || rename(list.c_str(), lbak.c_str()) != 0)) {
            note(log, 3, 309, failed("rename", list + "," + lbak));
            result = -1;
        } else if (exists(msg) && (fault(8) || rename(msg.c_str(), mbak.c_str()) != 0)) {
            note(log, 3, 310, failed("rename", msg + "," + mbak));
            if (lfd >= 0)
                rename(lbak.c_str(), list.c_str());
            result = -1;
        }
    }
    if (result < 0 && stored) {
        // Back to the text before: the one saved in .msg.bak, or none.
        note(log, 3, 312, "rollback start");
        std::string before, bak = msg + ".bak";
        bool back = false;
        if (!had_text) {
            back = unlink(msg.c_str()) == 0;
            if (!back)
                note(log, 3, 315, "rollback " + failed("unlink", msg));
        } else if (pw_read_plain(bak, before, SIZE_MAX, log) <= 0) {
            note(log, 3, 313, "rollback readfile(" + bak + "): err");
        } else if (pw_replace_whole(msg, before, false, log) != 0) {
            note(log, 3, 314, "rollback writefile(" + msg + "): err");
        } else {
            back = true;
            if (unlink(bak.c_str()) != 0)
                note(log, 3, 315, "rollback " + failed("unlink", bak));
        }
        if (back)
            note(log, 3, 316, "rollback ok");
    }
    fdio_close_keep_errno(lfd);
    return result;
}
