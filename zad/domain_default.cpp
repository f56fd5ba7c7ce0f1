/*
 * domain_default.cpp - the default mail domain: the domain whose settings
 * entry below ou=domainconfig carries status bit 1.  zad_conf_init uses the
 * runtime form, the console the _mng form.
 */
#include "zad_internal.h"

namespace {

/* Runs one search of domain settings entries and calls pick(name, status)
 * for each entry in the server's order; pick returns true to stop. */
template <class Pick>
unsigned long scan_domains(const char *filter, Pick pick)
{
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    std::string base = zad_dn("ou=domainconfig, %s", {});
    char attr_domain[] = "pwkDomain", attr_status[] = "pwkDefaultDomainStatus";
    char *attrs[] = {attr_domain, attr_status, nullptr};
    zad_result res;
    if (put_search_st(&c.ld, base.data(), LDAP_SCOPE_SUBTREE, const_cast<char *>(filter), attrs, 0,
                      &res.msg) != 0)
        return ZAD_LDAPERR;
    for (LDAPMessage *e = ldap_first_entry(c.ld, res.msg); e; e = ldap_next_entry(c.ld, e)) {
        std::string name;
        long status = 0;
        zad_each_attr(c.ld, e, [&](std::string_view a, berval **v) {
            if (a == "pwkDomain")
                name.assign(zad_bv(v[0]));
            else if (a == "pwkDefaultDomainStatus")
                status = zad_atol(zad_bv(v[0]));
        });
        if (pick(name, status))
            break;
    }
    return ZAD_OK;
}

} // namespace

extern "C" unsigned long zad_domain_search_default(char *domain)
{
    domain[0] = '\0';
    bool found = false;
    unsigned long rc = scan_domains(
        "(&(objectClass=postwickServerDomain)(pwkDefaultDomainStatus=1))",
        [&](const std::string &name, long) {
            zad_copy(domain, 256, name);   // the last entry returned wins
            found = true;
            return false;
        });
    if (rc != ZAD_OK)
        return rc;
    return found ? ZAD_OK : ZAD_NOTFOUND;
}

extern "C" unsigned long zad_domain_search_default_mng(char *domain)
{
    domain[0] = '\0';
    bool found = false;
    unsigned long rc = scan_domains("(objectClass=postwickServerDomain)",
                                    [&](const std::string &name, long status) {
                                        if (!(status & 1))
                                            return false;
                                        zad_copy(domain, 256, name);
                                        found = true;
                                        return true;
                                    });
    if (rc != ZAD_OK)
        return rc;
    return found ? ZAD_OK : ZAD_NOTFOUND;
}
