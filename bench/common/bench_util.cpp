#include "bench/common/bench_util.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

// Log text like a NAS writes: timestamps, daemons, devices and numbers that vary line by line.
bool write_log_set(const std::string& dir, size_t bytes) {
  std::filesystem::create_directories(dir);
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Each takes seven unsigned values and one unsigned long long.
  static const char* const kFormats[] = {
      "Dec %2u %02u:%02u:%02u KS-420 kernel: [%6u.%06u] md%u: resync done, sector %llu\n",
      "Dec %2u %02u:%02u:%02u KS-420 smbd[%u]: share%u from 10.0.0.%u, bytes %llu\n",
      "Dec %2u %02u:%02u:%02u KS-420 kivorelayd[%u]: session %u keepalive, rtt %u ms, queue %llu\n",
      "Dec %2u %02u:%02u:%02u KS-420 scheduler[%u]: task %u finished in %u ms, result %llu\n",
  };
  const size_t per_file = bytes / kFilesPerSet;
  char line[256];
  for (int f = 0; f < kFilesPerSet; ++f) {
    std::string path = dir + "/system-" + std::to_string(f) + ".log";
    FILE* out = fopen(path.c_str(), "w");
    if (!out) return false;
    size_t written = 0;
    while (written < per_file) {
      uint64_t r = next();
      int n =
          snprintf(line, sizeof(line), kFormats[r % 4], unsigned(1 + r % 28), unsigned(r >> 8) % 24,
                   unsigned(r >> 16) % 60, unsigned(r >> 24) % 60, unsigned(r >> 32) % 900000,
                   unsigned(r >> 12) % 1000000, unsigned(r >> 40) % 4,
                   static_cast<unsigned long long>(next() % 7814037168ULL));
      fwrite(line, 1, n, out);
      written += n;
    }
    if (fclose(out) != 0) return false;
  }
  return true;
}

// A package whose collector links the files of one log set into its output folder.
bool add_bench_package(const std::string& root, const std::string& id, const std::string& set) {
  std::string dir = root + "/var/packages/" + id;
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/INFO") << "package=\"" << id << "\"\nlog_collector=\"/var/packages/" << id
                               << "/collect\"\n";
  std::string script = dir + "/collect";
  std::ofstream(script) << "#!/bin/bash\nset -eu\nmkdir -p -- \"$1\"\nln -s " << set
                        << "/* \"$1/\"\n";
  return chmod(script.c_str(), 0755) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
