/*
 * trace.h - logging wrappers, small linked queues and the per-thread debug
 * record of the mail daemons.
 *
 * trace, trace_sys and trace_fatal format their text themselves and hand the
 * finished text to the logging library as data, so a '%' inside an address
 * or a header is logged as it stands.  The queues (stacks_t) are lists of
 * texts or 32-bit values in the owning thread's arena.
 */
#ifndef TRACE_H
#define TRACE_H

#include "svclog.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The daemons' log handle (facility 1). */
extern svclog_hdl_t g_svclogh;
/* 1 when the process runs as a command, not as a daemon. */
extern int g_command;

enum { TRACE_TEXT_MAX = 1023 }; /* buffer of one log text, NUL included */

/* 1 when a record of this level reaches the log: callers that build a text
 * before they log it ask first. */
static inline int trace_on(const svclog_hdl_t *h, int level)
{
    return h != NULL && level <= h->loglevel;
}

/* The level is checked before the text is formatted. */
void trace(svclog_hdl_t *h, int level, int msgno, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void trace_sys(svclog_hdl_t *h, int level, int msgno, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void trace_fatal(svclog_hdl_t *h, int level, int msgno, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

typedef struct _stack_i {
    struct _stack_i *next;
    char *item;
} stack_i;

typedef struct _stack_t {
    stack_i *top;   /* oldest item */
    stack_i *lst;   /* newest item */
    stack_i *cur;   /* iteration cursor */
    int max;        /* bound on the items held, 0 = none */
    int cnt;        /* items held */
    int err;        /* 1 after an allocation failure */
} stacks_t;

typedef struct _stack_ix {
    struct _stack_ix *next;
    uint32_t *item;
} stack_ix;

typedef struct _stack_tx {
    stack_ix *top;
    stack_ix *lst;
    stack_ix *cur;
    int max;
    int cnt;
    int err;
} stacks_tx;

stacks_t *stack_new(int max);
stacks_tx *stack_newx(int max);
void stack_delete(stacks_t *st);
void stack_deletex(stacks_tx *st);
int stack_error(stacks_t *st);
char *stack_push(const char *text, stacks_t *st);
uint32_t *stack_pushx(const uint32_t *value, stacks_tx *st);
char *stack_pull(char *dst, int len, stacks_t *st);
void *stack_pullx(void *dst, int size, stacks_tx *st);
char *stack_next(char *dst, int len, stacks_t *st);
void stack_reset(stacks_t *st);
int stack_count(stacks_t *st);

void debug_init(void);
void debug_func(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void debug_data(const char *text);
void debug_dump(void);
void debug_dump_func(int n);
void debug_dump_data(int n);

#ifdef __cplusplus
}
#endif

#endif
