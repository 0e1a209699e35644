/*
 * Hands the format and its arguments to vsyslog, keeping no buffer.
 */
#include "frame/log.h"

#include <syslog.h>

#include <cstdarg>

void sf_syslog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(LOG_ERR, format, args);
  va_end(args);
}
