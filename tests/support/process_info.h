// What tests and benchmarks read of running processes in /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "frame/raii.h"

// A process of a running appliance as its supervisor named it, held by a pidfd, which keeps
// meaning that one process whatever its pid comes to name later.
struct ApplianceProcess {
  pid_t pid = -1;
  pid_t parent = -1;
  std::string cmdline;  // its arguments joined by blanks
  UniqueFd pidfd;
};

// The processes of the appliance running in state_dir, as its supervisor lists them (`appliance
// processes`): its launcher and everything below it. Those that ended while listed are left out;
// empty when no appliance runs there. Outside the sandbox only.
std::vector<ApplianceProcess> appliance_processes(const std::string& state_dir);

// "PID CMDLINE" of those of processes still running once none is, or timeout_ms has passed.
std::vector<std::string> running_after(const std::vector<ApplianceProcess>& processes,
                                       int timeout_ms);

// The host process of the appliance at state_dir: the kivo-webapi-host that the sandbox's relay
// runs (not a background process split off from it). -1 when none runs.
pid_t find_host(const std::string& state_dir);

// How path shows as a bind source in the mount tables of sandboxes: its path within its file
// system (the root of that file system's mount, then path below the mount point).
std::string mount_source_path(const std::string& path);

// Reads the file name ("cmdline", "environ", "mountinfo") of the process whose /proc folder is
// open as dir. An open folder keeps meaning that one process: once it has ended, reads fail
// (false) rather than show a process that took its pid.
bool read_process_file(int dir, const char* name, std::string* text);

// The path of the file name in the /proc folder of pid; pid 0 is the calling process. Inside the
// sandbox, whose /proc holds the appliance's own files, that is the folder /proc/self stands in.
std::string proc_path(pid_t pid, const char* name);

// A size field of /proc/PID/status in KiB ("VmRSS", "VmHWM", ...); -1 when it cannot be read.
long status_kib(pid_t pid, const char* field);
