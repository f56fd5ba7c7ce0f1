/*
 * conf_receiver.cpp - the receiver's configuration load (conf_init):
 * services and their second page, local domains with their implicit local
 * delivery rules, the configured delivery rules and the security lists,
 * read once from the directory in the main thread before any session
 * starts.  Interim: it stands in until the shared loader of the SMTP
 * configuration lands in the runtime library, and then goes away.
 */
#include "inbound.h"
#include "dirlink.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The copy is on the heap because the global lists built here keep the pointer long after the
// std::string is gone; nothing in this load frees it.
char *heap_dup(const std::string &s)
{
    return strdup(s.c_str());
}

// Splits at LF and strips trailing CRs and blanks, so "a.test \r\n\nb.test" gives "a.test" and
// "b.test". Leading blanks stay, empty lines vanish, and null text gives an empty list.
std::vector<std::string> lines_of(const char *text)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = text != nullptr ? text : ""; ; p++) {
        // The terminating NUL closes a line just as LF does, so a last line without LF still
        // counts.
        if (*p == '\n' || *p == '\0') {
            while (!cur.empty() && (cur.back() == '\r' || cur.back() == ' '))
                cur.pop_back();
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
            if (*p == '\0')
                break;
            continue;
        }
        cur += *p;
    }
    return out;
}

// Appends at the tail, so the rules stay in load order: those of the local domains first, then the
// configured ones.
void add_rule(deliver_rule_t *r)
{
    if (g_deliver_last != nullptr)
        g_deliver_last->next = r;
    else
        g_deliver_top = r;
    g_deliver_last = r;
}

// Never returns null: the process exits when the rule cannot be allocated, so callers use the
// result unchecked. calloc leaves next and r_domain null.
deliver_rule_t *new_rule(const std::string &pattern, int type, const char *param)
{
    auto *r = static_cast<deliver_rule_t *>(calloc(1, sizeof(deliver_rule_t)));
    if (r == nullptr) {
        trace_sys(&g_svclogh, 1, 51, "ldap_conf_domain malloc %m");
        exit(1);
    }
    r->pattern = heap_dup(pattern);
    r->type = type;
    r->param = param != nullptr ? heap_dup(param) : nullptr;
    // load_services must have run before this, since it sets g_SmtpPort.
    r->port = g_SmtpPort;
    return r;
}

int load_services()
{
    char host[256];
    if (zad_gethostname(host, sizeof host) != 0) {
        trace_sys(&g_svclogh, 1, 53, "services zad_gethostname (%m)");
        return -1;
    }
    u_long port = 0, ts = 0, tr = 0, maxsize = 0, rp = 0, rt = 0, sp = 0, sq = 0, sm = 0, ll = 0;
    char auth[256] = "";
    unsigned long rc = zad_smtp_servicesconf_search(&port, &ts, &tr, auth, &maxsize, &rp, &rt, &sp,
                                                    &sq, &sm, &ll);
    if (rc != 0) {
        trace(&g_svclogh, 1, 54, "services info get failed LDAP 0x%08lx", rc);
        return -1;
    }
    // A level of 0 counts as not configured and leaves the current log level alone.
    if (ll != 0)
        svclog_set_loglevel(&g_svclogh, static_cast<int>(ll));
    g_SmtpPort = port != 0 ? static_cast<u_short>(port) : 25;
    g_stimeout = ts != 0 ? static_cast<int>(ts) : 600;
    g_timeout = tr != 0 ? static_cast<int>(tr) : 180;
    g_maxmessagesize = static_cast<u_int>(maxsize);
    g_auth = 0;
    // Builds a bit mask from a comma-separated list: "cram-md5, login" gives 4 | 1 = 5. Case is
    // ignored, only the start of each word is compared, and unknown words add nothing.
    for (const char *p = auth; *p != '\0';) {
        while (*p == ',' || *p == ' ')
            p++;
        if (strncasecmp(p, "login", 5) == 0)
            g_auth |= 1;
        else if (strncasecmp(p, "cram-md5", 8) == 0)
            g_auth |= 4;
        else if (strncasecmp(p, "plain", 5) == 0)
            g_auth |= 2;
        p += strcspn(p, ",");
    }
    g_max_process = rp != 0 ? static_cast<int>(rp) : 2;
    g_max_thread = rp != 0 ? static_cast<int>(rt) : 250;
    g_max_deliver_proc = static_cast<int>(sp);
    // The second page goes through local u_longs because the globals are narrower; only
    // g_errmaillist is filled directly by the search.
    u_long rr = 0, sr = 0, hop = 0, etrn = 0, greet = 0, rh = 0;
    rc = zad_smtp_servicesconf_cont_search(&rr, &sr, &hop, &etrn, &greet, &rh, g_errmaillist);
    if (rc != 0) {
        trace(&g_svclogh, 1, 55, "services_cont get failed LDAP 0x%08lx", rc);
        return -1;
    }
    g_max_recv_rcpt = static_cast<u_int>(rr);
    g_max_send_rcpt = static_cast<u_int>(sr);
    g_hopcount = static_cast<u_int>(hop);
    g_etrn = static_cast<u_int>(etrn);
    g_greethost = static_cast<u_int>(greet);
    g_receiveh = static_cast<u_int>(rh);
    return 0;
}

// Each domain becomes a vd_t with its receive names, plus one local rule per name. Having no
// domain at all is an error, which conf_init turns into an exit.
int load_domains()
{
    domain_t *d = nullptr;
    u_order_t *cur = zad_domain_first(&d);
    if (cur == nullptr || d == nullptr) {
        trace(&g_svclogh, 1, 51, "domain info not get failed LDAP");
        return -1;
    }
    int n = 0;
    for (; d != nullptr; d = zad_domain_next(cur), n++) {
        if (d->domain[0] == '\0')
            break;
        auto *v = static_cast<vd_t *>(calloc(1, sizeof(vd_t)));
        if (v == nullptr)
            return -1;
        // The counter makes the group name unique ("group0", "group1"). The rules below carry it
        // as their param, which ties them to this domain.
        v->group = heap_dup("group" + std::to_string(n));
        v->domain = heap_dup(d->domain);
        std::vector<std::string> names = lines_of(d->recvdn);
        for (const auto &name : names) {
            auto *r = static_cast<recvdn_t *>(calloc(1, sizeof(recvdn_t)));
            r->rcvname = heap_dup(name);
            if (v->rlast != nullptr)
                v->rlast->next = r;
            else
                v->recvdn = r;
            v->rlast = r;
        }
        // Domains are put at the head, so g_vdt_top runs in reverse of the directory's order,
        // unlike the rule list.
        v->next = g_vdt_top;
        g_vdt_top = v;
        // The domain's own name joins only after the receive names are stored, so it gets a rule
        // without being listed in recvdn.
        names.push_back(d->domain);
        for (const auto &name : names) {
            deliver_rule_t *r = new_rule(name, DELIVER_LOCAL, v->group);
            // The rule borrows the domain's string rather than copying it, so the two must live
            // equally long. find_account reads it to turn a receive name into the real domain.
            r->r_domain = v->domain;
            add_rule(r);
        }
    }
    zad_domain_close(cur);
    return 0;
}

void load_deliver_rules()
{
    smtp_deliverconf_t *c = nullptr;
    u_order_t *cur = zad_smtp_deliverconf_first(&c);
    // Having no configured rules is not an error; the local domains' rules still stand.
    if (cur == nullptr)
        return;
    for (; c != nullptr; c = zad_smtp_deliverconf_next(cur)) {
        // An unknown type becomes -1, which tmpq_rcpt answers with "550 no route for deliver".
        int type = c->type == 0 ? DELIVER_STATIC : c->type == 1 ? DELIVER_DNS : c->type == 2 ? DELIVER_LOCAL : -1;
        deliver_rule_t *r = new_rule(c->pattern, type, c->host);
        // Replaces the port new_rule set: a configured 0 means 25 here, not g_SmtpPort.
        r->port = c->port != 0 ? static_cast<int>(c->port) : 25;
        add_rule(r);
    }
    zad_smtp_deliverconf_close(cur);
}

/* "address[/mask]" lines into one of the IP lists. */
void add_nets(const char *text, int (*add)(const char *, const char *))
{
    for (const auto &l : lines_of(text)) {
        size_t slash = l.find('/');
        std::string ip = l.substr(0, slash);
        std::string mask = slash == std::string::npos ? "255.255.255.255" : l.substr(slash + 1);
        add(ip.c_str(), mask.c_str());
    }
}

// Reads the four lists page by page. A failed search ends the load quietly and keeps the entries
// of earlier pages; the receiver starts all the same.
void load_security()
{
    std::vector<char> rbl(ZAD_SECURITY_PAGE), ip(ZAD_SECURITY_PAGE), dom(ZAD_SECURITY_PAGE);
    std::vector<char> net(ZAD_SECURITY_NET_PAGE);
    std::string lrbl, lip, lnet, ldom;
    int nbl = 0;
    // The cap ends the loop even if the directory keeps reporting more.
    for (int page = 0; page < 1000; page++) {
        u_long more = 0;
        // The first page passes null cursors; later ones pass the last entry of each list from the
        // page before.
        unsigned long rc = zad_smtp_securityconf_search(
            rbl.data(), page ? lrbl.data() : nullptr, ip.data(), page ? lip.data() : nullptr,
            net.data(), page ? lnet.data() : nullptr, dom.data(), page ? ldom.data() : nullptr, &more);
        if (rc != 0)
            return;
        for (const auto &d : lines_of(dom.data()))
            if (trus_domin(heap_dup(d)) == 0)
                return;
        add_nets(net.data(), netacl_add);
        // Zones beyond BLACKLIST_DOM_MAX are dropped. The slots fill without gaps, as
        // blacklist_check stops at the first empty one.
        for (const auto &z : lines_of(rbl.data()))
            if (nbl < BLACKLIST_DOM_MAX)
                blacklist_dom[nbl++] = heap_dup(z);
        add_nets(ip.data(), blacklist_addx);
        auto last = [](const std::vector<char> &v) {
            std::vector<std::string> l = lines_of(v.data());
            return l.empty() ? std::string() : l.back();
        };
        lrbl = last(rbl);
        lip = last(ip);
        lnet = last(net);
        ldom = last(dom);
        if (more == 0)
            return;
    }
}

} // namespace

// The order matters: services set the port that the domains' rules take, and domains come before
// the configured rules in the list. Only the first two steps are fatal.
extern "C" int conf_init(int)
{
    if (load_services() != 0)
        exit(1);
    if (load_domains() != 0)
        exit(1);
    load_deliver_rules();
    load_security();
    return 1;
}
