/*
 * user_cache.cpp - users as the mail path sees them: lookups in the local
 * account cache (SMTP AUTH and local delivery, webmail and user-settings
 * logins) and the per-domain scans of the console and the cache tools.
 *
 * Reads /home/mail/#cache/user through the cache reader: the shared handle
 * g_userdb for lookups, a private handle per scan.  No directory access.
 */
#include "zad_account.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned lookup_size = 1024;
constexpr unsigned scan_size = 2048;

/* The seven fields of a cached user value, split in place. */
struct user_fields {
    char *passwd, *stsvr, *fullname, *quota, *expire, *status, *allowsvc;
};

bool split_user(char *value, user_fields &f)
{
    char *p[7];
    p[0] = value;
    for (int i = 1; i < 7; i++) {
        p[i] = str_tok(p[i - 1]);
        if (p[i] == nullptr)
            return false;
    }
    for (int i = 0; i < 3; i++)
        str_dequote(p[i]);
    f = {p[0], p[1], p[2], p[3], p[4], p[5], p[6]};
    return true;
}

/* quota and expire as the mail path uses them: 0 the system default,
 * -1 no limit (0). */
unsigned long effective(long v, int system_default)
{
    if (v == 0)
        return (unsigned long)(long)system_default;
    if (v == -1)
        return 0;
    return (unsigned long)v;
}

/* The password the mail path works with: a hash as stored, else decoded.
 * One that does not decode or would not fit the caller's field whole is
 * not handed out (false): a cut or empty password must never be compared. */
bool cached_passwd(const char *stored, char *out)
{
    out[0] = '\0';
    std::string pw;
    if (zad_pw_hashed("")) {
        pw = stored;
    } else {
        char plain[ZAD_ENCODE_SIZE];
        if (zad_decode(stored, plain) != 0)
            return false;
        pw = plain;
    }
    if (pw.size() >= ZAD_PASSWD_SIZE)
        return false;
    zad_copy(out, ZAD_PASSWD_SIZE, pw);
    return true;
}

unsigned long lookup(const char *domain, const char *name, char *passwd, char *key_out,
                     char *mailhost, unsigned long *quota, unsigned long *status,
                     unsigned long *allowsvc)
{
    passwd[0] = mailhost[0] = '\0';
    if (key_out)
        key_out[0] = '\0';
    *quota = *status = *allowsvc = 0;
    char key[512];
    int n = snprintf(key, sizeof key, "%s@%s", name ? name : "", domain ? domain : "");
    if (n < 0 || (size_t)n >= sizeof key)
        return ZAD_NOTFOUND;
    char value[lookup_size];
    int rc = zad_db_search(g_userdb, key, value, sizeof value);
    if (rc < 0)
        return ZAD_LDAPERR;
    if (rc == 0 || value[0] == '\0')
        return ZAD_NOTFOUND;
    user_fields f;
    if (!split_user(value, f))
        return ZAD_LDAPERR;
    *quota = effective(strtol(f.quota, nullptr, 10), system_quota);
    *status = strtol(f.status, nullptr, 10);
    *allowsvc = strtol(f.allowsvc, nullptr, 10);
    if (!cached_passwd(f.passwd, passwd)) {
        *quota = *status = *allowsvc = 0;
        return ZAD_LDAPERR;
    }
    zad_copy(mailhost, 256, f.stsvr);
    if (key_out)
        zad_copy(key_out, 512, key);   // the key as looked up, local part lower-cased
    return ZAD_OK;
}

/* One scan step into the cursor's record; false at the end, on an error or
 * at a malformed record. */
bool scan_step(u_order_t *cur, const char *filter, bool first, bool raw)
{
    char pattern[600];
    int n = snprintf(pattern, sizeof pattern, "%s@%s", filter ? filter : "*", cur->domain);
    if (n < 0 || (size_t)n >= sizeof pattern)
        return false;
    char out[scan_size];
    int rc = first ? zad_db_search_seq_first(cur->dbh, pattern, out, sizeof out)
                   : zad_db_search_seq_next(cur->dbh, pattern, out, sizeof out);
    if (rc != 1 || out[0] == '\0')
        return false;
    char *value = str_tok(out);   // "<key>,<value>"
    if (value == nullptr)
        return false;
    user_fields f;
    if (!split_user(value, f))
        return false;
    auto u = static_cast<user_t *>(cur->uptr);
    memset(u, 0, sizeof *u);
    char *at = strchr(out, '@');
    if (at)
        *at = '\0';
    zad_copy(u->name, sizeof u->name, out);
    zad_copy(u->stsvr, sizeof u->stsvr, f.stsvr);
    zad_copy(u->fullname, sizeof u->fullname, f.fullname);
    u->status = strtol(f.status, nullptr, 10);
    u->allowsvc = strtol(f.allowsvc, nullptr, 10);
    long quota = strtol(f.quota, nullptr, 10), expire = strtol(f.expire, nullptr, 10);
    if (raw) {
        u->quota = (unsigned long)quota;
        u->expire = (unsigned long)expire;
        if (strlen(f.passwd) < ZAD_PASSWD_SIZE)
            zad_copy(u->passwd, sizeof u->passwd, f.passwd);
    } else {
        u->quota = effective(quota, system_quota);
        u->expire = effective(expire, system_expire);
    }
    return true;
}

u_order_t *scan_first(const char *domain, const char *filter, user_t **uinfo, bool raw)
{
    *uinfo = nullptr;
    u_order_t *cur = zad_scan_cursor("/home/mail/#cache/user", domain, sizeof(user_t));
    if (cur == nullptr)
        return nullptr;
    if (!scan_step(cur, filter, true, raw)) {
        zad_account_close(cur);
        return nullptr;
    }
    cur->usize = 1;
    *uinfo = static_cast<user_t *>(cur->uptr);
    return cur;
}

user_t *scan_next(const char *domain, const char *filter, u_order_t *cur, bool raw)
{
    if (cur == nullptr || cur->dbh == nullptr || cur->uindex < 0)
        return nullptr;
    if (domain)
        zad_copy(cur->domain, sizeof cur->domain, domain);
    if (!scan_step(cur, filter, false, raw)) {
        cur->uindex = -1;   // ended: later calls keep answering NULL
        return nullptr;
    }
    return static_cast<user_t *>(cur->uptr);
}

} // namespace

extern "C" {

unsigned long zad_user_search_smtp(char *domain, char *name, char *passwd, char *mail,
                                   char *mailhost, unsigned long *quota, unsigned long *status,
                                   unsigned long *allowsvc)
{
    return lookup(domain, name, passwd, mail, mailhost, quota, status, allowsvc);
}

unsigned long zad_user_search_mra(char *domain, char *name, char *passwd, char *mailhost,
                                  unsigned long *quota, unsigned long *status,
                                  unsigned long *allowsvc)
{
    return lookup(domain, name, passwd, nullptr, mailhost, quota, status, allowsvc);
}

u_order_t *zad_user_first(char *domain, char *filter, user_t **uinfo)
{
    return scan_first(domain, filter, uinfo, false);
}

user_t *zad_user_next(char *domain, char *filter, u_order_t *uorder)
{
    return scan_next(domain, filter, uorder, false);
}

u_order_t *zad_user_first2(char *domain, char *filter, user_t **uinfo)
{
    return scan_first(domain, filter, uinfo, true);
}

user_t *zad_user_next2(char *domain, char *filter, u_order_t *uorder)
{
    return scan_next(domain, filter, uorder, true);
}

/* Closes either kind of user cursor: a directory search's record array or
 * a cache scan with its own handle. */
int zad_user_close(u_order_t *uorder) { return zad_account_close(uorder); }

} // extern "C"
