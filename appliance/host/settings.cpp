// The host's own settings file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "appliance/host/host.h"
#include "platform/klibc.h"

int load_upload_cap(uint64_t& cap) {
  char buf[64] = {};
  int found = KLIBCFileGetKeyValue(kHostSettingsFile, kSettingUploadCap, buf, sizeof(buf), 0);
  // No file or no key: the default stands.
  if (found <= 0) return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(buf, &end, 10);
  if (buf[0] < '0' || buf[0] > '9' || *end != '\0' || errno != 0 || value == 0) {
    fprintf(stderr, "kivo-webapi-host: %s in %s is not a positive number of bytes: %s\n",
            kSettingUploadCap, kHostSettingsFile, buf);
    return -1;
  }
  cap = value;
  return 0;
}
