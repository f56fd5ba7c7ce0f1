/*
 * smtpconf.cpp - the SMTP service settings below "ou=Smtp Config": the
 * services entry and its second page, the security lists (read in pages),
 * the queue and retry settings and the SMTP connection entry.
 *
 * Read by the SMTP daemons at start-up, read and written by the console's
 * SMTP pages.  Each call opens and releases its own connection.
 */
#include "settings_util.h"

#include <cstring>

namespace {

// The %s is left for zad_dn, which gets no arguments for these templates. The four entries are
// siblings, so the subtree search below one of them does not return the attributes of another.
const char services_dn[] = "ou=Services Config, ou=Smtp Config, %s";
const char services2_dn[] = "ou=Services Config2, ou=Smtp Config, %s";
const char security_dn[] = "ou=Security Config, ou=Smtp Config, %s";
const char queue_dn[] = "ou=Queue Config, ou=Smtp Config, %s";

// Limits count characters without the terminating zero, so buffers are passed to zad_copy as limit
// + 1. The two sizes below include the zero and are passed as they are.
constexpr size_t text_limit = 511;      // a page, the error-mail list, the windows
constexpr size_t net_limit = 204799;    // a page of the trusted networks
constexpr size_t auth_size = 80;
constexpr size_t host_size = 256;


/* The services entry's numbers, in the order of the operations' arguments
 * (the auth text comes after the first three). */
const char *const services_attrs[] = {
    "pwkSmtpPort",          "pwkTimeoutSend",           "pwkTimeoutRecv",
    "pwkMaxmessagesize",    "pwkSmtpRcvMaxProcess",     "pwkSmtpRcvMaxThread",
    "pwkSmtpSndMaxProcess", "pwkSmtpSndQueueMaxThread", "pwkSmtpSndMailMaxThread",
    "pwkSmtpLoglevel",      "pwkSmtpSport",             "pwkSmtpBacklog",
};
// An index into services_attrs is also the index into the callers' argument arrays, so a new
// attribute needs the same position in all four wrappers.
constexpr size_t services_count = std::size(services_attrs);
// Twelve attributes less two gives ten. The two must stay last in the table, since the short form
// writes a prefix of it.
constexpr size_t services_first_form = services_count - 2;   // without the TLS port and backlog

/* out holds one pointer per attribute, NULL for those the form lacks. */
unsigned long services_search(u_long *const (&out)[services_count], char *auth)
{
    // Clearing first means that an attribute that is absent, or a search that fails, leaves 0 and
    // an empty auth text instead of the caller's old contents.
    for (u_long *o : out) {
        if (o)
            *o = 0;
    }
    auth[0] = '\0';
    return zad_read_entries(zad_dn(services_dn, {}), nullptr, [&](std::string_view a, berval **v) {
        if (a == "pwkAuth")
            zad_copy(auth, auth_size, zad_bv(v[0]));
        // The names are compared byte for byte. A NULL slot is skipped before any write, which is
        // how the short form ignores the TLS port and backlog.
        for (size_t i = 0; i < services_count; i++) {
            if (out[i] && a == services_attrs[i])
                *out[i] = zad_num32_read(zad_bv(v[0]));
        }
    });
}

/* values in argument order; count is how many the form writes. */
unsigned long services_modify(const u_long (&values)[services_count], size_t count,
                              const char *auth)
{
    // Every number goes through zad_num32, so 3000000000 is stored as "-1294967296" and
    // zad_num32_read turns it back into 3000000000. Attributes from count onwards are not named in
    // the modification and keep their stored values.
    zad_mods mods;
    for (size_t i = 0; i < count; i++) {
        mods.add(LDAP_MOD_REPLACE, services_attrs[i], zad_num32(values[i]));
        // Index 2 is the third number, after which the argument order has the auth text. A NULL or
        // empty auth removes pwkAuth.
        if (i == 2)
            zad_mods_optional(mods, "pwkAuth", auth ? auth : "");
    }
    return zad_write_modify(zad_dn(services_dn, {}), mods);
}

/* One of the four security lists while a page is read. */
struct page_list {
    const char *attr;
    // The caller's buffer, not owned; it must hold limit + 1 bytes.
    char *out;
    size_t limit;
    std::optional<std::string> after;   // continue after this value
    bool started;
    // Set once a value did not fit; from then on the page takes nothing more.
    bool full = false;
    std::string text;

    page_list(const char *a, char *o, const char *last, size_t lim) : attr(a), out(o), limit(lim)
    {
        // NULL starts at the first value. A text that is empty but not NULL gives an empty key,
        // which no ordinary value equals, so a list whose previous page was empty stays empty
        // while the caller pages through the others.
        if (last != nullptr)
            after.emplace(zad_continue_key(last, lim));
        started = !after;
    }

    bool take(std::string_view value, u_long *more)
    {
        // A later, shorter value might still fit, but it would become the last line of the page.
        // The next call would then continue after it and the value that did not fit would be lost.
        if (full)
            return false;
        // The value that ended the previous page is itself not repeated; taking begins with the
        // one after it. This relies on the server returning the values in the same order on each
        // call.
        if (!started) {
            started = *after == value;
            return false;
        }
        // The newline counts too: with limit 511 and 500 characters collected, a value of 10 fits
        // exactly (500 + 10 + 1), while one of 11 closes the page and raises the shared flag.
        if (!zad_append_line(text, value, limit)) {
            full = true;
            *more = 1;
        }
        return true;
    }

    void finish()
    {
        // Without the last newline, the last line of the page is the last value, which is what
        // zad_continue_key looks for. After "a" and a stored empty line the text "a\n\n\n" becomes
        // "a\n\n"; its last line is empty, so the key is one newline and matches that stored
        // value.
        if (!text.empty())
            text.pop_back();
        zad_copy(out, limit + 1, text);
    }
};

} // namespace

extern "C" {

unsigned long zad_smtp_servicesconf_search(u_long *smtpport, u_long *timeout_send,
                                           u_long *timeout_recv, char *auth,
                                           u_long *maxmessagesize, u_long *rcvprocess,
                                           u_long *rcvmaxthread, u_long *sndprocess,
                                           u_long *sndqueuemaxthread, u_long *sndmailmaxthread,
                                           u_long *loglevel)
{
    // All slots have the same type, so the compiler does not notice a swapped pair: the order must
    // follow services_attrs, with auth passed separately. The two NULLs stand for the TLS port and
    // backlog.
    return services_search({smtpport, timeout_send, timeout_recv, maxmessagesize, rcvprocess,
                            rcvmaxthread, sndprocess, sndqueuemaxthread, sndmailmaxthread, loglevel,
                            nullptr, nullptr},
                           auth);
}

unsigned long zad_smtp_servicesconf_search2(u_long *smtpport, u_long *timeout_send,
                                            u_long *timeout_recv, char *auth,
                                            u_long *maxmessagesize, u_long *rcvprocess,
                                            u_long *rcvmaxthread, u_long *sndprocess,
                                            u_long *sndqueuemaxthread, u_long *sndmailmaxthread,
                                            u_long *loglevel, u_long *smtpsport, u_long *backlog)
{
    return services_search({smtpport, timeout_send, timeout_recv, maxmessagesize, rcvprocess,
                            rcvmaxthread, sndprocess, sndqueuemaxthread, sndmailmaxthread, loglevel,
                            smtpsport, backlog},
                           auth);
}

unsigned long zad_smtp_servicesconf_modify(u_long smtpport, u_long timeout_send,
                                           u_long timeout_recv, char *auth, u_long maxmessagesize,
                                           u_long rcvprocess, u_long rcvmaxthread,
                                           u_long sndprocess, u_long sndqueuemaxthread,
                                           u_long sndmailmaxthread, u_long loglevel)
{
    // The two zeros just fill the array. With services_first_form as the count they are not
    // written, so a stored TLS port and backlog survive a change made through this form.
    return services_modify({smtpport, timeout_send, timeout_recv, maxmessagesize, rcvprocess,
                            rcvmaxthread, sndprocess, sndqueuemaxthread, sndmailmaxthread, loglevel,
                            0, 0},
                           services_first_form, auth);
}

unsigned long zad_smtp_servicesconf_modify2(u_long smtpport, u_long timeout_send,
                                            u_long timeout_recv, char *auth,
                                            u_long maxmessagesize, u_long rcvprocess,
                                            u_long rcvmaxthread, u_long sndprocess,
                                            u_long sndqueuemaxthread, u_long sndmailmaxthread,
                                            u_long loglevel, u_long smtpsport, u_long backlog)
{
    return services_modify({smtpport, timeout_send, timeout_recv, maxmessagesize, rcvprocess,
                            rcvmaxthread, sndprocess, sndqueuemaxthread, sndmailmaxthread, loglevel,
                            smtpsport, backlog},
                           services_count, auth);
}

unsigned long zad_smtp_servicesconf_cont_search(u_long *rcvmaxrcpt, u_long *sndmaxrcpt,
                                                u_long *maxhop, u_long *etrn, u_long *greethost,
                                                u_long *rcvhead, char *errormail)
{
    // Pairs each attribute name with its output, so the clearing loop and the lookup share one
    // table. None of the six pointers may be NULL, as each is written to without a test.
    const std::pair<const char *, u_long *> numbers[] = {
        {"pwkSmtpRcvMaxRcpt", rcvmaxrcpt}, {"pwkSmtpSndMaxRcpt", sndmaxrcpt},
        {"pwkSmtpMaxHot", maxhop},         {"pwkSmtpEtrn", etrn},
        {"pwkSmtpGreetHost", greethost},   {"pwkSmtpRcvHeadCustom", rcvhead},
    };
    for (auto &[name, out] : numbers)
        *out = 0;
    std::string mail;
    unsigned long rc =
        zad_read_entries(zad_dn(services2_dn, {}), nullptr, [&](std::string_view a, berval **v) {
            // The error-mail attribute holds one address per value, so every value is visited. For
            // a number with several values the last one read wins.
            for (size_t i = 0; v[i]; i++) {
                if (a == "pwkErrorMailCopy") {
                    // A value that would take the text past 511 characters leaves it unchanged, so
                    // the list is not cut in the middle of an address.
                    zad_append_line(mail, zad_bv(v[i]), text_limit);
                    continue;
                }
                for (auto &[name, out] : numbers) {
                    if (a == name)
                        *out = zad_num32_read(zad_bv(v[i]));
                }
            }
        });
    // Runs after a failed search as well and then stores an empty text, so errormail is set
    // whatever rc says.
    zad_copy(errormail, text_limit + 1, mail);
    return rc;
}

unsigned long zad_smtp_servicesconf_cont_modify(u_long rcvmaxrcpt, u_long sndmaxrcpt,
                                                u_long maxhop, u_long etrn, u_long greethost,
                                                u_long rcvhead, char *errormail)
{
    zad_mods mods;
    mods.add(LDAP_MOD_REPLACE, "pwkSmtpRcvMaxRcpt", zad_num32(rcvmaxrcpt));
    mods.add(LDAP_MOD_REPLACE, "pwkSmtpSndMaxRcpt", zad_num32(sndmaxrcpt));
    mods.add(LDAP_MOD_REPLACE, "pwkSmtpMaxHot", zad_num32(maxhop));
    mods.add(LDAP_MOD_REPLACE, "pwkSmtpEtrn", zad_num32(etrn));
    mods.add(LDAP_MOD_REPLACE, "pwkSmtpGreetHost", zad_num32(greethost));
    mods.add(LDAP_MOD_REPLACE, "pwkSmtpRcvHeadCustom", zad_num32(rcvhead));
    // The values join a single replace of the attribute, so the old list goes as a whole. A NULL
    // list is treated like an empty text, for which as_is gives one empty value.
    zad_mods_values(mods, LDAP_MOD_REPLACE, "pwkErrorMailCopy",
                    zad_list_values(errormail ? errormail : "", zad_last::as_is));
    return zad_write_modify(zad_dn(services2_dn, {}), mods);
}

unsigned long zad_smtp_securityconf_search(char *rbl, char *lastrbl, char *trustedip,
                                           char *lastip, char *trusted_net, char *lastnet,
                                           char *trusted_domain, char *lastdomain,
                                           u_long *lastinfo)
{
    *lastinfo = 0;
    // All four lists fill their pages in one search and share lastinfo, which becomes 1 if at
    // least one of them has more. The caller then passes each list's last page back as its
    // continuation text.
    page_list lists[] = {
        {"pwkRbl", rbl, lastrbl, text_limit},
        {"pwkTrustedIp", trustedip, lastip, text_limit},
        {"pwkTrustedNet", trusted_net, lastnet, net_limit},
        {"pwkTrustedDomain", trusted_domain, lastdomain, text_limit},
    };
    // Must come after the constructors above: they copy their continuation keys first, so a caller
    // may pass the same buffer as the previous page and the output.
    for (page_list &l : lists)
        l.out[0] = '\0';
    unsigned long rc =
        zad_read_entries(zad_dn(security_dn, {}), nullptr, [&](std::string_view a, berval **v) {
            for (page_list &l : lists) {
                if (a != l.attr)
                    continue;
                for (size_t i = 0; v[i]; i++)
                    l.take(zad_bv(v[i]), lastinfo);
            }
        });
    for (page_list &l : lists)
        l.finish();
    return rc;
}

unsigned long zad_smtp_securityconf_modify(char *rbl, char *trustedip, char *trusted_net,
                                           char *trusted_domain, u_long modop)
{
    // Mode 0 makes the lists exactly what was passed: every list replaced,
    // an empty one removed, all in one modification, so that a refused
    // change leaves the stored lists as they were (deleting the entry and
    // adding it again would lose them all when the addition failed).
    const std::pair<const char *, const char *> lists[] = {
        {"pwkRbl", rbl},
        {"pwkTrustedIp", trustedip},
        {"pwkTrustedNet", trusted_net},
        {"pwkTrustedDomain", trusted_domain},
    };
    zad_mods mods;
    // A list with text is replaced in either mode. The mode matters for a NULL or empty one: 0
    // removes the stored values, any other mode leaves them alone.
    for (auto &[attr, text] : lists) {
        // A trailing newline counts as one more empty line: "a\nb" gives two values, "a\nb\n" a
        // third of one newline. Pages from the search end without that newline, so writing one
        // back adds no value.
        if (text != nullptr && text[0] != '\0')
            zad_mods_values(mods, LDAP_MOD_REPLACE, attr, zad_list_values(text, zad_last::newline));
        else if (modop == 0)
            mods.add(LDAP_MOD_REPLACE, attr);
    }
    // Reached when the mode is not 0 and all four lists are empty. The failed test keeps a change
    // that could not be built from passing as nothing to do.
    if (mods.mods == nullptr && !mods.failed) {
        // Nothing to change: the call still fails when there is no entry.
        unsigned long rc = zad_read_entries(zad_dn(security_dn, {}), nullptr,
                                            [](std::string_view, berval **) {});
        // ZAD_NOTFOUND means that the search itself worked but returned no values, which is no
        // error here.
        return rc == ZAD_LDAPERR ? ZAD_LDAPERR : ZAD_OK;
    }
    return zad_write_modify(zad_dn(security_dn, {}), mods);
}

unsigned long zad_smtp_queueconf_search(u_long *queue_timeout, u_long *queue_intrval,
                                        char *queue_active)
{
    *queue_timeout = *queue_intrval = 0;
    queue_active[0] = '\0';
    // The active text is read as one value with its commas turned into lines, so "a,b" arrives as
    // "a\nb". The buffer must hold 512 bytes.
    return zad_read_entries(zad_dn(queue_dn, {}), nullptr, [&](std::string_view a, berval **v) {
        if (a == "pwkQueueTimeout")
            *queue_timeout = zad_num32_read(zad_bv(v[0]));
        else if (a == "pwkQueueIntrval")
            *queue_intrval = zad_num32_read(zad_bv(v[0]));
        else if (a == "pwkQueueActive")
            zad_copy(queue_active, text_limit + 1, zad_commas_to_lines(zad_bv(v[0])));
    });
}

unsigned long zad_smtp_queueconf_modify(u_long queue_timeout, u_long queue_intrval,
                                        char *queue_active)
{
    zad_mods mods;
    mods.add(LDAP_MOD_REPLACE, "pwkQueueTimeout", zad_num32(queue_timeout));
    mods.add(LDAP_MOD_REPLACE, "pwkQueueIntrval", zad_num32(queue_intrval));
    // The text is stored as passed, newlines included. The search leaves newlines alone and
    // converts commas, so both forms read back as lines.
    zad_mods_optional(mods, "pwkQueueActive", queue_active ? queue_active : "");
    return zad_write_modify(zad_dn(queue_dn, {}), mods);
}

unsigned long zad_smtp_connectionconf_search(char *connecthost, u_long *connectport)
{
    connecthost[0] = '\0';
    *connectport = 0;
    // Unlike the other settings, this entry is found by its object class anywhere below the base
    // DN, not by a fixed name. If several entries match, the last one returned that carries an
    // attribute decides its value.
    return zad_read_entries(zad_dn("%s", {}), "(objectClass=postwickServerSmtpConnectionConfig)",
                            [&](std::string_view a, berval **v) {
                                if (a == "pwkConnectionSmtpHost")
                                    zad_copy(connecthost, host_size, zad_bv(v[0]));
                                else if (a == "pwkConnectionSmtpPort")
                                    *connectport = zad_num32_read(zad_bv(v[0]));
                            });
}

} // extern "C"
