// Masking against its yardsticks, in one run:
//  1. a crafted line of 10 MB full of near-matches, masked piece by piece, against a plain line
//     of the same size, and against the crafted line of 1 MB (time must grow linearly);
//  2. a masked log download through the host (masking and its last check for the appliance's
//     identifiers) against the unmasked download of the same logs, of 4 MiB (goal: at most 1.2
//     times) and of the large set (goal: at most 1.08 times), with the host's peak memory
//     growth (goal: under 8 MiB);
//  3. the last check alone over the large set's files, on the masking threads, against reading
//     them with cat (both from the page cache), best of three.
//
//   mask_bench [MiB]     (size of the download's log set, default 1024)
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

#include "bench/common/bench_util.h"
#include "logs/mask/last_check.h"
#include "logs/mask/stream.h"
#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"
#include "tests/support/process_info.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Seconds to mask text (one line) through a file, best of three.
double time_mask(const std::string& text) {
  MaskNames names;
  names.host = "kivo-nas";
  names.users = {"alice", "carol"};
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    StandIns stand_ins;
    PrivateMasker masker(names, stand_ins);
    FILE* in = tmpfile();
    FILE* out = tmpfile();
    if (!in || !out) return -1;
    fwrite(text.data(), 1, text.size(), in);
    fflush(in);
    rewind(in);
    auto start = std::chrono::steady_clock::now();
    int result = mask_stream(masker, fileno(in), fileno(out));
    double took = seconds_since(start);
    fclose(in);
    fclose(out);
    if (result != 0) return -1;
    best = round == 0 ? took : std::min(best, took);
  }
  return best;
}

std::string repeat_to(const std::string& unit, size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  text.resize(size);
  return text + "\n";
}

// Near-matches of every kind: dotted numbers one part short or too long, MAC addresses one group
// short, e-mail addresses without a domain, keys without values, colons that are no IPv6.
const char kCrafted[] = "1.2.3 1.2.3.4.5 aa:bb:cc:dd:ee a@b. password= ::g: 12:34:56 alic carolx ";
const char kCraftedNoBlanks[] = "1.1.1.1.";

void bench_crafted_line() {
  const std::string plain = repeat_to("plain words of a log line without anything to find ", 10 * kMiB);
  const std::string crafted = repeat_to(kCrafted, 10 * kMiB);
  const std::string crafted_small = repeat_to(kCrafted, kMiB);
  const std::string no_blanks = repeat_to(kCraftedNoBlanks, 10 * kMiB);
  double t_plain = time_mask(plain);
  double t_crafted = time_mask(crafted);
  double t_small = time_mask(crafted_small);
  double t_no_blanks = time_mask(no_blanks);
  printf("crafted 10 MB line, near-matches with blanks: %8.3f s\n", t_crafted);
  printf("crafted 10 MB line, near-matches, no blank:   %8.3f s\n", t_no_blanks);
  printf("plain 10 MB line (yardstick):                 %8.3f s\n", t_plain);
  printf("crafted 1 MB line:                            %8.3f s\n", t_small);
  printf("ratio crafted/plain:        %8.2f\n", t_crafted / t_plain);
  printf("ratio crafted 10 MB / 1 MB: %8.2f (linear: about 10)\n", t_crafted / t_small);
}

// Log text like a NAS writes, with addresses, names and secrets in many lines: a few hundred
// different addresses, as a small network has, so the mapping stops growing early.
const char* const kMaskedFormats[] = {
    "Dec %2u %02u:%02u:%02u kivo-nas kernel: [%6u.%06u] md%u: resync done, sector %llu\n",
    "Dec %2u %02u:%02u:%02u kivo-nas smbd[%u]: share%u from 10.0.0.%u, bytes %u %llu\n",
    "Dec %2u %02u:%02u:%02u kivo-nas sshd[%u]: accepted alice port %u from fe80::1:%x %llu\n",
    "Dec %2u %02u:%02u:%02u kivo-nas dhcpd[%u]: lease %u to 3c:7c:3f:1a:2b:%02x id %llu\n",
    "Dec %2u %02u:%02u:%02u kivo-nas scheduler[%u]: task %u finished in %u ms, result %llu\n",
    "Dec %2u %02u:%02u:%02u kivo-nas mail[%u]: sent %u to carol%u@example.org token=%llx\n",
};
const LogStyle kMaskedLogs = {kMaskedFormats, 6, 250, 250};

// The last check over the files of dir, for identifiers that are not in them (as after
// masking), against cat reading the same files.
void bench_last_check(const std::string& dir) {
  std::vector<CheckedFile> files;
  std::string paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files.push_back({entry.path().string(), static_cast<uint64_t>(entry.file_size())});
    paths += " '" + entry.path().string() + "'";
  }
  const auto built = std::chrono::steady_clock::now();
  const IdentifierScan scan({{IdentifierKind::kHost, "nas-elsewhere"},
                             {IdentifierKind::kUser, "dora"},
                             {IdentifierKind::kIpv4, "192.0.2.77"},
                             {IdentifierKind::kIpv6, "2001:db8:77::1"},
                             {IdentifierKind::kMac, "3c:7c:3f:1a:2b:ff"},
                             {IdentifierKind::kEmail, "dora@example.net"}});
  const double build_seconds = seconds_since(built);
  double check = 0;
  double cat = 0;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    check_files(scan, files);
    const double took = seconds_since(start);
    check = round == 0 ? took : std::min(check, took);
    start = std::chrono::steady_clock::now();
    if (system(("cat" + paths + " > /dev/null").c_str()) != 0) return;
    const double read = seconds_since(start);
    cat = round == 0 ? read : std::min(cat, read);
  }
  uint64_t bytes = 0;
  unsigned found = 0;
  for (const CheckedFile& file : files) {
    bytes += file.size;
    found |= file.kinds;
  }
  printf("last check alone: %llu MiB in %zu files, %zu identifiers: %.3f s (%.2f GiB/s); "
         "cat (yardstick): %.3f s; ratio %.2f; kinds found: %u; its database built in %.1f ms\n",
         static_cast<unsigned long long>(bytes / kMiB), files.size(), scan.identifiers(), check,
         static_cast<double>(bytes) / check / (1024.0 * kMiB), cat, check / cat, found,
         build_seconds * 1000);
}

int bench_download(size_t large_mib) {
  RunningAppliance appliance(test_state_dir("bench_mask"));
  BenchHost bench;
  if (!find_bench_host(appliance, bench)) return 1;
  const std::string& base = bench.base;
  const std::string& root = bench.root;
  const pid_t host = bench.pid;
  std::ofstream(root + "/etc/hostname") << "kivo-nas\n";
  std::ofstream(root + "/etc/passwd", std::ios::app) << "alice:x:1001:100::/home/alice:/bin/sh\n"
                                                     << "carol:x:1002:100::/home/carol:/bin/sh\n";
  if (!add_small_and_large_sets(root, large_mib, kMaskedLogs)) return 1;
  if (timed_download(appliance, base, "BenchSmall", true) < 0) return 1;
  long rss_small = status_kib(host, "VmHWM");

  const std::string medium_set = "/var/tmp/bench-logs/medium";
  if (!write_log_set(root + medium_set, 4 * kMiB, kMaskedLogs) ||
      !add_bench_package(root, "BenchMedium", medium_set)) {
    return 1;
  }
  // Alternate the two, several times, and keep each one's best time.
  struct Set {
    const char* id;
    const char* name;
    int rounds;
    double goal;
    double plain = 0;
    double masked = 0;
    std::string last_check;  // the masked download's x-last-check
  } sets[] = {{"BenchMedium", "4 MiB", 5, 1.2}, {"BenchLarge", "large", 2, 1.08}};
  for (Set& set : sets) {
    for (int round = 0; round < set.rounds; ++round) {
      double plain = timed_download(appliance, base, set.id, false);
      double masked = timed_download(appliance, base, set.id, true, "/dev/null", &set.last_check);
      if (plain < 0 || masked < 0) return 1;
      set.plain = round == 0 ? plain : std::min(set.plain, plain);
      set.masked = round == 0 ? masked : std::min(set.masked, masked);
    }
  }
  long rss_large = status_kib(host, "VmHWM");
  printf("log sets:                      4 MiB and %zu MiB in %d files each\n", large_mib, kFilesPerSet);
  for (const Set& set : sets) {
    printf("%-6s unmasked (yardstick):  %8.3f s, masked: %8.3f s, ratio masked/unmasked: %6.3f (goal <= %.2f)\n",
           set.name, set.plain, set.masked, set.masked / set.plain, set.goal);
    printf("%-6s last check: %s\n", set.name, set.last_check.c_str());
  }
  printf("host peak RSS: %ld KiB after a masked 1 MiB, %ld KiB after %zu MiB (growth %ld KiB, goal < 8192)\n",
         rss_small, rss_large, large_mib, rss_large - rss_small);
  bench_last_check(root + kLargeSet);
  std::filesystem::remove_all(root + "/var/tmp/bench-logs");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t large_mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1024;
  bench_crafted_line();
  return bench_download(large_mib);
}
