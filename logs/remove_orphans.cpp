#include "frame/log.h"
#include "frame/settings.h"
#include "frame/text_buffer.h"
#include "logs/orphans.h"
#include "platform/klibc.h"

void remove_orphans() {
  // Without an upload folder in the settings only the working directories are swept.
  char upload_dir[kPathBufSize] = {};
  if (KLIBCFileGetKeyValue(kSettingsFile, kSettingUploadDir, upload_dir, sizeof(upload_dir), 0) <= 0) {
    upload_dir[0] = '\0';
  }
  std::vector<std::string> failed;
  sweep_orphans(work_dir_candidates(), upload_dir, failed);
  for (const std::string& path : failed) LOG_MAIN("fail to remove %s of a process gone", path.c_str());
}
