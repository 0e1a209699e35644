#include "catalogue/log_collector.h"

#include <cstdlib>

#include "frame/log.h"
#include "frame/text_buffer.h"
#include "platform/klibc.h"

int get_log_collector(const std::string& id, std::string& collector) {
  std::string info_path = "/var/packages/" + id + "/INFO";
  char resolved[kPathBufSize] = {};
  if (!realpath(info_path.c_str(), resolved)) return -1;
  // The whole confinement rule: "..", doubled slashes and symbolic links on the way all make
  // the resolved path differ from the one built.
  if (info_path != resolved) {
    LOG_MAIN("info_path & realpath differ, %s %s", info_path.c_str(), resolved);
    return -1;
  }
  char value[kPathBufSize] = {};
  if (KLIBCFileGetKeyValue(info_path.c_str(), "log_collector", value, sizeof(value), 0) <= 0)
    return -1;
  collector = value;
  return 0;
}
