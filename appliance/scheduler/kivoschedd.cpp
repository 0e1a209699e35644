// kivoschedd: the appliance's task scheduler. Runs the enabled tasks of the scheduler's store
// (/var/spool/kivosched) at their run times, each as its owner, and records every run in the
// system log. See schedule.h for when a task is due and appliance/README.md for its log lines
// and its test clock.
//
//   kivoschedd [--help]
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "appliance/scheduler/schedule.h"
#include "frame/io.h"
#include "frame/raii.h"
#include "platform/klibc.h"

namespace {

constexpr char kUsage[] =
    "usage: kivoschedd [--help]\n"
    "Runs the scheduler's stored tasks at their run times until SIGTERM or SIGINT.\n"
    "  --help   print this help and exit\n";

constexpr char kSettingsDir[] = "/etc/kivo";
constexpr char kSettingsName[] = "scheduler.conf";
constexpr char kSettingsFile[] = "/etc/kivo/scheduler.conf";
constexpr char kStateDir[] = "/var/lib/kivosched";
constexpr char kLastRunFile[] = "/var/lib/kivosched/last-run";
// Longest sleep between two looks at the store, so a change of the machine's clock is noticed.
constexpr long long kMaxSleepMs = 60 * 1000;
// How long tasks still running get to end after the scheduler is told to stop.
constexpr int kStopGraceMs = 3000;

struct Run {
  int id;
  std::string app;
  std::string command;
  std::string started;  // clock time, as logged
};

long long real_ms() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string format_clock(time_t t) {
  struct tm when = {};
  localtime_r(&t, &when);
  char text[32] = {};
  strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &when);
  return text;
}

// Seconds the test clock runs ahead of the real one: clock_offset of the settings file, 0 when
// the file or the key is absent.
long long read_clock_offset() {
  char value[64] = {};
  if (KLIBCFileGetKeyValue(kSettingsFile, "clock_offset", value, sizeof(value), 0) <= 0) return 0;
  errno = 0;
  char* end = nullptr;
  long long offset = strtoll(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0') {
    syslog(LOG_ERR, "clock_offset \"%s\" is not a number of seconds; the clock is not moved", value);
    return 0;
  }
  return offset;
}

// The most of the last-run file that is read: a short line for each repeating task.
constexpr size_t kLastRunFileCap = 1024 * 1024;

// The last runs kept in kLastRunFile; none when it cannot be read (a first start has none; a
// link, a FIFO or a file past the cap is logged, once, since it is read only at start).
LastRuns read_last_runs() {
  std::string text;
  if (read_store_file(kLastRunFile, kLastRunFileCap, text) != 0 && errno != ENOENT) {
    syslog(LOG_ERR, "skipped the last-run file %s: %s", kLastRunFile,
           store_read_problem(errno, kLastRunFileCap).c_str());
  }
  return parse_last_runs(text);
}

// Replaces path with text as one step, or logs why it could not.
void write_whole(const char* path, const std::string& text) {
  if (replace_whole(path, text, 0644) != 0) {
    syslog(LOG_ERR, "cannot write %s: %s", path, strerror(errno));
  }
}

// What a child that could not run its command reports through its pipe.
struct SpawnFailure {
  enum Stage : int { kNone, kIdentity, kDirectory, kExec } stage;
  int error;
};

// Starts words as user owner (its group and supplementary groups when it has an account), in a
// session of its own, with standard input from /dev/null. The child's pid, or -1 with *reason
// saying what failed.
pid_t spawn_as(int owner, const std::vector<std::string>& words, std::string* reason) {
  uid_t uid = static_cast<uid_t>(owner);
  gid_t gid = static_cast<gid_t>(owner);
  std::string name, home = "/";
  if (struct passwd* account = getpwuid(uid)) {
    gid = account->pw_gid;
    name = account->pw_name;
    home = account->pw_dir;
  }
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) < 0) {
    *reason = std::string("pipe: ") + strerror(errno);
    return -1;
  }
  UniqueFd read_end(report[0]), write_end(report[1]);
  pid_t scheduler = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *reason = std::string("fork: ") + strerror(errno);
    return -1;
  }
  if (pid == 0) {
    // The child: what fails is reported through the pipe.
    SpawnFailure failure = {SpawnFailure::kNone, 0};
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) {
      dup2(null, STDIN_FILENO);
      close(null);
    }
    bool switch_user = geteuid() != uid || getegid() != gid;
    if (switch_user) {
      int grouped = name.empty() ? setgroups(0, nullptr) : initgroups(name.c_str(), gid);
      if (grouped < 0 || setgid(gid) < 0 || setuid(uid) < 0) failure = {SpawnFailure::kIdentity, errno};
    }
    // A task ends with the scheduler, even one killed (set after the identity change, which
    // clears it; the check covers a scheduler that died before).
    if (failure.stage == SpawnFailure::kNone) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) failure = {SpawnFailure::kIdentity, errno};
      else if (getppid() != scheduler) failure = {SpawnFailure::kIdentity, ESRCH};
    }
    if (failure.stage == SpawnFailure::kNone) {
      setenv("HOME", home.c_str(), 1);
      if (!name.empty()) {
        setenv("USER", name.c_str(), 1);
        setenv("LOGNAME", name.c_str(), 1);
      }
      if (chdir("/") < 0) failure = {SpawnFailure::kDirectory, errno};
    }
    if (failure.stage == SpawnFailure::kNone) {
      execvp(argv[0], argv.data());
      failure = {SpawnFailure::kExec, errno};
    }
    write_all(write_end.get(), &failure, sizeof(failure));
    _exit(127);
  }
  write_end.reset();
  SpawnFailure failure = {SpawnFailure::kNone, 0};
  ssize_t n;
  while ((n = read(read_end.get(), &failure, sizeof(failure))) < 0 && errno == EINTR) {
  }
  if (n <= 0) return pid;  // the pipe closed on exec: the command runs
  waitpid(pid, nullptr, 0);
  const char* what = failure.stage == SpawnFailure::kIdentity    ? "cannot take its owner's identity"
                     : failure.stage == SpawnFailure::kDirectory ? "cannot enter /"
                                                                 : "cannot run";
  *reason = std::string(what) + ": " + strerror(failure.error);
  return -1;
}

class Scheduler {
 public:
  Scheduler() : last_runs_(read_last_runs()) {}

  // Looks at every stored task at clock time now, starts the due ones and returns the clock
  // time (ms) of the next look it needs.
  long long scan(time_t now) {
    KIVO_SCHED_TASK* list = nullptr;
    int count = KIVOSchedTaskListGet(&list, nullptr);
    long long next = (static_cast<long long>(now) * 1000) + kMaxSleepMs;
    if (count < 0) {
      syslog(LOG_ERR, "cannot list the stored tasks: %s", strerror(errno));
      return next;
    }
    std::vector<KivoSchedTaskFields> tasks;
    for (KIVO_SCHED_TASK* task = list; task; task = KIVOSchedTaskNext(task)) {
      KivoSchedTaskFields fields;
      if (kivo_sched_task_fields(task, &fields) == 0) tasks.push_back(fields);
    }
    KIVOSchedTaskListFree(&list);

    bool runs_changed = forget_removed(tasks);
    for (const KivoSchedTaskFields& task : tasks) {
      auto last = last_runs_.find(task.id);
      if (task_due(task, now, last == last_runs_.end() ? kNeverRan : last->second)) {
        if (!task.once) {
          last_runs_[task.id] = now;
          runs_changed = true;
        }
        start(task, now);
      }
      time_t due = next_due_time(task, now);
      if (due != kNeverRan) next = std::min(next, static_cast<long long>(due) * 1000);
    }
    if (runs_changed) write_whole(kLastRunFile, format_last_runs(last_runs_));
    return next;
  }

  // Collects the tasks that have ended and logs how each ended.
  void reap() {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      auto run = running_.find(pid);
      if (run == running_.end()) continue;
      const Run& r = run->second;
      if (WIFEXITED(status)) {
        syslog(LOG_INFO, "task %d (%s) ran at %s: %s: exit status %d", r.id, r.app.c_str(),
               r.started.c_str(), r.command.c_str(), WEXITSTATUS(status));
      } else {
        syslog(LOG_ERR, "task %d (%s) ran at %s: %s: killed by signal %d", r.id, r.app.c_str(),
               r.started.c_str(), r.command.c_str(), WTERMSIG(status));
      }
      running_.erase(run);
    }
  }

  bool idle() const { return running_.empty(); }

  // Tells every task still running to stop (their sessions, so their children too).
  void signal_running(int signal) {
    for (const auto& run : running_) kill(-run.first, signal);
  }

 private:
  void start(const KivoSchedTaskFields& task, time_t now) {
    // A once-task leaves the store as it starts, so it runs once whatever happens next; a task
    // removed since it was listed is not run.
    if (task.once && KIVOSchedTaskRemove(task.id) < 0) {
      if (errno != ENOENT) {
        syslog(LOG_ERR, "task %d (%s) not run: cannot remove it from the store: %s", task.id,
               task.app.c_str(), strerror(errno));
      }
      return;
    }
    std::string started = format_clock(now);
    std::vector<std::string> words = command_words(task.command);
    std::string reason = "empty command";
    pid_t pid = words.empty() ? -1 : spawn_as(task.owner, words, &reason);
    if (pid < 0) {
      syslog(LOG_ERR, "task %d (%s) could not start at %s: %s: %s", task.id, task.app.c_str(),
             started.c_str(), task.command.c_str(), reason.c_str());
      return;
    }
    running_[pid] = Run{task.id, task.app, task.command, started};
  }

  // Drops the last runs of tasks no longer stored; whether any was dropped.
  bool forget_removed(const std::vector<KivoSchedTaskFields>& tasks) {
    bool dropped = false;
    for (auto it = last_runs_.begin(); it != last_runs_.end();) {
      bool stored = std::any_of(tasks.begin(), tasks.end(),
                                [&it](const KivoSchedTaskFields& t) { return t.id == it->first; });
      if (stored) {
        ++it;
      } else {
        it = last_runs_.erase(it);
        dropped = true;
      }
    }
    return dropped;
  }

  LastRuns last_runs_;
  std::map<pid_t, Run> running_;
};

// Adds a watch, logging when it cannot: the scheduler then still looks once a minute.
void watch(int inotify, const char* dir, uint32_t mask) {
  if (inotify_add_watch(inotify, dir, mask) < 0) {
    syslog(LOG_ERR, "cannot watch %s: %s", dir, strerror(errno));
  }
}

// Reads every queued change; whether one concerns the store or the settings file.
bool drain_changes(int inotify, int settings_watch) {
  alignas(struct inotify_event) char buf[8192];
  bool relevant = false;
  ssize_t n;
  while ((n = read(inotify, buf, sizeof(buf))) > 0) {
    for (char* at = buf; at < buf + n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(at);
      bool settings = event->wd == settings_watch;
      if (!settings || (event->len > 0 && strcmp(event->name, kSettingsName) == 0)) relevant = true;
      at += sizeof(struct inotify_event) + event->len;
    }
  }
  return relevant;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 1) {
    fprintf(stderr, "kivoschedd: unknown option %s\n%s", argv[1], kUsage);
    return 2;
  }
  openlog("kivoschedd", LOG_NDELAY, LOG_CRON);

  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  UniqueFd signal_fd(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  UniqueFd inotify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!signal_fd || !inotify) {
    fprintf(stderr, "kivoschedd: cannot wait for signals and changes: %s\n", strerror(errno));
    return 1;
  }
  if (mkdir_p(kSchedSpoolDir, 0755) < 0 || mkdir_p(kStateDir, 0755) < 0) {
    fprintf(stderr, "kivoschedd: cannot make its folders: %s\n", strerror(errno));
    return 1;
  }
  const uint32_t kChanges = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE;
  watch(inotify.get(), kSchedSpoolDir, kChanges);
  int settings_watch = inotify_add_watch(inotify.get(), kSettingsDir, kChanges);

  Scheduler scheduler;
  long long offset = read_clock_offset();
  syslog(LOG_INFO, "started (clock offset %lld s)", offset);
  bool stopping = false;
  bool look = true;
  long long next_ms = 0;
  long long stop_deadline = 0;
  while (!stopping || !scheduler.idle()) {
    if (look && !stopping) {
      long long now_ms = real_ms() + offset * 1000;
      next_ms = scheduler.scan(static_cast<time_t>(now_ms / 1000));
      look = false;
    }
    long long wait_ms = stopping ? stop_deadline - real_ms() : next_ms - (real_ms() + offset * 1000);
    wait_ms = std::clamp(wait_ms, 0LL, kMaxSleepMs);
    pollfd fds[] = {{signal_fd.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}};
    int ready = poll(fds, 2, static_cast<int>(wait_ms));
    if (ready < 0 && errno != EINTR) {
      syslog(LOG_ERR, "poll failed: %s", strerror(errno));
      break;
    }
    if (ready == 0) {
      if (stopping) {
        scheduler.signal_running(SIGKILL);
        stop_deadline = real_ms() + kStopGraceMs;
      }
      look = true;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (read(signal_fd.get(), &info, sizeof(info)) == sizeof(info)) {
        if (info.ssi_signo == SIGCHLD) continue;
        if (!stopping) {
          stopping = true;
          stop_deadline = real_ms() + kStopGraceMs;
          scheduler.signal_running(SIGTERM);
        }
      }
      scheduler.reap();
    }
    if ((fds[1].revents & POLLIN) && drain_changes(inotify.get(), settings_watch)) {
      long long now_offset = read_clock_offset();
      if (now_offset != offset) syslog(LOG_INFO, "clock offset %lld s", now_offset);
      offset = now_offset;
      look = true;
    }
  }
  closelog();
  return 0;
}
