/*
 * route.h - the remote routes of mq-deliverd: the static (relay host) and
 * DNS (mail exchanger) route threads with their next-hop lists and
 * fallback, the clone thread, the routing-failure entries, and the
 * outcome writer of the SMTP client.
 *
 * The route threads are started by the core's dispatcher (routes.h) on a
 * delivery control block whose user, hname and path name the queue entry,
 * the envelope file and the work folder.  Result files of the work folder
 * are written under the lock file .log_<q>, the queue file's status line
 * through queue_deferd (.qfile_<q>).
 */
#ifndef ROUTE_H
#define ROUTE_H

#include "conf.h"
#include "smtp.h"

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _deliver_hosts {
    struct _deliver_hosts *next;
    char *hostname;            /* host name or "[a.b.c.d]" */
    u_long ipa;                /* network order; 0 while unresolved */
    char *certname;            /* the name its certificate must carry */
} deliver_hosts;

typedef struct _deliver_list {
    deliver_hosts *hosts;
    deliver_hosts *cp;         /* the entry to try next */
    deliver_hosts *last;       /* the entry of the address returned last */
    int failed;                /* exchangers whose address lookup failed */
    int notfound;              /* of them, those that do not exist */
    int code;                  /* dns_herrno of the last failed lookup */
} deliver_list;

/* Connection modes of smtp_snd. */
enum { SND_SPOOL = -2, SND_FALLBACK = -1, SND_MX = 0, SND_RELAY = 1 };

deliver_list *deliver_getlist_static(const char *host);
deliver_list *deliver_getlist_dns(const char *domain, dns_server *dsp);
u_long deliver_getnexthost(deliver_list *list, dns_server *dsp);
void deliver_freelist(deliver_list *list);
dns_server *getdsp(const char *name, int flag);
deliver_rule_t *host_search(const char *host);
u_long get_spool_server(const char *host);
u_long hosts_getipbyname(const char *name, dns_server *dsp);
const char *herr_str(int code);
int rcpt_ana_notify(const char *envpath);
int make_response(int msgno, const char *envpath, char *dir, char *text, int type);

/* The name the next smtp_snd of the calling thread checks the server's
 * certificate against ("" or an address literal: its address). */
void smtp_snd_peer(const char *name);
int smtp_snd(u_long addr, const char *msgpath, const char *envpath, const char *host, int mode,
             const char *fallback);
int smtp_post(const char *envpath, FILE *env, stacks_t *cmds, stacks_t *rsps, const char *msgpath,
              u_long eflag);
void maillogout_delfile(const char *envpath, const char *reason, int err, int temporary);
int rcpt_notify_fail(const char *line);
int rcpt_notify_relay(const char *line);
deliver_rule_t *get_rule_info(const char *key, int *port, u_int *auth, int *ssl, char *user,
                              char *passwd, u_int *flag, int mode);

#ifdef __cplusplus
}
#endif

#endif
