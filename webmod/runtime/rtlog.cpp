/*
 * rtlog.cpp - the runtime's log lines, written through the module's handle.
 */
#include "rtlog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

svclog_hdl_t *webrt_loghdl;

extern "C" void webrt_log(int level, int number, const char *fmt, ...)
{
    if (!webrt_loghdl)
        return;
    int saved = errno;
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    svclog(webrt_loghdl, level, number, "%s", line);
    errno = saved;
}
