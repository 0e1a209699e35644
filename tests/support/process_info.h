// What tests and benchmarks read of running processes in /proc.
#pragma once

#include <sys/types.h>

#include <string>

// The host process of the appliance at state_dir: the kivo-webapi-host whose mounts are that
// appliance's. -1 when none runs.
pid_t find_host(const std::string& state_dir);

// A size field of /proc/PID/status in KiB ("VmRSS", "VmHWM", ...); -1 when it cannot be read.
long status_kib(pid_t pid, const char* field);
