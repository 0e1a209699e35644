// The vendor's log: one line a message on the standard error stream.
#pragma once

#include <cstdarg>
#include <cstdio>

// Writes "kivo-vendor: TEXT\n" in one write, so lines of concurrent requests do not mix.
inline void __attribute__((format(printf, 1, 2))) vendor_log(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "kivo-vendor: %s\n", text);
}
