/*
 * smtp_client.h - the outbound SMTP client of mq-deliverd.
 *
 * A delivery thread connects to one next-hop address from this host's own
 * address, reads the greeting, refuses to talk to itself, greets with EHLO
 * (HELO as fallback) and learns the server's extensions; then optional
 * STARTTLS (with the server's certificate checked against the trusted
 * certificates and the name the route gave) and SMTP AUTH, one mail
 * transaction (pipelined when offered) and QUIT.  A message with 8-bit text
 * goes to a server without 8BITMIME converted to base64 part by part.
 *
 * Everything runs on the calling delivery thread and in its arena; nothing
 * is shared.  The client reads this host's name g_hname and address
 * g_hname_ip, which mq-deliverd sets at start-up.
 */
#ifndef SMTP_CLIENT_H
#define SMTP_CLIENT_H

#include "mime.h"
#include "smtp.h"

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Extension bits of smtp_ct.eflag. */
enum {
    SMTP_E_8BITMIME = 0x1,
    SMTP_E_PIPELINING = 0x2,
    SMTP_E_AUTH = 0x4,
    SMTP_E_DSN = 0x8,
    SMTP_E_STARTTLS = 0x20
};

/* AUTH mechanism mask of a delivery rule. */
enum { SMTP_AUTH_LOGIN = 1, SMTP_AUTH_PLAIN = 2, SMTP_AUTH_CRAM = 4 };

enum {
    SMTP_LINE = 1024,          /* a reply or envelope line, NUL included */
    SMTP_DATA_PIECE = 4096     /* a piece of the message text, NUL included */
};

typedef struct smtp_connection {
    NTFILE *sio;
    u_long eflag;              /* SMTP_E_* the server announced */
    u_long size;               /* the server's SIZE, 0 when none */
    char rsp[512];             /* the last greeting or EHLO/HELO reply line */
    u_long addr;               /* the server's address, network order */
    char peer[256];            /* the name its certificate must carry ("" = its address) */
} smtp_ct;

/* This host's name and the address outbound connections are bound to. */
extern char g_hname[512];
extern u_int g_hname_ip;

smtp_ct *smtp_connect(u_long addr, u_short port);
int smtp_snd_envelope(smtp_ct *ct, stacks_t *cmds, int authed, FILE *env, stacks_t *rsps);
int smtp_snd_envelope_p(smtp_ct *ct, stacks_t *cmds, int authed, FILE *env, stacks_t *rsps);
int smtp_snd_data(smtp_ct *ct, FILE *msg, stacks_t *rsps);
void smtp_snd_quit(smtp_ct *ct);
void smtp_close(smtp_ct *ct);
int aton(const char *text);
char *smtp_ntoa2(u_long addr);

int smtp_auth(int mask, const char *user, const char *passwd, smtp_ct *ct);
int smtp_auth_login(const char *user, const char *passwd, smtp_ct *ct);
int smtp_auth_plain(const char *user, const char *passwd, smtp_ct *ct);
int smtp_auth_cram(const char *user, const char *passwd, smtp_ct *ct);
int smtp_starttls_client(smtp_ct *ct);
int smtp_snd_8to7(smtp_ct *ct, FILE *msg, Mimex *mp);

/* The MAIL line as it goes out: the envelope file's line with AUTH=,
 * ENVID= and RET= added as the server's extensions allow. */
void smtp_mail_line(const smtp_ct *ct, int authed, const char *line, char *out, int size);
/* The RCPT line as it goes out (NOTIFY and ORCPT only to a DSN server). */
void smtp_rcpt_line(const smtp_ct *ct, const char *line, char *out, int size);

#ifdef __cplusplus
}
#endif

#endif
