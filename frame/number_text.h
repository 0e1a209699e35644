// Whole numbers in settings' texts, read the one way for the module, the platform and the host.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// Whether text is a whole decimal number from least to most: digits only, no sign, blank or
// other character, and within uint64_t. value receives it then and is left as it was otherwise.
inline bool parse_bounded_number(const char* text, uint64_t least, uint64_t most, uint64_t& value) {
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  const int saved = errno;
  errno = 0;
  const unsigned long long number = strtoull(text, &end, 10);
  const bool in_range = errno == 0 && *end == '\0' && number >= least && number <= most;
  errno = saved;
  if (!in_range) return false;
  value = number;
  return true;
}
