/*
 * Runs a whole appliance as a child process and observes it through its log, its notifications and
 * the process list. The RunningAppliance constructor forks the appliance command, then reads its
 * output from a pipe until a line with the host's address arrives; that address is what makes ok()
 * true. On success the pipe stays open until stop(), which the destructor calls; on failure error_
 * holds the reason. The waiting functions reread their whole file on each pass and compare against
 * a steady-clock deadline.
 */
#include "tests/support/appliance_env.h"

#include "tests/support/http_client.h"
#include "tests/support/process_info.h"
#include "frame/raii.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace {

constexpr char kSystemLog[] = "/var/log/messages";
constexpr char kReadyLine[] = "Support center: ";
// The clock starts right after the fork, so for a fresh appliance this limit covers the `new` step
// as well as `start`.
constexpr int kStartTimeoutMs = 60000;

}  // namespace

std::string system_log() {
  std::ifstream in(kSystemLog, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool wait_for_log(const std::string& text, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::istringstream log(system_log());
    for (std::string line; std::getline(log, line);) {
      if (line.find(text) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void clear_system_log() {
  // Truncated in place: the listener appends to the same file.
  std::ofstream(kSystemLog, std::ios::trunc);
}

std::vector<std::string> notification_lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  // A line without a tab is kept whole: rfind then gives npos, and substr(0, npos) is the full
  // line.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.rfind('\t')));
  return lines;
}

std::vector<std::string> wait_for_notification_lines(size_t count, const std::string& file,
                                                     int timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  std::vector<std::string> lines = notification_lines(file);
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines = notification_lines(file);
  }
  return lines;
}

namespace {

// Calls found(pid, dir) for each process in the process folder proc, with its /proc folder open
// as dir for the call.
template <typename Found>
void each_process(const char* proc, Found found) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(proc, error)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // The open folder stays tied to this process: if it ends and its number is reused, reads
    // through dir fail instead of showing the newcomer.
    UniqueFd dir(open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) found(pid, dir.get());
  }
}

// The command line of the process open as dir, its arguments joined by blanks; false once it
// has ended.
bool command_line(int dir, std::string* cmdline) {
  if (!read_process_file(dir, "cmdline", cmdline)) return false;
  for (char& c : *cmdline) {
    if (c == '\0') c = ' ';
  }
  return true;
}

// Whether the process open as dir is one of the supervisor's relays, which sit between bwrap
// and a server and name the server's whole command line in their own.
bool is_relay(int dir, const std::string& cmdline) {
  char exe[4096];
  ssize_t n = readlinkat(dir, "exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  const std::string program(exe, static_cast<size_t>(n));
  // 16 is the length of "/kivo-supervisor"; the leading slash makes the whole file name match, not
  // just its ending.
  return program.size() >= 16 && program.compare(program.size() - 16, 16, "/kivo-supervisor") == 0 &&
         cmdline.find(" relay -- ") != std::string::npos;
}

}  // namespace

std::vector<std::string> processes_with(const std::string& text, const std::string& state_dir) {
  // Inside the sandbox /proc is the appliance's and the machine's is at /.kproc.
  std::error_code error;
  const char* proc = std::filesystem::is_directory("/.kproc", error) ? "/.kproc" : "/proc";
  // mountinfo names a bind mount's source within its own file system, so the state folder is
  // translated to that form first. The "/root/" at the end keeps "/b/x" from matching a neighbour
  // such as "/b/x2".
  const std::string mark = state_dir.empty() ? "" : mount_source_path(state_dir) + "/root/";
  std::vector<std::string> found;
  each_process(proc, [&](const std::string& pid, int dir) {
    std::string cmdline, mounts;
    if (!command_line(dir, &cmdline) || cmdline.find(text) == std::string::npos) return;
    if (is_relay(dir, cmdline)) return;
    if (!mark.empty() && (!read_process_file(dir, "mountinfo", &mounts) ||
                          mounts.find(mark) == std::string::npos)) {
      return;
    }
    found.push_back(pid + " " + cmdline);
  });
  return found;
}

std::string test_state_dir(const std::string& name) {
  return std::string(KIVO_BINARY_DIR) + "/appliances/" + name;
}

std::string admin_password(const std::string& state_dir) {
  std::ifstream in(state_dir + "/admin-password");
  std::string password;
  std::getline(in, password);
  return password;
}

std::string own_admin_password() {
  const char* state = getenv("APPLIANCE_STATE");
  return state == nullptr ? "" : admin_password(state);
}

bool RunningAppliance::sign_in(HttpClient& client) const {
  HttpResponse reply = client.sign_in("admin", admin_password(state_dir_));
  return reply.status == 200 && reply.body.find("\"success\":true") != std::string::npos;
}

RunningAppliance::RunningAppliance(std::string state_dir, bool fresh, bool reset)
    : state_dir_(std::move(state_dir)) {
  std::string command = std::string(KIVO_SOURCE_DIR) + "/appliance/sandbox/appliance";
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  pid_t test = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Its own process group, so the destructor stops the command and all it started; and
    // it dies with the test, however that ends.
    setpgid(0, 0);
    // The signal is armed only from this call on, so a test that died between fork and prctl would
    // go unnoticed; the changed parent id shows that case.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test) _exit(125);
    dup2(pipe_fds[1], STDOUT_FILENO);
    if (fresh) {
      int status = 0;
      pid_t made = fork();
      if (made == 0) {
        execl(command.c_str(), command.c_str(), "new", state_dir_.c_str(), nullptr);
        _exit(127);
      }
      if (made < 0 || waitpid(made, &status, 0) != made || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        _exit(126);
      }
    }
    execl(command.c_str(), command.c_str(), "start", state_dir_.c_str(), "--port", "0",
          reset ? "--reset" : nullptr, nullptr);
    _exit(127);
  }
  // While the parent held a write end, read would never report end of file and a dead child would
  // look like a slow one.
  close(pipe_fds[1]);
  output_ = pipe_fds[0];
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  setpgid(pid_, pid_);  // also here: the destructor may run before the child got to it

  // Reads the command's output until the ready line, the command's end or the time limit.
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  for (;;) {
    // The search covers all output so far because the ready line may arrive split over several
    // reads; it counts once its newline is there.
    size_t at = seen.find(kReadyLine);
    size_t end = at == std::string::npos ? at : seen.find('\n', at);
    if (end != std::string::npos) {
      url_ = seen.substr(at + sizeof(kReadyLine) - 1, end - at - (sizeof(kReadyLine) - 1));
      return;
    }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd fd = {output_, POLLIN, 0};
    // The check on left must come first: a negative timeout would make poll wait without limit.
    if (left <= 0 || poll(&fd, 1, left) <= 0) {
      error_ = "appliance start did not report the host within the time limit";
      break;
    }
    char buf[512];
    ssize_t n = read(output_, buf, sizeof(buf));
    if (n <= 0) {
      error_ = "appliance start ended before the host answered (its errors are on stderr)";
      break;
    }
    seen.append(buf, static_cast<size_t>(n));
  }
  stop();
}

RunningAppliance::~RunningAppliance() { stop(); }

// Reaps the child once it has ended and sets pid_ to -1, so a later stop() cannot signal a number
// that the system has since given to another process.
bool RunningAppliance::wait_for_end(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pid_ > 0) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// May run twice, from a constructor that failed and then from the destructor: pid_ and output_ are
// set to -1 once dealt with, so the second call does nothing.
void RunningAppliance::stop() {
  if (pid_ > 0) {
    // The negative number addresses the whole process group, whose id is pid_ because of setpgid.
    // The wait after it has no time limit and covers just the group's leader.
    kill(-pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (output_ >= 0) {
    close(output_);
    output_ = -1;
  }
}
