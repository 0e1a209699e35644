// Formatting into fixed-size, NUL-terminated text buffers. Text beyond size - 1 characters is cut.
#pragma once

#include <cstddef>

// Formats into buf of size bytes; the length the whole text would have had.
int format_into(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

#define FORMAT_BUF(buf, format, ...) format_into(buf, sizeof(buf), format, ##__VA_ARGS__)

// Buffer sizes shared with the platform.
constexpr size_t kPathBufSize = 4096;
constexpr size_t kShortBufSize = 64;
