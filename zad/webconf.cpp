/*
 * webconf.cpp - the settings entries of the POP and IMAP servers, the web
 * server, the webmail, user-settings and mailbox-manager modules and the
 * list-archive module, one entry each directly below the base DN.
 *
 * Read by the services at start-up (a missing attribute leaves the
 * caller's default in place); written by the console.
 */
#include "settings_util.h"

namespace {

/* A settings entry: its DN and the attributes of its numbers in the order
 * of the operations' arguments. */
struct settings_entry {
    // The one %s is left for zad_dn to fill: the functions below pass it an empty argument list.
    const char *dn;
    // Position is the only link between a number and its attribute: attrs[i] goes with the i-th
    // element of the list an operation passes. Adding, removing or moving a name here needs the
    // same change in that entry's search and modify functions.
    std::vector<const char *> attrs;
};

// The vector member means these tables are built at run time, so no operation may be called from
// another file's static constructor, which could run before they exist.
const settings_entry pop = {"ou=Pop Config, %s",
                            {"pwkPopPort", "pwkPopSport", "pwkPopBacklog", "pwkPopTimeout",
                             "pwkPopAuthtimeout", "pwkPopMaxProcess", "pwkPopMaxThread",
                             "pwkPopLoglevel"}};
const settings_entry imap = {"ou=Imap Config, %s",
                             {"pwkImapPort", "pwkImapSport", "pwkImapBacklog", "pwkImapTimeout",
                              "pwkImapAuthtimeout", "pwkImapMaxProcess", "pwkImapMaxThread",
                              "pwkImapLoglevel"}};
// Not the POP and IMAP layout: counting from 0, positions 4 and 5 are the admin ports, where those
// two have the authentication time-out and the process limit.
const settings_entry http = {"ou=Http Config, %s",
                             {"pwkHttpPort", "pwkHttpSport", "pwkHttpBacklog", "pwkHttpTimeout",
                              "pwkHttpAdminPort", "pwkHttpAdminSslPort", "pwkHttpProcess",
                              "pwkHttpMaxThread", "pwkHttpLoglevel"}};
// Only the numbers are listed; pwkHost is text, so settings_search and zad_webmailconf_modify
// handle it apart from this table.
const settings_entry webmail = {"ou=Webmail Config, %s",
                                {"pwkWebmailTimeout", "pwkWebmailLoglevel"}};
const settings_entry userconf = {"ou=Userconf Config, %s",
                                 {"pwkUserconfTimeout", "pwkUserconfLoglevel"}};
const settings_entry stashweb = {"ou=Stashweb Config, %s",
                                 {"pwkStashwebTimeout", "pwkStashwebLoglevel"}};
const settings_entry mllog = {"ou=Mllog Config, %s", {"pwkMllogLoglevel"}};

// The bound given to zad_copy, not a size learned from the caller: a buffer passed as host must
// have room for 256 bytes.
constexpr size_t host_size = 256;

/* Reads the numbers into out (one pointer per attribute); a missing
 * attribute leaves its output alone.  host receives pwkHost when given. */
unsigned long settings_search(const settings_entry &e, std::initializer_list<long *> out,
                              char *host = nullptr)
{
    // Only the first value of an attribute is used. The result of the read is returned unchanged,
    // and it is the caller's only way to tell a failed read from defaults left in place.
    return zad_read_entries(zad_dn(e.dn, {}), nullptr, [&](std::string_view a, berval **v) {
        if (host && a == "pwkHost")
            zad_copy(host, host_size, zad_bv(v[0]));
        // Names are compared as text, case-sensitively. For pop, "pwkPopTimeout" matches at i = 3,
        // so the number lands in pop_timeout, the fourth pointer. Nothing checks the length of
        // out: it needs a valid pointer for each name in attrs.
        for (size_t i = 0; i < e.attrs.size(); i++) {
            if (a == e.attrs[i])
                *out.begin()[i] = zad_atol(zad_bv(v[0]));
        }
    });
}

// Fills mods but sends nothing, which lets zad_webmailconf_modify put its host into the same set
// of changes.
void settings_mods(zad_mods &mods, const settings_entry &e, std::initializer_list<long> values)
{
    // An LDAP replace creates a missing attribute and overwrites an existing one, so it does not
    // matter whether the number was stored before.
    for (size_t i = 0; i < e.attrs.size(); i++)
        mods.add(LDAP_MOD_REPLACE, e.attrs[i], zad_num(values.begin()[i]));
}

// Each number is written whether or not it changed, so a caller changing one setting must pass the
// current values of the others too, or they are overwritten.
unsigned long settings_modify(const settings_entry &e, std::initializer_list<long> values)
{
    zad_mods mods;
    settings_mods(mods, e, values);
    return zad_write_modify(zad_dn(e.dn, {}), mods);
}

} // namespace

extern "C" {

unsigned long zad_pop_popconf_search(long *pop_port, long *pop_sport, long *pop_backlog,
                                     long *pop_timeout, long *pop_authtimeout,
                                     long *pop_max_process, long *pop_max_thread,
                                     long *pop_loglevel)
{
    return settings_search(pop, {pop_port, pop_sport, pop_backlog, pop_timeout, pop_authtimeout,
                                 pop_max_process, pop_max_thread, pop_loglevel});
}

unsigned long zad_pop_popconf_modify(long pop_port, long pop_sport, long pop_backlog,
                                     long pop_timeout, long pop_authtimeout, long pop_max_process,
                                     long pop_max_thread, long pop_loglevel)
{
    return settings_modify(pop, {pop_port, pop_sport, pop_backlog, pop_timeout, pop_authtimeout,
                                 pop_max_process, pop_max_thread, pop_loglevel});
}

unsigned long zad_imap_imapconf_search(long *imap_port, long *imap_sport, long *imap_backlog,
                                       long *imap_timeout, long *imap_authtimeout,
                                       long *imap_max_process, long *imap_max_thread,
                                       long *imap_loglevel)
{
    return settings_search(imap, {imap_port, imap_sport, imap_backlog, imap_timeout,
                                  imap_authtimeout, imap_max_process, imap_max_thread,
                                  imap_loglevel});
}

unsigned long zad_imap_imapconf_modify(long imap_port, long imap_sport, long imap_backlog,
                                       long imap_timeout, long imap_authtimeout,
                                       long imap_max_process, long imap_max_thread,
                                       long imap_loglevel)
{
    return settings_modify(imap, {imap_port, imap_sport, imap_backlog, imap_timeout,
                                  imap_authtimeout, imap_max_process, imap_max_thread,
                                  imap_loglevel});
}

unsigned long zad_http_httpconf_search(long *http_port, long *http_sport, long *http_backlog,
                                       long *http_timeout, long *http_admin_port,
                                       long *http_admin_sport, long *http_nprocess,
                                       long *http_maxthread, long *http_loglevel)
{
    // http_nprocess receives pwkHttpProcess and http_admin_sport receives pwkHttpAdminSslPort: the
    // position pairs them, not the spelling.
    return settings_search(http, {http_port, http_sport, http_backlog, http_timeout,
                                  http_admin_port, http_admin_sport, http_nprocess, http_maxthread,
                                  http_loglevel});
}

unsigned long zad_http_httpconf_modify(long http_port, long http_sport, long http_backlog,
                                       long http_timeout, long http_admin_port,
                                       long http_admin_sport, long http_nprocess,
                                       long http_maxthread, long http_loglevel)
{
    return settings_modify(http, {http_port, http_sport, http_backlog, http_timeout,
                                  http_admin_port, http_admin_sport, http_nprocess, http_maxthread,
                                  http_loglevel});
}

unsigned long zad_webmailconf_search(long *webmail_timeout, long *webmail_loglevel,
                                     char *webmail_smtphost)
{
    // Unlike the numbers, the host does not keep the caller's value: it is an empty string when
    // pwkHost is missing or the read fails before reaching it.
    webmail_smtphost[0] = '\0';
    return settings_search(webmail, {webmail_timeout, webmail_loglevel}, webmail_smtphost);
}

unsigned long zad_webmailconf_modify(long webmail_timeout, long webmail_loglevel,
                                     char *webmail_smtphost, char *old_webmail_smtphost)
{
    zad_mods mods;
    settings_mods(mods, webmail, {webmail_timeout, webmail_loglevel});
    std::string host = webmail_smtphost ? webmail_smtphost : "";
    // The old host is only a flag that a value was there; its text is not compared with the new
    // one, so an unchanged host is passed on again.
    bool had = old_webmail_smtphost && old_webmail_smtphost[0];
    // With a new host of "" and an old one of "mx1", the empty text still goes to
    // zad_mods_optional; with both empty, pwkHost stays out of the changes.
    if (!host.empty() || had)
        zad_mods_optional(mods, "pwkHost", host);
    return zad_write_modify(zad_dn(webmail.dn, {}), mods);
}

unsigned long zad_userconfconf_search(long *conf_timeout, long *conf_loglevel)
{
    return settings_search(userconf, {conf_timeout, conf_loglevel});
}

unsigned long zad_userconfconf_modify(long conf_timeout, long conf_loglevel)
{
    return settings_modify(userconf, {conf_timeout, conf_loglevel});
}

unsigned long zad_stashwebconf_search(long *stashweb_timeout, long *stashweb_loglevel)
{
    return settings_search(stashweb, {stashweb_timeout, stashweb_loglevel});
}

unsigned long zad_stashwebconf_modify(long stashweb_timeout, long stashweb_loglevel)
{
    // Time-out first, then log level, as in stashweb.attrs: both are plain longs, so a swapped
    // pair would compile and store each number under the other's attribute.
    return settings_modify(stashweb, {stashweb_timeout, stashweb_loglevel});
}

unsigned long zad_mllogconf_search(long *mllog_loglevel)
{
    // A list of one pointer, to match the single name in mllog.attrs.
    return settings_search(mllog, {mllog_loglevel});
}

unsigned long zad_mllogconf_modify(long mllog_loglevel)
{
    return settings_modify(mllog, {mllog_loglevel});
}

} // extern "C"
