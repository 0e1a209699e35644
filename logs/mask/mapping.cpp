#include "logs/mask/mapping.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "frame/io.h"
#include "frame/log.h"
#include "frame/raii.h"
#include "frame/text_buffer.h"
#include "logs/mask/mask.h"
#include "platform/klibc.h"

namespace {

// Removes mappings kept longer than kMaskMapKeepSeconds.
void remove_old_mappings(time_t now) {
  UniqueDir dir(opendir(kMaskMapDir));
  if (!dir) return;
  while (dirent* entry = readdir(dir.get())) {
    struct stat status;
    if (fstatat(dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(status.st_mode) && status.st_mtime < now - kMaskMapKeepSeconds) {
      unlinkat(dirfd(dir.get()), entry->d_name, 0);
    }
  }
}

}  // namespace

int write_mask_mapping(const StandIns& stand_ins, time_t now, std::string& path_out) {
  if (KIVOFSMkdirP(kMaskMapDir, nullptr, 1, -1, -1, 0700) < 0) {
    LOG_MAIN("fail to write mask mapping %s", kMaskMapDir);
    return -1;
  }
  remove_old_mappings(now);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
  char path[kPathBufSize];
  FORMAT_BUF(path, "%s/%s-XXXXXX.map", kMaskMapDir, stamp);
  // mkstemps makes the file with mode 0600 and never reuses a name.
  UniqueFd fd(mkostemps(path, 4, O_CLOEXEC));
  if (!fd) {
    LOG_MAIN("fail to write mask mapping %s", path);
    return -1;
  }
  std::string text = "# stand-in -> original, one line each: kind<TAB>stand-in<TAB>original\n";
  for (const MaskMapEntry& entry : stand_ins.entries()) {
    text += mask_kind_name(entry.kind);
    text += '\t' + entry.stand_in + '\t' + entry.original + '\n';
  }
  bool written = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!written || fd.close() != 0) {
    LOG_MAIN("fail to write mask mapping %s", path);
    unlink(path);
    return -1;
  }
  path_out = path;
  return 0;
}

int sync_mask_mapping(const std::string& mapping) {
  // The mapping is ours, but whatever stands at its name now is opened without waiting or
  // following a link, and only a regular file is synced.
  UniqueFd fd(open(mapping.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || fsync(fd.get()) != 0) {
    LOG_MAIN("fail to write mask mapping %s", mapping.c_str());
    return -1;
  }
  return 0;
}
