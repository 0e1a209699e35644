// kivo-supervisor: starts an appliance's servers, watches them and stops them in order, and runs
// one test inside an appliance of its own. `appliance start`, `stop` and `test` exec it; the
// commands, what they promise and their limits are in appliance/README.md.
//
//   kivo-supervisor start LAUNCHER DIR BUILD WEB PORT RESET   (RESET 1: DIR is made anew)
//   kivo-supervisor test LAUNCHER DIR BUILD [EXEC-OPTIONS...] -- CMD [ARGS...]
//   kivo-supervisor stop DIR | processes DIR
//   kivo-supervisor reap REPORT -- CMD [ARGS...]
//   kivo-supervisor relay -- PROGRAM [ARGS...]     (inside the sandbox, between bwrap and a server)
//
// A start is two processes, each a subreaper: the launcher (the process exec'd, which holds the
// state folder's lock) and the keeper it forks, which does the work. Whichever of the two is
// killed, the other ends everything: the keeper stops the servers once the launcher is gone,
// and the launcher ends what the keeper leaves. Both hold the lock, so it is free only once
// everything has ended.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "appliance/platform/klibc_internal.h"
#include "appliance/programs/process_end.h"
#include "frame/io.h"
#include "frame/raii.h"

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors a child gets at fixed numbers: a relay's stop pipe at 3, the state folder's lock
// at 8 (where the appliance command looks for it).
constexpr int kStopFd = 3;
constexpr int kLockFd = 8;
// Where the supervisor keeps what it hands on, clear of the numbers above.
constexpr int kFirstOwnFd = 10;
constexpr int kLockGraceSeconds = 3;
// How long `stop` waits for the start's last process to leave once the servers have stopped.
constexpr int kStopWaitSeconds = 10;
// A stopped process that has not ended after its grace gets SIGKILL and this long more.
constexpr int kKillWaitMs = 5000;
// How many times, 100 ms apart, the host is asked for its page before it counts as not
// answering; each try may take up to 2 s.
constexpr int kAnswerTries = 100;
// A control client that has not sent its command within this time is dropped.
constexpr int kCommandWaitMs = 1000;
// The most processes a listing names or a sweep reports, and the sweep's rounds.
constexpr size_t kMaxProcesses = 4096;
constexpr int kSweepRounds = 100;
constexpr char kControlSocket[] = "supervisor.sock";

// Blocks signals into a descriptor of their own, so that none slips in between two checks.
UniqueFd signal_fd(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return UniqueFd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

volatile sig_atomic_t g_alarm = 0;

void on_alarm(int) { g_alarm = 1; }

void say(const std::string& text) { write_all(STDERR_FILENO, "appliance: " + text + "\n"); }

std::string error_text(int error) { return strerror(error); }

// A copy of fd at kFirstOwnFd or above, close-on-exec.
UniqueFd high_copy(int fd) { return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, kFirstOwnFd)); }

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

// Waits up to ms (forever when negative) for one of fds to become readable (or hang up); the
// index of the first that did, -1 when the time is up.
int wait_any(std::vector<int> fds, int ms) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int n = poll(polled.data(), polled.size(), ms < 0 ? -1 : ms_until(deadline));
    if (n == 0) return -1;
    if (n < 0 && errno != EINTR) return -1;
    for (size_t i = 0; n > 0 && i < polled.size(); ++i) {
      if (polled[i].revents != 0) return static_cast<int>(i);
    }
  }
}

bool wait_readable(int fd, int ms) { return wait_any({fd}, ms) == 0; }

// The state, parent and start time (clock ticks since boot: with the pid, a process's
// identity) of process pid from /proc/PID/stat. false once it has gone.
bool process_stat(pid_t pid, char* state, pid_t* parent, unsigned long long* start) {
  std::string stat;
  if (read_file("/proc/" + std::to_string(pid) + "/stat", stat) != 0) return false;
  // The command name in parentheses may hold anything; the fields after it are numbers.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  int ppid = 0;
  if (sscanf(stat.c_str() + close + 1,
             " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
             state, &ppid, start) != 3) {
    return false;
  }
  *parent = ppid;
  return true;
}

std::string command_line(pid_t pid) {
  std::string text;
  read_file("/proc/" + std::to_string(pid) + "/cmdline", text);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0' || c == '\n') c = ' ';
  }
  return text;
}

// The children of process pid, from each of its threads' lists.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  UniqueDir dir(opendir(tasks.c_str()));
  if (!dir) return found;
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    std::string list;
    if (read_file(tasks + "/" + entry->d_name + "/children", list) != 0) continue;
    for (const char* p = list.c_str(); *p != '\0';) {
      char* end = nullptr;
      long child = strtol(p, &end, 10);
      if (end == p) break;
      found.push_back(static_cast<pid_t>(child));
      p = end;
    }
  }
  return found;
}

// Ends what this process adopted as a subreaper: the processes whose parents ended before them.
// Each is its own child, which the kernel made so, and its pid names it until it is reaped
// here. Each is stopped first (SIGSTOP takes effect once an exec under way has finished, so its
// command line is read whole), then killed and reaped; what they leave is adopted in turn and
// ended in the next round. "PID CMDLINE" of each that was still running.
std::vector<std::string> end_adopted() {
  std::vector<std::string> ended;
  for (int round = 0; round < kSweepRounds; ++round) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<pid_t> left = children_of(getpid());
    if (left.empty()) break;
    for (pid_t pid : left) kill(pid, SIGSTOP);
    for (pid_t pid : left) {
      int status = 0;
      pid_t seen;
      while ((seen = waitpid(pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
      }
      // One that ended by itself meanwhile is reaped now, and was not left running.
      if (seen != pid || !WIFSTOPPED(status)) continue;
      if (ended.size() < kMaxProcesses) ended.push_back(std::to_string(pid) + " " + command_line(pid));
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  return ended;
}

// One process the supervisor started and watches.
struct Child {
  std::string name;  // as messages name it: "host", "vendor"
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd stop;     // a relayed server: the write end of its relay's stop pipe
  int grace_ms = 0;  // how long it may take to stop before SIGKILL
  int status = -1;   // its wait status once reaped

  bool running() const { return pidfd.get() >= 0 && status < 0; }
};

// Reaps child once it has ended, waiting up to wait_ms (forever when negative); true once it
// has.
bool reap(Child& child, int wait_ms) {
  if (!child.running()) return true;
  if (!wait_readable(child.pidfd.get(), wait_ms)) return false;
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = 0;
      break;
    }
  }
  child.status = status;
  return true;
}

struct Spawn {
  std::vector<std::string> argv;
  std::string log;  // its standard output and error; "" keeps the supervisor's
  bool append = false;
  bool keep_stdin = false;  // else /dev/null
  bool new_session = true;  // so a Ctrl-C reaches only the supervisor, which stops it in order
  int death_signal = SIGKILL;
  bool search_path = false;  // argv[0] may be a name found through PATH (single-threaded only)
  int stop = -1;  // handed on as descriptor 3
  int lock = -1;  // handed on as descriptor 8
};

// Starts s as a child with its parent-death signal. Between fork and exec only
// async-signal-safe calls: the argument list and every descriptor are made before the fork.
// false with error set when it could not be started (a program that cannot be run shows as
// its exit status 127).
bool spawn(const Spawn& s, Child* child, std::string* error) {
  std::vector<char*> argv;
  for (const std::string& arg : s.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  UniqueFd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd log;
  if (!s.log.empty()) {
    const int mode = s.append ? O_APPEND : O_TRUNC;
    log.reset(open(s.log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644));
  }
  if (input) input = high_copy(input.get());
  if (log) log = high_copy(log.get());
  UniqueFd stop = s.stop >= 0 ? high_copy(s.stop) : UniqueFd();
  UniqueFd lock = s.lock >= 0 ? high_copy(s.lock) : UniqueFd();
  if (!input || (!s.log.empty() && !log) || (s.stop >= 0 && !stop) || (s.lock >= 0 && !lock)) {
    *error = "cannot start " + s.argv[0] + ": " + error_text(errno);
    return false;
  }
  const pid_t parent = getpid();
  sigset_t none;
  sigemptyset(&none);
  pid_t pid = fork();
  if (pid < 0) {
    *error = "cannot start " + s.argv[0] + ": " + error_text(errno);
    return false;
  }
  if (pid == 0) {
    if (s.new_session) setsid();
    if (prctl(PR_SET_PDEATHSIG, s.death_signal) != 0 || getppid() != parent) _exit(125);
    if (!s.keep_stdin) dup2(input.get(), STDIN_FILENO);
    if (log) {
      dup2(log.get(), STDOUT_FILENO);
      dup2(log.get(), STDERR_FILENO);
    }
    if (stop) dup2(stop.get(), kStopFd);
    if (lock) dup2(lock.get(), kLockFd);
    signal(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (s.search_path) {
      execvp(argv[0], argv.data());
    } else {
      execv(argv[0], argv.data());
    }
    _exit(127);
  }
  child->pid = pid;
  // Not reaped before this, so its pid still names it.
  child->pidfd.reset(open_pidfd(pid));
  if (!child->pidfd) {
    *error = "cannot watch " + s.argv[0] + ": " + error_text(errno);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    child->pid = -1;
    return false;
  }
  return true;
}

// Asks child to stop (SIGTERM, or for a relayed server its stop pipe closed), gives it its
// grace, then SIGKILL; reaps it. With hard, SIGKILL at once.
void stop_child(Child& child, bool hard) {
  if (!child.running()) return;
  if (!hard) {
    if (child.stop) {
      child.stop.reset();
    } else {
      signal_pidfd(child.pidfd.get(), SIGTERM);
    }
    if (reap(child, child.grace_ms)) return;
  }
  signal_pidfd(child.pidfd.get(), SIGKILL);
  reap(child, kKillWaitMs);
}

// Reaps the adopted processes that have ended meanwhile (the supervisor's own children are
// reaped where they are watched), so that no zombie piles up while the appliance runs.
void reap_ended_orphans(const std::deque<Child*>& own) {
  for (;;) {
    siginfo_t info = {};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    for (const Child* child : own) {
      if (child->pid == info.si_pid) return;
    }
    waitpid(info.si_pid, nullptr, 0);
  }
}

// The last count lines of the file at path (of its last 64 KiB), without the final line end.
std::string last_lines(const std::string& path, int count) {
  std::string text;
  read_file(path, text);
  if (text.size() > 65536) text.erase(0, text.size() - 65536);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  size_t at = text.size();
  for (int i = 0; i < count && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
  return at == std::string::npos || at == text.size() ? text : text.substr(at + 1);
}

// The number in the file at path (a port or a pid); -1 while it holds none.
long number_in(const std::string& path) {
  std::string text;
  if (read_store_file(path, 64, text) != 0) return -1;
  char* end = nullptr;
  long number = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || number <= 0) return -1;
  for (; *end != '\0'; ++end) {
    if (*end != '\n') return -1;
  }
  return number;
}

// What makes every wait of the start give up at once: the launcher's pidfd (it has gone) and
// the stop signals' descriptor (a Ctrl-C while the servers start).
int g_starter_gone = -1;
int g_stop_asked = -1;

// Waits up to seconds for the file at path to hold a number and returns it; -1 once child has
// ended or the time is up. Each change in the file's folder wakes it (inotify).
long wait_number_file(const std::string& path, const Child& child, int seconds) {
  const std::string dir = path.substr(0, path.rfind('/'));
  UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch || inotify_add_watch(watch.get(), dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    return -1;
  }
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    long number = number_in(path);
    if (number > 0) return number;
    int woke = wait_any({watch.get(), child.pidfd.get(), g_starter_gone, g_stop_asked},
                        ms_until(deadline));
    if (woke != 0) {
      // A last look: it may have written the file and ended since.
      number = number_in(path);
      return number > 0 ? number : -1;
    }
    char events[4096];
    while (read(watch.get(), events, sizeof events) > 0) {
    }
  }
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Whether the page at url answers at all (any HTTP status), within 2 s.
bool page_answers(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  bool answered = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  return answered;
}

// ---------------------------------------------------------------------------------------------
// The appliance's servers

struct Layout {
  std::string launcher;  // the appliance command
  std::string self;      // this program
  std::string dir;
  std::string build;
  std::string web;
  int port = 0;
  std::string run() const { return dir + "/run"; }
};

enum class Place { kMachine, kSandbox };

// One server of the appliance. They start in the order of kServers, each once the one before
// is ready, and stop in the reverse order; adding one (a front such as nginx) is one more entry.
struct Server {
  const char* name;
  Place place;
  const char* log;         // under run/
  const char* ready_file;  // under DIR: a number it writes once it serves; null: none
  int ready_seconds;
  int grace_ms;
  std::vector<std::string> (*command)(const Layout&);
  // What follows once it wrote its number (null: nothing). false with error set on failure.
  bool (*on_ready)(const Layout&, long number, const Child& started, std::string* error);
  bool front;  // its number is the support center's port
};

std::vector<std::string> vendor_command(const Layout& l) {
  return {l.build + "/appliance/vendor/kivo-vendor", "--data", l.dir + "/vendor", "--cert",
          l.dir + "/ca/server.pem", "--key", l.dir + "/ca/server.key", "--port", "0",
          "--port-file", l.run() + "/vendor.port"};
}

std::vector<std::string> scheduler_command(const Layout& l) {
  return {l.build + "/appliance/scheduler/kivoschedd"};
}

std::vector<std::string> host_command(const Layout& l) {
  return {l.build + "/appliance/host/kivo-webapi-host", "--module",
          l.build + "/libwebapi-SupportForm.so", "--web", l.web, "--port", std::to_string(l.port),
          "--port-file", "/tmp/.host.port"};
}

// The module and the platform find the vendor through their settings.
bool name_vendor(const Layout& l, long port, const Child&, std::string* error) {
  const std::string vendor = "localhost:" + std::to_string(port);
  const std::pair<const char*, const char*> settings[] = {
      {"/root/etc/kivo/supportform.conf", "support_server"},
      {"/root/etc/kivo/platform.conf", "account_service"}};
  for (const auto& [file, key] : settings) {
    if (kivo::set_file_value((l.dir + file).c_str(), key, vendor.c_str()) != 0) {
      *error = std::string("cannot set ") + key + " in " + l.dir + file + ": " + error_text(errno);
      return false;
    }
  }
  return true;
}

// The host listens once it wrote its port, and serves once its page answers.
bool host_answers(const Layout& l, long port, const Child& host, std::string* error) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (int i = 0;; ++i) {
    if (page_answers(url)) return true;
    // The pause is a wait on the host's end, so a host that dies is seen at once.
    if (i >= kAnswerTries || wait_any({host.pidfd.get(), g_starter_gone, g_stop_asked}, 100) >= 0) {
      break;
    }
  }
  *error = "the host does not answer on port " + std::to_string(port) + "; its log " + l.run() +
           "/host.log says:\n" + last_lines(l.run() + "/host.log", 20);
  return false;
}

// The scheduler's grace covers the 3 s it gives its running tasks.
const Server kServers[] = {
    {"vendor", Place::kMachine, "vendor.log", "run/vendor.port", 15, 2000, vendor_command,
     name_vendor, false},
    {"scheduler", Place::kSandbox, "scheduler.log", nullptr, 0, 5000, scheduler_command, nullptr,
     false},
    {"host", Place::kSandbox, "host.log", "root/tmp/.host.port", 30, 5000, host_command,
     host_answers, true},
};

// ---------------------------------------------------------------------------------------------
// The keeper: what the launcher forks to do the work

class Keeper {
 public:
  Keeper(Layout layout, UniqueFd signals, UniqueFd starter, pid_t starter_pid)
      : l_(std::move(layout)), signals_(std::move(signals)), children_(signal_fd({SIGCHLD})),
        starter_(std::move(starter)), starter_pid_(starter_pid) {
    g_starter_gone = starter_.get();
    g_stop_asked = signals_.get();
  }
  ~Keeper() { stop_all(); }
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  int start(bool reset, int lock);
  int test(const std::vector<std::string>& exec_args, int lock);

 private:
  int fail(const std::string& text) {
    say(text);
    return 1;
  }
  bool make_new(int lock);
  bool start_listener(std::string* error);
  int start_failed(const std::string& error);
  bool start_server(const Server& server, std::string* error);
  int watch();
  void listen_control();
  void answer_control();
  std::string listing();
  void stop_all();

  Layout l_;
  UniqueFd signals_;   // the stop signals
  UniqueFd children_;  // SIGCHLD: an adopted process has ended
  UniqueFd starter_;   // the launcher's pidfd
  pid_t starter_pid_;
  UniqueFd control_;
  UniqueFd stopper_;  // an `appliance stop`, answered (closed) once all has stopped
  Child listener_;
  std::deque<Child> servers_;  // in start order
  Child* command_ = nullptr;   // test: the command, whose end is the run's
  long front_port_ = 0;
  bool starter_lost_ = false;
  bool stopped_ = false;
};

// appliance new DIR, with the lock handed on.
bool Keeper::make_new(int lock) {
  Spawn s;
  s.argv = {l_.launcher, "new", l_.dir};
  s.new_session = false;
  s.keep_stdin = true;
  s.lock = lock;
  Child made;
  std::string error;
  if (!spawn(s, &made, &error)) {
    say(error);
    return false;
  }
  reap(made, -1);
  return WIFEXITED(made.status) && WEXITSTATUS(made.status) == 0;
}

// The listener gets SIGTERM as its parent-death signal, so that it still writes what is queued.
bool Keeper::start_listener(std::string* error) {
  const std::string binary = l_.build + "/appliance/sandbox/kivo-syslogd";
  if (access(binary.c_str(), X_OK) != 0) {
    *error = "system-log listener not built: " + binary;
    return false;
  }
  mkdir_p(l_.run(), 0755);
  unlink((l_.run() + "/syslogd.pid").c_str());
  Spawn s;
  s.argv = {binary, "--socket", l_.run() + "/dev-log", "--log", l_.dir + "/root/var/log/messages",
            "--pid-file", l_.run() + "/syslogd.pid"};
  s.log = l_.run() + "/syslogd.log";
  s.append = true;
  s.death_signal = SIGTERM;
  listener_.name = "system-log listener";
  listener_.grace_ms = 5000;
  if (spawn(s, &listener_, error) && wait_number_file(l_.run() + "/syslogd.pid", listener_, 5) > 0) {
    return true;
  }
  *error = "system-log listener did not start (see " + l_.run() + "/syslogd.log)";
  return false;
}

bool Keeper::start_server(const Server& server, std::string* error) {
  Spawn s;
  s.argv = server.command(l_);
  s.log = l_.run() + "/" + server.log;
  Child& child = servers_.emplace_back();
  child.name = server.name;
  child.grace_ms = server.grace_ms;
  UniqueFd stop_read;
  if (server.place == Place::kSandbox) {
    // bwrap is the keeper's child and the server bwrap's: the relay between them turns the
    // closed stop pipe into a SIGTERM from the server's own parent, so the server ends by
    // itself before bwrap does.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      *error = "cannot make a pipe: " + error_text(errno);
      return false;
    }
    stop_read.reset(ends[0]);
    child.stop.reset(ends[1]);
    std::vector<std::string> inside = {l_.launcher, "exec", l_.dir, "--", l_.self, "relay", "--"};
    inside.insert(inside.end(), s.argv.begin(), s.argv.end());
    s.argv = inside;
    s.stop = stop_read.get();
  }
  if (!spawn(s, &child, error)) return false;
  stop_read.reset();
  if (server.ready_file == nullptr) return true;
  long number = wait_number_file(l_.dir + "/" + server.ready_file, child, server.ready_seconds);
  if (number < 0) {
    *error = std::string("the ") + server.name + " did not start; its log " + s.log + " says:\n" +
             last_lines(s.log, 20);
    return false;
  }
  if (server.front) front_port_ = number;
  return server.on_ready == nullptr || server.on_ready(l_, number, child, error);
}

// The control socket run/supervisor.sock (its owner only), bound through the folder's
// descriptor so that a long state folder path still fits. Without it, only stop and processes
// are missing: the appliance runs all the same.
void Keeper::listen_control() {
  UniqueFd run(open(l_.run().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!run || !sock) return;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", run.get(), kControlSocket);
  unlinkat(run.get(), kControlSocket, 0);
  mode_t old = umask(077);
  bool bound = bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               listen(sock.get(), 16) == 0;
  umask(old);
  if (bound) control_ = std::move(sock);
}

// "PID PPID START CMDLINE" of the launcher and everything below it, one a line: the keeper,
// its children, theirs, and so on (what the keeper adopted included).
std::string Keeper::listing() {
  std::string text;
  std::vector<pid_t> queue = {starter_pid_};
  for (size_t i = 0; i < queue.size() && i < kMaxProcesses; ++i) {
    char state = 0;
    pid_t parent = 0;
    unsigned long long start = 0;
    if (!process_stat(queue[i], &state, &parent, &start) || state == 'Z') continue;
    text += std::to_string(queue[i]) + " " + std::to_string(parent) + " " + std::to_string(start) +
            " " + command_line(queue[i]) + "\n";
    for (pid_t child : children_of(queue[i])) queue.push_back(child);
  }
  return text;
}

void Keeper::answer_control() {
  UniqueFd client(accept4(control_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!client) return;
  ucred peer = {};
  socklen_t size = sizeof peer;
  if (getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      (peer.uid != 0 && peer.uid != geteuid()) || !wait_readable(client.get(), kCommandWaitMs)) {
    return;
  }
  // A client that does not read its answer holds the keeper up for a second at most.
  timeval limit = {kCommandWaitMs / 1000, 0};
  setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  char command[32];
  ssize_t n = read(client.get(), command, sizeof command);
  if (n <= 0) return;
  const std::string asked(command, static_cast<size_t>(n));
  if (asked == "processes\n") {
    write_all(client.get(), listing());
  } else if (asked == "stop\n") {
    stopper_ = std::move(client);
  }
}

// Stops everything in the reverse order of its start: the servers, then the listener, which
// writes what is queued first; then what they left. Once the launcher is gone, nobody waits
// for an orderly end: the servers get SIGKILL at once (the listener still its SIGTERM).
void Keeper::stop_all() {
  if (stopped_) return;
  stopped_ = true;
  for (auto it = servers_.rbegin(); it != servers_.rend(); ++it) stop_child(*it, starter_lost_);
  stop_child(listener_, false);
  end_adopted();
  if (control_) unlink((l_.run() + "/" + kControlSocket).c_str());
}

// Runs until a stop signal, `appliance stop` or the launcher's end; a server that ends on its
// own ends the appliance too, saying which one and how.
int Keeper::watch() {
  std::deque<Child*> watched = {&listener_};
  for (Child& server : servers_) watched.push_back(&server);
  for (;;) {
    std::vector<int> fds = {signals_.get(), starter_.get(), control_.get(), children_.get()};
    for (const Child* child : watched) fds.push_back(child->pidfd.get());
    const int woke = wait_any(fds, -1);
    signalfd_siginfo info;
    if (woke == 0) {
      if (read(signals_.get(), &info, sizeof info) != sizeof info) continue;
      stop_all();
      return 128 + static_cast<int>(info.ssi_signo);
    }
    if (woke == 1) {
      starter_lost_ = true;
      stop_all();
      return 128 + SIGKILL;
    }
    if (woke == 2) {
      answer_control();
      if (!stopper_) continue;
      stop_all();
      return 0;
    }
    if (woke == 3) {
      while (read(children_.get(), &info, sizeof info) == sizeof info) {
      }
      reap_ended_orphans(watched);
      continue;
    }
    if (woke < 0) return fail("poll: " + error_text(errno));
    Child& ended = *watched[static_cast<size_t>(woke) - 4];
    reap(ended, -1);
    const int status = shell_status(ended.status);
    if (&ended == command_) {
      stop_all();
      return status;
    }
    stop_all();
    return fail("stopped: the " + ended.name + " ended with status " + std::to_string(status) +
                " (logs in " + l_.run() + "/)");
  }
}

// A launcher gone or a stop asked for while a server started is no failure of the server's:
// everything stops as it would have once running. Else error is said.
int Keeper::start_failed(const std::string& error) {
  signalfd_siginfo info;
  if (wait_readable(starter_.get(), 0)) {
    starter_lost_ = true;
    stop_all();
    return 128 + SIGKILL;
  }
  if (wait_readable(signals_.get(), 0) && read(signals_.get(), &info, sizeof info) == sizeof info) {
    stop_all();
    return 128 + static_cast<int>(info.ssi_signo);
  }
  return fail(error);
}

int Keeper::start(bool reset, int lock) {
  std::string error;
  struct stat root;
  if ((reset || stat((l_.dir + "/root").c_str(), &root) != 0) && !make_new(lock)) return 1;
  mkdir_p(l_.run(), 0755);
  unlink((l_.run() + "/vendor.port").c_str());
  unlink((l_.dir + "/root/tmp/.host.port").c_str());
  listen_control();
  if (!start_listener(&error)) return start_failed(error);
  for (const Server& server : kServers) {
    if (!start_server(server, &error)) return start_failed(error);
  }
  printf("Support center: http://127.0.0.1:%ld/\n", front_port_);
  printf("Sign in as admin with the password in %s/admin-password\n", l_.dir.c_str());
  fflush(stdout);
  return watch();
}

int Keeper::test(const std::vector<std::string>& exec_args, int lock) {
  std::string error;
  if (!make_new(lock)) return 1;
  if (!start_listener(&error)) return start_failed(error);
  Spawn s;
  s.argv = {l_.launcher, "exec", l_.dir};
  s.argv.insert(s.argv.end(), exec_args.begin(), exec_args.end());
  s.new_session = false;
  s.keep_stdin = true;
  command_ = &servers_.emplace_back();
  command_->name = "test";
  if (!spawn(s, command_, &error)) return fail(error);
  return watch();
}

// ---------------------------------------------------------------------------------------------
// The launcher

// Takes the flock of fd, waiting up to seconds for it. true once it is held.
bool lock_within(int fd, int seconds) {
  struct sigaction alarm_action = {};
  alarm_action.sa_handler = on_alarm;
  sigaction(SIGALRM, &alarm_action, nullptr);
  g_alarm = 0;
  alarm(static_cast<unsigned>(seconds));
  int locked;
  while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR && !g_alarm) {
  }
  alarm(0);
  return locked == 0;
}

// Takes the lock of the state folder dir, or says why not: one run owns a state folder.
UniqueFd take_lock(const std::string& dir) {
  mkdir_p(dir, 0755);
  const std::string path = dir + "/.lock";
  UniqueFd opened(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  UniqueFd lock = opened ? high_copy(opened.get()) : UniqueFd();
  if (!lock) {
    say("cannot open " + path + ": " + error_text(errno));
    return lock;
  }
  // A few seconds of grace: a run that is just stopping holds it until it has ended.
  if (!lock_within(lock.get(), kLockGraceSeconds)) {
    std::string holder;
    read_file(path, holder);
    while (!holder.empty() && holder.back() == '\n') holder.pop_back();
    say(dir + " is in use by another appliance (process " + (holder.empty() ? "unknown" : holder) +
        "); nothing was changed");
    return UniqueFd();
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(lock.get(), 0) != 0 || pwrite(lock.get(), pid.data(), pid.size(), 0) < 0) {
    say("cannot write " + path + ": " + error_text(errno));
    return UniqueFd();
  }
  return lock;
}


// start and test: takes the lock, forks the keeper, passes the stop signals on to it and ends
// as it ends, after ending what it left.
int launch(Layout layout, bool starting, char** rest, int count) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A server's closed pipe must not end the supervisor.
  signal(SIGPIPE, SIG_IGN);
  UniqueFd lock = take_lock(layout.dir);
  if (!lock) return 1;
  UniqueFd signals = signal_fd({SIGINT, SIGTERM, SIGHUP});
  const pid_t launcher = getpid();
  UniqueFd self(open_pidfd(launcher));
  if (!signals || !self) {
    say("cannot watch signals: " + error_text(errno));
    return 1;
  }
  pid_t keeper = fork();
  if (keeper < 0) {
    say("cannot start: " + error_text(errno));
    return 1;
  }
  if (keeper == 0) {
    // The launcher's pidfd, opened before the fork, says when it is gone.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signals.reset();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status;
    {
      Keeper work(std::move(layout), signal_fd({SIGINT, SIGTERM, SIGHUP}), std::move(self),
                  launcher);
      status = starting ? work.start(strcmp(rest[0], "1") == 0, lock.get())
                        : work.test(std::vector<std::string>(rest, rest + count), lock.get());
    }
    curl_global_cleanup();
    fflush(stdout);
    _exit(status);
  }
  self.reset();
  UniqueFd keeper_fd(open_pidfd(keeper));
  Child work;
  work.pid = keeper;
  work.pidfd = std::move(keeper_fd);
  for (;;) {
    const int woke = wait_any({work.pidfd.get(), signals.get()}, -1);
    if (woke == 0 || woke < 0) break;
    signalfd_siginfo info;
    if (read(signals.get(), &info, sizeof info) == sizeof info) {
      signal_pidfd(work.pidfd.get(), static_cast<int>(info.ssi_signo));
    }
  }
  reap(work, -1);
  end_adopted();
  return shell_status(work.status);
}

// ---------------------------------------------------------------------------------------------
// What the supervisor starts of itself, and its clients

// Inside the sandbox, between bwrap and a server: runs program as its child and passes a stop
// on as SIGTERM, when the stop pipe on descriptor 3 closes or SIGTERM, SIGINT or SIGHUP comes;
// ends as the program ends.
int run_relay(char** program) {
  UniqueFd signals = signal_fd({SIGCHLD, SIGTERM, SIGINT, SIGHUP});
  UniqueFd stop(kStopFd);
  if (!signals || fcntl(stop.get(), F_SETFD, FD_CLOEXEC) != 0) return 125;
  const pid_t relay = getpid();
  sigset_t none;
  sigemptyset(&none);
  pid_t child = fork();
  if (child < 0) return 125;
  if (child == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != relay) _exit(125);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program[0], program);
    _exit(127);
  }
  for (;;) {
    const int woke = wait_any({signals.get(), stop.get()}, -1);
    if (woke == 1) {
      kill(child, SIGTERM);
      stop.reset();
    }
    signalfd_siginfo info;
    if (woke != 0 || read(signals.get(), &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo != SIGCHLD) {
      kill(child, static_cast<int>(info.ssi_signo));
      continue;
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) end_like(status);
  }
}

// Runs program as a subreaper; once it has ended, ends whatever it left running (adopted
// here) and writes those to report, "PID CMDLINE" a line (no file when there were none). The
// exit status is the program's.
int run_reap(const std::string& report, char** program) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A Ctrl-C is the program's to take; what it leaves is ended here all the same.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  Spawn s;
  for (char** arg = program; *arg != nullptr; ++arg) s.argv.push_back(*arg);
  s.new_session = false;
  s.keep_stdin = true;
  s.death_signal = SIGTERM;
  s.search_path = true;
  unlink(report.c_str());
  Child child;
  std::string error;
  if (!spawn(s, &child, &error)) {
    fprintf(stderr, "kivo-supervisor: %s\n", error.c_str());
    return 125;
  }
  // What it adopts meanwhile is reaped as it ends.
  int status = 0;
  for (;;) {
    pid_t ended = waitpid(-1, &status, 0);
    if (ended == child.pid || (ended < 0 && errno != EINTR)) break;
  }
  std::string text;
  for (const std::string& line : end_adopted()) text += line + "\n";
  if (!text.empty() && replace_whole(report, text, 0644) != 0) {
    fprintf(stderr, "kivo-supervisor: cannot write %s: %s\n%s", report.c_str(), strerror(errno),
            text.c_str());
  }
  return shell_status(status);
}

// A client of a running start's control socket: sends command and copies the answer to
// standard output until the keeper closes the connection.
int ask(const std::string& dir, const std::string& command) {
  const std::string run = dir + "/run";
  UniqueFd folder(open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", folder.get(), kControlSocket);
  if (!folder || !sock || connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    say("no appliance runs in " + dir);
    return 1;
  }
  // The launcher, named in the lock while its start runs (its keeper took the connection), so
  // that a stop returns only once the launcher itself has left: its lock frees a moment before.
  UniqueFd launcher;
  if (command == "stop") {
    std::string holder;
    read_store_file(dir + "/.lock", 64, holder);
    char* end = nullptr;
    const long pid = strtol(holder.c_str(), &end, 10);
    if (pid > 0 && end != holder.c_str()) launcher.reset(open_pidfd(static_cast<pid_t>(pid)));
  }
  if (!write_all(sock.get(), command + "\n")) return 1;
  char buf[65536];
  ssize_t n;
  while ((n = read(sock.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0 && !write_all(STDOUT_FILENO, buf, static_cast<size_t>(n))) return 1;
  }
  if (n != 0) return 1;
  if (command != "stop") return 0;
  // The keeper closes the connection as it leaves; the start has ended once the launcher has
  // too, which frees the state folder's lock.
  UniqueFd lock(open((dir + "/.lock").c_str(), O_RDWR | O_CLOEXEC));
  if (!lock || !lock_within(lock.get(), kStopWaitSeconds)) return 1;
  return !launcher || wait_readable(launcher.get(), kStopWaitSeconds * 1000) ? 0 : 1;
}

int usage() {
  fprintf(stderr,
          "usage: kivo-supervisor start LAUNCHER DIR BUILD WEB PORT RESET\n"
          "       kivo-supervisor test LAUNCHER DIR BUILD [EXEC-OPTIONS...] -- CMD [ARGS...]\n"
          "       kivo-supervisor stop DIR | processes DIR\n"
          "       kivo-supervisor reap REPORT -- CMD [ARGS...]\n");
  return 2;
}

// The program after "--" at argv[at]; null when there is none.
char** after_dashes(int argc, char** argv, int at) {
  return at + 1 < argc && strcmp(argv[at], "--") == 0 ? argv + at + 1 : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "relay") {
    char** program = after_dashes(argc, argv, 2);
    return program == nullptr ? usage() : run_relay(program);
  }
  if (command == "reap" && argc >= 5) {
    char** program = after_dashes(argc, argv, 3);
    return program == nullptr ? usage() : run_reap(argv[2], program);
  }
  if ((command == "stop" || command == "processes") && argc == 3) return ask(argv[2], command);

  const bool starting = command == "start" && argc == 8;
  if (!starting && !(command == "test" && argc >= 7)) return usage();
  Layout layout;
  layout.launcher = argv[2];
  layout.dir = argv[3];
  layout.build = argv[4];
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return usage();
  layout.self.assign(self, static_cast<size_t>(n));
  if (starting) {
    layout.web = argv[5];
    layout.port = atoi(argv[6]);
    return launch(std::move(layout), true, argv + 7, 1);
  }
  return launch(std::move(layout), false, argv + 5, argc - 5);
}
