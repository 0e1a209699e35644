/*
 * Reads what the kernel tells about processes and mounts under /proc, and follows processes by
 * pidfd so that a reused number is not mistaken for the old process. appliance_processes takes the
 * supervisor's list and keeps the entries it can confirm, each with an open pidfd. find_host picks
 * the host from such a list, and running_after polls the pidfds to learn which processes are left.
 * proc_path and status_kib serve single processes by number, with 0 for the caller.
 */
#include "tests/support/process_info.h"

#include "appliance/programs/process_end.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "frame/io.h"

namespace {

// Standard output of argv (run without a shell, standard input from /dev/null); "" when it
// cannot be run.
std::string output_of(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "";
  UniqueFd out(ends[0]);
  UniqueFd in(ends[1]);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(in.get(), STDOUT_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent's copy of the write end must go, or the read loop would never see the end of the
  // output.
  in.reset();
  std::string text;
  if (pid > 0) {
    char chunk[4096];
    ssize_t n;
    // Output is drained before waitpid: a child that fills the pipe blocks until someone reads, so
    // waiting first could hang for good.
    while ((n = read(out.get(), chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(chunk, static_cast<size_t>(n));
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return text;
}

// The start time of pid (/proc/PID/stat field 22); 0 once it has gone.
unsigned long long start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks; the fields after it do not.
  std::string::size_type close = stat.rfind(')');
  unsigned long long start = 0;
  // The 19 skipped conversions are fields 3 to 21, which makes the next one field 22. Suppressed
  // conversions do not count in sscanf's result, so success is 1.
  if (close == std::string::npos ||
      sscanf(stat.c_str() + close + 1,
             " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
             &start) != 1) {
    return 0;
  }
  return start;
}

bool has_ended(int pidfd) {
  pollfd ended = {pidfd, POLLIN, 0};
  return poll(&ended, 1, 0) != 0;
}

std::string program_name(const std::string& cmdline) {
  std::string program = cmdline.substr(0, cmdline.find(' '));
  return program.substr(program.rfind('/') + 1);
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

// Finds the deepest mount at or above path and swaps its mount point for its root. With a mount of
// root /data at /work, /work/a/b loses "/work" and becomes /data/a/b.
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
    // The slash added to the mount point keeps /work from claiming /work2.
    bool below = mount == "/" || path == mount || path.rfind(mount + "/", 0) == 0;
    // The >= lets a later line win over an earlier one at the same point, as the later mount hides
    // the earlier.
    if (below && mount.size() >= best_point.size()) {
      best_point = mount;
      best_root = root;
    }
  }
  std::string rest = best_point == "/" ? path : path.substr(best_point.size());
  if (best_root == "/") return rest;
  return best_root + rest;
}

std::vector<ApplianceProcess> appliance_processes(const std::string& state_dir) {
  std::istringstream listed(output_of(
      {std::string(KIVO_BINARY_DIR) + "/appliance/sandbox/kivo-supervisor", "processes", state_dir}));
  std::vector<ApplianceProcess> found;
  for (std::string line; std::getline(listed, line);) {
    // PID PPID START CMDLINE
    ApplianceProcess process;
    unsigned long long start = 0;
    int used = 0;
    // %n stores how far sscanf got and is not counted, so three numbers suffice. For "12 1 345
    // /bin/x" used becomes 9, where the command line starts.
    if (sscanf(line.c_str(), "%d %d %llu %n", &process.pid, &process.parent, &start, &used) < 3) {
      continue;
    }
    process.cmdline = line.substr(static_cast<size_t>(used));
    // Opened, then checked: while the pidfd shows it running, the start time read was its own.
    process.pidfd.reset(open_pidfd(process.pid));
    if (process.pidfd && start_time(process.pid) == start && !has_ended(process.pidfd.get())) {
      found.push_back(std::move(process));
    }
  }
  return found;
}

std::vector<std::string> running_after(const std::vector<ApplianceProcess>& processes,
                                       int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::string> running;
  for (const ApplianceProcess& process : processes) {
    // All processes share one deadline. Once it has passed the wait is held at 0, so those
    // remaining are still checked, and poll never gets a negative timeout, which would mean no
    // limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ended = {process.pidfd.get(), POLLIN, 0};
    if (poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0))) == 0) {
      running.push_back(std::to_string(process.pid) + " " + process.cmdline);
    }
  }
  return running;
}

pid_t find_host(const std::string& state_dir) {
  std::vector<ApplianceProcess> processes = appliance_processes(state_dir);
  for (const ApplianceProcess& host : processes) {
    if (program_name(host.cmdline) != "kivo-webapi-host") continue;
    // The relay's child; a background process split off from the host has another parent.
    for (const ApplianceProcess& relay : processes) {
      if (relay.pid == host.parent && relay.cmdline.find(" relay -- ") != std::string::npos) {
        return host.pid;
      }
    }
  }
  return -1;
}

std::string proc_path(pid_t pid, const char* name) {
  if (pid == 0) return std::string("/proc/self/") + name;
  // The folder that /proc/self stands in: /proc, or the sandbox's own view of the processes.
  MallocPtr<char> self(realpath("/proc/self", nullptr));
  std::string root = self ? std::string(self.get()) : std::string("/proc/self");
  // Cuts the last part: "/proc/1234" gives "/proc", and so does the fallback "/proc/self".
  root.resize(root.rfind('/'));
  return root + "/" + std::to_string(pid) + "/" + name;
}

long status_kib(pid_t pid, const char* field) {
  std::ifstream status(proc_path(pid, "status"));
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    // atol skips the blanks after the colon and stops at the unit, so "VmRSS:  1234 kB" gives
    // 1234.
    if (line.rfind(prefix, 0) == 0) return atol(line.c_str() + prefix.size());
  }
  return -1;
}
