// Pieces the benchmarks share: a log set like a NAS writes and a package whose collector
// hands it over.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

constexpr int kFilesPerSet = 16;

// Writes bytes of log text into kFilesPerSet files "system-N.log" of dir. False on failure.
bool write_log_set(const std::string& dir, size_t bytes);

// A package id under root whose collector links the files of set (an appliance path) into its
// output folder, so a build packs exactly those files. False on failure.
bool add_bench_package(const std::string& root, const std::string& id, const std::string& set);

double seconds_since(std::chrono::steady_clock::time_point start);
