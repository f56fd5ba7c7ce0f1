/*
 * trace.cpp - the logging wrappers of the mail daemons.
 *
 * The caller's format is expanded here ("%m" included) into a 1023-byte
 * buffer and the finished text goes to svclog through "%s", so addresses,
 * commands and header values that reach a log line are data and never a
 * format.  A record above the handle's level is dropped before anything is
 * formatted.  Called from every thread; keeps no state of its own.
 */
#include "trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

extern "C" {

svclog_hdl_t g_svclogh;
int g_command = 0;

}

namespace {

using sink_fn = void (*)(svclog_hdl_t *, int, int, const char *, ...);

void emit(sink_fn sink, svclog_hdl_t *h, int level, int msgno, const char *fmt, va_list ap)
{
    if (!trace_on(h, level))
        return;
    char text[TRACE_TEXT_MAX];
    int saved = errno;
    vsnprintf(text, sizeof text, fmt, ap);
    sink(h, level, msgno, "%s", text);
    errno = saved;
}

} // namespace

#define TRACE_ENTRY(name, sink)                                                 \
    void name(svclog_hdl_t *h, int level, int msgno, const char *fmt, ...)     \
    {                                                                           \
        va_list ap;                                                             \
        va_start(ap, fmt);                                                      \
        emit(sink, h, level, msgno, fmt, ap);                                   \
        va_end(ap);                                                             \
    }

extern "C" {

TRACE_ENTRY(trace, svclog)
TRACE_ENTRY(trace_sys, svclog_sys)
TRACE_ENTRY(trace_fatal, svclog_fatal)

}
