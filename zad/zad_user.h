/*
 * zad_user.h - users and administrator login.
 * Included by dirlink.h.
 */
#ifndef ZAD_USER_H
#define ZAD_USER_H

#ifdef __cplusplus
extern "C" {
#endif

/* allowed-services bits */
#define ZAD_SVC_SMTP     0x01UL
#define ZAD_SVC_POP3     0x02UL
#define ZAD_SVC_IMAP     0x04UL
#define ZAD_SVC_WEBMAIL  0x08UL
#define ZAD_SVC_PASSWD   0x10UL
#define ZAD_SVC_FORWARD  0x20UL
#define ZAD_SVC_VACATION 0x40UL

/* password fields of callers hold this many bytes, NUL included */
#define ZAD_PASSWD_SIZE 68

typedef struct user {
    char name[64];
    char fullname[256];      /* EUC-JP */
    char stsvr[256];
    unsigned long quota;
    unsigned long expire;
    unsigned long status;
    char passwd[ZAD_PASSWD_SIZE];
    unsigned long authority;
    unsigned long allowsvc;
    char modifyt[16];
} user_t;

unsigned long zad_user_add(char *domain, char *name, char *passwd, char *fullname, char *server,
                           unsigned long quota, unsigned long expire, unsigned long authority,
                           unsigned long allowsvc);
unsigned long zad_user_add_pack(char *domain, char *name, char *passwd, char *fullname,
                                char *server, unsigned long quota, unsigned long expire,
                                unsigned long authority, unsigned long allowsvc, LDAP **ldp,
                                int indicate);
unsigned long zad_user_modify(char *domain, char *name, char *passwd, char *fullname,
                              char *server, unsigned long quota, unsigned long expire,
                              unsigned long *status, unsigned long authority,
                              unsigned long allowsvc);
unsigned long zad_user_modify_pack(char *domain, char *name, char *passwd, char *fullname,
                                   char *server, unsigned long quota, unsigned long expire,
                                   unsigned long *status, unsigned long authority,
                                   unsigned long allowsvc, LDAP **ldp, int indicate);
unsigned long zad_user_modify_passwd(char *domain, char *name, char *oldpasswd,
                                     char *newpasswd);
unsigned long zad_user_modify_passwd2(char *domain, char *name, char *newpasswd, int timeout);
unsigned long zad_user_delete(char *domain, char *name, unsigned long status, char *stsvr);
unsigned long zad_user_delete2(LDAP **ldp, char *domain, char *name);
unsigned long zad_user_delete3(char *domain, char *name, unsigned long status, char *stsvr,
                               int timeout, int timeout_long);
unsigned long zad_user_search(char *domain, char *name, char *passwd, char *fullname,
                              char *server, unsigned long *quota, unsigned long *expire,
                              unsigned long *status, unsigned long *authority,
                              unsigned long *allowsvc);
unsigned long zad_user_search_smtp(char *domain, char *name, char *passwd, char *mail,
                                   char *mailhost, unsigned long *quota, unsigned long *status,
                                   unsigned long *allowsvc);
unsigned long zad_user_search_mra(char *domain, char *name, char *passwd, char *mailhost,
                                  unsigned long *quota, unsigned long *status,
                                  unsigned long *allowsvc);
u_order_t *zad_user_search_filter(char *domain, char *ufilter, user_t **uinfo);
u_order_t *zad_user_search_filter_mng(char *domain, char *ufilter, user_t **uinfo);
user_t *zad_user_next_mng(u_order_t *uorder);
u_order_t *zad_user_first(char *domain, char *filter, user_t **uinfo);
user_t *zad_user_next(char *domain, char *filter, u_order_t *uorder);
u_order_t *zad_user_first2(char *domain, char *filter, user_t **uinfo);
user_t *zad_user_next2(char *domain, char *filter, u_order_t *uorder);
int zad_user_close(u_order_t *uorder);

/* administrator login of the console: 0 accepted, -1 refused, ZAD_LDAPERR */
int zad_mng_login(char *username, char *domain, char *password);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* The console's user lists: the names (from mail) of the users of domain
 * that match filter (a parenthesised LDAP filter, escaped by the caller;
 * NULL for every user), sorted by uid.  The directory is asked for those two
 * values of at most limit users: when more match, too_many is set and names
 * stays empty.  ZAD_OK or ZAD_LDAPERR. */
unsigned long zad_user_names_mng(const char *domain, const char *filter, int limit,
                                 std::vector<std::string> &names, bool &too_many);

/* The form the password of a user of domain is stored in (hashed or
 * encoded, by the system setting); false when it cannot be stored.  Safe on
 * any thread once zad_conf_init has run, so that a caller adding many users
 * can make the hashes while the adds go on. */
bool zad_user_pw_stored(const char *domain, const char *passwd, std::string &stored);
/* zad_user_add_pack with the password's stored form already made by
 * zad_user_pw_stored from the same domain and passwd: writes and answers
 * the same. */
unsigned long zad_user_add_pack_stored(char *domain, char *name, char *passwd,
                                       const std::string &stored, char *fullname, char *server,
                                       unsigned long quota, unsigned long expire,
                                       unsigned long authority, unsigned long allowsvc,
                                       LDAP **ldp, int indicate);
#endif

#endif
