// A host killed with SIGKILL in the middle of a download leaves its staging folder; the host
// started again removes it before it answers the next download. Outside the sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"

namespace {

namespace fs = std::filesystem;

// The first staging folder in dir, "" when there is none.
std::string staging_folder(const std::string& dir) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (entry.path().filename().string().rfind("SupportFormAttach", 0) == 0) return entry.path();
  }
  return "";
}

HttpResponse download(const RunningAppliance& appliance, const std::string& file) {
  std::string base = appliance.url().substr(0, appliance.url().size() - 1);
  HttpClient client(base);
  EXPECT_TRUE(appliance.sign_in(client));
  return client.get(HttpClient::query("/webapi/entry.cgi", {{"api", "KIVO.Core.SupportForm.Log"},
                                                            {"version", "1"},
                                                            {"method", "download"}}),
                    file);
}

TEST(HostCrash, StagingOfAKilledHostIsGoneBeforeTheNextDownloadAnswers) {
  const std::string state = test_state_dir("host_crash_test");
  auto first = std::make_unique<RunningAppliance>(state);
  ASSERT_TRUE(first->ok()) << first->error();
  const std::string work_dir = first->root_path("/volume1/@tmp");
  // The system log collector keeps writing, so the download is still gathering when the host
  // dies.
  std::ofstream(first->root_path("/etc/kivo/faults")) << "program kivomsg_collector2 trickle 3605\n";

  HttpResponse cut;
  std::thread client([&] { cut = download(*first, state + "/cut.dat"); });
  std::string staging;
  for (int i = 0; i < 400 && staging.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    staging = staging_folder(work_dir);
    if (!staging.empty() && !fs::exists(staging + "/trickle.log")) staging.clear();
  }
  ASSERT_FALSE(staging.empty()) << "the download never began gathering";
  // The folder's name carries the host's pid.
  const std::string name = fs::path(staging).filename();
  pid_t host = static_cast<pid_t>(std::stol(name.substr(strlen("SupportFormAttach"))));
  ASSERT_EQ(kill(host, SIGKILL), 0);
  client.join();
  EXPECT_NE(cut.status, 200) << "a download whose host died cannot have completed";
  // The appliance stops its vendor once its host is gone; a stop asked for meanwhile would
  // interrupt that.
  EXPECT_TRUE(first->wait_for_end(60000));
  first.reset();

  // The collector the dead host started ends with it, with all it started: here the child
  // that keeps writing into the staging folder.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::vector<std::string> left = processes_with(name);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = processes_with(name);
  }
  EXPECT_EQ(left, std::vector<std::string>());
  ASSERT_TRUE(fs::exists(staging + "/trickle.log"));
  std::ofstream(state + "/root/etc/kivo/faults", std::ios::trunc);

  RunningAppliance second(state, false);
  ASSERT_TRUE(second.ok()) << second.error();
  // The folder's owner is told by its pid. On a busy machine (pid_max is often 32768) another
  // process may have taken the dead host's pid by now, and then the sweep rightly keeps the
  // folder: only a pid that stays free around the sweep shows whether the sweep works.
  const bool pid_free_before = kill(host, 0) != 0 && errno == ESRCH;
  HttpResponse next = download(second, state + "/next.dat");
  const bool pid_free_after = kill(host, 0) != 0 && errno == ESRCH;
  EXPECT_EQ(next.status, 200) << next.error;
  EXPECT_EQ(next.header("content-disposition"), "attachment; filename=debug.dat");
  if (pid_free_before && pid_free_after) {
    EXPECT_FALSE(fs::exists(staging)) << staging;
  } else {
    std::cout << "the dead host's pid " << host << " was taken by another process; the sweep's "
              << "removal is not judged in this run\n";
  }
  EXPECT_EQ(processes_with(name), std::vector<std::string>());
}

}  // namespace
