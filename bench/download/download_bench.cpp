// Log download through the host against its yardsticks on the same files, in one run:
// single-core `tar -zchf - DIR > /dev/null` (the time ratio) and `tar -chf - DIR | pigz -6` (the
// time and the archive's size), and the host's peak memory growth between a small log set and a
// 1 GiB one.
//
//   download_bench [MiB]     (default 1024)
//
// The logs reach the staging folder as links made by a collector of a bench package, so the
// download packs exactly the files the yardstick packs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/common/bench_util.h"
#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"
#include "tests/support/process_info.h"

namespace {

double timed_tar(const std::string& dir) {
  std::string command = "tar -zchf - '" + dir + "' > /dev/null 2>&1";
  auto start = std::chrono::steady_clock::now();
  if (system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

// The output of command, "" when it fails.
std::string output_of(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
  return pclose(pipe) == 0 ? text : "";
}

// `tar | pigz -6` of dir, on every core: its seconds, and its archive's size in *bytes.
double timed_pigz(const std::string& dir, long* bytes) {
  std::string command = "tar -chf - '" + dir + "' 2>/dev/null | pigz -6 | wc -c";
  auto start = std::chrono::steady_clock::now();
  std::string count = output_of(command);
  double elapsed = seconds_since(start);
  *bytes = strtol(count.c_str(), nullptr, 10);
  return *bytes > 0 ? elapsed : -1;
}

// Whether archive is a whole gzip tar that holds each file of the log set at dir under the
// package's folder, with its size; prints what it found.
bool check_archive(const std::string& archive, const std::string& dir, const std::string& id) {
  if (system(("gzip -t '" + archive + "'").c_str()) != 0) {
    printf("archive: gzip -t FAILED\n");
    return false;
  }
  std::string listing = output_of("tar -tvzf '" + archive + "'");
  int found = 0;
  for (int f = 0; f < kFilesPerSet; ++f) {
    std::string name = "system-" + std::to_string(f) + ".log";
    std::string size = std::to_string(std::filesystem::file_size(dir + "/" + name));
    // "-rw-r--r-- root/root SIZE DATE TIME .../SupportFormAttachPID/ID/NAME"
    std::string suffix = "/" + id + "/" + name;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      bool named = line.size() >= suffix.size() &&
                   line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
      if (named && line.find(" " + size + " ") != std::string::npos) {
        ++found;
        break;
      }
    }
  }
  printf("archive: gzip -t ok, %d of %d log files listed as .../%s/system-N.log with their sizes\n",
         found, kFilesPerSet, id.c_str());
  return found == kFilesPerSet;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t large_mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1024;
  RunningAppliance appliance(test_state_dir("bench_download"));
  BenchHost bench;
  if (!find_bench_host(appliance, bench)) return 1;
  const std::string& base = bench.base;
  const std::string& root = bench.root;
  const pid_t host = bench.pid;
  if (!add_small_and_large_sets(root, large_mib)) return 1;

  if (timed_download(appliance, base, "BenchSmall") < 0) return 1;
  long rss_small = status_kib(host, "VmHWM");

  // Alternate the three, twice, and keep each one's best time: the page cache is warm for all.
  double best_download = 0;
  double best_tar = 0;
  double best_pigz = 0;
  long pigz_bytes = 0;
  for (int round = 0; round < 2; ++round) {
    double tar = timed_tar(root + kLargeSet);
    double pigz = timed_pigz(root + kLargeSet, &pigz_bytes);
    double download = timed_download(appliance, base, "BenchLarge");
    if (tar < 0 || pigz < 0 || download < 0) return 1;
    best_tar = round == 0 ? tar : std::min(best_tar, tar);
    best_pigz = round == 0 ? pigz : std::min(best_pigz, pigz);
    best_download = round == 0 ? download : std::min(best_download, download);
  }
  long rss_large = status_kib(host, "VmHWM");
  const std::string archive = root + "/var/tmp/bench-download.tgz";
  bool archive_ok = timed_download(appliance, base, "BenchLarge", false, archive) >= 0 &&
                    check_archive(archive, root + kLargeSet, "BenchLarge");
  std::error_code error;
  const auto download_bytes = std::filesystem::file_size(archive, error);
  std::filesystem::remove(archive);
  if (error) return 1;

  printf("log set:            %zu MiB in %d files\n", large_mib, kFilesPerSet);
  printf("tar -zchf (yardstick): %8.2f s\n", best_tar);
  printf("tar | pigz -6:         %8.2f s, %ld bytes\n", best_pigz, pigz_bytes);
  printf("download via host:     %8.2f s, %ju bytes\n", best_download, uintmax_t(download_bytes));
  printf("ratio download/tar:    %8.3f\n", best_download / best_tar);
  printf("ratio download/pigz:   %8.3f\n", best_download / best_pigz);
  printf("size download/pigz:    %8.3f\n", double(download_bytes) / double(pigz_bytes));
  printf("host peak RSS:  %ld KiB after 1 MiB, %ld KiB after %zu MiB (growth %ld KiB)\n",
         rss_small, rss_large, large_mib, rss_large - rss_small);

  std::filesystem::remove_all(root + "/var/tmp/bench-logs");
  return archive_ok ? 0 : 1;
}
