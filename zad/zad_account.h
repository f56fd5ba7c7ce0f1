/*
 * zad_account.h - what the account families (domains, users, login,
 * aliases, list texts) share inside the library: multi-line values, the
 * services text and the stored password forms.
 *
 * Multi-line values come in two kinds.  A list of distinct items (received
 * names, storage servers, alias targets) is stored one value per line; the
 * directory refuses two equal values, so a repeated item is dropped.  A
 * free text (a list's help text) keeps every line, repeated and empty ones
 * too, and is stored as one value of LF-terminated lines.  Readers take
 * both forms: a value is a run of lines, each ended by LF, the last one
 * possibly not; so the old one-value-per-line form, where an empty line is
 * a value of a single LF, reads the same.
 */
#ifndef ZAD_ACCOUNT_H
#define ZAD_ACCOUNT_H

#include "zad_internal.h"

#include <string>
#include <string_view>
#include <vector>

/* ---- multi-line values ---- */

/* The lines of a text: cut at every LF, the piece after the last one too. */
std::vector<std::string> zad_lines(std::string_view text);
/* Appends the lines one stored value holds. */
void zad_value_lines(std::string_view value, std::vector<std::string> &lines);
/* Every line of every value of an attribute, in order. */
std::vector<std::string> zad_values_lines(berval **vals);
/* The stored form of a free text: its lines, each ended by LF. */
std::string zad_text_value(const std::vector<std::string> &lines);
/* Adds the lines of text as values of attr with operation op, an empty line
 * as a single LF; skip_empty leaves empty lines out.  An item that repeats
 * one already added, or one of present, is dropped (compared byte for
 * byte, as the directory compares them). */
void zad_mods_items(zad_mods &mods, int op, const char *attr, std::string_view text,
                    bool skip_empty, const std::vector<std::string> &present = {});

/* Adds a single text value; an empty text is left out of an add and
 * clears the attribute in a replace (the directory takes no empty text). */
void zad_mods_text(zad_mods &mods, int op, const char *attr, std::string_view value);

/* Joins lines with LF between them. */
std::string zad_join(const std::vector<std::string> &lines);

/* ---- writes and cursors shared by the families ---- */

/* The same on the caller's connection, which stays open: only a refusal is
 * logged ("ldap_add_s: ..." or "ldap_modify_s: ..."). */
unsigned long zad_write_on(LDAP **ld, bool add, const std::string &dn, zad_mods &mods);
/* Deletes on the caller's connection.  logged: the frame's "DEL" lines and
 * ZAD_NOTFOUND for a missing entry; otherwise only a refusal is logged
 * ("ldap_delete_s: ...") and every refusal is ZAD_LDAPERR. */
unsigned long zad_delete_on(LDAP **ld, const std::string &dn, bool logged);
/* Closes a user or alias cursor of either kind: a directory search's record
 * array, or a cache scan's record with its own cache handle. */
int zad_account_close(u_order_t *cur);
/* A cache-scan cursor: its own handle on the cache file path, the domain,
 * and room for one record of recsize bytes.  NULL when the file cannot be
 * opened. */
u_order_t *zad_scan_cursor(const char *path, const char *domain, size_t recsize);

/* ---- services ---- */

std::string zad_svc_text(unsigned long bits);
unsigned long zad_svc_bits(std::string_view text);

/* ---- password forms ---- */

/* True when a user of this domain (NULL: none) keeps a hash in userPassword. */
bool zad_pw_hashed(const char *domain);
/* The attribute that holds the password of a user of this domain. */
const char *zad_pw_attr(const char *domain);
/* The stored form of a new password for a user of this domain; false when
 * it cannot be made or would not come back whole into a caller's field. */
bool zad_pw_store(const char *domain, std::string_view plain, std::string &value);
/* The password as read back: userPassword as stored, pwkPasswd decoded;
 * false when a pwkPasswd value does not decode. */
bool zad_pw_read(std::string_view attr, std::string_view value, std::string &out);
/* Checks a password against a stored value of attr by the value's own form:
 * a {CRYPT} or {MD5} text as a hash, anything else as clear text; a
 * pwkPasswd value decoded and compared exactly. */
bool zad_pw_check(std::string_view attr, std::string_view value, const char *plain);

/* The domain a changed account is pushed to the component servers under:
 * the default domain when the caller gave none. */
inline char *zad_push_domain(char *domain) { return domain ? domain : pdomain; }

#endif
