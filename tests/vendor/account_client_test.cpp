// KIVOPaymentHTTPSAuth against the vendor's account service, inside an appliance: the client
// reads the appliance's /etc/kivo/platform.conf and trusts only the appliance's trust store.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "appliance/platform/fault.h"
#include "platform/payment.h"
#include "tests/support/silent_server.h"
#include "tests/support/vendor_fixture.h"

namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr char kPlatformSettings[] = "/etc/kivo/platform.conf";
constexpr char kModuleSettings[] = "/etc/kivo/supportform.conf";
constexpr char kUser[] = "alice@example.com";
// Every character that form encoding must escape, and bytes beyond ASCII.
constexpr char kPassword[] = "p&ss=w rd+%\xc3\xa9";
constexpr char kLang[] = "enu";

class AccountClient : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = std::string("/tmp/account-") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    vendor_ = std::make_unique<VendorFixture>(KIVO_VENDOR, work_);
    response_ = std::make_unique<LIBMYVY_KIVO_RESPONSE>();
  }
  void TearDown() override { kivo_fault_clear(); }

  int auth() { return KIVOPaymentHTTPSAuth(kUser, kPassword, kLang, response_.get()); }
  std::string reply() const { return response_->reply; }

  std::string work_;
  std::unique_ptr<VendorFixture> vendor_;
  std::unique_ptr<LIBMYVY_KIVO_RESPONSE> response_;
};

TEST_F(AccountClient, PassesTheServiceReplyThrough) {
  struct Case {
    const char* what;
    std::string body;  // empty with status 0: the default reply
    int status;
    int result;
    int http_status;
    std::string reply;
  } kCases[] = {
      {"accepted by default", "", 0, 0, 200, "{\"result\":{\"code\":\"good\"}}"},
      // The client does not judge the answer; the caller does.
      {"refused account", "{\"result\":{\"code\":\"bad_password\"}}", 0, 0, 200,
       "{\"result\":{\"code\":\"bad_password\"}}"},
      {"error status keeps the body", "denied", 403, -1, 403, "denied"},
      {"empty answer", "", 200, 0, 200, ""},
      {"over-long answer is cut", std::string(20000, 'x'), 200, 0, 200,
       std::string(sizeof response_->reply_buf - 1, 'x')},
  };
  ASSERT_EQ(0, vendor_->start());
  size_t count = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    vendor_->clear_replies();
    if (!c.body.empty() || c.status != 0) vendor_->script_reply("account", c.body, c.status);

    EXPECT_EQ(c.result, auth() < 0 ? -1 : 0);
    EXPECT_EQ(c.http_status, response_->http_status);
    EXPECT_EQ(c.reply, reply());

    std::vector<VendorRecord> records = vendor_->records();
    ASSERT_EQ(++count, records.size());
    EXPECT_EQ("account", records.back().kind);
    EXPECT_EQ((Fields{{"user", kUser}, {"password", kPassword}, {"lang", kLang}}),
              records.back().fields);
  }
}

TEST_F(AccountClient, FailsWithCurlsTextWhenTheServiceIsDown) {
  ASSERT_EQ(0, vendor_->start());
  vendor_->stop();  // platform.conf still names its port
  EXPECT_LT(auth(), 0);
  EXPECT_EQ(0, response_->http_status);
  EXPECT_NE(std::string::npos, reply().find(curl_easy_strerror(CURLE_COULDNT_CONNECT))) << reply();
}

TEST_F(AccountClient, RefusesAServerItCannotVerify) {
  struct Case {
    const char* what;
    bool trusted_ca;
    const char* host;  // how platform.conf names the service
  } kCases[] = {
      {"certificate from an unknown authority", false, "localhost"},
      {"certificate for another host name", true, "vendor.example"},
  };
  // A second name for the loopback address, which the vendor's certificate does not carry.
  std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 vendor.example\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A vendor of its own for each case: keys, port and records are the case's.
    VendorFixture vendor(KIVO_VENDOR, work_ + "/" + (c.trusted_ca ? "trusted" : "stranger"));
    ASSERT_EQ(0, vendor.start(c.trusted_ca));
    std::ofstream(kPlatformSettings)
        << "account_service=\"" << c.host << ":" << vendor.port() << "\"\n";
    EXPECT_LT(auth(), 0);
    EXPECT_EQ(0, response_->http_status);
    EXPECT_NE(std::string::npos, reply().find("certificate")) << reply();
    EXPECT_TRUE(vendor.records().empty());
  }
}

TEST_F(AccountClient, FailsBeforeSendingWhenToldOrNotConfigured) {
  ASSERT_EQ(0, vendor_->start());
  const std::string good = "account_service=\"localhost:" + std::to_string(vendor_->port()) + "\"\n";
  struct Case {
    const char* what;
    bool fault;
    std::string settings;
    const char* reply;
  } kCases[] = {
      {"injected fault", true, good, "KIVOPaymentHTTPSAuth: injected failure"},
      {"no setting", false, "other=\"1\"\n",
       "KIVOPaymentHTTPSAuth: no valid account_service in /etc/kivo/platform.conf"},
      // A setting that would make another URL of the request.
      {"not a host and port", false,
       "account_service=\"localhost:" + std::to_string(vendor_->port()) + "/x?\"\n",
       "KIVOPaymentHTTPSAuth: no valid account_service in /etc/kivo/platform.conf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::ofstream(kPlatformSettings) << c.settings;
    if (c.fault) kivo_fault_set("KIVOPaymentHTTPSAuth", 1, 0);
    EXPECT_LT(auth(), 0);
    EXPECT_EQ(c.reply, reply());
    EXPECT_TRUE(vendor_->records().empty());
  }
  // The fault was for one use only.
  std::ofstream(kPlatformSettings) << good;
  EXPECT_EQ(0, auth()) << reply();
}

}  // namespace

namespace {

// The module's time limits govern the account check too: a silent service costs seconds of the
// settings, not the 30 s overall limit.
TEST_F(AccountClient, SilentServiceEndsAtTheTimeLimits) {
  struct Case {
    const char* what;
    SilentServer::Mode mode;
    const char* reply;  // the start of curl's error text
  } kCases[] = {
      {"silent after TCP", SilentServer::Mode::kTcp, "SSL connection timeout"},
      {"silent after TLS", SilentServer::Mode::kAfterTls, "Operation too slow"},
  };
  ASSERT_EQ(0, vendor_->start());  // for its certificate, which the trust store now holds
  ASSERT_EQ(0, set_key_value(kModuleSettings, "connect_timeout", "1"));
  ASSERT_EQ(0, set_key_value(kModuleSettings, "low_speed_time", "1"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SilentServer server(c.mode, work_ + "/server.pem", work_ + "/server.key");
    int port = server.start();
    ASSERT_GT(port, 0);
    ASSERT_EQ(0, set_key_value(kPlatformSettings, "account_service",
                               "localhost:" + std::to_string(port)));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, auth());
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(0, reply().rfind(c.reply, 0)) << reply();
    EXPECT_LT(waited, std::chrono::seconds(20));
  }
}

}  // namespace
