/*
 * user.cpp - user entries "uid=<user>, ou=People, ou=<domain>, <base>" (and
 * the administrators directly under "ou=People, <base>"): adding, changing,
 * deleting, password changes and the console's directory searches.
 *
 * Callers: the console programs, bulk registration, the user-settings web
 * module (password change) and propagation.  Reads and writes the
 * directory only; passwords are stored in the form of the system setting
 * and never logged.
 */
#include "zad_account.h"

#include <algorithm>
#include <cstring>

namespace {

// The last %s takes no value from the callers: zad_dn puts the base there. The number of values
// given must therefore be one less than the number of %s.
const char *user_dn_tmpl(const char *domain)
{
    return domain ? "uid=%s, ou=People, ou=%s, %s" : "uid=%s, ou=People, %s";
}

// For domain example.test and name alice this gives "uid=alice, ou=People, ou=example.test,
// <base>"; with domain NULL the entry lies directly under ou=People, as for administrators.
std::string user_dn(const char *domain, const char *name)
{
    return domain ? zad_dn(user_dn_tmpl(domain), {name, domain})
                  : zad_dn(user_dn_tmpl(domain), {name});
}

// The cast brings back negative settings that were passed as unsigned: ULONG_MAX is written as -1,
// not as a huge positive number.
std::string num(unsigned long v) { return std::to_string((long)v); }

/* cn must hold a value: a user created without a full name is named by
 * the user name. */
std::string cn_value(const char *fullname, const char *name)
{
    return (fullname && *fullname) ? zad_to_dir(fullname) : std::string(name);
}

/* Sets, keeps or removes the password in a modification list: passwd NULL
 * removes it, "" keeps it, anything else replaces it in the current form.
 * A new password also clears the attribute of the other form, so that a
 * password stored before the form setting changed stops working.  false
 * when the new password cannot be stored whole. */
bool password_mods(zad_mods &m, const char *domain, const char *passwd)
{
    const char *attr = zad_pw_attr(domain);
    const char *other = strcmp(attr, "userPassword") == 0 ? "pwkPasswd" : "userPassword";
    if (passwd == nullptr) {
        // A replace without values deletes the attribute and, unlike a delete, also succeeds when
        // the entry has none. Only the attribute of the current form is touched here; a caller
        // that wants both gone adds the other one itself, as zad_user_modify_passwd does.
        m.add(LDAP_MOD_REPLACE, attr);
        return true;
    }
    if (*passwd == '\0')
        return true;
    std::string stored;
    if (!zad_field_ok(passwd))
        return false;
    if (!zad_pw_store(domain, passwd, stored))
        return false;
    // Both changes travel in one modify request, which the directory applies as a whole, so there
    // is no moment with both passwords or with neither.
    m.add(LDAP_MOD_REPLACE, attr, stored);
    m.add(LDAP_MOD_REPLACE, other);
    return true;
}

/* Every value here reaches the component servers' caches as one line. */
bool user_fields_ok(const char *name, const char *passwd, const char *fullname, const char *server)
{
    return name != nullptr && *name != '\0' && zad_field_ok(name) &&
           zad_field_ok(passwd ? passwd : "") && zad_field_ok(fullname ? fullname : "") &&
           zad_field_ok(server ? server : "");
}

/* stored: the password's stored form when made ahead, else it is made here. */
bool add_mods(zad_mods &m, const char *domain, const char *name, const char *passwd,
              const char *fullname, const char *server, unsigned long quota,
              unsigned long expire, unsigned long authority, unsigned long allowsvc,
              const std::string *stored = nullptr)
{
    if (!user_fields_ok(name, passwd, fullname, server))
        return false;
    server = server ? server : "";
    for (const char *oc : {"uidobject", "person", "organizationalPerson", "inetOrgPerson",
                           "inetLocalMailRecipient", "postwickServerUser"})
        m.add(LDAP_MOD_ADD, "objectClass", oc);
    m.add(LDAP_MOD_ADD, "uid", name);
    m.add(LDAP_MOD_ADD, "cn", cn_value(fullname, name));
    // The person class requires both cn and sn, so each gets a value even when no full name was
    // given.
    m.add(LDAP_MOD_ADD, "sn", name);
    // No password attribute is written for NULL or "". The plain password decides this even when a
    // stored form is passed: stored is used only if passwd is not empty, and then zad_pw_store is
    // not called.
    if (passwd && *passwd) {
        std::string made;
        if (stored == nullptr && !zad_pw_store(domain, passwd, made))
            return false;
        m.add(LDAP_MOD_ADD, zad_pw_attr(domain), stored ? *stored : made);
    }
    // An administrator has no domain, so its mail value is the bare name without '@'.
    m.add(LDAP_MOD_ADD, "mail", domain ? std::string(name) + "@" + domain : std::string(name));
    zad_mods_text(m, LDAP_MOD_ADD, "mailHost", server);
    m.add(LDAP_MOD_ADD, "mailRoutingAddress", std::string(name) + "@" + server);
    m.add(LDAP_MOD_ADD, "mailQuota", num(quota));
    m.add(LDAP_MOD_ADD, "pwkExpire", num(expire));
    m.add(LDAP_MOD_ADD, "pwkStatus", "0");
    m.add(LDAP_MOD_ADD, "pwkAuthority", num(authority));
    m.add(LDAP_MOD_ADD, "pwkAllowedServiceAccess", zad_svc_text(allowsvc));
    // The single adds are not checked one by one; the flag in m tells at the end whether the list
    // is complete.
    return !m.failed;
}

// Fills the list for changing an existing entry. Each change is a replace, so it also works where
// the entry lacks the attribute. The object classes and mail are left as they are, and passwd
// follows the rules of password_mods: NULL removes, "" keeps.
bool modify_mods(zad_mods &m, const char *domain, const char *name, const char *passwd,
                 const char *fullname, const char *server, unsigned long quota,
                 unsigned long expire, const unsigned long *status, unsigned long authority,
                 unsigned long allowsvc)
{
    if (!user_fields_ok(name, passwd, fullname, server))
        return false;
    server = server ? server : "";
    // uid names the entry in its DN. The callers build the DN from this same name, so the replace
    // does not take the naming value away, which a directory would refuse.
    m.add(LDAP_MOD_REPLACE, "uid", name);
    m.add(LDAP_MOD_REPLACE, "cn", cn_value(fullname, name));
    m.add(LDAP_MOD_REPLACE, "sn", name);
    if (!password_mods(m, domain, passwd))
        return false;
    zad_mods_text(m, LDAP_MOD_REPLACE, "mailHost", server);
    m.add(LDAP_MOD_REPLACE, "mailRoutingAddress", std::string(name) + "@" + server);
    m.add(LDAP_MOD_REPLACE, "mailQuota", num(quota));
    m.add(LDAP_MOD_REPLACE, "pwkExpire", num(expire));
    // A NULL status leaves pwkStatus unchanged, which differs from passing a pointer to 0.
    if (status)
        m.add(LDAP_MOD_REPLACE, "pwkStatus", num(*status));
    m.add(LDAP_MOD_REPLACE, "pwkAuthority", num(authority));
    m.add(LDAP_MOD_REPLACE, "pwkAllowedServiceAccess", zad_svc_text(allowsvc));
    return !m.failed;
}

/* The connection of the _pack forms: indicate 1 connects first, 2 uses the
 * open one, 0 only releases it.  Returns false when the caller is done. */
bool pack_conn(LDAP **ldp, int indicate, unsigned long &rc)
{
    // Releasing counts as success: with indicate 0 the function returns false but rc stays ZAD_OK,
    // and the caller passes that on.
    rc = ZAD_OK;
    if (indicate == 0) {
        free_ld(ldp);
        return false;
    }
    if (indicate == 1 && get_ld(ldp) != 0) {
        rc = ZAD_LDAPERR;
        return false;
    }
    // Catches a call with indicate 2 that has no open connection behind it.
    if (*ldp == nullptr) {
        rc = ZAD_LDAPERR;
        return false;
    }
    return true;
}

/* The local part of a mail value: up to its '@', or all of it. */
std::string_view mail_name(std::string_view mail) { return mail.substr(0, mail.find('@')); }

/* Copies a password into a caller's field only when it fits whole. */
void copy_passwd(char *dst, const std::string &pw)
{
    // The strict comparison leaves room for the terminating zero. A password of exactly
    // ZAD_PASSWD_SIZE characters therefore gives an empty field, not a shortened password that
    // would look real.
    if (pw.size() < ZAD_PASSWD_SIZE)
        zad_copy(dst, ZAD_PASSWD_SIZE, pw);
    else
        dst[0] = '\0';
}

// A directory entry while a list is being built. Only u goes to the caller; uid is the sort key,
// and has_mail decides whether the entry is listed at all.
struct user_rec {
    user_t u;
    std::string uid;
    bool has_mail = false;
};

/* Leading decimal digits compared as numbers, then the texts. */
bool uid_less(const std::string &a, const std::string &b)
{
    auto digits = [](const std::string &s) {
        size_t n = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9')
            n++;
        return n;
    };
    size_t da = digits(a), db = digits(b);
    if (da && db) {
        std::string_view na = std::string_view(a).substr(0, da),
                         nb = std::string_view(b).substr(0, db);
        // Leading zeros go, but the last digit stays, so "000" becomes "0" and not an empty
        // number.
        while (na.size() > 1 && na[0] == '0')
            na.remove_prefix(1);
        while (nb.size() > 1 && nb[0] == '0')
            nb.remove_prefix(1);
        // Without leading zeros the longer run of digits is the larger number, and runs of equal
        // length compare correctly as text. Nothing is converted to an integer, so a long run
        // cannot overflow.
        if (na.size() != nb.size())
            return na.size() < nb.size();
        if (na != nb)
            return na < nb;
    }
    return a < b;
}

bool uid_before(const user_rec &a, const user_rec &b) { return uid_less(a.uid, b.uid); }

// Collects the matching users of a domain into an array of user_t and wraps it in a cursor. *uinfo
// receives the cursor's current record. It is cleared first, so it is NULL whenever the
// connection, the search or the cursor fails.
u_order_t *search_filter(const char *domain, const char *filter, user_t **uinfo, bool sorted)
{
    *uinfo = nullptr;
    zad_conn c;
    if (!c.open())
        return nullptr;
    std::string base = zad_dn("ou=People, ou=%s, %s", {domain});
    // modifyTimestamp is an operational attribute, which a server returns only when it is asked
    // for by name.
    const char *names[] = {"cn",       "mail",        "mailHost",  "mailQuota",
                           "pwkExpire", "pwkStatus",  "userPassword", "pwkPasswd",
                           "pwkAllowedServiceAccess", "modifyTimestamp", "uid", nullptr};
    zad_result res;
    if (put_search_st(&c.ld, base.data(), LDAP_SCOPE_SUBTREE, const_cast<char *>(filter),
                      const_cast<char **>(names), 0, &res.msg) != 0)
        return nullptr;
    std::vector<user_rec> recs;
    for (LDAPMessage *e = ldap_first_entry(c.ld, res.msg); e; e = ldap_next_entry(c.ld, e)) {
        user_rec r;
        // Attributes the entry lacks must read as 0 or as an empty string, and the callback below
        // sets only those it finds.
        memset(&r.u, 0, sizeof r.u);
        zad_each_attr(c.ld, e, [&](std::string_view a, berval **v) {
            // Only the first value of an attribute is used.
            std::string_view val = zad_bv(v[0]);
            if (a == "mail") {
                // The listed name is the local part of mail, not uid; the uid serves for sorting
                // only.
                zad_copy(r.u.name, sizeof r.u.name, mail_name(val));
                r.has_mail = true;
            } else if (a == "uid") {
                r.uid.assign(val);
            } else if (a == "cn") {
                zad_copy(r.u.fullname, sizeof r.u.fullname, zad_from_dir(val));
            } else if (a == "mailHost") {
                zad_copy(r.u.stsvr, sizeof r.u.stsvr, val);
            } else if (a == "mailQuota") {
                r.u.quota = zad_atol(val);
            } else if (a == "pwkExpire") {
                r.u.expire = zad_atol(val);
            } else if (a == "pwkStatus") {
                r.u.status = zad_atol(val);
            } else if (a == "userPassword" || a == "pwkPasswd") {
                // Both password attributes fill the same field. A value that zad_pw_read cannot
                // turn back leaves the field as it was.
                std::string pw;
                if (zad_pw_read(a, val, pw))
                    copy_passwd(r.u.passwd, pw);
            } else if (a == "pwkAllowedServiceAccess") {
                r.u.allowsvc = zad_svc_bits(val);
            } else if (a == "modifyTimestamp") {
                zad_copy(r.u.modifyt, sizeof r.u.modifyt, val);
            }
        });
        // The subtree search includes the ou=People entry itself, which a broad filter can match.
        // Entries without a mail value, such as that one, are no users and are dropped here.
        if (r.has_mail)
            recs.push_back(r);
    }
    // Entries with equal uids keep the order in which the server sent them; without sorting that
    // order holds for the whole list.
    if (sorted)
        std::stable_sort(recs.begin(), recs.end(), uid_before);
    user_t *array = nullptr;
    int count = 0;
    for (auto &r : recs)
        zad_array_push(array, count, r.u);
    u_order_t *cur = zad_cursor_make(array, count);
    if (cur)
        *uinfo = static_cast<user_t *>(cur->uptr);
    return cur;
}

/* A changed user reaches the component servers; ZAD_LDAPERR when the push
 * could not be made. */
unsigned long push_user(char *domain, char *name)
{
    std::string local = name ? name : "";
    std::string dom = zad_push_domain(domain);
    if (domain == nullptr && local.find('@') != std::string::npos) {
        // The domain has to be copied out before the resize cuts it off.
        dom = local.substr(local.find('@') + 1);
        local.resize(local.find('@'));
    }
    return zad_syncho_user_put(dom.data(), local.data()) == 0 ? ZAD_OK : ZAD_LDAPERR;
}

// Common part of the two _pack adds; stored is NULL when the password's stored form is still to be
// made. The connection is dealt with first, because a call with indicate 0 only releases it and
// its user fields are not looked at.
unsigned long add_pack(char *domain, char *name, char *passwd, const std::string *stored,
                       char *fullname, char *server, unsigned long quota, unsigned long expire,
                       unsigned long authority, unsigned long allowsvc, LDAP **ldp, int indicate)
{
    unsigned long rc;
    if (!pack_conn(ldp, indicate, rc))
        return rc;
    zad_mods m;
    if (!add_mods(m, domain, name, passwd, fullname, server, quota, expire, authority, allowsvc,
                  stored)) {
        // Refused fields also close the caller's connection, so a batch that goes on after this
        // error has to start again with indicate 1.
        free_ld(ldp);
        return ZAD_LDAPERR;
    }
    std::string dn = user_dn(domain, name);
    if (put_add(ldp, dn.data(), m.release()) != 0)
        return ZAD_LDAPERR;
    return ZAD_OK;
}

} // namespace

extern "C" {

// The changes are built before connecting, so refused input costs no connection. Refused fields
// and directory errors both return ZAD_LDAPERR. Nothing is pushed to the component servers here,
// unlike in the delete and password functions.
unsigned long zad_user_add(char *domain, char *name, char *passwd, char *fullname, char *server,
                           unsigned long quota, unsigned long expire, unsigned long authority,
                           unsigned long allowsvc)
{
    zad_mods m;
    if (!add_mods(m, domain, name, passwd, fullname, server, quota, expire, authority,
                  allowsvc))
        return ZAD_LDAPERR;
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    std::string dn = user_dn(domain, name);
    if (put_add(&c.ld, dn.data(), m.release()) != 0)
        return ZAD_LDAPERR;
    return ZAD_OK;
}

// Adds the same entry as zad_user_add, but over a connection the caller keeps between calls; see
// pack_conn for indicate.
unsigned long zad_user_add_pack(char *domain, char *name, char *passwd, char *fullname,
                                char *server, unsigned long quota, unsigned long expire,
                                unsigned long authority, unsigned long allowsvc, LDAP **ldp,
                                int indicate)
{
    return add_pack(domain, name, passwd, nullptr, fullname, server, quota, expire, authority,
                    allowsvc, ldp, indicate);
}

// Rewrites the entry with all the values given, so the caller must pass the current quota, expiry,
// authority and services too, or they change. Only passwd "" and status NULL mean "keep". Like the
// add, it does not push the change.
unsigned long zad_user_modify(char *domain, char *name, char *passwd, char *fullname,
                              char *server, unsigned long quota, unsigned long expire,
                              unsigned long *status, unsigned long authority,
                              unsigned long allowsvc)
{
    zad_mods m;
    if (!modify_mods(m, domain, name, passwd, fullname, server, quota, expire, status,
                     authority, allowsvc))
        return ZAD_LDAPERR;
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    std::string dn = user_dn(domain, name);
    if (put_modify(&c.ld, dn.data(), m.release()) != 0)
        return ZAD_LDAPERR;
    return ZAD_OK;
}

// As zad_user_modify, over the caller's connection. As in add_pack, refused fields close that
// connection before the error is returned.
unsigned long zad_user_modify_pack(char *domain, char *name, char *passwd, char *fullname,
                                   char *server, unsigned long quota, unsigned long expire,
                                   unsigned long *status, unsigned long authority,
                                   unsigned long allowsvc, LDAP **ldp, int indicate)
{
    unsigned long rc;
    if (!pack_conn(ldp, indicate, rc))
        return rc;
    zad_mods m;
    if (!modify_mods(m, domain, name, passwd, fullname, server, quota, expire, status,
                     authority, allowsvc)) {
        free_ld(ldp);
        return ZAD_LDAPERR;
    }
    std::string dn = user_dn(domain, name);
    if (put_modify(ldp, dn.data(), m.release()) != 0)
        return ZAD_LDAPERR;
    return ZAD_OK;
}

// Changes a password for someone who has to know the old one. The entry is found by its mail
// value, the old password is compared with the stored one, the new one replaces it, and the user
// is then pushed. With domain NULL, name is compared with the whole mail value.
unsigned long zad_user_modify_passwd(char *domain, char *name, char *oldpasswd,
                                     char *newpasswd)
{
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    std::string base = domain ? zad_dn("ou=People, ou=%s, %s", {domain})
                              : zad_dn("ou=People, %s", {});
    std::string filter = domain ? zad_filter("(mail=%s@%s)", {name, domain})
                                : zad_filter("(mail=%s)", {name});
    zad_result res;
    if (put_search_st(&c.ld, base.data(), LDAP_SCOPE_SUBTREE, filter.data(), nullptr, 0,
                      &res.msg) != 0)
        return ZAD_LDAPERR;
    // Only the first match is used; no match gives ZAD_LDAPERR, not ZAD_NOTFOUND.
    LDAPMessage *e = ldap_first_entry(c.ld, res.msg);
    if (e == nullptr)
        return ZAD_LDAPERR;
    // The old password is checked against what is stored, by its form.
    std::string attr, stored;
    zad_each_attr(c.ld, e, [&](std::string_view a, berval **v) {
        if (a == "userPassword" || a == "pwkPasswd") {
            attr.assign(a);
            stored.assign(zad_bv(v[0]));
        }
    });
    const char *old = oldpasswd ? oldpasswd : "";
    // An entry without a stored password matches only an empty old password; zad_pw_check is
    // called only when there is something to compare.
    bool match = stored.empty() ? *old == '\0' : zad_pw_check(attr, stored, old);
    if (!match)
        return ZAD_BADPASSWD;
    const char *newpw = newpasswd ? newpasswd : "";
    // There is nothing to remove and nothing to set, so the directory is left alone and the user
    // is only pushed.
    if (*newpw == '\0' && stored.empty())
        return push_user(domain, name);
    zad_mods m;
    // An empty new password means removal here, so it is turned into NULL; password_mods would
    // take "" as "keep the old one".
    if (!password_mods(m, domain, *newpw ? newpw : nullptr) || m.failed)
        return ZAD_LDAPERR;
    // For a removal password_mods clears only the attribute of the current form. The other one is
    // cleared too, or a password stored under the earlier setting would remain.
    if (*newpw == '\0')
        m.add(LDAP_MOD_REPLACE, strcmp(zad_pw_attr(domain), "pwkPasswd") ? "pwkPasswd"
                                                                        : "userPassword");
    // The DN is taken from the entry found, since the search went by mail and user_dn would assume
    // that uid has the same text.
    char *dn = ldap_get_dn(c.ld, e);
    if (dn == nullptr)
        return ZAD_LDAPERR;
    std::string entry_dn(dn);
    ldap_memfree(dn);
    // Checked again because the add for the other attribute came after the first check.
    if (m.failed || put_modify(&c.ld, entry_dn.data(), m.release()) != 0)
        return ZAD_LDAPERR;
    return push_user(domain, name);
}

// Sets or removes a password without asking for the old one. 4001 means a missing argument and
// 4002 no connection; 4003 and 4004 are failures to build and to write a new password, 4005 and
// 4006 the same for a removal.
unsigned long zad_user_modify_passwd2(char *domain, char *name, char *newpasswd, int timeout)
{
    if (domain == nullptr || name == nullptr)
        return 4001;
    zad_conn c;
    if (!c.open())
        return 4002;
    bool removing = newpasswd == nullptr || *newpasswd == '\0';
    zad_mods m;
    if (!password_mods(m, domain, removing ? nullptr : newpasswd) || m.failed)
        return removing ? 4005 : 4003;
    std::string dn = user_dn(domain, name);
    if (put_modify(&c.ld, dn.data(), m.release()) != 0)
        return removing ? 4006 : 4004;
    // The directory is already changed at this point. The result of the push is returned unmapped,
    // so callers get its own codes beside the 400x ones.
    return (unsigned long)zad_syncho_user_put2(domain, name, newpasswd, timeout);
}

// The entry is deleted first and the component servers are told afterwards. ZAD_LDAPERR can
// therefore also mean that the entry is gone and only the push failed. The unnamed number is
// ignored.
unsigned long zad_user_delete(char *domain, char *name, unsigned long, char *stsvr)
{
    if (zad_delete_own(user_dn(domain, name)) != ZAD_OK)
        return ZAD_LDAPERR;
    return zad_syncho_user_del2(zad_push_domain(domain), name, stsvr) == 0 ? ZAD_OK : ZAD_LDAPERR;
}

// Same order and same meaning of the result as zad_user_delete; the two timeouts are handed to the
// push.
unsigned long zad_user_delete3(char *domain, char *name, unsigned long, char *stsvr,
                               int timeout, int timeout_long)
{
    if (zad_delete_own(user_dn(domain, name)) != ZAD_OK)
        return ZAD_LDAPERR;
    return zad_syncho_user_del3(zad_push_domain(domain), name, stsvr, timeout, timeout_long) == 0
               ? ZAD_OK
               : ZAD_LDAPERR;
}

// Deletes over the caller's connection and makes no push, so informing the component servers is
// left to the caller.
unsigned long zad_user_delete2(LDAP **ldp, char *domain, char *name)
{
    return zad_delete_on(ldp, user_dn(domain, name), true);
}

// With a domain this reads one user; without one it finds the administrator through pwkAuthority 2
// and returns its name. The caller's buffers must hold 64 bytes for name, ZAD_PASSWD_SIZE for
// passwd and 256 each for fullname and server.
unsigned long zad_user_search(char *domain, char *name, char *passwd, char *fullname,
                              char *server, unsigned long *quota, unsigned long *expire,
                              unsigned long *status, unsigned long *authority,
                              unsigned long *allowsvc)
{
    // The copy has to be made before name is cleared or overwritten, as the search below still
    // needs the value.
    std::string want(name ? name : "");   // name is also an output
    if (domain == nullptr)
        name[0] = '\0';
    // All outputs are reset before connecting, so after an error or for a missing attribute they
    // read as empty or 0.
    passwd[0] = fullname[0] = server[0] = '\0';
    *quota = *expire = *status = *authority = *allowsvc = 0;
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    std::string base, filter;
    if (domain) {
        // The base is the user's own entry, and the filter asks in addition that its mail value
        // fits the name and domain.
        base = zad_dn("uid=%s, ou=People, ou=%s, %s", {want, domain});
        filter = zad_filter("(mail=%s@%s)", {want, domain});
    } else {
        base = zad_dn("ou=People, %s", {});
        filter = "(pwkAuthority=2)";
    }
    const char *names[] = {"cn",        "mail",      "userPassword", "pwkPasswd",
                           "mailHost",  "mailQuota", "pwkExpire",    "pwkStatus",
                           "pwkAuthority", "pwkAllowedServiceAccess", "uid", nullptr};
    zad_result res;
    if (put_search_st(&c.ld, base.data(), LDAP_SCOPE_SUBTREE, filter.data(),
                      const_cast<char **>(names), 0, &res.msg) != 0)
        return ZAD_LDAPERR;
    bool any = false;
    for (LDAPMessage *e = ldap_first_entry(c.ld, res.msg); e; e = ldap_next_entry(c.ld, e)) {
        zad_each_attr(c.ld, e, [&](std::string_view a, berval **v) {
            std::string_view val = zad_bv(v[0]);
            any = true;
            if (a == "mail" && domain) {
                zad_copy(name, 64, mail_name(val));
            } else if (a == "uid" && !domain) {
                // The system administrator is known by the name the console
                // login takes, its uid; it need not have a mail value.
                zad_copy(name, 64, val);
            } else if (a == "cn") {
                zad_copy(fullname, 256, zad_from_dir(val));
            } else if (a == "userPassword" || a == "pwkPasswd") {
                std::string pw;
                if (zad_pw_read(a, val, pw))
                    copy_passwd(passwd, pw);
            } else if (a == "mailHost") {
                zad_copy(server, 256, val);
            } else if (a == "mailQuota") {
                *quota = zad_atol(val);
            } else if (a == "pwkExpire") {
                *expire = zad_atol(val);
            } else if (a == "pwkStatus") {
                *status = zad_atol(val);
            } else if (a == "pwkAuthority") {
                *authority = zad_atol(val);
            } else if (a == "pwkAllowedServiceAccess") {
                *allowsvc = zad_svc_bits(val);
            }
        });
    }
    // The flag is set by the first attribute seen, so a search that succeeds but yields no
    // attribute is reported as not found.
    return any ? ZAD_OK : ZAD_NOTFOUND;
}

// Lists in the order the server sends. The filter text is passed on as it is, so the caller must
// supply a valid LDAP filter.
u_order_t *zad_user_search_filter(char *domain, char *ufilter, user_t **uinfo)
{
    return search_filter(domain, ufilter, uinfo, false);
}

// Same list, ordered by uid with leading numbers compared as numbers.
u_order_t *zad_user_search_filter_mng(char *domain, char *ufilter, user_t **uinfo)
{
    return search_filter(domain, ufilter, uinfo, true);
}

// Steps by the size of user_t, so it fits only cursors over user_t arrays, such as those of the
// two searches above.
user_t *zad_user_next_mng(u_order_t *uorder)
{
    return static_cast<user_t *>(zad_cursor_next(uorder, sizeof(user_t)));
}


} // extern "C"

// Lists only the names, in the order of zad_user_search_filter_mng, and gives up when there are
// more than the limit allows. Callers must look at too_many as well as the result: in that case
// names is empty and the return value is still ZAD_OK.
unsigned long zad_user_names_mng(const char *domain, const char *filter, int limit,
                                 std::vector<std::string> &names, bool &too_many)
{
    names.clear();
    too_many = false;
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    std::string base = zad_dn("ou=People, ou=%s, %s", {domain});
    // An entry without mail is no user of the list: the server leaves it
    // out, so that what it counts against the limit is what the list shows.
    std::string f = std::string("(&(mail=*)") + (filter ? filter : "") + ")";
    const char *attrs[] = {"mail", "uid", nullptr};
    zad_result res;
    int rc = zad_search_sized(&c.ld, base.c_str(), LDAP_SCOPE_SUBTREE, f.c_str(),
                              const_cast<char **>(attrs), nullptr, limit, &res.msg);
    if (rc < 0)
        return ZAD_LDAPERR;
    if (rc == 1) {
        too_many = true;
        return ZAD_OK;
    }
    std::vector<std::pair<std::string, std::string>> found;   // uid, name
    for (LDAPMessage *e = ldap_first_entry(c.ld, res.msg); e; e = ldap_next_entry(c.ld, e)) {
        std::string uid;
        // The buffer has the size of the name field in user_t, so a long name is cut at the same
        // place as in the other lists.
        char name[sizeof(user_t::name)] = "";
        bool has_mail = false;
        zad_each_attr(c.ld, e, [&](std::string_view a, berval **v) {
            if (a == "mail") {
                zad_copy(name, sizeof name, mail_name(zad_bv(v[0])));
                has_mail = true;
            } else if (a == "uid") {
                uid.assign(zad_bv(v[0]));
            }
        });
        if (has_mail)
            found.emplace_back(std::move(uid), name);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto &a, const auto &b) { return uid_less(a.first, b.first); });
    // The uid was needed only for sorting; the names are moved out in that order.
    for (auto &u : found)
        names.push_back(std::move(u.second));
    return ZAD_OK;
}

// Makes the stored form ahead of time for zad_user_add_pack_stored. The domain matters because the
// form follows its setting, so the same domain should be used for both calls. A NULL password
// gives false.
bool zad_user_pw_stored(const char *domain, const char *passwd, std::string &stored)
{
    return passwd != nullptr && zad_pw_store(domain, passwd, stored);
}

// passwd is still needed beside its stored form: it goes through the field check, and if it is
// empty no password is written at all.
unsigned long zad_user_add_pack_stored(char *domain, char *name, char *passwd,
                                       const std::string &stored, char *fullname, char *server,
                                       unsigned long quota, unsigned long expire,
                                       unsigned long authority, unsigned long allowsvc,
                                       LDAP **ldp, int indicate)
{
    return add_pack(domain, name, passwd, &stored, fullname, server, quota, expire, authority,
                    allowsvc, ldp, indicate);
}
