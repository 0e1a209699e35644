// When a task is due and how its command line is split, without a daemon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "appliance/scheduler/schedule.h"

namespace {

// Tasks and times in a fixed zone without daylight saving, so the cases read as written.
class Schedule : public ::testing::Test {
 protected:
  // The times built by at() are UTC. With TZ set to UTC any local-time conversion gives the same
  // date and hour back, whatever zone the machine is in. The C library picks up a changed TZ at
  // tzset.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// A struct tm counts years from 1900 and months from 0, so 2026, 12 is stored as 126, 11. timegm
// reads the fields as UTC and leaves TZ out of it.
time_t at(int year, int month, int day, int hour, int minute, int second = 0) {
  struct tm when = {};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  return timegm(&when);
}

KivoSchedTaskFields task(int once, int state, int year, int month, int day, int hour, int minute) {
  KivoSchedTaskFields t;
  t.id = 1;
  t.once = once;
  t.state = state;
  t.start_year = year;
  t.start_month = month;
  t.start_day = day;
  t.run_hour = hour;
  t.run_min = minute;
  return t;
}

// A once-task is due from its minute on, with no end. A daily task is due when its latest run time
// that has passed is later than last_run: after a run on 31 December at 8:00, 7:59 next day still
// looks back to that same run, and 8:00 does not.
TEST_F(Schedule, DueFollowsOnceRepeatAndTheLastRun) {
  const KivoSchedTaskFields kOnce = task(1, 1, 2026, 12, 31, 23, 59);
  const KivoSchedTaskFields kDaily = task(0, 1, 2026, 12, 31, 8, 0);
  struct Case {
    const char* what;
    KivoSchedTaskFields task;
    time_t now;
    time_t last_run;
    bool due;
  } kCases[] = {
      {"once, a second early", kOnce, at(2026, 12, 31, 23, 58, 59), kNeverRan, false},
      {"once, at its minute", kOnce, at(2026, 12, 31, 23, 59), kNeverRan, true},
      {"once, long past (caught up)", kOnce, at(2027, 3, 1, 0, 0), kNeverRan, true},
      {"once, disabled", task(1, 0, 2026, 12, 31, 23, 59), at(2027, 1, 1, 0, 0), kNeverRan, false},
      {"daily, before its start date", kDaily, at(2026, 12, 30, 9, 0), kNeverRan, false},
      {"daily, first run", kDaily, at(2026, 12, 31, 8, 0), kNeverRan, true},
      {"daily, ran today", kDaily, at(2026, 12, 31, 20, 0), at(2026, 12, 31, 8, 0), false},
      {"daily, next day before its time", kDaily, at(2027, 1, 1, 7, 59), at(2026, 12, 31, 8, 0), false},
      {"daily, next day at its time", kDaily, at(2027, 1, 1, 8, 0), at(2026, 12, 31, 8, 0), true},
      {"daily, days missed: due once", kDaily, at(2027, 1, 5, 9, 0), at(2026, 12, 31, 8, 0), true},
      {"daily, disabled", task(0, 0, 2026, 12, 31, 8, 0), at(2027, 1, 1, 8, 0), kNeverRan, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(task_due(c.task, c.now, c.last_run), c.due);
  }
}

// The answer lies strictly after now: asked at 8:00 sharp, a daily 8:00 task names tomorrow.
// kNeverRan stands for no next time, for a disabled task as for a once-task whose minute has come.
// 2026 is no leap year, so 28 February is followed by 1 March.
TEST_F(Schedule, NextDueTimeRollsOverDaysMonthsAndYears) {
  struct Case {
    const char* what;
    KivoSchedTaskFields task;
    time_t now;
    time_t next;
  } kCases[] = {
      {"once, still to come", task(1, 1, 2027, 1, 1, 0, 1), at(2026, 12, 31, 23, 59), at(2027, 1, 1, 0, 1)},
      {"once, already due", task(1, 1, 2027, 1, 1, 0, 1), at(2027, 1, 1, 0, 1), kNeverRan},
      {"disabled", task(0, 0, 2027, 1, 1, 0, 1), at(2026, 1, 1, 0, 0), kNeverRan},
      {"daily, after today's run", task(0, 1, 2026, 1, 1, 8, 0), at(2026, 12, 31, 8, 0), at(2027, 1, 1, 8, 0)},
      {"daily, before today's run", task(0, 1, 2026, 1, 1, 8, 0), at(2026, 2, 28, 7, 0), at(2026, 2, 28, 8, 0)},
      {"daily, end of February", task(0, 1, 2026, 1, 1, 8, 0), at(2026, 2, 28, 9, 0), at(2026, 3, 1, 8, 0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(next_due_time(c.task, c.now), c.next);
  }
}

// Blanks are spaces and tabs, and a run of them splits once, so no empty words arise at the start,
// middle or end. A blank command gives an empty list.
TEST(CommandWords, BlanksSplitAndNothingElseIsSyntax) {
  struct Case {
    const char* command;
    std::vector<std::string> words;
  } kCases[] = {
      {"/usr/kivo/bin/kivosupportchannelchecker", {"/usr/kivo/bin/kivosupportchannelchecker"}},
      {"  /bin/echo\ta  b ", {"/bin/echo", "a", "b"}},
      {"", {}},
      {" \t ", {}},
      // Quotes, substitutions and separators stay text of the words they are in.
      {"/bin/echo 'a b' $(id);rm", {"/bin/echo", "'a", "b'", "$(id);rm"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(command_words(c.command), c.words);
  }
}

// A time of 0 survives the round trip. A line with a negative id or without a time is dropped
// alone, and the good line after it is still read.
TEST(LastRuns, ReadBackWhatWasWrittenAndDropBadLines) {
  LastRuns runs = {{3, 1798761600}, {12, 0}};
  EXPECT_EQ(parse_last_runs(format_last_runs(runs)), runs);
  EXPECT_EQ(parse_last_runs("7 100\nnot a line\n-1 5\n8\n9 200\n"), (LastRuns{{7, 100}, {9, 200}}));
}

}  // namespace
