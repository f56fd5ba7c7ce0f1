/*
 * resolverconf.cpp - name-resolution definitions ("ou=Resolver Config,
 * ou=Smtp Config"): the name servers, hosts file and fallback MX host that
 * a "dns" delivery rule names.  Listed in the directory's order.
 *
 * Loaded by the deliverer at start-up; edited by the console.
 */
#include "settings_util.h"

namespace {

// Each function below goes through this one description, so the entry name and the lookup filter
// stay in step. The type is the key: "local" names the entry "cn=local, ou=Resolver Config, ...".
// The false marks a family without management numbers; the rewrite rules set true there.
const zad_rule_kind kind = {
    "ou=Resolver Config, ou=Smtp Config, %s",
    "cn=%s, ou=Resolver Config, ou=Smtp Config, %s",
    "(pwkNettype=%s)",
    false,
};

constexpr size_t dns_limit = 511;

// Takes one attribute with its null-terminated value list; names not listed here are ignored. p
// must point to an smtp_resolverconf_t whose dns is already a terminated string, since the pwkDns
// branch reads it before writing. If a single-valued field has several values, the last one stays.
void fill(void *p, std::string_view a, berval **v)
{
    auto *r = static_cast<smtp_resolverconf_t *>(p);
    for (size_t i = 0; v[i]; i++) {
        std::string_view x = zad_bv(v[i]);
        if (a == "pwkNettype") {
            zad_copy(r->type, sizeof r->type, x);
        } else if (a == "pwkDns") {
            // Servers gather over the values. When zad_append_line reports failure the field keeps
            // the servers gathered so far, and the loop goes on with the next value.
            std::string dns = r->dns;
            if (zad_append_line(dns, x, dns_limit))
                zad_copy(r->dns, sizeof r->dns, dns);
        } else if (a == "pwkHosts") {
            zad_copy(r->hosts, sizeof r->hosts, x);
        } else if (a == "pwkFallbackHost") {
            zad_copy(r->fallbackhost, sizeof r->fallbackhost, x);
        }
    }
}


// Building a std::string from a null pointer is undefined, so null arguments become empty text
// here.
std::string text(const char *s) { return s ? s : ""; }

} // namespace

extern "C" {

u_order_t *zad_smtp_resolverconf_first(smtp_resolverconf_t **uinfo)
{
    return zad_rules_first(kind, fill, uinfo);
}

smtp_resolverconf_t *zad_smtp_resolverconf_next(u_order_t *uorder)
{
    return zad_rules_next<smtp_resolverconf_t>(uorder);
}

int zad_smtp_resolverconf_close(u_order_t *uorder) { return zad_records_close(uorder); }

// type is both input and output, and is rewritten only on success, so a failed lookup leaves the
// caller's key intact. The other three buffers are written whatever the result, and must be as
// large as the fields of smtp_resolverconf_t.
unsigned long zad_smtp_resolverconf_search(char *type, char *dns, char *hosts, char *fallbackhost)
{
    smtp_resolverconf_t r{};
    std::string number;
    unsigned long rc = zad_rule_read(kind, text(type), number,
                                     [&](std::string_view a, berval **v) { fill(&r, a, v); });
    // Drops the separator after the last server, so "a\nb\n" is returned as "a\nb". The test is
    // needed because pop_back on an empty string is undefined.
    std::string d = r.dns;
    if (!d.empty())
        d.pop_back();
    zad_copy(dns, sizeof r.dns, d);
    zad_copy(hosts, sizeof r.hosts, r.hosts);
    zad_copy(fallbackhost, sizeof r.fallbackhost, r.fallbackhost);
    if (rc == ZAD_OK)
        zad_copy(type, sizeof r.type, r.type);
    return rc;
}

unsigned long zad_smtp_resolverconf_add(char *type, char *dns, char *hosts, char *fallbackhost)
{
    // The type is stored as both cn and pwkNettype: the first matches the entry name, the second
    // is what the filter of kind looks for.
    std::string t = text(type);
    zad_mods mods;
    mods.add(LDAP_MOD_ADD, "objectClass", "organizationalRole");
    mods.add(LDAP_MOD_ADD, "objectClass", "postwickServerSmtpResolverConfig");
    mods.add(LDAP_MOD_ADD, "cn", t);
    mods.add(LDAP_MOD_ADD, "pwkNettype", t);
    zad_mods_values(mods, LDAP_MOD_ADD, "pwkDns", zad_list_values(text(dns), zad_last::newline));
    if (!text(hosts).empty())
        mods.add(LDAP_MOD_ADD, "pwkHosts", hosts);
    if (!text(fallbackhost).empty())
        mods.add(LDAP_MOD_ADD, "pwkFallbackHost", fallbackhost);
    return zad_write_add(zad_rule_dn(kind, t), mods);
}

unsigned long zad_smtp_resolverconf_modify(char *type, char *dns, char *hosts, char *fallbackhost)
{
    // The type also picks the entry to change, so this call cannot rename a definition.
    std::string t = text(type);
    zad_mods mods;
    mods.add(LDAP_MOD_REPLACE, "pwkNettype", t);
    zad_mods_values(mods, LDAP_MOD_REPLACE, "pwkDns",
                    zad_list_values(text(dns), zad_last::as_is));
    zad_mods_optional(mods, "pwkHosts", text(hosts));
    zad_mods_optional(mods, "pwkFallbackHost", text(fallbackhost));
    return zad_write_modify(zad_rule_dn(kind, t), mods);
}

unsigned long zad_smtp_resolverconf_delete(char *type)
{
    return zad_write_delete(zad_rule_dn(kind, text(type)));
}

} // extern "C"
