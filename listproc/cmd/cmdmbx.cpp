/*
 * cmdmbx.cpp - the list commands' routines for a list archive's index
 * (#mix of a mailbox folder): create, open with the repair of an
 * interrupted update, read and validate, write the working copy, commit,
 * and the two ways of moving the archive's next number.
 *
 * Single-threaded; exclusion against the engine, the deliverer and the web
 * modules is the flock on #mix (and on #mix.new and #mix.old while used).
 * While an index is in memory the third word of its header holds the
 * number of records, header included, and is written back that way.
 */
#include "mlcmd.h"
#include "mlctl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::string idxname(const char *folder, const char *suffix = "")
{
    return std::string(folder) + "/#mix" + suffix;
}

int open_locked(const std::string &path, int flags, int mode = 0600)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void close_locked(int fd)
{
    if (fd >= 0) {
        int e = errno;
        flock(fd, LOCK_UN);
        close(fd);
        errno = e;
    }
}

bool rewind2(int a, int b)
{
    return lseek(a, 0, SEEK_SET) == 0 && lseek(b, 0, SEEK_SET) == 0;
}

/* Creates path as a mailbox folder; the parent only once per call. */
int create_folder(const char *path, int lock, bool may_make_parent)
{
    if (mkdir(path, 0700) != 0) {
        if (errno == ENOENT && may_make_parent) {
            std::string parent(path);
            size_t slash = parent.rfind('/');
            if (slash == std::string::npos || slash == 0)
                return 0;
            parent.resize(slash);
            create_folder(parent.c_str(), 0, false);
            if (mkdir(path, 0700) != 0 && errno != EEXIST && errno != EACCES)
                return 0;
        } else if (errno != EEXIST && errno != EACCES) {
            return 0;
        }
    }
    std::string msg = std::string(path) + "/#msg";
    if (mkdir(msg.c_str(), 0700) != 0 && errno != EEXIST && errno != EACCES)
        return 0;
    int fd = open(idxname(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    if (lock)
        flock(fd, LOCK_EX);
    mbx_index head = {1, static_cast<uint32_t>(time(nullptr)), 0, 0};
    bool ok = write(fd, &head, sizeof head) == static_cast<ssize_t>(sizeof head) && fsync(fd) == 0;
    close_locked(fd);
    return ok ? 1 : 0;
}

bool valid(const mbx_index *idx, uint32_t count)
{
    uint32_t last = 0;
    for (uint32_t i = 1; i < count; i++) {
        if (idx[i].uid <= last)
            return false;
        last = idx[i].uid;
    }
    return idx[0].uid > last;
}

/* Opens and reads the index; on failure closes it and gives NULL with
 * errno kept. */
mbx_index *open_read(const char *folder, folder_handle **hp)
{
    folder_handle *h = *hp = mbx_openidx(folder);
    if (h == nullptr)
        return nullptr;
    mbx_index *idx = mbx_readidx(h);
    if (idx == nullptr) {
        int e = errno;
        mbx_closeidx(h);
        errno = e;
    }
    return idx;
}

} // namespace

extern "C" int mbx_create(const char *path, int lock)
{
    return create_folder(path, lock, true);
}

extern "C" int mbx_copybyfd(int from, int to)
{
    char block[1024];
    off_t copied = 0;
    for (;;) {
        ssize_t r = read(from, block, sizeof block);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        for (ssize_t done = 0; done < r;) {
            ssize_t w = write(to, block + done, static_cast<size_t>(r - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                if (w == 0)
                    errno = ENOSPC;
                return -1;
            }
            done += w;
        }
        copied += r;
    }
    if (ftruncate(to, copied) != 0 || fsync(to) != 0)
        return -1;
    return 0;
}

extern "C" folder_handle *mbx_openidx(const char *folder)
{
    int fd = open_locked(idxname(folder), O_RDWR);
    if (fd < 0)
        return nullptr;
    std::string n = idxname(folder, ".new"), o = idxname(folder, ".old");
    int newfd = -1;
    if (extfile(n.c_str()) && extfile(o.c_str())) {
        // A commit stopped after its backup: install the working copy.
        newfd = open_locked(n, O_RDWR);
        if (newfd < 0 || mbx_copybyfd(newfd, fd) != 0 || !rewind2(fd, newfd) ||
            unlink(o.c_str()) != 0)
            goto fail;
    } else {
        if (unlink(n.c_str()) != 0 && errno != ENOENT)
            goto fail;
        if (unlink(o.c_str()) != 0 && errno != ENOENT)
            goto fail;
        newfd = open_locked(n, O_RDWR | O_CREAT | O_TRUNC);
        if (newfd < 0 || mbx_copybyfd(fd, newfd) != 0 || !rewind2(fd, newfd))
            goto fail;
    }
    {
        auto *h = static_cast<folder_handle *>(calloc(1, sizeof(folder_handle)));
        if (h == nullptr || (h->name = strdup(folder)) == nullptr) {
            free(h);
            goto fail;
        }
        h->fd = fd;
        h->newfd = newfd;
        h->err = 0;
        return h;
    }
fail:
    close_locked(newfd);
    close_locked(fd);
    return nullptr;
}

extern "C" mbx_index *mbx_readidx(folder_handle *h)
{
    struct stat st;
    if (fstat(h->newfd, &st) != 0) {
        h->err = static_cast<uint32_t>(errno);
        return nullptr;
    }
    if (st.st_size < 16 || st.st_size % 16 != 0 || st.st_size / 16 > UINT32_MAX) {
        h->err = static_cast<uint32_t>(-1);
        errno = EINVAL;
        return nullptr;
    }
    auto count = static_cast<uint32_t>(st.st_size / 16);
    auto *idx = static_cast<mbx_index *>(malloc(static_cast<size_t>(st.st_size)));
    if (idx == nullptr) {
        h->err = static_cast<uint32_t>(errno);
        return nullptr;
    }
    ssize_t r = pread(h->newfd, idx, static_cast<size_t>(st.st_size), 0);
    if (r != st.st_size) {
        h->err = r < 0 ? static_cast<uint32_t>(errno) : static_cast<uint32_t>(-1);
        free(idx);
        return nullptr;
    }
    if (!valid(idx, count)) {
        h->err = static_cast<uint32_t>(-1);
        free(idx);
        errno = EINVAL;
        return nullptr;
    }
    idx[0].hsize = count;
    return idx;
}

extern "C" int mbx_writeidx(folder_handle *h, mbx_index *idx)
{
    size_t len = static_cast<size_t>(idx[0].hsize) * sizeof(mbx_index);
    if (pwrite(h->newfd, idx, len, 0) != static_cast<ssize_t>(len) ||
        ftruncate(h->newfd, static_cast<off_t>(len)) != 0 || fsync(h->newfd) != 0) {
        h->err = static_cast<uint32_t>(errno != 0 ? errno : EIO);
        return -1;
    }
    return 0;
}

extern "C" int mbx_closeidx(folder_handle *h)
{
    int rc = -1, e = 0;
    std::string n = idxname(h->name, ".new"), o = idxname(h->name, ".old");
    if (h->err == 0) {
        int oldfd = open_locked(o, O_RDWR | O_CREAT);
        bool ok = oldfd >= 0 && lseek(h->fd, 0, SEEK_SET) == 0 && mbx_copybyfd(h->fd, oldfd) == 0;
        e = errno;
        close_locked(oldfd);
        ok = ok && rewind2(h->fd, h->newfd) && mbx_copybyfd(h->newfd, h->fd) == 0;
        if (ok) {
            close_locked(h->newfd);
            h->newfd = -1;
            ok = unlink(o.c_str()) == 0 && unlink(n.c_str()) == 0;
        }
        e = errno;
        rc = ok ? 0 : -1;
    } else {
        e = static_cast<int>(h->err) > 0 ? static_cast<int>(h->err) : EINVAL;
    }
    close_locked(h->newfd);
    close_locked(h->fd);
    free(h->name);
    free(h);
    if (rc != 0)
        errno = e;
    return rc;
}

extern "C" void remove_msg(const char *folder, uint32_t uid)
{
    char path[MLCMD_PATHMAX];
    snprintf(path, sizeof path, "%s/#msg/%u", folder, uid);
    unlink(path);
}

extern "C" int do_expire(const char *folder, uint32_t n)
{
    if (n == 0)
        return 0;
    folder_handle *h;
    mbx_index *idx = open_read(folder, &h);
    if (idx == nullptr)
        return -1;
    bool write = false;
    if (idx[0].uid < n) {
        idx[0].uid = n;
        write = true;
    } else if (n < idx[0].uid) {
        uint32_t kept = 1;
        for (uint32_t i = 1; i < idx[0].hsize; i++) {
            if (idx[i].uid < n)
                idx[kept++] = idx[i];
            else
                remove_msg(folder, idx[i].uid);
        }
        idx[0].uid = n;
        idx[0].hsize = kept;
        write = true;
    }
    if (write)
        mbx_writeidx(h, idx);
    free(idx);
    return mbx_closeidx(h);
}

extern "C" int mbx_expunge_expire(const char *folder, mbx_index *marked, uint32_t n)
{
    folder_handle *h;
    mbx_index *idx = open_read(folder, &h);
    if (idx == nullptr)
        return 0;
    if (idx[0].flags != marked[0].flags) {
        // Rebuilt since the marks were made: leave it alone.
        free(idx);
        mbx_closeidx(h);
        return 0;
    }
    // Carry the marks over by message number.
    uint32_t i = 1, j = 1;
    while (i < marked[0].hsize && j < idx[0].hsize) {
        if (marked[i].uid == idx[j].uid) {
            idx[j].flags |= marked[i].flags & MBX_EXPIRE_MARK;
            i++, j++;
        } else if (marked[i].uid < idx[j].uid) {
            i++;
        } else {
            break;
        }
    }
    std::vector<uint32_t> gone;
    uint32_t kept = 1;
    for (j = 1; j < idx[0].hsize; j++) {
        if (idx[j].flags & MBX_EXPIRE_MARK)
            gone.push_back(idx[j].uid);
        else
            idx[kept++] = idx[j];
    }
    if (!gone.empty()) {
        idx[0].uid = n;
        idx[0].hsize = kept;
        mbx_writeidx(h, idx);
    }
    free(idx);
    if (mbx_closeidx(h) != 0) {
        fprintf(stderr, "closeidx err %s\n", strerror(errno));
        return 0;
    }
    for (uint32_t uid : gone)
        remove_msg(folder, uid);
    return 0;
}

extern "C" int do_expire_marked(const char *folder, uint32_t n)
{
    if (n == 0)
        return 0;
    folder_handle *h;
    mbx_index *idx = open_read(folder, &h);
    if (idx == nullptr)
        return -1;
    if (idx[0].uid < n) {
        idx[0].uid = n;
        mbx_writeidx(h, idx);
    }
    if (mbx_closeidx(h) != 0) {
        free(idx);
        return -1;
    }
    if (n == idx[0].uid) {
        free(idx);
        return 0;
    }
    for (uint32_t i = 1; i < idx[0].hsize; i++) {
        if (idx[i].uid >= n)
            idx[i].flags |= MBX_EXPIRE_MARK;
    }
    mbx_expunge_expire(folder, idx, n);
    free(idx);
    return 0;
}
