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

/* A short one-way tag of a secret name (a session or ticket id, a download
 * folder) for log lines: 8 hex digits of its SHA-256, so that the log never
 * holds a usable name; out: 9 bytes. */
void webrt_log_tag(const char *text, char *out);

#ifdef __cplusplus
}
#endif

#endif
