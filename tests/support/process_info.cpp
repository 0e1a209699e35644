#include "tests/support/process_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "frame/io.h"

namespace {

// The parent's pid from /proc/PID/stat; 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks; the fields after it do not.
  std::string::size_type close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  return sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 ? parent : 0;
}

}  // namespace

bool read_process_file(int dir, const char* name, std::string* text) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof(chunk))) > 0) text->append(chunk, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

std::string mount_source_path(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string best_point;
  std::string best_root = "/";
  for (std::string line; std::getline(table, line);) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
    char root[4096];
    char point[4096];
    if (sscanf(line.c_str(), "%*s %*s %*s %4095s %4095s", root, point) != 2) continue;
    std::string mount = point;
    bool below = mount == "/" || path == mount || path.rfind(mount + "/", 0) == 0;
    if (below && mount.size() >= best_point.size()) {
      best_point = mount;
      best_root = root;
    }
  }
  std::string rest = best_point == "/" ? path : path.substr(best_point.size());
  if (best_root == "/") return rest;
  return best_root + rest;
}

pid_t find_host(const std::string& state_dir) {
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  const std::string marker = mount_source_path(state_dir) + "/root/etc ";
  while (dirent* entry = readdir(proc)) {
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || exe.filename() != "kivo-webapi-host") continue;
    // The host is bwrap's child; an upload's background process, split off from it, is not.
    // Its pid may well be the lower one once pids have wrapped around.
    auto parent = std::filesystem::read_symlink("/proc/" + std::to_string(parent_of(pid)) + "/exe",
                                                error);
    if (error || parent.filename() != "bwrap") continue;
    std::ifstream mounts("/proc/" + std::to_string(pid) + "/mountinfo");
    std::string text((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
    if (text.find(marker) != std::string::npos) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

std::string proc_path(pid_t pid, const char* name) {
  if (pid == 0) return std::string("/proc/self/") + name;
  // The folder that /proc/self stands in: /proc, or the sandbox's own view of the processes.
  MallocPtr<char> self(realpath("/proc/self", nullptr));
  std::string root = self ? std::string(self.get()) : std::string("/proc/self");
  root.resize(root.rfind('/'));
  return root + "/" + std::to_string(pid) + "/" + name;
}

long status_kib(pid_t pid, const char* field) {
  std::ifstream status(proc_path(pid, "status"));
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return atol(line.c_str() + prefix.size());
  }
  return -1;
}
