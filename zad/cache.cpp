/*
 * cache.cpp - the reader of the local account cache: the cache handles
 * (zad_db_open, zad_db_open2, zad_db_close), exact-key lookup, the pattern
 * scan, the key normaliser and the field splitter, and the process-wide
 * handles g_userdb, g_aliasdb, g_aliasmldb opened by zad_ldap_init.
 *
 * Files: /home/mail/#cache/{user,alias,aliasml}.db (Berkeley DB hash, read
 * only here; zad_db_open2 creates an empty one) and their lock files *.lk,
 * locked shared with flock around every lookup and scan step.  A handle
 * reopens its database when a writer held the exclusive lock or the lock
 * file's modification time moved, and a process-wide handle whose database
 * could not be opened tries again at every lookup.  In the threaded build one thread at a
 * time uses a handle (busy flag, mutex, condition).
 */
#include "zad_internal.h"
#include "cache_files.h"
#include "vmpath.h"

#include <db_185.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

ZAD_DBH *g_userdb;
ZAD_DBH *g_aliasdb;
ZAD_DBH *g_aliasmldb;

namespace {

/* Takes and gives back the handle between threads; nothing to do in the
 * single-threaded build. */
void handle_take([[maybe_unused]] ZAD_DBH *h)
{
#ifndef ZAD_NR
    zad_db_thr_lock(h);
#endif
}

void handle_give([[maybe_unused]] ZAD_DBH *h)
{
#ifndef ZAD_NR
    zad_db_thr_unlock(h);
#endif
}

/* flock retried every second while it fails with EAGAIN (and at once after
 * a signal). */
int flock_retry(int fd, int op)
{
    for (;;) {
        int rc = flock(fd, op);
        if (rc == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return rc;
        sleep(1);
    }
}

void close_db(ZAD_DBH *h)
{
    if (h->dbf != nullptr) {
        h->dbf->close(h->dbf);
        h->dbf = nullptr;
    }
}

/* Opens the database read-only under the shared lock; a busy database is
 * waited for, the lock given up during each pause.  0, or -1 with the lock
 * released. */
int reopen_db(ZAD_DBH *h)
{
    while (h->dbf == nullptr) {
        h->dbf = dbopen(h->db_name, O_RDONLY, 0, DB_HASH, nullptr);
        if (h->dbf != nullptr)
            break;
        int err = errno;
        zad_db_unlock(h);
        if (err != EAGAIN)
            return -1;
        sleep(1);
        if (zad_db_lock(h) != 0)
            return -1;
    }
    return 0;
}

/* Brings a taken handle up to date: on 0 it holds the shared lock and an
 * open database reflecting the last completed change; on -1 nothing. */
int handle_refresh(ZAD_DBH *h)
{
    if (zad_db_trylock(h) != 0) {
        // A writer is at work: whatever we have open is about to be stale.
        close_db(h);
        if (zad_db_lock(h) != 0)
            return -1;
    } else {
        struct stat st;
        if (fstat(h->lockfd, &st) != 0) {
            zad_db_unlock(h);
            return -1;
        }
        if (st.st_mtime != h->mtime) {
            h->mtime = st.st_mtime;
            close_db(h);
        }
    }
    return reopen_db(h);
}

bool cache_names(ZAD_DBH *h, const char *base)
{
    std::string real = vm_path(base);
    int n1 = snprintf(h->db_name, sizeof h->db_name, "%s.db", real.c_str());
    int n2 = snprintf(h->lk_name, sizeof h->lk_name, "%s.lk", real.c_str());
    if (n1 < 0 || n2 < 0 || (size_t)n1 >= sizeof h->db_name || (size_t)n2 >= sizeof h->lk_name) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

void handle_free(ZAD_DBH *h)
{
    if (h->lockfd >= 0)
        close(h->lockfd);
    free(h);
}

/* keep_failed: a database that cannot be opened still gives a handle,
 * without database; lookups through it fail until an open succeeds. */
ZAD_DBH *handle_open(const char *base, bool create, bool keep_failed = false)
{
    auto h = static_cast<ZAD_DBH *>(calloc(1, sizeof(ZAD_DBH)));
    if (h == nullptr) {
        zad_log(1, 2, "CACHE: malloc: %m");
        return nullptr;
    }
    h->lockfd = -1;
    if (!cache_names(h, base) || (h->lockfd = zad_cache_open_lock(h->lk_name, O_RDONLY)) < 0) {
        zad_log(1, 2, "CACHE: open: %m");
        handle_free(h);
        return nullptr;
    }
    if (zad_db_lock(h) != 0) {
        zad_log(1, 2, "CACHE: flock: %m");
        handle_free(h);
        return nullptr;
    }
    struct stat st;
    if (fstat(h->lockfd, &st) != 0) {
        zad_log(1, 2, "CACHE: fstat: %m");
        zad_db_unlock(h);
        handle_free(h);
        return nullptr;
    }
    h->mtime = st.st_mtime;
    for (;;) {
        if (create) {
            struct stat dbst;
            bool existed = stat(h->db_name, &dbst) == 0;
            h->dbf = dbopen(h->db_name, O_RDWR | O_CREAT, zad_cache_mode, DB_HASH, nullptr);
            if (h->dbf != nullptr && !existed)
                zad_cache_own(h->dbf->fd(h->dbf));
        } else {
            h->dbf = dbopen(h->db_name, O_RDONLY, 0, DB_HASH, nullptr);
        }
        if (h->dbf != nullptr || errno != EAGAIN)
            break;
        sleep(1);
    }
    if (h->dbf == nullptr) {
        zad_log(1, 2, "CACHE: db_open: %m");
        zad_db_unlock(h);
        if (!keep_failed) {
            handle_free(h);
            return nullptr;
        }
    } else {
        zad_db_unlock(h);
    }
#ifndef ZAD_NR
    h->thr_lock = 0;
    pthread_mutex_init(&h->thr_mutex, nullptr);
    pthread_cond_init(&h->thr_cond, nullptr);
#endif
    return h;
}

/* The owner new cache files get: the mail folder owner of zad.conf, else
 * the owner of the cache folder. */
void cache_owner(uid_t &uid, gid_t &gid)
{
    struct stat st;
    if (stat(vm_path(zad_cache_dir).c_str(), &st) == 0) {
        uid = st.st_uid;
        gid = st.st_gid;
    }
    char buf[4096];
    if (zad_userid[0]) {
        passwd pw, *found = nullptr;
        if (getpwnam_r(zad_userid, &pw, buf, sizeof buf, &found) == 0 && found) {
            uid = pw.pw_uid;
            gid = pw.pw_gid;
        }
    }
    if (zad_groupid[0]) {
        group gr, *found = nullptr;
        if (getgrnam_r(zad_groupid, &gr, buf, sizeof buf, &found) == 0 && found)
            gid = gr.gr_gid;
    }
}

} // namespace

int zad_cache_own(int fd)
{
    if (fchmod(fd, zad_cache_mode) != 0)
        return -1;
    if (geteuid() != 0)
        return 0;
    uid_t uid = 0;
    gid_t gid = 0;
    cache_owner(uid, gid);
    return fchown(fd, uid, gid);
}

int zad_cache_open_lock(const char *path, int flags)
{
    for (;;) {
        int fd = open(path, flags | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = open(path, flags | O_CREAT | O_EXCL | O_CLOEXEC, zad_cache_mode);
        if (fd >= 0) {
            zad_cache_own(fd);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        // Someone else created it in between: open theirs.
    }
}

extern "C" {

int zad_ldap_init(void)
{
#ifdef ZAD_NR
    svclog_open_nr(&g_zad_svclogh);
#else
    svclog_open(&g_zad_svclogh);
#endif
    // A daemon may start before its caches are built or while one is
    // damaged: its handles stay, and the first lookup after the cache is
    // (re)built opens it, as after any change.
    g_userdb = handle_open(zad_cache_user, false, true);
    g_aliasdb = handle_open(zad_cache_alias, false, true);
    g_aliasmldb = handle_open(zad_cache_aliasml, false, true);
    return 0;
}

int zad_ldap_init_mng(void)
{
    return 0;
}

ZAD_DBH *zad_db_open(const char *base)
{
    return handle_open(base, false);
}

ZAD_DBH *zad_db_open2(const char *base)
{
    return handle_open(base, true);
}

int zad_db_close(ZAD_DBH *h)
{
    if (h == nullptr)
        return 0;
    zad_db_lock(h);
    close_db(h);
    zad_db_unlock(h);
#ifndef ZAD_NR
    pthread_mutex_destroy(&h->thr_mutex);
    pthread_cond_destroy(&h->thr_cond);
#endif
    handle_free(h);
    return 0;
}

int zad_db_lock(ZAD_DBH *h)
{
    return flock_retry(h->lockfd, LOCK_SH);
}

int zad_db_trylock(ZAD_DBH *h)
{
    int rc;
    do
        rc = flock(h->lockfd, LOCK_SH | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

int zad_db_unlock(ZAD_DBH *h)
{
    return flock_retry(h->lockfd, LOCK_UN);
}

#ifndef ZAD_NR
int zad_db_thr_lock(ZAD_DBH *h)
{
    pthread_mutex_lock(&h->thr_mutex);
    while (h->thr_lock)
        pthread_cond_wait(&h->thr_cond, &h->thr_mutex);
    h->thr_lock = 1;
    pthread_mutex_unlock(&h->thr_mutex);
    return 0;
}

int zad_db_thr_unlock(ZAD_DBH *h)
{
    pthread_mutex_lock(&h->thr_mutex);
    h->thr_lock = 0;
    pthread_cond_signal(&h->thr_cond);
    pthread_mutex_unlock(&h->thr_mutex);
    return 0;
}
#endif

int zad_db_search(ZAD_DBH *h, char *key, char *value, unsigned size)
{
    if (h == nullptr)
        return -1;
    handle_take(h);
    if (h->lockfd < 0) {
        handle_give(h);
        return -1;
    }
    str_tolower(key);
    if (handle_refresh(h) != 0) {
        handle_give(h);
        return -1;
    }
    DBT k{key, strlen(key)}, v{};
    int rc = h->dbf->get(h->dbf, &k, &v, 0);
    int result;
    if (rc != 0) {
        // Absent (1) and a database failure (-1) must stay apart: the mail
        // path defers on an error but bounces an unknown recipient.
        if (size > 0)
            value[0] = '\0';
        result = rc == 1 ? 0 : -1;
    } else if (v.size >= size) {
        result = -2;
    } else {
        memcpy(value, v.data, v.size);
        value[v.size] = '\0';
        result = 1;
    }
    zad_db_unlock(h);
    handle_give(h);
    return result;
}

int zad_db_search_seq_open(ZAD_DBH *h)
{
    if (h == nullptr)
        return -1;
    handle_take(h);
    if (h->lockfd < 0 || handle_refresh(h) != 0) {
        handle_give(h);
        return -1;
    }
    return 0;
}

int zad_db_search_seq_close(ZAD_DBH *h)
{
    zad_db_unlock(h);
    handle_give(h);
    return 0;
}

int zad_db_search_seq(ZAD_DBH *h, char *pattern, char *out, unsigned size, int flag)
{
    if (zad_db_search_seq_open(h) != 0)
        return -1;
    str_tolower(pattern);
    DBT k{}, v{};
    int rc;
    int result = 0;
    for (rc = h->dbf->seq(h->dbf, &k, &v, (u_int)flag); rc == 0;
         rc = h->dbf->seq(h->dbf, &k, &v, R_NEXT)) {
        if (k.size == 0)
            continue;
        if (k.size >= size) {
            zad_db_search_seq_close(h);
            return -2;
        }
        memcpy(out, k.data, k.size);
        out[k.size] = '\0';
        // A record without value data is skipped rather than reported as
        // the end, so that one damaged record cannot hide those after it.
        if (v.size > 0 && match(out, pattern))
            break;
    }
    if (rc != 0) {
        result = rc == 1 ? 0 : -1;
    } else if (k.size + 1 + v.size >= size) {
        result = -2;
    } else {
        out[k.size] = ',';
        memcpy(out + k.size + 1, v.data, v.size);
        out[k.size + 1 + v.size] = '\0';
        result = 1;
    }
    zad_db_search_seq_close(h);
    return result;
}

int zad_db_search_seq_first(ZAD_DBH *h, char *pattern, char *out, unsigned size)
{
    return zad_db_search_seq(h, pattern, out, size, R_FIRST);
}

int zad_db_search_seq_next(ZAD_DBH *h, char *pattern, char *out, unsigned size)
{
    return zad_db_search_seq(h, pattern, out, size, R_NEXT);
}

/* '*' matches any run of bytes.  Greedy with one back-tracking point, so a
 * pattern of many stars costs length times length, not exponential time. */
int match(const char *str, const char *pattern)
{
    const char *s = str, *p = pattern;
    const char *star = nullptr, *resume = nullptr;
    for (;;) {
        if (*p == '*') {
            while (*p == '*')
                p++;
            if (*p == '\0')
                return 1;
            star = p;
            resume = s;
            continue;
        }
        if (*s == '\0')
            return *p == '\0';
        if (*p != '\0' && *p == *s) {
            p++;
            s++;
            continue;
        }
        if (star == nullptr)
            return 0;
        p = star;
        s = ++resume;
    }
}

char str_tolower(char *s)
{
    for (; *s != '\0' && *s != '@'; s++)
        if (*s >= 'A' && *s <= 'Z')
            *s = (char)(*s - 'A' + 'a');
    return *s;
}

char *str_tok(char *s)
{
    if (s == nullptr || *s == '\0')
        return nullptr;
    char *p;
    if (*s == '"') {
        p = s + 1;
        for (;;) {
            if (*p == '\0')
                return nullptr;
            if (*p == '\\' && p[1] != '\0') {
                p += 2;
                continue;
            }
            if (*p == '"' && p[1] == ',') {
                p++;
                break;
            }
            p++;
        }
    } else if (*s == ',') {
        p = s;
    } else {
        p = strchr(s, ',');
        if (p == nullptr)
            return nullptr;
    }
    *p = '\0';
    return p + 1;
}

void str_dequote(char *s)
{
    if (s == nullptr || *s != '"')
        return;
    if (s[1] == '"') {
        s[0] = '\0';
        return;
    }
    const char *r = s + 1;
    char *w = s;
    while (*r != '\0' && *r != '"') {
        if (*r == '\\' && r[1] != '\0')
            r++;
        *w++ = *r++;
    }
    *w = '\0';
}

} // extern "C"
