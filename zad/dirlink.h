/*
 * dirlink.h - the directory access library (libdirlink, libdirlink_nr).
 *
 * Every program of the suite reads and writes accounts and settings in the
 * LDAP directory through these calls, and the mail path reads accounts from
 * the local account cache.  A program calls zad_conf_init first, then
 * zad_ldap_init or zad_ldap_init_mng, then any family operation.
 *
 * This header holds the frame (configuration, connections, the operation
 * wrappers, modification lists, text conversion, result codes, cursors) and
 * includes one header per object family.
 */
#ifndef DIRLINK_H
#define DIRLINK_H

#include <ldap.h>

#include "svclog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* results */
#define ZAD_OK        0x0UL
#define ZAD_NOTFOUND  0x10000002UL
#define ZAD_END       0x10000005UL
#define ZAD_BADPASSWD 0x10000006UL
#define ZAD_LDAPERR   0x10000010UL

/* capacities of the zad.conf settings, terminating NUL included */
#define ZAD_CONF_TEXT  256
#define ZAD_CONF_SHORT 80
#define ZAD_CONF_DEREF 16

typedef struct zad_db_handle ZAD_DBH;

/* Iteration cursor of the zad_*_first/_next/_close families. */
typedef struct u_order {
    int usize;          /* number of records loaded */
    int uindex;         /* index of the current record */
    void *uptr;         /* heap array of records of the iterated type */
    char domain[256];   /* domain of a local-cache scan */
    ZAD_DBH *dbh;       /* private cache handle of a local-cache scan, or NULL */
} u_order_t;

/* settings read from zad.conf */
extern char init_uri[ZAD_CONF_TEXT];
extern char base_dn[ZAD_CONF_TEXT];
extern char bind_dn[ZAD_CONF_TEXT];
extern char bind_pw[ZAD_CONF_SHORT];
extern int init_timelimit;
extern char init_host[ZAD_CONF_TEXT];
extern int init_port;
extern int init_sizelimit;
extern char init_deref[ZAD_CONF_DEREF];
extern char zad_userid[ZAD_CONF_SHORT];
extern char zad_groupid[ZAD_CONF_SHORT];

/* loaded from the directory by zad_conf_init */
extern int system_digest;
extern int system_quota;
extern int system_expire;
extern char pdomain[256];
extern int ldapconf_virtualtype;
extern svclog_hdl_t g_zad_svclogh;

char *zad_conf_init(char *ip);

int get_ld(LDAP **ldp);
int zad_getld(LDAP **ldp);
void free_ld(LDAP **ldp);
void zad_freeld(LDAP **ldp);

int put_search_st(LDAP **ldp, char *dn, int scope, char *filter, char **attrs, int attrsonly,
                  LDAPMessage **resp);
int put_add(LDAP **ldp, char *dn, LDAPMod **pmods);
int put_modify(LDAP **ldp, char *dn, LDAPMod **pmods);
int put_delete(LDAP **ldp, char *dn);

int makemod(LDAPMod ***pmodsp, int modop, char *attr, char *value, int vlen);
void freepmods(LDAPMod **pmods);

/* buf must hold four times strlen(str) plus one byte */
void convert(char *str, char *srcset, char *dstset, char *buf);

/* default domain */
unsigned long zad_domain_search_default(char *domain);
unsigned long zad_domain_search_default_mng(char *domain);

/* system mail settings */
unsigned long zad_serverconf_search(long *digest, long *quota, long *expire);
unsigned long zad_serverconf_modify(long digest, long quota, long expire);
unsigned long zad_serverconf_search_auth(long *digest);

#ifdef __cplusplus
}
#endif

/* the object families */
#include "zad_domain.h"
#include "zad_user.h"
#include "zad_passwd.h"
#include "zad_alias.h"
#include "zad_mlini.h"
#include "zad_cache.h"
#include "zad_smtpconf.h"
#include "zad_servers.h"
#include "zad_webconf.h"
#include "zad_hostid.h"
#include "zad_syncho.h"
#include "zad_cmdgate.h"

#endif
