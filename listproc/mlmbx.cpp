/*
 * mlmbx.cpp - the list engine's mailbox store: the #mix update cycle
 * (open with recovery, read, write, commit through #mix.new and #mix.old),
 * opening and closing a folder with the merge of its in-memory index, the
 * expunge, the append batch and the rebuild of an unreadable index from
 * #msg/.
 *
 * Lock order inside a cycle: #mix, then #mix.new, then (commit) #mix.old;
 * released in reverse.  Memory comes from the user's allocator
 * (g_mlhooks), the scratch path and the append state from the thread's
 * ml_mbxtls.
 */
#include "mlmbx.h"
#include "mlfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

struct ml_mbxtls *ml_default_mbxtls()
{
    static thread_local ml_mbxtls tls;
    return &tls;
}

namespace {

ml_mbxtls *tls()
{
    return g_mlhooks.mbxtls();
}

uint32_t count_of(const mbx_index *idx)
{
    return idx[0].hsize;
}

void note_err(folder_handle *h)
{
    if (h->err == 0)
        h->err = errno != 0 ? static_cast<uint32_t>(errno) : 0xFFFFFFFFu;
}

int restore_errno(uint32_t err)
{
    return err == 0xFFFFFFFFu ? EIO : static_cast<int>(err);
}

bool exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

void sync_dir(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

/* Merges the in-memory flags into the disk records by uid; true when a
 * disk record changed so that the index must be written. */
bool merge(const mbx_index *mem, mbx_index *disk)
{
    uint32_t mc = count_of(mem), dc = count_of(disk);
    bool changed = false;
    uint32_t i = 1, j = 1;
    while (j < mc) {
        if (i >= dc) {
            j++;
            continue;
        }
        if (mem[j].uid == disk[i].uid) {
            if ((mem[j].flags & MLMBX_MERGEMASK) == (disk[i].flags & MLMBX_MERGEMASK)) {
                disk[i].flags |= mem[j].flags & MLMBX_RECENT;
            } else if (mem[j].flags & MLMBX_CHANGED) {
                disk[i].flags = mem[j].flags & ~static_cast<uint32_t>(MLMBX_CHANGED);
                changed = true;
            }
            i++;
            j++;
        } else if (mem[j].uid < disk[i].uid) {
            j++;
        } else {
            break;
        }
    }
    // Marks of records that the disk index still carries but the memory
    // copy changed (deleted bit) travel with the flags above.
    return changed;
}

/* The file's header size (through the first line that is exactly CR LF)
 * and size, read raw; hsize is whole_if_none when no such line exists. */
int header_size(int fd, uint32_t *hsize, uint32_t *size, bool whole_if_none)
{
    char block[8192];
    uint64_t total = 0;
    uint64_t hs = 0;
    bool found = false, at_line_start = true;
    int state = 0;   // 0 nothing, 1 CR at a line start
    for (;;) {
        ssize_t r = read(fd, block, sizeof block);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        for (ssize_t k = 0; k < r && !found; k++) {
            char c = block[k];
            if (state == 1) {
                if (c == '\n') {
                    found = true;
                    hs = total + k + 1;
                    break;
                }
                state = 0;
                at_line_start = false;
            }
            if (c == '\n') {
                at_line_start = true;
                continue;
            }
            if (c == '\r' && at_line_start) {
                state = 1;
                continue;
            }
            at_line_start = false;
        }
        total += static_cast<uint64_t>(r);
    }
    *size = static_cast<uint32_t>(total);
    *hsize = found ? static_cast<uint32_t>(hs) : (whole_if_none ? *size : 0);
    return 0;
}

int copy_file_into(const char *src, const char *dst)
{
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        trace_sys(&g_logh, 1, 613, "mbx_append: open(%s): %m", src);
        return -1;
    }
    int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        trace_sys(&g_logh, 1, 614, "mbx_append: open(%s): %m", dst);
        close(in);
        return -1;
    }
    int rc = 0;
    if (mlmbx_copybyfd(in, out) != 1) {
        trace_sys(&g_logh, 1, 615, "mbx_append: copy(%s, %s): %m", src, dst);
        rc = -1;
    } else if (fsync(out) != 0) {
        trace_sys(&g_logh, 1, 616, "mbx_append: fsync(%s): %m", dst);
        rc = -1;
    }
    close(in);
    if (close(out) != 0 && rc == 0) {
        trace_sys(&g_logh, 1, 617, "mbx_append: close(%s): %m", dst);
        rc = -1;
    }
    if (rc != 0)
        ml_tempfail();
    return rc;
}

/* Links (or copies, across file systems or at the link limit) the file to
 * the target, replacing a left-over target. */
int link_into(const char *file, const char *target)
{
    if (link(file, target) == 0)
        return 0;
    if (errno == EEXIST) {
        if (unlink(target) != 0 && errno != ENOENT) {
            trace_sys(&g_logh, 1, 618, "mbx_append: link(%s, %s): %m", file, target);
            return -1;
        }
        if (link(file, target) == 0)
            return 0;
    }
    if (errno == EMLINK || errno == EXDEV)
        return copy_file_into(file, target);
    trace_sys(&g_logh, 1, 618, "mbx_append: link(%s, %s): %m", file, target);
    return -1;
}

} // namespace

extern "C" {

char *mlmbx_idxname(const char *path)
{
    char *buf = tls()->tls_mbx_tmp_path;
    if (snprintf(buf, 4094, "%s/#mix", path) >= 4094)
        buf[0] = '\0';
    return buf;
}

char *list_mbx_uidname(const char *path, uint32_t uid)
{
    char *buf = tls()->tls_mbx_tmp_path;
    if (snprintf(buf, 4094, "%s/#msg/%u", path, uid) >= 4094)
        buf[0] = '\0';
    return buf;
}

time_t stat_mtime(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_mtime : static_cast<time_t>(-1);
}

int mlmbx_copybyfd(int from, int to)
{
    if (ml_copyfd(from, to) != 0)
        return 0;
    off_t pos = lseek(to, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(to, pos) != 0 || fsync(to) != 0)
        return 0;
    return 1;
}

folder_handle *mlmbx_openidx(const char *path)
{
    std::string ix = mlmbx_idxname(path);
    std::string newp = ix + ".new", oldp = ix + ".old";
    auto *h = static_cast<folder_handle *>(g_mlhooks.alloc(sizeof(folder_handle)));
    if (h == nullptr)
        return nullptr;
    h->name = g_mlhooks.strdup(path);
    h->err = 0;
    h->newfd = -1;
    h->fd = h->name != nullptr ? mllk_open(ix.c_str(), O_RDWR, 0) : -1;
    auto fail = [&]() -> folder_handle * {
        int e = errno;
        if (h->newfd >= 0)
            mllk_close(h->newfd);
        if (h->fd >= 0)
            mllk_close(h->fd);
        g_mlhooks.free(h->name);
        g_mlhooks.free(h);
        errno = e;
        return nullptr;
    };
    if (h->fd < 0)
        return fail();
    bool has_new = exists(newp.c_str()), has_old = exists(oldp.c_str());
    if (has_new && has_old) {
        // A commit was cut short after its backup: the working copy is whole.
        h->newfd = mllk_open(newp.c_str(), O_RDWR, 0);
        if (h->newfd < 0 || lseek(h->fd, 0, SEEK_SET) < 0 || mlmbx_copybyfd(h->newfd, h->fd) != 1) {
            ml_tempfail();
            return fail();
        }
        if (lseek(h->fd, 0, SEEK_SET) < 0 || lseek(h->newfd, 0, SEEK_SET) < 0)
            return fail();
        if (unlink(oldp.c_str()) != 0 && errno != ENOENT)
            return fail();
        return h;
    }
    if (has_new && unlink(newp.c_str()) != 0 && errno != ENOENT)
        return fail();
    if (has_old && unlink(oldp.c_str()) != 0 && errno != ENOENT)
        return fail();
    h->newfd = mllk_open(newp.c_str(), O_RDWR | O_CREAT, 0660);
    if (h->newfd < 0 || mlmbx_copybyfd(h->fd, h->newfd) != 1) {
        ml_tempfail();
        return fail();
    }
    if (lseek(h->fd, 0, SEEK_SET) < 0 || lseek(h->newfd, 0, SEEK_SET) < 0)
        return fail();
    return h;
}

mbx_index *mlmbx_readidx(folder_handle *h)
{
    struct stat st;
    errno = 0;
    if (fstat(h->newfd, &st) != 0) {
        note_err(h);
        return nullptr;
    }
    if (st.st_size < 16) {
        errno = EINVAL;
        note_err(h);
        return nullptr;
    }
    size_t n = static_cast<size_t>(st.st_size) / 16;
    if (n > 0xFFFFFFFFu / 16) {
        errno = EFBIG;
        note_err(h);
        return nullptr;
    }
    auto *idx = static_cast<mbx_index *>(g_mlhooks.alloc(n * sizeof(mbx_index)));
    if (idx == nullptr) {
        note_err(h);
        return nullptr;
    }
    size_t want = n * sizeof(mbx_index), got = 0;
    while (got < want) {
        ssize_t r = pread(h->newfd, reinterpret_cast<char *>(idx) + got, want - got,
                          static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            note_err(h);
            g_mlhooks.free(idx);
            return nullptr;
        }
        got += static_cast<size_t>(r);
    }
    idx[0].hsize = static_cast<uint32_t>(n);
    return idx;
}

int mlmbx_writeidx(folder_handle *h, mbx_index *idx)
{
    size_t want = static_cast<size_t>(count_of(idx)) * sizeof(mbx_index), done = 0;
    errno = 0;
    while (done < want) {
        ssize_t w = pwrite(h->newfd, reinterpret_cast<const char *>(idx) + done, want - done,
                           static_cast<off_t>(done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = ENOSPC;
            note_err(h);
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    if (ftruncate(h->newfd, static_cast<off_t>(want)) != 0 || fsync(h->newfd) != 0) {
        note_err(h);
        return -1;
    }
    return 0;
}

int list_mbx_writeidx_recent(folder_handle *h, mbx_index *idx)
{
    std::vector<mbx_index> copy(idx, idx + count_of(idx));
    for (size_t i = 1; i < copy.size(); i++)
        copy[i].flags &= ~static_cast<uint32_t>(MLMBX_APPENDMARK);
    return mlmbx_writeidx(h, copy.data()) == 0 ? 1 : 0;
}

time_t mlmbx_closeidx(folder_handle *h)
{
    std::string ix = mlmbx_idxname(h->name);
    std::string newp = ix + ".new", oldp = ix + ".old";
    time_t result = -1;
    int e = 0;
    if (h->err != 0) {
        e = restore_errno(h->err);
        mllk_close(h->newfd);
        mllk_close(h->fd);
    } else {
        int oldfd = mllk_open(oldp.c_str(), O_RDWR | O_CREAT, 0660);
        bool ok = oldfd >= 0 && lseek(h->fd, 0, SEEK_SET) == 0 && mlmbx_copybyfd(h->fd, oldfd) == 1;
        if (oldfd >= 0)
            mllk_close(oldfd);
        if (ok) {
            // The backup's name marks the working copy as whole: it must
            // be on disk before #mix is overwritten.
            std::string dir = h->name;
            sync_dir(dir.c_str());
            ok = lseek(h->newfd, 0, SEEK_SET) == 0 && lseek(h->fd, 0, SEEK_SET) == 0 &&
                 mlmbx_copybyfd(h->newfd, h->fd) == 1;
        }
        if (!ok)
            e = errno;
        mllk_close(h->newfd);
        if (ok && ((unlink(oldp.c_str()) != 0 && errno != ENOENT) || unlink(newp.c_str()) != 0)) {
            ok = false;
            e = errno;
        }
        struct stat st;
        if (ok && fstat(h->fd, &st) == 0)
            result = st.st_mtime;
        else if (ok)
            e = errno;
        mllk_close(h->fd);
    }
    g_mlhooks.free(h->name);
    g_mlhooks.free(h);
    if (result == static_cast<time_t>(-1))
        ml_tempfail();   // nothing or not all committed: the next open settles it
    errno = e;
    return result;
}

folder *list_mbx_open(const char *path, int flags)
{
    auto *f = static_cast<folder *>(g_mlhooks.alloc(sizeof(folder)));
    if (f == nullptr) {
        trace_sys(&g_logh, 1, 600, "mbx_open(): ThrMemAlloc failed: %m");
        return nullptr;
    }
    f->name = g_mlhooks.strdup(path);
    if (f->name == nullptr) {
        trace_sys(&g_logh, 1, 601, "mbx_open(): ThrStrdup failed: %m");
        g_mlhooks.free(f);
        return nullptr;
    }
    f->flags = static_cast<uint32_t>(flags);
    f->idx = nullptr;
    f->cache = nullptr;
    f->itime = 0;
    folder_handle *h = mlmbx_openidx(path);
    bool ok = false;
    // Only a damaged index is rebuilt.  A cycle that fails for a passing
    // cause (a full disk, no descriptors) leaves it alone: a rebuild would
    // take the numbering back to the highest message file.
    bool damaged = false;
    if (h == nullptr) {
        trace_sys(&g_logh, 1, 602, "mbx_open(): mbx_openidx failed %m");
    } else if ((f->idx = mlmbx_readidx(h)) == nullptr) {
        trace_sys(&g_logh, 1, 603, "mbx_open(): mlmbx_readidx failed %m");
        damaged = h->err == EINVAL;
        mlmbx_closeidx(h);
    } else {
        bool valid = true, recent = false;
        uint32_t n = count_of(f->idx);
        for (uint32_t i = 1; i < n; i++) {
            if (f->idx[i].uid == 0 || (i > 1 && f->idx[i].uid <= f->idx[i - 1].uid))
                valid = false;
            if (f->idx[i].flags & MLMBX_RECENT)
                recent = true;
        }
        // A next uid not above the last would give a number twice.
        if (n > 1 && f->idx[0].uid <= f->idx[n - 1].uid)
            valid = false;
        if (!valid) {
            damaged = true;
            trace_sys(&g_logh, 1, 604, "mbx_open: %s invalid uid", path);
            errno = EINVAL;
            note_err(h);
            mlmbx_closeidx(h);
        } else if ((flags & MLMBX_RDONLY) == 0 && recent && mlmbx_writeidx(h, f->idx) != 0) {
            trace_sys(&g_logh, 1, 605, "mbx_open(): mbx_writeidx failed %m");
            mlmbx_closeidx(h);
        } else if ((f->itime = mlmbx_closeidx(h)) == static_cast<time_t>(-1)) {
            trace_sys(&g_logh, 1, 606, "mbx_open(): mbx_closeidx failed %m");
        } else {
            ok = true;
        }
    }
    if (ok)
        return f;
    int e = errno;
    if (f->idx != nullptr)
        g_mlhooks.free(f->idx);
    g_mlhooks.free(f->name);
    g_mlhooks.free(f);
    if (damaged)
        list_mbx_rebuild(path);
    errno = e;
    return nullptr;
}

void mlmbx_expunge(folder *f)
{
    if ((f->flags & MLMBX_RDONLY) || f->idx == nullptr)
        return;
    folder_handle *h = mlmbx_openidx(f->name);
    if (h == nullptr) {
        trace_sys(&g_logh, 1, 650, "mlmbx_expungen(): mbx_openidx failed %m");
        return;
    }
    mbx_index *disk = mlmbx_readidx(h);
    if (disk == nullptr) {
        trace_sys(&g_logh, 1, 651, "mlmbx_expunge(): mbx_readidx failed %m");
        mlmbx_closeidx(h);
        return;
    }
    if (disk[0].flags != f->idx[0].flags) {
        // Rebuilt meanwhile: nothing is removed this time.
        time_t t = mlmbx_closeidx(h);
        if (t != static_cast<time_t>(-1))
            f->itime = t;
        g_mlhooks.free(f->idx);
        f->idx = disk;
        f->flags &= ~static_cast<uint32_t>(MLMBX_DIRTY);
        return;
    }
    bool changed = merge(f->idx, disk);
    std::vector<uint32_t> gone;
    uint32_t n = count_of(disk), k = 1;
    for (uint32_t i = 1; i < n; i++) {
        if (disk[i].flags & MLMBX_DELETED) {
            gone.push_back(disk[i].uid);
            continue;
        }
        disk[k++] = disk[i];
    }
    disk[0].hsize = k;
    if (!gone.empty())
        changed = true;
    if (changed)
        mlmbx_writeidx(h, disk);
    time_t t = mlmbx_closeidx(h);
    if (t == static_cast<time_t>(-1)) {
        g_mlhooks.free(disk);
        return;
    }
    f->itime = t;
    g_mlhooks.free(f->idx);
    f->idx = disk;
    f->flags &= ~static_cast<uint32_t>(MLMBX_DIRTY);
    for (uint32_t uid : gone)
        unlink(list_mbx_uidname(f->name, uid));
}

void list_mbx_close(folder *f)
{
    if (f == nullptr)
        return;
    if ((f->flags & MLMBX_RDONLY) == 0 && f->idx != nullptr &&
        (stat_mtime(mlmbx_idxname(f->name)) != f->itime || (f->flags & MLMBX_DIRTY))) {
        folder_handle *h = mlmbx_openidx(f->name);
        mbx_index *disk = h != nullptr ? mlmbx_readidx(h) : nullptr;
        if (disk != nullptr) {
            if (disk[0].flags == f->idx[0].flags && merge(f->idx, disk))
                mlmbx_writeidx(h, disk);
            mlmbx_closeidx(h);
            g_mlhooks.free(disk);
        } else if (h != nullptr) {
            mlmbx_closeidx(h);
        }
    }
    if (f->idx != nullptr)
        g_mlhooks.free(f->idx);
    g_mlhooks.free(f->name);
    g_mlhooks.free(f);
}

int list_mbx_idxcmp(const void *a, const void *b)
{
    uint32_t x = static_cast<const mbx_index *>(a)->uid, y = static_cast<const mbx_index *>(b)->uid;
    return x < y ? -1 : x > y ? 1 : 0;
}

void list_mbx_sortidx(mbx_index *recs, int n)
{
    qsort(recs, static_cast<size_t>(n), sizeof(mbx_index), list_mbx_idxcmp);
}

int list_mbx_mkidx(const char *dir, const char *name, mbx_index *rec)
{
    uint64_t uid = 0;
    for (const char *p = name; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        uid = uid * 10 + static_cast<uint64_t>(*p - '0');
        if (uid > 0xFFFFFFFFu)
            return -1;
    }
    // uid 0 is never a message: an index holding it could not be opened.
    if (name[0] == '\0' || uid == 0)
        return -1;
    std::string path = std::string(dir) + "/" + name;
    int fd;
    for (;;) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            break;
        if (errno != ENOMEM && errno != ENFILE && errno != EMFILE)
            return -1;
        sleep(1);
    }
    rec->uid = static_cast<uint32_t>(uid);
    rec->flags = 0;
    int r = header_size(fd, &rec->hsize, &rec->size, false);
    close(fd);
    return r;
}

int list_mbx_rebuild(const char *path)
{
    std::string msgdir = std::string(path) + "/#msg";
    DIR *d = opendir(msgdir.c_str());
    if (d == nullptr)
        return -1;
    std::vector<mbx_index> recs(1);
    while (struct dirent *de = readdir(d)) {
        if (de->d_name[0] < '0' || de->d_name[0] > '9')
            continue;
        mbx_index rec{};
        if (list_mbx_mkidx(msgdir.c_str(), de->d_name, &rec) == 0)
            recs.push_back(rec);
    }
    closedir(d);
    std::sort(recs.begin() + 1, recs.end(),
              [](const mbx_index &a, const mbx_index &b) { return a.uid < b.uid; });
    recs[0].uid = recs.size() > 1 ? recs.back().uid + 1 : 1;
    recs[0].flags = static_cast<uint32_t>(time(nullptr));
    recs[0].hsize = 0;
    recs[0].size = 0;
    trace_sys(&g_logh, 11, 636, "mbx_rebuild: rebuild %s", path);
    std::string ix = std::string(path) + "/#mix";
    int fd = mllk_open(ix.c_str(), O_RDWR, 0);
    if (fd < 0) {
        trace_sys(&g_logh, 11, 637, "mbx_rebuild: rebuild %s/#mix: %m", path);
        return -1;
    }
    size_t want = recs.size() * sizeof(mbx_index);
    ssize_t w = pwrite(fd, recs.data(), want, 0);
    int rc = 0;
    if (w < 0) {
        trace_sys(&g_logh, 11, 638, "mbx_rebuild: write %s/#mix: %m", path);
        rc = -1;
    } else if (static_cast<size_t>(w) != want) {
        trace_sys(&g_logh, 11, 639, "mbx_rebuild: write %s/#mix: disk full?", path);
        rc = -1;
    } else if (ftruncate(fd, static_cast<off_t>(want)) != 0) {
        trace_sys(&g_logh, 11, 640, "mbx_rebuild: ftruncate %s/#mix: %m", path);
        rc = -1;
    } else if (fsync(fd) != 0) {
        trace_sys(&g_logh, 11, 641, "mbx_rebuild: fsync %s/#mix: %m", path);
        rc = -1;
    }
    if (mllk_close(fd) != 0 && rc == 0) {
        trace_sys(&g_logh, 11, 642, "mbx_rebuild: close %s/#mix: %m", path);
        rc = -1;
    }
    return rc;
}

folder_handle *list_mbx_append(const char *path, folder_handle *h, const char *file,
                               uint32_t flags, uint32_t hsize, uint32_t size, int move)
{
    ml_mbxtls *t = tls();
    if (path == nullptr) {
        list_mbx_append_end(h);
        return nullptr;
    }
    char folderpath[4095];
    sncpy(folderpath, path, 4095);
    if (h == nullptr) {
        h = mlmbx_openidx(folderpath);
        if (h == nullptr) {
            trace_sys(&g_logh, 1, 611, "mbx_append: openidx err %m");
            return nullptr;
        }
        t->idx = mlmbx_readidx(h);
        if (t->idx == nullptr) {
            int e = errno;
            trace_sys(&g_logh, 1, 612, "mbx_append: readidx err %m");
            mlmbx_closeidx(h);
            errno = e;
            return nullptr;
        }
        t->uidvalidity = t->idx[0].flags;
    }
    uint32_t n = count_of(t->idx);
    auto *grown = static_cast<mbx_index *>(g_mlhooks.realloc(t->idx, (n + 1) * sizeof(mbx_index)));
    int e = 0;
    if (grown == nullptr) {
        e = errno != 0 ? errno : ENOMEM;
    } else {
        t->idx = grown;
        mbx_index &rec = t->idx[n];
        rec.uid = t->idx[0].uid++;
        rec.flags = flags | MLMBX_RECENT;
        rec.hsize = hsize;
        rec.size = size;
        t->uid = rec.uid;
        t->idx[0].hsize = n + 1;
        std::string target = list_mbx_uidname(folderpath, rec.uid);
        int r = move != 0 ? rename(file, target.c_str()) : link_into(file, target.c_str());
        if (r == 0) {
            std::string msgdir = std::string(folderpath) + "/#msg";
            sync_dir(msgdir.c_str());
            return h;
        }
        e = errno;
    }
    g_mlhooks.free(t->idx);
    t->idx = nullptr;
    mlmbx_closeidx(h);
    errno = e;
    return nullptr;
}

int list_mbx_append_end(folder_handle *h)
{
    ml_mbxtls *t = tls();
    if (h == nullptr || t->idx == nullptr)
        return -1;
    int w = list_mbx_writeidx_recent(h, t->idx);
    time_t c = mlmbx_closeidx(h);
    int e = errno;
    g_mlhooks.free(t->idx);
    t->idx = nullptr;
    errno = e;
    return w == 1 && c != static_cast<time_t>(-1) ? 0 : -1;
}

} // extern "C"

/* Shared with the archive: the header size of a journal file. */
int ml_header_size(int fd, uint32_t *hsize, uint32_t *size)
{
    return header_size(fd, hsize, size, true);
}
