// Pieces the benchmarks share: a log set like a NAS writes and a package whose collector
// hands it over.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

class RunningAppliance;

constexpr int kFilesPerSet = 16;

// The lines of a log set: printf formats that each take seven unsigned values and one unsigned
// long long, picked at random; the sixth and seventh values run below the moduli given.
struct LogStyle {
  const char* const* formats;
  size_t count;
  unsigned sixth_modulus;
  unsigned seventh_modulus;
};
// Timestamps, daemons, devices and numbers that vary line by line.
extern const LogStyle kPlainLogs;

// Writes bytes of log text of style into kFilesPerSet files "system-N.log" of dir. False on
// failure.
bool write_log_set(const std::string& dir, size_t bytes, const LogStyle& style = kPlainLogs);

// A package id under root whose collector links the files of set (an appliance path) into its
// output folder, so a build packs exactly those files. False on failure.
bool add_bench_package(const std::string& root, const std::string& id, const std::string& set);

// Where the download benchmarks' two log sets lie in the appliance.
constexpr char kSmallSet[] = "/var/tmp/bench-logs/small";
constexpr char kLargeSet[] = "/var/tmp/bench-logs/large";

// The two log sets the download benchmarks compare, kSmallSet (1 MiB) and kLargeSet
// (large_mib MiB) below root, of style, each handed over by a package of its own:
// BenchSmall and BenchLarge. False (said on stderr) on failure.
bool add_small_and_large_sets(const std::string& root, size_t large_mib,
                              const LogStyle& style = kPlainLogs);

// What the download benchmarks use of a running appliance: the host's base URL (without the
// trailing slash), the appliance's root folder and the host's pid.
struct BenchHost {
  std::string base;
  std::string root;
  pid_t pid = -1;
};
// False (said on stderr) when the appliance did not start or its host is not found.
bool find_bench_host(const RunningAppliance& appliance, BenchHost& host);

double seconds_since(std::chrono::steady_clock::time_point start);

// A signed-in Log download of package id through the host at base into body_file, with
// mask_private true when mask is; its seconds, or -1 (said on stderr). last_check (may be
// null): the reply's x-last-check.
double timed_download(const RunningAppliance& appliance, const std::string& base,
                      const std::string& id, bool mask = false,
                      const std::string& body_file = "/dev/null", std::string* last_check = nullptr);
