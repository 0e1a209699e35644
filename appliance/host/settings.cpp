// The host's own settings file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "appliance/host/host.h"
#include "platform/klibc.h"

int load_positive_setting(const char* key, const char* unit, uint64_t& value) {
  char buf[64] = {};
  int found = KLIBCFileGetKeyValue(kHostSettingsFile, key, buf, sizeof(buf), 0);
  // No file or no key: the default stands.
  if (found <= 0) return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long long number = strtoull(buf, &end, 10);
  if (buf[0] < '0' || buf[0] > '9' || *end != '\0' || errno != 0 || number == 0) {
    fprintf(stderr, "kivo-webapi-host: %s in %s is not a positive number of %s: %s\n", key,
            kHostSettingsFile, unit, buf);
    return -1;
  }
  value = number;
  return 0;
}
