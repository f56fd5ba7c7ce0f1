/*
 * svclog.cpp - entry points of the threaded build (libsvclog).  The handle's
 * mutex guards the lazy open of the log file; records themselves are single
 * appends and need no lock.
 */
#include "svclog_core.h"

#include <cstdarg>

extern "C" {

void svclog_init(int facility, svclog_hdl_t *h, int /*flag*/)
{
    svclog_core_init(h, facility);
}

void svclog_open(svclog_hdl_t *h)
{
    pthread_mutex_lock(&h->lock);
    svclog_core_open(h);
    pthread_mutex_unlock(&h->lock);
}

#define SVCLOG_ENTRY(name, kind, locked)                                        \
    void name(svclog_hdl_t *h, int level, int number, const char *fmt, ...)    \
    {                                                                           \
        va_list ap;                                                             \
        va_start(ap, fmt);                                                      \
        svclog_core_write(h, kind, locked, level, number, fmt, ap);             \
        va_end(ap);                                                             \
    }

SVCLOG_ENTRY(svclog, svclog_kind::normal, true)
SVCLOG_ENTRY(svclog_sys, svclog_kind::sys, true)
SVCLOG_ENTRY(svclog_fatal, svclog_kind::fatal, false)

void svclog_set_loglevel(svclog_hdl_t *h, int level)
{
    h->loglevel = level;
}

}
