/*
 * Looks up keys in the one settings file, treating a result of zero or less and an empty text
 * alike as not set. read_setting turns that into a logged failure, while the two readers with a
 * fallback return it silently. load_token_constant builds on read_setting and adds a format check.
 */
#include "frame/settings.h"

#include <cstdint>

#include "frame/log.h"
#include "frame/number_text.h"
#include "frame/text_buffer.h"
#include "platform/klibc.h"

int read_setting(const char* key, std::string& value) {
  char buf[kPathBufSize] = {};
  if (KLIBCFileGetKeyValue(kSettingsFile, key, buf, sizeof(buf), 0) <= 0 || buf[0] == '\0') {
    LOG_MAIN("setting %s missing in %s", key, kSettingsFile);
    return -1;
  }
  value = buf;
  return 0;
}

std::string read_setting_or(const char* key, const char* fallback) {
  char buf[kPathBufSize] = {};
  if (KLIBCFileGetKeyValue(kSettingsFile, key, buf, sizeof(buf), 0) <= 0 || buf[0] == '\0') {
    return fallback;
  }
  return buf;
}

int read_seconds_setting(const char* key, int fallback, int least) {
  char buf[kShortBufSize] = {};
  if (KLIBCFileGetKeyValue(kSettingsFile, key, buf, sizeof(buf), 0) <= 0 || buf[0] == '\0') {
    return fallback;
  }
  uint64_t seconds = 0;
  // With least 1, "86400" passes, while "0", "90s" and "86401" give the fallback; the upper bound
  // also lets the result fit an int.
  if (!parse_bounded_number(buf, static_cast<uint64_t>(least), kMaxSettingSeconds, seconds)) {
    LOG_MAIN("setting %s must be seconds from %d to %d, using %d", key, least, kMaxSettingSeconds,
             fallback);
    return fallback;
  }
  return static_cast<int>(seconds);
}

int load_token_constant(std::string& constant) {
  std::string value;
  if (read_setting(kSettingTokenConstant, value) != 0) return -1;
  bool valid = value.size() == 16;
  // As c is unsigned, bytes from 0x80 up fail the upper bound instead of turning negative.
  for (unsigned char c : value) valid = valid && c >= 0x20 && c < 0x7f;
  if (!valid) {
    LOG_MAIN("setting %s must be 16 ASCII characters", kSettingTokenConstant);
    return -1;
  }
  constant = value;
  return 0;
}
