// The process split and the system log: a connection that another thread opened just before the
// split must not follow the background process onto descriptors it opens later. Runs inside a
// fresh appliance, whose /dev/log has a listener.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/klibc.h"
#include "platform_test_util.h"

namespace {

// Stands in for a request thread that logs between the split's closelog() and its fork().
void log_in_the_window() { syslog(LOG_ERR, "proc_syslog_test: logged while splitting"); }

TEST(ProcFork, BackgroundLogLeavesItsOwnDescriptorsAlone) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::string report = dir / "report";
  pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    pthread_atfork(log_in_the_window, nullptr, nullptr);
    int pid = KLIBCProcFork();
    if (pid != 0) _exit(pid > 0 ? 0 : 2);
    // The lowest numbers again, one of them the number the stale connection had.
    std::vector<int> fds;
    for (int i = 0; i < 32; ++i) fds.push_back(open("/dev/null", O_RDONLY));
    syslog(LOG_ERR, "proc_syslog_test: background logs");
    // A descriptor closed behind our back may already have been reused by the log's new socket.
    int lost = 0;
    for (int fd : fds) {
      struct stat st;
      lost += fd < 0 || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) ? 1 : 0;
    }
    write_text(report + ".part", "lost " + std::to_string(lost) + "\n");
    rename((report + ".part").c_str(), report.c_str());
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(caller, &status, 0), caller);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(eventually([&] { return access(report.c_str(), F_OK) == 0; }));
  EXPECT_EQ(read_text(report), "lost 0\n");
}

}  // namespace
