#include "bench/common/bench_util.h"

#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"
#include "tests/support/process_info.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Each format must consume the arguments of the snprintf in write_log_set in that order and with
// those types: day, hour, minute, second, three more unsigned values, then one unsigned long long.
const char* const kPlainFormats[] = {
    "Dec %2u %02u:%02u:%02u KS-420 kernel: [%6u.%06u] md%u: resync done, sector %llu\n",
    "Dec %2u %02u:%02u:%02u KS-420 smbd[%u]: share%u from 10.0.0.%u, bytes %llu\n",
    "Dec %2u %02u:%02u:%02u KS-420 kivorelayd[%u]: session %u keepalive, rtt %u ms, queue %llu\n",
    "Dec %2u %02u:%02u:%02u KS-420 scheduler[%u]: task %u finished in %u ms, result %llu\n",
};

}  // namespace

// In the kernel format the sixth value fills %06u, so it stays below 1000000, and the seventh
// gives md0 to md3.
const LogStyle kPlainLogs = {kPlainFormats, 4, 1000000, 4};

bool write_log_set(const std::string& dir, size_t bytes, const LogStyle& style) {
  std::filesystem::create_directories(dir);
  // The fixed seed makes every run write the same bytes. It must not be zero, since the shifts and
  // xors below would then yield zero forever.
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // 1 MiB over 16 files gives 65536 bytes each. The loop writes whole lines until that is reached,
  // so a file may run over by part of a line.
  const size_t per_file = bytes / kFilesPerSet;
  char line[256];
  for (int f = 0; f < kFilesPerSet; ++f) {
    std::string path = dir + "/system-" + std::to_string(f) + ".log";
    FILE* out = fopen(path.c_str(), "w");
    if (!out) return false;
    size_t written = 0;
    while (written < per_file) {
      uint64_t r = next();
      // One draw picks the format and the first seven values from different shifts of r; a second
      // draw gives the last. A line must fit in 255 characters, because n is the untruncated
      // length and fwrite relies on it.
      int n = snprintf(line, sizeof(line), style.formats[r % style.count], unsigned(1 + r % 28),
                       unsigned(r >> 8) % 24, unsigned(r >> 16) % 60, unsigned(r >> 24) % 60,
                       unsigned(r >> 32) % 900000, unsigned(r >> 12) % style.sixth_modulus,
                       unsigned(r >> 40) % style.seventh_modulus,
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
  // The glob stands outside the quotes so that bash expands it when the collector runs; $1 is the
  // output folder. The stream is a temporary, so the script is closed before chmod.
  std::ofstream(script) << "#!/bin/bash\nset -eu\nmkdir -p -- \"$1\"\nln -s " << set
                        << "/* \"$1/\"\n";
  return chmod(script.c_str(), 0755) == 0;
}

bool add_small_and_large_sets(const std::string& root, size_t large_mib, const LogStyle& style) {
  constexpr size_t kMiB = 1024 * 1024;
  const std::string small_set = kSmallSet;
  const std::string large_set = kLargeSet;
  printf("writing log sets: 1 MiB and %zu MiB\n", large_mib);
  if (!write_log_set(root + small_set, kMiB, style) ||
      !write_log_set(root + large_set, large_mib * kMiB, style) ||
      !add_bench_package(root, "BenchSmall", small_set) ||
      !add_bench_package(root, "BenchLarge", large_set)) {
    fprintf(stderr, "cannot write the log sets below %s\n", root.c_str());
    return false;
  }
  return true;
}

bool find_bench_host(const RunningAppliance& appliance, BenchHost& host) {
  if (!appliance.ok()) {
    fprintf(stderr, "appliance: %s\n", appliance.error().c_str());
    return false;
  }
  host.base = appliance.url();
  if (!host.base.empty() && host.base.back() == '/') host.base.pop_back();
  host.root = appliance.state_dir() + "/root";
  host.pid = find_host(appliance.state_dir());
  if (host.pid < 0) {
    fprintf(stderr, "host process not found\n");
    return false;
  }
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double timed_download(const RunningAppliance& appliance, const std::string& base,
                      const std::string& id, bool mask, const std::string& body_file,
                      std::string* last_check) {
  HttpClient client(base);
  if (!appliance.sign_in(client)) {
    fprintf(stderr, "cannot sign in\n");
    return -1;
  }
  HttpFields fields = {{"api", "KIVO.Core.SupportForm.Log"}, {"version", "1"},
                       {"method", "download"}, {"app_list", "[\"" + id + "\"]"}};
  if (mask) fields.push_back({"mask_private", "true"});
  auto start = std::chrono::steady_clock::now();
  HttpResponse response = client.get(HttpClient::query("/webapi/entry.cgi", fields), body_file);
  double elapsed = seconds_since(start);
  if (response.status != 200 ||
      response.header("content-disposition") != "attachment; filename=debug.dat") {
    fprintf(stderr, "download of %s failed: status %ld %s\n", id.c_str(), response.status,
            response.error.c_str());
    return -1;
  }
  if (last_check) *last_check = response.header("x-last-check");
  return elapsed;
}
