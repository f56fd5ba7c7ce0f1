/*
 * cache_edit.cpp - the writer side of the local account cache's lock
 * protocol (see cache_edit.h).  Touches "<base>.lk", "<base>.db" and the
 * working copy "<base>.db.new" below /home/mail/#cache; new files get the
 * cache's owner and mode (cache_files.h).
 */
#include "cache_edit.h"

#include "cache_files.h"
#include "fdio.h"
#include "vmpath.h"

#include <db_185.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool fsync_path(const std::string &path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

std::string folder_of(const std::string &path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

DBT dbt(std::string_view s) { return DBT{const_cast<char *>(s.data()), s.size()}; }

} // namespace

cache_edit::cache_edit(std::string_view base)
{
    std::string real = vm_path(base);
    db_name = real + ".db";
    lk_name = real + ".lk";
    tmp_name = real + ".db.new";
}

cache_edit::~cache_edit()
{
    abort();
}

bool cache_edit::fail(const char *what)
{
    err = std::string(what) + ": " + strerror(errno);
    abort();
    return false;
}

void cache_edit::abort()
{
    if (db != nullptr) {
        db->close(db);
        db = nullptr;
        unlink(tmp_name.c_str());
    }
    if (lockfd >= 0) {
        flock(lockfd, LOCK_UN);
        close(lockfd);
        lockfd = -1;
    }
}

/* Copies the current database byte for byte into the working copy, which
 * then opens like the original. */
bool cache_edit::copy_current()
{
    int in = open(db_name.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno == ENOENT; // no cache yet: the working copy starts empty
    int out = open(tmp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, zad_cache_mode);
    if (out < 0) {
        close(in);
        return false;
    }
    char buf[65536];
    ssize_t n;
    bool ok = true;
    while (ok && (n = read(in, buf, sizeof buf)) != 0) {
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        ok = fdio_write_all(out, buf, (size_t)n);
    }
    ok = ok && zad_cache_own(out) == 0;
    close(in);
    close(out);
    return ok;
}

bool cache_edit::begin()
{
    lockfd = zad_cache_open_lock(lk_name.c_str(), O_RDWR);
    if (lockfd < 0)
        return fail(lk_name.c_str());
    int rc;
    while ((rc = flock(lockfd, LOCK_EX)) != 0 && (errno == EINTR || errno == EAGAIN))
        ;
    if (rc != 0)
        return fail("flock");
    // A working copy left by a writer that died is stale: start afresh.
    unlink(tmp_name.c_str());
    if (!copy_current())
        return fail(tmp_name.c_str());
    struct stat st;
    bool fresh = stat(tmp_name.c_str(), &st) != 0;
    db = dbopen(tmp_name.c_str(), O_RDWR | O_CREAT, zad_cache_mode, DB_HASH, nullptr);
    if (db == nullptr)
        return fail(tmp_name.c_str());
    if (fresh && zad_cache_own(db->fd(db)) != 0)
        return fail(tmp_name.c_str());
    return true;
}

int cache_edit::get(std::string_view key, std::string &value)
{
    DBT k = dbt(key), v{};
    int rc = db->get(db, &k, &v, 0);
    if (rc == 0)
        value.assign(static_cast<const char *>(v.data), v.size);
    return rc == 0 ? 1 : rc == 1 ? 0 : -1;
}

bool cache_edit::put(std::string_view key, std::string_view value)
{
    DBT k = dbt(key), v = dbt(value);
    if (db->put(db, &k, &v, 0) != 0) {
        err = "put: " + std::string(strerror(errno));
        return false;
    }
    return true;
}

bool cache_edit::del(std::string_view key)
{
    DBT k = dbt(key);
    if (db->del(db, &k, 0) < 0) {
        err = "del: " + std::string(strerror(errno));
        return false;
    }
    return true;
}

bool cache_edit::commit()
{
    int rc = db->close(db);
    db = nullptr;
    if (rc != 0 || !fsync_path(tmp_name, O_RDONLY)) {
        unlink(tmp_name.c_str());
        return fail("close");
    }
    if (rename(tmp_name.c_str(), db_name.c_str()) != 0) {
        unlink(tmp_name.c_str());
        return fail("rename");
    }
    fsync_path(folder_of(db_name), O_RDONLY | O_DIRECTORY);
    // Readers compare whole seconds: every change moves the time on by at
    // least one, even several changes within the same second.
    struct stat st;
    if (fstat(lockfd, &st) != 0)
        return fail("fstat");
    time_t now = time(nullptr);
    timespec times[2] = {{0, UTIME_OMIT}, {now > st.st_mtime ? now : st.st_mtime + 1, 0}};
    if (futimens(lockfd, times) != 0)
        return fail("futimens");
    abort(); // releases the lock; nothing is left to throw away
    return true;
}
