/*
 * cache_db.h - test helper: writes a local-cache database file the way the
 * cache writers replace one: a new file beside it, renamed over it.
 */
#ifndef CACHE_DB_H
#define CACHE_DB_H

#include <db_185.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>

using records = std::map<std::string, std::string>;

/* Writes recs into db_path + ".new" and renames it to db_path. */
inline void write_cache_db(const std::string &db_path, const records &recs)
{
    std::string tmp = db_path + ".new";
    unlink(tmp.c_str());
    DB *d = dbopen(tmp.c_str(), O_RDWR | O_CREAT, 0640, DB_HASH, nullptr);
    ASSERT_NE(d, nullptr);
    for (auto &[k, v] : recs) {
        DBT key{const_cast<char *>(k.data()), k.size()};
        DBT val{const_cast<char *>(v.data()), v.size()};
        ASSERT_EQ(d->put(d, &key, &val, 0), 0);
    }
    d->sync(d, 0);
    d->close(d);
    ASSERT_EQ(rename(tmp.c_str(), db_path.c_str()), 0);
}

#endif
