#include "logs/orphans.h"

#include <dirent.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/io.h"
#include "frame/raii.h"
#include "platform/klibc.h"

namespace {

constexpr const char* kFolderPrefixes[] = {kStagingPrefix, kArchiveFolderPrefix};

// The decimal pid at text[at..] up to a '-', which is stepped over; 0 when there is none.
pid_t pid_before_dash(const std::string& text, size_t& at) {
  size_t start = at;
  long long pid = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    pid = pid * 10 + (text[at] - '0');
    if (pid > 0x7fffffff) return 0;
    ++at;
  }
  if (at == start || at >= text.size() || text[at] != '-' || pid <= 0) return 0;
  ++at;
  return static_cast<pid_t>(pid);
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

int remove_folder(const std::string& path) {
  return KLIBCExecl("/bin/rm", KLIBC_EXECL_DEFAULT, "-rf", path.c_str(), nullptr) == -1 ? -1 : 0;
}

// Sweeps one folder; entries that must go but stay are added to failed.
void sweep_dir(const std::string& dir, bool folders, std::vector<std::string>& failed) {
  UniqueDir stream(opendir(dir.c_str()));
  if (!stream) return;
  std::vector<std::string> doomed;
  while (dirent* entry = readdir(stream.get())) {
    pid_t owner = orphan_owner(entry->d_name, folders);
    if (owner != 0 && !process_running(owner)) doomed.push_back(dir + "/" + entry->d_name);
  }
  stream.reset();
  for (const std::string& path : doomed) {
    struct stat status;
    // Only the kind of entry the name promises: a folder's name on a file (or a link) stays.
    if (lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode) != folders ||
        (!folders && !S_ISREG(status.st_mode))) {
      continue;
    }
    int result = folders ? remove_folder(path) : unlink(path.c_str());
    if (result != 0) failed.push_back(path);
  }
}

}  // namespace

pid_t orphan_owner(const std::string& name, bool is_folder) {
  if (is_folder) {
    for (const char* prefix : kFolderPrefixes) {
      if (!starts_with(name, prefix)) continue;
      size_t at = strlen(prefix);
      pid_t pid = pid_before_dash(name, at);
      // The mkdtemp suffix (or a thread's id) follows; a name ending at the dash is no one's.
      return pid != 0 && at < name.size() ? pid : 0;
    }
    return 0;
  }
  if (!starts_with(name, kUploadPrefix)) return 0;
  size_t at = strlen(kUploadPrefix);
  pid_t pid = pid_before_dash(name, at);
  if (pid == 0 || name.size() - at != kUploadHexDigits) return 0;
  for (size_t i = at; i < name.size(); ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return pid;
}

bool process_running(pid_t pid) {
  return pid == getpid() || kill(pid, 0) == 0 || errno == EPERM;
}

std::vector<std::string> work_dir_candidates() {
  std::vector<std::string> dirs;
  GlobResult found;
  if (found.expand("/volume*/@tmp", GLOB_ONLYDIR | GLOB_NOSORT) == 0) {
    for (size_t i = 0; i < found.size(); ++i) dirs.push_back(found[i]);
  }
  dirs.push_back("/root/@tmp");
  dirs.push_back("/tmp/@tmp");
  return dirs;
}

int sweep_orphans(const std::vector<std::string>& work_dirs, const std::string& upload_dir,
                  std::vector<std::string>& failed) {
  size_t before = failed.size();
  for (const std::string& dir : work_dirs) sweep_dir(dir, true, failed);
  if (!upload_dir.empty()) sweep_dir(upload_dir, false, failed);
  return failed.size() == before ? 0 : -1;
}
