/*
 * fstore.cpp - mailbox folders as the webmail sees them: open (read and
 * check the index under the #mix lock, take the recent marks off the file,
 * repair a broken index once), merge the request's flag changes at close,
 * expunge, uid lookup, removal and renaming.
 *
 * Every read and write of #mix goes through the core in mbx.h under its
 * exclusive flock, so the deliverer, the list engine and other webmail
 * requests (threads or processes) never see half an update.  The folder
 * record is request memory; the index arrays are the core's (heap).
 */
#include "fstore.h"
#include "mime.h"

#include "rtlog.h"
#include "webrt.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

/* Bits that never reach the file. */
constexpr uint32_t MEMORY_ONLY = MBX_CHANGED | MBX_DELPEND;

enum class OpenFail { none, missing, invalid, passing };

uint32_t count_of(const struct index *idx)
{
    return idx[0].hsize;
}

/* Writes idx with the bits clear taken off, and puts them back: the
 * array is as large as the folder, so it is not copied for the write. */
int write_cleared(folder_handle *h, struct index *idx, uint32_t clear)
{
    uint32_t n = count_of(idx);
    std::vector<std::pair<uint32_t, uint32_t>> had;
    for (uint32_t i = 1; i < n; i++)
        if (idx[i].flags & clear) {
            had.emplace_back(i, idx[i].flags);
            idx[i].flags &= ~clear;
        }
    int ok = mbx_writeidx(h, idx) == 0 ? 1 : 0;
    for (auto [i, flags] : had)
        idx[i].flags = flags;
    return ok;
}

/* One attempt at reading the folder's index into f. */
OpenFail open_once(folder *f)
{
    folder_handle *h = mbx_lockidx(f->name);
    if (!h)
        return errno == ENOENT ? OpenFail::missing : OpenFail::passing;
    struct index *idx = mbx_readidx(h);
    if (!idx) {
        // Only an index that is not one is rebuilt; a failure that may
        // pass (memory, a read error) fails this open and keeps the flags.
        bool invalid = h->err == EINVAL;
        mbx_closeidx(h);
        if (invalid)
            webrt_log(5, 604, "mbx_open: %s invalid uid", f->name);
        return invalid ? OpenFail::invalid : OpenFail::passing;
    }
    uint32_t n = count_of(idx), recent = 0;
    for (uint32_t i = 1; i < n; i++)
        if (idx[i].flags & MBX_RECENT)
            recent++;
    if (recent && !(f->flags & FOLDER_RDONLY) && !write_cleared(h, idx, MBX_RECENT | MEMORY_ONLY)) {
        mbx_closeidx(h);
        free(idx);
        return OpenFail::passing;
    }
    f->itime = mbx_closeidx(h);
    if (f->itime < 0) {
        free(idx);
        return OpenFail::passing;
    }
    f->idx = idx;
    return OpenFail::none;
}

bool ends_with_inbox(const char *path)
{
    size_t n = strlen(path);
    return n >= 6 && strcmp(path + n - 6, "/INBOX") == 0;
}

/* The file copy replaces the record's index once it is written (or not);
 * the files of the dropped uids go with the commit. */
void adopt(folder *f, folder_handle *h, struct index *file, bool changed,
           const std::vector<uint32_t> &dropped = {})
{
    if (changed && !mbx_writeidx2(h, file))
        h->err = h->err > 0 ? h->err : EIO;
    f->itime = mbx_closeidx_drop(h, dropped.data(), dropped.size());
    free(f->idx);
    f->idx = file;
    f->flags &= ~FOLDER_DIRTY;
}

/* Reads the file's index under the lock for a merge or an expunge and
 * applies the record's changes to it (merge_into); the handle and the file
 * copy, or false when there is nothing more to do: the file cannot be
 * read (the record stays), or the index was re-created meanwhile (the
 * record takes the new one and drops its changes, which name other
 * messages). */
bool merge_with_file(folder *f, bool expunge, folder_handle **h, struct index **file, bool *changed);

/* Applies the record's changes to the file copy by uid.  mask selects the
 * bits compared; with expunge the removal marks are carried over too. */
bool merge_into(const struct index *local, struct index *file, uint32_t mask, bool expunge)
{
    bool changed = false;
    uint32_t ln = count_of(local), fn = count_of(file);
    for (uint32_t i = 1, j = 1; i < ln;) {
        if (j >= fn || local[i].uid < file[j].uid) {
            i++;
            continue;
        }
        if (local[i].uid > file[j].uid) {
            j++;
            continue;
        }
        uint32_t m = local[i].flags;
        uint32_t &t = file[j].flags;
        if (expunge && (m & MBX_DELPEND))
            t |= MBX_DELPEND;
        if ((m & mask) == (t & mask)) {
            t |= m & MBX_RECENT;
        } else if (m & MBX_CHANGED) {
            t = (m & ~MBX_CHANGED) | (t & MBX_DELPEND);
            changed = true;
        }
        i++;
        j++;
    }
    return changed;
}

bool merge_with_file(folder *f, bool expunge, folder_handle **h, struct index **file, bool *changed)
{
    *h = mbx_lockidx(f->name);
    if (!*h)
        return false;
    *file = mbx_readidx(*h);
    if (!*file) {
        mbx_closeidx(*h);
        return false;
    }
    if ((*file)[0].flags != f->idx[0].flags) {
        adopt(f, *h, *file, false);
        return false;
    }
    *changed = merge_into(f->idx, *file, expunge ? 0x1ff : 0x1df, expunge);
    return true;
}

} // namespace

extern "C" {

time_t stat_mtime(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_mtime : -1;
}

char *mbx_uidname(const char *path, unsigned uid)
{
    web_tcb *t = tcbget();
    snprintf(t->path, sizeof t->path, "%s/#msg/%u", path, uid);
    return t->path;
}

int mbx_writeidx2(folder_handle *h, struct index *idx)
{
    return write_cleared(h, idx, MBX_RECENT | MEMORY_ONLY);
}

int mbx_writeidx_recent(folder_handle *h, struct index *idx)
{
    return write_cleared(h, idx, MEMORY_ONLY);
}

folder *mbx_open(const char *path, unsigned flags)
{
    bool repaired = false;
    for (;;) {
        auto *f = static_cast<folder *>(wrt_alloc(sizeof(folder)));
        if (!f)
            return nullptr;
        memset(f, 0, sizeof *f);
        f->flags = flags & FOLDER_RDONLY;
        f->name = wrt_strdup(path);
        if (!f->name) {
            wrt_free(f);
            return nullptr;
        }
        OpenFail why = open_once(f);
        if (why == OpenFail::none)
            return f;
        wrt_free(f->name);
        wrt_free(f);
        if (why == OpenFail::passing || repaired)
            return nullptr;
        repaired = true;
        if ((flags & FOLDER_ARCHIVE) && ends_with_inbox(path)) {
            if (why == OpenFail::missing && mbx_create(path) != 0 && errno != EEXIST)
                return nullptr;
            if (mbx_rebuild(path) != 0 && mbx_rebuild(path) != 0)
                return nullptr;
            continue;
        }
        if (why == OpenFail::missing) {
            // Only the INBOX is made on demand; it takes the messages of an
            // existing #msg into its new index.
            if (!ends_with_inbox(path) || (mbx_create(path) != 0 && errno != EEXIST))
                return nullptr;
            continue;
        }
        if (mbx_rebuild(path) != 0)
            return nullptr;
    }
}

void mbx_checknewmail(folder *f)
{
    if (!f || !f->idx)
        return;
    if (stat_mtime(mbx_idxname(f->name)) == f->itime && !(f->flags & FOLDER_DIRTY))
        return;
    folder_handle *h;
    struct index *file;
    bool changed;
    if (merge_with_file(f, false, &h, &file, &changed))
        adopt(f, h, file, changed);
}

void mbx_close(folder *f)
{
    if (!f)
        return;
    mbx_freecache(f);
    if (!(f->flags & FOLDER_RDONLY))
        mbx_checknewmail(f);
    free(f->idx);
    wrt_free(f->name);
    wrt_free(f);
}

void mbx_expunge2(folder *f)
{
    if (!f || !f->idx || (f->flags & FOLDER_RDONLY))
        return;
    folder_handle *h;
    struct index *file;
    bool changed;
    if (!merge_with_file(f, true, &h, &file, &changed))
        return;
    std::vector<uint32_t> gone;
    uint32_t n = count_of(file), w = 1;
    for (uint32_t i = 1; i < n; i++) {
        if (file[i].flags & MBX_DELPEND)
            gone.push_back(file[i].uid);
        else
            file[w++] = file[i];
    }
    file[0].hsize = w;
    changed = changed || !gone.empty();
    // A message file goes only once the index no longer names it, and
    // before the update counts as done (a crash between is swept).
    adopt(f, h, file, changed, gone);
}

int mbx_uid2seq(folder *f, unsigned uid)
{
    if (!f || !f->idx)
        return 0;
    uint32_t n = count_of(f->idx);
    const struct index *b = f->idx + 1, *e = f->idx + n;
    const struct index *p = std::lower_bound(b, e, uid, [](const struct index &r, unsigned u) {
        return r.uid < u;
    });
    return p != e && p->uid == uid ? static_cast<int>(p - f->idx) : 0;
}

int mbx_delete(const char *path)
{
    std::string dir(path), msg = dir + "/#msg";
    unlink((dir + "/#mix").c_str());
    if (DIR *d = opendir(msg.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
                unlink((msg + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(msg.c_str());
    rmdir(dir.c_str());
    return 1;
}

int mbx_rename(const char *from, const char *to)
{
    return rename(from, to) == 0 ? 1 : 0;
}

} // extern "C"
