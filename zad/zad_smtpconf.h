/*
 * zad_smtpconf.h - SMTP service settings, ordered rule lists, rewrite and filter rules.
 * Included by dirlink.h.
 *
 * The SMTP daemons load these at start-up; the console's SMTP pages read
 * and write them.  Every call opens and releases its own connection.
 */
#ifndef ZAD_SMTPCONF_H
#define ZAD_SMTPCONF_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* page sizes of the security lists, terminating NUL included */
#define ZAD_SECURITY_PAGE     512
/* 200 KiB (200 * 1024), 400 times ZAD_SECURITY_PAGE. Holding the current page and the previous one
   in separate buffers takes 400 KiB, which is better kept off a small thread stack. */
#define ZAD_SECURITY_NET_PAGE 204800
/* key buffer of a numbered rule: key, newline, up to 10 digits, NUL */
#define ZAD_RULEKEY_SIZE      (256 + 1 + 10 + 1)

/* ---- SMTP service settings ---- */

unsigned long zad_smtp_servicesconf_search(u_long *smtpport, u_long *timeout_send,
                                           u_long *timeout_recv, char *auth,
                                           u_long *maxmessagesize, u_long *rcvprocess,
                                           u_long *rcvmaxthread, u_long *sndprocess,
                                           u_long *sndqueuemaxthread, u_long *sndmailmaxthread,
                                           u_long *loglevel);
/* Same outputs in the same order as zad_smtp_servicesconf_search, with smtpsport and backlog
   behind loglevel. The numbers are written through u_long pointers, 8 bytes each on 64-bit Linux,
   so the address of an int must not be cast to fit. */
unsigned long zad_smtp_servicesconf_search2(u_long *smtpport, u_long *timeout_send,
                                            u_long *timeout_recv, char *auth,
                                            u_long *maxmessagesize, u_long *rcvprocess,
                                            u_long *rcvmaxthread, u_long *sndprocess,
                                            u_long *sndqueuemaxthread, u_long *sndmailmaxthread,
                                            u_long *loglevel, u_long *smtpsport, u_long *backlog);
/* Seven u_long arguments follow auth in a row; two of them swapped still compile, so check a call
   against this order. */
unsigned long zad_smtp_servicesconf_modify(u_long smtpport, u_long timeout_send,
                                           u_long timeout_recv, char *auth, u_long maxmessagesize,
                                           u_long rcvprocess, u_long rcvmaxthread,
                                           u_long sndprocess, u_long sndqueuemaxthread,
                                           u_long sndmailmaxthread, u_long loglevel);
/* Nothing in the arguments marks a number as unchanged. To edit one setting, read the rest with
   zad_smtp_servicesconf_search2 and pass them back. */
unsigned long zad_smtp_servicesconf_modify2(u_long smtpport, u_long timeout_send,
                                            u_long timeout_recv, char *auth,
                                            u_long maxmessagesize, u_long rcvprocess,
                                            u_long rcvmaxthread, u_long sndprocess,
                                            u_long sndqueuemaxthread, u_long sndmailmaxthread,
                                            u_long loglevel, u_long smtpsport, u_long backlog);
/* errormail: 512 bytes */
unsigned long zad_smtp_servicesconf_cont_search(u_long *rcvmaxrcpt, u_long *sndmaxrcpt,
                                                u_long *maxhop, u_long *etrn, u_long *greethost,
                                                u_long *rcvhead, char *errormail);
/* Keep errormail to 511 bytes: the search returns it in a 512-byte buffer, NUL included. */
unsigned long zad_smtp_servicesconf_cont_modify(u_long rcvmaxrcpt, u_long sndmaxrcpt,
                                                u_long maxhop, u_long etrn, u_long greethost,
                                                u_long rcvhead, char *errormail);
/* rbl, trustedip, trusted_domain: ZAD_SECURITY_PAGE bytes; trusted_net:
 * ZAD_SECURITY_NET_PAGE bytes.  The last* texts continue the previous page
 * (NULL on the first call); *lastinfo is 1 while more values follow. */
unsigned long zad_smtp_securityconf_search(char *rbl, char *lastrbl, char *trustedip,
                                           char *lastip, char *trusted_net, char *lastnet,
                                           char *trusted_domain, char *lastdomain,
                                           u_long *lastinfo);
/* Takes each list as one text, with no counterpart to the last* arguments and *lastinfo of the
   search. A caller that wants to hand back a complete list has to collect the pages until
   *lastinfo is no longer 1. */
unsigned long zad_smtp_securityconf_modify(char *rbl, char *trustedip, char *trusted_net,
                                           char *trusted_domain, u_long modop);
/* queue_active: 512 bytes */
unsigned long zad_smtp_queueconf_search(u_long *queue_timeout, u_long *queue_intrval,
                                        char *queue_active);
unsigned long zad_smtp_queueconf_modify(u_long queue_timeout, u_long queue_intrval,
                                        char *queue_active);
/* connecthost: 256 bytes */
unsigned long zad_smtp_connectionconf_search(char *connecthost, u_long *connectport);

/* ---- ordered rule lists ---- */

/* one delivery rule */
typedef struct smtp_deliverconf {
    /* Holds 255 bytes and the NUL, 12 bytes less than the ZAD_RULEKEY_SIZE (268) a search asks
       for. Copy the key into a buffer of that size instead of passing this field to
       zad_smtp_deliverconf_search. */
    char pattern[256];
    u_long type;        /* 0 static, 1 dns */
    char host[256];
    u_long port;
    char res[256];
    u_long flag;
    char auth[64];
    char user[64];
    /* Room for 63 bytes of the readable form only; the output of zad_encode needs ZAD_ENCODE_SIZE
       (256) bytes and must not be written here. */
    char passwd[64];    /* decoded */
    u_long ssl;         /* 0 off, 1 on */
} smtp_deliverconf_t;

/* one name-resolution definition */
typedef struct smtp_resolverconf {
    /* The key of the definition: zad_smtp_resolverconf_delete is given nothing else. It has no
       room set aside for a rule number, so unlike the pattern fields it is as large as the buffer
       the search asks for. */
    char type[256];
    char dns[512];
    char hosts[256];
    char fallbackhost[256];
} smtp_resolverconf_t;

/* one address rewrite rule */
typedef struct smtp_rewriteconf {
    char pattern[256];
    u_long ccase;       /* 0 upper, 1 lower */
    char map[256];
    /* The values of target and type combine as bits, 3 being 1 | 2. A test for envelope rules must
       be target & 2, since target == 2 passes over the rules meant for both. */
    u_long target;      /* 1 header, 2 envelope, 3 both */
    u_long type;        /* 1 send, 2 recv, 3 both */
} smtp_rewriteconf_t;

/* one mail filter rule; header, attachment and xfilter in EUC-JP */
typedef struct smtp_filterconf {
    char filtername[256];
    char action[64];
    char envelope[512];
    /* Half the size of the header buffer of zad_smtp_filterconf_search, which is 512 bytes; this
       field cannot serve as that output. */
    char header[256];
    char attachment[256];
    char mailaddress[512];
    char xfilter[256];
} smtp_filterconf_t;

/* the order of management numbers: -1, 0 or 1 */
int uintstrcmp(const char *s1, const char *s2);

/* pattern: ZAD_RULEKEY_SIZE bytes; host, reso: 256; auth, user, passwd: 64 */
u_order_t *zad_smtp_deliverconf_first(smtp_deliverconf_t **uinfo);
/* Pass only a cursor from zad_smtp_deliverconf_first. Every rule family uses the same u_order_t,
   so the compiler accepts a cursor over another record type, whose records have a different size. */
smtp_deliverconf_t *zad_smtp_deliverconf_next(u_order_t *uorder);
/* A cursor made by zad_cursor_make owns the heap array its records lie in, so copy what is still
   needed from a record before closing. */
int zad_smtp_deliverconf_close(u_order_t *uorder);
unsigned long zad_smtp_deliverconf_search(char *pattern, u_long *type, char *host, u_long *port,
                                          char *reso, u_long *flag, char *auth, char *user,
                                          char *passwd, u_long *ssl);
/* A management number is text and is ordered by uintstrcmp; a plain strcmp would put "10" before
   "9". */
unsigned long zad_smtp_deliverconf_add(char *pattern, u_long type, char *host, u_long port,
                                       char *res, u_long flag, char *auth, char *user,
                                       char *passwd, u_long ssl);
/* There is one pattern argument and none for a new key, so giving a rule another key takes a
   delete and an add. */
unsigned long zad_smtp_deliverconf_modify(char *pattern, u_long type, char *host, u_long port,
                                          char *reso, u_long flag, char *auth, char *user,
                                          char *passwd, u_long ssl);
unsigned long zad_smtp_deliverconf_delete(char *pattern);

/* type, hosts, fallbackhost: 256 bytes; dns: 512 */
u_order_t *zad_smtp_resolverconf_first(smtp_resolverconf_t **uinfo);
smtp_resolverconf_t *zad_smtp_resolverconf_next(u_order_t *uorder);
int zad_smtp_resolverconf_close(u_order_t *uorder);
/* The outputs have the sizes of the smtp_resolverconf_t fields, so a record's own fields can
   receive them. No sizes are passed, so smaller buffers go unnoticed. */
unsigned long zad_smtp_resolverconf_search(char *type, char *dns, char *hosts,
                                           char *fallbackhost);
unsigned long zad_smtp_resolverconf_add(char *type, char *dns, char *hosts, char *fallbackhost);
unsigned long zad_smtp_resolverconf_modify(char *type, char *dns, char *hosts,
                                           char *fallbackhost);
unsigned long zad_smtp_resolverconf_delete(char *type);

/* pattern: ZAD_RULEKEY_SIZE bytes; map: 256 */
u_order_t *zad_smtp_rewriteconf_first(smtp_rewriteconf_t **uinfo);
smtp_rewriteconf_t *zad_smtp_rewriteconf_next(u_order_t *uorder);
int zad_smtp_rewriteconf_close(u_order_t *uorder);
/* pattern needs room for the rule number behind the key: "example" with number 12 takes 7 + 1 + 2
   + 1 = 11 bytes, newline and NUL included. Ten digits are enough for a 32-bit unsigned number, at
   most 4294967295. */
unsigned long zad_smtp_rewriteconf_search(char *pattern, u_long *ccase, char *map,
                                          u_long *target, u_long *type);
unsigned long zad_smtp_rewriteconf_add(char *pattern, u_long ccase, char *map, u_long target,
                                       u_long type);
/* ccase, target and type are all u_long and have overlapping ranges, so a swapped pair can still
   look like a valid rule. */
unsigned long zad_smtp_rewriteconf_modify(char *pattern, u_long ccase, char *map, u_long target,
                                          u_long type);
unsigned long zad_smtp_rewriteconf_delete(char *pattern);

/* filtername: ZAD_RULEKEY_SIZE bytes; action: 64; envelope, header,
 * mailaddress: 512; attachment, xfilter: 256 */
u_order_t *zad_smtp_filterconf_first(smtp_filterconf_t **uinfo);
smtp_filterconf_t *zad_smtp_filterconf_next(u_order_t *uorder);
int zad_smtp_filterconf_close(u_order_t *uorder);
/* Five of the seven buffers differ from a plain 256 bytes: filtername takes ZAD_RULEKEY_SIZE,
   action 64, and envelope, header and mailaddress 512. */
unsigned long zad_smtp_filterconf_search(char *filtername, char *action, char *envelope,
                                         char *header, char *attachment, char *mailaddress,
                                         char *xfilter);
unsigned long zad_smtp_filterconf_add(char *filtername, char *action, char *envelope,
                                      char *header, char *attachment, char *mailaddress,
                                      char *xfilter);
/* The text arguments are all char *, so the compiler does not catch a wrong order; it is the field
   order of smtp_filterconf_t. */
unsigned long zad_smtp_filterconf_modify(char *filtername, char *action, char *envelope,
                                         char *header, char *attachment, char *mailaddress,
                                         char *xfilter);
unsigned long zad_smtp_filterconf_delete(char *filtername);

#ifdef __cplusplus
}
#endif

#endif
