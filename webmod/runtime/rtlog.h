/*
 * rtlog.h - logging of the web module runtime.
 *
 * The runtime writes its lines through the module's svclog handle, which the
 * module sets at start (webrt_loghdl); with no handle set nothing is logged.
 * In a module, svclog itself resolves from the hosting web server.
 */
#ifndef RTLOG_H
#define RTLOG_H

#include "svclog.h"

#ifdef __cplusplus
extern "C" {
#endif

extern svclog_hdl_t *webrt_loghdl;

void webrt_log(int level, int number, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
