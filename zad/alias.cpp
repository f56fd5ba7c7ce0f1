/*
 * alias.cpp - aliases and list aliases "uid=<name>, ou=Group, ou=<domain>,
 * <base>" (or "uid=<name>, ou=Group, <base>" without a domain): writing and
 * reading the directory entries (console, propagation), and the lookups and
 * per-domain scans of the local account cache that the mail path uses.
 *
 * Reads the cache files /home/mail/#cache/alias and aliasml through the
 * cache reader (shared handles g_aliasdb, g_aliasmldb; a private handle per
 * scan).  An alias's targets are items, one value each; a list alias's
 * setting is one value.
 */
#include "zad_account.h"

#include <cstdio>
#include <cstring>

namespace {

// Keeps alias and list alias entries in the directory and answers lookups from the local account
// cache. A write first builds its changes in a zad_mods, then sends them on the caller's
// connection or one of its own; the functions without a connection argument go on to push the
// change with a zad_syncho_ call. Directory searches copy all matches into an array behind a
// cursor, while cache scans keep a private handle and refill a single record at each step. Both
// alias kinds share the DN form, the type words and the templates, and differ in how a record is
// filled.
const char *const type_words[] = {"alias", "path", "command", "include", "delete"};

// The position in type_words is the type number: "command" gives 2. An unknown word gives 0, the
// same answer as "alias".
unsigned long type_of(std::string_view word)
{
    for (unsigned long i = 0; i < 5; i++) {
        if (word == type_words[i])
            return i;
    }
    return 0;
}

// Both alias kinds use this one form, so an alias and a list alias of the same name in the same
// domain would be the same entry. A null domain leaves out the domain level.
std::string alias_dn(const char *domain, const char *name)
{
    return domain ? zad_dn("uid=%s, ou=Group, ou=%s, %s", {name, domain})
                  : zad_dn("uid=%s, ou=Group, %s", {name});
}

// Needed wherever an optional argument becomes a string_view or a "%s" argument, neither of which
// may be given NULL.
const char *s(const char *p) { return p ? p : ""; }

/* The result of an operation whose push gave push_rc. */
unsigned long pushed(int push_rc) { return push_rc == 0 ? ZAD_OK : ZAD_LDAPERR; }

/* The values an alias or list alias entry shares; false for a type with no
 * word (callers get a refusal instead of an entry of a wrong type). */
bool common_mods(zad_mods &m, int op, const char *name, const char *cn, const char *owner,
                 const char *mailhost, long type)
{
    // The mail host reaches the component servers' caches in a one-line record.
    if (type < 0 || type > 4 || !zad_mailhost_ok(mailhost))
        return false;
    // The classes are set only when the entry is made; a modify leaves them as they are.
    if (op == LDAP_MOD_ADD) {
        for (const char *oc : {"uidobject", "organizationalRole", "inetLocalMailRecipient",
                               "postwickServerAlias"})
            m.add(op, "objectClass", oc);
    }
    // uid also names the entry in its DN, so name must be the one alias_dn gets; the directory
    // refuses a replace that drops the naming value.
    m.add(op, "uid", name);
    m.add(op, "cn", cn);
    // An empty owner or mail host is left out of an add and removes the attribute in a modify.
    zad_mods_text(m, op, "pwkOwner", owner);
    zad_mods_text(m, op, "mailHost", mailhost);
    return true;
}

// Passes the alias's own name as its owner. On false the list may be half filled, so callers give
// it up without sending it.
bool alias_mods(zad_mods &m, int op, const char *name, long type, const char *config,
                const char *mailhost)
{
    if (!common_mods(m, op, name, "alias", name, s(mailhost), type) || !zad_lines_ok(s(config)))
        return false;
    // common_mods has already refused a type outside 0 to 4, which keeps this index inside the
    // table.
    m.add(op, "pwkNotice", type_words[type]);
    // Targets are items: an add leaves empty lines out, a modify keeps one
    // as a single LF; a repeated target is dropped.
    zad_mods_items(m, op, "pwkMember", s(config), op == LDAP_MOD_ADD);
    return !m.failed;
}

// The owner is checked more strictly than the setting, as it may hold neither blanks nor commas.
// Like alias_mods, it can leave a half-filled list behind on false.
bool ml_mods(zad_mods &m, int op, const char *list, const char *owner, long type,
             const char *config, const char *mailhost, long expire, long logread)
{
    if (!common_mods(m, op, list, "ml", s(owner), s(mailhost), type) || !zad_lines_ok(s(config)) ||
        !zad_owner_ok(s(owner)))
        return false;
    m.add(op, "pwkExpire", std::to_string(expire));
    m.add(op, "pwkMlLogRead", std::to_string(logread));
    m.add(op, "pwkNotice", type_words[type]);
    // The setting is one value here: its line ends stay inside it, where alias_mods would cut it
    // into items.
    m.add(op, "pwkMember", s(config));
    return !m.failed;
}

/* One entry below the domain, read on the given connection. */
template <class Fn>
unsigned long read_one(LDAP **ld, const char *domain, const char *name, Fn fn)
{
    // put_search_st takes writable char pointers, so the DN and the filter are kept in local
    // strings for the length of the call.
    std::string dn = alias_dn(domain, name);
    std::string filter = zad_filter("(uid=%s)", {name});
    zad_result res;
    if (put_search_st(ld, dn.data(), LDAP_SCOPE_SUBTREE, filter.data(), nullptr, 0, &res.msg) !=
        0)
        return ZAD_LDAPERR;
    // A search that finds nothing still returns ZAD_OK, without a call of fn; callers must notice
    // in fn whether anything came.
    for (LDAPMessage *e = ldap_first_entry(*ld, res.msg); e; e = ldap_next_entry(*ld, e))
        zad_each_attr(*ld, e, fn);
    return ZAD_OK;
}

unsigned long ml_search_on(LDAP **ld, char *domain, char *list, char *owner, long *type,
                           char *config, char *mailhost, long *expire, long *logread)
{
    // Emptied before the search, so an attribute the entry lacks reads as "" or 0. The caller's
    // buffers must hold 256 bytes for owner, 512 for config and 256 for mailhost.
    owner[0] = config[0] = mailhost[0] = '\0';
    *type = *expire = *logread = 0;
    bool any = false;
    unsigned long rc = read_one(ld, domain, list, [&](std::string_view a, berval **v) {
        // These attributes are written with one value each, so the first is enough.
        std::string_view val = zad_bv(v[0]);
        any = true;
        if (a == "pwkOwner")
            zad_copy(owner, 256, val);
        else if (a == "pwkNotice")
            *type = (long)type_of(val);
        else if (a == "mailHost")
            zad_copy(mailhost, 256, val);
        else if (a == "pwkExpire")
            *expire = zad_atol(val);
        else if (a == "pwkMlLogRead")
            *logread = zad_atol(val);
        else if (a == "pwkMember")
            zad_copy(config, 512, val);
    });
    if (rc != ZAD_OK)
        return rc;
    // Any attribute at all proves the entry exists, even one this function does not use.
    return any ? ZAD_OK : ZAD_NOTFOUND;
}

/* Writes a list alias entry: add or modify, on the caller's connection
 * (ld) or on one of its own (ld NULL). */
unsigned long ml_write(LDAP **ld, bool add, const char *domain, const char *list,
                       const char *owner, long type, const char *config, const char *mailhost,
                       long expire, long logread)
{
    // The arguments are checked before a connection is used, so a refused type, host, owner or
    // setting costs no directory traffic.
    zad_mods m;
    if (!ml_mods(m, add ? LDAP_MOD_ADD : LDAP_MOD_REPLACE, list, owner, type, config, mailhost,
                 expire, logread))
        return ZAD_LDAPERR;
    std::string dn = alias_dn(domain, list);
    return ld ? zad_write_on(ld, add, dn, m) : zad_write_own(add, dn, m);
}

/* ---- directory cursors ---- */

template <class Rec, class Fill>
u_order_t *search_filter(const char *domain, const char *filter, const char *const *names,
                         Rec **first, Fill fill)
{
    *first = nullptr;
    zad_conn c;
    if (!c.open())
        return nullptr;
    // The base names a domain in every case; aliases kept without a domain are not reached through
    // these cursors.
    std::string base = zad_dn("ou=Group, ou=%s, %s", {domain});
    std::string f(filter ? filter : "");
    if (f.size() > 377)
        f.resize(377);
    zad_result res;
    if (put_search_st(&c.ld, base.data(), LDAP_SCOPE_SUBTREE, f.data(),
                      const_cast<char **>(names), 0, &res.msg) != 0)
        return nullptr;
    Rec *array = nullptr;
    int count = 0;
    for (LDAPMessage *e = ldap_first_entry(c.ld, res.msg); e; e = ldap_next_entry(c.ld, e)) {
        Rec rec;
        // Clears the record for each entry, so a missing attribute does not show the value of the
        // entry before it.
        memset(&rec, 0, sizeof rec);
        // The subtree search can also return the Group container itself; entries without a uid are
        // not aliases and are left out.
        bool has_uid = false;
        zad_each_attr(c.ld, e, [&](std::string_view a, berval **v) {
            std::string_view val = zad_bv(v[0]);
            if (a == "uid") {
                zad_copy(rec.alias, sizeof rec.alias, val);
                has_uid = true;
            } else if (a == "mailHost") {
                zad_copy(rec.mailhost, sizeof rec.mailhost, val);
            } else if (a == "pwkNotice") {
                rec.type = type_of(val);
            } else if (a == "modifyTimestamp") {
                zad_copy(rec.modifyt, sizeof rec.modifyt, val);
            } else {
                // fill gets the whole value list because an alias has one pwkMember value per
                // target. It also sees attributes it does not want, such as cn, and must ignore
                // them.
                fill(rec, a, v);
            }
        });
        if (has_uid)
            zad_array_push(array, count, rec);
    }
    u_order_t *cur = zad_cursor_make(array, count);
    // The records are copies, so the cursor needs neither the connection nor the search result any
    // more. Without a cursor *first stays NULL.
    if (cur)
        *first = static_cast<Rec *>(cur->uptr);
    return cur;
}

/* ---- the local cache ---- */

/* Turns the CRs of a cached alias setting back into line ends. */
void cr_to_lf(char *p)
{
    // A cache record is a single line, so the targets of an alias are kept apart by CR there. The
    // change is made in place and keeps the length.
    for (; *p; p++) {
        if (*p == '\r')
            *p = '\n';
    }
}

/* Splits a cached value into n fields in place; false when one is missing. */
bool split_fields(char *value, char **fields, int n)
{
    // The fields point into value, which must outlive them. Each str_tok call starts from the
    // previous field and yields the next, so n fields take n - 1 calls, and text after the last
    // field is not looked at.
    fields[0] = value;
    for (int i = 1; i < n; i++) {
        fields[i] = str_tok(fields[i - 1]);
        if (fields[i] == nullptr)
            return false;
    }
    return true;
}

// Null parts count as empty, so an alias without a domain has the key "name@". A key that does not
// fit is refused, because a cut one could match another record.
bool make_key(char *key, size_t size, const char *name, const char *domain)
{
    int n = snprintf(key, size, "%s@%s", s(name), s(domain));
    return n >= 0 && (size_t)n < size;
}

// Bounds one cache record in lookups and scans alike; it leaves room above the 2048 bytes of
// setting and 256 of mail host that zad_alias_search hands out.
constexpr unsigned cache_value_size = 3072;

/* The name (the key's local part), setting and mail host of a cache record,
 * copied into a cleared record of either alias kind. */
template <class Rec>
void fill_names(Rec *rec, char *key, const char *config, const char *mailhost)
{
    char *at = strchr(key, '@');
    if (at)
        *at = '\0';
    // Clears the whole record, so type, owner and expire may only be set after this call.
    memset(rec, 0, sizeof *rec);
    zad_copy(rec->alias, sizeof rec->alias, key);
    zad_copy(rec->config, sizeof rec->config, config);
    zad_copy(rec->mailhost, sizeof rec->mailhost, mailhost);
}

/* Fills an alias record from "<key>,<config>,<mailhost>,<type>". */
bool fill_alias(char *line, alias_t *rec)
{
    // A record short of four fields is refused before rec is touched. In a good one only the
    // setting and the mail host are dequoted; the key and the number are used as they stand.
    char *f[4];
    if (!split_fields(line, f, 4))
        return false;
    str_dequote(f[1]);
    str_dequote(f[2]);
    cr_to_lf(f[1]);
    fill_names(rec, f[0], f[1], f[2]);
    rec->type = strtol(f[3], nullptr, 10);
    return true;
}

/* Fills a list alias record from "<key>,<config>,<mailhost>,<owner>,<type>,<expire>". */
bool fill_alias_ml(char *line, alias_ml_t *rec)
{
    // Works like fill_alias with owner and expire added, but leaves CRs in the setting alone, as a
    // list alias has one setting and not a list of targets.
    char *f[6];
    if (!split_fields(line, f, 6))
        return false;
    for (int i = 1; i <= 3; i++)
        str_dequote(f[i]);
    fill_names(rec, f[0], f[1], f[2]);
    zad_copy(rec->owner, sizeof rec->owner, f[3]);
    rec->type = strtol(f[4], nullptr, 10);
    rec->expire = strtol(f[5], nullptr, 10);
    return true;
}

/* One step of a cache scan into the cursor's record; false at the end, on
 * an error or on a malformed record. */
template <class Rec>
bool scan_step(u_order_t *cur, bool first, bool (*fill)(char *, Rec *))
{
    // For the domain example.jp the pattern is "*@example.jp". One that does not fit ends the
    // scan, since a cut pattern could match other domains.
    char pattern[300];
    if (snprintf(pattern, sizeof pattern, "*@%s", cur->domain) >= (int)sizeof pattern)
        return false;
    // One buffer per thread and record type, shared by all scans of that type. That works because
    // fill copies the text into the cursor's own record before the step returns, so two scans may
    // take turns on one thread.
    static thread_local char out[cache_value_size];
    int rc = first ? zad_db_search_seq_first(cur->dbh, pattern, out, sizeof out)
                   : zad_db_search_seq_next(cur->dbh, pattern, out, sizeof out);
    // Only 1 with a non-empty record counts as found; the end of the data and an error look the
    // same to the caller.
    if (rc != 1 || out[0] == '\0')
        return false;
    return fill(out, static_cast<Rec *>(cur->uptr));
}

// NULL covers a cache file that does not open, a domain without records and a malformed first
// record alike; the caller has nothing to close in any of these cases.
template <class Rec>
u_order_t *scan_first(const char *path, const char *domain, Rec **first,
                      bool (*fill)(char *, Rec *))
{
    *first = nullptr;
    u_order_t *cur = zad_scan_cursor(path, domain, sizeof(Rec));
    if (cur == nullptr)
        return nullptr;
    if (!scan_step<Rec>(cur, true, fill)) {
        // The caller gets no cursor to close, so the handle and the record are released here.
        zad_account_close(cur);
        return nullptr;
    }
    // The cursor holds one record, which each later step overwrites.
    cur->usize = 1;
    *first = static_cast<Rec *>(cur->uptr);
    return cur;
}

// Returns the same record buffer every time: a caller who needs the previous record must copy it
// before the next call. The end does not free the cursor.
template <class Rec>
Rec *scan_next(u_order_t *cur, bool (*fill)(char *, Rec *))
{
    if (cur == nullptr || cur->dbh == nullptr || cur->uindex < 0)
        return nullptr;
    if (!scan_step<Rec>(cur, false, fill)) {
        cur->uindex = -1;   // ended: later calls keep answering NULL
        return nullptr;
    }
    return static_cast<Rec *>(cur->uptr);
}

} // namespace

extern "C" {

// The directory is written first and the push follows. When only the push fails the answer is
// ZAD_LDAPERR although the entry exists, and a second add would then be refused as a duplicate.
unsigned long zad_alias_add(char *domain, char *alias, long type, char *config, char *mailhost)
{
    zad_mods m;
    if (!alias_mods(m, LDAP_MOD_ADD, alias, type, config, mailhost))
        return ZAD_LDAPERR;
    if (zad_write_own(true, alias_dn(domain, alias), m) != ZAD_OK)
        return ZAD_LDAPERR;
    return pushed(zad_syncho_alias_put(zad_push_domain(domain), alias));
}

// Replaces every value the entry was given except its classes, so the caller must pass the current
// values of what should stay. An empty mail host removes that attribute, and an empty config is
// kept as one empty item.
unsigned long zad_alias_modify(char *domain, char *alias, long type, char *config,
                               char *mailhost)
{
    zad_mods m;
    if (!alias_mods(m, LDAP_MOD_REPLACE, alias, type, config, mailhost))
        return ZAD_LDAPERR;
    if (zad_write_own(false, alias_dn(domain, alias), m) != ZAD_OK)
        return ZAD_LDAPERR;
    return pushed(zad_syncho_alias_put(zad_push_domain(domain), alias));
}

// Nothing is pushed unless the directory delete succeeded, so the caches are not told to drop an
// alias that the directory still has.
unsigned long zad_alias_delete(char *domain, char *alias)
{
    if (zad_delete_own(alias_dn(domain, alias)) != ZAD_OK)
        return ZAD_LDAPERR;
    return pushed(zad_syncho_alias_del(zad_push_domain(domain), alias));
}

// Deletes on the caller's connection and does not push, which is left to the caller. An absent
// entry answers ZAD_NOTFOUND.
unsigned long zad_alias_delete2(LDAP **ld, char *domain, char *alias)
{
    return zad_delete_on(ld, alias_dn(domain, alias), true);
}

// The null connection makes ml_write use one of its own. As with zad_alias_add, an error can mean
// that the entry was written and only the push failed.
unsigned long zad_alias_ml_add(char *domain, char *list, char *owner, long type, char *config,
                               char *mailhost, long expire, long logread)
{
    if (ml_write(nullptr, true, domain, list, owner, type, config, mailhost, expire, logread) !=
        ZAD_OK)
        return ZAD_LDAPERR;
    return pushed(zad_syncho_aliasml_put(zad_push_domain(domain), list));
}

// Writes on the caller's connection without a push. A null ld falls back to a connection of its
// own, but an ld that points to NULL is refused.
unsigned long zad_alias_ml_add2(LDAP **ld, char *domain, char *list, char *owner, long type,
                                char *config, char *mailhost, long expire, long logread)
{
    return ml_write(ld, true, domain, list, owner, type, config, mailhost, expire, logread);
}

// All settings are replaced together, so expire and logread must be passed even when only the
// owner changes.
unsigned long zad_alias_ml_modify(char *domain, char *list, char *owner, long type,
                                  char *config, char *mailhost, long expire, long logread)
{
    if (ml_write(nullptr, false, domain, list, owner, type, config, mailhost, expire, logread) !=
        ZAD_OK)
        return ZAD_LDAPERR;
    return pushed(zad_syncho_aliasml_put(zad_push_domain(domain), list));
}

// The modify that goes with zad_alias_ml_add2: the same rule for ld, and no push.
unsigned long zad_alias_ml_modify2(LDAP **ld, char *domain, char *list, char *owner, long type,
                                   char *config, char *mailhost, long expire, long logread)
{
    return ml_write(ld, false, domain, list, owner, type, config, mailhost, expire, logread);
}

// Deletes from the directory first and pushes the removal only after that succeeded.
unsigned long zad_alias_ml_delete(char *domain, char *list)
{
    if (zad_delete_own(alias_dn(domain, list)) != ZAD_OK)
        return ZAD_LDAPERR;
    return pushed(zad_syncho_aliasml_del(zad_push_domain(domain), list));
}

// Neither this nor zad_alias_ml_delete3 pushes. This one reports an absent entry as ZAD_LDAPERR,
// the other as ZAD_NOTFOUND, so callers that accept a missing list need the other.
unsigned long zad_alias_ml_delete2(LDAP **ld, char *domain, char *list)
{
    return zad_delete_on(ld, alias_dn(domain, list), false);
}

unsigned long zad_alias_ml_delete3(LDAP **ld, char *domain, char *list)
{
    return zad_delete_on(ld, alias_dn(domain, list), true);
}

// Reads the directory and not the cache. config must hold 2048 bytes and mailhost 256; both are
// emptied before connecting, so they are valid text on every return.
unsigned long zad_alias_search_mng(char *domain, char *alias, long *type, char *config,
                                   char *mailhost)
{
    *type = 0;
    config[0] = mailhost[0] = '\0';
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    std::vector<std::string> lines;
    bool members = false;
    unsigned long rc = read_one(&c.ld, domain, alias, [&](std::string_view a, berval **v) {
        if (a == "pwkNotice") {
            *type = (long)type_of(zad_bv(v[0]));
        } else if (a == "mailHost") {
            zad_copy(mailhost, 256, zad_bv(v[0]));
        } else if (a == "pwkMember") {
            lines = zad_values_lines(v);
            // An entry without a pwkMember value counts as not found, though type and mailhost may
            // have been filled by then.
            members = true;
        }
    });
    if (rc != ZAD_OK)
        return rc;
    // Targets come back one per line without a closing LF: the values "a" and "b" give "a\nb".
    zad_copy(config, 2048, zad_join(lines));
    return members ? ZAD_OK : ZAD_NOTFOUND;
}

// The results are cleared only once the connection is open; after a failed open they still hold
// what the caller had in them.
unsigned long zad_alias_ml_search_mng(char *domain, char *list, char *owner, long *type,
                                      char *config, char *mailhost, long *expire,
                                      long *logread)
{
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    return ml_search_on(&c.ld, domain, list, owner, type, config, mailhost, expire, logread);
}

// The same read on the caller's connection, which stays open. A null connection returns before the
// results are cleared.
unsigned long zad_alias_ml_search_mng2(LDAP **ld, char *domain, char *list, char *owner,
                                       long *type, char *config, char *mailhost, long *expire,
                                       long *logread)
{
    if (ld == nullptr || *ld == nullptr)
        return ZAD_LDAPERR;
    return ml_search_on(ld, domain, list, owner, type, config, mailhost, expire, logread);
}

u_order_t *zad_alias_search_filter(char *domain, const char *filter, alias_t **first)
{
    // modifyTimestamp is an operational attribute, which a directory returns only when it is asked
    // for by name. The list must end with nullptr.
    static const char *const names[] = {"cn",        "uid",       "mailHost", "pwkNotice",
                                        "pwkMember", "modifyTimestamp", nullptr};
    return search_filter<alias_t>(domain, filter, names, first,
                                  [](alias_t &rec, std::string_view a, berval **v) {
                                      // The other fields are set by search_filter; the targets
                                      // need the whole value list, joined to one text.
                                      if (a == "pwkMember")
                                          zad_copy(rec.config, sizeof rec.config,
                                                   zad_join(zad_values_lines(v)));
                                  });
}

// The size is the step through the record array, so it must match the type the cursor was made
// with: cursors of zad_alias_search_filter belong here, those of zad_alias_first to
// zad_alias_next.
alias_t *zad_alias_next_mng(u_order_t *cursor)
{
    return static_cast<alias_t *>(zad_cursor_next(cursor, sizeof(alias_t)));
}

u_order_t *zad_alias_ml_search_filter(char *domain, const char *filter, alias_ml_t **first)
{
    static const char *const names[] = {"cn",        "uid",        "mailHost",
                                        "pwkOwner",  "pwkNotice",  "pwkExpire",
                                        "pwkMember", "pwkMlLogRead", "modifyTimestamp",
                                        nullptr};
    return search_filter<alias_ml_t>(domain, filter, names, first,
                                     [](alias_ml_t &rec, std::string_view a, berval **v) {
                                         std::string_view val = zad_bv(v[0]);
                                         if (a == "pwkOwner")
                                             zad_copy(rec.owner, sizeof rec.owner, val);
                                         else if (a == "pwkExpire")
                                             rec.expire = zad_atol(val);
                                         else if (a == "pwkMember")
                                             zad_copy(rec.config, sizeof rec.config, val);
                                     });
}

// For cursors of zad_alias_ml_search_filter only, for the same reason of record size.
alias_ml_t *zad_alias_ml_next_mng(u_order_t *cursor)
{
    return static_cast<alias_ml_t *>(zad_cursor_next(cursor, sizeof(alias_ml_t)));
}

// Looks in the cache through the shared handle. No record, an empty one or a name too long for a
// key answers ZAD_NOTFOUND; a failed read or a record short of fields answers ZAD_LDAPERR.
unsigned long zad_alias_ml_search(char *domain, char *list, char *owner, long *type,
                                  char *config, char *mailhost, long *expire)
{
    owner[0] = config[0] = mailhost[0] = '\0';
    *type = *expire = 0;
    char key[512];
    if (!make_key(key, sizeof key, list, domain))
        return ZAD_NOTFOUND;
    char value[cache_value_size];
    int rc = zad_db_search(g_aliasmldb, key, value, sizeof value);
    if (rc < 0)
        return ZAD_LDAPERR;
    if (rc == 0 || value[0] == '\0')
        return ZAD_NOTFOUND;
    // A looked-up value comes without its key, so it has five fields and config is f[0]; the same
    // record in a scan has six, with the key first.
    char *f[5];
    if (!split_fields(value, f, 5))
        return ZAD_LDAPERR;
    for (int i = 0; i < 3; i++)
        str_dequote(f[i]);
    zad_copy(config, 512, f[0]);
    zad_copy(mailhost, 256, f[1]);
    zad_copy(owner, 256, f[2]);
    *type = strtol(f[3], nullptr, 10);
    *expire = strtol(f[4], nullptr, 10);
    return ZAD_OK;
}

// Tries the alias cache first and the list alias cache when that has no record. config must hold
// 2048 bytes, and a read error or a malformed alias record ends the lookup without the second try.
unsigned long zad_alias_search(char *domain, char *alias, long *type, char *config,
                               char *mailhost)
{
    *type = 0;
    config[0] = mailhost[0] = '\0';
    char key[512];
    if (!make_key(key, sizeof key, alias, domain))
        return ZAD_NOTFOUND;
    char value[cache_value_size];
    int rc = zad_db_search(g_aliasdb, key, value, sizeof value);
    if (rc < 0)
        return ZAD_LDAPERR;
    if (rc == 0 || value[0] == '\0') {
        // A list alias answers an alias lookup too.
        char owner[256];
        // owner and expire only satisfy the signature of the second lookup; a caller of the alias
        // lookup does not see them.
        long expire;
        return zad_alias_ml_search(domain, alias, owner, type, config, mailhost, &expire);
    }
    char *f[3];
    if (!split_fields(value, f, 3))
        return ZAD_LDAPERR;
    str_dequote(f[0]);
    str_dequote(f[1]);
    // Comes after dequoting and before the copy, so the caller gets one target per line.
    cr_to_lf(f[0]);
    zad_copy(config, 2048, f[0]);
    zad_copy(mailhost, 256, f[1]);
    *type = strtol(f[2], nullptr, 10);
    return ZAD_OK;
}

// Opens a handle of its own, so a scan does not depend on the shared handle of the lookups. The
// cursor must go to zad_alias_close, also after the scan has ended.
u_order_t *zad_alias_first(char *domain, alias_t **first)
{
    return scan_first<alias_t>("/home/mail/#cache/alias", domain, first, fill_alias);
}

alias_t *zad_alias_next(u_order_t *cursor) { return scan_next<alias_t>(cursor, fill_alias); }

// Same rules as zad_alias_first, on the list alias cache and with the six-field filler.
u_order_t *zad_alias_ml_first(char *domain, alias_ml_t **first)
{
    return scan_first<alias_ml_t>("/home/mail/#cache/aliasml", domain, first, fill_alias_ml);
}

// The filler and record type must be those of zad_alias_ml_first, because the cursor's buffer was
// made with that record's size.
alias_ml_t *zad_alias_ml_next(u_order_t *cursor)
{
    return scan_next<alias_ml_t>(cursor, fill_alias_ml);
}

// Frees the record the cursor handed out as well, so pointers from the first and next calls end
// here.
int zad_alias_close(u_order_t *cursor) { return zad_account_close(cursor); }

int zad_alias_ml_close(u_order_t *cursor) { return zad_account_close(cursor); }

} // extern "C"
