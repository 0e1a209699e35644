// Service get and set inside a fresh appliance, called directly with requests built here.
#include <sys/stat.h>

#include "appliance/platform/fault.h"
#include "channel/supportform_util.h"
#include "frame/api_table.h"
#include "tests/channel/channel_env.h"

using namespace channel_test;

namespace {

// The two programs that a get asks, first the cloud tool and then the relay. Tests take away their
// execute permission, so both fixture steps below have to give it back.
constexpr char kCloudTool[] = "/usr/kivo/sbin/kivocloudserviceauth";
constexpr char kRelay[] = "/usr/kivo/sbin/kivorelayd";
constexpr char kKey[] = "SNS-KEY-1234";

// Puts back everything the handlers read: the info file, the scheduler's store, the installed
// packages, the cloud settings, both programs and the relay. The handlers run inside the test's
// process, so kivo_fault_set reaches their platform calls, while the fault file reaches the
// programs they start.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    fix_time_zone();
    reset_info();
    run(std::string("rm -rf ") + kSchedSpoolDir + " /var/packages/*");
    write_text("/etc/kivo/faults", "");
    write_text("/etc/kivo/cloud.conf", std::string("sns_identifier_key=\"") + kKey + "\"\n");
    chmod(kCloudTool, 0755);
    chmod(kRelay, 0755);
    set_relay("off");
    clear_system_log();
  }
  void TearDown() override {
    kivo_fault_clear();
    chmod(kCloudTool, 0755);
    chmod(kRelay, 0755);
  }
};

// Runs the handler and checks what holds for every get, however badly the channel queries went: it
// succeeds, with the application list and exactly four fields. The reply is returned as a copy
// because the response ends with this function.
Json::Value service_get() {
  KIVO::APIRequest request(Json::Value(Json::objectValue), "session", "enu");
  KIVO::APIResponse response;
  SupportFormServiceGet(&request, &response);
  EXPECT_TRUE(response.IsAnswered());
  EXPECT_TRUE(response.IsSuccess());
  const Json::Value& reply = response.Data();
  // The application list is there whatever happened to the channel queries.
  EXPECT_TRUE(reply["app_list"].isArray());
  EXPECT_GE(reply["app_list"].size(), 2u);
  EXPECT_EQ(reply["app_list"][0]["id"], "obx");
  EXPECT_EQ(reply.size(), 4u);
  return reply;
}

std::string date_of(time_t seconds) {
  struct tm date = local_of(seconds);
  return std::to_string(date.tm_year + 1900) + "/" + std::to_string(date.tm_mon + 1) + "/" +
         std::to_string(date.tm_mday);
}

TEST_F(Service, GetReportsTheChannelFromTheProgramsAndTheExpiryKey) {
  enum Break { kNone, kNotRunnable, kSilent, kNewline, kKeyUnreadable };
  // The first two expiries are 23:30 UTC on the last day of February, so the date is right only in
  // local time. The third is 2^32 + 16304; cut to 32 bits it would be a moment in 1970 and the
  // channel would be ended. An absent key counts as expired, and a get then ends the channel
  // itself.
  struct Case {
    const char* what;
    bool relay_on;
    const char* expire;     // the stored key, nullptr for none
    const char* program;    // the program that misbehaves
    Break how;
    bool enabled;
    const char* date;       // "--" or the expected date
    const char* key;        // sns_identifier_key
    const char* line;       // pattern of the one main line logged, "" for none
    bool switched_off;      // the channel was switched off on the way
  } kCases[] = {
      {"first of March", true, "1930087800", nullptr, kNone, true, "2031/3/1", kKey, "", false},
      {"after 2038", true, "2214171000", nullptr, kNone, true, "2040/3/1", kKey, "", false},
      {"beyond 32 bits", true, "4294983600", nullptr, kNone, true, "2106/2/7", kKey, "", false},
      {"relay off", false, "1930087800", nullptr, kNone, false, "--", kKey, "", false},
      {"expired", true, "1000", nullptr, kNone, false, "--", kKey, "", true},
      {"key absent", true, nullptr, nullptr, kNone, false, "--", kKey, "", true},
      {"relay prints a line end", true, "1000", "kivorelayd", kNewline, false, "--", kKey, "", false},
      {"cloud tool not runnable", true, "1000", kCloudTool, kNotRunnable, false, "--", "--",
       R"(KLIBCPopen failed\(.+\))", false},
      // The relay is not asked at all: the expired channel stays on.
      {"cloud tool silent", true, "1000", "kivocloudserviceauth", kSilent, false, "--", "--",
       R"(Failed to read relay status \(\))", false},
      {"relay not runnable", true, "1000", kRelay, kNotRunnable, false, "--", kKey,
       R"(KLIBCPopen failed\(.+\))", false},
      {"relay silent", true, "1000", "kivorelayd", kSilent, false, "--", kKey,
       R"(Failed to read relay status \(\))", false},
      {"expiry key unreadable", true, "1000", nullptr, kKeyUnreadable, false, "--", kKey,
       R"(Failed to get support_channel_expire in kivoinfo\.conf)", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The framework calls this once per test, so it is repeated for each row to undo the modes,
    // faults and log lines of the row before.
    SetUp();
    set_relay(c.relay_on ? "on" : "off");
    if (c.expire) reset_info(std::string("support_channel_expire=\"") + c.expire + "\"\n");
    if (c.how == kNotRunnable) chmod(c.program, 0644);
    if (c.how == kSilent || c.how == kNewline)
      write_text("/etc/kivo/faults", std::string("program ") + c.program +
                                         (c.how == kSilent ? " silent\n" : " newline\n"));
    // Without packages the expiry key is the handler's first key-value read.
    if (c.how == kKeyUnreadable) kivo_fault_set("KLIBCFileGetKeyValue", 1, 0);
    std::string expire_before = info_value("support_channel_expire");

    Json::Value reply = service_get();
    // Everything broken for the row is mended before the checks, which need a working relay and
    // readable keys.
    kivo_fault_clear();
    write_text("/etc/kivo/faults", "");
    chmod(kCloudTool, 0755);
    chmod(kRelay, 0755);

    EXPECT_EQ(reply["enable_support_channel"], c.enabled);
    EXPECT_EQ(reply["expiredate"], c.date);
    EXPECT_EQ(reply["sns_identifier_key"], c.key);
    EXPECT_EQ(relay_status(), c.relay_on && !c.switched_off ? "on" : "off");
    // Switched off, the key is there but empty, even in the row where it was absent before.
    // Otherwise it must still hold what was read before the get.
    EXPECT_EQ(info_value("support_channel_expire"), c.switched_off ? "" : expire_before);
    std::vector<std::string> lines = log_lines_matching("main:");
    if (c.line[0] == '\0') {
      // The message is evaluated only when the check fails, and then there is a first line to
      // show.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // The pattern allows any source line number after the module name and is tied to the end of
      // the line, so text added behind the message fails too.
      EXPECT_TRUE(std::regex_search(lines[0], std::regex(std::string("main:[0-9]+ ") + c.line + "$")))
          << lines[0];
    }
  }
}

TEST_F(Service, AnExpiryOfThisVerySecondIsStillOnWithTodaysDate) {
  // The handler reads the clock itself: retry until both fall within one second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Set again on each attempt, because an attempt during which the second ticked may have found
    // the channel expired and switched it off.
    set_relay("on");
    time_t now = time(nullptr);
    reset_info("support_channel_expire=\"" + std::to_string(now) + "\"\n");
    Json::Value reply = service_get();
    // The clock moved on during the get, so the expiry may already have been in the past and the
    // reply proves nothing. With the second unchanged, expiry equals now, which still counts as
    // on.
    if (time(nullptr) != now) continue;
    EXPECT_EQ(reply["enable_support_channel"], true);
    EXPECT_EQ(reply["expiredate"], date_of(now));
    EXPECT_EQ(relay_status(), "on");
    return;
  }
  FAIL() << "the clock never stood still for one second";
}

TEST_F(Service, ALongIdentifierKeyIsCutAtSixtyFourBytes) {
  std::string long_key(100, 'k');
  write_text("/etc/kivo/cloud.conf", "sns_identifier_key=\"" + long_key + "\"\n");
  // The first 64 of the 100 characters come back: a longer key is shortened without an error.
  EXPECT_EQ(service_get()["sns_identifier_key"], long_key.substr(0, 64));
}

TEST_F(Service, SetSwitchesOnOnlyForTrue) {
  // Anything but the boolean true means off, including the text "true" and the number 1, and
  // leaving the field out switches a running channel off.
  struct Case {
    const char* what;
    Json::Value params;
    const char* relay;
  } kCases[] = {
      {"true", Json::Value(true), "on"},
      {"false", Json::Value(false), "off"},
      {"absent", Json::Value(), "off"},
      {"text true", Json::Value("true"), "off"},
      {"number 1", Json::Value(1), "off"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Start from the other state, so that a switch that did not happen shows.
    bool expect_on = std::string(c.relay) == "on";
    if (expect_on) {
      ASSERT_EQ(SUPPORTFORMUtil::turnOffSupportChannel(), 0);
    } else {
      ASSERT_EQ(SUPPORTFORMUtil::turnOnSupportChannel(), 0);
    }
    Json::Value params(Json::objectValue);
    // A null value stands for the row in which the field is missing, so it is left out instead of
    // being sent as null.
    if (!c.params.isNull()) params["enable_support_channel"] = c.params;
    KIVO::APIRequest request(params, "session", "enu");
    KIVO::APIResponse response;
    SupportFormServiceSet(&request, &response);
    EXPECT_TRUE(response.IsSuccess());
    EXPECT_TRUE(response.Data().isNull());
    EXPECT_EQ(relay_status(), c.relay);
    // Switching on fills the expiry key and switching off empties it, so the key must agree with
    // the relay in both directions.
    EXPECT_EQ(info_value("support_channel_expire").empty(), !expect_on);
  }
}

TEST_F(Service, AFailedSwitchAnswers4700) {
  // The relay daemon not run at all, and run but exiting with a failure.
  for (bool relay_ran : {false, true}) {
    // Together with the outer loop this gives four combinations. Both directions and both kinds of
    // failure answer with the same code, so a client cannot tell them apart; the log can.
    for (bool enable : {true, false}) {
      SCOPED_TRACE(std::string(relay_ran ? "relay fails, " : "not run, ") +
                   (enable ? "on" : "off"));
      clear_system_log();
      Json::Value params(Json::objectValue);
      params["enable_support_channel"] = enable;
      KIVO::APIRequest request(params, "session", "enu");
      KIVO::APIResponse response;
      if (relay_ran) {
        write_text("/etc/kivo/faults", "program kivorelayd fail\n");
      } else {
        kivo_fault_set("KLIBCExec", 1, 0);
      }
      SupportFormServiceSet(&request, &response);
      kivo_fault_clear();
      write_text("/etc/kivo/faults", "");
      EXPECT_TRUE(response.IsAnswered());
      EXPECT_FALSE(response.IsSuccess());
      EXPECT_EQ(response.ErrorCode(), 4700);
      EXPECT_TRUE(response.Data().isNull());
      // SetUp leaves no expiry key, and none of the four failed switches may write one, not even
      // the empty value of a switch-off.
      EXPECT_EQ(info_value("support_channel_expire"), "(absent)");
      // The cause is logged by the switch, not again by the handler.
      EXPECT_EQ(log_lines_matching("main:").size(), 0u);
      EXPECT_EQ(log_lines_matching("supportform_util:").size(), 1u);
    }
  }
}

TEST_F(Service, NullArgumentsLeaveTheResponseAlone) {
  KIVO::APIRequest request(Json::Value(Json::objectValue), "session", "enu");
  KIVO::APIResponse response;
  SupportFormServiceSet(nullptr, &response);
  SupportFormServiceSet(&request, nullptr);
  SupportFormServiceGet(nullptr, &response);
  EXPECT_FALSE(response.IsAnswered());
  // One line for each of the three calls, the one without a response included. The response handed
  // to the other two stays unanswered, so a caller cannot count on an error code here.
  EXPECT_EQ(log_lines_matching(module_line("main", "bad parameter")).size(), 3u);
}

}  // namespace
