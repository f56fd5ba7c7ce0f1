/*
 * settings_util.h - what the settings families of the library share: the
 * multi-line lists that become one directory value per line, reading and
 * writing one settings entry, and the ordered rule lists below
 * "ou=Smtp Config" (load sorted by management number, read by key, the key
 * that carries a new number).  Private to the library.
 */
#ifndef ZAD_SETTINGS_UTIL_H
#define ZAD_SETTINGS_UTIL_H

#include "zad_internal.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/* ---- line lists ---- */

/* How a list treats the piece after its last newline when it is empty:
 * as an empty line (a value of one newline character) or as it is (an
 * empty value). */
enum class zad_last { newline, as_is };

/* Cuts a multi-line text into values, one per line; an empty line becomes
 * a value of one newline character.  The list attributes compare values
 * byte for byte and slapd refuses an attribute holding two equal values,
 * so a line equal to an earlier one is dropped. */
std::vector<std::string> zad_list_values(std::string_view text, zad_last last);

/* Adds every value of the list to one change of attr. */
void zad_mods_values(zad_mods &mods, int op, const char *attr,
                     const std::vector<std::string> &values);

/* An optional single value: replaced when not empty, removed when empty
 * (a replace without values, which leaves an absent attribute alone). */
void zad_mods_optional(zad_mods &mods, const char *attr, std::string_view value);

/* The text after the last newline. */
std::string_view zad_last_line(std::string_view text);

/* The value a continuation text names: its last line, at most limit
 * characters.  An empty line stands for the value of one newline (an empty
 * list line is stored so), which readers could otherwise never get past. */
std::string zad_continue_key(std::string_view text, size_t limit);

/* Decimal text of a number as the settings store it ("%ld"). */
std::string zad_num(long value);

/* The numbers of the SMTP settings and rules keep the 32-bit form that
 * installations have stored: written as a signed 32-bit decimal text (an
 * unsigned value above 2147483647 as a negative number), read back as an
 * unsigned 32-bit value. */
std::string zad_num32(u_long value);
u_long zad_num32_read(std::string_view text);

/* Appends value and a newline to text when the whole stays within limit
 * characters; false (and text unchanged) when it would not. */
bool zad_append_line(std::string &text, std::string_view value, size_t limit);

/* Turns every comma into a newline (and back). */
std::string zad_commas_to_lines(std::string_view text);

/* ---- stored secrets ---- */

/* A secret in the password family's reversible encoding.  false when the
 * secret cannot be encoded (too long): it is then not stored at all, never
 * in clear.  Decoding gives the empty text for a value that is no valid
 * encoding. */
bool zad_secret_encode(std::string_view plain, std::string &out);
std::string zad_secret_decode(std::string_view encoded);

/* ---- one settings entry ---- */

/* Searches base (subtree, the filter or none) and calls fn(name, values)
 * for every attribute with values of every entry returned.  ZAD_OK when a
 * value was seen, ZAD_NOTFOUND when none, ZAD_LDAPERR when the connection
 * or the search failed. */
template <class Fn>
unsigned long zad_read_entries(const std::string &base, const char *filter, Fn fn)
{
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    zad_result res;
    if (put_search_st(&c.ld, const_cast<char *>(base.c_str()), LDAP_SCOPE_SUBTREE,
                      const_cast<char *>(filter), nullptr, 0, &res.msg) != 0)
        return ZAD_LDAPERR;
    bool any = false;
    for (LDAPMessage *e = ldap_first_entry(c.ld, res.msg); e; e = ldap_next_entry(c.ld, e)) {
        zad_each_attr(c.ld, e, [&](std::string_view a, berval **v) {
            any = true;
            fn(a, v);
        });
    }
    return any ? ZAD_OK : ZAD_NOTFOUND;
}

/* One modification, addition or deletion of dn: ZAD_OK or ZAD_LDAPERR. */
inline unsigned long zad_write_modify(const std::string &dn, zad_mods &mods)
{
    return zad_write_own(false, dn, mods);
}
inline unsigned long zad_write_add(const std::string &dn, zad_mods &mods)
{
    return zad_write_own(true, dn, mods);
}

/* ---- ordered rule lists ---- */

struct zad_rule_kind {
    const char *container;  /* DN template of the container */
    const char *entry;      /* DN template of one rule */
    const char *filter;     /* filter template on the key attribute */
    bool numbered;          /* carries pwkManagementNumber, listed in its order */
};

/* The key a caller passes to modify: the key alone, or the key, a newline
 * and a new management number. */
struct zad_rule_key {
    std::string key;
    std::optional<std::string> number;
};
zad_rule_key zad_rule_key_split(const char *text);

/* The management number of a new rule of the kind: the current time, or
 * one above the largest stored number when the clock has not passed it. */
std::string zad_rule_number_new(const zad_rule_kind &kind);

/* Loads every entry of the kind's container (numbered kinds sorted by
 * management number) and calls fill(rec, name, values) for each
 * attribute.  Every record begins with its key field; records whose key is
 * empty (the container itself) are dropped.  The cursor, or NULL when
 * there is none or on failure. */
using zad_rule_attr_fn = void (*)(void *rec, std::string_view name, berval **values);
u_order_t *zad_rules_load(const zad_rule_kind &kind, size_t recsize, zad_rule_attr_fn fill);

/* The first/next pair of a record type over zad_rules_load. */
template <class T>
u_order_t *zad_rules_first(const zad_rule_kind &kind, zad_rule_attr_fn fill, T **uinfo)
{
    u_order_t *cur = zad_rules_load(kind, sizeof(T), fill);
    if (cur)
        *uinfo = static_cast<T *>(cur->uptr);
    return cur;
}

template <class T>
T *zad_rules_next(u_order_t *cur)
{
    return static_cast<T *>(zad_cursor_next(cur, sizeof(T)));
}

/* Frees a directory cursor and its record array; 0. */
int zad_records_close(u_order_t *cur);

/* Reads the rule whose key attribute equals key, calling fn(name, values)
 * for every attribute; number receives the stored management number. */
template <class Fn>
unsigned long zad_rule_read(const zad_rule_kind &kind, std::string_view key, std::string &number,
                            Fn fn)
{
    number.clear();
    std::string filter = zad_filter(kind.filter, {key});
    return zad_read_entries(zad_dn(kind.container, {}), filter.c_str(),
                            [&](std::string_view a, berval **v) {
                                if (a == "pwkManagementNumber")
                                    number.assign(zad_bv(v[0]));
                                fn(a, v);
                            });
}

/* Writes the key back as stored: key, a newline and the number (the key
 * alone when there is no number), into a buffer of ZAD_RULEKEY_SIZE. */
void zad_rule_key_out(char *out, std::string_view key, const std::string &number);

/* The entry DN of one rule. */
inline std::string zad_rule_dn(const zad_rule_kind &kind, std::string_view key)
{
    return zad_dn(kind.entry, {key});
}

#endif
