// The host's responsiveness against its yardstick, the same host idle, in one run: latency of
// the page (GET /) and of a signed-in Form get as p50 and p99 and their ratio to the idle ones,
// under two loads:
// - 64 connections trickle their headers and 32 log downloads are in progress;
// - 1000 connections without a session trickle from 100 loopback addresses (127.0.0.2 on,
//   10 each, within the limit of an address): half their headers, half a sign-in's body.
//
//   host_bench [SAMPLES]     (default 200 of each request and state)
//
// The downloads stay in progress because the system log collector waits 30 s (its slow
// mode); the trickling clients send a byte a second and connect again when cut off.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"
#include "tests/support/trickle.h"

namespace {

namespace fs = std::filesystem;

const std::string kHeaderStart = "GET / HTTP/1.1\r\n";
using Clock = std::chrono::steady_clock;

constexpr int kTricklers = 64;
constexpr int kDownloads = 32;
constexpr int kAnonymousTricklers = 1000;
constexpr int kTricklersPerAddress = 10;
constexpr char kEntry[] = "/webapi/entry.cgi";

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
  int failures = 0;
};

// Milliseconds of samples calls of request; a call that returns false counts as a failure.
Percentiles measure(int samples, const std::function<bool()>& request) {
  std::vector<double> ms;
  Percentiles result;
  for (int i = 0; i < samples; ++i) {
    auto start = Clock::now();
    if (!request()) ++result.failures;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  result.p50 = ms[ms.size() / 2];
  result.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return result;
}

size_t staging_folders(const std::string& dir) {
  size_t count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    count += entry.path().filename().string().rfind("SupportFormAttach", 0) == 0;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = argc > 1 ? atoi(argv[1]) : 200;
  // A thousand connections at once need as many descriptors.
  rlimit files = {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (samples < 1) {
    fprintf(stderr, "usage: host_bench [SAMPLES]\n");
    return 2;
  }
  RunningAppliance appliance(test_state_dir("host_bench"));
  if (!appliance.ok()) {
    fprintf(stderr, "host_bench: %s\n", appliance.error().c_str());
    return 1;
  }
  const std::string base = appliance.url().substr(0, appliance.url().size() - 1);
  const std::string download_path = HttpClient::query(
      kEntry, {{"api", "KIVO.Core.SupportForm.Log"}, {"version", "1"}, {"method", "download"}});

  HttpClient page_client(base);
  HttpClient form_client(base);
  const std::string session_id =
      session_id_of(form_client.sign_in("admin", admin_password(appliance.state_dir())));
  if (session_id.empty()) {
    fprintf(stderr, "host_bench: cannot sign in\n");
    return 1;
  }
  auto page = [&] { return page_client.get("/").status == 200; };
  auto form_get = [&] {
    HttpResponse reply = form_client.post_form(
        kEntry, {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "get"}});
    return reply.body.find("\"success\":true") != std::string::npos;
  };
  Percentiles idle_page = measure(samples, page);
  Percentiles idle_form = measure(samples, form_get);

  std::ofstream(appliance.root_path("/etc/kivo/faults")) << "program kivomsg_collector2 slow 30\n";
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < kTricklers; ++i) {
    load.emplace_back([&, i] {
      const std::string source = "127.0.1." + std::to_string(2 + i % 8);
      while (!stop) trickle_until_cut(url_port(appliance.url()), 1000, stop, kHeaderStart, source);
    });
  }
  // The downloads share the Form get's session: an account holds 16 sessions at most.
  std::vector<std::unique_ptr<HttpClient>> downloaders;
  for (int i = 0; i < kDownloads; ++i) {
    downloaders.push_back(std::make_unique<HttpClient>(base));
    downloaders.back()->add_header("Cookie: id=" + session_id);
    downloaders.back()->set_token(form_client.token());
  }
  for (int i = 0; i < kDownloads; ++i) {
    load.emplace_back([&, i] {
      downloaders[i]->get(download_path, appliance.state_dir() + "/bench-" + std::to_string(i) +
                                             ".dat");
    });
  }
  const std::string work_dir = appliance.root_path("/volume1/@tmp");
  for (int i = 0; i < 1000 && staging_folders(work_dir) < kDownloads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  size_t in_progress = staging_folders(work_dir);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // every trickler connected
  Percentiles busy_page = measure(samples, page);
  Percentiles busy_form = measure(samples, form_get);
  size_t still = staging_folders(work_dir);

  printf("host responsiveness, %d samples each: %d connections trickling headers, "
         "%zu downloads in progress (%zu at the end)\n",
         samples, kTricklers, in_progress, still);
  printf("%-10s %10s %10s %12s %12s %10s %9s\n", "request", "idle p50", "idle p99", "loaded p50",
         "loaded p99", "p99 ratio", "failures");
  auto row = [](const char* name, const Percentiles& idle, const Percentiles& busy) {
    printf("%-10s %8.2fms %8.2fms %10.2fms %10.2fms %10.1f %9d\n", name, idle.p50, idle.p99,
           busy.p50, busy.p99, idle.p99 > 0 ? busy.p99 / idle.p99 : 0.0,
           idle.failures + busy.failures);
  };
  row("page", idle_page, busy_page);
  row("Form get", idle_form, busy_form);

  stop = true;
  std::ofstream(appliance.root_path("/etc/kivo/faults"), std::ios::trunc);
  for (std::thread& thread : load) thread.join();
  load.clear();

  // Connections without a session, from many addresses: each is cut 10 s after it began and
  // comes back at once.
  stop = false;
  const std::string body_start =
      "POST /webapi/entry.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 65536\r\n\r\n"
      "api=KIVO.API.Auth&version=1&method=login&passwd=";
  for (int i = 0; i < kAnonymousTricklers; ++i) {
    load.emplace_back([&, i] {
      const int address = 2 + i / kTricklersPerAddress;
      const std::string source = "127.0." + std::to_string(address / 256) + "." +
                                 std::to_string(address % 256);
      const std::string& start = i % 2 == 0 ? kHeaderStart : body_start;
      while (!stop) trickle_until_cut(url_port(appliance.url()), 1000, stop, start, source);
    });
  }
  // Measured across the 10 s mark, when the first of them are cut and connect again.
  std::this_thread::sleep_for(std::chrono::seconds(9));
  Percentiles crowd_page = measure(samples, page);
  Percentiles crowd_form = measure(samples, form_get);
  printf("\nhost responsiveness, %d samples each: %d connections without a session trickling "
         "from %d addresses\n",
         samples, kAnonymousTricklers, kAnonymousTricklers / kTricklersPerAddress);
  printf("%-10s %10s %10s %12s %12s %10s %9s\n", "request", "idle p50", "idle p99", "loaded p50",
         "loaded p99", "p99 ratio", "failures");
  row("page", idle_page, crowd_page);
  row("Form get", idle_form, crowd_form);
  stop = true;
  for (std::thread& thread : load) thread.join();
  return 0;
}
