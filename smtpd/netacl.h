/*
 * netacl.h - IPv4 access lists and the pattern matchers of the SMTP daemons.
 *
 * The trusted networks, the clients exempt from the DNS blacklists and the
 * clear-text-authentication networks are filled once by the configuration
 * loader (conf.cpp) and read without locks afterwards.  match_nocase and
 * match_domain serve every rule list; parse_domain picks the delivery rule
 * of a domain.  match_nocase records in the calling thread's control block
 * (match_str) where the text after a leading '*' was matched.
 */
#ifndef NETACL_H
#define NETACL_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif


/* One network: address AND mask, and the mask, both in network byte order. */
typedef struct _net_acl {
    struct _net_acl *next;
    u_long ipa;
    u_long mask;
} net_acl_t;

typedef struct _bl_ip {
    struct _bl_ip *next;
    u_long ipa;
    u_long mask;
} bl_ip_t;

typedef struct _trus_dom {
    struct _trus_dom *next;
    char *domain;
} trus_dom_t;

typedef struct _deliver_rule deliver_rule_t;

enum { CTACL_MAX = 256 };

extern net_acl_t *g_acl_top, *g_acl_last;       /* trusted networks */
extern bl_ip_t *g_blip_top, *g_blip_last;       /* exempt from the blacklists */
extern trus_dom_t *g_trusdom_top, *g_trusdom_last;
extern u_long g_CTACL_ipa[CTACL_MAX];
extern u_long g_CTACL_mask[CTACL_MAX];
extern int g_CTACL_cnt;

int netacl_add(const char *ip, const char *mask);
int blacklist_addx(const char *ip, const char *mask);
int netacl_check(u_long ip);
int acl_bl_checkx(u_long ip);
int acl_ct_add(const char *ip, const char *mask);
int acl_ct_check(u_long ip);

int match_nocase(const char *str, const char *pat);
int match_domain(const char *str, const char *pat);
deliver_rule_t *parse_domain(const char *domain);

#ifdef __cplusplus
}

/* Appends item to a singly linked list kept as head and tail. */
template <typename T>
inline void list_append(T *&top, T *&last, T *item)
{
    if (last != nullptr)
        last->next = item;
    else
        top = item;
    last = item;
}
#endif

#endif
