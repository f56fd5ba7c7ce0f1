/*
 * zad_domain.h - domains and the directory tree of a domain.
 * Included by dirlink.h.
 */
#ifndef ZAD_DOMAIN_H
#define ZAD_DOMAIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* status bits of pwkDefaultDomainStatus */
#define ZAD_DOMAIN_DEFAULT   0x1UL     /* the host's own domain */
#define ZAD_DOMAIN_DELETING  0x2UL     /* being deleted: hidden from the runtime */
#define ZAD_DOMAIN_MAINT     0x4UL     /* under maintenance (console only) */
#define ZAD_DOMAIN_NOSTATUS  0x8000UL  /* no status stored */

/* watermark of a new domain: earlier than any account */
#define ZAD_DOMAIN_FIRST_SYNC "20020101000000Z"

/* Record of the runtime walk over the domains. */
typedef struct domain {
    char domain[256];   /* pwkDomain */
    char *recvdn;       /* pwkRecvdn values joined by newlines (heap) */
    char synctime[16];  /* pwkmodifyTimestamp */
} domain_t;

unsigned long zad_domain_add2(char *domain, char *recvdn, char *stsvr, unsigned long status);
unsigned long zad_domain_add(char *domain, char *recvdn, char *stsvr, unsigned long status,
                             unsigned long modop);
unsigned long zad_domain_modify(char *domain, char *recvdn, char *stsvr, unsigned long status,
                                unsigned long modop);
unsigned long zad_domain_modify_synctime(char *domain, char *modtime);

u_order_t *zad_domain_first(domain_t **uinfo);
domain_t *zad_domain_next(u_order_t *uorder);
int zad_domain_close(u_order_t *uorder);

unsigned long zad_domain_search(char *domain, char *lastrecvdn, char *recvdn, char *synctime,
                                unsigned long *lastinfo);
unsigned long zad_domain_search_mng(char *domain, char *lastrecvdn, char *recvdn,
                                    char *synctime, unsigned long *status,
                                    unsigned long *lastinfo);
unsigned long zad_domain_stsvr_search(char *domain, char *laststsvr, char *stsvr,
                                      unsigned long *lastinfo);
unsigned long zad_domain_stsvr_search_mng(char *domain, char *laststsvr, char *stsvr,
                                          unsigned long *status, unsigned long *lastinfo);
unsigned long zad_domain_stsvr_first_mng(char *domain, char *laststsvr, char *stsvr,
                                         unsigned long *status, unsigned long *lastinfo);
unsigned long zad_domain_stsvr_next_mng(char *lastdomain, char *domain, char *laststsvr,
                                        char *stsvr, unsigned long *status,
                                        unsigned long *lastinfo);
unsigned long zad_domain_stsvr_first(char *domain, char *laststsvr, char *stsvr,
                                     unsigned long *lastinfo);
unsigned long zad_domain_stsvr_next(char *lastdomain, char *domain, char *laststsvr,
                                    char *stsvr, unsigned long *lastinfo);

#ifdef __cplusplus
}
#endif

#endif
