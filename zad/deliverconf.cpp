/*
 * deliverconf.cpp - delivery rules ("ou=Deliver Config, ou=Smtp Config"):
 * where mail for a destination pattern goes, listed in the order of their
 * management numbers.  The relay's AUTH password is stored in the
 * library's reversible encoding and held decoded in the record.
 *
 * Loaded by the SMTP daemons at start-up; edited and moved by the
 * console's delivery-rule page.
 */
#include "settings_util.h"

#include <cstring>

namespace {

// Translates delivery rules between directory entries and smtp_deliverconf_t records. Listing and
// search both pass attributes through fill, while add and modify build a modification list of the
// same attributes and write it to the DN formed from this table and the pattern. The pattern is
// stored twice, as cn and as pwkPattern. Search and modify first split a management number off the
// key they are given; add and delete use the pattern as it stands.
const zad_rule_kind kind = {
    "ou=Deliver Config, ou=Smtp Config, %s",
    "cn=%s, ou=Deliver Config, ou=Smtp Config, %s",
    "(pwkPattern=%s)",
    true,
};

// Any word other than "dns" reads as 0, and any code other than 1 is written as "static", so a
// type of 7 would come back as 0.
u_long type_code(std::string_view w) { return w == "dns" ? 1 : 0; }
const char *type_word(u_long t) { return t == 1 ? "dns" : "static"; }
u_long ssl_code(std::string_view w) { return w == "on" ? 1 : 0; }
const char *ssl_word(u_long s) { return s == 1 ? "on" : "off"; }

// Called with one attribute at a time; a name missing from the chain leaves the record unchanged.
void fill(void *p, std::string_view a, berval **v)
{
    auto *r = static_cast<smtp_deliverconf_t *>(p);
    // Only the first value is used, so v must hold at least one.
    std::string_view x = zad_bv(v[0]);
    if (a == "pwkPattern")
        zad_copy(r->pattern, sizeof r->pattern, x);
    else if (a == "pwkType")
        r->type = type_code(x);
    else if (a == "pwkHost")
        zad_copy(r->host, sizeof r->host, x);
    else if (a == "pwkPort")
        r->port = zad_num32_read(x);
    else if (a == "pwkRes")
        zad_copy(r->res, sizeof r->res, x);
    else if (a == "pwkFlag")
        r->flag = zad_num32_read(x);
    else if (a == "pwkAuth")
        zad_copy(r->auth, sizeof r->auth, x);
    else if (a == "pwkUser")
        zad_copy(r->user, sizeof r->user, x);
    else if (a == "pwkPasswd")
        zad_copy(r->passwd, sizeof r->passwd, zad_secret_decode(x));
    else if (a == "pwkSsl")
        r->ssl = ssl_code(x);
}


// Turns a null argument into an empty string, so the writers below treat null and "" alike.
std::string text(const char *s) { return s ? s : ""; }

} // namespace

extern "C" {

u_order_t *zad_smtp_deliverconf_first(smtp_deliverconf_t **uinfo)
{
    return zad_rules_first(kind, fill, uinfo);
}

smtp_deliverconf_t *zad_smtp_deliverconf_next(u_order_t *uorder)
{
    return zad_rules_next<smtp_deliverconf_t>(uorder);
}

int zad_smtp_deliverconf_close(u_order_t *uorder) { return zad_records_close(uorder); }

unsigned long zad_smtp_deliverconf_search(char *pattern, u_long *type, char *host, u_long *port,
                                          char *reso, u_long *flag, char *auth, char *user,
                                          char *passwd, u_long *ssl)
{
    // Zeroed first, so an attribute the entry lacks comes out as 0 or an empty string.
    smtp_deliverconf_t r{};
    std::string number;
    unsigned long rc = zad_rule_read(kind, zad_rule_key_split(pattern).key, number,
                                     [&](std::string_view a, berval **v) { fill(&r, a, v); });
    *type = r.type;
    // The caller's buffers arrive without lengths; each must be at least as large as the record
    // field whose size bounds the copy.
    zad_copy(host, sizeof r.host, r.host);
    *port = r.port;
    zad_copy(reso, sizeof r.res, r.res);
    *flag = r.flag;
    zad_copy(auth, sizeof r.auth, r.auth);
    zad_copy(user, sizeof r.user, r.user);
    zad_copy(passwd, sizeof r.passwd, r.passwd);
    *ssl = r.ssl;
    // The pattern is both input and output. It is rewritten only on success, whereas the other
    // outputs are set whatever the result.
    if (rc == ZAD_OK)
        zad_rule_key_out(pattern, r.pattern, number);
    // A plain memset on a local about to go out of scope could be optimised away, leaving the
    // decoded password on the stack. The caller's copy remains.
    explicit_bzero(r.passwd, sizeof r.passwd);
    return rc;
}

unsigned long zad_smtp_deliverconf_add(char *pattern, u_long type, char *host, u_long port,
                                       char *res, u_long flag, char *auth, char *user,
                                       char *passwd, u_long ssl)
{
    std::string p = text(pattern);
    zad_mods mods;
    mods.add(LDAP_MOD_ADD, "objectClass", "organizationalRole");
    mods.add(LDAP_MOD_ADD, "objectClass", "postwickServerSmtpDeliverConfig");
    mods.add(LDAP_MOD_ADD, "cn", p);
    mods.add(LDAP_MOD_ADD, "pwkManagementNumber", zad_rule_number_new(kind));
    mods.add(LDAP_MOD_ADD, "pwkPattern", p);
    mods.add(LDAP_MOD_ADD, "pwkType", type_word(type));
    // Empty optional settings are left out of the new entry, and a port of 0 counts as unset;
    // search then reports them as "" and 0.
    if (!text(host).empty())
        mods.add(LDAP_MOD_ADD, "pwkHost", host);
    if (port != 0)
        mods.add(LDAP_MOD_ADD, "pwkPort", zad_num32(port));
    mods.add(LDAP_MOD_ADD, "pwkRes", text(res));
    mods.add(LDAP_MOD_ADD, "pwkFlag", zad_num32(flag));
    if (!text(auth).empty())
        mods.add(LDAP_MOD_ADD, "pwkAuth", auth);
    if (!text(user).empty())
        mods.add(LDAP_MOD_ADD, "pwkUser", user);
    if (!text(passwd).empty()) {
        std::string enc;
        // Failing here returns before the write, so no rule is created without its password.
        if (!zad_secret_encode(passwd, enc))
            return ZAD_LDAPERR;
        mods.add(LDAP_MOD_ADD, "pwkPasswd", enc);
    }
    mods.add(LDAP_MOD_ADD, "pwkSsl", ssl_word(ssl));
    return zad_write_add(zad_rule_dn(kind, p), mods);
}

unsigned long zad_smtp_deliverconf_modify(char *pattern, u_long type, char *host, u_long port,
                                          char *reso, u_long flag, char *auth, char *user,
                                          char *passwd, u_long ssl)
{
    zad_rule_key k = zad_rule_key_split(pattern);
    std::string enc;
    // Encoded before the list is built; with no password given, enc stays empty and is passed on
    // that way below.
    if (!text(passwd).empty() && !zad_secret_encode(passwd, enc))
        return ZAD_LDAPERR;
    zad_mods mods;
    mods.add(LDAP_MOD_REPLACE, "cn", k.key);
    // Without a number in the key this attribute is not in the list, so the rule keeps its place
    // in the order.
    if (k.number)
        mods.add(LDAP_MOD_REPLACE, "pwkManagementNumber", *k.number);
    mods.add(LDAP_MOD_REPLACE, "pwkPattern", k.key);
    mods.add(LDAP_MOD_REPLACE, "pwkType", type_word(type));
    zad_mods_optional(mods, "pwkHost", text(host));
    // Port 0 is passed as empty text rather than "0", matching add, where 0 means no port.
    zad_mods_optional(mods, "pwkPort", port != 0 ? zad_num32(port) : "");
    zad_mods_optional(mods, "pwkAuth", text(auth));
    zad_mods_optional(mods, "pwkUser", text(user));
    zad_mods_optional(mods, "pwkPasswd", enc);
    mods.add(LDAP_MOD_REPLACE, "pwkRes", text(reso));
    mods.add(LDAP_MOD_REPLACE, "pwkFlag", zad_num32(flag));
    mods.add(LDAP_MOD_REPLACE, "pwkSsl", ssl_word(ssl));
    // The DN comes from the same key that was written to cn and pwkPattern, so this call changes a
    // rule's settings but cannot rename its pattern.
    return zad_write_modify(zad_rule_dn(kind, k.key), mods);
}

unsigned long zad_smtp_deliverconf_delete(char *pattern)
{
    // The key is not split here, so pass the bare pattern; a management number left on it would
    // become part of the DN.
    return zad_delete_own(zad_rule_dn(kind, text(pattern)));
}

} // extern "C"
