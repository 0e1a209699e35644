// The process split used for work that outlives a request.
//
// The caller forks a short-lived child, which forks the background process and exits at once;
// the caller reaps the short-lived child, so the background process is never the caller's
// child and never its zombie, and SIGCHLD can stay at its default. The background process
// starts with only standard input, output and error open and an empty signal mask.
//
// The caller is a threaded server: the copies it forks hold whatever locks its other threads
// held at that instant (the allocator's, the system log's, any library's). So both children
// make only async-signal-safe calls, the forks skip the atfork handlers (_Fork), and the
// background process must exec a program before it does anything else.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "appliance/platform/klibc_internal.h"
#include "frame/io.h"
#include "frame/raii.h"

namespace {

// Closes every descriptor from 3 on; async-signal-safe. highest: the last one that may be open,
// for kernels without close_range.
void close_inherited_descriptors(long highest) {
  if (close_range(3, ~0U, 0) == 0) return;
  for (long fd = 3; fd <= highest; ++fd) close(static_cast<int>(fd));
}

}  // namespace

extern "C" int KLIBCProcFork(void) {
  if (kivo::fault_injected(FaultCall::kProcFork)) return -1;
  long highest = sysconf(_SC_OPEN_MAX);
  if (highest < 0) highest = 65535;

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return kivo::fail_errno();
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);

  pid_t middle = _Fork();
  if (middle < 0) return kivo::fail_errno();
  if (middle == 0) {
    // Passes the background process's id, or minus the fork's errno, back to the caller.
    pid_t background = _Fork();
    if (background == 0) {
      close_inherited_descriptors(highest);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // Already closed above; nothing of the pipe is the background process's to close.
      read_end.release();
      write_end.release();
      return 0;
    }
    int report = background > 0 ? background : -errno;
    _exit(write_all(write_end.get(), &report, sizeof report) ? 0 : 1);
  }

  write_end.reset();
  int report = 0;
  errno = 0;
  bool reported = read_all(read_end.get(), &report, sizeof report);
  int read_errno = errno;
  int status;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!reported) return kivo::fail_with(read_errno != 0 ? read_errno : EPIPE);
  if (report < 0) return kivo::fail_with(-report);
  return report;
}
