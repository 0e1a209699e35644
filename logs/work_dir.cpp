#include "logs/work_dir.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "frame/log.h"
#include "frame/text_buffer.h"
#include "platform/klibc.h"

namespace {

// Volume states in which the platform lets us write scratch files: normal, degraded,
// repairing, expanding and migrating. Crashed and read-only volumes are passed over.
bool volume_usable(int status) {
  return status == 1 || status == 2 || status == 3 || status == 4 || status == 7;
}

}  // namespace

int judge_free_space(const char* path, uint64_t avail_blocks, uint64_t block_size, char* line,
                     size_t size) {
  unsigned long long avail = static_cast<unsigned long long>(avail_blocks) * block_size;
  if (avail >= kWorkDirMinFree) return 0;
  format_into(line, size, "%s size = %llu < %d", path, avail, static_cast<int>(kWorkDirMinFree));
  return -1;
}

int check_free_space(const char* path) {
  if (path == nullptr) return -1;
  struct statfs64 info = {};
  if (statfs64(path, &info) != 0) {
    LOG_BARE("%s faild", path);
    return -1;
  }
  char line[kPathBufSize + kShortBufSize] = {};
  if (judge_free_space(path, info.f_bavail, info.f_bsize, line, sizeof(line)) == 0) return 0;
  LOG_BARE("%s", line);
  return -1;
}

int get_work_dir(std::string& result) {
  char path[kPathBufSize] = {};
  KIVO_VOLUME volume = {};
  int index = -1;
  if (VolumeAvailGet(kWorkDirMinFree, 0, &volume, &index, 0) == 1 &&
      volume_usable(volume.status)) {
    // The record is the platform's: never read past its text field.
    volume.path[sizeof(volume.path) - 1] = '\0';
    FORMAT_BUF(path, "%s/@tmp", volume.path);
  } else if (check_free_space("/root") == 0) {
    FORMAT_BUF(path, "%s/@tmp", "/root");
  } else if (check_free_space("/tmp") == 0) {
    FORMAT_BUF(path, "%s/@tmp", "/tmp");
  } else {
    LOG_MAIN("cant find enough space to attach log");
    return -1;
  }
  result = path;
  return 0;
}

int make_fresh_dir(const std::string& work_dir, const char* prefix, char* path) {
  if (KIVOFSMkdirP(work_dir.c_str(), nullptr, 1, -1, -1, -1) < 0) return -1;
  struct stat status;
  if (lstat(work_dir.c_str(), &status) != 0) return -1;
  // Whoever else may write to it could swap our folder for a link once we made it.
  if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 022) != 0) {
    errno = EPERM;
    return -1;
  }
  char pattern[kPathBufSize] = {};
  if (FORMAT_BUF(pattern, "%s/%s%ld-XXXXXX", work_dir.c_str(), prefix,
                 static_cast<long>(getpid())) >= static_cast<int>(sizeof(pattern))) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // mkdtemp makes the folder itself, mode 0700, and never takes a name that already stands.
  if (mkdtemp(pattern) == nullptr) return -1;
  memcpy(path, pattern, sizeof(pattern));
  return 0;
}
