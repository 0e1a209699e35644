// Switching the support channel inside a fresh appliance: the relay, the expiry key and the
// scheduler's expiry task, with the partial outcomes and their exact log lines.
#include <cinttypes>
#include <cstdlib>

#include "appliance/platform/fault.h"
#include "channel/supportform_util.h"
#include "tests/channel/channel_env.h"

using namespace channel_test;

namespace {

// The same path serves as the command expected in the stored task and as the program the last test
// runs, so the checker exercised here is the one the task names.
constexpr char kChecker[] = "/usr/kivo/bin/kivosupportchannelchecker";

// The tests work on state that outlives a test: the info file, the scheduler's store, the relay,
// the fault file and the system log. SetUp puts all of them back, and tests that loop over cases
// reset by hand whatever one row would pass on to the next.
class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    fix_time_zone();
    reset_info();
    run(std::string("rm -rf ") + kSchedSpoolDir);
    set_relay("off");
    write_text("/etc/kivo/faults", "");
    clear_system_log();
  }
  // A fault armed with kivo_fault_set stays in this process, so it is dropped here too in case a
  // test ended before its own clear.
  void TearDown() override { kivo_fault_clear(); }
};

// Compares the stored name itself instead of calling is_expire_task, so a mistake in that filter
// cannot hide in these checks. The order of stored_tasks() is kept.
std::vector<KivoSchedTaskFields> expiry_tasks() {
  std::vector<KivoSchedTaskFields> tasks;
  for (const KivoSchedTaskFields& task : stored_tasks())
    if (task.app == kExpireTaskApp) tasks.push_back(task);
  return tasks;
}

// An empty or missing key has no leading digits and reads as 0. The 64-bit result keeps expiries
// after 2038 and beyond 32 unsigned bits whole.
uint64_t stored_expiry() { return strtoull(info_value("support_channel_expire").c_str(), nullptr, 10); }

// The task's fields are those of a run at expiry + 120 s, local time.
void expect_task_runs_after(const KivoSchedTaskFields& task, uint64_t expiry) {
  // The task holds no seconds, so the run falls on the start of its minute: expiry 10:20:05 gives
  // 10:22:05 and runs at 10:22. Even an expiry at 10:20:59 leaves 61 seconds, so the checker finds
  // the expiry already passed.
  struct tm run = local_of(static_cast<time_t>(expiry + 120));
  EXPECT_EQ(task.once, 1);
  EXPECT_EQ(task.state, 1);
  EXPECT_EQ(task.listable, 0);
  EXPECT_EQ(task.owner, 0);
  // struct tm counts years from 1900 and months from 0, while the task stores calendar values:
  // March 2031 is 131 and 2 there, 2031 and 3 here.
  EXPECT_EQ(task.start_year, run.tm_year + 1900);
  EXPECT_EQ(task.start_month, run.tm_mon + 1);
  EXPECT_EQ(task.start_day, run.tm_mday);
  EXPECT_EQ(task.run_hour, run.tm_hour);
  EXPECT_EQ(task.run_min, run.tm_min);
  // Spelled out instead of using kExpireTaskApp, so that a changed constant fails here. Tasks
  // already stored under the old name would no longer be recognised.
  EXPECT_EQ(task.app, "KIVO.TUK.SupportChannel.Expire");
  EXPECT_EQ(task.command, kChecker);
}

// The interval is read by its prefix: 0x3c is 3 * 16 + 12 = 60, and 010 is octal, so 8 and not 10.
// Without the key it is 1209600 seconds, which is 14 days of 86400.
TEST_F(Channel, IntervalComesFromTheKeyWithItsBasePrefix) {
  struct Case {
    const char* line;  // the key's line in /etc/kivoinfo.conf, "" for none
    uint64_t interval;
  } kCases[] = {
      {"", 1209600},
      {"support_channel_interval=\"0x3c\"\n", 60},
      {"support_channel_interval=\"010\"\n", 8},
      {"support_channel_interval=\"soon\"\n", 0},  // not a number: expires at once
      {"support_channel_interval=\"1209600\"\n", 1209600},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    reset_info(c.line);
    // The switch reads the clock at some moment between these two readings, so its expiry must lie
    // from before + interval to after + interval. An exact comparison would fail whenever a second
    // ticks.
    uint64_t before = static_cast<uint64_t>(time(nullptr));
    ASSERT_EQ(SUPPORTFORMUtil::turnOnSupportChannel(), 0);
    uint64_t after = static_cast<uint64_t>(time(nullptr));
    uint64_t expiry = stored_expiry();
    EXPECT_GE(expiry, before + c.interval);
    EXPECT_LE(expiry, after + c.interval);
    EXPECT_EQ(relay_status(), "on");
    std::vector<KivoSchedTaskFields> tasks = expiry_tasks();
    // The store is not emptied between the rows, so from the second row on this also shows that
    // switching on reuses the task already there.
    ASSERT_EQ(tasks.size(), 1u);
    expect_task_runs_after(tasks[0], expiry);
  }
}

TEST_F(Channel, SwitchingOnAgainMovesTheOneExpiryTaskToTheLaterExpiry) {
  // The two intervals lie almost a day apart, so a task that kept the first date would not match
  // the expiry stored by the second switch.
  reset_info("support_channel_interval=\"60\"\n");
  ASSERT_EQ(SUPPORTFORMUtil::turnOnSupportChannel(), 0);
  reset_info("support_channel_interval=\"86400\"\n");
  ASSERT_EQ(SUPPORTFORMUtil::turnOnSupportChannel(), 0);
  std::vector<KivoSchedTaskFields> tasks = expiry_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  expect_task_runs_after(tasks[0], stored_expiry());
}

TEST_F(Channel, OnlyTheExactAppNameMarksAnExpiryTask) {
  // The names differ from the real one at its end, longer and shorter, so a comparison of prefixes
  // in either direction would let one of them through.
  struct Case {
    const char* app;
    int expiry_task;
  } kCases[] = {
      {"KIVO.TUK.SupportChannel.Expire", 1},
      {"KIVO.TUK.SupportChannel.Expire2", 0},
      {"KIVO.TUK.SupportChannel.Expire.old", 0},
      {"KIVO.TUK.SupportChannel.Expir", 0},
      {"", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.app);
    KIVO_SCHED_TASK* task = KIVOSchedTaskAlloc();
    ASSERT_NE(task, nullptr);
    // The store is empty here, so -1 names no stored task: loading it readies the allocated task
    // for the setters. Nothing is saved, as the filter needs just the task in memory.
    ASSERT_EQ(KIVOSchedTaskLoad(-1, task), 0);
    ASSERT_EQ(KIVOSchedCTaskSetApp(task, c.app), 0);
    EXPECT_EQ(is_expire_task(task), c.expiry_task);
    KIVOSchedTaskListFree(&task);
  }
}

TEST_F(Channel, WithTwoExpiryTasksOnUpdatesTheFirstAndOffRemovesBoth) {
  // Listings come in identifier order, so the first one stored is the one that switching on must
  // update. The lookalike between the two shares the name's beginning and has to survive the
  // removal.
  int first = store_task(kExpireTaskApp, 2030, 1, 1, 1, 1);
  int other = store_task("KIVO.TUK.SupportChannel.Expire.old", 2030, 1, 1, 1, 1);
  int second = store_task(kExpireTaskApp, 2030, 2, 2, 2, 2);

  ASSERT_EQ(SUPPORTFORMUtil::turnOnSupportChannel(), 0);
  std::vector<KivoSchedTaskFields> tasks = expiry_tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id, first);
  expect_task_runs_after(tasks[0], stored_expiry());
  EXPECT_EQ(tasks[1].id, second);
  // Month 2 and minute 2 are the values stored above: the second task was left alone, not moved to
  // the new expiry as well.
  EXPECT_EQ(tasks[1].start_month, 2);
  EXPECT_EQ(tasks[1].run_min, 2);

  ASSERT_EQ(SUPPORTFORMUtil::turnOffSupportChannel(), 0);
  EXPECT_EQ(relay_status(), "off");
  EXPECT_EQ(info_value("support_channel_expire"), "");
  // Unfiltered this time, because expiry_tasks() would not show the lookalike that has to remain.
  tasks = stored_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, other);
}

TEST_F(Channel, OffWithoutExpiryTaskSucceedsAndLogsNothing) {
  // The channel is on with an expiry but has no task, as after someone removed the task by hand.
  // Having nothing to remove counts as success and is not worth a log line.
  set_relay("on");
  reset_info("support_channel_expire=\"1893456000\"\n");
  EXPECT_EQ(SUPPORTFORMUtil::turnOffSupportChannel(), 0);
  EXPECT_EQ(relay_status(), "off");
  EXPECT_EQ(info_value("support_channel_expire"), "");
  EXPECT_TRUE(stored_tasks().empty());
  EXPECT_TRUE(log_lines_matching("supportform_util:").empty());
}

// Expiry times whose checker run falls on another day, month or year, and times after 2038,
// which a 32-bit cut of the expiry would move to 1901.
TEST_F(Channel, TaskRunsTwoMinutesAfterTheExpiryInLocalTime) {
  // The first row traced: 23:59:30 on 31 December plus 120 seconds is 00:01:30 on 1 January, so
  // day, month and year all move on and the run is at 00:01. In 2040, a leap year, 29 February
  // 23:58:30 leads to 1 March 00:00.
  struct Case {
    int year, month, day, hour, min, sec;  // local expiry
    int run_year, run_month, run_day, run_hour, run_min;
  } kCases[] = {
      {2030, 12, 31, 23, 59, 30, 2031, 1, 1, 0, 1},
      {2031, 2, 28, 23, 59, 30, 2031, 3, 1, 0, 1},
      {2031, 4, 30, 23, 59, 30, 2031, 5, 1, 0, 1},
      {2031, 7, 14, 10, 20, 5, 2031, 7, 14, 10, 22},
      {2040, 2, 29, 23, 58, 30, 2040, 3, 1, 0, 0},
      {2106, 2, 7, 12, 0, 0, 2106, 2, 7, 12, 2},  // beyond 32 unsigned bits too
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day));
    // The switch takes an interval, not a moment, so the wanted expiry is turned into the seconds
    // left until then. Any new row needs seconds well below 59, or one tick could push the run
    // into the next minute.
    time_t expiry = local_seconds(c.year, c.month, c.day, c.hour, c.min, c.sec);
    // The switch reads the clock again; a second that ticks meanwhile stays in the minute.
    reset_info("support_channel_interval=\"" + std::to_string(expiry - time(nullptr)) + "\"\n");
    ASSERT_EQ(SUPPORTFORMUtil::turnOnSupportChannel(), 0);
    uint64_t stored = stored_expiry();
    EXPECT_GE(stored, static_cast<uint64_t>(expiry));
    EXPECT_LE(stored, static_cast<uint64_t>(expiry) + 1);
    std::vector<KivoSchedTaskFields> tasks = expiry_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].start_year, c.run_year);
    EXPECT_EQ(tasks[0].start_month, c.run_month);
    EXPECT_EQ(tasks[0].start_day, c.run_day);
    EXPECT_EQ(tasks[0].run_hour, c.run_hour);
    EXPECT_EQ(tasks[0].run_min, c.run_min);
  }
}

// A platform call fails on its given use; the outcome, the state left behind and the one
// log line that names the cause.
TEST_F(Channel, FailuresGiveTheirResultStateAndLogLine) {
  // The rows show the order of work: relay, then key, then tasks. A failure at the relay or the
  // key gives -1 and stops there, without undoing what came before. A failure at the tasks is
  // logged, but the result stays 0 because the channel itself has been switched.
  struct Case {
    bool switch_on;  // else switch-off, from an on channel with two expiry tasks
    const char* call;
    int nth;
    int result;
    const char* line;
    const char* relay;       // relay afterwards
    bool key_switched;       // the expiry key was written
    size_t tasks;            // expiry tasks afterwards
  } kCases[] = {
      {true, "KLIBCExec", 1, -1, "fail to start support channel", "off", false, 0},
      {true, "KLIBCINFOSetKeyValue", 1, -1, "fail to KLIBCINFOSetKeyValue", "on", false, 0},
      {true, "KIVOSchedTaskListGet", 1, 0, "KIVOSchedTaskListGet failed. ", "on", true, 0},
      {true, "KIVOSchedTaskAlloc", 1, 0, "KIVOSchedTaskAlloc failed. ", "on", true, 0},
      {true, "KIVOSchedTaskLoad", 1, 0, "KIVOSchedTaskAlloc failed. ", "on", true, 0},
      {true, "KIVOSchedCTaskSetOnce", 1, 0, "failed to set expire task. ", "on", true, 0},
      {true, "KIVOSchedCTaskSetRunMin", 1, 0, "failed to set expire task. ", "on", true, 0},
      {true, "KIVOSchedCTaskSetCommand", 1, 0, "failed to set expire task. ", "on", true, 0},
      {true, "KIVOSchedTaskSave", 1, 0, "failed to set expire task. ", "on", true, 0},
      {false, "KLIBCExec", 1, -1, "fail to stop support channel", "on", false, 2},
      {false, "KLIBCINFOSetKeyValue", 1, -1, "fail to KLIBCINFOSetKeyValue", "off", false, 2},
      {false, "KIVOSchedTaskListGet", 1, 0, "KIVOSchedTaskListGet failed. ", "off", true, 2},
      {false, "KIVOSchedCTaskGetID", 1, 0, "failed to remove expire task. ", "off", true, 2},
      // The first task goes; the failure on the second stops the removal.
      {false, "KIVOSchedTaskRemove", 2, 0, "failed to remove expire task. ", "off", true, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.switch_on ? "on, " : "off, ") + c.call + " " + std::to_string(c.nth));
    // Every row needs its own store: tasks left by an earlier row would spoil the counts and could
    // turn a create into an update.
    run(std::string("rm -rf ") + kSchedSpoolDir);
    const std::string old_key = "1893456000";
    reset_info("support_channel_expire=\"" + old_key + "\"\n");
    if (!c.switch_on) {
      set_relay("on");
      store_task(kExpireTaskApp, 2030, 1, 1, 1, 1);
      store_task(kExpireTaskApp, 2030, 1, 1, 1, 1);
    } else {
      set_relay("off");
    }
    clear_system_log();

    // Armed after the preparation, so that calls made while setting up the row cannot use up the
    // count meant for the switch.
    kivo_fault_set(c.call, c.nth, 0);
    int result = c.switch_on ? SUPPORTFORMUtil::turnOnSupportChannel()
                             : SUPPORTFORMUtil::turnOffSupportChannel();
    // Cleared before the checks, whose helpers look at the same relay, key and store.
    kivo_fault_clear();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(relay_status(), c.relay);
    // A completed switch-on writes a new expiry and a completed switch-off writes an empty value.
    // Both differ from the old key, so one comparison serves both directions.
    EXPECT_EQ(info_value("support_channel_expire") != old_key, c.key_switched);
    EXPECT_EQ(expiry_tasks().size(), c.tasks);
    // The first count asks for the expected line, the second that it is the module's sole line:
    // one failure must not be reported twice on its way up.
    EXPECT_EQ(log_lines_matching(module_line("supportform_util", c.line)).size(), 1u);
    EXPECT_EQ(log_lines_matching("supportform_util:").size(), 1u);
  }
}

// The relay daemon runs but fails (its "fail" mode exits 1 and changes nothing): the switch
// is refused, and neither the expiry key nor the tasks pretend it happened.
TEST_F(Channel, AFailingRelayDaemonLeavesKeyAndTasksAsTheyWere) {
  struct Case {
    bool switch_on;
    const char* line;
    const char* relay;
    size_t tasks;
  } kCases[] = {
      {true, "fail to start support channel", "off", 0},
      {false, "fail to stop support channel", "on", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.switch_on ? "on" : "off");
    run(std::string("rm -rf ") + kSchedSpoolDir);
    const std::string old_key = "1893456000";
    reset_info("support_channel_expire=\"" + old_key + "\"\n");
    // The relay starts in the very state expected afterwards, since a refused switch may change
    // nothing. The task count works the same way: none before a refused switch-on, two before a
    // refused switch-off.
    set_relay(c.relay);
    for (size_t i = 0; i < c.tasks; ++i) store_task(kExpireTaskApp, 2030, 1, 1, 1, 1);
    // Here the program really starts and exits with 1, so the switch has to look at the exit
    // status. The KLIBCExec fault in the test above covers the call itself failing.
    write_text("/etc/kivo/faults", "program kivorelayd fail\n");
    clear_system_log();

    int result = c.switch_on ? SUPPORTFORMUtil::turnOnSupportChannel()
                             : SUPPORTFORMUtil::turnOffSupportChannel();
    write_text("/etc/kivo/faults", "");

    EXPECT_EQ(result, -1);
    EXPECT_EQ(relay_status(), c.relay);
    EXPECT_EQ(info_value("support_channel_expire"), old_key);
    EXPECT_EQ(expiry_tasks().size(), c.tasks);
    EXPECT_EQ(log_lines_matching(module_line("supportform_util", c.line)).size(), 1u);
    EXPECT_EQ(log_lines_matching("supportform_util:").size(), 1u);
  }
}

TEST_F(Channel, ExpiryCheckerSwitchesOffOnlyAnExpiredChannel) {
  // Second 1 of 1970 has long passed. An empty key means no expiry, so the channel stays on. The
  // last value exceeds the largest 64-bit number, 18446744073709551615, and must count as far
  // ahead, not wrap round to something already expired.
  struct Case {
    const char* expire;
    bool switched_off;
  } kCases[] = {
      {"1", true},
      {"", false},
      {"99999999999999999999", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expire);
    set_relay("on");
    // The second key stands after the one being rewritten, to show that the checker leaves the
    // rest of the file as it was.
    reset_info(std::string("support_channel_expire=\"") + c.expire + "\"\nlast=\"kept\"\n");
    run(kChecker);
    EXPECT_EQ(relay_status(), c.switched_off ? "off" : "on");
    // Switching off empties the key and does not delete its line: info_value() would give
    // "(absent)" for a key that is not there.
    EXPECT_EQ(info_value("support_channel_expire"), c.switched_off ? "" : c.expire);
    EXPECT_EQ(info_value("last"), "kept");
  }
}

}  // namespace
