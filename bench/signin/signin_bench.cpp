// Requests without a session against their yardstick, the same host's signed-in Form get: the
// median time of a signed-in Form get before and after N cookie-less calls (ratio), the token
// files those calls left (must be none), the host's memory growth, and the time of a sign-in
// with a right and with a wrong password (a wrong one must not answer faster).
//
//   signin_bench [N]     (default 20000)
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"
#include "tests/support/process_info.h"

namespace {

constexpr int kSamples = 201;
const HttpFields kFormGet = {
    {"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "get"}};

size_t count_entries(const std::string& dir) {
  size_t count = 0;
  if (DIR* handle = opendir(dir.c_str())) {
    while (dirent* entry = readdir(handle)) count += entry->d_name[0] != '.';
    closedir(handle);
  }
  return count;
}

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <typename Call>
double median_of(int count, Call call) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    call();
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return median_ms(samples);
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  RunningAppliance app(test_state_dir("signin_bench"));
  if (!app.ok()) {
    fprintf(stderr, "signin_bench: %s\n", app.error().c_str());
    return 1;
  }
  std::string base = app.url().substr(0, app.url().size() - 1);
  std::string tokens = app.root_path("/tmp/supp_token");
  HttpClient admin(base);
  if (!app.sign_in(admin)) {
    fprintf(stderr, "signin_bench: cannot sign in\n");
    return 1;
  }
  auto form_get = [&] { admin.post_form("/webapi/entry.cgi", kFormGet); };
  double before = median_of(kSamples, form_get);
  size_t tokens_before = count_entries(tokens);
  pid_t host = find_host(app.state_dir());
  long rss_before = status_kib(host, "VmRSS");

  HttpClient anonymous(base);
  int refused = 0;
  for (int i = 0; i < requests; ++i) {
    HttpResponse reply = anonymous.post_form("/webapi/entry.cgi", kFormGet);
    refused += reply.body.find("\"code\":119") != std::string::npos;
  }
  size_t tokens_after = count_entries(tokens);
  long rss_after = status_kib(host, "VmRSS");
  double after = median_of(kSamples, form_get);

  std::string password = admin_password(app.state_dir());
  HttpClient signer(base);
  double right = median_of(21, [&] { signer.sign_in("admin", password); });
  double wrong = median_of(4, [&] { signer.sign_in("admin", password + "x"); });
  double unknown = median_of(4, [&] { signer.sign_in("nosuchuser", password); });

  printf("cookie-less calls: %d, answered 119: %d\n", requests, refused);
  printf("token files: %zu before, %zu after (new: %zd)\n", tokens_before, tokens_after,
         static_cast<ssize_t>(tokens_after - tokens_before));
  printf("signed-in Form get median: %.3f ms before, %.3f ms after, ratio %.2f\n", before, after,
         after / before);
  printf("host RSS: %ld KiB before, %ld KiB after (+%ld KiB)\n", rss_before, rss_after,
         rss_after - rss_before);
  printf("sign-in median: right %.2f ms, wrong %.2f ms (ratio %.2f), unknown account %.2f ms "
         "(ratio %.2f)\n",
         right, wrong, wrong / right, unknown, unknown / right);
  return tokens_after == tokens_before && refused == requests ? 0 : 1;
}
