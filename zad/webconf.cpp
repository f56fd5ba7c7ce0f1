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

/* One number of a settings entry: its attribute and the caller's value. */
struct setting {
    const char *attr;
    long *value;
};

unsigned long settings_search(const char *dn, std::initializer_list<setting> settings)
{
    return zad_read_entries(zad_dn(dn, {}), nullptr, [&](std::string_view a, berval **v) {
        for (const setting &s : settings) {
            if (a == s.attr)
                *s.value = zad_atol(zad_bv(v[0]));
        }
    });
}

void settings_mods(zad_mods &mods, std::initializer_list<setting> settings)
{
    for (const setting &s : settings)
        mods.add(LDAP_MOD_REPLACE, s.attr, zad_num(*s.value));
}

unsigned long settings_modify(const char *dn, std::initializer_list<setting> settings)
{
    zad_mods mods;
    settings_mods(mods, settings);
    return zad_write_modify(zad_dn(dn, {}), mods);
}

const char pop_dn[] = "ou=Pop Config, %s";
const char imap_dn[] = "ou=Imap Config, %s";
const char http_dn[] = "ou=Http Config, %s";
const char webmail_dn[] = "ou=Webmail Config, %s";
const char userconf_dn[] = "ou=Userconf Config, %s";
const char stashweb_dn[] = "ou=Stashweb Config, %s";
const char mllog_dn[] = "ou=Mllog Config, %s";

constexpr size_t host_size = 256;

} // namespace

extern "C" {

unsigned long zad_pop_popconf_search(long *pop_port, long *pop_sport, long *pop_backlog,
                                     long *pop_timeout, long *pop_authtimeout,
                                     long *pop_max_process, long *pop_max_thread,
                                     long *pop_loglevel)
{
    return settings_search(pop_dn, {{"pwkPopPort", pop_port},
                                    {"pwkPopSport", pop_sport},
                                    {"pwkPopBacklog", pop_backlog},
                                    {"pwkPopTimeout", pop_timeout},
                                    {"pwkPopAuthtimeout", pop_authtimeout},
                                    {"pwkPopMaxProcess", pop_max_process},
                                    {"pwkPopMaxThread", pop_max_thread},
                                    {"pwkPopLoglevel", pop_loglevel}});
}

unsigned long zad_pop_popconf_modify(long pop_port, long pop_sport, long pop_backlog,
                                     long pop_timeout, long pop_authtimeout, long pop_max_process,
                                     long pop_max_thread, long pop_loglevel)
{
    return settings_modify(pop_dn, {{"pwkPopPort", &pop_port},
                                    {"pwkPopSport", &pop_sport},
                                    {"pwkPopBacklog", &pop_backlog},
                                    {"pwkPopTimeout", &pop_timeout},
                                    {"pwkPopAuthtimeout", &pop_authtimeout},
                                    {"pwkPopMaxProcess", &pop_max_process},
                                    {"pwkPopMaxThread", &pop_max_thread},
                                    {"pwkPopLoglevel", &pop_loglevel}});
}

unsigned long zad_imap_imapconf_search(long *imap_port, long *imap_sport, long *imap_backlog,
                                       long *imap_timeout, long *imap_authtimeout,
                                       long *imap_max_process, long *imap_max_thread,
                                       long *imap_loglevel)
{
    return settings_search(imap_dn, {{"pwkImapPort", imap_port},
                                     {"pwkImapSport", imap_sport},
                                     {"pwkImapBacklog", imap_backlog},
                                     {"pwkImapTimeout", imap_timeout},
                                     {"pwkImapAuthtimeout", imap_authtimeout},
                                     {"pwkImapMaxProcess", imap_max_process},
                                     {"pwkImapMaxThread", imap_max_thread},
                                     {"pwkImapLoglevel", imap_loglevel}});
}

unsigned long zad_imap_imapconf_modify(long imap_port, long imap_sport, long imap_backlog,
                                       long imap_timeout, long imap_authtimeout,
                                       long imap_max_process, long imap_max_thread,
                                       long imap_loglevel)
{
    return settings_modify(imap_dn, {{"pwkImapPort", &imap_port},
                                     {"pwkImapSport", &imap_sport},
                                     {"pwkImapBacklog", &imap_backlog},
                                     {"pwkImapTimeout", &imap_timeout},
                                     {"pwkImapAuthtimeout", &imap_authtimeout},
                                     {"pwkImapMaxProcess", &imap_max_process},
                                     {"pwkImapMaxThread", &imap_max_thread},
                                     {"pwkImapLoglevel", &imap_loglevel}});
}

unsigned long zad_http_httpconf_search(long *http_port, long *http_sport, long *http_backlog,
                                       long *http_timeout, long *http_admin_port,
                                       long *http_admin_sport, long *http_nprocess,
                                       long *http_maxthread, long *http_loglevel)
{
    return settings_search(http_dn, {{"pwkHttpPort", http_port},
                                     {"pwkHttpSport", http_sport},
                                     {"pwkHttpBacklog", http_backlog},
                                     {"pwkHttpTimeout", http_timeout},
                                     {"pwkHttpAdminPort", http_admin_port},
                                     {"pwkHttpAdminSslPort", http_admin_sport},
                                     {"pwkHttpProcess", http_nprocess},
                                     {"pwkHttpMaxThread", http_maxthread},
                                     {"pwkHttpLoglevel", http_loglevel}});
}

unsigned long zad_http_httpconf_modify(long http_port, long http_sport, long http_backlog,
                                       long http_timeout, long http_admin_port,
                                       long http_admin_sport, long http_nprocess,
                                       long http_maxthread, long http_loglevel)
{
    return settings_modify(http_dn, {{"pwkHttpPort", &http_port},
                                     {"pwkHttpSport", &http_sport},
                                     {"pwkHttpBacklog", &http_backlog},
                                     {"pwkHttpTimeout", &http_timeout},
                                     {"pwkHttpAdminPort", &http_admin_port},
                                     {"pwkHttpAdminSslPort", &http_admin_sport},
                                     {"pwkHttpProcess", &http_nprocess},
                                     {"pwkHttpMaxThread", &http_maxthread},
                                     {"pwkHttpLoglevel", &http_loglevel}});
}

unsigned long zad_webmailconf_search(long *webmail_timeout, long *webmail_loglevel,
                                     char *webmail_smtphost)
{
    webmail_smtphost[0] = '\0';
    return zad_read_entries(zad_dn(webmail_dn, {}), nullptr, [&](std::string_view a, berval **v) {
        if (a == "pwkWebmailTimeout")
            *webmail_timeout = zad_atol(zad_bv(v[0]));
        else if (a == "pwkWebmailLoglevel")
            *webmail_loglevel = zad_atol(zad_bv(v[0]));
        else if (a == "pwkHost")
            zad_copy(webmail_smtphost, host_size, zad_bv(v[0]));
    });
}

unsigned long zad_webmailconf_modify(long webmail_timeout, long webmail_loglevel,
                                     char *webmail_smtphost, char *old_webmail_smtphost)
{
    zad_mods mods;
    settings_mods(mods, {{"pwkWebmailTimeout", &webmail_timeout},
                         {"pwkWebmailLoglevel", &webmail_loglevel}});
    std::string host = webmail_smtphost ? webmail_smtphost : "";
    bool had = old_webmail_smtphost && old_webmail_smtphost[0];
    if (!host.empty() || had)
        zad_mods_optional(mods, "pwkHost", host);
    return zad_write_modify(zad_dn(webmail_dn, {}), mods);
}

unsigned long zad_userconfconf_search(long *conf_timeout, long *conf_loglevel)
{
    return settings_search(userconf_dn, {{"pwkUserconfTimeout", conf_timeout},
                                         {"pwkUserconfLoglevel", conf_loglevel}});
}

unsigned long zad_userconfconf_modify(long conf_timeout, long conf_loglevel)
{
    return settings_modify(userconf_dn, {{"pwkUserconfTimeout", &conf_timeout},
                                         {"pwkUserconfLoglevel", &conf_loglevel}});
}

unsigned long zad_stashwebconf_search(long *stashweb_timeout, long *stashweb_loglevel)
{
    return settings_search(stashweb_dn, {{"pwkStashwebTimeout", stashweb_timeout},
                                         {"pwkStashwebLoglevel", stashweb_loglevel}});
}

unsigned long zad_stashwebconf_modify(long stashweb_timeout, long stashweb_loglevel)
{
    return settings_modify(stashweb_dn, {{"pwkStashwebTimeout", &stashweb_timeout},
                                         {"pwkStashwebLoglevel", &stashweb_loglevel}});
}

unsigned long zad_mllogconf_search(long *mllog_loglevel)
{
    return settings_search(mllog_dn, {{"pwkMllogLoglevel", mllog_loglevel}});
}

unsigned long zad_mllogconf_modify(long mllog_loglevel)
{
    return settings_modify(mllog_dn, {{"pwkMllogLoglevel", &mllog_loglevel}});
}

} // extern "C"
