#include "appliance/scheduler/schedule.h"

#include <sstream>

namespace {

// The local time of date (year, month 1-12, day) at hour:minute; days out of range roll over.
time_t local_time(int year, int month, int day, int hour, int minute) {
  struct tm when = {};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_isdst = -1;
  return mktime(&when);
}

// The run time of the task on the day after (days > 0) or before (days < 0) the local date of t.
time_t run_time_on_day_of(const KivoSchedTaskFields& task, time_t t, int days) {
  struct tm date = {};
  localtime_r(&t, &date);
  return local_time(date.tm_year + 1900, date.tm_mon + 1, date.tm_mday + days, task.run_hour,
                    task.run_min);
}

// The latest daily run time of a repeating task up to now; kNeverRan before its first.
time_t latest_repeat_run(const KivoSchedTaskFields& task, time_t now) {
  time_t first = first_run_time(task);
  if (now < first) return kNeverRan;
  time_t today = run_time_on_day_of(task, now, 0);
  time_t latest = today <= now ? today : run_time_on_day_of(task, now, -1);
  return latest < first ? first : latest;
}

}  // namespace

time_t first_run_time(const KivoSchedTaskFields& task) {
  return local_time(task.start_year, task.start_month, task.start_day, task.run_hour,
                    task.run_min);
}

bool task_due(const KivoSchedTaskFields& task, time_t now, time_t last_run) {
  if (task.state != 1) return false;
  if (task.once) return now >= first_run_time(task);
  time_t latest = latest_repeat_run(task, now);
  return latest != kNeverRan && (last_run == kNeverRan || latest > last_run);
}

time_t next_due_time(const KivoSchedTaskFields& task, time_t now) {
  if (task.state != 1) return kNeverRan;
  time_t first = first_run_time(task);
  if (first > now) return first;
  if (task.once) return kNeverRan;
  time_t today = run_time_on_day_of(task, now, 0);
  return today > now ? today : run_time_on_day_of(task, now, 1);
}

std::vector<std::string> command_words(const std::string& command) {
  std::vector<std::string> words;
  size_t at = 0;
  for (;;) {
    at = command.find_first_not_of(" \t", at);
    if (at == std::string::npos) return words;
    size_t end = command.find_first_of(" \t", at);
    words.push_back(command.substr(at, end == std::string::npos ? end : end - at));
    if (end == std::string::npos) return words;
    at = end;
  }
}

LastRuns parse_last_runs(const std::string& text) {
  LastRuns runs;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    int id = 0;
    long long seconds = 0;
    // A line that is not two numbers is dropped: the task then counts as not run yet.
    if (fields >> id >> seconds && id >= 0) runs[id] = static_cast<time_t>(seconds);
  }
  return runs;
}

std::string format_last_runs(const LastRuns& runs) {
  std::string text;
  for (const auto& [id, seconds] : runs) {
    text += std::to_string(id) + " " + std::to_string(static_cast<long long>(seconds)) + "\n";
  }
  return text;
}
