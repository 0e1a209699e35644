// Program runs: exit statuses, runs that never started, arguments passed verbatim, what the
// child inherits, and pipe streams read from several threads at once.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/klibc.h"
#include "platform_test_util.h"

namespace {

// Reads the whole stream and closes it; the close's result in *status.
std::string drain(FILE* stream, int* status) {
  std::string text;
  char chunk[256];
  // fread returns 0 at end of file and on an error alike, so the loop ends either way; a short
  // chunk is appended by its length, not up to a NUL.
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, stream)) > 0) text.append(chunk, n);
  *status = KLIBCPclose(stream);
  // The bytes were copied out before the close, so the text stays valid although the stream is
  // gone.
  return text;
}

// A run that reached its own exit gives that status unchanged; a run cut short by a signal or one
// that never started gives a negative result, so the two cannot be confused.
TEST(Exec, ReportsExitStatusOrNotRun) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::string not_executable = dir / "script";
  write_text(not_executable, "#!/bin/sh\nexit 0\n");
  // The content would run as it stands; the missing execute bit is the one obstacle, so this case
  // tests permission alone.
  chmod(not_executable.c_str(), 0644);
  std::string no_format = dir / "garbage";
  // Executable, but with neither a binary header nor a #! line, so the kernel refuses it. A
  // fallback to a shell, as execvp does, would end in a shell's nonnegative status instead.
  write_text(no_format, "not a program\n");
  chmod(no_format.c_str(), 0755);

  struct Case {
    const char* what;
    std::string prog;
    const char* arg1;
    const char* arg2;
    int expected;  // -1: any negative result
  } kCases[] = {
      {"success", "/bin/true", nullptr, nullptr, 0},
      {"failure", "/bin/false", nullptr, nullptr, 1},
      {"status passes through", "/bin/sh", "-c", "exit 42", 42},
      {"killed by a signal", "/bin/sh", "-c", "kill -9 $$", -1},
      {"missing program", dir / "missing", nullptr, nullptr, -1},
      {"no execute permission", not_executable, nullptr, nullptr, -1},
      // Not a program: no shell is tried behind the caller's back.
      {"not a program", no_format, nullptr, nullptr, -1},
      {"a directory", dir.path(), nullptr, nullptr, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    int result = KLIBCExec(c.prog.c_str(), c.arg1, c.arg2, nullptr, nullptr);
    if (c.expected < 0) {
      EXPECT_LT(result, 0);
      // The error code must be set for a death by signal too, where no system call failed that
      // could have set it.
      EXPECT_NE(KLIBCErrGet(), 0);
    } else {
      EXPECT_EQ(result, c.expected);
    }
  }
}

// With -c, sh takes the first word after the script as $0, which $# leaves out: "sh" and "x"
// therefore count as 1.
TEST(Exec, ArgumentsEndAtFirstEmptySlot) {
  // $# counts the arguments after the script name ("sh").
  EXPECT_EQ(KLIBCExec("/bin/sh", "-c", "exit $#", "sh", "x"), 1);
  EXPECT_EQ(KLIBCExec("/bin/sh", "-c", "exit $#", nullptr, "x"), 0);
}

TEST(Exec, ChildGetsNoInheritedDescriptorsAndNullInput) {
  // A descriptor without close-on-exec, as a careless host might hold.
  int fd = open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are open in the child in their own right, so the probe means something for
  // 3 and above only.
  ASSERT_GE(fd, 3);
  // The shell itself looks for the number among its open descriptors and exits 0 when it is
  // absent.
  std::string probe = "test ! -e /proc/self/fd/" + std::to_string(fd);
  EXPECT_EQ(KLIBCExec("/bin/sh", "-c", probe.c_str(), nullptr, nullptr), 0);
  // $$ rather than self: readlink runs as a process of its own, and self would name that one
  // instead of the shell being tested.
  EXPECT_EQ(KLIBCExec("/bin/sh", "-c", "test \"$(readlink /proc/$$/fd/0)\" = /dev/null",
                      nullptr, nullptr),
            0);
  close(fd);
}

// Unlike KLIBCExec, the result here is just 0 or -1. KLIBC_EXECL_WAIT forgives a nonzero status,
// but not a program that could not be started.
TEST(Execl, OptionsDecideFailureAndOutput) {
  struct Case {
    const char* what;
    const char* prog;
    int options;
    const char* script;
    int expected;
  } kCases[] = {
      {"success", "/bin/sh", KLIBC_EXECL_DEFAULT, "exit 0", 0},
      {"nonzero status fails", "/bin/sh", KLIBC_EXECL_DEFAULT, "exit 3", -1},
      {"nonzero status tolerated", "/bin/sh", KLIBC_EXECL_WAIT, "exit 3", 0},
      {"killed fails", "/bin/sh", KLIBC_EXECL_DEFAULT, "kill -9 $$", -1},
      {"not run", "/nonexistent/prog", KLIBC_EXECL_WAIT, "exit 0", -1},
      {"output to /dev/null", "/bin/sh", KLIBC_EXECL_DEFAULT,
       "test \"$(readlink /proc/$$/fd/1)\" = /dev/null -a "
       "\"$(readlink /proc/$$/fd/2)\" = /dev/null",
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KLIBCExecl(c.prog, c.options, "-c", c.script, nullptr), c.expected);
  }
}

TEST(Execl, WithoutWaitStillRunsAndIsReaped) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::string marker = dir / "pid";
  // The pid is written under another name and moved into place, so once the marker exists it is
  // complete. Without the move, the poll could find an empty file and std::stol would throw.
  std::string script = "echo $$ > " + marker + ".part && mv " + marker + ".part " + marker;
  ASSERT_EQ(KLIBCExecl("/bin/sh", KLIBC_EXECL_STDOUT_NULL, "-c", script.c_str(), nullptr), 0);
  // The call may return before the script has done anything, so the marker is polled for.
  ASSERT_TRUE(eventually([&] { return access(marker.c_str(), F_OK) == 0; }));
  pid_t pid = static_cast<pid_t>(std::stol(read_text(marker)));
  // A zombie still answers a signal probe; only a reaped child is gone.
  EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; }));
}

// printf reuses its format for every argument left, so four arguments make four lines, and it
// turns the backslash and n into a newline itself. A shell in between would have split at the
// semicolon, run id and expanded the star.
TEST(Popen, ArgumentsArriveVerbatim) {
  FILE* stream = KLIBCPopen("/usr/bin/printf", "r", "%s\\n", "a;b", "$(id)", "*", "x y", nullptr);
  ASSERT_NE(stream, nullptr);
  // A value no case expects, so a status that was not written shows up.
  int status = -2;
  EXPECT_EQ(drain(stream, &status), "a;b\n$(id)\n*\nx y\n");
  EXPECT_EQ(status, 0);
}

TEST(Popen, CloseReportsExitStatus) {
  FILE* stream = KLIBCPopen("/bin/sh", "r", "-c", "echo partial; exit 4", nullptr);
  ASSERT_NE(stream, nullptr);
  int status = -2;
  EXPECT_EQ(drain(stream, &status), "partial\n");
  EXPECT_EQ(status, 4);
}

// errno is zeroed before each call so that a value left from earlier cannot satisfy the check.
TEST(Popen, FailuresGiveNullWithErrno) {
  errno = 0;
  // A program that cannot be started is reported by the open itself, not later by the close.
  EXPECT_EQ(KLIBCPopen("/nonexistent/prog", "r", nullptr), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // This program exists, so the refused mode is what makes the call fail.
  EXPECT_EQ(KLIBCPopen("/bin/true", "w", nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Popen, CloseLeavesForeignStreamAlone) {
  FILE* other = fopen("/dev/null", "r");
  ASSERT_NE(other, nullptr);
  EXPECT_LT(KLIBCPclose(other), 0);
  // Still open and usable: the close refused it.
  EXPECT_EQ(fgetc(other), EOF);
  EXPECT_EQ(fclose(other), 0);
}

TEST(Popen, ConcurrentStreamsFromThreads) {
  int fds_before = open_fd_count();
  constexpr int kThreads = 8;
  constexpr int kRuns = 25;
  // Sized before the threads start, and each thread writes just its own element, so no lock is
  // needed.
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t, &good] {
      for (int i = 0; i < kRuns; ++i) {
        std::string word = "run-" + std::to_string(t) + "-" + std::to_string(i);
        FILE* stream = KLIBCPopen("/usr/bin/printf", "r", "%s", word.c_str(), nullptr);
        // A failed open is not counted, and the thread's total then falls short of kRuns.
        if (stream == nullptr) continue;
        int status = -2;
        if (drain(stream, &status) == word && status == 0) ++good[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kRuns) << "thread " << t;
  // After 8 times 25 runs, even a single descriptor left open by one of them changes the count.
  EXPECT_EQ(open_fd_count(), fds_before);
}

}  // namespace
