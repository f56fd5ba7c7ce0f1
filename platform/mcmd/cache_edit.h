/*
 * cache_edit.h - one change of a local account cache file, made the way
 * its readers rely on: the exclusive flock on "<base>.lk" is held while a
 * working copy "<base>.db.new" is edited, fsync'ed and renamed over
 * "<base>.db"; then the lock file's modification time is moved on by at
 * least one second, so that every reader notices each change, and the lock
 * is released.  A reader that still has the old file open keeps reading
 * the old, complete records until it reopens.
 *
 * Used by the cache maintenance commands (mcmd.cpp), by tests and by the
 * benchmark.
 */
#ifndef CACHE_EDIT_H
#define CACHE_EDIT_H

#include <string>
#include <string_view>

struct __db;

class cache_edit {
public:
    /* base: the cache's suite path, e.g. "/home/mail/#cache/user". */
    explicit cache_edit(std::string_view base);
    cache_edit(const cache_edit &) = delete;
    cache_edit &operator=(const cache_edit &) = delete;
    ~cache_edit(); /* a change not committed is thrown away */

    /* Takes the exclusive lock and opens the working copy.  false with
     * error() set. */
    bool begin();
    /* 1 found (value set), 0 absent, -1 failure. */
    int get(std::string_view key, std::string &value);
    bool put(std::string_view key, std::string_view value);
    /* Removing an absent key succeeds. */
    bool del(std::string_view key);
    /* Puts the working copy in place.  false with error() set; the cache
     * is then unchanged. */
    bool commit();

    const std::string &error() const { return err; }

private:
    bool fail(const char *what);
    void abort();
    bool copy_current();

    std::string db_name, lk_name, tmp_name, err;
    int lockfd = -1;
    struct __db *db = nullptr;
};

#endif
