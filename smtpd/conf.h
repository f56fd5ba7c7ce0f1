/*
 * conf.h - the SMTP daemons' configuration: the process-wide settings and
 * rule lists that conf_init loads once at start-up from the directory (via
 * libdirlink) and from /opt/valmora/mail/local.conf, and the helpers that
 * read them.  Everything lives on the process heap until the process ends
 * and is read without locks after the load.
 */
#ifndef CONF_H
#define CONF_H

#include "netacl.h"

#include <netinet/in.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _internal_servers {
    struct _internal_servers *next;
    char *hostname;
    u_long ipa;                 /* IPv4 address, network order */
} internal_servers;

typedef struct _recvdn {
    struct _recvdn *next;
    char *rcvname;
} recvdn_t;

typedef struct vdomain {
    struct vdomain *next;
    char *group;                /* rule name "group<n>" */
    char *domain;
    recvdn_t *recvdn;           /* other names accepted as this domain */
    recvdn_t *rlast;
} vd_t;

/* Delivery rule types. */
enum { DELIVER_STATIC = 3, DELIVER_DNS = 4, DELIVER_LOCAL = 5 };

struct _deliver_rule {
    struct _deliver_rule *next;
    char *pattern;              /* domain pattern (match_domain) */
    int type;                   /* DELIVER_*, -1 unknown */
    char *param;                /* relay host (static) or group name (local) */
    char *res;                  /* resolver rule name */
    u_int flag;
    int port;
    char *r_domain;             /* local domain of an implicit rule */
    u_int auth;                 /* outbound AUTH: 1 login, 2 plain, 4 cram-md5 */
    char *user;
    char *passwd;
    int ssl;                    /* 1 = STARTTLS */
};

enum { DNS_SERVER_MAX = 20 };

typedef struct _dns_server {
    struct _dns_server *next;
    char *name;
    int ns_count;
    struct sockaddr_in ns_list[DNS_SERVER_MAX];
    char *hosts;                /* hosts-file path */
    int tcp;
    u_long fallip;              /* fallback host's address, 0 when none */
    char *fallbackhost;
} dns_server;

typedef struct _rewrite_rule {
    struct _rewrite_rule *next;
    char *pattern;
    int cases;                  /* 1 upper, 2 lower */
    int target;                 /* bit 1 sender, 2 recipient */
    int type;                   /* bit 1 header, 2 envelope */
    char *map;
    char *addrp;
} rewrite_rule_t;

enum { FILTER_ACTIONS = 5, FILTER_CONDS = 256 };

typedef struct _filter_rule {
    struct _filter_rule *next;
    char *name;
    u_short actn, hdn, attn, envelopen;
    char *action[FILTER_ACTIONS];
    char *header[FILTER_CONDS];
    char *attach[FILTER_CONDS];
    char *envelope[FILTER_CONDS];
    char *tomail;
    char *xfilter;
} filter_rule_t;

typedef struct _queue_time {
    u_int timeout;              /* days */
    int interval;               /* minutes */
    char *active;               /* retry windows, one per line */
} queue_time_t;

/* Per-host switches of local.conf (the function of the same name reads them). */
struct local_conf {
    int smtp_port, pop_port, pops_port, imap_port, imaps_port;
    int http_port, https_port, force_auth, shallow_forward, smtp_runroot;
};

enum { ERRMAILLIST_SIZE = 512, BLACKLIST_DOM_MAX = 256, OWN_ADDR_SIZE = 1024 };

extern u_short g_SmtpPort;
extern int g_stimeout, g_timeout;
extern u_int g_maxmessagesize;
extern int g_auth;
extern int g_max_process;
extern int g_max_deliver_proc;
extern u_int g_max_recv_rcpt, g_max_send_rcpt, g_hopcount, g_etrn, g_greethost, g_receiveh;
extern char g_errmaillist[ERRMAILLIST_SIZE];
/* 1 in the receiver and the retry daemon, 0 in the deliverer. */
extern int g_proccesstype;
extern queue_time_t queue_time;
extern internal_servers *g_store_servers, *g_internal_servers;
extern vd_t *g_vdt_top;
extern deliver_rule_t *g_deliver_top, *g_deliver_last;
extern dns_server *g_dsp_top;
extern rewrite_rule_t *g_rwp_top, *g_rwp_last;
extern filter_rule_t *g_flp_top, *g_flp_last;
extern char *blacklist_dom[BLACKLIST_DOM_MAX];
/* The default mail domain that zad_conf_init returned. */
extern char *g_default_domain;

/* Which steps conf_init runs; each daemon sets its own before the call. */
enum conf_daemon { CONF_DELIVER = 0, CONF_RECEIVER = 1, CONF_RETRY = 2 };
extern int g_conf_daemon;

int conf_init(int stdinf);
int local_conf(struct local_conf *lp);
int conf_isspecial_addr(const char *local);
char *conf_get_vdtbygroup(const char *name);
int trus_domin(char *domain);

/* The load steps, in the order conf_init runs them. */
int ldap_conf_services(void);
int get_spool_server_list(void);
int ldap_conf_domain(int stdinf);
int ldap_conf_deliver(void);
int get_internal_server_list(void);
int ldap_conf_resolver(void);
int ldap_conf_rewrite(void);
int ldap_conf_filter(void);
int ldap_conf_security(void);
int ldap_conf_queue(void);

/* The host's own IPv4 addresses as "a.b.c.d," items in out (OWN_ADDR_SIZE bytes). */
char *exec_config(char *out);

#ifdef __cplusplus
}
#endif

#endif
