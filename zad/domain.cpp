/*
 * domain.cpp - mail domains: creating a domain's subtree and its settings
 * entry "cn=<domain>, ou=domainconfig, <base>", changing the settings
 * (received names, storage servers, status, propagation watermark), the
 * runtime walk over all domains and the console's paged lookups.
 *
 * Callers: the console (creation, status changes, paged lists), the mail
 * daemons and propagation (walk, lookup, watermark).  Reads and writes the
 * directory only.
 */
#include "zad_account.h"

#include <cstring>
#include <optional>

namespace {

const char settings_tmpl[] = "cn=%s, ou=domainconfig, %s";
constexpr size_t page_max = 512;   // characters of a page, final newline included

/* The seven entries of a domain's subtree, in the order they are made. */
const char *const subtree[] = {
    "ou=%s, %s",
    settings_tmpl,
    "ou=People, ou=%s, %s",
    "ou=Group, ou=%s, %s",
    "ou=mlini for ml, ou=%s, %s",
    "ou=helpmsg for ml, ou=%s, %s",
    "ou=welcomemsg for ml, ou=%s, %s",
};
const char *const subtree_ou[] = {nullptr, nullptr, "People", "Group", "mlini for ml",
                                  "helpmsg for ml", "welcomemsg for ml"};

/* Attributes of subtree entry i, all with operation op. */
void subtree_mods(zad_mods &m, int i, int op, const char *domain, const char *recvdn,
                  const char *stsvr, unsigned long status)
{
    if (i != 1) {
        m.add(op, "objectClass", "organizationalUnit");
        m.add(op, "ou", subtree_ou[i] ? subtree_ou[i] : domain);
        return;
    }
    m.add(op, "objectClass", "organizationalRole");
    m.add(op, "objectClass", "postwickServerDomain");
    m.add(op, "cn", domain);
    m.add(op, "pwkDomain", domain);
    m.add(op, "pwkmodifyTimestamp", ZAD_DOMAIN_FIRST_SYNC);
    zad_mods_items(m, op, "pwkRecvdn", recvdn ? recvdn : "", false);
    zad_mods_items(m, op, "pwkStsvr", stsvr ? stsvr : "", false);
    m.add(op, "pwkDefaultDomainStatus", std::to_string(status));
}

/* Creates the seven entries of a domain in order.  With overwrite, an
 * entry that exists already takes the new values (its add refusal logged
 * at level 5); without, it is a failure.  Stops at the first failure. */
unsigned long make_subtree(LDAP **ld, const char *domain, const char *recvdn, const char *stsvr,
                           unsigned long status, bool overwrite)
{
    for (int i = 0; i < 7; i++) {
        std::string dn = zad_dn(subtree[i], {domain});
        zad_mods add;
        subtree_mods(add, i, LDAP_MOD_ADD, domain, recvdn, stsvr, status);
        if (add.failed)
            return ZAD_LDAPERR;
        if (!overwrite) {
            if (put_add(ld, dn.data(), add.release()) != 0)
                return ZAD_LDAPERR;
            continue;
        }
        zad_log(5, 100, "ADD   : base=\"%s\"", dn.c_str());
        int rc = ldap_add_ext_s(*ld, dn.c_str(), add.mods, nullptr, nullptr);
        if (rc == LDAP_SUCCESS)
            continue;
        zad_log(5, 3, "ADD   : %s(0x%x)", ldap_err2string(rc), (unsigned)rc);
        if (rc != LDAP_ALREADY_EXISTS)
            return ZAD_LDAPERR;
        zad_mods rep;
        subtree_mods(rep, i, LDAP_MOD_REPLACE, domain, recvdn, stsvr, status);
        if (rep.failed || put_modify(ld, dn.data(), rep.release()) != 0)
            return ZAD_LDAPERR;
    }
    return ZAD_OK;
}

/* Status as stored: C notation (decimal, 0x hexadecimal, 0 octal). */
unsigned long parse_status(std::string_view v)
{
    std::string s(v);
    return strtoul(s.c_str(), nullptr, 0);
}

/* What one settings entry holds. */
struct domain_entry {
    std::string name;
    std::vector<std::string> recvdn, stsvr;
    std::string synctime;
    unsigned long status = ZAD_DOMAIN_NOSTATUS;
    bool has_status() const { return !(status & ZAD_DOMAIN_NOSTATUS); }
    bool deleting() const { return status & ZAD_DOMAIN_DELETING; }
};

domain_entry read_entry(LDAP *ld, LDAPMessage *e)
{
    domain_entry d;
    zad_each_attr(ld, e, [&](std::string_view a, berval **v) {
        if (a == "pwkDomain")
            d.name.assign(zad_bv(v[0]));
        else if (a == "pwkRecvdn")
            d.recvdn = zad_values_lines(v);
        else if (a == "pwkStsvr")
            d.stsvr = zad_values_lines(v);
        else if (a == "pwkmodifyTimestamp")
            d.synctime.assign(zad_bv(v[0]));
        else if (a == "pwkDefaultDomainStatus")
            d.status = parse_status(zad_bv(v[0]));
    });
    return d;
}

/* Reads every settings entry below base ("ou=domainconfig" or one entry). */
bool read_entries(const std::string &base, const char *filter, std::vector<domain_entry> &out)
{
    zad_conn c;
    if (!c.open())
        return false;
    zad_result res;
    if (put_search_st(&c.ld, const_cast<char *>(base.c_str()), LDAP_SCOPE_SUBTREE,
                      const_cast<char *>(filter), nullptr, 0, &res.msg) != 0)
        return false;
    for (LDAPMessage *e = ldap_first_entry(c.ld, res.msg); e; e = ldap_next_entry(c.ld, e))
        out.push_back(read_entry(c.ld, e));
    return true;
}

/* Fills a page of values: those after the one equal to the previous page's
 * last line (from the first with no previous page), each followed by a
 * newline while they fit into 512 characters; the final newline removed.
 * false when the previous page's last line is no longer among the values. */
bool make_page(const std::vector<std::string> &values, const std::optional<std::string> &last,
               char *page, unsigned long *lastinfo)
{
    page[0] = '\0';
    *lastinfo = 0;
    size_t start = 0;
    if (last) {
        std::string_view prev(*last);
        auto lf = prev.rfind('\n');
        std::string_view line = lf == std::string_view::npos ? prev : prev.substr(lf + 1);
        size_t i = 0;
        while (i < values.size() && values[i] != line)
            i++;
        if (i == values.size())
            return false;
        start = i + 1;
    }
    std::string text;
    for (size_t i = start; i < values.size(); i++) {
        if (text.size() + values[i].size() + 1 > page_max) {
            *lastinfo = 1;
            break;
        }
        text += values[i];
        text += '\n';
    }
    if (!text.empty())
        text.pop_back();
    zad_copy(page, page_max + 1, text);
    return true;
}

enum class which { recvdn, stsvr };

/* The previous page, copied: callers may pass the output buffer itself. */
std::optional<std::string> previous(const char *last)
{
    if (last == nullptr)
        return std::nullopt;
    return std::string(last);
}

/* The four lookups of one domain's settings entry. */
unsigned long lookup(const char *domain, const char *lastp, char *page, char *synctime,
                     unsigned long *status, unsigned long *lastinfo, which attr,
                     bool hide_deleting, int msgno)
{
    auto last = previous(lastp);
    page[0] = '\0';
    *lastinfo = 0;
    if (synctime)
        synctime[0] = '\0';
    if (status)
        *status = ZAD_DOMAIN_NOSTATUS;
    std::vector<domain_entry> entries;
    if (!read_entries(zad_dn(settings_tmpl, {domain}), nullptr, entries))
        return ZAD_LDAPERR;
    if (entries.empty())
        return ZAD_NOTFOUND;
    domain_entry &d = entries.back();
    if (status)
        *status = d.status;
    if (!d.has_status()) {
        zad_log_sys(5, msgno, "ERR: DomainStatus not found");
        return ZAD_NOTFOUND;
    }
    if (hide_deleting && d.deleting())
        return ZAD_NOTFOUND;
    if (synctime)
        zad_copy(synctime, 16, d.synctime);
    if (!make_page(attr == which::recvdn ? d.recvdn : d.stsvr, last, page, lastinfo))
        return ZAD_NOTFOUND;
    return ZAD_OK;
}

/* Answers a walk step with one entry: its name, a page of its storage
 * servers and (for the console) its status. */
unsigned long answer(const domain_entry &d, char *domain,
                     const std::optional<std::string> &laststsvr, char *stsvr,
                     unsigned long *status, unsigned long *lastinfo)
{
    zad_copy(domain, 256, d.name);
    if (status)
        *status = d.status;
    if (!make_page(d.stsvr, laststsvr, stsvr, lastinfo))
        return ZAD_NOTFOUND;
    return ZAD_OK;
}

const char all_domains[] = "(objectClass=postwickServerDomain)";

unsigned long stsvr_first(char *domain, const char *lastp, char *stsvr,
                          unsigned long *status, unsigned long *lastinfo, bool console)
{
    auto laststsvr = previous(lastp);
    domain[0] = stsvr[0] = '\0';
    *lastinfo = 0;
    if (status)
        *status = ZAD_DOMAIN_NOSTATUS;
    std::vector<domain_entry> entries;
    if (!read_entries(zad_dn("ou=domainconfig, %s", {}), all_domains, entries))
        return ZAD_LDAPERR;
    for (auto &d : entries) {
        if (!d.has_status()) {
            zad_log_sys(5, console ? 22 : 21, "ERR: DomainStatus not found");
            if (console)
                return ZAD_NOTFOUND;
            continue;
        }
        if (!console && d.deleting())
            continue;
        return answer(d, domain, laststsvr, stsvr, status, lastinfo);
    }
    return ZAD_NOTFOUND;
}

unsigned long stsvr_next(const char *lastdomain, char *domain, const char *lastp,
                         char *stsvr, unsigned long *status, unsigned long *lastinfo,
                         bool console)
{
    auto laststsvr = previous(lastp);
    std::string last(lastdomain ? lastdomain : "");   // may be the caller's domain buffer
    domain[0] = stsvr[0] = '\0';
    *lastinfo = 0;
    if (status)
        *status = ZAD_DOMAIN_NOSTATUS;
    std::vector<domain_entry> entries;
    if (!read_entries(zad_dn("ou=domainconfig, %s", {}), all_domains, entries))
        return ZAD_LDAPERR;
    size_t i = 0;
    while (i < entries.size() && entries[i].name != last)
        i++;
    if (i == entries.size())
        return ZAD_OK;   // unknown previous domain: an empty name ends the caller's loop
    for (i++; i < entries.size(); i++) {
        auto &d = entries[i];
        if (!d.has_status()) {
            zad_log_sys(5, console ? 31 : 30, "ERR: DomainStatus not found");
            if (console)
                return answer(d, domain, laststsvr, stsvr, status, lastinfo);
            continue;
        }
        if (!console && d.deleting())
            continue;
        return answer(d, domain, laststsvr, stsvr, status, lastinfo);
    }
    return ZAD_END;
}

} // namespace

extern "C" {

unsigned long zad_domain_add2(char *domain, char *recvdn, char *stsvr, unsigned long status)
{
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    return make_subtree(&c.ld, domain, recvdn, stsvr, status, true);
}

unsigned long zad_domain_add(char *domain, char *recvdn, char *stsvr, unsigned long status,
                             unsigned long modop)
{
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    if (modop == 0)
        return make_subtree(&c.ld, domain, recvdn, stsvr, status, false);
    // Further names and servers for an existing domain: those it already
    // has are left out, since the directory refuses a value twice.
    std::string dn = zad_dn(settings_tmpl, {domain});
    zad_result res;
    if (put_search_st(&c.ld, dn.data(), LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, &res.msg) != 0)
        return ZAD_LDAPERR;
    LDAPMessage *e = ldap_first_entry(c.ld, res.msg);
    if (e == nullptr)
        return ZAD_LDAPERR;
    domain_entry d = read_entry(c.ld, e);
    zad_mods m;
    zad_mods_items(m, LDAP_MOD_ADD, "pwkRecvdn", recvdn ? recvdn : "", false, d.recvdn);
    zad_mods_items(m, LDAP_MOD_ADD, "pwkStsvr", stsvr ? stsvr : "", false, d.stsvr);
    std::string word = std::to_string(status);
    if (!d.has_status() || std::to_string(d.status) != word)
        m.add(LDAP_MOD_ADD, "pwkDefaultDomainStatus", word);
    if (m.mods == nullptr)
        return m.failed ? ZAD_LDAPERR : ZAD_OK;   // nothing new to add
    if (m.failed || put_modify(&c.ld, dn.data(), m.release()) != 0)
        return ZAD_LDAPERR;
    return ZAD_OK;
}

unsigned long zad_domain_modify(char *domain, char *recvdn, char *stsvr, unsigned long status,
                                unsigned long modop)
{
    zad_mods m;
    if (modop == 0) {
        // The entry is rewritten as new: object classes, names, the given
        // lists and the status, without a watermark.  One modify does it,
        // so a refusal leaves the old entry whole.
        m.add(LDAP_MOD_REPLACE, "objectClass", "organizationalRole");
        m.add(LDAP_MOD_REPLACE, "objectClass", "postwickServerDomain");
        m.add(LDAP_MOD_REPLACE, "cn", domain);
        m.add(LDAP_MOD_REPLACE, "pwkDomain", domain);
        if (recvdn)
            zad_mods_items(m, LDAP_MOD_REPLACE, "pwkRecvdn", recvdn, false);
        else
            m.add(LDAP_MOD_REPLACE, "pwkRecvdn");
        if (stsvr)
            zad_mods_items(m, LDAP_MOD_REPLACE, "pwkStsvr", stsvr, false);
        else
            m.add(LDAP_MOD_REPLACE, "pwkStsvr");
        m.add(LDAP_MOD_REPLACE, "pwkDefaultDomainStatus", std::to_string(status));
        m.add(LDAP_MOD_REPLACE, "pwkmodifyTimestamp");
    } else {
        if (recvdn)
            zad_mods_items(m, LDAP_MOD_REPLACE, "pwkRecvdn", recvdn, false);
        if (stsvr)
            zad_mods_items(m, LDAP_MOD_REPLACE, "pwkStsvr", stsvr, false);
        m.add(LDAP_MOD_REPLACE, "pwkDefaultDomainStatus", std::to_string(status));
    }
    return zad_write_own(false, zad_dn(settings_tmpl, {domain}), m);
}

unsigned long zad_domain_modify_synctime(char *domain, char *modtime)
{
    zad_mods m;
    m.add(LDAP_MOD_REPLACE, "pwkmodifyTimestamp", modtime);
    return zad_write_own(false, zad_dn(settings_tmpl, {domain}), m);
}

u_order_t *zad_domain_first(domain_t **uinfo)
{
    *uinfo = nullptr;
    std::vector<domain_entry> entries;
    if (!read_entries(zad_dn("ou=domainconfig, %s", {}), all_domains, entries))
        return nullptr;
    domain_t *array = nullptr;
    int count = 0;
    for (auto &d : entries) {
        if (!d.has_status()) {
            zad_log_sys(5, 20, "ERR: DomainStatus not found");
            continue;
        }
        if (d.deleting() || d.name.empty())
            continue;
        domain_t rec;
        memset(&rec, 0, sizeof rec);
        zad_copy(rec.domain, sizeof rec.domain, d.name);
        rec.recvdn = zad_strdup_retry(zad_join(d.recvdn));
        zad_copy(rec.synctime, sizeof rec.synctime, d.synctime);
        zad_array_push(array, count, rec);
    }
    u_order_t *cur = zad_cursor_make(array, count);
    if (cur)
        *uinfo = static_cast<domain_t *>(cur->uptr);
    return cur;
}

domain_t *zad_domain_next(u_order_t *uorder)
{
    return static_cast<domain_t *>(zad_cursor_next(uorder, sizeof(domain_t)));
}

int zad_domain_close(u_order_t *uorder)
{
    if (uorder == nullptr)
        return 0;
    auto recs = static_cast<domain_t *>(uorder->uptr);
    for (int i = 0; i < uorder->usize; i++)
        free(recs[i].recvdn);
    free(recs);
    free(uorder);
    return 0;
}

unsigned long zad_domain_search(char *domain, char *lastrecvdn, char *recvdn, char *synctime,
                                unsigned long *lastinfo)
{
    return lookup(domain, lastrecvdn, recvdn, synctime, nullptr, lastinfo, which::recvdn, true,
                  8);
}

unsigned long zad_domain_search_mng(char *domain, char *lastrecvdn, char *recvdn,
                                    char *synctime, unsigned long *status,
                                    unsigned long *lastinfo)
{
    return lookup(domain, lastrecvdn, recvdn, synctime, status, lastinfo, which::recvdn, false,
                  9);
}

unsigned long zad_domain_stsvr_search(char *domain, char *laststsvr, char *stsvr,
                                      unsigned long *lastinfo)
{
    return lookup(domain, laststsvr, stsvr, nullptr, nullptr, lastinfo, which::stsvr, true, 10);
}

unsigned long zad_domain_stsvr_search_mng(char *domain, char *laststsvr, char *stsvr,
                                          unsigned long *status, unsigned long *lastinfo)
{
    return lookup(domain, laststsvr, stsvr, nullptr, status, lastinfo, which::stsvr, false, 11);
}

unsigned long zad_domain_stsvr_first_mng(char *domain, char *laststsvr, char *stsvr,
                                         unsigned long *status, unsigned long *lastinfo)
{
    return stsvr_first(domain, laststsvr, stsvr, status, lastinfo, true);
}

unsigned long zad_domain_stsvr_next_mng(char *lastdomain, char *domain, char *laststsvr,
                                        char *stsvr, unsigned long *status,
                                        unsigned long *lastinfo)
{
    return stsvr_next(lastdomain, domain, laststsvr, stsvr, status, lastinfo, true);
}

unsigned long zad_domain_stsvr_first(char *domain, char *laststsvr, char *stsvr,
                                     unsigned long *lastinfo)
{
    return stsvr_first(domain, laststsvr, stsvr, nullptr, lastinfo, false);
}

unsigned long zad_domain_stsvr_next(char *lastdomain, char *domain, char *laststsvr,
                                    char *stsvr, unsigned long *lastinfo)
{
    return stsvr_next(lastdomain, domain, laststsvr, stsvr, nullptr, lastinfo, false);
}

} // extern "C"
