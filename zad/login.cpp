/*
 * login.cpp - the console's administrator login (zad_mng_login): a domain
 * administrator is a user of the domain with pwkAuthority 1, the system
 * administrator an entry directly under "ou=People, <base>" with
 * pwkAuthority 2.
 *
 * Called by the administration web server.  Reads the directory only; the
 * password is never logged, and the answer never tells which check failed.
 */
#include "zad_account.h"

extern "C" int zad_mng_login(char *username, char *domain, char *password)
{
    zad_conn c;
    if (!c.open())
        return (int)ZAD_LDAPERR;
    if (username == nullptr || password == nullptr)
        return -1;
    std::string base, filter;
    if (domain) {
        base = zad_dn("uid=%s, ou=People, ou=%s, %s", {username, domain});
        filter = zad_filter("(mail=%s@%s)", {username, domain});
    } else {
        base = zad_dn("uid=%s, ou=People, %s", {username});
        filter = "(objectClass=*)";
    }
    zad_result res;
    if (put_search_st(&c.ld, base.data(), LDAP_SCOPE_SUBTREE, filter.data(), nullptr, 0,
                      &res.msg) != 0)
        return -1;
    // Each stored password is checked by its own form: a hash as a hash, so
    // that the stored hash text typed as the password does not let anyone in.
    bool password_ok = false, authority_ok = false;
    const char *authority = domain ? "1" : "2";
    for (LDAPMessage *e = ldap_first_entry(c.ld, res.msg); e; e = ldap_next_entry(c.ld, e)) {
        zad_each_attr(c.ld, e, [&](std::string_view a, berval **v) {
            for (size_t i = 0; v[i]; i++) {
                std::string_view val = zad_bv(v[i]);
                if (a == "pwkPasswd" || (domain && a == "userPassword"))
                    password_ok = password_ok || zad_pw_check(a, val, password);
                else if (a == "pwkAuthority")
                    authority_ok = authority_ok || val == authority;
            }
        });
    }
    return password_ok && authority_ok ? 0 : -1;
}
