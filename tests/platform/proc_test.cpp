// The process split: the background process is nobody's zombie, holds no inherited descriptor
// and starts with an empty signal mask.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/klibc.h"
#include "platform_test_util.h"

namespace {

enum CallerResult { kCallerOk = 0, kSplitFailed = 2, kLeftAChild = 3, kBackgroundIsOurs = 4 };

TEST(ProcFork, DetachedChildWithCleanState) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::string report = dir / "report";
  // The split runs in a caller process of its own, so "no children left" is exact there.
  pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    int inherited = open("/dev/null", O_RDONLY);  // not close-on-exec, as a host might hold
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);

    int pid = KLIBCProcFork();
    if (pid == 0) {
      bool closed = fcntl(inherited, F_GETFD) < 0 && errno == EBADF;
      sigset_t now;
      sigprocmask(SIG_SETMASK, nullptr, &now);
      std::string text = std::string(closed ? "closed" : "open") + " " +
                         (sigismember(&now, SIGUSR1) ? "blocked" : "unblocked") + "\n";
      write_text(report + ".part", text);
      rename((report + ".part").c_str(), report.c_str());
      _exit(0);
    }
    if (pid < 0) _exit(kSplitFailed);
    int status;
    if (waitpid(pid, &status, WNOHANG) != -1 || errno != ECHILD) _exit(kBackgroundIsOurs);
    if (waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD) _exit(kLeftAChild);
    _exit(kCallerOk);
  }
  int status = 0;
  ASSERT_EQ(waitpid(caller, &status, 0), caller);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kCallerOk);
  ASSERT_TRUE(eventually([&] { return access(report.c_str(), F_OK) == 0; }));
  EXPECT_EQ(read_text(report), "closed unblocked\n");
}

}  // namespace
