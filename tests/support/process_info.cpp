#include "tests/support/process_info.h"

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

pid_t find_host(const std::string& state_dir) {
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  const std::string marker = state_dir + "/root/etc ";
  while (dirent* entry = readdir(proc)) {
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || exe.filename() != "kivo-webapi-host") continue;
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

long status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return atol(line.c_str() + prefix.size());
  }
  return -1;
}
