/*
 * serverconf.cpp - the system mail settings entry "ou=Server Mail Config":
 * password form, default mailbox quota and default expiry.
 */
#include "zad_internal.h"

#include <cstring>

namespace {

// The index is the code that callers pass and receive, so 2 stands for "crypt" in both directions.
// The order must stay as it is, and the loop bound in digest_code must follow the length.
const char *const digest_words[] = {"digest", "plain", "crypt", "md5"};

long digest_code(std::string_view word)
{
    for (long i = 0; i < 4; i++) {
        if (word == digest_words[i])
            return i;
    }
    return 0;
}

} // namespace

extern "C" {

// The outputs are zeroed first, so a missing attribute or a failed call reads as 0. ZAD_NOTFOUND
// means that none of the three attributes was seen, even if the entry itself exists.
unsigned long zad_serverconf_search(long *digest, long *quota, long *expire)
{
    *digest = *quota = *expire = 0;
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    std::string base = zad_dn("ou=Server Mail Config, %s", {});
    zad_result res;
    if (put_search_st(&c.ld, base.data(), LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, &res.msg) != 0)
        return ZAD_LDAPERR;
    bool any = false;
    // The subtree scope can return entries below the base too; a later value overwrites an earlier
    // one.
    for (LDAPMessage *e = ldap_first_entry(c.ld, res.msg); e; e = ldap_next_entry(c.ld, e)) {
        zad_each_attr(c.ld, e, [&](std::string_view a, berval **v) {
            if (a == "pwkDigestConfirm")
                *digest = digest_code(zad_bv(v[0]));
            else if (a == "pwkSystemMailQuota")
                *quota = zad_atol(zad_bv(v[0]));
            else if (a == "pwkSystemMailExpire")
                *expire = zad_atol(zad_bv(v[0]));
            else
                return;
            // Reached only for a known attribute, because the return above leaves just the lambda.
            any = true;
        });
    }
    return any ? ZAD_OK : ZAD_NOTFOUND;
}

unsigned long zad_serverconf_modify(long digest, long quota, long expire)
{
    // All three settings are replaced together, so a caller changing one must pass the current
    // values of the others. A digest of 3 is written as "md5"; -1 or 7 falls back to "digest".
    zad_mods mods;
    const char *word = digest >= 1 && digest <= 3 ? digest_words[digest] : digest_words[0];
    mods.add(LDAP_MOD_REPLACE, "pwkDigestConfirm", word);
    mods.add(LDAP_MOD_REPLACE, "pwkSystemMailQuota", std::to_string(quota));
    mods.add(LDAP_MOD_REPLACE, "pwkSystemMailExpire", std::to_string(expire));
    return zad_write_own(false, zad_dn("ou=Server Mail Config, %s", {}), mods);
}

// Answers from system_digest without reading the directory, so it has no failure result.
unsigned long zad_serverconf_search_auth(long *digest)
{
    *digest = system_digest;
    return ZAD_OK;
}

} // extern "C"
