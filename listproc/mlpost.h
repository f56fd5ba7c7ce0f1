/*
 * mlpost.h - the body of one ModuleMain call under the list lock: the
 * reading loop over the message (posting and command mode), the posting's
 * decision and distribution, and the e-mail commands.
 */
#ifndef MLPOST_H
#define MLPOST_H

#include "listproc.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reading states of MCT.status. */
enum { ML_ST_BODY = 0, ML_ST_HEADER = 1, ML_ST_COMMAND = 2, ML_ST_HEADEREND = 3 };

/* The posting or the commands of the call; 0 for the ordinary end, -1 for
 * the failure exit (the result then comes from get_rcode). */
int ml_run(MCT *m);

int get_newno(MCT *m);
int update_newno(MCT *m);
int mail_access(MCT *m);
int mail_access2(MCT *m);

/* Writes the call's error line; keep: only when it is still empty. */
void ml_err(int keep, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Hands a mail file to the queue with owner-<list>@<domain> as sender and
 * keeps the queue name for the call's end; 1 done, 0 failed. */
int ml_mailfile(MCT *m, const char *path, const char *rcpt, const char *rcptfile);

/* Command mode: one body line (1 handled, -1 failure); the end of a
 * command message (0 or -1). */
int command_line(MCT *m, char *line, size_t len);
int command_proc(char *line, MCT *m);

/* The command of a body line: its index in g_str_cmd with *rest at its
 * argument, ML_INVALID_COMMAND with *rest at the text after '#' and its
 * blanks, or ML_NOT_COMMAND.  push counts only from the list's owner
 * address or a MAILER-DAEMON. */
enum { ML_NOT_COMMAND = -2, ML_INVALID_COMMAND = -1 };
int command_keyword(MCT *m, char *line, char **rest);
int command_end(MCT *m);
void mkcnfrm(char *buf);

#ifdef __cplusplus
}
#endif

#endif
