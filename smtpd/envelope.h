/*
 * envelope.h - the envelope records of the SMTP daemons: the sender of a
 * transaction with its RET, ENVID and AUTH values, and the current
 * recipient with its route and its NOTIFY and ORCPT values.  The receiver
 * fills them from MAIL and RCPT, the deliverer from the queue file; both
 * live in the owning thread's arena (TCB from / eto).
 */
#ifndef ENVELOPE_H
#define ENVELOPE_H

#ifdef __cplusplus
extern "C" {
#endif

struct _envelope_from {
    char *from;     /* local part, or the whole address without '@' */
    char *domain;
    char *ret;      /* RET= */
    char *id;       /* ENVID= */
    char *auth;     /* AUTH= */
};

struct _envelope_to {
    char *user;     /* local part */
    char *domain;
    int type;       /* 3 static host, 4 DNS, 5 local domain, 0 no rule */
    char *tparam;   /* relay host (3) or group name (5) */
    char *ntfy;     /* NOTIFY= */
    char *orcpt;    /* ORCPT= */
    char *ipdomain;
    char *iptparam;
};

#ifdef __cplusplus
}
#endif

#endif
