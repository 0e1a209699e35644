// Helpers of the channel and catalogue tests, which run inside their own appliance.
#pragma once

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance/platform/sched_store.h"
#include "tests/support/appliance_env.h"
#include "tests/support/test_text.h"

namespace channel_test {

inline void run(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }

// Lines of the system log that match pattern, once everything logged so far has arrived
// (the listener writes asynchronously, so a mark is sent and awaited first).
inline std::vector<std::string> log_lines_matching(const std::string& pattern) {
  static int marks = 0;
  std::string mark = "channel-test-mark-" + std::to_string(getpid()) + "-" + std::to_string(++marks);
  syslog(LOG_INFO, "%s", mark.c_str());
  EXPECT_TRUE(wait_for_log(mark)) << "the system log listener lost " << mark;
  std::regex re(pattern);
  std::vector<std::string> lines;
  std::istringstream log(system_log());
  for (std::string line; std::getline(log, line);)
    if (std::regex_search(line, re)) lines.push_back(line);
  return lines;
}

// A module line "SOURCE:LINE TEXT" with exactly that text at the end of the message.
inline std::string module_line(const std::string& source, const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return source + ":[0-9]+ " + std::regex_replace(text, special, R"(\$&)") + "$";
}

// The relay's support mode as the relay daemon reports it.
inline std::string relay_status() {
  FILE* pipe = popen("/usr/kivo/sbin/kivorelayd --support status", "r");
  if (!pipe) return "(not run)";
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, pipe);
  pclose(pipe);
  return std::string(buf, n);
}

inline void set_relay(const char* mode) {
  run(std::string("/usr/kivo/sbin/kivorelayd --support ") + mode);
}

// The value of key in /etc/kivoinfo.conf as stored ("(absent)" when there is no such line).
inline std::string info_value(const std::string& key) {
  std::istringstream conf(read_text("/etc/kivoinfo.conf"));
  for (std::string line; std::getline(conf, line);) {
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return "(absent)";
}

// Replaces /etc/kivoinfo.conf with the appliance's running settings plus extra lines.
inline void reset_info(const std::string& extra = "") {
  write_text("/etc/kivoinfo.conf", "ver=\"5.2.1-2046\"\nlanguage=\"enu\"\n" + extra);
}

// Every stored scheduler task, in list order.
inline std::vector<KivoSchedTaskFields> stored_tasks() {
  std::vector<KivoSchedTaskFields> tasks;
  KIVO_SCHED_TASK* list = nullptr;
  EXPECT_GE(KIVOSchedTaskListGet(&list, nullptr), 0);
  for (KIVO_SCHED_TASK* task = list; task; task = KIVOSchedTaskNext(task)) {
    KivoSchedTaskFields fields;
    kivo_sched_task_fields(task, &fields);
    tasks.push_back(fields);
  }
  KIVOSchedTaskListFree(&list);
  return tasks;
}

// Stores a new task with the given app name and run time; its identifier.
inline int store_task(const std::string& app, int year, int month, int day, int hour, int min) {
  KIVO_SCHED_TASK* task = KIVOSchedTaskAlloc();
  EXPECT_NE(task, nullptr);
  if (!task) return -1;
  int id = -1;
  bool ok = KIVOSchedTaskLoad(-1, task) == 0 && KIVOSchedCTaskSetApp(task, app.c_str()) == 0 &&
            KIVOSchedCTaskSetCommand(task, "/bin/true") == 0 &&
            KIVOSchedCTaskSetStartYear(task, year) == 0 &&
            KIVOSchedCTaskSetStartMonth(task, month) == 0 &&
            KIVOSchedCTaskSetStartDay(task, day) == 0 && KIVOSchedCTaskSetRunHour(task, hour) == 0 &&
            KIVOSchedCTaskSetRunMin(task, min) == 0 && KIVOSchedTaskSave(task) == 0 &&
            KIVOSchedCTaskGetID(&id, task) == 0;
  EXPECT_TRUE(ok) << app;
  KIVOSchedTaskListFree(&task);
  return id;
}

// Seconds since the epoch of a local date and time in the current time zone.
inline time_t local_seconds(int year, int month, int day, int hour, int min, int sec) {
  struct tm when = {};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = min;
  when.tm_sec = sec;
  when.tm_isdst = -1;
  return mktime(&when);
}

inline struct tm local_of(time_t seconds) {
  struct tm when = {};
  localtime_r(&seconds, &when);
  return when;
}

// A time zone an hour east of UTC with summer time, so local and UTC dates differ near midnight.
inline void fix_time_zone() {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
}

}  // namespace channel_test
