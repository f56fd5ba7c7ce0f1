/*
 * login.h - login of the web modules, the per-user web folder a login
 * prepares, resuming and ending sessions, and the hand-over of a user to
 * the storage server that holds the mailbox: the receiving server asks
 * that server over TLS for a one-time ticket and redirects the browser to
 * it.
 */
#ifndef LOGIN_H
#define LOGIN_H

#include <netinet/in.h>

#include "ntio.h"

#ifdef __cplusplus
extern "C" {
#endif

int login(const char *ip, const char *server_name, char *stsvr, int *usererr);
int loginerr(const char *msg);
int login_user_init(const char *user, const char *domain);
int relogin(const char *id);
int logout(const char *id);
/* Resumes the session the request's cookie names; 0, or -1 after the
 * module's answer: no_cookie without a cookie, cookie_fail when relogin
 * fails, no_session when it found no session. */
int webrt_resume(const char *cookie, int (*answer)(const char *text), const char *no_cookie,
                 const char *cookie_fail, const char *no_session);
NTFILE *httpconnect(struct in_addr address, const char *host);
int tlogin_push(const char *stsvr);
int tlogin(void);
void a2lower(char *s);

/* <scheme>://<host>[:<port>]<module url>?<query>, the scheme and port of
 * the request's own connection (https when it came over TLS). */
char *webrt_selfurl(char *buf, int size, const char *host, const char *query);

#ifdef __cplusplus
}
#endif

#endif
