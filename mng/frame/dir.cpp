/*
 * dir.cpp - what console programs read from the directory over connections
 * of their own (the settings zad_conf_init loaded: the URI, then host and
 * port when the simple bind over the URI fails): the storage servers of a
 * domain and the users of one authority; and the user-name rule every
 * program that makes users applies.
 */
#include "mgframe.h"

#include "dirlink.h"
#include "zad_escape.h"

#include <cstring>

namespace {

struct conn {
    LDAP *ld = nullptr;
    conn() = default;
    conn(const conn &) = delete;
    conn &operator=(const conn &) = delete;
    ~conn()
    {
        if (ld)
            ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
    bool bind_to(const std::string &uri)
    {
        if (ld) {
            ldap_unbind_ext_s(ld, nullptr, nullptr);
            ld = nullptr;
        }
        if (uri.empty() || ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS)
            return false;
        int v3 = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
        berval cred{(ber_len_t)strlen(bind_pw), bind_pw};
        return ldap_sasl_bind_s(ld, bind_dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) ==
               LDAP_SUCCESS;
    }
    bool open()
    {
        if (bind_to(init_uri))
            return true;
        return init_host[0] && bind_to("ldap://" + std::string(init_host) + ":" +
                                       std::to_string(init_port));
    }
};

struct result {
    LDAPMessage *msg = nullptr;
    ~result()
    {
        if (msg)
            ldap_msgfree(msg);
    }
};

/* Every value of attr in the entries of one search, in directory order. */
bool values(const std::string &base, int scope, const char *filter, const char *attr,
            std::vector<std::string> &out)
{
    out.clear();
    conn c;
    if (!c.open())
        return false;
    char *attrs[] = {const_cast<char *>(attr), nullptr};
    result r;
    int rc = ldap_search_ext_s(c.ld, base.c_str(), scope, filter, attrs, 0, nullptr, nullptr,
                               nullptr, 0, &r.msg);
    if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT)
        return false;
    for (LDAPMessage *e = ldap_first_entry(c.ld, r.msg); e; e = ldap_next_entry(c.ld, e)) {
        berval **v = ldap_get_values_len(c.ld, e, attr);
        for (int i = 0; v && v[i]; i++)
            out.emplace_back(v[i]->bv_val, v[i]->bv_len);
        if (v)
            ldap_value_free_len(v);
    }
    return true;
}

} // namespace

bool mg_domain_stsvrs(const std::string &domain, std::vector<std::string> &out)
{
    std::string base = "cn=" + zad_dn_escape(domain) + ", ou=domainconfig, " + base_dn;
    return values(base, LDAP_SCOPE_SUBTREE, "(objectClass=*)", "pwkStsvr", out);
}

bool mg_users_of_authority(const std::string &domain, int authority, std::vector<std::string> &out)
{
    std::string base = "ou=People, ou=" + zad_dn_escape(domain) + ", " + base_dn;
    std::string filter = "(pwkAuthority=" + std::to_string(authority) + ")";
    return values(base, LDAP_SCOPE_ONELEVEL, filter.c_str(), "uid", out);
}

int mg_user_name_rule(std::string_view name)
{
    if (name.empty())
        return 2;
    auto edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
    if (edge(name.front()) || edge(name.back()))
        return 1;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              edge(c)))
            return 2;
    return 0;
}

bool mg_all_stsvrs(std::vector<std::string> &out)
{
    std::string base = std::string("ou=Stsvr Config, ") + base_dn;
    return values(base, LDAP_SCOPE_SUBTREE, "(objectClass=postwickServerStsvrConfig)", "cn", out);
}
