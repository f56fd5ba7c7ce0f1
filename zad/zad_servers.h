/*
 * zad_servers.h - storage servers, component servers and external-directory links.
 * Included by dirlink.h.
 */
#ifndef ZAD_SERVERS_H
#define ZAD_SERVERS_H

#ifdef __cplusplus
extern "C" {
#endif

/* one storage server */
typedef struct stsvrconf {
    char server[256];
    char ip[16];
} stsvrconf_t;

/* one component server */
typedef struct structsvr {
    char server[256];
    char ip[16];
    char synctime[16];  /* YYYYMMDDhhmmssZ */
} structsvr_t;

/* ip: 16 bytes */
int zad_stsvrconf_add(char *server, char *ip);
int zad_stsvrconf_modify(char *server, char *ip);
int zad_stsvrconf_delete(char *server);
int zad_stsvrconf_search(char *server, char *ip);
u_order_t *zad_stsvrconf_first(stsvrconf_t **uinfo);
stsvrconf_t *zad_stsvrconf_next(u_order_t *uorder);
int zad_stsvrconf_close(u_order_t *uorder);

/* ip, synctime: 16 bytes */
int zad_structsvr_add(char *server, char *ip);
int zad_structsvr_modify(char *server, char *ip, char *synctime);
int zad_structsvr_delete(char *server);
int zad_structsvr_search(char *server, char *ip, char *synctime);
u_order_t *zad_structsvr_first(structsvr_t **uinfo);
structsvr_t *zad_structsvr_next(u_order_t *uorder);
int zad_structsvr_close(u_order_t *uorder);

/* external-directory link of a domain; bindpw is clear text and stored
 * encoded.  Search outputs ip, binddn, bindpw, dn: 256 bytes each. */
int zad_ldapconf_add(char *domain, char *ip, int port, char *binddn, char *bindpw, int ssl,
                     char *p_dn);
int zad_ldapconf_modify(char *domain, char *ip, int port, char *binddn, char *bindpw, int ssl,
                        char *p_dn);
int zad_ldapconf_delete(char *domain);
int zad_ldapconf_search(char *domain, char *ip, int *port, char *binddn, char *bindpw, int *ssl,
                        char *dn);

#ifdef __cplusplus
}
#endif

#endif
