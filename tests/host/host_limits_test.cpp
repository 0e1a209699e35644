// The host stays responsive: headers that trickle in are cut off, and long requests past their
// number of places are refused at once while short ones are still served. Against a whole
// running appliance (outside the sandbox).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <json/json.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/appliance_env.h"
#include "tests/support/appliance_suite.h"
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

class HostLimits : public ApplianceSuite {
 protected:
  // The long requests' test opens 65 connections at once from one address: its own limit of
  // connections without a session is raised out of the way (its test has an appliance of its
  // own).
  static void SetUpTestSuite() {
    std::string dir = test_state_dir("host_limits_test");
    if (system(("'" + std::string(APPLIANCE_COMMAND) + "' new '" + dir + "'").c_str()) == 0) {
      std::ofstream(dir + "/root/etc/kivo/webapi-host.conf") << "connections_per_address=\"256\"\n";
    }
    start_appliance("host_limits_test", false);
  }

  static std::string download_path() {
    return HttpClient::query(kEntry, {{"api", "KIVO.Core.SupportForm.Log"},
                                      {"version", "1"},
                                      {"method", "download"}});
  }

};

TEST_F(HostLimits, HeadersThatTrickleInAreCutOffAfterTenSeconds) {
  std::atomic<bool> stop{false};
  auto start = Clock::now();
  // A byte every half second: no single read waits long, only the whole is too slow.
  EXPECT_TRUE(trickle_until_cut(url_port(app_->url()), 500, stop));
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(waited, 9.0);
  EXPECT_LT(waited, 25.0) << "civetweb's default of 30 s, not the host's own 10 s";
}

// A sign-in's POST without a session, its headers at once and then its body.
std::string anonymous_post(size_t length) {
  return "POST /webapi/entry.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\napi=KIVO.API.Auth&version=1&method=login&passwd=";
}

TEST_F(HostLimits, ABodyWithoutSessionHasTenSecondsInAllFromItsConnection) {
  struct Case {
    const char* note;
    int interval_ms;  // between the body's bytes; 0: none after the first piece
  } kCases[] = {{"a byte every half second", 500}, {"a body shorter than its length", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    auto start = Clock::now();
    if (c.interval_ms > 0) {
      std::atomic<bool> stop{false};
      EXPECT_TRUE(trickle_until_cut(url_port(app_->url()), c.interval_ms, stop,
                                    anonymous_post(60 * 1024), "127.0.0.10"));
    } else {
      int fd = connect_from("127.0.0.10", url_port(app_->url()));
      ASSERT_GE(fd, 0);
      std::string request = anonymous_post(60 * 1024);
      ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
      EXPECT_TRUE(wait_for_close(fd, 30000));
      close(fd);
    }
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(waited, 9.5);
    EXPECT_LT(waited, 15.0) << "a whole deadline, not one for each read";
  }
}

// An appliance of the default limits.
TEST(HostConnectionLimit, AnAddressHoldsItsLimitOfConnectionsWithoutSession) {
  std::string dir = test_state_dir("host_connection_limit_test");
  RunningAppliance app(dir);
  ASSERT_TRUE(app.ok()) << app.error();
  const std::string base = base_url(app);
  const int port = url_port(app.url());
  std::vector<int> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(connect_from("127.0.0.11", port));
    ASSERT_GE(held.back(), 0);
  }
  // The 33rd is closed at once; the held ones stay open.
  int one_more = connect_from("127.0.0.11", port);
  ASSERT_GE(one_more, 0);
  EXPECT_TRUE(wait_for_close(one_more, 5000));
  close(one_more);
  EXPECT_FALSE(wait_for_close(held.front(), 200));
  // Other addresses are served meanwhile, and a session does not count against its address.
  HttpClient elsewhere(base);
  EXPECT_EQ(elsewhere.get("/").status, 200);
  for (int fd : held) close(fd);
  // Once they are gone, the address is served again.
  HttpClient again(base);
  again.set_source_address("127.0.0.11");
  long status = 0;
  for (int i = 0; i < 100 && (status = again.get("/").status) != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
}

// An appliance whose uploads must keep up 1 MiB/s after 2 s.
TEST(HostUploadRate, ASignedInUploadBelowTheRateEndsWith408AndLeavesNothing) {
  std::string dir = test_state_dir("host_upload_rate_test");
  ASSERT_EQ(system(("'" + std::string(APPLIANCE_COMMAND) + "' new '" + dir + "'").c_str()), 0);
  std::ofstream(dir + "/root/etc/kivo/webapi-host.conf")
      << "upload_grace_seconds=\"2\"\nupload_min_rate=\"1048576\"\n";
  RunningAppliance app(dir, false);
  ASSERT_TRUE(app.ok()) << app.error();
  HttpClient client(base_url(app));
  HttpResponse signed_in = client.sign_in("admin", admin_password(dir));
  ASSERT_FALSE(client.token().empty()) << signed_in.body;
  const std::string uploads = app.root_path("/var/tmp/webapi-upload");

  std::string head =
      "--b\r\nContent-Disposition: form-data; name=\"api\"\r\n\r\nKIVO.Core.SupportForm.Form\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"attach_file\"; filename=\"a.bin\"\r\n\r\n";
  std::string request = "POST /webapi/entry.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: id=" +
                        session_id_of(signed_in) + "\r\nX-Kivo-Token: " + client.token() +
                        "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                        std::to_string(64 << 20) + "\r\n\r\n" + head;
  int fd = connect_from("", url_port(app.url()));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // 40 KiB a second, until the host answers.
  auto start = Clock::now();
  std::string answer;
  const std::string piece(4096, 'a');
  while (Clock::now() - start < std::chrono::seconds(30)) {
    pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (!answer.empty()) continue;
    if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
  }
  close(fd);
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("\"code\":408"), std::string::npos) << answer;
  EXPECT_GE(waited, 2.0);
  EXPECT_LT(waited, 12.0);
  size_t left = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(uploads, error)) left += !entry.path().empty();
  EXPECT_EQ(left, 0u) << "what it stored is gone";
}

TEST_F(HostLimits, ALongRequestPastItsPlacesIsRefusedAndShortOnesAreServed) {
  const std::string settings = app_->root_path("/etc/kivo/supportform.conf");
  // Each download waits for its collector until the limit (3 s) stops it.
  ASSERT_EQ(set_key_value(settings, "collector_timeout", "3"), 0);
  std::ofstream(app_->root_path("/etc/kivo/faults")) << "program kivomsg_collector2 slow 3606\n";
  const std::string work_dir = app_->root_path("/volume1/@tmp");

  // One session for them all: an account holds fewer sessions than there are places.
  HttpClient signed_in(base());
  HttpResponse sign_in = signed_in.sign_in("admin", admin_password(app_->state_dir()));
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
      statuses[i] = clients[i]->get(download_path(), app_->state_dir() + "/long-" +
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
  std::ofstream(app_->root_path("/etc/kivo/faults"), std::ios::trunc);
  EXPECT_EQ(clients[kLongPlaces]->get(download_path()).status, 200);
  ASSERT_EQ(set_key_value(settings, "collector_timeout", "300"), 0);
}

}  // namespace
