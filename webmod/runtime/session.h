/*
 * session.h - the session store of a web module: session files named by
 * unpredictable 14-digit ids in 32 bucket folders below the module's root
 * (/home/mail/#webmail for the webmail), tickets of the hand-over between
 * storage servers below <root>/ticket, the idle time-out and the per-user
 * work folders of sessions.  Files are written under temporary names and
 * published with link(), so readers see whole files or none.
 */
#ifndef SESSION_H
#define SESSION_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct session_rec {
    char id[16];
    char domain[80];
    char user[32];
    unsigned quota;
    time_t mtime;
    unsigned addr;
    unsigned port;
} session_rec;

int sessinit(void);
int sessstart(const char *user, const char *domain, unsigned quota, const char *ip_text);
int sessrestart(const char *id);
int sessfinish(const char *id, const char *reason);
int make_cookie(char *id_out, const char *domain, const char *user, unsigned ip, unsigned port,
                unsigned quota);
int find_cookie(const char *id, session_rec *out, int touch);
int dele_cookie(const session_rec *s, const char *reason);
int make_ticket(char *id_out, const char *domain, const char *user, unsigned ip, unsigned port,
                unsigned quota);
int find_ticket(const char *ticket);
int rewrite_cookie(const char *id);
int hashkey(const char *id);
int remove_r(const char *path);

#ifdef __cplusplus
}
#endif

#endif
