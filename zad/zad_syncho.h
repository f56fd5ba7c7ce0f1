/*
 * zad_syncho.h - propagation of accounts to the component servers: the bulk
 * run shared by zad_syncho_server and acctcache-build, the per-change pushes
 * called by the user and alias operations, and the batch list files.
 * Included by dirlink.h.
 */
#ifndef ZAD_SYNCHO_H
#define ZAD_SYNCHO_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when a user, alias, domain or server name may be placed into a path, a
 * folder line or a command: letters, digits and ". _ - +" only, and not
 * "." or ".." alone. */
int zad_syncho_name_ok(const char *name);

int zad_syncho_server(char *server, char *domain, char *reqtime, char *pid);
int zad_syncho_user_put(char *domain, char *name);
int zad_syncho_user_put2(char *domain, char *name, char *newpasswd, int timeout);
int zad_syncho_user_put3(char *domain, char *name, int timeout);
int zad_syncho_alias_put(char *domain, char *name);
int zad_syncho_aliasml_put(char *domain, char *name);
int zad_syncho_user_del(char *domain, char *name);
int zad_syncho_user_del2(char *domain, char *name, char *stsvr);
int zad_syncho_user_del3(char *domain, char *name, char *stsvr, int timeout, int timeout_long);
int zad_syncho_alias_del(char *domain, char *name);
int zad_syncho_aliasml_del(char *domain, char *name);

/* batch files of list alias changes, sent to the hosts of cservers.conf */
int zad_syncho_aliasml_put2(char *fname, int timeout);
int zad_syncho_aliasml_del2(char *fname, int timeout);
int zad_syncdata_open(FILE **fpp, char *syncdata);
int zad_syncdata_aliasmladd_put(FILE **fpp, char *domain, char *name, char *owner,
                                unsigned long type, char *config, char *mailhost,
                                unsigned long expire);
int zad_syncdata_aliasmldel_put(FILE **fpp, char *domain, char *name);
int zad_syncdata_close(FILE **fpp);

/* users of a domain's external directory (the domain's link) */
u_order_t *zad_user_search_filter_oxt(char *domain, char *ufilter, user_t **uinfo);
int zad_syncho_user_put_oxt(char *domain, user_t *uinfo);
int zad_syncho_stsvr_move_oxt(char *domain, user_t *uinfo, char *newstsvr);

#ifdef __cplusplus
}
#endif

#endif
