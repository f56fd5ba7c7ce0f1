/*
 * conf_ldap.cpp - the start-up load of an SMTP daemon's configuration from
 * the directory (through libdirlink, after zad_conf_init): service
 * settings, storage and component servers, local domains with their
 * implicit delivery rules, delivery, resolver, rewrite and filter rules,
 * the security lists and the queue times.  Runs once in the main thread
 * before any worker; a step the daemon cannot run without ends the process
 * with status 1.  Reads /home/mail/#hostname through zad_gethostname.
 */
#include "conf.h"
#include "dirlink.h"
#include "smtp.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Turns directory records into the heap lists and global settings declared in conf.h. conf_init
// picks a table of steps by g_conf_daemon and runs them in order, since later steps use what
// earlier ones stored. Steps that read a list pass a callback to walk, which drives a
// first/next/close cursor, and the callback copies each record and links it into a global list.
// Multi-line text fields are split by each_line. The steps take no locks, so they must finish
// before another thread reads the lists.
enum { LITERAL_MAX = 30, SECURITY_PAGES_MAX = 100000 };

/* Heap copy; the caller logs the step's allocation failure. */
char *dup_text(const char *s)
{
    // A null source becomes an empty string, so a null result means only that memory ran out.
    // Callers rely on that when they check several copies together after making them all.
    return strdup(s != nullptr ? s : "");
}

/* Calls fn for every non-empty line of text. */
template <typename Fn>
void each_line(std::string_view text, Fn fn)
{
    // fn gets its own copy of each line without the line ending and returns false to stop early.
    // For example "a\r\n\nb" calls fn with "a" and then "b"; the empty line in between is skipped,
    // and a last line without a newline still counts.
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view l = text.substr(0, nl);
        if (!l.empty() && l.back() == '\r')
            l.remove_suffix(1);
        if (!l.empty() && !fn(std::string(l)))
            return;
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
}

int daemon_is(int which)
{
    return g_conf_daemon == which;
}

/* AUTH method bits of one token: 1 login, 2 plain, 4 cram-md5. */
int auth_bit(const char *token, bool whole)
{
    // With whole set, the token must equal a method name, ignoring case; otherwise it only has to
    // begin with one, so trailing blanks or text do no harm. Unknown tokens yield 0, which leaves
    // the caller's OR-ed mask unchanged.
    static const struct {
        const char *name;
        int bit;
    } methods[] = {{"login", 1}, {"cram-md5", 4}, {"plain", 2}};
    while (*token == ' ' || *token == '\t')
        token++;
    for (const auto &m : methods) {
        bool hit = whole ? strcasecmp(token, m.name) == 0
                         : strncasecmp(token, m.name, strlen(m.name)) == 0;
        if (hit)
            return m.bit;
    }
    return 0;
}

// Tails of the two server lists, which let list_append add at the end and keep directory order.
// The heads are the globals g_store_servers and g_internal_servers.
internal_servers *g_store_last, *g_internal_last;
// Zeroed memory matters here: implicit local rules leave res, user and passwd null, while rules
// read from the directory hold empty strings there. Code that reads a rule must cope with both
// forms.
deliver_rule_t *new_rule()
{
    return static_cast<deliver_rule_t *>(calloc(1, sizeof(deliver_rule_t)));
}

/* The implicit local delivery rule of one name of a local domain. */
bool local_rule(const char *name, const vd_t *vd)
{
    // The rule carries the domain's group name as its param, which conf_get_vdtbygroup can map
    // back to the domain. The port comes from g_SmtpPort, so the services step must have run
    // before.
    deliver_rule_t *r = new_rule();
    if (r == nullptr)
        return false;
    r->pattern = strdup(name);
    r->type = DELIVER_LOCAL;
    r->param = strdup(vd->group);
    r->r_domain = strdup(vd->domain);
    r->port = g_SmtpPort;
    if (r->pattern == nullptr || r->param == nullptr || r->r_domain == nullptr)
        return false;
    list_append(g_deliver_top, g_deliver_last, r);
    return true;
}

// Adds one rule for each received name, then one for the domain itself. Names added to vd->recvdn
// after this call get no delivery rule.
bool deliver_info(const vd_t *vd)
{
    for (recvdn_t *n = vd->recvdn; n != nullptr; n = n->next)
        if (!local_rule(n->rcvname, vd))
            return false;
    return local_rule(vd->domain, vd);
}

bool add_recvname(vd_t *vd, const char *name)
{
    auto *n = static_cast<recvdn_t *>(calloc(1, sizeof(recvdn_t)));
    // If calloc failed, n is null and free(n) does nothing; if strdup failed, it releases the
    // node. Either way the list is left untouched.
    if (n == nullptr || (n->rcvname = strdup(name)) == nullptr) {
        free(n);
        return false;
    }
    list_append(vd->recvdn, vd->rlast, n);
    return true;
}

/* "[a.b.c.d]" for an address in network order. */
std::string literal(u_long ipa)
{
    in_addr a{};
    a.s_addr = static_cast<in_addr_t>(ipa);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    std::string s = std::string("[") + text + "]";
    return s.substr(0, LITERAL_MAX);
}

/* The own addresses and the storage servers' as received names of the
 * default domain. */
bool add_literals(vd_t *vd, const std::vector<u_long> &own)
{
    for (u_long a : own)
        if (!add_recvname(vd, literal(a).c_str()))
            return false;
    // A storage server whose address is also one of the host's own was added by the loop above, so
    // it is skipped to avoid a duplicate name and a duplicate delivery rule.
    for (internal_servers *s = g_store_servers; s != nullptr; s = s->next) {
        bool mine = false;
        for (u_long a : own)
            mine = mine || a == s->ipa;
        if (!mine && !add_recvname(vd, literal(s->ipa).c_str()))
            return false;
    }
    return true;
}

std::vector<u_long> own_addresses()
{
    char out[OWN_ADDR_SIZE];
    exec_config(out);
    std::vector<u_long> list;
    std::string_view t(out);
    while (!t.empty()) {
        size_t c = t.find(',');
        std::string a(t.substr(0, c));
        in_addr v{};
        if (inet_pton(AF_INET, a.c_str(), &v) == 1)
            list.push_back(v.s_addr);
        if (c == std::string_view::npos)
            break;
        t.remove_prefix(c + 1);
    }
    return list;
}

// Runs fn(record, index) over a directory list, with the index counting from 0. Returns the number
// of records, 0 for an empty list, -1 if the cursor could not be opened and -2 if fn returned
// false. Once opened, the cursor is closed on both ways out, and records that fn linked before a
// refusal stay in their list.
template <typename Rec, typename Fn>
int walk(u_order_t *(*first)(Rec **), Rec *(*next)(u_order_t *), int (*close)(u_order_t *), Fn fn)
{
    Rec *rec = nullptr;
    u_order_t *cur = first(&rec);
    if (cur == nullptr)
        return -1;
    int n = 0;
    for (; rec != nullptr; rec = next(cur)) {
        if (!fn(rec, n)) {
            close(cur);
            return -2;
        }
        n++;
    }
    close(cur);
    return n;
}

// Appends each server to the list given by top and last. The result is 1 only if the walk
// completed with at least one server; an empty list, an unreadable one and an allocation failure
// all give -1.
template <typename Rec>
int server_list(u_order_t *(*first)(Rec **), Rec *(*next)(u_order_t *), int (*close)(u_order_t *),
                internal_servers *&top, internal_servers *&last)
{
    int n = walk(first, next, close, [&](Rec *r, int) {
        auto *s = static_cast<internal_servers *>(calloc(1, sizeof(internal_servers)));
        if (s == nullptr || (s->hostname = strdup(r->server)) == nullptr) {
            free(s);
            return false;
        }
        // inet_addr returns network byte order, which is the form that the ipa field, literal and
        // the own-address comparison expect.
        s->ipa = inet_addr(r->ip);
        list_append(top, last, s);
        return true;
    });
    return n > 0 ? 1 : -1;
}

/* "address" or "address/mask" of the security lists. */
int add_net(const std::string &line, int (*add)(const char *, const char *))
{
    size_t slash = line.find('/');
    if (slash == std::string::npos)
        return add(line.c_str(), "255.255.255.255");
    return add(line.substr(0, slash).c_str(), line.substr(slash + 1).c_str());
}

/* The result of a rule list step: 1 with rules, else 0 (logged when memory
 * ran out; an empty or unreadable list is not an error). */
int rule_step(int n, const char *step)
{
    // Only -2 from walk means that a callback gave up; -1 and 0 pass silently and give 0.
    if (n == -2)
        trace(&g_svclogh, 1, 51, "%s malloc %m", step);
    return n > 0 ? 1 : 0;
}

[[noreturn]] void conf_fatal()
{
    exit(1);
}

} // namespace

extern "C" {

int ldap_conf_services(void)
{
    std::unique_ptr<char, decltype(&free)> host(static_cast<char *>(malloc(256)), free);
    if (host == nullptr) {
        trace(&g_svclogh, 1, 52, "services malloc (%m)");
        return 0;
    }
    if (zad_gethostname(host.get(), 256) != 0) {
        trace(&g_svclogh, 1, 53, "services zad_gethostname (%m)");
        return 0;
    }
    // Every output starts at 0, and the code below treats a zero port, timeout or process count as
    // not configured and puts a default in its place.
    u_long port = 0, ts = 0, tr = 0, maxsize = 0, rcvproc = 0, rcvthr = 0, sndproc = 0, sndqthr = 0,
           sndmthr = 0, level = 0;
    char auth[80] = "";
    unsigned long rc = zad_smtp_servicesconf_search(&port, &ts, &tr, auth, &maxsize, &rcvproc, &rcvthr,
                                                    &sndproc, &sndqthr, &sndmthr, &level);
    if (rc != 0) {
        trace(&g_svclogh, 1, 54, "services info get failed LDAP 0x%08lx", rc);
        return 0;
    }
    // Applied before the remaining settings are read, so later messages of the load already follow
    // the configured level.
    svclog_set_loglevel(&g_svclogh, static_cast<int>(level));
    g_SmtpPort = static_cast<u_short>(port != 0 ? port : 25);
    g_stimeout = ts != 0 ? static_cast<int>(ts) : 600;
    g_timeout = tr != 0 ? static_cast<int>(tr) : 180;
    g_maxmessagesize = static_cast<u_int>(maxsize);
    g_auth = 0;
    // strtok_r cuts auth in place, which is fine because it is a local copy. "plain,cram-md5"
    // gives 2 | 4 = 6; tokens match by prefix and leading blanks are skipped.
    for (char *save = nullptr, *tok = strtok_r(auth, ",", &save); tok != nullptr;
         tok = strtok_r(nullptr, ",", &save))
        g_auth |= auth_bit(tok, false);

    // The receiver and the retry daemon both count as type 1 and take the receiving process count;
    // only the deliverer takes the sending one.
    g_proccesstype = daemon_is(CONF_DELIVER) ? 0 : 1;
    u_long procs = g_proccesstype ? rcvproc : sndproc;
    g_max_process = procs != 0 ? static_cast<int>(procs) : 2;
    // With no process count the thread settings of the directory are ignored too, and both limits
    // become 250 alongside 2 processes. Otherwise a deliverer with sndproc 4, sndqthr 20 and
    // sndmthr 50 gets 4 processes, 20 threads and a g_max_deliver of 50, while type 1 daemons
    // leave g_max_deliver as it was.
    if (procs == 0) {
        g_max_thread = 250;
        g_max_deliver = 250;
    } else if (g_proccesstype) {
        g_max_thread = static_cast<int>(rcvthr);
    } else {
        g_max_thread = static_cast<int>(sndqthr);
        g_max_deliver = static_cast<int>(sndmthr);
    }
    // Stored in every daemon and without a default, so 0 stays 0 here, unlike g_max_process.
    g_max_deliver_proc = static_cast<int>(sndproc);

    u_long rrcpt = 0, srcpt = 0, hop = 0, etrn = 0, greet = 0, rcvhead = 0;
    char errmail[ERRMAILLIST_SIZE] = "";
    // A failure here fails the whole step even though the settings above are already stored;
    // conf_init then ends the process, so no daemon runs with half of them.
    rc = zad_smtp_servicesconf_cont_search(&rrcpt, &srcpt, &hop, &etrn, &greet, &rcvhead, errmail);
    if (rc != 0) {
        trace(&g_svclogh, 1, 55, "services_cont get failed LDAP 0x%08lx", rc);
        return 0;
    }
    g_max_recv_rcpt = static_cast<u_int>(rrcpt);
    g_max_send_rcpt = static_cast<u_int>(srcpt);
    g_hopcount = static_cast<u_int>(hop);
    g_etrn = static_cast<u_int>(etrn);
    g_greethost = static_cast<u_int>(greet);
    g_receiveh = static_cast<u_int>(rcvhead);
    // An empty value leaves g_errmaillist as it was.
    if (errmail[0] != '\0')
        sncpy(g_errmaillist, errmail, sizeof g_errmaillist);
    return 1;
}

int get_spool_server_list(void)
{
    return server_list(zad_stsvrconf_first, zad_stsvrconf_next, zad_stsvrconf_close, g_store_servers,
                       g_store_last);
}

int get_internal_server_list(void)
{
    return server_list(zad_structsvr_first, zad_structsvr_next, zad_structsvr_close,
                       g_internal_servers, g_internal_last);
}

int ldap_conf_domain(int stdinf)
{
    std::vector<u_long> own;
    // With a nonzero stdinf the own list stays empty, so the default domain gets literals for the
    // storage servers only.
    if (stdinf == 0)
        own = own_addresses();
    const char *dflt = g_default_domain != nullptr ? g_default_domain : pdomain;
    bool empty_first = false;
    int n = walk(zad_domain_first, zad_domain_next, zad_domain_close, [&](domain_t *d, int i) {
        // An empty name in the first record stops the load. The flag keeps this case apart from an
        // allocation failure, which gives the same -2 from walk but is logged below.
        if (i == 0 && d->domain[0] == '\0') {
            empty_first = true;
            return false;
        }
        auto *vd = static_cast<vd_t *>(calloc(1, sizeof(vd_t)));
        if (vd == nullptr)
            return false;
        std::string group = "group" + std::to_string(i);
        vd->group = strdup(group.c_str());
        vd->domain = strdup(d->domain);
        // Domains are pushed at the head, so g_vdt_top runs in reverse directory order, while the
        // group numbers follow directory order: the first record is "group0" and ends up last in
        // the list.
        vd->next = g_vdt_top;
        g_vdt_top = vd;
        if (vd->group == nullptr || vd->domain == nullptr)
            return false;
        bool ok = true;
        // Each line is one more name accepted as this domain. The callback returns ok, so a failed
        // allocation ends the loop at once and is still known afterwards.
        each_line(d->recvdn != nullptr ? d->recvdn : "", [&](const std::string &l) {
            ok = add_recvname(vd, l.c_str());
            return ok;
        });
        /* the whole name: "example.com.au" is not the default "example.com" */
        if (ok && dflt[0] != '\0' && strcasecmp(d->domain, dflt) == 0)
            ok = add_literals(vd, own);
        // The rules must come last: deliver_info walks recvdn, and the address literals just added
        // need delivery rules as well.
        return ok && deliver_info(vd);
    });
    if (n == -1) {
        trace(&g_svclogh, 1, 51, "domain info not get failed LDAP");
        return 0;
    }
    // Only -2 gets here. A directory with no domains gives n = 0 and counts as success.
    if (n < 0) {
        if (!empty_first)
            trace(&g_svclogh, 1, 51, "ldap_conf_domain malloc %m");
        return 0;
    }
    return 1;
}

int ldap_conf_deliver(void)
{
    int n = walk(zad_smtp_deliverconf_first, zad_smtp_deliverconf_next, zad_smtp_deliverconf_close,
                 [](smtp_deliverconf_t *d, int) {
                     deliver_rule_t *r = new_rule();
                     if (r == nullptr)
                         return false;
                     // Directory types 0, 1 and 2 become 3, 4 and 5; a type of 7, for example, is
                     // kept as -1 (unknown).
                     static const int types[] = {DELIVER_STATIC, DELIVER_DNS, DELIVER_LOCAL};
                     r->type = d->type < 3 ? types[d->type] : -1;
                     r->pattern = dup_text(d->pattern);
                     r->param = dup_text(d->host);
                     r->res = dup_text(d->res);
                     r->flag = static_cast<u_int>(d->flag);
                     // One method per line, matched as a whole word here: "login\ncram-md5" gives
                     // 1 | 4 = 5, and a line with trailing text adds nothing.
                     each_line(d->auth, [r](const std::string &l) {
                         r->auth |= static_cast<u_int>(auth_bit(l.c_str(), true));
                         return true;
                     });
                     // The default is the fixed port 25, not g_SmtpPort as in the implicit local
                     // rules.
                     r->port = d->port != 0 ? static_cast<int>(d->port) : 25;
                     r->user = dup_text(d->user);
                     r->passwd = dup_text(d->passwd);
                     r->ssl = d->ssl == 1 ? 1 : 0;
                     if (!r->pattern || !r->param || !r->res || !r->user || !r->passwd)
                         return false;
                     // This is only logged; the rule still joins the list with an empty param.
                     if (r->type == DELIVER_STATIC && r->param[0] == '\0')
                         trace(&g_svclogh, 11, 59, "smtp_deliver static type not hostname ");
                     // The domain step appends its implicit rules to this same list first, so
                     // directory rules come after them.
                     list_append(g_deliver_top, g_deliver_last, r);
                     return true;
                 });
    return rule_step(n, "ldap_conf_deliver");
}

int ldap_conf_resolver(void)
{
    dns_server *last = nullptr;
    int n = walk(zad_smtp_resolverconf_first, zad_smtp_resolverconf_next, zad_smtp_resolverconf_close,
                 [&last](smtp_resolverconf_t *d, int) {
                     auto *s = static_cast<dns_server *>(calloc(1, sizeof(dns_server)));
                     if (s == nullptr || (s->name = strdup(d->type)) == nullptr) {
                         free(s);
                         return false;
                     }
                     // Lines that are not plain IPv4 addresses are skipped. Returning false at
                     // DNS_SERVER_MAX entries is what keeps ns_count within ns_list, since the
                     // store above it has no check of its own.
                     each_line(d->dns, [s](const std::string &l) {
                         in_addr a{};
                         if (inet_pton(AF_INET, l.c_str(), &a) == 1) {
                             sockaddr_in &ns = s->ns_list[s->ns_count++];
                             ns.sin_family = AF_INET;
                             ns.sin_port = htons(53);
                             ns.sin_addr = a;
                         }
                         return s->ns_count < DNS_SERVER_MAX;
                     });
                     // Only an absolute path is kept; otherwise hosts stays null from calloc.
                     if (d->hosts[0] == '/')
                         s->hosts = strdup(d->hosts);
                     std::string fb(d->fallbackhost);
                     if (fb.size() > 2 && fb.front() == '[' && fb.find(']') != std::string::npos) {
                         in_addr a{};
                         if (inet_pton(AF_INET, fb.substr(1, fb.find(']') - 1).c_str(), &a) == 1)
                             s->fallip = a.s_addr;
                     } else if (!fb.empty()) {
                         // gethostbyname returns static storage, so the address is copied out at
                         // once; this relies on the load running before other threads. A failed
                         // lookup leaves fallip at 0 and does not fail the step.
                         struct hostent *h = gethostbyname(fb.c_str());
                         if (h != nullptr && h->h_addrtype == AF_INET && h->h_addr_list[0] != nullptr) {
                             in_addr a{};
                             memcpy(&a, h->h_addr_list[0], sizeof a);
                             s->fallip = a.s_addr;
                         }
                     }
                     s->fallbackhost = strdup(fb.substr(0, fb.find(']')).c_str());
                     list_append(g_dsp_top, last, s);
                     return s->fallbackhost != nullptr;
                 });
    // Unlike the rule lists, an empty resolver list is a failure, and the deliverer requires this
    // step.
    if (n <= 0 || g_dsp_top == nullptr) {
        trace(&g_svclogh, 3, 57, "smtp resolver info not get LDAP");
        return 0;
    }
    for (dns_server *s = g_dsp_top; s != nullptr; s = s->next)
        trace(&g_svclogh, 11, 58, "resolver name = %s ip=%lx", s->name, s->fallip);
    return 1;
}

int ldap_conf_rewrite(void)
{
    int n = walk(zad_smtp_rewriteconf_first, zad_smtp_rewriteconf_next, zad_smtp_rewriteconf_close,
                 [](smtp_rewriteconf_t *d, int) {
                     auto *r = static_cast<rewrite_rule_t *>(calloc(1, sizeof(rewrite_rule_t)));
                     if (r == nullptr)
                         return false;
                     r->pattern = dup_text(d->pattern);
                     // A zero ccase gives 1 (upper); any other value gives 2 (lower).
                     r->cases = d->ccase != 0 ? 2 : 1;
                     r->map = dup_text(d->map);
                     /* the directory's "type" says which addresses (send/recv),
                      * its "target" where (header/envelope) */
                     r->target = static_cast<int>(d->type);
                     r->type = static_cast<int>(d->target);
                     if (r->pattern == nullptr || r->map == nullptr)
                         return false;
                     list_append(g_rwp_top, g_rwp_last, r);
                     return true;
                 });
    return rule_step(n, "ldap_conf_rewrite");
}

int ldap_conf_filter(void)
{
    int n = walk(zad_smtp_filterconf_first, zad_smtp_filterconf_next, zad_smtp_filterconf_close,
                 [](smtp_filterconf_t *d, int) {
                     auto *r = static_cast<filter_rule_t *>(calloc(1, sizeof(filter_rule_t)));
                     if (r == nullptr)
                         return false;
                     bool ok = (r->name = strdup(d->filtername)) != nullptr;
                     // Copies one text field into a fixed slot array. count grows only after a
                     // successful copy, so it always equals the filled slots, and reaching max
                     // ends the loop: a sixth action line is ignored. With squeeze, blanks and
                     // tabs are removed first, so "a = b" is stored as "a=b".
                     auto fill = [&ok](const char *text, char **slots, u_short &count, int max, bool squeeze) {
                         each_line(text, [&](std::string l) {
                             if (squeeze)
                                 std::erase_if(l, [](char c) { return c == ' ' || c == '\t'; });
                             // A line made up only of blanks can become empty after squeezing, so
                             // it is tested again here and takes no slot.
                             if (l.empty())
                                 return true;
                             if ((slots[count] = strdup(l.c_str())) == nullptr) {
                                 ok = false;
                                 return false;
                             }
                             return ++count < max;
                         });
                     };
                     fill(d->action, r->action, r->actn, FILTER_ACTIONS, false);
                     fill(d->header, r->header, r->hdn, FILTER_CONDS, false);
                     fill(d->attachment, r->attach, r->attn, FILTER_CONDS, false);
                     fill(d->envelope, r->envelope, r->envelopen, FILTER_CONDS, true);
                     r->tomail = dup_text(d->mailaddress);
                     r->xfilter = dup_text(d->xfilter);
                     if (!ok || r->tomail == nullptr || r->xfilter == nullptr)
                         return false;
                     list_append(g_flp_top, g_flp_last, r);
                     return true;
                 });
    return rule_step(n, "ldap_conf_filter");
}

int ldap_conf_security(void)
{
    // Each component server is added with a full mask, as a single host. The list must already be
    // loaded, which is why conf_init runs the internal server step earlier.
    for (internal_servers *s = g_internal_servers; s != nullptr; s = s->next) {
        in_addr a{};
        a.s_addr = static_cast<in_addr_t>(s->ipa);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, text, sizeof text);
        netacl_add(text, "255.255.255.255");
    }
    // The four texts are, by index: 0 blacklisted domains, 1 networks for blacklist_addx, 2
    // networks for netacl_add, 3 trusted domains. prev holds the preceding page, which the search
    // is given to continue from.
    std::string cur[4], prev[4];
    const size_t sizes[4] = {ZAD_SECURITY_PAGE, ZAD_SECURITY_PAGE, ZAD_SECURITY_NET_PAGE, ZAD_SECURITY_PAGE};
    int blacklist_n = 0;
    // New domains go after entries already in the array, so the first null slot is where filling
    // starts.
    while (blacklist_n < BLACKLIST_DOM_MAX && blacklist_dom[blacklist_n] != nullptr)
        blacklist_n++;
    // The page limit guarantees an end even if the search keeps reporting more.
    for (int page = 0; page < SECURITY_PAGES_MAX; page++) {
        // The search writes into these buffers, so each is given its full size again on every
        // page; the zero fill also removes the text of the page before.
        for (int i = 0; i < 4; i++)
            cur[i].assign(sizes[i], '\0');
        u_long more = 0;
        auto last = [&](int i) { return page == 0 ? nullptr : prev[i].data(); };
        unsigned long rc = zad_smtp_securityconf_search(cur[0].data(), last(0), cur[1].data(), last(1),
                                                        cur[2].data(), last(2), cur[3].data(), last(3),
                                                        &more);
        // Entries taken from earlier pages stay in force when a later page fails.
        if (rc != 0)
            return 0;
        bool ok = true;
        each_line(cur[3].c_str(), [&ok](const std::string &l) {
            // trus_domin stores the pointer itself, not a copy, so the text is allocated here and
            // must not be freed after success.
            char *d = strdup(l.c_str());
            ok = d != nullptr && trus_domin(d);
            return ok;
        });
        if (!ok)
            return 0;
        each_line(cur[2].c_str(), [](const std::string &l) { add_net(l, netacl_add); return true; });
        each_line(cur[0].c_str(), [&blacklist_n](const std::string &l) {
            // A full array ends only this field's lines; the other lists of the page are still
            // processed.
            if (blacklist_n >= BLACKLIST_DOM_MAX)
                return false;
            blacklist_dom[blacklist_n] = strdup(l.c_str());
            if (blacklist_dom[blacklist_n] != nullptr)
                blacklist_n++;
            return true;
        });
        each_line(cur[1].c_str(), [](const std::string &l) { add_net(l, blacklist_addx); return true; });
        if (more == 0)
            return 1;
        // Assigning through c_str() stops at the first null byte, so prev holds just the text and
        // not the padding of the buffer.
        for (int i = 0; i < 4; i++)
            prev[i] = cur[i].c_str();
    }
    return 1;
}

int ldap_conf_queue(void)
{
    u_long timeout = 0, interval = 0;
    char active[512] = "";
    unsigned long rc = zad_smtp_queueconf_search(&timeout, &interval, active);
    if (rc != 0) {
        trace(&g_svclogh, 1, 56, "queue get failed  LDAP 0x%08lx", rc);
        return 0;
    }
    // Zero stands for not set and gives 7 days and 60 minutes. If the search fails, queue_time
    // keeps its initial values, which are the same.
    queue_time.timeout = timeout != 0 ? static_cast<u_int>(timeout) : 7;
    queue_time.interval = interval != 0 ? static_cast<int>(interval) : 60;
    if (active[0] != '\0') {
        char *a = strdup(active);
        // An empty field or a failed copy leaves the built-in window "0:00-24:00". That initial
        // value is a static array, so active must not be passed to free.
        if (a != nullptr)
            queue_time.active = a;
    }
    return 1;
}

// Runs the steps for g_conf_daemon, which the daemon must set beforehand. A required step that
// returns anything but 1 ends the process; other failures are passed over. The return value is
// that of the last step alone: queue for the deliverer and the retry daemon, security for the
// receiver.
int conf_init(int stdinf)
{
    struct step {
        int (*run)(int);
        bool required;
    };
    // The wrappers give all steps one signature, so they fit the table as plain function pointers;
    // only the domain step uses its argument.
    auto services = [](int) { return ldap_conf_services(); };
    auto spool = [](int) { return get_spool_server_list(); };
    auto domains = [](int s) { return ldap_conf_domain(s); };
    auto deliver = [](int) { return ldap_conf_deliver(); };
    auto internal = [](int) { return get_internal_server_list(); };
    auto resolver = [](int) { return ldap_conf_resolver(); };
    auto rewrite = [](int) { return ldap_conf_rewrite(); };
    auto filters = [](int) { return ldap_conf_filter(); };
    auto security = [](int) { return ldap_conf_security(); };
    auto queue = [](int) { return ldap_conf_queue(); };
    std::vector<step> steps;
    // Order matters: services sets the port used by implicit rules, spool supplies the servers
    // whose literals the domain step adds, domains puts its rules ahead of those from deliver, and
    // internal fills the list that security reads.
    switch (g_conf_daemon) {
    case CONF_DELIVER:
        steps = {{services, true}, {spool, false}, {domains, true}, {deliver, false},
                 {resolver, true}, {rewrite, false}, {queue, false}};
        break;
    case CONF_RECEIVER:
        steps = {{services, true}, {spool, false},  {domains, true},  {deliver, false},
                 {internal, false}, {rewrite, false}, {filters, false}, {security, false}};
        break;
    // The retry daemon, and any other value, needs only the service settings and the queue times.
    default:
        steps = {{services, true}, {queue, false}};
        break;
    }
    int rc = 0;
    for (const auto &s : steps) {
        rc = s.run(stdinf);
        if (s.required && rc != 1)
            conf_fatal();
    }
    return rc;
}

} // extern "C"
