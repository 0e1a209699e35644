// Log download through the host against its yardstick, `tar -zchf - DIR > /dev/null` on the same
// files, in one run: the time ratio, and the host's peak memory growth between a small log set
// and a 1 GiB one.
//
//   download_bench [MiB]     (default 1024)
//
// The logs reach the staging folder as links made by a collector of a bench package, so the
// download packs exactly the files the yardstick packs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"
#include "tests/support/process_info.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr int kFilesPerSet = 16;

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
      int n = snprintf(line, sizeof(line), kFormats[r % 4], unsigned(1 + r % 28),
                       unsigned(r >> 8) % 24, unsigned(r >> 16) % 60, unsigned(r >> 24) % 60,
                       unsigned(r >> 32) % 900000, unsigned(r >> 12) % 1000000,
                       unsigned(r >> 40) % 4,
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

// Downloads the logs of package id and discards them; the seconds it took, or -1.
double timed_download(const std::string& base, const std::string& id) {
  HttpClient client(base);
  auto start = std::chrono::steady_clock::now();
  HttpResponse response = client.get(
      HttpClient::query("/webapi/entry.cgi", {{"api", "KIVO.Core.SupportForm.Log"},
                                              {"version", "1"},
                                              {"method", "download"},
                                              {"app_list", "[\"" + id + "\"]"}}),
      "/dev/null");
  double elapsed = seconds_since(start);
  if (response.status != 200 ||
      response.header("content-disposition") != "attachment; filename=debug.dat") {
    fprintf(stderr, "download of %s failed: status %ld %s\n", id.c_str(), response.status,
            response.error.c_str());
    return -1;
  }
  return elapsed;
}

double timed_tar(const std::string& dir) {
  std::string command = "tar -zchf - '" + dir + "' > /dev/null 2>&1";
  auto start = std::chrono::steady_clock::now();
  if (system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t large_mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1024;
  RunningAppliance appliance(test_state_dir("bench_download"));
  if (!appliance.ok()) {
    fprintf(stderr, "appliance: %s\n", appliance.error().c_str());
    return 1;
  }
  std::string base = appliance.url();
  if (!base.empty() && base.back() == '/') base.pop_back();
  const std::string root = appliance.state_dir() + "/root";
  const std::string small_set = "/var/tmp/bench-logs/small";
  const std::string large_set = "/var/tmp/bench-logs/large";
  printf("writing log sets: 1 MiB and %zu MiB\n", large_mib);
  if (!write_log_set(root + small_set, kMiB) ||
      !write_log_set(root + large_set, large_mib * kMiB) ||
      !add_bench_package(root, "BenchSmall", small_set) ||
      !add_bench_package(root, "BenchLarge", large_set)) {
    fprintf(stderr, "cannot write the log sets below %s\n", root.c_str());
    return 1;
  }
  pid_t host = find_host(appliance.state_dir());
  if (host < 0) {
    fprintf(stderr, "host process not found\n");
    return 1;
  }

  if (timed_download(base, "BenchSmall") < 0) return 1;
  long rss_small = status_kib(host, "VmHWM");

  // Alternate the two, twice, and keep each one's best time: the page cache is warm for both.
  double best_download = 0;
  double best_tar = 0;
  for (int round = 0; round < 2; ++round) {
    double tar = timed_tar(root + large_set);
    double download = timed_download(base, "BenchLarge");
    if (tar < 0 || download < 0) return 1;
    best_tar = round == 0 ? tar : std::min(best_tar, tar);
    best_download = round == 0 ? download : std::min(best_download, download);
  }
  long rss_large = status_kib(host, "VmHWM");

  printf("log set:            %zu MiB in %d files\n", large_mib, kFilesPerSet);
  printf("tar -zchf (yardstick): %8.2f s\n", best_tar);
  printf("download via host:     %8.2f s\n", best_download);
  printf("ratio download/tar:    %8.3f\n", best_download / best_tar);
  printf("host peak RSS:  %ld KiB after 1 MiB, %ld KiB after %zu MiB (growth %ld KiB)\n",
         rss_small, rss_large, large_mib, rss_large - rss_small);

  std::filesystem::remove_all(root + "/var/tmp/bench-logs");
  return 0;
}
