/*
 * ldapconf.cpp - a domain's link to an external LDAP directory
 * ("uid=<domain>, ou=Ldap Config"): server, port, TLS switch, bind DN,
 * bind password (stored in the library's reversible encoding, never in
 * clear) and the base DN of the external users.
 *
 * Edited by the console; read by the external directory import.
 */
#include "settings_util.h"

#include <cstring>

namespace {

const char entry_dn[] = "uid=%s, ou=Ldap Config, %s";
constexpr size_t out_size = 256;

std::string text(const char *s) { return s ? s : ""; }

/* The attributes that add and modify both write, in their order. */
void link_values(zad_mods &mods, int op, const std::string &domain, const char *ip, int port,
                 const char *binddn, const std::string &encoded_pw, int ssl, const char *p_dn)
{
    auto put = [&](const char *attr, const std::string &v) {
        if (op == LDAP_MOD_ADD) {
            if (!v.empty())
                mods.add(op, attr, v);
        } else {
            zad_mods_optional(mods, attr, v);
        }
    };
    put("pwkDomain", domain);
    put("pwkLdapIp", text(ip));
    put("pwkLdapPort", std::to_string(port));
    put("pwkLdapSsl", std::to_string(ssl));
    put("pwkLdapBinddn", text(binddn));
    if (!encoded_pw.empty())
        put("pwkLdapBindpw", encoded_pw);
    put("pwkLdapBasedn", text(p_dn));
}

/* false when a password is given and cannot be stored encoded */
bool encode_pw(const char *bindpw, std::string &out)
{
    out.clear();
    return text(bindpw).empty() || zad_secret_encode(bindpw, out);
}

} // namespace

extern "C" {

int zad_ldapconf_add(char *domain, char *ip, int port, char *binddn, char *bindpw, int ssl,
                     char *p_dn)
{
    std::string d = text(domain), pw;
    if (!encode_pw(bindpw, pw))
        return (int)ZAD_LDAPERR;
    zad_mods mods;
    mods.add(LDAP_MOD_ADD, "objectClass", "uidobject");
    mods.add(LDAP_MOD_ADD, "objectClass", "organizationalRole");
    mods.add(LDAP_MOD_ADD, "objectClass", "postwickServerLdapConfig");
    mods.add(LDAP_MOD_ADD, "uid", d);
    mods.add(LDAP_MOD_ADD, "cn", d);
    link_values(mods, LDAP_MOD_ADD, d, ip, port, binddn, pw, ssl, p_dn);
    return (int)zad_write_add(zad_dn(entry_dn, {d}), mods);
}

int zad_ldapconf_modify(char *domain, char *ip, int port, char *binddn, char *bindpw, int ssl,
                        char *p_dn)
{
    std::string d = text(domain), pw;
    if (!encode_pw(bindpw, pw))
        return (int)ZAD_LDAPERR;
    zad_mods mods;
    // An empty password keeps the stored one.
    link_values(mods, LDAP_MOD_REPLACE, d, ip, port, binddn, pw, ssl, p_dn);
    return (int)zad_write_modify(zad_dn(entry_dn, {d}), mods);
}

int zad_ldapconf_delete(char *domain)
{
    return (int)zad_write_delete(zad_dn(entry_dn, {text(domain)}));
}

int zad_ldapconf_search(char *domain, char *ip, int *port, char *binddn, char *bindpw, int *ssl,
                        char *dn)
{
    ip[0] = binddn[0] = bindpw[0] = dn[0] = '\0';
    unsigned long rc = zad_read_entries(
        zad_dn(entry_dn, {text(domain)}), nullptr, [&](std::string_view a, berval **v) {
            std::string_view x = zad_bv(v[0]);
            if (a == "pwkLdapIp")
                zad_copy(ip, out_size, x);
            else if (a == "pwkLdapPort")
                *port = (int)zad_atol(x);
            else if (a == "pwkLdapSsl")
                *ssl = (int)zad_atol(x);
            else if (a == "pwkLdapBinddn")
                zad_copy(binddn, out_size, x);
            else if (a == "pwkLdapBindpw")
                zad_copy(bindpw, out_size, zad_secret_decode(x));
            else if (a == "pwkLdapBasedn")
                zad_copy(dn, out_size, x);
        });
    if (rc == ZAD_LDAPERR)
        return (int)rc;
    return ip[0] != '\0' ? (int)ZAD_OK : (int)ZAD_NOTFOUND;
}

} // extern "C"
