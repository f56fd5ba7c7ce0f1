// What the account tests share: a throwaway slapd loaded with the base
// tree and the sample domain example.test, zad.conf pointing at it, and a
// writer of local account cache files that keeps the writers' lock protocol.
#ifndef ACCOUNTS_FIXTURE_H
#define ACCOUNTS_FIXTURE_H

#include "dirlink.h"
#include "cache_db.h"
#include "testdir.h"

#include <db_185.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace accounts {

inline testdir::Directory *dir;
inline std::string root;

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

/* Starts the directory once per test binary, with the sample domain. */
inline void start(const char *tag, const std::vector<std::string> &extra = {})
{
    root = testdir::make_root(tag);
    for (const char *d : {"/home", "/home/mail", "/home/mail/#cache"})
        mkdir((root + d).c_str(), 0755);
    dir = new testdir::Directory;
    std::vector<std::string> ldif = {read_file(testdir::source_dir() + "/ldap/sample.ldif")};
    ldif.insert(ldif.end(), extra.begin(), extra.end());
    dir->start(root + "/ldap", ldif);
    dir->write_zad_conf();
    ASSERT_NE(zad_conf_init(nullptr), nullptr);
}

inline void stop()
{
    delete dir;
    dir = nullptr;
}

/* Sets the password form in the directory and in the library. */
inline void set_digest(int digest)
{
    long d, q, e;
    ASSERT_EQ(zad_serverconf_search(&d, &q, &e), ZAD_OK);
    ASSERT_EQ(zad_serverconf_modify(digest, q, e), ZAD_OK);
    ASSERT_NE(zad_conf_init(nullptr), nullptr);
    ASSERT_EQ(system_digest, digest);
}

/* Rewrites cache file <name> ("user", "alias", "aliasml") as a cache writer
 * does: under the exclusive lock of the .lk file, a new database renamed
 * over the old one, then the lock file's time moved on. */
inline void write_cache(const std::string &name, const records &recs)
{
    std::string base = root + "/home/mail/#cache/" + name;
    int lk = open((base + ".lk").c_str(), O_RDWR | O_CREAT, 0640);
    ASSERT_GE(lk, 0);
    ASSERT_EQ(flock(lk, LOCK_EX), 0);
    write_cache_db(base + ".db", recs);
    struct stat st;
    fstat(lk, &st);
    timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtime + 1, 0}};
    futimens(lk, times);
    flock(lk, LOCK_UN);
    close(lk);
}

/* The LDIF of one entry as the administrator sees it. */
inline std::string entry(const std::string &dn, const std::vector<std::string> &attrs = {})
{
    return dir->search(dn, "(objectClass=*)", attrs);
}

inline std::string unbase64(const std::string &in)
{
    static const std::string std64 =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : in) {
        auto p = std64.find(c);
        if (p == std::string::npos)
            break;
        v = (v << 6) | (unsigned)p;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += (char)((v >> bits) & 0xff);
        }
    }
    return out;
}

/* The values of attr in LDIF text, base64 values decoded. */
inline std::vector<std::string> values(const std::string &ldif, const std::string &attr)
{
    std::vector<std::string> out;
    std::istringstream in(ldif);
    for (std::string line; std::getline(in, line);) {
        if (line == attr + ":")
            out.emplace_back();
        else if (line.rfind(attr + ": ", 0) == 0)
            out.push_back(line.substr(attr.size() + 2));
        else if (line.rfind(attr + ":: ", 0) == 0)
            out.push_back(unbase64(line.substr(attr.size() + 3)));
    }
    return out;
}

} // namespace accounts

#endif
