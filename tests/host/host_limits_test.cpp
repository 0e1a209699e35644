// The host stays responsive: headers that trickle in are cut off, and long requests past their
// number of places are refused at once while short ones are still served. Against a whole
// running appliance (outside the sandbox).
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"
#include "tests/support/trickle.h"
#include "tests/support/vendor_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kEntry[] = "/webapi/entry.cgi";
// The host's places for long requests (downloads, uploads).
constexpr int kLongPlaces = 64;

Json::Value reply_of(const HttpResponse& response) {
  Json::Value reply;
  Json::Reader().parse(response.body, reply);
  return reply;
}

class HostLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    appliance_ = new RunningAppliance(test_state_dir("host_limits_test"));
  }
  static void TearDownTestSuite() {
    delete appliance_;
    appliance_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(appliance_->ok()) << appliance_->error(); }

  static std::string base() {
    return appliance_->url().substr(0, appliance_->url().size() - 1);
  }
  static std::string download_path() {
    return HttpClient::query(kEntry, {{"api", "KIVO.Core.SupportForm.Log"},
                                      {"version", "1"},
                                      {"method", "download"}});
  }

  static RunningAppliance* appliance_;
};

RunningAppliance* HostLimits::appliance_ = nullptr;

TEST_F(HostLimits, HeadersThatTrickleInAreCutOffAfterTenSeconds) {
  std::atomic<bool> stop{false};
  auto start = Clock::now();
  // A byte every half second: no single read waits long, only the whole is too slow.
  EXPECT_TRUE(trickle_until_cut(url_port(appliance_->url()), 500, stop));
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(waited, 9.0);
  EXPECT_LT(waited, 25.0) << "civetweb's default of 30 s, not the host's own 10 s";
}

TEST_F(HostLimits, ALongRequestPastItsPlacesIsRefusedAndShortOnesAreServed) {
  const std::string settings = appliance_->root_path("/etc/kivo/supportform.conf");
  // Each download waits for its collector until the limit (3 s) stops it.
  ASSERT_EQ(set_key_value(settings, "collector_timeout", "3"), 0);
  std::ofstream(appliance_->root_path("/etc/kivo/faults")) << "program kivomsg_collector2 slow 3606\n";
  const std::string work_dir = appliance_->root_path("/volume1/@tmp");

  // One session for them all: an account holds fewer sessions than there are places.
  HttpClient signed_in(base());
  HttpResponse sign_in = signed_in.sign_in("admin", admin_password(appliance_->state_dir()));
  ASSERT_FALSE(session_id_of(sign_in).empty()) << sign_in.body;
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i <= kLongPlaces; ++i) {
    clients.push_back(std::make_unique<HttpClient>(base()));
    clients.back()->add_header("Cookie: id=" + session_id_of(sign_in));
    clients.back()->set_token(signed_in.token());
  }
  std::vector<long> statuses(kLongPlaces);
  std::vector<std::thread> downloads;
  for (int i = 0; i < kLongPlaces; ++i) {
    downloads.emplace_back([&, i] {
      statuses[i] = clients[i]->get(download_path(), appliance_->state_dir() + "/long-" +
                                                         std::to_string(i) + ".dat").status;
    });
  }
  // All of them are gathering once each has its staging folder.
  size_t gathering = 0;
  for (int i = 0; i < 400 && gathering < kLongPlaces; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gathering = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(work_dir, error)) {
      gathering += entry.path().filename().string().rfind("SupportFormAttach", 0) == 0;
    }
  }
  EXPECT_EQ(gathering, static_cast<size_t>(kLongPlaces));

  HttpResponse refused = clients[kLongPlaces]->get(download_path());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(reply_of(refused)["error"]["code"], 106) << refused.body;
  HttpResponse form = clients[kLongPlaces]->post_form(
      kEntry, {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "get"}});
  EXPECT_EQ(reply_of(form)["success"], true) << form.body;
  EXPECT_EQ(clients[kLongPlaces]->get("/").status, 200);

  for (std::thread& download : downloads) download.join();
  for (long status : statuses) EXPECT_EQ(status, 200);
  // The places are given back: the next download is served.
  std::ofstream(appliance_->root_path("/etc/kivo/faults"), std::ios::trunc);
  EXPECT_EQ(clients[kLongPlaces]->get(download_path()).status, 200);
  ASSERT_EQ(set_key_value(settings, "collector_timeout", "300"), 0);
}

}  // namespace
