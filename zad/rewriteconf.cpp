/*
 * rewriteconf.cpp - address rewrite rules ("ou=Rewrite Config, ou=Smtp
 * Config"), listed in the order of their management numbers.
 *
 * Loaded by the SMTP daemons at start-up; edited and moved by the
 * console's rewrite page.
 */
#include "settings_util.h"

namespace {

// The pattern is the key, in the entry name as well as in the filter. The true marks a family with
// management numbers, which is why add, search and modify below deal with a number and the
// resolver definitions do not.
const zad_rule_kind kind = {
    "ou=Rewrite Config, ou=Smtp Config, %s",
    "cn=%s, ou=Rewrite Config, ou=Smtp Config, %s",
    "(pwkPattern=%s)",
    true,
};

/* Words of a field: index i is the code i; a word that is none of them
 * reads as 0, a code that has none is written as "none". */
const char *const case_words[] = {"upper", "lower"};
// Code 0 has no word of its own. It is written as "none", which matches no entry when read and so
// comes back as 0; code 2 goes out as "envelope" and returns as 2. The positions are the codes
// callers use, so reordering the words would change the meaning of stored rules.
const char *const target_words[] = {nullptr, "header", "envelope", "both"};
const char *const type_words[] = {nullptr, "send", "recv", "both"};

template <size_t N>
u_long word_code(const char *const (&words)[N], std::string_view w)
{
    // The null test must come first, as a string_view cannot be compared with a null pointer. The
    // match is exact, so "Both" reads as 0; for the case table 0 also means "upper".
    for (size_t i = 0; i < N; i++) {
        if (words[i] && w == words[i])
            return i;
    }
    return 0;
}

template <size_t N>
const char *code_word(const char *const (&words)[N], u_long code)
{
    // The range test guards the table access: code 4 gives "none", and so does a negative number
    // converted to u_long, which becomes very large.
    return code < N && words[code] ? words[code] : "none";
}

/* upper for 0 and for any code but 1: the console passes only 0 and 1 */
const char *case_word(u_long c) { return c == 1 ? "lower" : "upper"; }

// Uses the first value of an attribute only. A field whose attribute is absent keeps what the
// record already held, so a reader should start from a zeroed record, as the search below does.
void fill(void *p, std::string_view a, berval **v)
{
    auto *r = static_cast<smtp_rewriteconf_t *>(p);
    std::string_view x = zad_bv(v[0]);
    if (a == "pwkPattern")
        zad_copy(r->pattern, sizeof r->pattern, x);
    else if (a == "pwkCase")
        r->ccase = word_code(case_words, x);
    else if (a == "pwkMap")
        zad_copy(r->map, sizeof r->map, x);
    else if (a == "pwkRewritTarget")
        r->target = word_code(target_words, x);
    else if (a == "pwkRewritType")
        r->type = word_code(type_words, x);
}


std::string text(const char *s) { return s ? s : ""; }

} // namespace

extern "C" {

u_order_t *zad_smtp_rewriteconf_first(smtp_rewriteconf_t **uinfo)
{
    return zad_rules_first(kind, fill, uinfo);
}

smtp_rewriteconf_t *zad_smtp_rewriteconf_next(u_order_t *uorder)
{
    return zad_rules_next<smtp_rewriteconf_t>(uorder);
}

int zad_smtp_rewriteconf_close(u_order_t *uorder) { return zad_records_close(uorder); }

// pattern may carry a management number; only the key part is used for the lookup. On success it
// is rewritten from the stored pattern and number, on failure it stays as passed. The other
// outputs are set in both cases, and map needs room for the whole map field of the record.
unsigned long zad_smtp_rewriteconf_search(char *pattern, u_long *ccase, char *map,
                                          u_long *target, u_long *type)
{
    smtp_rewriteconf_t r{};
    std::string number;
    unsigned long rc = zad_rule_read(kind, zad_rule_key_split(pattern).key, number,
                                     [&](std::string_view a, berval **v) { fill(&r, a, v); });
    *ccase = r.ccase;
    zad_copy(map, sizeof r.map, r.map);
    *target = r.target;
    *type = r.type;
    if (rc == ZAD_OK)
        zad_rule_key_out(pattern, r.pattern, number);
    return rc;
}

unsigned long zad_smtp_rewriteconf_add(char *pattern, u_long ccase, char *map, u_long target,
                                       u_long type)
{
    // The pattern is taken whole as the key, and the number comes from zad_rule_number_new rather
    // than from the caller.
    std::string p = text(pattern);
    zad_mods mods;
    mods.add(LDAP_MOD_ADD, "objectClass", "organizationalRole");
    mods.add(LDAP_MOD_ADD, "objectClass", "postwickServerSmtpRewriteConfig");
    mods.add(LDAP_MOD_ADD, "cn", p);
    mods.add(LDAP_MOD_ADD, "pwkManagementNumber", zad_rule_number_new(kind));
    mods.add(LDAP_MOD_ADD, "pwkPattern", p);
    mods.add(LDAP_MOD_ADD, "pwkCase", case_word(ccase));
    if (!text(map).empty())
        mods.add(LDAP_MOD_ADD, "pwkMap", map);
    mods.add(LDAP_MOD_ADD, "pwkRewritTarget", code_word(target_words, target));
    mods.add(LDAP_MOD_ADD, "pwkRewritType", code_word(type_words, type));
    return zad_write_add(zad_rule_dn(kind, p), mods);
}

unsigned long zad_smtp_rewriteconf_modify(char *pattern, u_long ccase, char *map, u_long target,
                                          u_long type)
{
    // A number given with the pattern replaces the stored one and so moves the rule in the
    // listing; without one the rule keeps its place.
    zad_rule_key k = zad_rule_key_split(pattern);
    zad_mods mods;
    // The same key forms the entry name, so this replace keeps the naming value; LDAP refuses a
    // modify that would remove it.
    mods.add(LDAP_MOD_REPLACE, "cn", k.key);
    if (k.number)
        mods.add(LDAP_MOD_REPLACE, "pwkManagementNumber", *k.number);
    mods.add(LDAP_MOD_REPLACE, "pwkPattern", k.key);
    mods.add(LDAP_MOD_REPLACE, "pwkCase", case_word(ccase));
    zad_mods_optional(mods, "pwkMap", text(map));
    mods.add(LDAP_MOD_REPLACE, "pwkRewritTarget", code_word(target_words, target));
    mods.add(LDAP_MOD_REPLACE, "pwkRewritType", code_word(type_words, type));
    return zad_write_modify(zad_rule_dn(kind, k.key), mods);
}

unsigned long zad_smtp_rewriteconf_delete(char *pattern)
{
    return zad_delete_own(zad_rule_dn(kind, text(pattern)));
}

} // extern "C"
