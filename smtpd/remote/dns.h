/*
 * dns.h - the stub resolver of mq-deliverd.
 *
 * Outbound mail is routed with a resolver of our own instead of the
 * system's: every delivery rule names a resolver rule (dns_server, conf.h),
 * which lists the name servers asked (port 53), whether every query goes
 * over TCP, and the hosts file read when no name server is configured or a
 * name does not exist.  Queries go out over UDP from a new socket each (the
 * kernel picks a random port) with an id from getrandom, truncated answers
 * are fetched again over TCP from the same server, and an answer is taken
 * only when its id, its sender and its question match the query.
 *
 * Results point into the calling thread's control block (MXHostBuf, host,
 * hostbuf, dns_ntoa_work) and stay valid until the thread's next lookup;
 * a thread without a control block gets areas of its own.  The error code of
 * the last failure is the thread's dns_herrno:
 *   0 none, 1 no such name (or a bad address literal), 2 temporary,
 *   3 not recoverable, 4 no record of the asked type, 6/7/8 FORMERR, NOTIMP
 *   and REFUSED when they reach the answer-code mapping.
 */
#ifndef DNS_H
#define DNS_H

#include "conf.h"

#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    DNS_QUERYBUF = 8192,      /* query and answer buffers (querybuf) */
    DNS_MAXMX = 99,           /* next hops dns_getmxrr returns at most */
    DNS_MXADDRS = 16,         /* glue addresses kept per exchanger */
    DNS_MAXALIASES = 34,      /* aliases and addresses of a host entry */
    DNS_MAXDNAME = 1025       /* room for one expanded name */
};

enum {
    DNS_OK = 0,
    DNS_NOTFOUND = 1,         /* NXDOMAIN, or a malformed address literal */
    DNS_TRYAGAIN = 2,
    DNS_NORECOVERY = 3,
    DNS_NODATA = 4,
    DNS_NULLMX = 5,           /* the domain's only exchanger is "." (no mail) */
    DNS_FORMERR = 6,
    DNS_NOTIMP = 7,
    DNS_REFUSED = 8
};

/* Rounds over the server list and the base time-out of an attempt (ms). */
extern int g_retry;
extern int g_retrans;

/* The calling thread's error code of its last failed lookup. */
extern __thread int dns_herrno;

int dns_getmxrr(char *domain, char **out, int *code, dns_server *dsp);
/* As dns_getmxrr; names[i] is the host entry i stands for (the exchanger
 * of a glue address, the domain for its own addresses), for the checks of
 * the host's certificate. */
int dns_getmxrr2(char *domain, char **out, char **names, int *code, dns_server *dsp);
int dns_getipbyname(char *name, u_long *out, int max, dns_server *dsp);
int get_fromhosts(const char *name, dns_server *dsp, u_long *out);
int dns_query(const char *name, int cls, int type, u_char *answer, int size, dns_server *dsp);
char *dns_ntoa(struct in_addr in);
char *dns_intoa(u_long addr);

/* The next hops an MX answer gives (glue addresses as literals), best
 * first; 0 when it names no exchanger, -2 when its only exchanger is the
 * null MX ".", -1 when no exchanger name can be read. */
int dns_mxanswer(const u_char *answer, int len, const char *domain, char **out, char **names);

/* The RFC 1035 helpers the lookups are built of. */
int dns_mkquery(const char *name, int cls, int type, u_char *buf, int size);
int dns_send(const u_char *query, int qlen, u_char *answer, int size, dns_server *dsp);
struct hostent *dns_getanswer(const u_char *answer, int len, int qtype);
int dns_expand(const u_char *msg, const u_char *eom, const u_char *src, char *dst, int dstsize);
int dns_comp(const char *name, u_char *dst, int size);
int dns_skipname(const u_char *p, const u_char *eom);
int dns_skip_rr(const u_char *p, const u_char *eom);
int dns_skip(const u_char *p, const u_char *eom, int count);
int dns_nameinquery(const char *name, int type, int cls, const u_char *msg, const u_char *eom);
int dns_queriesmatch(const u_char *q1, const u_char *eom1, const u_char *q2, const u_char *eom2);
int dns_hnok(const char *name);
int dns_dnok(const char *name);
int dns_mxrand(const char *name, unsigned seed);
unsigned dns_mxseed(void);
int readable(int fd, int ms);

#ifdef __cplusplus
}
#endif

#endif
