/*
 * filter.h - the receiver's mail filter: per-message state that collects
 * which conditions of the administrator's filter rules (g_flp_top) hold
 * while a message is received, the decision, and the queue-file slots that
 * record the mark text and the "filterend" flag.
 */
#ifndef FILTER_H
#define FILTER_H

#include "conf.h"
#include "mime.h"
#include "trace.h"

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Action bits. */
enum { FILTER_NOACTION = 1, FILTER_RETURN = 0x08, FILTER_NOTIFY = 0x10, FILTER_FORWARD = 0x20,
       FILTER_MARK = 0x40 };

typedef struct _filter_ctrl {
    struct _filter_ctrl *next;
    filter_rule_t *rule;
    int envelope[FILTER_CONDS];
    int header[FILTER_CONDS];
    int attach[FILTER_CONDS];
} filter_ctrl_t;

typedef struct _filter {
    filter_ctrl_t *ctrl;
    Mimex *mimex;
    stacks_t *envelope;
    FILE *quefp;        /* the spooled message */
    long quebase;       /* file offset of the message body in quefp */
} filter_t;

filter_t *filter(void);
void filter_free(filter_t *flp);
int filter_envelope(filter_t *flp, char *line);
int filter_header(filter_t *flp, char *line);
int filter_attach(filter_t *flp);
int filter_action(filter_t *flp, char *buf, int size, char *mailbuf, int sizes, char *xheader,
                  int fsize);
int action_type(filter_rule_t *rule);
int setheader_name(FILE *fp, char *text, int flag);

#ifdef __cplusplus
}
#endif

#endif
