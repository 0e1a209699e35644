// What tests and benchmarks read of running processes in /proc.
#pragma once

#include <sys/types.h>

#include <string>

// The host process of the appliance at state_dir: the kivo-webapi-host whose mounts are that
// appliance's and whose parent is the sandbox (not a background process split off from it).
// -1 when none runs.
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
