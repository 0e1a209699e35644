// File status, directory creation, file copies and the volume query.

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "appliance/platform/klibc_internal.h"
#include "frame/io.h"
#include "frame/raii.h"

namespace {

constexpr char kVolumesFile[] = "/etc/kivo/volumes.conf";
constexpr mode_t kDefaultDirMode = 0755;

// Creates one directory; an existing directory counts as success. 1 created, 0 existed, -1.
int make_dir(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0) return 1;
  if (errno != EEXIST) return kivo::fail_errno();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return kivo::fail_errno();
  if (!S_ISDIR(st.st_mode)) return kivo::fail_with(ENOTDIR);
  return 0;
}

enum class CopyStep { kDone, kUnsupported, kFailed };

// Copies the rest of in to out with copy_file_range. kUnsupported when the kernel or the file
// systems cannot do it before anything was copied, or when it reports an end at once (some
// special files claim to be empty there), so a plainer way can take over from that point.
CopyStep copy_with_range(int in, int out) {
  bool copied = false;
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0) return copied ? CopyStep::kDone : CopyStep::kUnsupported;
    if (errno == EINTR) continue;
    if (!copied && (errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                    errno == EOPNOTSUPP || errno == EBADF)) {
      return CopyStep::kUnsupported;
    }
    return CopyStep::kFailed;
  }
}

CopyStep copy_with_sendfile(int in, int out) {
  bool copied = false;
  for (;;) {
    ssize_t n = sendfile(out, in, nullptr, 1 << 30);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0) return copied ? CopyStep::kDone : CopyStep::kUnsupported;
    if (errno == EINTR) continue;
    if (!copied && (errno == EINVAL || errno == ENOSYS)) return CopyStep::kUnsupported;
    return CopyStep::kFailed;
  }
}

int copy_with_read_write(int in, int out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return -1;
      done += w;
    }
  }
}

// Copies in to out from their current offsets to the end of in. 0 or -1 with errno.
int copy_contents(int in, int out) {
  CopyStep step = copy_with_range(in, out);
  if (step == CopyStep::kUnsupported) step = copy_with_sendfile(in, out);
  if (step == CopyStep::kUnsupported) return copy_with_read_write(in, out);
  return step == CopyStep::kDone ? 0 : -1;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "MOUNTPATH STATUS": the status is the last word, so a path may hold blanks. Blank and
// "#" lines, and lines without a numeric status, are not volumes.
bool parse_volume_line(const std::string& line, std::string* path, int* status) {
  size_t begin = line.find_first_not_of(" \t");
  size_t end = line.find_last_not_of(" \t\r");
  if (begin == std::string::npos || line[begin] == '#') return false;
  size_t split = line.find_last_of(" \t", end);
  if (split == std::string::npos || split < begin) return false;
  std::string word = line.substr(split + 1, end - split);
  char* rest = nullptr;
  errno = 0;
  long value = strtol(word.c_str(), &rest, 10);
  if (errno != 0 || *rest != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  size_t path_end = line.find_last_not_of(" \t", split);
  *path = line.substr(begin, path_end - begin + 1);
  *status = static_cast<int>(value);
  return true;
}

}  // namespace

extern "C" int KLIBCFileLStat(const char* path, int flags, KLIBC_FILE_STAT* status) {
  if (kivo::fault_injected(FaultCall::kFileLStat)) return -1;
  if (path == nullptr || status == nullptr) return kivo::fail_with(EINVAL);
  struct stat st;
  int rc = flags == 1 ? lstat(path, &st) : stat(path, &st);
  if (rc != 0) return kivo::fail_errno();
  status->size = static_cast<uint64_t>(st.st_size);
  status->mode = st.st_mode;
  status->mtime = st.st_mtim.tv_sec;
  return 0;
}

extern "C" int KIVOFSMkdirP(const char* path, const char* /*reserved*/, int parents, int uid,
                            int gid, int mode) {
  if (kivo::fault_injected(FaultCall::kFsMkdirP)) return -1;
  if (path == nullptr || path[0] == '\0') return kivo::fail_with(EINVAL);
  std::string target(path);
  while (target.size() > 1 && target.back() == '/') target.pop_back();

  // Each missing ancestor, from the top down, with the default mode.
  if (parents != 0 && make_parent_dirs(target, kDefaultDirMode) != 0) return kivo::fail_errno();
  mode_t wanted = mode == -1 ? kDefaultDirMode : static_cast<mode_t>(mode) & 07777;
  int made = make_dir(target, wanted);
  if (made <= 0) return made;
  // mkdir's mode passes through the umask; the caller asked for this one exactly.
  if (chmod(target.c_str(), wanted) != 0) return kivo::fail_errno();
  if ((uid != -1 || gid != -1) &&
      chown(target.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return kivo::fail_errno();
  }
  return 0;
}

extern "C" int KIVOFileCopy(const char* src, const char* dst, int /*flags*/) {
  if (kivo::fault_injected(FaultCall::kFileCopy)) return -1;
  if (src == nullptr || dst == nullptr || dst[0] == '\0') return kivo::fail_with(EINVAL);
  UniqueFd in(open(src, O_RDONLY | O_CLOEXEC));
  if (!in) return kivo::fail_errno();
  struct stat st;
  if (fstat(in.get(), &st) != 0) return kivo::fail_errno();
  if (!S_ISREG(st.st_mode)) return kivo::fail_with(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

  // The copy lands beside dst and replaces it in one step, so dst is never half written.
  std::string dst_path(dst);
  std::string base = dst_path.substr(dst_path.find_last_of('/') + 1);
  std::string temp_path = parent_of(dst_path) + "/." + base + ".XXXXXX";
  UniqueFd out(mkostemp(&temp_path[0], O_CLOEXEC));
  if (!out) return kivo::fail_errno();
  if (copy_contents(in.get(), out.get()) == 0 && fchmod(out.get(), st.st_mode & 07777) == 0 &&
      out.close() == 0 && rename(temp_path.c_str(), dst) == 0) {
    return 0;
  }
  kivo::fail_errno();
  int saved = errno;
  out.reset();
  unlink(temp_path.c_str());
  errno = saved;
  return -1;
}

namespace kivo {

int volume_avail_from(const char* list, uint64_t min_bytes, KIVO_VOLUME* volume, int* index) {
  std::string text;
  if (read_settings_file(list, text) != 0) return fail_errno();
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    std::string path;
    int status;
    if (!parse_volume_line(line, &path, &status)) continue;
    int this_number = number++;
    // A volume that cannot be measured (not mounted, say) has no room to offer.
    struct statfs fs;
    if (path.size() >= sizeof volume->path || statfs(path.c_str(), &fs) != 0) continue;
    uint64_t avail = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
    if (avail < min_bytes) continue;
    volume->status = status;
    memcpy(volume->path, path.c_str(), path.size() + 1);
    volume->avail_bytes = avail;
    if (index != nullptr) *index = this_number;
    return 1;
  }
  return 0;
}

}  // namespace kivo

extern "C" int VolumeAvailGet(uint64_t min_bytes, int /*flags*/, KIVO_VOLUME* volume, int* index,
                              int /*reserved*/) {
  if (kivo::fault_injected(FaultCall::kVolumeAvailGet)) return -1;
  if (volume == nullptr) return kivo::fail_with(EINVAL);
  return kivo::volume_avail_from(kVolumesFile, min_bytes, volume, index);
}
