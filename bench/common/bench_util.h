// Pieces the benchmarks share: a log set like a NAS writes, a package whose collector hands it
// over, and the host process's memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

constexpr int kFilesPerSet = 16;

// Writes bytes of log text into kFilesPerSet files "system-N.log" of dir. False on failure.
bool write_log_set(const std::string& dir, size_t bytes);

// A package id under root whose collector links the files of set (an appliance path) into its
// output folder, so a build packs exactly those files. False on failure.
bool add_bench_package(const std::string& root, const std::string& id, const std::string& set);

// The host process of the appliance at state_dir: the one whose mounts are that appliance's.
// -1 when none runs.
pid_t find_host(const std::string& state_dir);

// The peak resident size of pid in KiB (VmHWM); -1 when unknown.
long peak_rss_kib(pid_t pid);

double seconds_since(std::chrono::steady_clock::time_point start);
