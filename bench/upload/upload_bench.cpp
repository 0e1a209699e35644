// Sends a 1 GiB attachment the way the upload's background process does (size check, then the
// multipart form) and with `curl -F file=@FILE` to the same vendor, in one run; prints the
// ratio and each sender's peak memory next to a 1 MiB send, so growth with the file shows. Then
// the same through a proxy (squid with Digest sign-in, the vendor behind it), both senders
// through it. Then copies the file into a staging folder with the platform's copy and with cp.
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/klibc.h"
#include "supportform/transport/transport.h"
#include "tests/support/proxy_fixture.h"
#include "tests/support/vendor_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  int status = -1;
};

// Waits for pid and reports its time since start, its peak resident size and exit status.
Run finish(pid_t pid, std::chrono::steady_clock::time_point start) {
  Run run;
  int status = 0;
  struct rusage usage = {};
  if (wait4(pid, &status, 0, &usage) == pid) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peak_kib = usage.ru_maxrss;
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

// The background process's transfer of attachment, in a process of its own.
Run send_like_the_upload(const std::string& attachment) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    Json::Value form(Json::objectValue);
    form["attach_file"] = "big.bin";
    form["filename"] = "big.bin";
    form["my_vy_username"] = Json::Value();
    form["timestamp"] = Json::UInt64(time(nullptr));
    form["token"] = "0123456789abcdef";
    std::string message;
    bool too_big = check_upload_size(form, attachment);
    _exit(!too_big && send_support_form(form, attachment, message) == 0 ? 0 : 1);
  }
  return finish(pid, start);
}

Run spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Run();
  return finish(pid, start);
}

// curl -F of file to the vendor at port, with the options of config (a curl -K file, "" for
// none: the proxy and its sign-in, which stay off the command line).
Run curl_form(const std::string& file, int port, const std::string& config) {
  std::vector<std::string> args = {"/usr/bin/curl", "-sS", "-o", "/dev/null", "-H", "Expect:",
                                   "-F", "file=@" + file, "-F", "filename=big.bin"};
  if (!config.empty()) args.insert(args.end(), {"-K", config});
  args.push_back("https://localhost:" + std::to_string(port) +
                 "/support/obx_supportform/cgi/receive_support.php");
  return spawn(args);
}

Run platform_copy(const std::string& src, const std::string& dst) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(KIVOFileCopy(src.c_str(), dst.c_str(), 0) < 0 ? 1 : 0);
  return finish(pid, start);
}

int make_file(const std::string& path, long long bytes) {
  return spawn({"/bin/dd", "if=/dev/urandom", "of=" + path, "bs=1M",
                "count=" + std::to_string(bytes >> 20), "status=none"}).status;
}

void print(const char* what, const Run& run) {
  printf("  %-34s %8.2f s  peak %7ld KiB  exit %d\n", what, run.seconds, run.peak_kib, run.status);
}

// The module's send and curl -F (with config) of the two files to vendor, side by side.
void compare_sends(const char* title, const std::string& small, const std::string& big,
                   VendorFixture& vendor, const std::string& config) {
  printf("%s (1 GiB, 1 MiB for comparison):\n", title);
  Run module_small = send_like_the_upload(small);
  Run module_big = send_like_the_upload(big);
  vendor.clear_records();
  Run curl_small = curl_form(small, vendor.port(), config);
  Run curl_big = curl_form(big, vendor.port(), config);
  vendor.clear_records();
  print("module, 1 MiB", module_small);
  print("module, 1 GiB (size check + form)", module_big);
  print("curl -F, 1 MiB", curl_small);
  print("curl -F, 1 GiB", curl_big);
  printf("  ratio module / curl (1 GiB): %.2f\n", module_big.seconds / curl_big.seconds);
  printf("  module peak growth 1 MiB -> 1 GiB: %ld KiB\n",
         module_big.peak_kib - module_small.peak_kib);
}

// Both senders through a proxy with Digest sign-in; the proxy's tunnels show they went there.
int compare_through_proxy(const std::string& small, const std::string& big) {
  ProxyFixture proxy(KIVO_VENDOR_BIN);
  if (proxy.start(ProxySignIn::kDigest) != 0 || proxy.write_setting(true) != 0) {
    fprintf(stderr, "the proxy did not start: %s\n", proxy.log().c_str());
    return -1;
  }
  const std::string config = "/tmp/upload-bench-proxy.curlrc";
  std::ofstream(config, std::ios::trunc)
      << "proxy = \"http://" << proxy.name() << "\"\nproxy-digest\nproxy-user = \""
      << ProxyFixture::kUser << ":" << ProxyFixture::kPassword << "\"\n";
  compare_sends("send through the proxy", small, big, proxy.vendor(), config);
  fs::remove(config);
  proxy.remove_setting();
  printf("  tunnels through the proxy: %zu (module: 2 per send, curl: 1)\n",
         proxy.wait_for_tunnels(6).size());
  return 0;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  VendorFixture vendor(KIVO_VENDOR_BIN);
  if (vendor.start() != 0) {
    fprintf(stderr, "vendor did not start\n");
    return 1;
  }
  const std::string dir = "/volume1/upload-bench";
  fs::create_directories(dir);
  const std::string small = dir + "/small.bin", big = dir + "/big.bin";
  if (make_file(small, 1LL << 20) != 0 || make_file(big, 1LL << 30) != 0) {
    fprintf(stderr, "cannot make the test files\n");
    return 1;
  }

  compare_sends("send to the vendor", small, big, vendor, "");
  vendor.stop();
  if (compare_through_proxy(small, big) != 0) return 1;

  printf("copy into a staging folder (1 GiB):\n");
  const std::string staging = dir + "/SupportFormAttachBench";
  fs::create_directories(staging);
  Run copy = platform_copy(big, staging + "/attach_big.bin");
  fs::remove(staging + "/attach_big.bin");
  Run cp = spawn({"/bin/cp", big, staging + "/attach_big.bin"});
  print("KIVOFileCopy", copy);
  print("cp", cp);
  printf("  ratio KIVOFileCopy / cp: %.2f\n", copy.seconds / cp.seconds);
  fs::remove_all(dir);
  return 0;
}
