/*
 * netacl.cpp - IPv4 access lists (trusted networks, blacklist exemptions,
 * clear-text-authentication networks), the case-insensitive wildcard
 * matcher and the domain-suffix matcher of the rule lists.
 *
 * The lists are appended to by the configuration loader (conf.cpp) before
 * any worker thread runs; the receiver, the deliverer and the AUTH server
 * read them without locks.  match_nocase writes only the calling thread's
 * TCB match_str.
 */
#include "conf.h"
#include "smtp.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
net_acl_t *g_acl_top, *g_acl_last;
bl_ip_t *g_blip_top, *g_blip_last;
trus_dom_t *g_trusdom_top, *g_trusdom_last;
u_long g_CTACL_ipa[CTACL_MAX];
u_long g_CTACL_mask[CTACL_MAX];
int g_CTACL_cnt;
}

namespace {

/* Converts an address and a mask; the all-ones address is the conversion's
 * error and is refused. */
bool acl_parse(const char *ip, const char *mask, u_long &ipa, u_long &msk)
{
    if (ip == nullptr || mask == nullptr)
        return false;
    in_addr_t a = inet_addr(ip);
    if (a == INADDR_NONE)
        return false;
    /* Only the full dotted form is a mask: the shorthand forms of the
     * standard conversion would read a prefix length "24" as 0.0.0.24 and
     * trust clients all over the address space. */
    in_addr m;
    if (inet_pton(AF_INET, mask, &m) != 1)
        return false;
    ipa = a & m.s_addr;
    msk = m.s_addr;
    return true;
}

template <typename Entry>
int acl_append(Entry *&top, Entry *&last, const char *ip, const char *mask)
{
    u_long ipa, msk;
    if (!acl_parse(ip, mask, ipa, msk))
        return 0;
    auto *e = static_cast<Entry *>(calloc(1, sizeof(Entry)));
    if (e == nullptr)
        return 0;
    e->ipa = ipa;
    e->mask = msk;
    list_append(top, last, e);
    return 1;
}

template <typename Entry>
int acl_find(const Entry *e, u_long ip)
{
    for (; e != nullptr; e = e->next)
        if ((ip & e->mask) == e->ipa)
            return 1;
    return 0;
}

inline int upper(char c)
{
    return toupper(static_cast<unsigned char>(c));
}

/*
 * Whole-text wildcard match by dynamic programming over the pattern from
 * its end: ok[i] tells whether the pattern's tail from position j matches
 * str from position i.  Time is length(str) * length(pat) whatever the
 * input, so no crafted pattern can make it explode.  On success, *first is
 * the smallest position at which the pattern after its leading stars
 * matches (0 when the pattern does not begin with '*').
 */
bool wild_match(const char *str, const char *pat, size_t *first)
{
    size_t n = strlen(str), m = strlen(pat);
    std::vector<char> ok(n + 1, 0), prev(n + 1, 0);
    ok[n] = 1;                      /* empty pattern tail: only the end */
    size_t lead = 0;
    while (lead < m && pat[lead] == '*')
        lead++;
    for (size_t j = m; j-- > 0;) {
        prev.swap(ok);
        if (pat[j] == '*') {
            char any = 0;
            for (size_t i = n + 1; i-- > 0;) {
                any |= prev[i];
                ok[i] = any;
            }
        } else {
            ok[n] = 0;
            for (size_t i = 0; i < n; i++)
                ok[i] = upper(str[i]) == upper(pat[j]) && prev[i + 1];
        }
        if (j == lead && lead > 0 && lead < m) {
            /* the tail after the leading stars: note where it first fits */
            size_t i = 0;
            while (i <= n && !ok[i])
                i++;
            *first = i;
        }
    }
    if (lead == 0 || lead == m)
        *first = 0;
    return ok[0] != 0;
}

} // namespace

extern "C" {

int netacl_add(const char *ip, const char *mask)
{
    return acl_append(g_acl_top, g_acl_last, ip, mask);
}

int blacklist_addx(const char *ip, const char *mask)
{
    return acl_append(g_blip_top, g_blip_last, ip, mask);
}

int netacl_check(u_long ip)
{
    return acl_find(g_acl_top, ip);
}

int acl_bl_checkx(u_long ip)
{
    return acl_find(g_blip_top, ip);
}

int acl_ct_add(const char *ip, const char *mask)
{
    u_long ipa, msk;
    if (g_CTACL_cnt >= CTACL_MAX || !acl_parse(ip, mask, ipa, msk))
        return 0;
    g_CTACL_ipa[g_CTACL_cnt] = ipa;
    g_CTACL_mask[g_CTACL_cnt] = msk;
    g_CTACL_cnt++;
    return 1;
}

int acl_ct_check(u_long ip)
{
    if (g_CTACL_cnt == 0)
        return 1;
    for (int i = 0; i < g_CTACL_cnt; i++)
        if ((ip & g_CTACL_mask[i]) == g_CTACL_ipa[i])
            return 1;
    return 0;
}

int match_nocase(const char *str, const char *pat)
{
    if (str == nullptr || pat == nullptr)
        return 0;
    size_t first = 0;
    bool hit;
    try {
        hit = wild_match(str, pat, &first);
    } catch (const std::bad_alloc &) {
        trace_sys(&g_svclogh, 3, 101, "match_nocase: out of memory");
        return 0;
    }
    if (!hit)
        return 0;
    if (LPTCB tp = thr_tcb(); tp != nullptr)
        tp->match_str = const_cast<char *>(str) + first;
    return 1;
}

int match_domain(const char *str, const char *pat)
{
    if (str == nullptr || pat == nullptr || *str == '\0' || *pat == '\0')
        return 0;
    if (strcmp(pat, "*") == 0)
        return 1;
    bool suffix = pat[0] == '*';
    const char *text = suffix ? pat + 1 : pat;
    size_t sl = strlen(str), tl = strlen(text);
    if (tl > sl)
        return 0;
    for (size_t k = 1; k <= tl; k++)
        if (upper(str[sl - k]) != upper(text[tl - k]))
            return 0;
    if (sl == tl)
        return 1;
    if (!suffix)
        return 0;
    return str[sl - tl - 1] == '.' || text[0] == '.';
}

deliver_rule_t *parse_domain(const char *domain)
{
    for (deliver_rule_t *r = g_deliver_top; r != nullptr && r->pattern != nullptr; r = r->next) {
        const char *p = r->pattern;
        bool hit = p[0] == '!' ? !match_domain(domain, p + 1) : match_domain(domain, p) != 0;
        if (hit)
            return r;
    }
    return nullptr;
}

} // extern "C"
