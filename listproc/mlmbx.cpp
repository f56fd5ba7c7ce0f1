/*
 * mlmbx.cpp - the list engine's mailbox store over the folder core
 * (mbx.h): opening and closing a folder with the merge of its in-memory
 * index, the expunge, the append batch, and what the engine adds to the
 * core: the index in the user's memory (g_mlhooks), the scratch path and
 * append state in the thread's ml_mbxtls, the retry mark on a failed
 * commit and its own lines for the rebuild.
 *
 * The #mix lock is the core's; placements into #msg run only under a
 * handle of mbx_openidx (the append batch).
 */
#include "mlmbx.h"
#include "mlfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    if (mbx_sendfile(in, out) != 0) {   // copies, cuts and syncs
        trace_sys(&g_logh, 1, 615, "mbx_append: copy(%s, %s): %m", src, dst);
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
 * the target, replacing a left-over target.  Not the core's mbx_linkmsg:
 * the engine has always replaced a file its index does not name yet. */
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

mbx_index *mlmbx_readidx(folder_handle *h)
{
    mbx_index *disk = mbx_readidx_cut(h);
    if (disk == nullptr)
        return nullptr;
    size_t bytes = count_of(disk) * sizeof(mbx_index);
    auto *idx = static_cast<mbx_index *>(g_mlhooks.alloc(bytes));
    if (idx == nullptr) {
        h->err = errno = ENOMEM;
    } else {
        memcpy(idx, disk, bytes);
    }
    free(disk);
    return idx;
}

int list_mbx_writeidx_recent(folder_handle *h, mbx_index *idx)
{
    std::vector<mbx_index> copy(idx, idx + count_of(idx));
    for (size_t i = 1; i < copy.size(); i++)
        copy[i].flags &= ~static_cast<uint32_t>(MLMBX_APPENDMARK);
    return mbx_writeidx(h, copy.data()) == 0 ? 1 : 0;
}

time_t mlmbx_closeidx(folder_handle *h)
{
    return mlmbx_closeidx_drop(h, nullptr, 0);
}

time_t mlmbx_closeidx_drop(folder_handle *h, const uint32_t *uids, size_t n)
{
    time_t t = mbx_closeidx_drop(h, uids, n);
    if (t == static_cast<time_t>(-1))
        ml_tempfail();   // nothing or not all committed: the next open settles it
    return t;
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
    folder_handle *h = mbx_lockidx(path);
    bool ok = false;
    // Only a damaged index is rebuilt.  A cycle that fails for a passing
    // cause (a full disk, no descriptors) leaves it alone: a rebuild would
    // take the numbering back to the highest message file.
    bool damaged = false;
    if (h == nullptr) {
        trace_sys(&g_logh, 1, 602, "mbx_open(): mbx_openidx failed %m");
    } else if ((f->idx = mlmbx_readidx(h)) == nullptr) {
        damaged = h->err == EINVAL;
        if (damaged)
            trace_sys(&g_logh, 1, 604, "mbx_open: %s invalid uid", path);
        else
            trace_sys(&g_logh, 1, 603, "mbx_open(): mlmbx_readidx failed %m");
        mlmbx_closeidx(h);
    } else if (mbx_writeidx(h, f->idx) != 0) {
        // Every open commits its cycle, read-only ones too: the time of
        // #mix tells the archive's readers that the index was looked at.
        trace_sys(&g_logh, 1, 605, "mbx_open(): mbx_writeidx failed %m");
        mlmbx_closeidx(h);
    } else if ((f->itime = mlmbx_closeidx(h)) == static_cast<time_t>(-1)) {
        trace_sys(&g_logh, 1, 606, "mbx_open(): mbx_closeidx failed %m");
    } else {
        ok = true;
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
    folder_handle *h = mbx_lockidx(f->name);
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
        mbx_writeidx(h, disk);
    time_t t = mlmbx_closeidx_drop(h, gone.data(), gone.size());
    if (t == static_cast<time_t>(-1)) {
        g_mlhooks.free(disk);
        return;
    }
    f->itime = t;
    g_mlhooks.free(f->idx);
    f->idx = disk;
    f->flags &= ~static_cast<uint32_t>(MLMBX_DIRTY);
}

void list_mbx_close(folder *f)
{
    if (f == nullptr)
        return;
    if ((f->flags & MLMBX_RDONLY) == 0 && f->idx != nullptr &&
        (stat_mtime(mlmbx_idxname(f->name)) != f->itime || (f->flags & MLMBX_DIRTY))) {
        folder_handle *h = mbx_lockidx(f->name);
        mbx_index *disk = h != nullptr ? mlmbx_readidx(h) : nullptr;
        if (disk != nullptr) {
            if (disk[0].flags == f->idx[0].flags && merge(f->idx, disk))
                mbx_writeidx(h, disk);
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

int list_mbx_rebuild(const char *path)
{
    // The engine's lines, and a header whose count word is 0 as the
    // engine has always left it.
    const struct mbx_rebuild_log engine = {&g_logh, 11, 636, 637, 638, 640, 641, 642, 1, 1};
    return mbx_rebuild_as(path, &engine);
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
        h = mbx_openidx(folderpath);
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
            mbx_syncdir(msgdir.c_str());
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

/* Shared with the archive: the header size of a journal file, the whole
 * file when no line ends its header. */
int ml_header_size(int fd, uint32_t *hsize, uint32_t *size)
{
    if (mbx_hdrsize(fd, hsize, size) != 0)
        return -1;
    if (*hsize == 0)
        *hsize = *size;
    return 0;
}
