/*
 * mlarchive.cpp - a list's archive /home/mail/#listbox/<domain>/<list>/INBOX
 * and the list numbering it carries: the next number (mbxnewno), archiving
 * a posting's journal file with the trim to the list's depth (mlappend),
 * the sweep of message files a killed posting left outside the index, and
 * the lookups of the summary, get and push commands.
 *
 * Callers hold the list lock for all of their archive work.
 */
#include "mlctl.h"
#include "mlmbx.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

int ml_header_size(int fd, uint32_t *hsize, uint32_t *size);

namespace {

/* journal 0: consume a number, keep no message. */
int append_none(const char *path)
{
    folder_handle *h = mbx_lockidx(path);
    if (h == nullptr)
        return -1;
    mbx_index *idx = mlmbx_readidx(h);
    if (idx == nullptr) {
        mlmbx_closeidx(h);
        return -1;
    }
    std::vector<uint32_t> gone;
    for (uint32_t i = 1; i < idx[0].hsize; i++)
        gone.push_back(idx[i].uid);
    idx[0].uid++;
    idx[0].hsize = 1;
    mbx_writeidx(h, idx);
    g_mlhooks.free(idx);
    // The files go once the index no longer lists them: a crash in between
    // leaves them to the next opener, never an index that lists missing files.
    return mlmbx_closeidx_drop(h, gone.data(), gone.size()) == static_cast<time_t>(-1) ? -1 : 0;
}

} // namespace

extern "C" {

int ml_number_name(const char *name, uint32_t *n)
{
    size_t len = strlen(name);
    if (len == 0 || len > 10 || strspn(name, "0123456789") != len)
        return 0;
    unsigned long long v = strtoull(name, nullptr, 10);
    if (v > 0xFFFFFFFFull)
        return 0;
    *n = static_cast<uint32_t>(v);
    return 1;
}

int ml_sweep_archive(MCT *m)
{
    char path[1024];
    if (ml_boxpath(m, path, sizeof path) != 0)
        return -1;
    folder *f = list_mbx_open(path, MLMBX_RDONLY);
    if (f == nullptr)
        return -1;
    std::set<uint32_t> listed;
    for (uint32_t i = 1; i < f->idx[0].hsize; i++)
        listed.insert(f->idx[i].uid);
    list_mbx_close(f);
    std::string msgdir = std::string(path) + "/#msg";
    DIR *d = opendir(msgdir.c_str());
    if (d == nullptr)
        return -1;
    int gone = 0;
    while (dirent *e = readdir(d)) {
        uint32_t uid;
        if (ml_number_name(e->d_name, &uid) && listed.count(uid) == 0 &&
            unlinkat(dirfd(d), e->d_name, 0) == 0)
            gone++;
    }
    closedir(d);
    return gone;
}

int ml_boxpath(const MCT *m, char *buf, size_t size)
{
    if (g_boxroot[0] == '\0')
        get_path_listproc();
    size_t lim = size < 1024 ? size : 1024;
    int n = snprintf(buf, lim, "%s/%s/%s/INBOX", g_boxroot, m->domain, m->mlname);
    if (n < 0 || static_cast<size_t>(n) >= lim) {
        buf[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int mbxnewno(MCT *m)
{
    char path[1024];
    folder *f = ml_boxpath(m, path, sizeof path) == 0 ? list_mbx_open(path, MLMBX_RDONLY) : nullptr;
    if (f == nullptr) {
        trace_sys(&g_logh, 1, 1, "mbxnewno():mbxopen failure[fn=%s]", path);
        if (m->stdout != nullptr) {
            fprintf(m->stdout, "mbxopen failure [fn=%s]\n", path);
            fflush(m->stdout);
        }
        ml_tempfail();
        return -1;
    }
    m->newno = f->idx[0].uid;
    list_mbx_close(f);
    return 0;
}

folder_handle *mbxappend(const char *path, folder_handle *h, const char *file, uint32_t flags,
                         uint32_t hsize, uint32_t size, int move)
{
    return list_mbx_append(path, h, file, flags, hsize, size, move);
}

int mlappend(MCT *m)
{
    char path[1024], jnl[1024], name[32];
    snprintf(name, sizeof name, "jnl/j.%d", static_cast<int>(getpid()));
    if (ml_boxpath(m, path, sizeof path) != 0 || ml_ctlpath(m, name, jnl, sizeof jnl) != 0)
        return -1;
    int n = m->loc_mlit.journal;
    if (n == 0) {
        if (append_none(path) != 0) {
            trace_sys(&g_logh, 5, 295, "mlname=%s mlappend mbxopen failure %m [fn=%s]", m->mlname,
                      path);
            ml_tempfail();
            return -1;
        }
        return 0;
    }
    int fd = open(jnl, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        trace_sys(&g_logh, 1, 293, "mlname=%s mlappend f_open error %m [fn=%s]\n", m->mlname, jnl);
        return -1;
    }
    uint32_t hsize = 0, size = 0;
    int r = ml_header_size(fd, &hsize, &size);
    close(fd);
    if (r != 0) {
        trace_sys(&g_logh, 1, 294, "mlname=%s mlappend fgets error %m [%s]", m->mlname, jnl);
        return -1;
    }
    off_t st = stat_size(jnl);
    if (st >= 0)
        size = static_cast<uint32_t>(st);
    m->folp = list_mbx_open(path, 0);
    if (m->folp == nullptr) {
        trace_sys(&g_logh, 5, 295, "mlname=%s mlappend mbxopen failure %m [fn=%s]", m->mlname, path);
        ml_tempfail();
        return -1;
    }
    folder *f = m->folp;
    m->newno = f->idx[0].uid;
    folder_handle *h = mbxappend(path, nullptr, jnl, 0, hsize, size, 0);
    // An index that could not be written and committed would give the
    // next posting this posting's number and file: the posting fails.
    if (h == nullptr || list_mbx_append_end(h) != 0) {
        trace_sys(&g_logh, 1, 296, "mlname=%s mbxappend error %m [fn=%s]", m->mlname, path);
        ml_tempfail();
        list_mbx_close(f);
        m->folp = nullptr;
        return -1;
    }
    f->flags |= MLMBX_DIRTY;
    uint32_t c = f->idx[0].hsize;
    // A negative depth keeps every message.
    if (n > 0 && c > 1 && c > static_cast<uint32_t>(n)) {
        for (uint32_t i = 1; i <= c - static_cast<uint32_t>(n); i++)
            f->idx[i].flags |= MLMBX_DELETED | MLMBX_CHANGED;
        mlmbx_expunge(f);
    }
    list_mbx_close(f);
    m->folp = nullptr;
    return 0;
}

uint32_t mbxuidcheck(folder *f, uint32_t n, uint32_t *pos)
{
    uint32_t c = f->idx[0].hsize;
    for (uint32_t i = 1; i < c; i++) {
        if (f->idx[i].uid == n) {
            *pos = i;
            return f->idx[i].size;
        }
    }
    *pos = c;
    return 0xFFFFFFFFu;
}

long mbxuidsearch(folder *f, uint32_t n, int start)
{
    uint32_t c = f->idx[0].hsize;
    if (c <= 1)
        return 0;
    if (start) {
        if (n > f->idx[c - 1].uid)
            return -1;
        for (uint32_t i = 1; i < c; i++)
            if (f->idx[i].uid >= n)
                return i;
        return -1;
    }
    if (n < f->idx[1].uid)
        return -1;
    for (uint32_t i = c - 1; i >= 1; i--)
        if (f->idx[i].uid <= n)
            return i;
    return -1;
}

} // extern "C"
