// kivo-tether: runs a program in a process group of its own that ends with the process that
// started it. The platform starts every program through it, so a web API host that dies (even
// by SIGKILL) takes what it started with it: a log collector and all it started in turn.
//
//   kivo-tether STARTER-PID PROGRAM [ARGS...]
//
// STARTER-PID must be the tether's parent. Descriptor 3, when open at the start, is the report
// pipe: the tether writes one int there, the errno of a failed start (the program could not be
// run, or the starter is already gone), and closes it once the program runs. Without it nothing
// is reported, and the descriptors the tether opens itself are never taken for it. While the program runs:
// - SIGTERM, SIGINT, SIGHUP and SIGQUIT sent to the tether go on to the program's group;
// - when the starter ends, the whole group gets SIGKILL and the tether leaves once the group
//   is empty;
// - when the program ends, the tether ends the same way (its exit status, or its signal).
// The program's PATH starts with the folder of the appliance's own built tools (its gzip, which
// tar -z runs by name), so the appliance's programs find them before the machine's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "appliance/programs/process_end.h"
#include "frame/raii.h"

namespace {

constexpr int kReportFd = 3;
// Whether descriptor 3 was open when the tether started, so is the report pipe; decided first.
bool g_reporting = false;
// How long the tether waits for a killed group to be gone before it leaves anyway.
constexpr int kGroupEndMs = 5000;

void report(int error) {
  if (!g_reporting) return;
  while (write(kReportFd, &error, sizeof(error)) < 0 && errno == EINTR) {
  }
}

// The appliance's tools first, then the PATH the tether was given (or none).
void put_tools_first() {
  const char* path = getenv("PATH");
  std::string tools = std::string(KIVO_TOOLS_DIR) + (path && *path ? ":" + std::string(path) : "");
  setenv("PATH", tools.c_str(), 1);
}

bool parse_pid(const char* text, pid_t* pid) {
  errno = 0;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0 || value > INT_MAX) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

// Kills every process of group and waits (bounded) until none is left.
void kill_group(pid_t group, pid_t leader) {
  for (int waited = 0; waited < kGroupEndMs; waited += 10) {
    if (kill(-group, SIGKILL) < 0 && errno == ESRCH) return;
    waitpid(leader, nullptr, WNOHANG);
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_reporting = fcntl(kReportFd, F_GETFD) >= 0;
  pid_t starter = 0;
  if (argc < 3 || !parse_pid(argv[1], &starter)) {
    fprintf(stderr, "usage: kivo-tether STARTER-PID PROGRAM [ARGS...]\n");
    report(EINVAL);
    return 2;
  }
  // The report pipe is the tether's alone; the program's copy reports only a failed exec.
  if (g_reporting) fcntl(kReportFd, F_SETFD, FD_CLOEXEC);

  sigset_t handled, previous;
  sigemptyset(&handled);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&handled, s);
  sigprocmask(SIG_BLOCK, &handled, &previous);
  UniqueFd signals(signalfd(-1, &handled, SFD_CLOEXEC));
  UniqueFd starter_fd(open_pidfd(starter));
  if (!signals || !starter_fd) {
    report(errno);
    return 125;
  }
  // Opened after the starter may have gone: its pid may since name another process.
  if (getppid() != starter) {
    report(ESRCH);
    return 125;
  }

  put_tools_first();
  pid_t child = fork();
  if (child < 0) {
    report(errno);
    return 125;
  }
  if (child == 0) {
    setpgid(0, 0);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    execv(argv[2], argv + 2);
    report(errno);
    _exit(127);
  }
  setpgid(child, child);  // also here: a signal may come before the child got to it
  if (g_reporting) close(kReportFd);

  for (;;) {
    pollfd fds[] = {{signals.get(), POLLIN, 0}, {starter_fd.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      kill_group(child, child);
      return 125;
    }
    if (fds[1].revents & POLLIN) {
      kill_group(child, child);
      return 128 + SIGKILL;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info;
    if (read(signals.get(), &info, sizeof(info)) != sizeof(info)) continue;
    if (info.ssi_signo != SIGCHLD) {
      kill(-child, static_cast<int>(info.ssi_signo));
      continue;
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) end_like(status);
  }
}
