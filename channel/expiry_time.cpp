/*
 * Turns expiry text, the clock and calendar dates into or out of unsigned 64-bit seconds.
 */
#include "channel/expiry_time.h"

#include <cstdlib>
#include <limits>

uint64_t parse_prefixed_number(const char* text) { return strtoull(text, nullptr, 0); }

uint64_t current_seconds() { return static_cast<uint64_t>(static_cast<int64_t>(time(nullptr))); }

bool local_time_of(uint64_t seconds, struct tm* local) {
  // A larger value could turn negative in the cast below.
  if (seconds > static_cast<uint64_t>(std::numeric_limits<time_t>::max())) return false;
  time_t when = static_cast<time_t>(seconds);
  tzset();  // follow a change of the appliance's time zone
  return localtime_r(&when, local) != nullptr;
}
