/*
 * zad_internal.h - what the library's object families share inside the
 * library: logging on the library's own handle, DN and filter building with
 * escaping, text conversion to and from the directory, owners of LDAP
 * handles and results, value readers and the record arrays behind cursors.
 *
 * Both builds compile the same sources; ZAD_NR selects the single-threaded
 * build (libdirlink_nr): its logging calls are the _nr entry points.
 */
#ifndef ZAD_INTERNAL_H
#define ZAD_INTERNAL_H

#include "dirlink.h"
#include "zad_escape.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#ifdef ZAD_NR
#define zad_log(level, number, ...) svclog_nr(&g_zad_svclogh, level, number, __VA_ARGS__)
#define zad_log_sys(level, number, ...) svclog_sys_nr(&g_zad_svclogh, level, number, __VA_ARGS__)
#else
#define zad_log(level, number, ...) svclog(&g_zad_svclogh, level, number, __VA_ARGS__)
#define zad_log_sys(level, number, ...) svclog_sys(&g_zad_svclogh, level, number, __VA_ARGS__)
#endif

/* ---- DNs and filters ---- */

/* zad_dn_escape, zad_filter_escape: zad_escape.h */
/* zad_dn("uid=%s, ou=People, ou=%s, %s", {user, domain}): the names are
 * escaped, the base DN fills the "%s" left over. */
std::string zad_dn(std::string_view tmpl, std::initializer_list<std::string_view> names);
/* zad_filter("(uid=%s)", {user}): the values are escaped.  A whole filter
 * given by a caller is used as it is. */
std::string zad_filter(std::string_view tmpl, std::initializer_list<std::string_view> values);

/* ---- values that end up in line-oriented cache records ---- */

/* One-line text (full name, password form, storage server): no control
 * character at all, CR, LF and TAB included. */
bool zad_field_ok(std::string_view s);
/* A multi-line setting: LF and CR are its line breaks, no other control
 * character. */
bool zad_lines_ok(std::string_view s);
/* An alias's mail host: empty, or a name the server-name rule takes. */
bool zad_mailhost_ok(const char *s);
/* A list's owner: one address, so no blank, comma or control character. */
bool zad_owner_ok(std::string_view s);

/* ---- text conversion (the directory holds UTF-8, callers EUC-JP) ---- */

std::string zad_to_dir(std::string_view euc);    /* EUC-JP -> UTF-8 */
std::string zad_from_dir(std::string_view utf8); /* UTF-8 -> EUC-JP */

/* ---- owners ---- */

/* A connection of one library call; released on every path. */
struct zad_conn {
    LDAP *ld = nullptr;
    zad_conn() = default;
    zad_conn(const zad_conn &) = delete;
    zad_conn &operator=(const zad_conn &) = delete;
    ~zad_conn() { free_ld(&ld); }
    bool open() { return get_ld(&ld) == 0; }
};

struct zad_result {
    LDAPMessage *msg = nullptr;
    zad_result() = default;
    zad_result(const zad_result &) = delete;
    zad_result &operator=(const zad_result &) = delete;
    ~zad_result()
    {
        if (msg)
            ldap_msgfree(msg);
    }
};

/* A modification list that is released unless a put_* call took it. */
struct zad_mods {
    LDAPMod **mods = nullptr;
    bool failed = false;
    zad_mods() = default;
    zad_mods(const zad_mods &) = delete;
    zad_mods &operator=(const zad_mods &) = delete;
    ~zad_mods() { freepmods(mods); }
    /* Adds one value (or, with value NULL, the attribute alone). */
    void add(int op, const char *attr, std::string_view value);
    void add(int op, const char *attr);
    /* Hands the list over to put_add/put_modify, which release it. */
    LDAPMod **release()
    {
        LDAPMod **m = mods;
        mods = nullptr;
        return m;
    }
};

/* Add (add true) or modify an entry on a connection of its own, through the
 * wrappers and their log lines.  ZAD_OK or ZAD_LDAPERR. */
unsigned long zad_write_own(bool add, const std::string &dn, zad_mods &mods);
/* Deletes an entry on a connection of its own.  ZAD_OK or ZAD_LDAPERR. */
unsigned long zad_delete_own(const std::string &dn);

/* ---- searching and reading values ---- */

/* put_search_st with request controls (server-side sorting); same logging,
 * retries and release rules. */
int zad_search_ctrl(LDAP **ldp, const char *dn, int scope, const char *filter, char **attrs,
                    LDAPControl **sctrls, LDAPMessage **resp);
/* zad_search_ctrl asking the server for at most sizelimit entries: 1, with
 * no answer in resp, when more entries match. */
int zad_search_sized(LDAP **ldp, const char *dn, int scope, const char *filter, char **attrs,
                     LDAPControl **sctrls, int sizelimit, LDAPMessage **resp);

/* Calls fn(name, values) for every attribute of an entry that has values;
 * values is a NULL-terminated berval array. */
template <class Fn>
void zad_each_attr(LDAP *ld, LDAPMessage *entry, Fn fn)
{
    BerElement *ber = nullptr;
    for (char *a = ldap_first_attribute(ld, entry, &ber); a != nullptr;
         a = ldap_next_attribute(ld, entry, ber)) {
        berval **vals = ldap_get_values_len(ld, entry, a);
        if (vals != nullptr && vals[0] != nullptr)
            fn(std::string_view(a), vals);
        if (vals)
            ldap_value_free_len(vals);
        ldap_memfree(a);
    }
    if (ber)
        ber_free(ber, 0);
}

inline std::string_view zad_bv(const berval *v) { return {v->bv_val, v->bv_len}; }

/* Copies text into a fixed field of size bytes, always NUL-terminated. */
void zad_copy(char *dst, size_t size, std::string_view src);
/* Leading decimal digits (an optional sign first) as a number; none gives 0. */
long zad_atol(std::string_view text);

/* ---- cursor arrays ---- */

/* malloc/realloc that log "malloc(%d) failure: %m" (or realloc) and retry
 * every 5 seconds until memory is had. */
void *zad_malloc_retry(size_t size);
void *zad_realloc_retry(void *ptr, size_t size);
char *zad_strdup_retry(std::string_view text);

/* Makes a cursor over a heap array of count records (the array is taken
 * over); NULL and the array freed when count is 0. */
u_order_t *zad_cursor_make(void *array, int count);

/* Appends one record to a growing heap array, room made 100 at a time. */
template <class T>
void zad_array_push(T *&array, int &count, const T &rec)
{
    if (count % 100 == 0)
        array = static_cast<T *>(zad_realloc_retry(array, sizeof(T) * (count + 100)));
    array[count++] = rec;
}

/* The next record of a cursor, or NULL at and after the end. */
void *zad_cursor_next(u_order_t *cur, size_t recsize);

#endif
