// Form upload through the running host against its yardsticks, side by side in one run:
//   - a 1 GiB file, from the HTTP request until the vendor has recorded the form, against
//     `curl -F file=@FILE` straight to the same vendor;
//   - the host's storing leg alone: the same file posted under an api the host does not know,
//     so it stores the file whole, refuses the call and removes the file (GiB/s);
//   - an upload with the logs of a 1 GiB log set: the archive step (the module's own tar run)
//     against single-core `tar -zchf` of the same files.
//
//   upload_http_bench [MiB]     (default 1024)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "bench/common/bench_util.h"
#include "frame/raii.h"
#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"
#include "tests/support/process_info.h"
#include "tests/support/test_text.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1024 * 1024;
constexpr char kEntry[] = "/webapi/entry.cgi";
// Browsers send a body at once; libcurl would first ask with "Expect: 100-continue", which
// the host does not answer, and wait a second before every large upload. The yardstick's
// curl is told the same.
constexpr char kNoExpect[] = "Expect:";

// The file's text; what was read before a failure (a /proc entry of a process that just
// ended reads as an error).
int vendor_port(const RunningAppliance& appliance) {
  std::smatch m;
  std::string conf = read_text(appliance.root_path("/etc/kivo/supportform.conf"));
  return std::regex_search(conf, m, std::regex("support_server=\"localhost:([0-9]+)\""))
             ? std::stoi(m[1].str())
             : -1;
}

// Forgets the vendor's records, so the next form is the only one.
void clear_records(const RunningAppliance& appliance) {
  fs::remove_all(appliance.vendor_dir() + "/requests");
  fs::create_directories(appliance.vendor_dir() + "/requests");
}

// Waits until the vendor has recorded a form; false after 10 minutes.
bool wait_for_form(const RunningAppliance& appliance) {
  for (int i = 0; i < 120000; ++i) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(appliance.vendor_dir() + "/requests", error)) {
      std::string name = entry.path().filename();
      if (name.size() > 5 && name.compare(name.size() - 5, 5, "-form") == 0) return true;
    }
    usleep(5000);
  }
  return false;
}

double timed_curl_to_vendor(const RunningAppliance& appliance, const std::string& file) {
  std::string command =
      "curl -sS -o /dev/null --cacert '" + appliance.state_dir() +
      "/ca/ca.pem' -H 'Expect:' -F 'file=@" + file +
      "' -F filename=big.bin https://localhost:" + std::to_string(vendor_port(appliance)) +
      "/support/obx_supportform/cgi/receive_support.php";
  auto start = std::chrono::steady_clock::now();
  if (system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

std::string form_get(HttpClient& browser) {
  HttpResponse response = browser.post_form(
      kEntry, {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "get"}});
  std::smatch m;
  return std::regex_search(response.body, m, std::regex("\"timestamp\":([0-9]+)")) ? m[1].str()
                                                                                   : "";
}

// A Form upload with the given extra fields and files, timed from its request until the vendor
// recorded the form; -1 on failure.
double timed_form_upload(const RunningAppliance& appliance, const HttpFields& extra,
                         const std::vector<HttpFile>& files) {
  clear_records(appliance);
  std::string base = appliance.url().substr(0, appliance.url().size() - 1);
  HttpClient browser(base);
  if (!appliance.sign_in(browser)) return -1;
  browser.add_header(kNoExpect);
  HttpFields fields = {{"api", "KIVO.Core.SupportForm.Form"},
                       {"version", "1"},
                       {"method", "upload"},
                       {"timestamp", form_get(browser)},
                       {"subject", "Bench"},
                       {"description", "Bench upload"},
                       {"obx_user", "admin"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  auto start = std::chrono::steady_clock::now();
  HttpResponse response = browser.post_multipart(kEntry, fields, files);
  if (response.body.find("\"success\":true") == std::string::npos) {
    fprintf(stderr, "upload refused: %ld %s %s\n", response.status, response.error.c_str(),
            response.body.c_str());
    return -1;
  }
  if (!wait_for_form(appliance)) return -1;
  return seconds_since(start);
}

// The file posted under an api the host does not know: it is stored whole and removed.
double timed_store(const RunningAppliance& appliance, const std::string& file) {
  HttpClient client(appliance.url().substr(0, appliance.url().size() - 1));
  if (!appliance.sign_in(client)) return -1;
  client.add_header(kNoExpect);
  auto start = std::chrono::steady_clock::now();
  HttpResponse response = client.post_multipart(
      kEntry, {{"api", "Bench.Nothing"}, {"version", "1"}, {"method", "store"}},
      {{"f", file, "big.bin"}});
  double elapsed = seconds_since(start);
  if (response.body.find("\"code\":102") == std::string::npos) {
    fprintf(stderr, "store refused: %ld %s %s\n", response.status, response.error.c_str(),
            response.body.c_str());
    return -1;
  }
  return elapsed;
}

// Whether process dir (/proc/PID) is the tar packing a debug archive. The child tar forks to
// run gzip carries the same name and command line until it execs, for a moment only: the one
// meant is the tar whose parent is not a tar.
bool is_archive_tar(const std::string& dir) {
  if (read_text(dir + "/comm") != "tar\n" ||
      read_text(dir + "/cmdline").find("SupportFormArchive") == std::string::npos) {
    return false;
  }
  const std::string stat = read_text(dir + "/stat");
  const std::string::size_type close = stat.rfind(')');
  char state = 0;
  int parent = 0;
  if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) {
    return false;
  }
  return read_text("/proc/" + std::to_string(parent) + "/comm") != "tar\n";
}

// The /proc folder of a tar packing a debug archive now; "" when none runs.
std::string find_archive_tar() {
  DIR* proc = opendir("/proc");
  if (!proc) return "";
  std::string found;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + entry->d_name;
    if (is_archive_tar(dir)) {
      found = dir;
      break;
    }
  }
  closedir(proc);
  return found;
}

// An upload with the logs of package id; the seconds the archive's tar ran, or -1.
double timed_archive_step(const RunningAppliance& appliance, const std::string& id) {
  std::atomic<bool> stop{false};
  double seconds = -1;
  std::thread watcher([&] {
    std::string tar;
    while (!stop && (tar = find_archive_tar()).empty()) usleep(1000);
    auto start = std::chrono::steady_clock::now();
    // That one process, until it ends: a scan of /proc may miss a process that still runs.
    while (!stop && is_archive_tar(tar)) usleep(1000);
    if (!stop) seconds = seconds_since(start);
  });
  double upload = timed_form_upload(appliance, {{"attach_log", "t"}, {"pkg_id", id}}, {});
  stop = true;
  watcher.join();
  return upload < 0 ? -1 : seconds;
}

double timed_command(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1024;
  RunningAppliance appliance(test_state_dir("bench_upload_http"));
  if (!appliance.ok()) {
    fprintf(stderr, "appliance: %s\n", appliance.error().c_str());
    return 1;
  }
  const std::string root = appliance.state_dir() + "/root";
  const std::string big = appliance.state_dir() + "/big.bin";
  const std::string set = "/var/tmp/bench-logs/large";
  printf("writing a %zu MiB file and a %zu MiB log set\n", mib, mib);
  if (timed_command("dd if=/dev/urandom of='" + big + "' bs=1M count=" + std::to_string(mib) +
                    " status=none") < 0 ||
      !write_log_set(root + set, mib * kMiB) || !add_bench_package(root, "BenchLarge", set)) {
    fprintf(stderr, "cannot write the bench files\n");
    return 1;
  }
  pid_t host = find_host(appliance.state_dir());
  long rss_before = status_kib(host, "VmHWM");

  // Alternate each leg with its yardstick, twice, keeping each one's best time.
  double best_curl = 1e9, best_upload = 1e9, best_store = 1e9;
  double best_archive = 1e9, best_tar = 1e9;
  const std::string tar =
      "tar -zchf - -C '" + root + "' var/tmp/bench-logs/large var/log > /dev/null";
  for (int round = 0; round < 2; ++round) {
    double curl = timed_curl_to_vendor(appliance, big);
    double upload = timed_form_upload(appliance, {}, {{"attach_file", big, "big.bin"}});
    double store = timed_store(appliance, big);
    double single_tar = timed_command(tar);
    double archive = timed_archive_step(appliance, "BenchLarge");
    if (curl < 0 || upload < 0 || store < 0 || single_tar < 0 || archive < 0) {
      fprintf(stderr, "a leg failed: curl %.2f upload %.2f store %.2f tar %.2f archive %.2f\n",
              curl, upload, store, single_tar, archive);
      return 1;
    }
    best_curl = std::min(best_curl, curl);
    best_upload = std::min(best_upload, upload);
    best_store = std::min(best_store, store);
    best_tar = std::min(best_tar, single_tar);
    best_archive = std::min(best_archive, archive);
  }
  long rss_after = status_kib(host, "VmHWM");
  clear_records(appliance);
  fs::remove(big);
  fs::remove_all(root + "/var/tmp/bench-logs");

  const double gib = static_cast<double>(mib) / 1024;
  printf("file of %zu MiB:\n", mib);
  printf("  curl -F to the vendor (yardstick):  %8.2f s\n", best_curl);
  printf("  upload via host until recorded:     %8.2f s\n", best_upload);
  printf("  ratio upload/curl:                  %8.3f\n", best_upload / best_curl);
  printf("  host storing leg alone:             %8.2f s  = %.2f GiB/s\n", best_store,
         gib / best_store);
  printf("  host peak RSS: %ld KiB before, %ld KiB after (growth %ld KiB)\n", rss_before, rss_after,
         rss_after - rss_before);
  printf("log set of %zu MiB, upload with logs:\n", mib);
  printf("  single-core tar -zchf (yardstick):  %8.2f s\n", best_tar);
  printf("  archive step of the upload:         %8.2f s\n", best_archive);
  printf("  ratio archive/tar:                  %8.3f\n", best_archive / best_tar);
  return 0;
}
