/*
 * svclog_nr.cpp - entry points of the single-threaded build (libsvclog_nr),
 * used by the console programs and tools.  No locking.
 */
#include "svclog_core.h"

#include <cstdarg>

extern "C" {

void svclog_init_nr(int facility, svclog_hdl_t *h, int /*flag*/)
{
    svclog_core_init(h, facility);
}

void svclog_open_nr(svclog_hdl_t *h)
{
    svclog_core_open(h);
}

void svclog_nr(svclog_hdl_t *h, int level, int number, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    svclog_core_write(h, svclog_kind::normal, false, level, number, fmt, ap);
    va_end(ap);
}

void svclog_sys_nr(svclog_hdl_t *h, int level, int number, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    svclog_core_write(h, svclog_kind::sys, false, level, number, fmt, ap);
    va_end(ap);
}

void svclog_close_nr(svclog_hdl_t *h)
{
    svclog_core_close(h);
}

}
