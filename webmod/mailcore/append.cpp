/*
 * append.cpp - the webmail's append batch: message files filed under the
 * next uids of a destination folder while its #mix stays locked, their
 * records collected in memory and committed once through the core's
 * working copy.  Copy, move, delete and the sorting rules use it; a
 * caller marks a source message for removal only after the commit that
 * lists its copy succeeded.
 *
 * A batch lives for one request on one thread; its handle is a slot of
 * this thread's table of open index handles.
 */
#include "fstore.h"

#include "rtlog.h"
#include "webrt.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct batch {
    folder_handle *h;
    std::vector<uint32_t> placed;   // uids whose files this batch made
};

thread_local std::vector<batch> batches;

folder_handle *batch_of(int handle)
{
    if (handle < 0 || static_cast<size_t>(handle) >= batches.size())
        return nullptr;
    return batches[static_cast<size_t>(handle)].h;
}

int batch_slot(folder_handle *h)
{
    for (size_t i = 0; i < batches.size(); i++)
        if (!batches[i].h) {
            batches[i] = {h, {}};
            return static_cast<int>(i);
        }
    batches.push_back({h, {}});
    return static_cast<int>(batches.size() - 1);
}

/* The copy of src as the new file dst when no link can be made. */
bool copy_file(const char *src, const char *dst)
{
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        webrt_log(5, 171, "mbx_append: open(%s): %m", src);
        return false;
    }
    int out = open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, MBX_FILE_MODE);
    if (out < 0) {
        webrt_log(5, 172, "mbx_append: open(%s): %m", dst);
        close(in);
        return false;
    }
    bool ok = true;
    if (mbx_sendfile(in, out) != 0) {
        webrt_log(5, 173, "mbx_append: copy(%s, %s): %m", src, dst);
        ok = false;
    } else if (fsync(out) != 0) {
        webrt_log(5, 174, "mbx_append: fsync(%s): %m", dst);
        ok = false;
    }
    if (close(out) != 0 && ok) {
        webrt_log(5, 175, "mbx_append: close(%s): %m", dst);
        ok = false;
    }
    close(in);
    if (!ok)
        unlink(dst);
    return ok;
}

/* Files src as the message uid of folder; a taken name is never replaced
 * (it holds a message the index does not know of). */
bool place_file(const char *folder, uint32_t uid, const char *src)
{
    if (mbx_linkmsg(folder, uid, src) == 0)
        return true;
    std::string dst = std::string(folder) + "/#msg/" + std::to_string(uid);
    if (errno == EXDEV || errno == EMLINK)
        return copy_file(src, dst.c_str());
    webrt_log(5, 176, "mbx_append: link(%s, %s): %m", src, dst.c_str());
    return false;
}

/* Releases a batch that holds nothing of the caller's: the lock goes,
 * the working copy is left for the next update to drop. */
void drop(int handle, struct index **idx)
{
    folder_handle *h = batch_of(handle);
    batches[static_cast<size_t>(handle)].h = nullptr;
    int err = errno;
    h->err = EIO;
    mbx_closeidx(h);
    free(*idx);
    *idx = nullptr;
    errno = err;
}

int commit(int handle, struct index **idx)
{
    folder_handle *h = batch_of(handle);
    if (!h)
        return 0;
    batch &b = batches[static_cast<size_t>(handle)];
    b.h = nullptr;
    std::string msgdir = std::string(h->name) + "/#msg";
    bool ok = idx && *idx;
    // The new names reach the disk before the index that lists them.
    if (ok && mbx_syncdir(msgdir.c_str()) != 0) {
        webrt_log(5, 170, "mbx_append: fsync(%s): %m", msgdir.c_str());
        ok = false;
    }
    if (ok && !mbx_writeidx_recent(h, *idx))
        ok = false;
    if (!ok && h->err == -1)
        h->err = errno ? errno : EIO;
    std::string name = h->name;
    if (mbx_closeidx(h) < 0) {
        webrt_log(5, 178, "mbx_append: commit(%s) err %m", name.c_str());
        ok = false;
        // With a saved #mix.old the next open completes this commit, so
        // the files stay; otherwise no index will ever name them, and left
        // behind they would block the uids the next batch gives out.
        struct stat st;
        if (stat((name + "/#mix.old").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            for (uint32_t uid : b.placed)
                unlink((name + "/#msg/" + std::to_string(uid)).c_str());
    }
    b.placed.clear();
    if (idx) {
        free(*idx);
        *idx = nullptr;
    }
    return ok ? 0 : -1;
}

} // namespace

extern "C" {

int mbx_append_open(const char *folder, struct index **idx)
{
    folder_handle *h = mbx_openidx(folder);
    if (!h) {
        webrt_log(5, 168, "mbx_append: openidx(%s) err %m", folder);
        return -1;
    }
    if (!(*idx = mbx_readidx(h))) {
        webrt_log(5, 169, "mbx_append: readidx(%s) err %m", folder);
        mbx_closeidx(h);
        return -1;
    }
    return batch_slot(h);
}

int mbx_append(const char *folder, int handle, const char *msgfile, unsigned flags, unsigned hsize,
               unsigned size, struct index **idx)
{
    if (!folder)
        return commit(handle, idx);
    if (!msgfile || !idx || strlen(folder) > 1023)
        return -1;
    bool opened = !batch_of(handle);
    if (opened && (handle = mbx_append_open(folder, idx)) < 0)
        return -1;
    folder_handle *h = batch_of(handle);
    struct index *x = *idx;
    uint32_t n = x[0].hsize, uid = x[0].uid;
    if (uid == 0 || uid >= UINT32_MAX - 1) {
        if (opened)
            drop(handle, idx);
        errno = EOVERFLOW;
        return -1;
    }
    // The uid is spent even when its file cannot be placed: a name taken
    // by something else must not stop the messages after it.  A taken name
    // holds a message the index lost (the open removed every file of an
    // update never committed): it gets its record as a rebuild gives it,
    // rather than be left below the next uid, where it would count as an
    // expunge's leftover, and the message takes the next uid.
    for (;;) {
        x[0].uid = uid + 1;
        if (place_file(h->name, uid, msgfile))
            break;
        struct index lost;
        struct index *more = nullptr;
        if (errno != EEXIST || uid >= UINT32_MAX - 2 ||
            mbx_mkidx((std::string(h->name) + "/#msg").c_str(), std::to_string(uid).c_str(), &lost) != 0 ||
            !(more = static_cast<struct index *>(realloc(x, (static_cast<size_t>(n) + 1) * sizeof *x)))) {
            if (opened)
                drop(handle, idx);
            return -1;
        }
        *idx = x = more;
        x[n++] = lost;
        x[0].hsize = n;
        uid++;
    }
    auto *grown = static_cast<struct index *>(realloc(x, (static_cast<size_t>(n) + 1) * sizeof *x));
    if (!grown) {
        // The file has no record yet; nobody else knows its name.
        unlink((std::string(h->name) + "/#msg/" + std::to_string(uid)).c_str());
        if (opened)
            drop(handle, idx);
        return -1;
    }
    *idx = x = grown;
    batches[static_cast<size_t>(handle)].placed.push_back(uid);
    x[n] = {uid, (flags | MBX_RECENT) & ~(MBX_CHANGED | MBX_DELPEND), hsize, size};
    x[0].hsize = n + 1;
    return handle;
}

int mbx_filemsgs(folder *src, const char *dst, const int *pos, int n, int remove)
{
    if (!src || !src->idx || !dst)
        return 0;
    struct index *idx = nullptr;
    // The batch is opened first, so that a failed first message cannot
    // take the uid it spent along with it.
    int handle = n > 0 ? mbx_append_open(dst, &idx) : -1;
    if (handle < 0)
        return 0;
    std::vector<int> filed;
    for (int i = 0; i < n; i++) {
        int p = pos[i];
        if (p < 1 || static_cast<uint32_t>(p) >= src->idx[0].hsize)
            continue;
        const struct index &rec = src->idx[p];
        int h = mbx_append(dst, handle, mbx_uidname(src->name, rec.uid), rec.flags & ~MBX_LISTED,
                           rec.hsize, rec.size, &idx);
        if (h >= 0)
            filed.push_back(p);
    }
    if (mbx_append(nullptr, handle, nullptr, 0, 0, 0, &idx) != 0)
        return 0;
    if (remove)
        for (int p : filed)
            src->idx[p].flags |= MBX_DELPEND;
    return static_cast<int>(filed.size());
}

} // extern "C"
