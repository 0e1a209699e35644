// The scheduler daemon inside an appliance: tasks stored with the platform's calls, the daemon's
// test clock moved through its settings file, and every run read back from the system log.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance/platform/sched_store.h"
#include "frame/raii.h"
#include "tests/support/appliance_env.h"
#include "tests/support/hostile_files.h"

namespace {

constexpr char kClockFile[] = "/etc/kivo/scheduler.conf";
constexpr int kNobody = 65534;

// One task of a case; due is in minutes after the case's base time.
struct Task {
  int once;
  int state;
  int due;
  const char* command;
  int owner;
};

enum class Do {
  kClock,    // move the test clock to minute value (and wait until the daemon has looked)
  kMove,     // give task its new run time, minute value
  kRuns,     // task has exactly value log lines that contain text
  kStored,   // task is (value 1) or is not (value 0) in the store
  kRestart,  // stop the daemon; start it again at the next kClock
  kOwnedBy,  // the file text exists and belongs to user value
  kAbsent,   // the file text does not exist
};

struct Step {
  Do what;
  int task;
  int value;
  const char* text;
};

struct Case {
  const char* rule;
  std::vector<Task> tasks;
  std::vector<Step> steps;
};

time_t minute(time_t base, int minutes) { return base + minutes * 60; }

// Stores a new task due at t (local time), or gives task id the time t; its id.
int save_task(int id, const Task& wanted, time_t t) {
  KIVO_SCHED_TASK* task = KIVOSchedTaskAlloc();
  if (!task) return -1;
  struct tm when = {};
  localtime_r(&t, &when);
  bool ok = KIVOSchedTaskLoad(id, task) == 0 && KIVOSchedCTaskSetOnce(task, wanted.once) == 0 &&
            KIVOSchedCTaskSetState(task, wanted.state) == 0 && KIVOSchedCTaskSetOwner(task, wanted.owner) == 0 &&
            KIVOSchedCTaskSetStartYear(task, when.tm_year + 1900) == 0 &&
            KIVOSchedCTaskSetStartMonth(task, when.tm_mon + 1) == 0 &&
            KIVOSchedCTaskSetStartDay(task, when.tm_mday) == 0 &&
            KIVOSchedCTaskSetRunHour(task, when.tm_hour) == 0 &&
            KIVOSchedCTaskSetRunMin(task, when.tm_min) == 0 &&
            KIVOSchedCTaskSetApp(task, "test.task") == 0 &&
            KIVOSchedCTaskSetCommand(task, wanted.command) == 0 && KIVOSchedTaskSave(task) == 0;
  int saved = -1;
  if (ok) KIVOSchedCTaskGetID(&saved, task);
  KIVOSchedTaskListFree(&task);
  return saved;
}

bool stored(int id) {
  KIVO_SCHED_TASK* task = KIVOSchedTaskAlloc();
  bool found = task && KIVOSchedTaskLoad(id, task) == 0;
  KIVOSchedTaskListFree(&task);
  return found;
}

void remove_all_tasks() {
  KIVO_SCHED_TASK* list = nullptr;
  KIVOSchedTaskListGet(&list, nullptr);
  for (KIVO_SCHED_TASK* t = list; t; t = KIVOSchedTaskNext(t)) {
    int id = -1;
    KIVOSchedCTaskGetID(&id, t);
    KIVOSchedTaskRemove(id);
  }
  KIVOSchedTaskListFree(&list);
}

// Sets the daemon's clock to t, written whole as any settings file is.
void set_clock(time_t t) {
  std::string temp = std::string(kClockFile) + ".new";
  std::ofstream(temp) << "clock_offset=\"" << static_cast<long long>(t - time(nullptr)) << "\"\n";
  ASSERT_EQ(rename(temp.c_str(), kClockFile), 0);
}

int count_lines(const std::string& text) {
  std::istringstream log(system_log());
  int count = 0;
  for (std::string line; std::getline(log, line);) count += line.find(text) != std::string::npos;
  return count;
}

// Log lines of the daemon about task id that contain text.
int lines_about(int id, const std::string& text) {
  std::istringstream log(system_log());
  std::string about = "kivoschedd: task " + std::to_string(id) + " (";
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(about) != std::string::npos && line.find(text) != std::string::npos) ++count;
  }
  return count;
}

bool wait_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Far more than the daemon's own 3 s for its tasks to end.
constexpr int kStopLimitMs = 30 * 1000;

class Daemon {
 public:
  ~Daemon() { stop(); }
  // Starts it and waits until it says it has started (and so takes its signals).
  bool start() {
    int started = count_lines("kivoschedd: started");
    pid_ = fork();
    if (pid_ == 0) {
      execl(KIVOSCHEDD, KIVOSCHEDD, nullptr);
      _exit(127);
    }
    return pid_ > 0 && wait_until([&] { return count_lines("kivoschedd: started") > started; });
  }
  // Stops it as appliance start does; its exit status. A daemon that does not end within a
  // generous limit is stuck: it is killed, and its status says so.
  int stop() {
    if (pid_ <= 0) return -1;
    UniqueFd handle(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    kill(pid_, SIGTERM);
    pollfd ended = {handle.get(), POLLIN, 0};
    if (!handle || poll(&ended, 1, kStopLimitMs) != 1) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

const Case kCases[] = {
    {"a once-task runs once and is not run again",
     {{1, 1, 1, "/usr/bin/true", 0}},
     {{Do::kClock, 0, 1, ""},
      {Do::kRuns, 0, 1, "exit status 0"},
      {Do::kStored, 0, 0, ""},
      {Do::kClock, 0, 1 + 1440, ""},
      {Do::kRuns, 0, 1, ""}}},
    {"a disabled task does not run",
     {{1, 0, 1, "/usr/bin/true", 0}, {0, 0, 1, "/usr/bin/true", 0}},
     {{Do::kClock, 0, 2, ""},
      {Do::kClock, 0, 2 + 1440, ""},
      {Do::kRuns, 0, 0, ""},
      {Do::kRuns, 1, 0, ""},
      {Do::kStored, 0, 1, ""}}},
    {"a task changed while it waits runs at its new time",
     {{1, 1, 10, "/usr/bin/true", 0}, {1, 1, 20, "/usr/bin/true", 0}},
     {{Do::kMove, 0, 20, ""},
      {Do::kMove, 1, 10, ""},
      {Do::kClock, 0, 10, ""},
      {Do::kRuns, 0, 0, ""},
      {Do::kRuns, 1, 1, "exit status 0"},
      {Do::kClock, 0, 20, ""},
      {Do::kRuns, 0, 1, "exit status 0"}}},
    {"a failing command is logged and the next task still runs",
     {{1, 1, 1, "/nonexistent/command --flag", 0},
      {1, 1, 1, "/usr/bin/false", 0},
      {1, 1, 1, "   ", 0},
      {1, 1, 1, "/usr/bin/true", 0}},
     {{Do::kClock, 0, 1, ""},
      {Do::kRuns, 0, 1, "could not start at "},
      {Do::kRuns, 0, 1, ": /nonexistent/command --flag: cannot run: No such file or directory"},
      {Do::kRuns, 1, 1, "exit status 1"},
      {Do::kRuns, 2, 1, "could not start at "},
      {Do::kRuns, 3, 1, "exit status 0"}}},
    {"a repeating task runs once a day, once for days missed",
     {{0, 1, 1, "/usr/bin/true", 0}},
     {{Do::kClock, 0, 1, ""},
      {Do::kRuns, 0, 1, "exit status 0"},
      {Do::kClock, 0, 30, ""},
      {Do::kRuns, 0, 1, ""},
      {Do::kClock, 0, 1 + 1440, ""},
      {Do::kRuns, 0, 2, ""},
      {Do::kClock, 0, 1 + 4 * 1440, ""},
      {Do::kRuns, 0, 3, ""},
      {Do::kStored, 0, 1, ""}}},
    {"runs missed while the daemon was stopped happen once at its start",
     {{1, 1, 5, "/usr/bin/true", 0}, {0, 1, 5, "/usr/bin/true", 0}},
     {{Do::kRestart, 0, 0, ""},
      {Do::kClock, 0, 5 + 2 * 1440, ""},
      {Do::kRuns, 0, 1, "exit status 0"},
      {Do::kRuns, 1, 1, "exit status 0"},
      {Do::kClock, 0, 6 + 2 * 1440, ""},
      {Do::kRuns, 1, 1, ""}}},
    {"a task runs as its owner and its text is no shell syntax",
     {{1, 1, 1, "/usr/bin/touch /tmp/owned", kNobody},
      // One touch gets every word: the last two name no folder that exists, so it fails.
      {1, 1, 1, "/usr/bin/touch /tmp/plain ;touch${IFS}/tmp/injected $(touch${IFS}/tmp/injected)", 0}},
     {{Do::kClock, 0, 1, ""},
      {Do::kRuns, 0, 1, "exit status 0"},
      {Do::kRuns, 1, 1, "exit status 1"},
      {Do::kOwnedBy, 0, kNobody, "/tmp/owned"},
      {Do::kOwnedBy, 0, 0, "/tmp/plain"},
      {Do::kAbsent, 0, 0, "/tmp/injected"}}},
};

TEST(SchedulerDaemon, FollowsEachTasksRules) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rule);
    remove_all_tasks();
    unlink("/var/lib/kivosched/last-run");
    for (const char* file : {"/tmp/owned", "/tmp/plain", "/tmp/injected"}) {
      unlink(file);
    }
    // An hour ahead on a whole minute: nothing of the case is due on the real clock.
    time_t base = time(nullptr) / 60 * 60 + 3600;
    set_clock(base - 60);
    clear_system_log();
    Daemon daemon;
    ASSERT_TRUE(daemon.start());

    std::vector<int> ids;
    for (const Task& t : c.tasks) {
      ids.push_back(save_task(-1, t, minute(base, t.due)));
      ASSERT_GE(ids.back(), 0);
    }
    for (const Step& s : c.steps) {
      int id = ids[s.task];
      switch (s.what) {
        case Do::kClock: {
          // A task due at the new time that sleeps a little: once its run is logged, the
          // quicker tasks the same look started have ended and been logged too.
          int sentinel = save_task(-1, {1, 1, s.value, "/usr/bin/sleep 0.3", 0}, minute(base, s.value));
          ASSERT_GE(sentinel, 0);
          set_clock(minute(base, s.value) + 30);
          if (!daemon.running()) {
            ASSERT_TRUE(daemon.start());
          }
          ASSERT_TRUE(wait_until([&] { return lines_about(sentinel, "exit status 0") == 1; }))
              << "minute " << s.value << "\n" << system_log();
          break;
        }
        case Do::kMove:
          ASSERT_EQ(save_task(id, c.tasks[s.task], minute(base, s.value)), id);
          break;
        case Do::kRuns:
          EXPECT_EQ(lines_about(id, s.text), s.value) << "task " << s.task << "\n" << system_log();
          break;
        case Do::kStored:
          EXPECT_EQ(stored(id), s.value == 1) << "task " << s.task;
          break;
        case Do::kRestart:
          EXPECT_EQ(daemon.stop(), 0);
          break;
        case Do::kOwnedBy: {
          struct stat st = {};
          EXPECT_EQ(lstat(s.text, &st), 0) << s.text;
          EXPECT_EQ(st.st_uid, static_cast<uid_t>(s.value)) << s.text;
          break;
        }
        case Do::kAbsent: {
          struct stat st = {};
          EXPECT_NE(lstat(s.text, &st), 0) << s.text;
          break;
        }
      }
    }
    EXPECT_EQ(daemon.stop(), 0);
  }
}

// A task still running when the daemon is told to stop is ended, and its end is logged.
TEST(SchedulerDaemon, StoppingEndsRunningTasks) {
  remove_all_tasks();
  time_t base = time(nullptr) / 60 * 60 + 3600;
  set_clock(base);
  clear_system_log();
  Daemon daemon;
  ASSERT_TRUE(daemon.start());
  int id = save_task(-1, {1, 1, 0, "/usr/bin/sleep 600", 0}, base);
  ASSERT_GE(id, 0);
  // The task leaves the store in the same look that starts it, before a signal is taken.
  ASSERT_TRUE(wait_until([&] { return !stored(id); }));
  int status = daemon.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(lines_about(id, "killed by signal 15"), 1) << system_log();
}

// A FIFO, a link to /dev/zero, a folder and a 2 GiB sparse file among the task files: the
// daemon looks past them, runs a once-task (as the channel's expiry is) at its time and the next
// look's task too, grows by less than 8 MiB, and names each of them in one line.
TEST(SchedulerDaemon, SpecialFilesInTheFolderHoldNothingUp) {
  remove_all_tasks();
  unlink("/var/lib/kivosched/last-run");
  time_t base = time(nullptr) / 60 * 60 + 3600;
  set_clock(base - 60);
  const std::vector<PlantedFile> planted = plant_each_hostile("", [](size_t i) {
    return std::string(kSchedSpoolDir) + "/" + std::to_string(907 + i) + ".task";
  });
  ASSERT_FALSE(planted.empty());
  clear_system_log();
  Daemon daemon;
  ASSERT_TRUE(daemon.start());
  const long growth = peak_growth_kib(daemon.pid(), [&] {
    for (int at = 1; at <= 2; ++at) {
      int id = save_task(-1, {1, 1, at, "/usr/bin/true", 0}, minute(base, at));
      ASSERT_GE(id, 0);
      set_clock(minute(base, at) + 30);
      ASSERT_TRUE(wait_until([&] { return lines_about(id, "exit status 0") == 1; }))
          << "minute " << at << "\n" << system_log();
    }
  });
  EXPECT_GE(growth, 0);
  EXPECT_LT(growth, kHostileGrowthLimitKib);
  for (const PlantedFile& file : planted) {
    SCOPED_TRACE(file.hostile.name);
    EXPECT_EQ(lines_with(system_log(), {"kivoschedd: skipped the stored task file " + file.path +
                                        ": cannot read it: " + hostile_reason(file.hostile.kind, 64 * 1024)}),
              1)
        << system_log();
    remove_hostile(file.path);
  }
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
