/*
 * zad_cache.h - the local account cache (ZAD_DBH, struct zad_db_handle) and its reader.
 * Included by dirlink.h.
 *
 * Three Berkeley DB hash files under /home/mail/#cache (user, alias, aliasml,
 * each "<base>.db" beside its lock file "<base>.lk") hold the accounts the
 * mail path looks up.  Readers hold a shared flock on the lock file during
 * each lookup and reopen the database after a writer's change (exclusive
 * flock, new modification time of the lock file).
 *
 * Lookups return 1 found, 0 absent, -1 error (the handle could not be
 * brought up to date, or the database failed), -2 the record does not fit.
 */
#ifndef ZAD_CACHE_H
#define ZAD_CACHE_H

#include <time.h>
#ifndef ZAD_NR
#include <pthread.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct __db;   /* the Berkeley DB 1.85 handle (DB of db_185.h) */

struct zad_db_handle {
    struct __db *dbf;          /* open database, NULL between a change and the reopen */
    int lockfd;                /* descriptor of the lock file */
    char db_name[256];         /* "<base>.db" */
    char lk_name[256];         /* "<base>.lk" */
    time_t mtime;              /* lock file's modification time as last seen */
#ifndef ZAD_NR
    int thr_lock;              /* 1 while a thread uses the handle */
    pthread_mutex_t thr_mutex; /* guards thr_lock */
    pthread_cond_t thr_cond;   /* signalled when thr_lock is cleared */
#endif
};

/* the process-wide handles opened by zad_ldap_init */
extern ZAD_DBH *g_userdb;
extern ZAD_DBH *g_aliasdb;
extern ZAD_DBH *g_aliasmldb;

int zad_ldap_init(void);
int zad_ldap_init_mng(void);

ZAD_DBH *zad_db_open(const char *base);
ZAD_DBH *zad_db_open2(const char *base);
int zad_db_close(ZAD_DBH *h);

int zad_db_search(ZAD_DBH *h, char *key, char *value, unsigned size);
int zad_db_search_seq_first(ZAD_DBH *h, char *pattern, char *out, unsigned size);
int zad_db_search_seq_next(ZAD_DBH *h, char *pattern, char *out, unsigned size);
int zad_db_search_seq(ZAD_DBH *h, char *pattern, char *out, unsigned size, int flag);

int zad_db_lock(ZAD_DBH *h);
int zad_db_trylock(ZAD_DBH *h);
int zad_db_unlock(ZAD_DBH *h);
#ifndef ZAD_NR
int zad_db_thr_lock(ZAD_DBH *h);
int zad_db_thr_unlock(ZAD_DBH *h);
#endif
int zad_db_search_seq_open(ZAD_DBH *h);
int zad_db_search_seq_close(ZAD_DBH *h);

int match(const char *str, const char *pattern);
char str_tolower(char *s);
char *str_tok(char *s);
void str_dequote(char *s);

#ifdef __cplusplus
}
#endif

#endif
