/*
 * nexthop.cpp - next-hop lists of the remote routes and the lookups that
 * pick a route's rules: the resolver rule of a destination, the delivery
 * rule of a relay host, storage servers, the hosts file, and the texts of
 * the resolver's error codes.
 *
 * Runs on the route threads of mq-deliverd; lists live in the thread's
 * arena.  Reads the rule lists conf_init loaded (no locks: read-only).
 */
#include "route.h"

#include "dns.h"
#include "netacl.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Builds one unlinked entry with its own copies of both names. Without a certname the host name
// serves as the certificate name too. An ipa of 0 leaves the address to be looked up when
// deliver_getnexthost reaches the entry.
deliver_hosts *new_entry(const char *name, const char *certname, u_long ipa)
{
    auto *h = static_cast<deliver_hosts *>(ThrMemAlloc(sizeof(deliver_hosts)));
    if (!h)
        return nullptr;
    h->next = nullptr;
    h->hostname = ThrStrdup(name);
    h->ipa = ipa;
    h->certname = ThrStrdup(certname ? certname : name);
    if (!h->hostname || !h->certname) {
        ThrMemFree(h->hostname);
        ThrMemFree(h);
        return nullptr;
    }
    return h;
}

} // namespace

extern "C" {

// Codes 1 to 5 give constant texts. Any other code is printed into a buffer of the calling thread,
// so that text lasts only until the thread asks for another such code.
const char *herr_str(int code)
{
    switch (code) {
    case 1: return "Authoritative Answer Host not found.";
    case 2: return "Non-Authoritative Host not found, or SERVERFAIL.";
    case 3: return "Non recoverable errors, FORMERR, REFUSED, NOTIMP.";
    case 4: return "Valid name, no data record of requested type.";
    case 5: return "no valid MX";
    default:
        break;
    }
    LPTCB tp = thr_tcb();
    static thread_local char own[24];
    char *buf = tp ? tp->herr_str_ret : own;
    // The longest text, "Error -2147483648", needs 18 bytes with its NUL.
    snprintf(buf, sizeof own, "Error %d", code);
    return buf;
}

deliver_rule_t *host_search(const char *host)
{
    // The whole relay name, in any case: "mx" is not "mx2.example.test".
    for (deliver_rule_t *r = g_deliver_top; r; r = r->next)
        if (r->param && *r->param && strcasecmp(r->param, host) == 0)
            return r;
    return nullptr;
}

// 0 means that the host is no storage server; deliver_static then goes on to the resolver rule.
u_long get_spool_server(const char *host)
{
    for (internal_servers *s = g_store_servers; s; s = s->next)
        if (s->hostname && strcasecmp(s->hostname, host) == 0)
            return s->ipa;
    return 0;
}

// A nonzero flag takes the rule of a relay host by its whole name, 0 the rule parse_domain finds
// for a mail domain. The rule's res then names the resolver entry, compared with case, unlike host
// names. On null, route_resolver fails the recipients.
dns_server *getdsp(const char *name, int flag)
{
    deliver_rule_t *r = flag ? host_search(name) : parse_domain(name);
    if (!r || !r->res || !*r->res)
        return nullptr;
    for (dns_server *d = g_dsp_top; d; d = d->next)
        if (d->name && strcmp(d->name, r->res) == 0)
            return d;
    return nullptr;
}

u_long hosts_getipbyname(const char *name, dns_server *dsp)
{
    u_long a = 0;
    return get_fromhosts(name, dsp, &a) == 1 ? a : 0;
}

deliver_list *deliver_getlist_static(const char *host)
{
    auto *l = static_cast<deliver_list *>(ThrMemAlloc(sizeof(deliver_list)));
    if (!l)
        return nullptr;
    l->last = nullptr;
    l->failed = l->notfound = l->code = 0;
    l->hosts = l->cp = new_entry(host, host, 0);
    if (!l->hosts) {
        ThrMemFree(l);
        return nullptr;
    }
    return l;
}

// Null stands for a failed lookup, no exchanger and no memory alike. The caller tells them apart
// by dns_herrno, which it must clear before the call.
deliver_list *deliver_getlist_dns(const char *domain, dns_server *dsp)
{
    char *out[DNS_MAXMX + 1], *names[DNS_MAXMX + 1];
    char d[1024];
    sncpy(d, domain, sizeof d);
    int n = dns_getmxrr2(d, out, names, nullptr, dsp);
    if (n < 0) {
        trace(&g_svclogh, 11, 1, "getmxrr %s fail", domain);
        return nullptr;
    }
    if (n == 0) {
        trace(&g_svclogh, 11, 1, "getmxrr %s nomx", domain);
        return nullptr;
    }
    auto *l = static_cast<deliver_list *>(ThrMemAlloc(sizeof(deliver_list)));
    if (!l)
        return nullptr;
    l->hosts = l->cp = l->last = nullptr;
    l->failed = l->notfound = l->code = 0;
    deliver_hosts **tail = &l->hosts;
    for (int i = 0; i < n; i++) {
        trace(&g_svclogh, 11, 1, "getmxrr %s : %s", domain, out[i]);
        deliver_hosts *h = new_entry(out[i], names[i], 0);
        // A shortened list is still used. If even the first entry fails, the list is empty with
        // failed at 0, and deliver_dns defers the recipients.
        if (!h)
            break;
        *tail = h;
        tail = &h->next;
    }
    l->cp = l->hosts;
    return l;
}

// Hands out one address per call and 0 once the list is used up. Names are looked up only when
// their turn comes, so later exchangers cost no query if an earlier one settles the mail.
u_long deliver_getnexthost(deliver_list *list, dns_server *dsp)
{
    if (!list || !dsp)
        return 0;
    for (;;) {
        deliver_hosts *h = list->cp;
        if (!h || !h->hostname)
            return 0;
        if (h->ipa) {
            list->cp = h->next;
            list->last = h;
            return h->ipa;
        }
        u_long addrs[10];
        // Cleared so that the code stored below belongs to this lookup and not to an earlier one.
        dns_herrno = 0;
        int n = dns_getipbyname(h->hostname, addrs, 10, dsp);
        if (n <= 0) {
            list->failed++;
            list->code = dns_herrno;
            // deliver_dns fails the recipients only when notfound equals failed: with three
            // failures of which two are not found, they are deferred.
            if (dns_herrno == DNS_NOTFOUND)
                list->notfound++;
            list->cp = h->next;
            continue;
        }
        LPTCB tp = thr_tcb();
        trace(&g_svclogh, 11, 60, "%s: getipbyname host=%s ip=%x", tp && tp->user ? tp->user : "-",
              h->hostname, unsigned(addrs[0]));
        h->ipa = addrs[0];
        // Further addresses right after this entry, each in front of the
        // last: first, last, last but one, ..., second.
        for (int i = 1; i < n; i++) {
            // The added entries keep the certificate name, so the check stays the same whichever
            // address is used.
            deliver_hosts *x = new_entry(h->hostname, h->certname, addrs[i]);
            if (!x)
                break;
            x->next = h->next;
            h->next = x;
        }
        // Set after the insertions, so the next call meets the further addresses before the next
        // exchanger.
        list->cp = h->next;
        list->last = h;
        return h->ipa;
    }
}

// Starts at hosts, not cp, so entries already tried are released as well. Null is allowed: the
// static route has no list when the hosts file gave the address.
void deliver_freelist(deliver_list *list)
{
    if (!list)
        return;
    for (deliver_hosts *h = list->hosts; h;) {
        deliver_hosts *next = h->next;
        ThrMemFree(h->hostname);
        ThrMemFree(h->certname);
        ThrMemFree(h);
        h = next;
    }
    ThrMemFree(list);
}

}
