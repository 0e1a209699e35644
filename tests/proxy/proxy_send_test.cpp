// Support requests and the account check through a real proxy, called as the host calls them,
// inside the test's own appliance. The vendor is reachable only through the proxy (see
// ProxyFixture), so a send that went past it fails; the rows where the setting sends past it
// on purpose show that failure. After every test the proxy's password is nowhere in the
// appliance's state folder: its root, its run folder, the vendor's records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "appliance/platform/fault.h"
#include "appliance/platform/webapi_host.h"
#include "frame/api_table.h"
#include "frame/settings.h"
#include "platform/klibc.h"
#include "supportform/job_record.h"
#include "supportform/json_read.h"
#include "supportform/token.h"
#include "supportform/upload.h"
#include "tests/support/appliance_env.h"
#include "tests/support/proxy_fixture.h"
#include "tests/support/vendor_fixture.h"

namespace {

namespace fs = std::filesystem;

const char kSession[] = "9a0c5e559a0c5e559a0c5e559a0c5e55";
const char kUserFileText[] = "notes of the user, sent through the proxy\n";
const char kTexts[] = "/usr/kivo/kivoman/webman/texts/%s/strings";
// The environment variables libcurl would take a proxy or its exceptions from.
const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                       "ALL_PROXY", "no_proxy", "NO_PROXY"};

KIVO::APIResponse call(KIVOAPIHandler handler, const Json::Value& params) {
  KIVO::APIRequest request(params, kSession, "enu");
  KIVO::APIResponse response;
  handler(&request, &response);
  return response;
}

// Waits (up to 120 s) until the job's record has ended and its notification came.
JobRecord wait_for_end(const std::string& id, size_t notifications) {
  JobRecord record;
  for (int i = 0; i < 2400; ++i) {
    if (read_job_record(id, record) == 0 && record.ended() && notification_lines().size() >= notifications) {
      return record;
    }
    usleep(50000);
  }
  ADD_FAILURE() << "job " << id << " did not end: " << job_record_json(record, true).toStyledString();
  return record;
}

// The page's text key of a section-less support_center text, in a language; "" when missing.
std::string page_text(const char* language, const std::string& key) {
  char path[256];
  snprintf(path, sizeof path, kTexts, language);
  char text[1024] = "";
  return KLIBCFileGetSectionValue(path, "support_center", key.c_str(), text, sizeof text) > 0 ? text : "";
}

class ProxySend : public ::testing::TestWithParam<ProxySignIn> {
 protected:
  void SetUp() override {
    saved_settings_ = read_text(kSettingsFile);
    ASSERT_FALSE(saved_settings_.empty());
    ASSERT_EQ(proxy_.start(GetParam()), 0) << proxy_.log();
    ASSERT_EQ(read_setting(kSettingUploadDir, upload_dir_), 0);
    fs::create_directories(upload_dir_);
    fs::remove_all(kTokenDir);
    fs::remove_all(kJobDir);
    std::ofstream(kNotificationsFile, std::ios::trunc);
    std::ofstream(kFaultsFile, std::ios::trunc);
    clear_system_log();
  }

  void TearDown() override {
    for (const char* name : kProxyVariables) unsetenv(name);
    proxy_.stop();
    proxy_.remove_setting();
    proxy_.remove_password_files();
    if (!saved_settings_.empty()) std::ofstream(kSettingsFile, std::ios::trunc) << saved_settings_;
    const char* state = getenv("APPLIANCE_STATE");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(files_holding({state}, ProxyFixture::kPassword), std::vector<std::string>{})
        << "the proxy's password was kept";
  }

  // A form as the page fills it in, with a fresh token.
  Json::Value form(const std::string& subject) {
    std::string constant;
    EXPECT_EQ(load_token_constant(constant), 0);
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    EXPECT_EQ(generate_token(kSession, static_cast<int64_t>(now), constant), 0);
    Json::Value params(Json::objectValue);
    params["timestamp"] = Json::UInt64(now);
    params["subject"] = subject;
    params["description"] = "Through the office's proxy.";
    params["obx_user"] = "admin";
    return params;
  }

  // Sends in the background, with the logs and/or the user's file; the job's id.
  std::string upload(bool logs, bool file, const std::string& subject = "Through the proxy") {
    Json::Value params = form(subject);
    if (file) {
      const std::string stored = upload_dir_ + "/upload-" + std::to_string(++uploads_);
      std::ofstream(stored, std::ios::trunc | std::ios::binary) << kUserFileText;
      params["attach_file"] = "notes.txt";
      params["attach_file_tmp"] = stored;
    }
    if (logs) params["attach_log"] = "t";
    KIVO::APIResponse response = call(SupportFormUpload, params);
    EXPECT_TRUE(response.IsSuccess());
    EXPECT_EQ(response.Data()["attach"], true);
    return json_string(response.Data(), "job");
  }

  std::vector<VendorRecord> records() { return proxy_.vendor().records(); }

  ProxyFixture proxy_{KIVO_VENDOR_BIN};
  std::string upload_dir_;
  std::string saved_settings_;
  int uploads_ = 0;
};

// Both schemes carry a send with logs, one with a file and one without attachment that checks
// the online account first; every transfer is a tunnel of the proxy, and the vendor gets each.
// The environment's proxy variables would send everything past the proxy, and play no part.
TEST_P(ProxySend, LogsAFileAndTheAccountCheckGoThroughIt) {
  ASSERT_EQ(proxy_.write_setting(true), 0);
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  setenv("https_proxy", "http://127.0.0.1:9", 1);

  const std::string with_logs = upload(true, false, "With logs");
  JobRecord logs_record = wait_for_end(with_logs, 1);
  EXPECT_EQ(logs_record.stage, kStageSent) << logs_record.reason.words;
  EXPECT_EQ(logs_record.proxy, proxy_.name());
  EXPECT_EQ(job_record_json(logs_record, true)["proxy"], proxy_.name());

  const std::string with_file = upload(false, true, "With a file");
  JobRecord file_record = wait_for_end(with_file, 2);
  EXPECT_EQ(file_record.stage, kStageSent) << file_record.reason.words;
  EXPECT_EQ(file_record.proxy, proxy_.name());

  Json::Value plain = form("Without attachment");
  plain["my_vy_username"] = "alice@example.com";
  plain["my_vy_password"] = "account-password";
  plain["lang"] = "enu";
  KIVO::APIResponse answer = call(SupportFormUpload, plain);
  EXPECT_TRUE(answer.IsSuccess()) << system_log();

  std::vector<std::string> kinds;
  for (const VendorRecord& record : records()) kinds.push_back(record.kind + " " + record.field("subject"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"size_check With logs", "form With logs",
                                             "size_check With a file", "form With a file",
                                             "account ", "form Without attachment"}));
  const std::vector<VendorRecord> got = records();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_TRUE(got[1].has_file);
  EXPECT_EQ(got[1].file_filename, "debug.dat");
  EXPECT_TRUE(got[3].has_file);
  EXPECT_EQ(read_text(got[3].dir + "/file.bin"), kUserFileText);
  const std::vector<std::string> tunnels = proxy_.wait_for_tunnels(6);
  EXPECT_EQ(tunnels.size(), 6u) << testing::PrintToString(proxy_.access_lines());
  // The proxy knows who signed in.
  for (const std::string& line : tunnels) {
    EXPECT_NE(line.find(ProxyFixture::kUser), std::string::npos) << line;
  }
}

// Each way the proxy can stand in the way, and each way the setting sends past it: the job's
// reason, whether it went through the proxy, the lines, and the page's words in both languages.
TEST_P(ProxySend, EachRowHasItsReasonAndItsPageText) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* code;
    bool through;            // the record names the proxy
    bool tunnel;             // the proxy let a CONNECT through
    long http_status;        // the proxy's answer in the detail; 0: none
    const char* line;        // a part of a line of the system log
  } kCases[] = {
      {"proxy down",
       [&] {
         proxy_.write_setting(true);
         proxy_.stop_proxy();
       },
       "proxy_unreachable", true, false, 0, "Couldn't connect to server"},
      {"wrong password", [&] { proxy_.write_setting(true, "not-the-password"); }, "proxy_auth",
       true, false, 407, "CONNECT tunnel failed, response 407"},
      {"a target the proxy refuses",
       [&] {
         proxy_.write_setting(true);
         set_key_value(kSettingsFile, kSettingSupportServer, "localhost:1");
       },
       "proxy_refused", true, false, 403, "CONNECT tunnel failed, response 403"},
      // The tunnel is the proxy's, the TLS inside it the vendor's: a certificate the appliance
      // does not trust is refused through the proxy as it is without one.
      {"a vendor not trusted behind the proxy",
       [&] {
         proxy_.start(GetParam(), false);
         proxy_.write_setting(true);
       },
       "vendor_down", true, true, 0, "SSL peer certificate or SSH remote key was not OK"},
      // Past the proxy, the vendor's address refuses: the send went direct.
      {"on the direct list",
       [&] { proxy_.write_setting(true, ProxyFixture::kPassword, "example.org, localhost"); },
       "vendor_down", false, false, 0, "curl_easy_perform() failed: Couldn't connect to server"},
      // With the proxy off, the environment would lead to the proxy with its password; it is
      // not followed.
      {"proxy off",
       [&] {
         proxy_.write_setting(false);
         const std::string through = std::string("http://") + ProxyFixture::kUser + ":" +
                                     ProxyFixture::kPassword + "@" + proxy_.name();
         setenv("https_proxy", through.c_str(), 1);
         setenv("HTTPS_PROXY", through.c_str(), 1);
       },
       "vendor_down", false, false, 0, "curl_easy_perform() failed: Couldn't connect to server"},
  };
  size_t notifications = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(proxy_.start(GetParam()), 0) << proxy_.log();
    std::ofstream(kSettingsFile, std::ios::trunc) << saved_settings_;
    ASSERT_EQ(set_key_value(kSettingsFile, kSettingSupportServer,
                            "localhost:" + std::to_string(proxy_.vendor().port())), 0);
    clear_system_log();
    c.arrange();
    const std::string id = upload(false, true);
    JobRecord record = wait_for_end(id, ++notifications);
    for (const char* name : kProxyVariables) unsetenv(name);

    EXPECT_EQ(record.stage, kStageFailed);
    EXPECT_EQ(record.reason.code, c.code) << record.reason.words;
    EXPECT_EQ(record.reason.step, "sending");
    EXPECT_EQ(record.proxy, c.through ? proxy_.name() : "");
    EXPECT_EQ(proxy_.wait_for_tunnels(c.tunnel ? 1 : 0).empty(), !c.tunnel)
        << testing::PrintToString(proxy_.access_lines());
    EXPECT_TRUE(records().empty()) << "the vendor got " << records().size() << " requests";
    EXPECT_TRUE(wait_for_log(c.line)) << system_log();
    EXPECT_EQ(system_log().find("through the proxy") != std::string::npos, c.through) << system_log();
    const std::string page_key = std::string("reason_") + c.code;
    EXPECT_NE(page_text("enu", page_key), "");
    EXPECT_NE(page_text("ger", page_key), "");
    if (record.reason.code.rfind("proxy_", 0) == 0) {
      EXPECT_EQ(record.reason.detail["proxy"], proxy_.name());
      EXPECT_NE(record.reason.words.find("The proxy " + proxy_.name()), std::string::npos)
          << record.reason.words;
      EXPECT_TRUE(wait_for_log("through the proxy " + proxy_.name() + ": ")) << system_log();
      if (c.http_status != 0) {
        EXPECT_EQ(record.reason.detail["http_status"].asInt64(), c.http_status);
      } else {
        EXPECT_FALSE(record.reason.detail.isMember("http_status"));
      }
      // The page's next step for every proxy reason.
      EXPECT_NE(page_text("enu", "next_proxy").find("Check the proxy settings"), std::string::npos);
      EXPECT_NE(page_text("ger", "next_proxy").find("Prüfen Sie die Proxy-Einstellungen"),
                std::string::npos);
    }
    JobRecord removed = record;
    remove_job(removed);
  }
  EXPECT_NE(page_text("enu", "job_through_proxy"), "");
  EXPECT_NE(page_text("ger", "job_through_proxy"), "");
}

// The account check through a proxy that is down: error 4701, and the line names the proxy.
TEST_P(ProxySend, AnAccountCheckThroughAProxyThatIsDown) {
  ASSERT_EQ(proxy_.write_setting(true), 0);
  proxy_.stop_proxy();
  Json::Value plain = form("Account check");
  plain["my_vy_username"] = "alice@example.com";
  plain["my_vy_password"] = "account-password";
  plain["lang"] = "enu";
  KIVO::APIResponse answer = call(SupportFormUpload, plain);
  EXPECT_FALSE(answer.IsSuccess());
  EXPECT_EQ(answer.ErrorCode(), kErrorAccountCall);
  EXPECT_TRUE(wait_for_log("main:")) << system_log();
  EXPECT_TRUE(wait_for_log("through the proxy " + proxy_.name() + ": Failed to connect")) << system_log();
  EXPECT_TRUE(records().empty());
}

INSTANTIATE_TEST_SUITE_P(SignIn, ProxySend, ::testing::Values(ProxySignIn::kBasic, ProxySignIn::kDigest),
                         [](const ::testing::TestParamInfo<ProxySignIn>& info) {
                           return info.param == ProxySignIn::kBasic ? "Basic" : "Digest";
                         });

}  // namespace
