// How the appliance's process keepers (kivo-tether, kivo-supervisor) name, watch and mirror the
// end of a process they started. Header-only.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// A descriptor that stays readable-ready once process pid has ended, whatever pid comes to name
// later. -1 with errno set (ESRCH: no such process).
inline int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Sends signal to the process behind pidfd only. 0, or -1 with errno set.
inline int signal_pidfd(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// A wait status as a shell shows it: the exit status, or 128 plus the signal that ended it.
inline int shell_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends the calling process as the one with wait status ended: with its exit status, or by its
// signal.
[[noreturn]] inline void end_like(int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  int signal = WTERMSIG(status);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}
