// Program runs. Programs are started with posix_spawn (never through a shell), with standard
// input from /dev/null, default signal dispositions and an empty signal mask, and with every
// descriptor above standard error closed, whatever the caller's descriptors say about
// close-on-exec. Each runs in a process group of its own under kivo-tether, which kills that
// group when the calling process ends, however it ends. Only the runs' own children are waited for; SIGCHLD is left alone.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appliance/platform/klibc_internal.h"
#include "frame/raii.h"

extern char** environ;

namespace {

constexpr char kTether[] = KIVO_TETHER;
// The descriptor on which the tether reports a failed start.
constexpr int kReportFd = 3;

// Where the child's standard output or error goes.
enum class Sink { kInherit, kNull, kFd };

struct Streams {
  Sink out = Sink::kInherit;
  int out_fd = -1;  // with Sink::kFd
  Sink err = Sink::kInherit;
};

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

int add_sink(posix_spawn_file_actions_t* actions, int target, Sink sink, int fd) {
  switch (sink) {
    case Sink::kNull:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
    case Sink::kFd:
      return posix_spawn_file_actions_adddup2(actions, fd, target);
    case Sink::kInherit:
      break;
  }
  return 0;
}

// Starts prog with argv (argv[0] included, null-terminated) under the tether (kivo-tether),
// so the program and all it starts end when this process ends. 0 with *pid (the tether's,
// which ends as the program does), or -1 with errno: a program that could not be run fails
// the spawn itself, as it would without the tether.
int spawn_program(const char* prog, const std::vector<char*>& argv, const Streams& streams,
                  pid_t* pid) {
  if (prog == nullptr || prog[0] == '\0') return kivo::fail_with(ENOENT);
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return kivo::fail_with(ENOMEM);
  int report_ends[2];
  if (pipe2(report_ends, O_CLOEXEC) != 0) return kivo::fail_errno();
  UniqueFd report(report_ends[0]);
  UniqueFd report_write(report_ends[1]);

  int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = add_sink(actions.get(), 1, streams.out, streams.out_fd);
  if (rc == 0) rc = add_sink(actions.get(), 2, streams.err, -1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), report_write.get(), kReportFd);
  // The host holds many descriptors, not all of them close-on-exec.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), kReportFd + 1);

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes.get(), &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attributes.get(), &none);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  std::string starter = std::to_string(getpid());
  std::vector<char*> tethered{const_cast<char*>(kTether), starter.data()};
  tethered.insert(tethered.end(), argv.begin(), argv.end());
  if (rc == 0) rc = posix_spawn(pid, kTether, actions.get(), attributes.get(), tethered.data(), environ);
  if (rc != 0) return kivo::fail_with(rc);
  report_write.reset();
  // The tether reports a failed start and closes the pipe once the program runs.
  int error = 0;
  ssize_t n;
  while ((n = read(report.get(), &error, sizeof(error))) < 0 && errno == EINTR) {
  }
  if (n == 0) return 0;
  while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return kivo::fail_with(n == sizeof(error) && error != 0 ? error : EIO);
}

// Waits for the run's own child. Its wait status, or -1 with errno.
int wait_child(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return kivo::fail_errno();
  }
  return 0;
}

// The exit status of a finished child, or -1 (ECANCELED) when a signal ended it.
int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return kivo::fail_with(ECANCELED);
}

// Collects the null-terminated variadic arguments behind prog as argv.
std::vector<char*> collect_args(const char* prog, va_list args) {
  std::vector<char*> argv{const_cast<char*>(prog)};
  while (const char* arg = va_arg(args, const char*)) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  return argv;
}

// The children behind the streams of KLIBCPopen.
std::mutex g_popen_mutex;
std::map<FILE*, pid_t> g_popen_children;

}  // namespace

extern "C" int KLIBCExec(const char* prog, const char* arg1, const char* arg2, const char* arg3,
                         const char* arg4) {
  if (kivo::fault_injected(FaultCall::kExec)) return -1;
  // The arguments end at the first empty slot.
  std::vector<char*> argv{const_cast<char*>(prog)};
  for (const char* arg : {arg1, arg2, arg3, arg4}) {
    if (arg == nullptr) break;
    argv.push_back(const_cast<char*>(arg));
  }
  argv.push_back(nullptr);
  pid_t pid;
  int status;
  if (spawn_program(prog, argv, Streams(), &pid) != 0) return -1;
  if (wait_child(pid, &status) != 0) return -1;
  return exit_status(status);
}

extern "C" int KLIBCExecl(const char* prog, int options, ...) {
  if (kivo::fault_injected(FaultCall::kExecl)) return -1;
  va_list args;
  va_start(args, options);
  std::vector<char*> argv = collect_args(prog, args);
  va_end(args);

  // Standard input is always /dev/null and no shell is ever used, so those two bits ask for
  // what happens anyway.
  Streams streams;
  if (options & KLIBC_EXECL_STDOUT_NULL) streams.out = Sink::kNull;
  if (options & KLIBC_EXECL_STDERR_NULL) streams.err = Sink::kNull;
  pid_t pid;
  if (spawn_program(prog, argv, streams, &pid) != 0) return -1;
  if (!(options & KLIBC_EXECL_WAIT)) {
    // Not waited for by the caller, but still reaped: no zombie, and no foreign child touched.
    // Without a thread to spare, the caller waits after all.
    int status;
    try {
      std::thread([pid] {
        int child_status;
        wait_child(pid, &child_status);
      }).detach();
    } catch (...) {
      wait_child(pid, &status);
    }
    return 0;
  }
  int status;
  if (wait_child(pid, &status) != 0) return -1;
  bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if ((options & KLIBC_EXECL_STATUS_FAILS) && !clean) return kivo::fail_with(ECANCELED);
  return 0;
}

extern "C" FILE* KLIBCPopen(const char* prog, const char* mode, ...) {
  if (kivo::fault_injected(FaultCall::kPopen)) return nullptr;
  if (mode == nullptr || strcmp(mode, "r") != 0) {
    kivo::fail_with(EINVAL);
    return nullptr;
  }
  va_list args;
  va_start(args, mode);
  std::vector<char*> argv = collect_args(prog, args);
  va_end(args);

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    kivo::fail_errno();
    return nullptr;
  }
  UniqueFd write_end(ends[1]);
  UniqueFile stream(fdopen(ends[0], "r"));
  if (!stream) {
    kivo::fail_errno();
    close(ends[0]);
    return nullptr;
  }
  Streams streams;
  streams.out = Sink::kFd;
  streams.out_fd = write_end.get();
  pid_t pid;
  if (spawn_program(prog, argv, streams, &pid) != 0) return nullptr;
  write_end.reset();
  std::lock_guard<std::mutex> lock(g_popen_mutex);
  g_popen_children[stream.get()] = pid;
  return stream.release();
}

extern "C" int KLIBCPclose(FILE* stream) {
  // A faulted close still closes and waits, so no descriptor or zombie is left behind.
  bool faulted = kivo::fault_injected(FaultCall::kPclose);
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(g_popen_mutex);
    auto it = g_popen_children.find(stream);
    if (it != g_popen_children.end()) {
      pid = it->second;
      g_popen_children.erase(it);
    }
  }
  // Not a stream of ours: leave it alone.
  if (pid < 0) return kivo::fail_with(EINVAL);
  fclose(stream);
  int status;
  if (wait_child(pid, &status) != 0) return -1;
  if (faulted) return kivo::fail_with(EIO);
  return exit_status(status);
}
