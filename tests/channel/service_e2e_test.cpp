// The support channel over HTTP against a running appliance: switch it on, read it back with
// the scheduler's task in place, switch it off; and the scheduler ending it at its time.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/appliance_env.h"
#include "tests/support/appliance_suite.h"
#include "tests/support/hostile_files.h"
#include "tests/support/http_client.h"
#include "tests/support/process_info.h"
#include "tests/support/vendor_fixture.h"

namespace {

// Posts one Service request and returns the reply's data, or null when the reply has none, which
// is what the tests expect of "set". params is a copy, so the fields put in front don't reach the
// caller.
Json::Value call(HttpClient& client, const char* method, HttpFields params) {
  params.insert(params.begin(), {{"api", "KIVO.Core.SupportForm.Service"}, {"version", "1"},
                                 {"method", method}});
  HttpResponse response = client.post_form("/webapi/entry.cgi", params);
  EXPECT_EQ(response.status, 200) << response.error;
  Json::Value reply;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(response.body, reply)) << response.body;
  // isObject() comes first because jsoncpp can't look up a key in a value such as an array or a
  // string.
  EXPECT_TRUE(reply.isObject() && reply["success"] == true) << response.body;
  return reply.isObject() ? reply["data"] : Json::Value();
}

// What the appliance's scheduler command lists.
std::string scheduled_tasks(const RunningAppliance& appliance) {
  // The command runs inside the appliance, through its exec command, so it lists the appliance's
  // store and not the one of the machine running the test.
  std::string command = std::string(APPLIANCE_COMMAND) + " exec '" + appliance.state_dir() +
                        "' -- " + KIVOSCHED_LIST;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "(not run)";
  std::string out;
  char buf[4096];
  // The output may be longer than the buffer, so it is read in pieces until fread returns 0; only
  // then does pclose give the command's exit status.
  for (size_t n; (n = fread(buf, 1, sizeof(buf), pipe)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

// Uses local time, with the zero padding of strftime's %m and %d, to match the scheduler's
// listing.
std::string format_local(time_t seconds, const char* format) {
  struct tm when = {};
  localtime_r(&seconds, &when);
  char text[64] = {};
  strftime(text, sizeof(text), format, &when);
  return text;
}

// The channel's date has no zero padding, so 1 March 2031 is 2031/3/1; strftime's %m and %d would
// give 2031/03/01.
std::string date_of(time_t seconds) {
  struct tm when = {};
  localtime_r(&seconds, &when);
  return std::to_string(when.tm_year + 1900) + "/" + std::to_string(when.tm_mon + 1) + "/" +
         std::to_string(when.tm_mday);
}

TEST(ServiceOverHttp, OnShowsTheDateAndTheExpiryTaskAndOffClearsBoth) {
  RunningAppliance appliance(test_state_dir("service_e2e_test"));
  ASSERT_TRUE(appliance.ok()) << appliance.error();
  HttpClient client(base_url(appliance));
  ASSERT_TRUE(appliance.sign_in(client));

  // The appliance takes its own time somewhere between before and after. Both ends are kept
  // because midnight or a minute's end may fall between them, and either result is then right.
  time_t before = time(nullptr);
  EXPECT_TRUE(call(client, "set", {{"enable_support_channel", "true"}}).isNull());
  time_t after = time(nullptr);
  // 14 days of 86400 seconds each.
  const time_t kFourteenDays = 1209600;

  Json::Value on = call(client, "get", {});
  EXPECT_EQ(on["enable_support_channel"], true);
  std::string date = on["expiredate"].asString();
  EXPECT_TRUE(date == date_of(before + kFourteenDays) || date == date_of(after + kFourteenDays))
      << date;
  EXPECT_TRUE(on["app_list"].isArray());
  EXPECT_EQ(on["app_list"][0]["id"], "obx");

  std::string tasks = scheduled_tasks(appliance);
  EXPECT_NE(tasks.find("app=\"KIVO.TUK.SupportChannel.Expire\" "
                       "command=\"/usr/kivo/bin/kivosupportchannelchecker\""),
            std::string::npos)
      << tasks;
  // The task is set two minutes after the expiry, so the channel has already expired when the
  // checker runs. The listing shows whole minutes: an expiry at 10:00:30 gives run=10:02.
  time_t run_before = before + kFourteenDays + 120;
  time_t run_after = after + kFourteenDays + 120;
  const char* kRunFormat = "start=%Y-%m-%d run=%H:%M";
  EXPECT_TRUE(tasks.find(format_local(run_before, kRunFormat)) != std::string::npos ||
              tasks.find(format_local(run_after, kRunFormat)) != std::string::npos)
      << tasks;

  EXPECT_TRUE(call(client, "set", {{"enable_support_channel", "false"}}).isNull());
  Json::Value off = call(client, "get", {});
  EXPECT_EQ(off["enable_support_channel"], false);
  EXPECT_EQ(off["expiredate"], "--");
  // Switching off removes the task as well; an empty listing shows that nothing else was left in
  // the store.
  EXPECT_EQ(scheduled_tasks(appliance), "");
}

// Polls until done() holds; false after a generous limit.
bool wait_until(const std::function<bool()>& done) {
  // The steady clock isn't moved by changes to the system time, so the limit stays 30 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Returns the value from the first line that starts with key=", without its quotes. For a="b" the
// line has 5 characters and the key 1, so the value starts at 3 and is 5 - 1 - 3 = 1 long. A key
// stored with an empty value gives "", which differs from "(absent)".
std::string key_of(const std::string& file, const std::string& key) {
  std::istringstream lines(read_text(file));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=\"", 0) == 0 && line.size() > key.size() + 2) {
      return line.substr(key.size() + 2, line.size() - key.size() - 3);
    }
  }
  return "(absent)";
}

// The channel is switched on for a few seconds; the scheduler's test clock then passes the
// task's time, and the scheduler's run of the expiry checker (not a Service get) ends it. A
// malformed task file, a FIFO, a link to /dev/zero, a folder and a 2 GiB sparse file beside the
// expiry task stop nothing: each is named once in the log.
TEST(ServiceOverHttp, TheSchedulerEndsTheChannelAtItsTime) {
  RunningAppliance appliance(test_state_dir("service_e2e_expiry"));
  ASSERT_TRUE(appliance.ok()) << appliance.error();
  std::string info = appliance.root_path("/etc/kivoinfo.conf");
  // Set before the channel is switched on, so that the expiry comes seconds later instead of after
  // 14 days.
  ASSERT_EQ(set_key_value(info, "support_channel_interval", "2"), 0);
  HttpClient client(base_url(appliance));
  ASSERT_TRUE(appliance.sign_in(client));

  EXPECT_TRUE(call(client, "set", {{"enable_support_channel", "true"}}).isNull());
  std::string relay = appliance.root_path("/var/lib/kivorelayd/support");
  EXPECT_EQ(read_text(relay), "on\n");
  std::string expire = key_of(info, "support_channel_expire");
  ASSERT_FALSE(expire.empty());
  EXPECT_NE(scheduled_tasks(appliance), "");
  // The path as the appliance sees it, which is how its log names the file; root_path turns it
  // into the outside path for writing.
  const std::string bad = "/var/spool/kivosched/900.task";
  std::ofstream(appliance.root_path(bad)) << "id=\"900\"\nno equals sign\n";
  // And a file of each special kind, which neither the host's listing nor the scheduler waits
  // on or reads whole.
  const std::vector<PlantedFile> planted = plant_each_hostile(appliance.root_path(""), [](size_t i) {
    // Numbering from 907 gives each planted file a name of its own, clear of 900.task.
    return "/var/spool/kivosched/" + std::to_string(907 + i) + ".task";
  });
  // With nothing planted, the loop over these files further down would check nothing and still
  // pass.
  ASSERT_FALSE(planted.empty());
  // Measures how much the host process's peak memory grows during the get, while returns_in_time
  // watches that the get doesn't hang. Reading the 2 GiB file or /dev/zero whole would show in the
  // first, waiting on the FIFO in the second.
  const long growth = peak_growth_kib(find_host(appliance.state_dir()), [&] {
    returns_in_time("Service get", [&] { EXPECT_EQ(call(client, "get", {})["enable_support_channel"], true); });
  });
  EXPECT_GE(growth, 0);
  EXPECT_LT(growth, kHostileGrowthLimitKib);

  // The checker ends only a channel whose expiry has passed on the real clock.
  time_t expiry = static_cast<time_t>(std::stoll(expire));
  // The offset set next moves only the scheduler's clock. Were the task run before the real
  // expiry, the checker would leave the channel on.
  ASSERT_TRUE(wait_until([&] { return time(nullptr) > expiry; }));
  {
    std::string clock = appliance.root_path("/etc/kivo/scheduler.conf");
    // The stream is a temporary, closed and flushed at the end of this statement, so the rename
    // puts a complete file in place and the scheduler can't read half of one. 300 seconds is
    // enough because the task is due 120 seconds after the expiry, which has just passed.
    std::ofstream(clock + ".new") << "clock_offset=\"300\"\n";
    ASSERT_EQ(rename((clock + ".new").c_str(), clock.c_str()), 0);
  }
  std::string messages = appliance.root_path("/var/log/messages");
  const std::string kRun = "(KIVO.TUK.SupportChannel.Expire) ran at ";
  const std::string kEnd = ": /usr/kivo/bin/kivosupportchannelchecker: exit status 0";
  ASSERT_TRUE(wait_until([&] {
    // One copy of the log serves both searches, and the exit status is looked for only after the
    // task's own line, so an earlier line can't stand in for it.
    std::string log = read_text(messages);
    size_t at = log.find(kRun);
    return at != std::string::npos && log.find(kEnd, at) != std::string::npos;
  })) << read_text(messages);

  // Checked before any further Service get, so it must be the scheduler's run that switched the
  // relay off.
  EXPECT_EQ(read_text(relay), "off\n");
  {
    const std::string line = "kivoschedd: skipped the stored task file " + bad +
                             ": line 2 is not key=\"value\"";
    std::string log = read_text(messages);
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    // Searching again from one character past the first match finds any second one, so the file
    // was logged once although the scheduler went on looking at the store.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  }
  for (const PlantedFile& file : planted) {
    SCOPED_TRACE(file.hostile.name);
    EXPECT_EQ(lines_with(read_text(messages), {"kivoschedd: skipped the stored task file " + file.path +
                                                     ": cannot read it: " +
                                                     hostile_reason(file.hostile.kind, 64 * 1024)}),
              1)
        << read_text(messages);
    remove_hostile(appliance.root_path(file.path));
  }
  // Ending the channel leaves the key in place with an empty value; a removed line would give
  // "(absent)".
  EXPECT_EQ(key_of(info, "support_channel_expire"), "");
  // The malformed 900.task is still in the folder, so this also shows that the listing leaves it
  // out and still exits with 0.
  EXPECT_EQ(scheduled_tasks(appliance), "");
  Json::Value off = call(client, "get", {});
  EXPECT_EQ(off["enable_support_channel"], false);
  EXPECT_EQ(off["expiredate"], "--");
}

}  // namespace
