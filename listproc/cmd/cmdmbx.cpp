/*
 * cmdmbx.cpp - the list commands' work on a list archive's index (#mix of
 * a mailbox folder) over the folder core mbx.h: the archive's creation
 * with the commands' modes, and the two ways of moving the archive's next
 * number.
 *
 * Single-threaded; exclusion against the engine, the deliverer and the web
 * modules is the core's flock on #mix.  Message files the index no longer
 * lists are removed by the core inside the commit.
 */
#include "mlcmd.h"
#include "mlctl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* The commands' archives are the mail owner's alone. */
constexpr unsigned BOX_DIR_MODE = 0700, BOX_FILE_MODE = 0600;

/* Locks and reads the index; on failure releases it and gives NULL with
 * errno kept.  Nothing is placed in #msg, so no working copy is made
 * before the first write. */
mbx_index *open_read(const char *folder, folder_handle **hp)
{
    folder_handle *h = *hp = mbx_lockidx(folder);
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

int close_drop(folder_handle *h, const std::vector<uint32_t> &gone)
{
    return mbx_closeidx_drop(h, gone.data(), gone.size()) == static_cast<time_t>(-1) ? -1 : 0;
}

} // namespace

extern "C" int mlcmd_mkbox(const char *path)
{
    if (mbx_create_as(path, BOX_DIR_MODE, BOX_FILE_MODE) == 0)
        return 1;
    if (errno != ENOENT)
        return 0;
    // The list's folder is made once, as a folder of its own.
    std::string parent(path);
    size_t slash = parent.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return 0;
    parent.resize(slash);
    mbx_create_as(parent.c_str(), BOX_DIR_MODE, BOX_FILE_MODE);
    return mbx_create_as(path, BOX_DIR_MODE, BOX_FILE_MODE) == 0 ? 1 : 0;
}

extern "C" int do_expire(const char *folder, uint32_t n)
{
    if (n == 0)
        return 0;
    folder_handle *h;
    mbx_index *idx = open_read(folder, &h);
    if (idx == nullptr)
        return -1;
    std::vector<uint32_t> gone;
    if (idx[0].uid != n) {
        uint32_t kept = 1;
        for (uint32_t i = 1; i < idx[0].hsize; i++) {
            if (idx[i].uid < n)
                idx[kept++] = idx[i];
            else
                gone.push_back(idx[i].uid);
        }
        idx[0].uid = n;
        idx[0].hsize = kept;
        mbx_writeidx(h, idx);
    }
    free(idx);
    return close_drop(h, gone);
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
    if (close_drop(h, gone) != 0)
        fprintf(stderr, "closeidx err %s\n", strerror(errno));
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
    if (mbx_closeidx(h) == static_cast<time_t>(-1)) {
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
