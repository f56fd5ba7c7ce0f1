/*
 * svclog_core.h - what both builds of the logging library share: preparing
 * a handle and formatting and appending one record.
 */
#ifndef SVCLOG_CORE_H
#define SVCLOG_CORE_H

#include "svclog.h"

#include <cstdarg>

enum class svclog_kind { normal, sys, fatal };

void svclog_core_init(svclog_hdl_t *h, int facility);
/* Opens the log file if the handle has none yet; locking is the caller's. */
void svclog_core_open(svclog_hdl_t *h);
/* Formats and appends one record.  With locked set the handle's mutex guards
 * the lazy open; the fatal kind takes no lock and allocates nothing. */
void svclog_core_write(svclog_hdl_t *h, svclog_kind kind, bool locked, int level, int number,
                       const char *fmt, va_list ap);
void svclog_core_close(svclog_hdl_t *h);

#endif
