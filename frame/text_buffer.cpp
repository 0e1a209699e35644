/*
 * Wraps vsnprintf; when formatting fails, a buffer of nonzero size becomes an empty string.
 */
#include "frame/text_buffer.h"

#include <cstdarg>
#include <cstdio>

int format_into(char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = vsnprintf(buf, size, format, args);
  va_end(args);
  if (length < 0 && size > 0) buf[0] = '\0';
  return length;
}
