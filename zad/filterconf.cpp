/*
 * filterconf.cpp - mail filter rules ("ou=Filter Config, ou=Smtp Config"),
 * listed in the order of their management numbers.  Header conditions,
 * the attachment condition and the mark text are Japanese text: UTF-8 in
 * the directory, EUC-JP for the callers.
 *
 * Loaded by the SMTP daemons at start-up; edited and moved by the
 * console's filter page.
 */
#include "settings_util.h"

namespace {

// The entry template repeats the list's base, "ou=Filter Config, ou=Smtp Config", behind the cn.
// The two must change together, or rules would be written in one place and listed from another.
const zad_rule_kind kind = {
    "ou=Filter Config, ou=Smtp Config, %s",
    "cn=%s, ou=Filter Config, ou=Smtp Config, %s",
    "(pwkFilterName=%s)",
    true,
};

// Characters without the terminating NUL. The single-rule lookup uses it for the header text too.
constexpr size_t envelope_limit = 511;

/* A filter rule as read, before it is cut into fixed fields. */
struct filter_texts {
    // Envelope and header gather one line per value; the other texts are overwritten, so with
    // several values the last one stands.
    std::string name, action, envelope, header, attachment, mailaddress, xfilter;
};

/* Reads one attribute; header lines are kept while the text stays within
 * header_limit characters. */
void read_attr(filter_texts &t, std::string_view a, berval **v, size_t header_limit)
{
    for (size_t i = 0; v[i]; i++) {
        std::string_view x = zad_bv(v[i]);
        if (a == "pwkFilterName")
            t.name.assign(x);
        else if (a == "pwkAction")
            t.action = zad_commas_to_lines(x);
        else if (a == "pwkEnvelope")
            zad_append_line(t.envelope, x, envelope_limit);
        else if (a == "pwkHeader")
            zad_append_line(t.header, zad_from_dir(x), header_limit);
        else if (a == "pwkAttachment")
            t.attachment = zad_from_dir(x);
        else if (a == "pwkForwardMail")
            t.mailaddress.assign(x);
        else if (a == "pwkXFilter")
            t.xfilter = zad_from_dir(x);
    }
}

// Handles one attribute of a list record. The record's present texts are loaded first and all
// written back afterwards, so what earlier calls stored survives and further envelope or header
// lines are appended. The fields must therefore be terminated strings before the first call.
void fill(void *p, std::string_view a, berval **v)
{
    auto *r = static_cast<smtp_filterconf_t *>(p);
    filter_texts t{r->filtername, r->action,     r->envelope, r->header,
                   r->attachment, r->mailaddress, r->xfilter};
    // The list form lets the header fill its whole field less the NUL, not just envelope_limit
    // characters.
    read_attr(t, a, v, sizeof r->header - 1);
    zad_copy(r->filtername, sizeof r->filtername, t.name);
    zad_copy(r->action, sizeof r->action, t.action);
    zad_copy(r->envelope, sizeof r->envelope, t.envelope);
    zad_copy(r->header, sizeof r->header, t.header);
    zad_copy(r->attachment, sizeof r->attachment, t.attachment);
    zad_copy(r->mailaddress, sizeof r->mailaddress, t.mailaddress);
    zad_copy(r->xfilter, sizeof r->xfilter, t.xfilter);
}


std::string text(const char *s) { return s ? s : ""; }

// Takes off one newline at most; an empty text stays empty.
std::string without_final_newline(std::string s)
{
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

/* Conditions, one per line; the header ones converted first. */
std::vector<std::string> conditions(const char *t, bool japanese)
{
    std::string s = text(t);
    return zad_list_values(japanese ? zad_to_dir(s) : s, zad_last::newline);
}

} // namespace

extern "C" {

u_order_t *zad_smtp_filterconf_first(smtp_filterconf_t **uinfo)
{
    return zad_rules_first(kind, fill, uinfo);
}

smtp_filterconf_t *zad_smtp_filterconf_next(u_order_t *uorder)
{
    return zad_rules_next<smtp_filterconf_t>(uorder);
}

// The texts filled in here lie in arrays inside the record, so none needs a free of its own.
int zad_smtp_filterconf_close(u_order_t *uorder) { return zad_records_close(uorder); }

// filtername is both input and output: its key part selects the rule, and the buffer later
// receives the name and number found. The other buffers are written even when the read fails, so
// callers must go by the return code.
unsigned long zad_smtp_filterconf_search(char *filtername, char *action, char *envelope,
                                         char *header, char *attachment, char *mailaddress,
                                         char *xfilter)
{
    smtp_filterconf_t r;   // only for the field widths
    filter_texts t;
    std::string number;
    unsigned long rc = zad_rule_read(kind, zad_rule_key_split(filtername).key, number,
                                     [&](std::string_view a, berval **v) {
                                         read_attr(t, a, v, envelope_limit);
                                     });
    zad_copy(action, sizeof r.action, t.action);
    zad_copy(envelope, sizeof r.envelope, without_final_newline(t.envelope));
    // The caller's header buffer is taken as 512 bytes, whatever the width of the record's field.
    // A gathered text of 511 characters ending in a newline leaves 510 and the NUL.
    zad_copy(header, envelope_limit + 1, without_final_newline(t.header));
    zad_copy(attachment, sizeof r.attachment, t.attachment);
    zad_copy(mailaddress, sizeof r.mailaddress, t.mailaddress);
    zad_copy(xfilter, sizeof r.xfilter, t.xfilter);
    // After a failed read the caller's key stays as it was passed.
    if (rc == ZAD_OK)
        zad_rule_key_out(filtername, t.name, number);
    return rc;
}

// The name is used whole, as cn, as pwkFilterName and in the DN. Errors need no check between the
// steps, since zad_mods::add does nothing once one has failed.
unsigned long zad_smtp_filterconf_add(char *filtername, char *action, char *envelope,
                                      char *header, char *attachment, char *mailaddress,
                                      char *xfilter)
{
    std::string n = text(filtername);
    zad_mods mods;
    mods.add(LDAP_MOD_ADD, "objectClass", "organizationalRole");
    mods.add(LDAP_MOD_ADD, "objectClass", "postwickServerSmtpFilterConfig");
    mods.add(LDAP_MOD_ADD, "cn", n);
    mods.add(LDAP_MOD_ADD, "pwkManagementNumber", zad_rule_number_new(kind));
    mods.add(LDAP_MOD_ADD, "pwkFilterName", n);
    mods.add(LDAP_MOD_ADD, "pwkAction", text(action));
    // LDAP refuses an added attribute that has no value, so empty texts are left out. The same
    // test keeps null pointers away from the conversions below.
    if (!text(envelope).empty())
        zad_mods_values(mods, LDAP_MOD_ADD, "pwkEnvelope", conditions(envelope, false));
    if (!text(header).empty())
        zad_mods_values(mods, LDAP_MOD_ADD, "pwkHeader", conditions(header, true));
    if (!text(attachment).empty())
        mods.add(LDAP_MOD_ADD, "pwkAttachment", zad_to_dir(attachment));
    if (!text(mailaddress).empty())
        mods.add(LDAP_MOD_ADD, "pwkForwardMail", mailaddress);
    if (!text(xfilter).empty())
        mods.add(LDAP_MOD_ADD, "pwkXFilter", zad_to_dir(xfilter));
    return zad_write_add(zad_rule_dn(kind, n), mods);
}

// Rewrites the rule from the arguments: a null or empty condition clears what was stored instead
// of keeping it.
unsigned long zad_smtp_filterconf_modify(char *filtername, char *action, char *envelope,
                                         char *header, char *attachment, char *mailaddress,
                                         char *xfilter)
{
    zad_rule_key k = zad_rule_key_split(filtername);
    zad_mods mods;
    // makemod gathers values of the same operation and attribute, so these two calls become one
    // replace with both classes, not a second replace undoing the first.
    mods.add(LDAP_MOD_REPLACE, "objectClass", "organizationalRole");
    mods.add(LDAP_MOD_REPLACE, "objectClass", "postwickServerSmtpFilterConfig");
    // cn names the entry and must match the DN built from the same key below; a modify cannot
    // rename a rule.
    mods.add(LDAP_MOD_REPLACE, "cn", k.key);
    // Without a number in the key the stored one is not touched, and the rule keeps its place in
    // the list.
    if (k.number)
        mods.add(LDAP_MOD_REPLACE, "pwkManagementNumber", *k.number);
    mods.add(LDAP_MOD_REPLACE, "pwkFilterName", k.key);
    mods.add(LDAP_MOD_REPLACE, "pwkAction", text(action));
    // A replace without values removes the attribute and also succeeds when the entry has none,
    // whereas a delete operation would be refused.
    if (text(envelope).empty())
        mods.add(LDAP_MOD_REPLACE, "pwkEnvelope");
    else
        zad_mods_values(mods, LDAP_MOD_REPLACE, "pwkEnvelope", conditions(envelope, false));
    if (text(header).empty())
        mods.add(LDAP_MOD_REPLACE, "pwkHeader");
    else
        zad_mods_values(mods, LDAP_MOD_REPLACE, "pwkHeader", conditions(header, true));
    zad_mods_optional(mods, "pwkAttachment", zad_to_dir(text(attachment)));
    zad_mods_optional(mods, "pwkForwardMail", text(mailaddress));
    zad_mods_optional(mods, "pwkXFilter", zad_to_dir(text(xfilter)));
    return zad_write_modify(zad_rule_dn(kind, k.key), mods);
}

// The name goes into the DN as given, without zad_rule_key_split, so it must not carry a number
// part.
unsigned long zad_smtp_filterconf_delete(char *filtername)
{
    return zad_delete_own(zad_rule_dn(kind, text(filtername)));
}

} // extern "C"
