/*
 * mbx.cpp - mailbox folders: creation, the #mix update cycle with its crash
 * repair, the rebuild of an index from #msg, the usage in kilobyte units
 * that the quota check adds up, and the locked single-file open of the
 * forward file.
 *
 * Files: <folder>/#mix, #mix.new, #mix.old, <folder>/#msg/<uid>; every lock
 * is an exclusive flock, waited for as long as it takes.  Called by local
 * delivery (append, rebuild, quota) and by every other writer of folders;
 * failures are logged through the handle the program gave mbx_setlog.
 */
#include "mbx.h"

#include "fdio.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t REC = sizeof(struct index);
static_assert(REC == 16, "an index record is four 32-bit words");

svclog_hdl_t *g_log = nullptr;

/* One failure line at level 5; the logging layer keeps errno. */
#define log_sys(number, ...)                                \
    do {                                                    \
        if (g_log != nullptr)                               \
            svclog_sys(g_log, 5, number, __VA_ARGS__);      \
    } while (0)

/* open, then an exclusive flock that waits.  While the system is out of
 * memory or descriptors the open is tried again after 1, 2, 4 and 8
 * seconds, and so on from 1 again. */
int open_lock(const std::string &path, int flags, int mode)
{
    int fd;
    unsigned pause = 1;
    while ((fd = open(path.c_str(), flags | O_CLOEXEC, mode)) < 0) {
        if (errno == EINTR)
            continue;
        if (errno != ENOMEM && errno != ENFILE && errno != EMFILE)
            return -1;
        log_sys(600, "open: %m");
        sleep(pause);
        pause = pause == 8 ? 1 : pause * 2;
    }
    // A file made here gets its mode whatever the umask of the maker.
    if ((flags & O_CREAT) != 0)
        fchmod(fd, static_cast<mode_t>(mode));
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool write_all(int fd, const char *p, size_t n, off_t off)
{
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        p += w;
        n -= w;
        off += w;
    }
    return true;
}

/* Writes n bytes at the start of fd, cuts the file there and syncs it. */
bool replace_contents(int fd, const char *p, size_t n)
{
    return write_all(fd, p, n, 0) && ftruncate(fd, static_cast<off_t>(n)) == 0 && fsync(fd) == 0;
}

struct Paths {
    std::string mix, mnew, mold;
    explicit Paths(const char *folder)
        : mix(std::string(folder) + "/#mix"), mnew(mix + ".new"), mold(mix + ".old") {}
};

/* An index image is valid when it is a whole number of records, at least
 * the header, with uids above 0, strictly ascending and below the next uid,
 * which is below UINT32_MAX (a file named so could not be read back, and
 * the next uid after it would wrap to 0).  Appending to anything else could
 * give a new message the uid of an old one. */
bool index_valid(const void *img, size_t bytes)
{
    if (bytes < REC || bytes % REC != 0)
        return false;
    size_t n = bytes / REC;
    auto *r = static_cast<const struct index *>(img);
    uint32_t last = 0;
    for (size_t i = 1; i < n; i++) {
        if (r[i].uid <= last)
            return false;
        last = r[i].uid;
    }
    return r[0].uid > last && r[0].uid != UINT32_MAX;
}

void release(folder_handle *h)
{
    if (h->newfp)
        fclose(h->newfp);
    else
        fdio_close_keep_errno(h->newfd);
    if (h->fp)
        fclose(h->fp);
    else
        fdio_close_keep_errno(h->fd);
    free(h->name);
    free(h);
}

folder_handle *new_handle(const char *name)
{
    auto *h = static_cast<folder_handle *>(calloc(1, sizeof(folder_handle)));
    if (h == nullptr)
        return nullptr;
    h->name = strdup(name);
    if (h->name == nullptr) {
        free(h);
        errno = ENOMEM;
        return nullptr;
    }
    h->fd = h->newfd = h->new1fd = -1;
    h->err = -1;
    return h;
}

/* A uid file name: decimal digits only, a value from 1 to UINT32_MAX - 1
 * (the next uid must still fit). */
bool parse_uid(const char *name, uint32_t &uid)
{
    if (*name == '\0')
        return false;
    unsigned long long v = 0;
    for (const char *p = name; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
        if (v >= UINT32_MAX)
            return false;
    }
    if (v == 0)
        return false;
    uid = static_cast<uint32_t>(v);
    return true;
}

/* Opens #mix.new locked and empty: the new index is written into it, and
 * while it exists message files may be placed (an update cut short leaves
 * it as the sign that #msg may hold files no index names).  0, or -1 with
 * errno. */
int open_working_copy(folder_handle *h)
{
    Paths p(h->name);
    h->newfd = open_lock(p.mnew, O_RDWR | O_CREAT | O_TRUNC, MBX_FILE_MODE);
    return h->newfd < 0 ? -1 : 0;
}

/* The uid files of msgdir, by name as written ("%u"); false with errno
 * when the folder cannot be read. */
bool uid_files(const std::string &msgdir, std::vector<uint32_t> &uids)
{
    DIR *d = opendir(msgdir.c_str());
    if (d == nullptr)
        return false;
    uids.clear();
    while (struct dirent *e = readdir(d)) {
        uint32_t uid;
        if (parse_uid(e->d_name, uid) && std::to_string(uid) == e->d_name)
            uids.push_back(uid);
    }
    closedir(d);
    std::sort(uids.begin(), uids.end());
    return true;
}

/* The records of the message files in msgdir, sorted, after a header
 * {next uid, 0, count, 0}; false with errno when the folder cannot be
 * read. */
bool index_from_msg(const std::string &msgdir, std::vector<struct index> &recs)
{
    DIR *d = opendir(msgdir.c_str());
    if (d == nullptr)
        return false;
    recs.assign(1, {0, 0, 0, 0});
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        struct index r;
        if (mbx_mkidx(msgdir.c_str(), e->d_name, &r) == 0)
            recs.push_back(r);
    }
    closedir(d);
    mbx_sortidx(recs.data() + 1, static_cast<int>(recs.size() - 1));
    recs[0].uid = recs.size() > 1 ? recs.back().uid + 1 : 1;
    recs[0].hsize = static_cast<uint32_t>(recs.size());
    return true;
}

bool listed(const struct index *idx, size_t n, uint32_t uid)
{
    const struct index *b = idx + 1, *e = idx + n;
    const struct index *p = std::lower_bound(b, e, uid, [](const struct index &r, uint32_t u) {
        return r.uid < u;
    });
    return p != e && p->uid == uid;
}

/* Removes the files of <folder>/#msg named in uids; the count removed. */
unsigned remove_files(const std::string &folder, const std::vector<uint32_t> &uids)
{
    unsigned gone = 0;
    std::string msgdir = folder + "/#msg";
    for (uint32_t uid : uids)
        if (unlink((msgdir + "/" + std::to_string(uid)).c_str()) == 0)
            gone++;
    if (gone > 0) {
        mbx_syncdir(msgdir.c_str());
        log_sys(618, "mbx_openidx: %s: %u message files of no record removed", folder.c_str(), gone);
    }
    return gone;
}

/* After an update was cut short, under the lock and with #mix settled:
 * every writer places message files only while its #mix.new exists and
 * removes the files of dropped records before its #mix.new goes, so the
 * files #mix does not name are placements never committed (from its next
 * uid on) or removals never finished (below it).  They go, so that no
 * later rebuild lists them again.  An index that cannot be read is left to
 * the rebuild, which keeps every file. */
void sweep_unnamed(folder_handle *h)
{
    std::vector<char> img;
    if (!fdio_read_all(h->fd, img) || !index_valid(img.data(), img.size()))
        return;
    auto *idx = reinterpret_cast<const struct index *>(img.data());
    size_t n = img.size() / REC;
    std::vector<uint32_t> files, gone;
    if (!uid_files(std::string(h->name) + "/#msg", files))
        return;
    for (uint32_t uid : files)
        if (!listed(idx, n, uid))
            gone.push_back(uid);
    remove_files(h->name, gone);
}

/* A line of a rebuild, with the numbers and level of its caller. */
#define log_rebuild(how, number, ...)                                    \
    do {                                                                 \
        if ((how)->log != nullptr)                                       \
            svclog_sys((how)->log, (how)->level, number, __VA_ARGS__);   \
    } while (0)

/* Writes n bytes at the start of fd, cuts the file there and syncs it, the
 * failing step logged with the texts of the rebuild; false with errno. */
bool rebuild_contents(int fd, const char *folder, const char *p, size_t n,
                      const struct mbx_rebuild_log *how)
{
    if (!write_all(fd, p, n, 0)) {
        log_rebuild(how, how->write, "mbx_rebuild: write %s/#mix: %m", folder);
        return false;
    }
    if (ftruncate(fd, static_cast<off_t>(n)) != 0) {
        log_rebuild(how, how->trunc, "mbx_rebuild: ftruncate %s/#mix: %m", folder);
        return false;
    }
    if (fsync(fd) != 0) {
        log_rebuild(how, how->sync, "mbx_rebuild: fsync %s/#mix: %m", folder);
        return false;
    }
    return true;
}

/* Reads the index of h with room more records; cut leaves off a part of a
 * record at the end instead of taking it for damage. */
struct index *read_index(folder_handle *h, size_t room, bool cut)
{
    // Read straight into the array handed out: the index is as large as
    // the mailbox, and the file read is locked, so its size holds.  Until
    // the working copy is written, #mix is the index.
    int fd = h->fd;
    struct stat st;
    if (h->newfd >= 0 && fstat(h->newfd, &st) == 0 && st.st_size > 0)
        fd = h->newfd;
    if (fstat(fd, &st) != 0) {
        h->err = errno;
        return nullptr;
    }
    size_t bytes = static_cast<size_t>(st.st_size);
    size_t n = bytes / REC;
    if (cut)
        bytes = n * REC;
    room = std::max<size_t>(room, 1);
    auto *idx = static_cast<struct index *>(malloc((n + room) * REC));
    if (idx == nullptr) {
        h->err = ENOMEM;
        errno = ENOMEM;
        return nullptr;
    }
    size_t got = 0;
    int err = 0;
    while (got < bytes && err == 0) {
        ssize_t r = pread(fd, reinterpret_cast<char *>(idx) + got, bytes - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r > 0)
            got += static_cast<size_t>(r);
        else
            err = r < 0 ? errno : EIO;
    }
    if (err == 0 && !index_valid(idx, bytes))
        err = EINVAL;
    if (err != 0) {
        free(idx);
        h->err = err;
        errno = err;
        return nullptr;
    }
    memset(&idx[n], 0, room * REC);
    idx[0].hsize = static_cast<uint32_t>(n);
    return idx;
}

} // namespace

extern "C" {

void mbx_setlog(svclog_hdl_t *h)
{
    g_log = h;
}

int mbx_create(const char *folder)
{
    return mbx_create_as(folder, MBX_DIR_MODE, MBX_FILE_MODE);
}

int mbx_create_as(const char *folder, unsigned dir_mode, unsigned file_mode)
{
    std::string dir(folder), msg = dir + "/#msg";
    Paths p(folder);
    // Modes are set outright: the umasks of the programs that make folders
    // differ, and every one of them must reach the files later.
    bool made_dir = mkdir(dir.c_str(), dir_mode) == 0;
    if (!made_dir && errno != EEXIST) {
        log_sys(errno == ENOENT ? 605 : 606, "mbx_create: mkdir %s err(%m)", folder);
        return -1;
    }
    if (made_dir)
        chmod(dir.c_str(), dir_mode);
    bool made_msg = mkdir(msg.c_str(), dir_mode) == 0;
    int err = errno;
    if (made_msg)
        chmod(msg.c_str(), dir_mode);
    else if (err != EEXIST)
        log_sys(607, "mbx_create: mkdir %s err2(%m)", msg.c_str());
    int fd = -1;
    if (made_msg || err == EEXIST) {
        fd = open(p.mix.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, file_mode);
        err = errno;
        if (fd >= 0)
            fchmod(fd, file_mode);
        else if (err != EEXIST)
            log_sys(608, "mbx_create: Cannot create idx file(%m)");
    }
    if (fd >= 0) {
        // A #msg that was there already may hold messages (an index lost
        // by hand or by a crash): they are indexed, so that the next append
        // does not number a message after a uid that is taken.  The lock
        // keeps other writers off the empty file meanwhile.
        std::vector<struct index> recs;
        bool ok = made_msg ? (recs.assign(1, {1, 0, 0, 0}), true)
                           : flock(fd, LOCK_EX) == 0 && index_from_msg(msg, recs);
        if (ok)
            recs[0].flags = static_cast<uint32_t>(time(nullptr));
        if (ok && replace_contents(fd, reinterpret_cast<const char *>(recs.data()), recs.size() * REC)) {
            if (close(fd) == 0 && mbx_syncdir(folder) == 0)
                return 0;
            fd = -1;
        }
        log_sys(608, "mbx_create: Cannot create idx file(%m)");
        err = errno;
        fdio_close_keep_errno(fd);
        unlink(p.mix.c_str());
    } else if (err == EEXIST) {
        // Another writer made the folder at the same time: its #msg stays.
        errno = err;
        return -1;
    }
    // Undo only what this call made: an existing #mix or folder stays.
    if (made_msg)
        rmdir(msg.c_str());
    if (made_dir)
        rmdir(dir.c_str());
    errno = err;
    return -1;
}

folder_handle *mbx_lockidx(const char *folder)
{
    folder_handle *h = new_handle(folder);
    if (h == nullptr)
        return nullptr;
    Paths p(folder);
    h->fd = open_lock(p.mix, O_RDWR, 0);
    if (h->fd < 0) {
        release(h);
        return nullptr;
    }
    bool has_new = exists(p.mnew), has_old = exists(p.mold);
    if (has_new && has_old) {
        // The earlier update had made #mix.old, so #mix.new is complete:
        // finish its commit.
        int newfd = open_lock(p.mnew, O_RDWR, 0);
        struct stat st;
        bool whole = newfd >= 0 && fstat(newfd, &st) == 0 && st.st_size >= static_cast<off_t>(REC) &&
                     st.st_size % static_cast<off_t>(REC) == 0;
        if (newfd < 0 || (whole && mbx_sendfile(newfd, h->fd) != 0)) {
            fdio_close_keep_errno(newfd);
            release(h);
            return nullptr;
        }
        close(newfd);
    }
    if (has_new || has_old) {
        // The marks go last: until then the next opener sweeps again.
        sweep_unnamed(h);
        if (has_old && unlink(p.mold.c_str()) != 0 && errno != ENOENT) {
            release(h);
            return nullptr;
        }
        if (has_new)
            unlink(p.mnew.c_str());
    }
    return h;
}

folder_handle *mbx_openidx(const char *folder)
{
    folder_handle *h = mbx_lockidx(folder);
    if (h == nullptr)
        return nullptr;
    if (open_working_copy(h) != 0) {
        int err = errno;
        release(h);
        errno = err;
        return nullptr;
    }
    return h;
}

struct index *mbx_readidx(folder_handle *h)
{
    return mbx_readidx_room(h, 1);
}

struct index *mbx_readidx_room(folder_handle *h, size_t room)
{
    return read_index(h, room, false);
}

struct index *mbx_readidx_cut(folder_handle *h)
{
    return read_index(h, 1, true);
}


int mbx_writeidx(folder_handle *h, struct index *idx)
{
    size_t n = idx[0].hsize;
    if (n < 1) {
        h->err = errno = EINVAL;
        return -1;
    }
    if (h->newfd < 0 && open_working_copy(h) != 0) {
        h->err = errno;
        return -1;
    }
    if (!replace_contents(h->newfd, reinterpret_cast<const char *>(idx), n * REC)) {
        h->err = errno;
        return -1;
    }
    return 0;
}

time_t mbx_closeidx(folder_handle *h)
{
    return mbx_closeidx_drop(h, nullptr, 0);
}

time_t mbx_closeidx_drop(folder_handle *h, const uint32_t *uids, size_t n)
{
    if (h->err != -1) {
        int err = h->err;
        release(h);
        errno = err;
        return -1;
    }
    struct stat st;
    if (h->newfd < 0 || (fstat(h->newfd, &st) == 0 && st.st_size == 0)) {
        // Nothing written: nothing to commit.  Whatever was placed under
        // the empty #mix.new was never named, and goes with it.
        if (h->newfd >= 0) {
            sweep_unnamed(h);
            unlink(Paths(h->name).mnew.c_str());
        }
        int err = fstat(h->fd, &st) != 0 ? errno : 0;
        release(h);
        errno = err;
        return err != 0 ? -1 : st.st_mtime;
    }
    Paths p(h->name);
    int err = 0;
    // #mix.old is the mark that #mix.new is whole and the commit has begun;
    // what it holds is never read.  Until it exists, #mix is untouched.
    int oldfd = open_lock(p.mold, O_RDWR | O_CREAT, MBX_FILE_MODE);
    if (oldfd < 0) {
        err = errno;
    } else if (close(oldfd) != 0 || mbx_sendfile(h->newfd, h->fd) != 0) {
        err = errno;   // both files stay: the next open completes the commit
    } else {
        // The dropped records' files go while the marks still stand: a
        // crash here leaves the rest to the next opener's sweep.
        std::string msgdir = std::string(h->name) + "/#msg/";
        for (size_t i = 0; i < n; i++)
            unlink((msgdir + std::to_string(uids[i])).c_str());
        close(h->newfd);
        h->newfd = -1;
        unlink(p.mold.c_str());
        unlink(p.mnew.c_str());
        struct stat st;
        if (fstat(h->fd, &st) != 0)
            err = errno;
        int fd = h->fd;
        h->fd = -1;
        if (close(fd) != 0 && err == 0)
            err = errno;
        release(h);
        if (err != 0) {
            errno = err;
            return -1;
        }
        return st.st_mtime;
    }
    release(h);
    errno = err;
    return -1;
}

int mbx_mkidx(const char *dir, const char *name, struct index *rec)
{
    uint32_t uid;
    if (!parse_uid(name, uid)) {
        errno = EINVAL;
        return -1;
    }
    std::string path = std::string(dir) + "/" + name;
    int fd;
    while ((fd = open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        if (errno != ENOMEM && errno != ENFILE && errno != EMFILE)
            return -1;
        sleep(1);
    }
    uint32_t hsize, size;
    if (mbx_hdrsize(fd, &hsize, &size) != 0) {
        fdio_close_keep_errno(fd);
        return -1;
    }
    close(fd);
    rec->uid = uid;
    rec->flags = 0;
    rec->hsize = hsize;
    rec->size = size;
    return 0;
}

int mbx_hdrsize(int fd, uint32_t *hsize_out, uint32_t *size_out)
{
    uint32_t hsize = 0, size = 0;
    size_t line_len = 0;   // bytes of the current line so far
    bool line_cr = false;  // the current line so far is a lone CR
    char buf[65536];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        for (ssize_t i = 0; i < r; i++) {
            char c = buf[i];
            if (hsize == 0) {
                if (c == '\n') {
                    if (line_len == 1 && line_cr)
                        hsize = size + static_cast<uint32_t>(i) + 1;
                    line_len = 0;
                    line_cr = false;
                } else {
                    line_cr = line_len == 0 && c == '\r';
                    line_len++;
                }
            }
        }
        size += static_cast<uint32_t>(r);
    }
    *hsize_out = hsize;
    *size_out = size;
    return 0;
}

int mbx_idxcmp(const void *a, const void *b)
{
    uint32_t x = static_cast<const struct index *>(a)->uid;
    uint32_t y = static_cast<const struct index *>(b)->uid;
    return x > y ? 1 : x < y ? -1 : 0;
}

void mbx_sortidx(struct index *recs, int count)
{
    if (count > 1)
        qsort(recs, static_cast<size_t>(count), REC, mbx_idxcmp);
}

int mbx_linkmsg(const char *folder, uint32_t uid, const char *src)
{
    if (uid == 0 || uid == UINT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    std::string target = std::string(folder) + "/#msg/" + std::to_string(uid);
    return link(src, target.c_str());
}

int mbx_rebuild(const char *folder)
{
    const struct mbx_rebuild_log deliverer = {g_log, 5, 611, 612, 613, 615, 616, 617, 0, 0};
    return mbx_rebuild_as(folder, &deliverer);
}

int mbx_rebuild_as(const char *folder, const struct mbx_rebuild_log *how)
{
    log_rebuild(how, how->start, "mbx_rebuild: rebuild %s", folder);
    Paths p(folder);
    // Under the lock, so that an append running meanwhile either is in the
    // files read here or waits and numbers its message after them.
    int fd = open_lock(p.mix, O_RDWR, 0);
    if (fd < 0) {
        if (how->open_errno)
            log_rebuild(how, how->open, "mbx_rebuild: rebuild %s/#mix: %m", folder);
        else
            log_rebuild(how, how->open, "mbx_rebuild: rebuild %s/#idx err", folder);
        return -1;
    }
    // Working copies of the broken index would be installed over the new
    // one by the next update.
    unlink(p.mnew.c_str());
    unlink(p.mold.c_str());
    std::string msgdir = std::string(folder) + "/#msg";
    std::vector<char> img;
    std::vector<struct index> recs;
    if (fdio_read_all(fd, img) && index_valid(img.data(), img.size())) {
        // An index that can be read is right about what it names and what
        // it no longer names: only the files from its next uid on, which
        // it lost, are added.
        auto *idx = reinterpret_cast<const struct index *>(img.data());
        size_t n = img.size() / REC;
        std::vector<uint32_t> files, gone;
        if (!uid_files(msgdir, files)) {
            fdio_close_keep_errno(fd);
            return -1;
        }
        recs.assign(idx, idx + n);
        for (uint32_t uid : files) {
            struct index r;
            if (uid >= idx[0].uid) {
                if (mbx_mkidx(msgdir.c_str(), std::to_string(uid).c_str(), &r) == 0)
                    recs.push_back(r);
            } else if (!listed(idx, n, uid)) {
                gone.push_back(uid);
            }
        }
        remove_files(folder, gone);
        if (recs.size() > n)
            recs[0].uid = recs.back().uid + 1;
        recs[0].hsize = static_cast<uint32_t>(recs.size());
        recs[0].size = 0;
    } else if (!index_from_msg(msgdir, recs)) {
        fdio_close_keep_errno(fd);
        return -1;
    }
    recs[0].flags = static_cast<uint32_t>(time(nullptr));
    if (how->zero_count)
        recs[0].hsize = 0;
    bool ok = rebuild_contents(fd, folder, reinterpret_cast<const char *>(recs.data()),
                               recs.size() * REC, how);
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
        log_rebuild(how, how->close, "mbx_rebuild: close %s/#mix: %m", folder);
    }
    errno = err;
    return ok ? 0 : -1;
}

unsigned realsize2(unsigned long bytes)
{
    if (bytes <= 1024)
        return 1;
    return static_cast<unsigned>((bytes + 1023) / 1024);
}

int mbx_calc_sz(const char *idxpath)
{
    int fd = open_lock(idxpath, O_RDWR, 0);
    if (fd < 0)
        return 0;
    std::vector<char> img;
    bool ok = fdio_read_all(fd, img);
    flock(fd, LOCK_UN);
    close(fd);
    if (!ok || img.size() < REC)
        return 0;
    size_t n = img.size() / REC;
    auto *r = reinterpret_cast<const struct index *>(img.data());
    unsigned long total = realsize2(img.size());
    for (size_t i = 1; i < n; i++)
        total += realsize2(r[i].size);
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

char *mbx_idxname(const char *folder)
{
    static thread_local char path[4096];
    snprintf(path, sizeof path, "%s/#mix", folder);
    return path;
}

/* Copies a piece at a time: the INBOX index grows with every message and
 * is copied three times an append, so holding it whole would cost each
 * delivery thread memory in proportion to the mailbox. */
int mbx_sendfile(int src, int dst)
{
    off_t end = 0;
    bool ok = fdio_each_piece(src, [&](const char *p, size_t n, off_t off) {
        end = off + static_cast<off_t>(n);
        return write_all(dst, p, n, off);
    });
    // A copy that fails on the way is reported as its cut.
    if (!ok || ftruncate(dst, end) != 0) {
        log_sys(602, "copybyfd: ftruncatec: %m");
        return -1;
    }
    if (fsync(dst) != 0) {
        log_sys(603, "copybyfd: fsync: %m");
        return -1;
    }
    return 0;
}

folder_handle *mbx_openfor(const char *path)
{
    folder_handle *h = new_handle(path);
    if (h == nullptr)
        return nullptr;
    std::string file(path), fnew = file + ".new", fold = file + ".old";
    h->fd = open_lock(file, O_RDWR, 0);
    if (h->fd < 0) {
        release(h);
        return nullptr;
    }
    bool has_new = exists(fnew), has_old = exists(fold);
    if (has_new && has_old) {
        int oldfd = open(fold.c_str(), O_RDONLY | O_CLOEXEC);
        if (oldfd < 0 || mbx_sendfile(oldfd, h->fd) != 0) {
            fdio_close_keep_errno(oldfd);
            release(h);
            return nullptr;
        }
        close(oldfd);
    }
    if (has_new)
        unlink(fnew.c_str());
    if (has_old)
        unlink(fold.c_str());
    return h;
}

int mbx_closefor(folder_handle *h)
{
    int r;
    if (h->fp)
        r = fclose(h->fp);
    else
        r = close(h->fd);
    h->fp = nullptr;
    h->fd = -1;
    int err = errno;
    release(h);
    errno = err;
    return r == 0 ? 0 : -1;
}

int mbx_syncdir(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int r = fsync(fd);
    fdio_close_keep_errno(fd);
    return r;
}

}
