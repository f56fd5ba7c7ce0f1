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

#ifdef __cplusplus
}
#endif

#endif
