// Form get inside a fresh appliance: the reply, the token file, the purge and every failure row.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "appliance/platform/fault.h"
#include "frame/api_table.h"
#include "frame/settings.h"
#include "supportform/token.h"
#include "tests/support/appliance_env.h"
#include "tests/support/test_text.h"

namespace {

// Calls the Form get handler directly, without HTTP, and compares its reply with the files and log
// lines it leaves behind. Each test prepares the flash, default or settings file, the token
// directory or a platform fault, then makes the call through call_form_get. This session id goes
// into both the request and the recomputed token, which is how a test finds the token file by
// name. The paths are the fixed system ones, so the fixture saves and restores the three
// configuration files around each test.
const char kSession[] = "0123456789abcdef0123456789abcdef";

// Waits until the system log holds a line matching pattern (the listener writes asynchronously).
bool wait_for_log_match(const std::string& pattern) {
  std::regex re(pattern);
  // Up to 100 looks 50 ms apart, so a missing line fails after about 5 s and a present one returns
  // at once.
  for (int i = 0; i < 100; ++i) {
    if (std::regex_search(system_log(), re)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Passes an empty parameter object, so the outcome depends only on the session and the state of
// the system.
KIVO::APIResponse call_form_get(const std::string& session = kSession) {
  KIVO::APIRequest request(Json::Value(Json::objectValue), session, "enu");
  KIVO::APIResponse response;
  SupportFormGetParameter(&request, &response);
  return response;
}

std::string token_constant() {
  std::string constant;
  // Reads the constant with the module's own loader, so tokens computed here follow the settings
  // file as it stands at that moment.
  EXPECT_EQ(load_token_constant(constant), 0);
  return constant;
}

// Gives each test an empty token directory and an empty log, and puts the configuration files back
// afterwards. The saved texts live in the fixture, so SetUp must run before a test changes a file.
class FormGet : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_flash_ = read_text("/etc/kivo/flash.conf");
    saved_def_ = read_text("/etc/kivodef.conf");
    saved_settings_ = read_text(kSettingsFile);
    system("rm -rf /tmp/supp_token");
    clear_system_log();
  }
  void TearDown() override {
    // Ends an injected platform failure, which would otherwise outlive the row or test that set
    // it.
    kivo_fault_clear();
    write_text("/etc/kivo/flash.conf", saved_flash_);
    write_text("/etc/kivodef.conf", saved_def_);
    write_text(kSettingsFile, saved_settings_);
  }
  std::string saved_flash_, saved_def_, saved_settings_;
};

TEST_F(FormGet, AnswersTheFactsAndRecordsTheTokenOfSessionAndTime) {
  write_text("/etc/kivo/flash.conf", "serial=\"KS420SERIAL\"\ncustom_serial=\"\"\n");
  // The two clock readings bracket the call, so the timestamp in the reply can be checked without
  // knowing the exact second.
  time_t before = time(nullptr);
  KIVO::APIResponse response = call_form_get();
  time_t after = time(nullptr);

  ASSERT_TRUE(response.IsSuccess());
  const Json::Value& data = response.Data();
  // jsoncpp returns member names in sorted order, so one comparison covers both missing and
  // surplus members.
  EXPECT_EQ(data.getMemberNames(), (std::vector<std::string>{"model", "sn", "timestamp", "version"}));
  EXPECT_EQ(data["sn"], "KS420SERIAL");  // an empty custom serial falls back
  EXPECT_TRUE(data["model"].isString());
  EXPECT_FALSE(data["model"].asString().empty());
  EXPECT_TRUE(data["version"].isString());
  ASSERT_TRUE(data["timestamp"].isIntegral());
  int64_t stamp = data["timestamp"].asInt64();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  // Built from the timestamp in the reply: the file is found only if the handler recorded the same
  // second that it answered.
  std::string token = compute_token(kSession, static_cast<uint64_t>(stamp), token_constant());
  struct stat status;
  ASSERT_EQ(stat(("/tmp/supp_token/" + token).c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_size, 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  // The token itself never leaves the device.
  Json::FastWriter writer;
  EXPECT_EQ(writer.write(data).find(token), std::string::npos);
}

TEST_F(FormGet, CustomSerialNumberWins) {
  write_text("/etc/kivo/flash.conf", "serial=\"KS420SERIAL\"\ncustom_serial=\"MY-OWN-SN\"\n");
  KIVO::APIResponse response = call_form_get();
  ASSERT_TRUE(response.IsSuccess());
  EXPECT_EQ(response.Data()["sn"], "MY-OWN-SN");
}

TEST_F(FormGet, PurgeDeletesFilesOlderThanADayOrInTheFuture) {
  ASSERT_EQ(system("mkdir -p /tmp/supp_token"), 0);
  // A second boundary between dating the files and the purge would shift every age by one;
  // such a run is repeated.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // All ages count from this one reading. If the purge ran a second later, aged-86400 would be
    // 86401 s old and be deleted, while future-1 would be 0 s old and be kept.
    time_t now = time(nullptr);
    struct Entry {
      const char* name;
      time_t mtime;
      bool kept;
    } const kEntries[] = {
        {"aged-86400", now - 86400, true},
        {"aged-86401", now - 86401, false},
        {"future-1", now + 1, false},
        {".hidden-old", now - 200000, true},  // dot files do not match the pattern
    };
    for (const Entry& e : kEntries) {
      std::string path = std::string("/tmp/supp_token/") + e.name;
      write_text(path, "");
      // The time is set after the write, since writing would renew it. Zero nanoseconds put each
      // file exactly on a whole second.
      struct timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    KIVO::APIResponse response = call_form_get();
    ASSERT_TRUE(response.IsSuccess());
    // Still the same second after the call means the purge also ran in it, so the ages are exact.
    // Otherwise the next attempt writes and dates all four files anew.
    if (time(nullptr) != now) continue;
    for (const Entry& e : kEntries) {
      SCOPED_TRACE(e.name);
      EXPECT_EQ(access((std::string("/tmp/supp_token/") + e.name).c_str(), F_OK) == 0, e.kept);
    }
    return;
  }
  GTEST_SKIP() << "the clock kept crossing second boundaries";
}

TEST_F(FormGet, FailureRowsAnswer4700WithTheirLogLines) {
  struct Case {
    const char* name;
    const char* flash;       // flash.conf content, null: unchanged
    const char* defaults;    // kivodef.conf content, null: unchanged
    const char* fault;       // platform call made to fail, null: none
    const char* first_line;  // expected log text before the closing line
    const char* last_line;
  } const kCases[] = {
      {"no serial", "custom_serial=\"\"\n", nullptr, nullptr,
       "Failed to get serial number from flash\\.", "fail to GetParameter"},
      {"no model", nullptr, "upnpmodelname=\"\"\n", nullptr, "getting GetModelName info error\\.",
       "fail to GetParameter"},
      {"token directory", nullptr, nullptr, "KIVOFSMkdirP", "fail to KIVOFSMkdirP /tmp/supp_token",
       "fail to generate_token"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row starts afresh: TearDown undoes the previous row's files and fault, and SetUp
    // empties the log so that an earlier row's lines cannot satisfy this one's pattern. On the
    // first row this only writes back what was just saved.
    TearDown();
    SetUp();
    if (c.flash) write_text("/etc/kivo/flash.conf", c.flash);
    if (c.defaults) write_text("/etc/kivodef.conf", c.defaults);
    if (c.fault) kivo_fault_set(c.fault, 1, 0);
    KIVO::APIResponse response = call_form_get();
    EXPECT_TRUE(response.IsAnswered());
    EXPECT_FALSE(response.IsSuccess());
    EXPECT_EQ(response.ErrorCode(), 4700);
    EXPECT_TRUE(response.Data().isNull());
    // In this pattern a dot does not match a newline, so the middle group skips whole lines: the
    // cause must come before the closing line, with any number of other lines between them.
    EXPECT_TRUE(wait_for_log_match(std::string("main:[0-9]+ ") + c.first_line + "\n(.*\n)*.*main:[0-9]+ " +
                                   c.last_line))
        << system_log();
  }
}

TEST_F(FormGet, TokenFileThatCannotBeCreatedIsLoggedWithItsPath) {
  // A directory in the token file's place makes the open fail; the request may take the next
  // second, so the next few seconds' token paths are all taken.
  ASSERT_EQ(system("mkdir -p /tmp/supp_token"), 0);
  time_t now = time(nullptr);
  // Covers now, now + 1 and now + 2. SetUp removed the old directory, so each mkdir finds its name
  // free.
  for (time_t t = now; t < now + 3; ++t) {
    std::string path = token_file_path(compute_token(kSession, static_cast<uint64_t>(t), token_constant()));
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  KIVO::APIResponse response = call_form_get();
  EXPECT_EQ(response.ErrorCode(), 4700);
  EXPECT_TRUE(wait_for_log_match(
      "main:[0-9]+ fail to open token file \\[/tmp/supp_token/[0-9a-f]{16}\\]\n(.*\n)*.*main:[0-9]+ fail to generate_token"))
      << system_log();
}

TEST_F(FormGet, MissingOrMalformedTokenConstantFails) {
  // Lengths 0, 5 and 17 against the required 16: empty, too short and one character too long.
  for (const char* constant : {"", "short", "0123456789abcdefX"}) {
    SCOPED_TRACE(constant);
    write_text(kSettingsFile, std::string("token_constant=\"") + constant + "\"\n");
    KIVO::APIResponse response = call_form_get();
    EXPECT_EQ(response.ErrorCode(), 4700);
  }
  EXPECT_TRUE(wait_for_log_match("main:[0-9]+ setting token_constant")) << system_log();
  // Refused before any token file is written.
  EXPECT_EQ(system("test -z \"$(ls -A /tmp/supp_token 2>/dev/null)\""), 0);
}

}  // namespace
