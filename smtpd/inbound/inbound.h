/*
 * inbound.h - smtp-inboundd, the SMTP receiving daemon: its process-wide
 * state, the transaction record of one message on its way into the queue,
 * and the functions the session, envelope, queue-writer, hand-off and
 * transaction-log files share.
 */
#ifndef INBOUND_H
#define INBOUND_H

#include "conf.h"
#include "envelope.h"
#include "filter.h"
#include "smtp.h"

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INBOUND_VERSION "1.12"
#define INBOUND_TAG "ovix"

/* Process-wide state, set at start-up. */
extern char g_svcname[32];
extern int g_proc_number;
extern volatile int g_daemon_sock, g_ssl_daemon_sock;
extern char g_fqdn[256];
extern int g_starttls;
extern long g_auth_type;
extern int g_force_auth;
extern volatile int g_signo;

/* One message from MAIL to its release. */
typedef struct _tmpq {
    char name[QNAME_SIZE];
    FILE *fp;               /* qrcv.tmp/<name> while open */
    int nrcpt;
    int endcmd;             /* end-of-data line seen */
    int ssl;                /* under TLS when MAIL was given */
    int data_done;          /* a DATA ran on this transaction */
    long body;              /* offset after the B line */
    filter_t *fltr;
    char path[4096];        /* qrcv.tmp/<name> */
    char sender[520];       /* for the transaction log */
} tmpq_t;

/* Session facts the queue writer needs. */
typedef struct _sess_info {
    const char *helo;       /* NULL when none */
    const char *auth_user, *auth_domain;  /* NULL unless authenticated */
    int ehlo;
    int trusted;
} sess_info_t;

/* session.cpp: one session on the calling thread (arg: its control block,
 * the stream set); returns when the session ended, the stream and the
 * control block still the thread's (thr_release gives them back). */
void *smtpd_main(void *arg);
/* main.cpp: a session thread counts itself out before it ends. */
void inbound_session_end(void);
int smtp_get_command(const char *line);
char *smtp_ntoa(uint32_t addr);
char *smtp_intoa(uint32_t addr);
void smtp_reply(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const char *client_addr(void);

/* envelope.cpp */
envelope_from_t *parse_envelope_from(tmpq_t *tq, const char *arg);
/* 1 when the sender's path is followed by text that is not parameters
 * ("<bob>@evil.test>"): a syntax error rather than a parse error. */
int envelope_from_unread(const char *arg);
/* 0 parsed and routed, else the failure's code; 9 is text after the path
 * that is not parameters. */
int parse_envelope_to(tmpq_t *tq, const char *arg);
int localcheck(const char *user);
int tmpq_rcpt(tmpq_t *tq, const char *arg, int trusted);

/* tmpq.cpp */
tmpq_t *tmpq_new(const sess_info_t *si, const char *arg);
int tmpq_data(tmpq_t *tq, int trusted);
void tmpq_free(tmpq_t *tq);
void tmpq_spare(void);
int check_header(const char *header);

/* dataread.cpp: the text after DATA in pieces of at most size - 1 bytes,
 * none spanning two lines. */
typedef struct _data_reader {
    NTFILE *net;
    char *buf;              /* the piece, NUL after it */
    size_t size;
    size_t len;             /* bytes of the piece (it may hold NULs) */
    int starts;             /* the piece starts a line */
    int ends;               /* the piece ends its line (line feed) */
    int at_start;           /* the next piece starts a line */
    int crlf;               /* the last line ended in CR LF */
    int cr_last;            /* the last piece ended in CR */
} data_reader_t;

void data_reader_init(data_reader_t *r, NTFILE *net, char *buf, size_t size);
/* 1 a piece of text, 0 the end-of-data line, -1 the stream failed first. */
int data_read(data_reader_t *r);

/* handoff_rcv.cpp */
int select_deliverd_init(void);
int qname_to_deliveryd(tmpq_t *tq, const char *qname);

/* auth.cpp: the AUTH exchange; the identity (in tls_ainfo) or NULL after
 * the final reply. */
AUTHINFO *auth(const char *arg);
AUTHINFO *auth_md5(void);
AUTHINFO *auth_login(void);
AUTHINFO *auth_plain(const char *text);
/* 1 when the last AUTH was refused before its exchange began: the line
 * after it may be an answer the client sent along (a password). */
int auth_refused_unanswered(void);

/* blacklist.cpp: the first zone that lists the client, or NULL; 0 when a
 * name resolves, -1 when not or when the lookup fails. */
const char *blacklist_check(uint32_t ip);
int bl_checkhost(const char *name);

/* etrn.cpp: 1 when a queue file with a recipient in the requested
 * domains was handed off. */
int etrn(const char *arg);
int readqfile(const char *qname, const char *arg, const char *folder);
/* The first token of text (cut in place; a quoted text loses its quotes
 * and backslashes) or NULL when there is none; the next one starts at
 * tls_gettoken_wk (NULL when there is none). */
char *gettoken_astring(char *text);
extern thread_local char *tls_gettoken_wk;

/* maillog.cpp */
void maillog_r(int msgno, tmpq_t *tq, const char *sender, int size, int nrcpt, const char *msgid,
               const char *proto, int tls);
void maillog_s(int msgno, tmpq_t *tq, const char *rcpt, const char *status, int err);
void maillog_pro(int msgno, tmpq_t *tq, const char *user, const char *domain, const char *text);
void logput(int msgno, tmpq_t *tq, const char *text);
char *strip_str(char *dst, const char *src);

#ifdef __cplusplus
}
#endif

#endif
