/*
 * mlmsg.cpp - a mailing list's texts and settings in the directory: the
 * help text "cn=<list>, ou=helpmsg for ml, ou=<domain>, <base>" (read page
 * by page), the welcome text under "ou=welcomemsg for ml" and the list
 * settings record (mlini) under "ou=mlini for ml".
 *
 * Callers: the console's list pages (write, delete), the list engine (read
 * the help and welcome texts), domain removal (delete).  Reads and writes
 * the directory only.  A help text keeps every line, repeated and empty
 * ones included: it is stored as one value of LF-ended lines, and the one
 * value per line that older entries hold reads the same.
 */
#include "zad_account.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr size_t help_line_max = 511;    // bytes of one stored help line
constexpr size_t help_text_max = 8191;   // bytes given to one call
constexpr size_t help_page_max = 512;    // characters of a page, final LF included
constexpr size_t welcome_max = 2047;     // bytes of a stored welcome text

std::string help_dn(const char *domain, const char *list)
{
    return zad_dn("cn=%s, ou=helpmsg for ml, ou=%s, %s", {list, domain});
}

std::string welcome_dn(const char *domain, const char *list)
{
    return zad_dn("cn=%s, ou=welcomemsg for ml, ou=%s, %s", {list, domain});
}

std::string mlini_dn(const char *domain, const char *list)
{
    return zad_dn("cn=%s, ou=mlini for ml, ou=%s, %s", {list, domain});
}

/* How a write reaches the directory: on a connection of its own through
 * the frame's wrappers (which log and release), or on the caller's
 * connection, logging only a refusal and leaving the connection open. */
struct writer {
    LDAP **ld;
    bool callers;

    bool search(const std::string &dn, const std::string &filter, zad_result &res)
    {
        if (!callers)
            return put_search_st(ld, const_cast<char *>(dn.c_str()), LDAP_SCOPE_SUBTREE,
                                 const_cast<char *>(filter.c_str()), nullptr, 0, &res.msg) == 0;
        timeval tv{init_timelimit, 0};
        int rc = ldap_search_ext_s(*ld, dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr,
                                   0, nullptr, nullptr, init_timelimit > 0 ? &tv : nullptr,
                                   LDAP_NO_LIMIT, &res.msg);
        if (rc != LDAP_SUCCESS)
            zad_log(1, 3, "ldap_search_s: %s(0x%x)", ldap_err2string(rc), (unsigned)rc);
        return rc == LDAP_SUCCESS;
    }

    unsigned long put(bool add, const std::string &dn, zad_mods &m)
    {
        if (callers)
            return zad_write_on(ld, add, dn, m);
        if (m.failed)
            return ZAD_LDAPERR;
        char *d = const_cast<char *>(dn.c_str());
        int rc = add ? put_add(ld, d, m.release()) : put_modify(ld, d, m.release());
        return rc == 0 ? ZAD_OK : ZAD_LDAPERR;
    }
};

/* The lines of a help text as they will be stored (UTF-8); false when a
 * line or the text is longer than the list engine's pages can carry. */
bool help_lines(const char *text, std::vector<std::string> &lines)
{
    std::string_view t(text ? text : "");
    if (t.size() > help_text_max)
        return false;
    lines = zad_lines(zad_to_dir(t));
    for (auto &l : lines) {
        if (l.size() > help_line_max)
            return false;
    }
    return true;
}

/* modify 0: a new entry holding the text; otherwise the text's lines are
 * added after those the entry holds.  The stored value is replaced by its
 * longer form in one modify that names the old value, so a concurrent
 * change makes the call fail instead of losing lines. */
unsigned long help_write(writer w, const char *domain, const char *list, const char *text,
                         long modify)
{
    std::vector<std::string> lines;
    if (!help_lines(text, lines))
        return ZAD_LDAPERR;
    std::string dn = help_dn(domain, list);
    zad_mods m;
    if (modify == 0) {
        m.add(LDAP_MOD_ADD, "objectClass", "organizationalRole");
        m.add(LDAP_MOD_ADD, "objectClass", "postwickServerMlHelpMessage");
        m.add(LDAP_MOD_ADD, "cn", list);
        m.add(LDAP_MOD_ADD, "pwkmlhelpmsg", zad_text_value(lines));
        return w.put(true, dn, m);
    }
    zad_result res;
    if (!w.search(dn, zad_filter("(cn=%s)", {list}), res))
        return ZAD_LDAPERR;
    std::vector<std::string> old_values, all;
    LDAPMessage *e = ldap_first_entry(*w.ld, res.msg);
    if (e == nullptr)
        return ZAD_LDAPERR;
    zad_each_attr(*w.ld, e, [&](std::string_view a, berval **v) {
        if (a != "pwkmlhelpmsg")
            return;
        for (size_t i = 0; v[i]; i++)
            old_values.emplace_back(zad_bv(v[i]));
        all = zad_values_lines(v);
    });
    all.insert(all.end(), lines.begin(), lines.end());
    for (auto &v : old_values)
        m.add(LDAP_MOD_DELETE, "pwkmlhelpmsg", v);
    m.add(LDAP_MOD_ADD, "pwkmlhelpmsg", zad_text_value(all));
    return w.put(false, dn, m);
}

/* ---- list settings ---- */

struct mlini_field {
    const char *attr;
    size_t offset;
    size_t size;   // 0: a number
};

#define TEXT(f, a) {a, offsetof(MLINI, f), sizeof(((MLINI *)nullptr)->f)}
#define NUMBER(f, a) {a, offsetof(MLINI, f), 0}

const mlini_field mlini_fields[] = {
    TEXT(mlini_help, "pwkmlinihelp"),
    TEXT(mlini_subscribe, "pwkmlinisubscribe"),
    TEXT(mlini_unsubscribe, "pwkmliniunsubscribe"),
    TEXT(mlini_member, "pwkmlinimember"),
    TEXT(mlini_off, "pwkmlinioff"),
    TEXT(mlini_on, "pwkmlinion"),
    TEXT(mlini_summary, "pwkmlinisummary"),
    TEXT(mlini_get, "pwkmliniget"),
    TEXT(mlini_stat, "pwkmlinistat"),
    TEXT(mlini_digest, "pwkmlinidigest"),
    TEXT(mlini_push, "pwkmlinipush"),
    TEXT(mlini_subject, "pwkmlinisubject"),
    TEXT(mlini_subjectfmt, "pwkmlinisubjectfmt"),
    TEXT(mlini_vstrml, "pwkmlinivstrml"),
    TEXT(mlini_vtrcmt, "pwkmlinivtrcmt"),
    TEXT(mlini_precedence, "pwkmliniprecedence"),
    NUMBER(mlini_journal, "pwkmlinijournal"),
    TEXT(mlini_dgttime, "pwkmlinidgttime"),
    TEXT(mlini_replytoedit, "pwkmlinireplytoedit"),
    TEXT(mlini_replyto, "pwkmlinireplyto"),
    NUMBER(mlini_defstatus, "pwkmlinidefstatus"),
    NUMBER(mlini_confirm, "pwkmliniconfirm"),
    NUMBER(mlini_maxsmry, "pwkmlinimaxsmry"),
};

#undef TEXT
#undef NUMBER

unsigned long mlini_write(bool add, char *domain, char *list, const MLINI *ini)
{
    int op = add ? LDAP_MOD_ADD : LDAP_MOD_REPLACE;
    zad_mods m;
    m.add(op, "objectClass", "organizationalRole");
    m.add(op, "objectClass", "postwickServerMlMlini");
    m.add(op, "cn", list);
    auto base = reinterpret_cast<const char *>(ini);
    for (auto &f : mlini_fields) {
        if (f.size == 0) {
            m.add(op, f.attr, std::to_string(*reinterpret_cast<const long *>(base + f.offset)));
        } else {
            const char *text = base + f.offset;
            m.add(op, f.attr, std::string_view(text, strnlen(text, f.size)));
        }
    }
    return zad_write_own(add, mlini_dn(domain, list), m);
}

unsigned long mlini_read(char *domain, char *list, MLINI *ini, bool translate)
{
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    std::string base = zad_dn("ou=mlini for ml, ou=%s, %s", {domain});
    std::string filter = zad_filter("(cn=%s)", {list});
    zad_result res;
    if (put_search_st(&c.ld, base.data(), LDAP_SCOPE_SUBTREE, filter.data(), nullptr, 0,
                      &res.msg) != 0)
        return ZAD_LDAPERR;
    bool any = false;
    auto out = reinterpret_cast<char *>(ini);
    for (LDAPMessage *e = ldap_first_entry(c.ld, res.msg); e; e = ldap_next_entry(c.ld, e)) {
        zad_each_attr(c.ld, e, [&](std::string_view a, berval **v) {
            any = true;
            std::string_view val = zad_bv(v[0]);
            for (auto &f : mlini_fields) {
                if (a != f.attr)
                    continue;
                if (f.size == 0)
                    *reinterpret_cast<unsigned long *>(out + f.offset) = zad_atol(val);
                else
                    zad_copy(out + f.offset, f.size, val);
            }
        });
    }
    if (translate && strcmp(ini->mlini_vstrml, "member") == 0)
        zad_copy(ini->mlini_vstrml, sizeof ini->mlini_vstrml, "deny");
    return any ? ZAD_OK : ZAD_NOTFOUND;
}

} // namespace

extern "C" {

unsigned long zad_ml_helpmsg_add(char *domain, char *list, const char *text, long modify)
{
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    return help_write({&c.ld, false}, domain, list, text, modify);
}

unsigned long zad_ml_helpmsg_modify(char *domain, char *list, const char *text, long modify)
{
    if (modify != 0)
        return zad_ml_helpmsg_add(domain, list, text, modify);
    // The whole text anew, in one modify of the existing entry: a refusal
    // leaves the old text in place, and a missing entry is not created.
    std::vector<std::string> lines;
    if (!help_lines(text, lines))
        return ZAD_LDAPERR;
    zad_mods m;
    m.add(LDAP_MOD_REPLACE, "objectClass", "organizationalRole");
    m.add(LDAP_MOD_REPLACE, "objectClass", "postwickServerMlHelpMessage");
    m.add(LDAP_MOD_REPLACE, "cn", list);
    m.add(LDAP_MOD_REPLACE, "pwkmlhelpmsg", zad_text_value(lines));
    return zad_write_own(false, help_dn(domain, list), m);
}

unsigned long zad_ml_helpmsg_exe(LDAP **ld, char *domain, char *list, const char *text,
                                 long modify)
{
    if (ld == nullptr || *ld == nullptr)
        return ZAD_LDAPERR;
    return help_write({ld, true}, domain, list, text, modify);
}

unsigned long zad_ml_helpmsg_add2(LDAP **ld, char *domain, char *list, const char *text)
{
    return zad_ml_helpmsg_exe(ld, domain, list, text, 0);
}

unsigned long zad_ml_helpmsg_modfy2(LDAP **ld, char *domain, char *list, const char *text)
{
    return zad_ml_helpmsg_exe(ld, domain, list, text, 1);
}

unsigned long zad_ml_helpmsg_search(char *domain, char *list, long *pos, char *text,
                                    long *more)
{
    text[0] = '\0';
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    // Searched below the folder of help texts: a list without an entry is
    // "not found", not a failed search.
    std::string dn = zad_dn("ou=helpmsg for ml, ou=%s, %s", {domain});
    std::string filter = zad_filter("(cn=%s)", {list});
    zad_result res;
    if (put_search_st(&c.ld, dn.data(), LDAP_SCOPE_SUBTREE, filter.data(), nullptr, 0,
                      &res.msg) != 0)
        return ZAD_LDAPERR;
    *more = 0;
    std::vector<std::string> lines;
    bool entry = false;
    for (LDAPMessage *e = ldap_first_entry(c.ld, res.msg); e; e = ldap_next_entry(c.ld, e)) {
        entry = true;
        zad_each_attr(c.ld, e, [&](std::string_view a, berval **v) {
            if (a == "pwkmlhelpmsg")
                lines = zad_values_lines(v);
        });
    }
    const long start = *pos;
    bool taken = false, reached = start == 0;
    std::string page;
    for (long n = 1; n <= (long)lines.size(); n++) {
        if (n <= start) {
            reached = reached || n == start;
            continue;
        }
        std::string line = zad_from_dir(lines[n - 1]);
        if (page.empty() && line.size() + 1 > help_page_max)
            line.resize(help_page_max - 1);   // an over-long old line still moves on
        if (page.size() + line.size() + 1 > help_page_max) {
            *more = 1;
            *pos = n - 1;
            break;
        }
        page += line;
        page += '\n';
        *pos = n;
        taken = true;
    }
    if (!page.empty())
        page.pop_back();
    zad_copy(text, help_page_max + 1, page);
    return entry && (taken || reached) ? ZAD_OK : ZAD_NOTFOUND;
}

unsigned long zad_ml_helpmsg_delete(char *domain, char *list)
{
    return zad_delete_own(help_dn(domain, list));
}

unsigned long zad_ml_helpmsg_delete2(LDAP **ld, char *domain, char *list)
{
    return zad_delete_on(ld, help_dn(domain, list), false);
}

unsigned long zad_ml_helpmsg_delete3(LDAP **ld, char *domain, char *list)
{
    return zad_delete_on(ld, help_dn(domain, list), true);
}

static unsigned long welcome_write(bool add, char *domain, char *list, const char *text)
{
    std::string value = zad_to_dir(text ? text : "");
    if (value.size() > welcome_max)
        return ZAD_LDAPERR;
    int op = add ? LDAP_MOD_ADD : LDAP_MOD_REPLACE;
    zad_mods m;
    m.add(op, "objectClass", "organizationalRole");
    m.add(op, "objectClass", "postwickServerMlWelcomeMessage");
    m.add(op, "cn", list);
    m.add(op, "pwkmlWelcomemsg", value);
    return zad_write_own(add, welcome_dn(domain, list), m);
}

unsigned long zad_ml_welcomemsg_add(char *domain, char *list, const char *text)
{
    return welcome_write(true, domain, list, text);
}

unsigned long zad_ml_welcomemsg_modify(char *domain, char *list, const char *text)
{
    return welcome_write(false, domain, list, text);
}

unsigned long zad_ml_welcomemsg_search(char *domain, char *list, char *text)
{
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    std::string dn = zad_dn("ou=welcomemsg for ml, ou=%s, %s", {domain});
    std::string filter = zad_filter("(cn=%s)", {list});
    zad_result res;
    if (put_search_st(&c.ld, dn.data(), LDAP_SCOPE_SUBTREE, filter.data(), nullptr, 0,
                      &res.msg) != 0)
        return ZAD_LDAPERR;
    bool any = false;
    for (LDAPMessage *e = ldap_first_entry(c.ld, res.msg); e; e = ldap_next_entry(c.ld, e)) {
        zad_each_attr(c.ld, e, [&](std::string_view a, berval **v) {
            any = true;
            for (size_t i = 0; a == "pwkmlWelcomemsg" && v[i]; i++)
                zad_copy(text, welcome_max + 1, zad_from_dir(zad_bv(v[i])));
        });
    }
    return any ? ZAD_OK : ZAD_NOTFOUND;
}

unsigned long zad_ml_welcomemsg_delete(char *domain, char *list)
{
    return zad_delete_own(welcome_dn(domain, list));
}

unsigned long zad_ml_welcomemsg_delete2(LDAP **ld, char *domain, char *list)
{
    return zad_delete_on(ld, welcome_dn(domain, list), false);
}

unsigned long zad_ml_welcomemsg_delete3(LDAP **ld, char *domain, char *list)
{
    return zad_delete_on(ld, welcome_dn(domain, list), true);
}

unsigned long zad_ml_mlini_add(char *domain, char *list, const MLINI *ini)
{
    return mlini_write(true, domain, list, ini);
}

unsigned long zad_ml_mlini_modify(char *domain, char *list, const MLINI *ini)
{
    return mlini_write(false, domain, list, ini);
}

unsigned long zad_ml_mlini_search(char *domain, char *list, MLINI *ini)
{
    return mlini_read(domain, list, ini, true);
}

unsigned long zad_ml_mlini_search_mng(char *domain, char *list, MLINI *ini)
{
    return mlini_read(domain, list, ini, false);
}

unsigned long zad_ml_mlini_delete(char *domain, char *list)
{
    return zad_delete_own(mlini_dn(domain, list));
}

} // extern "C"
