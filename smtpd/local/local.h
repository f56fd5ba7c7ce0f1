/*
 * local.h - local delivery of mq-deliverd: recipient resolution of local
 * domains (aliases, include files, owner clones, users on other storage
 * servers) on the queue thread, and the local route thread that delivers
 * an "@L" envelope file: module program lines, forwarding, quota, vacation
 * replies and the INBOX append.
 *
 * Resolution results: expand_alias 1 handled, 0 no alias (try the user),
 * -1 an envelope file could not be written, -2 a lookup failed other than
 * "not found" (the core defers the run), -4 an include file could not be
 * read (the run is deferred and the status line already holds the reason).
 */
#ifndef LOCAL_H
#define LOCAL_H

#include "smtp.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int expand_alias(const char *dir, const char *group, const char *sender, const char *rcpt, int depth,
                 int *routed);
/* One target of alias: 1 handled or ignored, 0 envelope-file failure,
 * -2 and -4 deferrals as for expand_alias. */
int parse_alias(const char *dir, const char *group, const char *sender, const char *alias, const char *target,
                int *routed, int depth);
/* 0 found here, 1 routed to the alias's storage host, -1 group unknown,
 * -3 envelope-file failure, else the directory library's code. */
int getalias1(const char *group, const char *local, char *config, long *type, const char *dir,
              const char *sender, const char *rcpt);
/* List alias, then alias: 0 found, else the library's code (-1 group
 * unknown). */
int getalias2(const char *group, const char *name);
/* 1 "owner-<local>" exists, 0 not, -1 the lookup failed. */
int owner_exists(const char *group, const char *local);
/* Tokens of an alias setting, separated by blanks, tabs, line ends and
 * commas; the setting is cut in place. */
char *firstalias(char *config, char **save);
char *nextalias(char **save);
int dsn_okout(const char *dir, const char *rcpt, const char *text);
void deferrmsg2(const char *text, const char *rcpt, int msgno);

/* The local route thread for an "@L" envelope file. */
void *deliver_local(void *tp);

/* Bits of read_forward. */
enum {
    FWD_SENT = 1,
    FWD_FAILED = 2,
    FWD_KEEP = 4,
    FWD_IGNORED = 8,
    FWD_LOOP = 0x10
};

/* One local address; 0 done (delivered, forwarded or failed for good),
 * -1 deferred.  msgpath (PATH_MAX bytes) may be replaced by the path of a
 * copy that later recipients link from.  sender "@" is the null sender. */
int localmail(char *msgpath, const char *addr, const char *params, uint32_t hsize, uint32_t size,
              const char *envpath, const char *qname, const char *sender);
int read_forward(const char *path, const char *user, const char *domain, const char *msgpath,
                 const char *sender, const char *qname, const char *newqname);
/* 0 the reply was queued, 1 none is due (a bulk or list message, or a
 * header that cannot be read), -1 it could not be built or queued. */
int send_vacation(const char *own, const char *sender, const char *bodypath, const char *msgpath);
int parse_rfc822_for_vacation(const char *msgpath, char *subject, char *msgid, int *bulk);
int check_quota_dir(const char *folder, int *usage, int limit);
int make_response_local(int msgno, const char *params, const char *dir, const char *reason, const char *user,
                        const char *domain, int type, const char *mailer, int err);

#ifdef __cplusplus
}

#include <string>

/* All of s written to fd, a short write continued; false when a write
 * fails. */
bool write_all(int fd, const std::string &s);
/* The vacation step of localmail for the user folder userdir. */
void vacation_step(const std::string &userdir, const std::string &own, const char *sender, const char *msgpath);
#endif

#endif
