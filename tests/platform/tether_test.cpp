// kivo-tether started with and without its report pipe on descriptor 3: the program's end, a
// failed start and a signal passed on all reach the tether either way.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/io.h"
#include "frame/raii.h"
#include "platform_test_util.h"

extern char** environ;

namespace {

// A tether that does not end within this long is stuck: a failure, not a speed goal.
constexpr int kEndLimitMs = 30 * 1000;

// Descriptors of the report pipe kept clear of 3, so that dup2 onto 3 really copies.
int high_fd(int fd) {
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
}

// Starts the tether for words, with the write end of a pipe as descriptor 3 when report is
// set, else with descriptor 3 closed. The tether's pid, or -1.
pid_t start_tether(const std::vector<std::string>& words, bool report, UniqueFd* report_read) {
  std::vector<std::string> all = {KIVO_TETHER, std::to_string(getpid())};
  all.insert(all.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : all) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  UniqueFd write_end;
  if (report) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    report_read->reset(high_fd(ends[0]));
    write_end.reset(high_fd(ends[1]));
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 3);
  } else {
    // Opened first, so the close cannot fail on a descriptor the test happens not to hold.
    posix_spawn_file_actions_addopen(&actions, 3, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclose(&actions, 3);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits (bounded) for pid to end and reaps it: true with its status, false when it is still
// running at the limit (it is then killed).
bool wait_end(pid_t pid, int* status) {
  UniqueFd handle(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  pollfd ready = {handle.get(), POLLIN, 0};
  bool ended = handle && poll(&ready, 1, kEndLimitMs) == 1;
  if (!ended) kill(pid, SIGKILL);
  waitpid(pid, status, 0);
  return ended;
}

struct Case {
  const char* name;
  bool report;                     // descriptor 3 is the report pipe
  std::vector<std::string> words;  // the program; "FLAG" stands for a file it makes when running
  int signal;                      // sent to the tether once the program runs; 0: none
  bool exited;                     // the tether exits (else it ends by a signal)
  int code;                        // its exit status or signal
  int reported;                    // the errno on the pipe; 0: nothing, the pipe just closes
};

const Case kCases[] = {
    {"program ends, no descriptor 3", false, {"/bin/sh", "-c", "exit 7"}, 0, true, 7, 0},
    {"program ends, report pipe", true, {"/bin/sh", "-c", "exit 7"}, 0, true, 7, 0},
    {"program cannot run, no descriptor 3", false, {"/nonexistent/program"}, 0, true, 127, 0},
    {"program cannot run, report pipe", true, {"/nonexistent/program"}, 0, true, 127, ENOENT},
    // The program makes the flag once it runs, so the signal reaches a tether that waits.
    {"SIGTERM passed on, no descriptor 3", false,
     {"/bin/sh", "-c", ": >\"$0\"; exec sleep 30", "FLAG"}, SIGTERM, false, SIGTERM, 0},
    {"SIGTERM passed on, report pipe", true,
     {"/bin/sh", "-c", ": >\"$0\"; exec sleep 30", "FLAG"}, SIGTERM, false, SIGTERM, 0},
};

TEST(Tether, WorksWithAndWithoutDescriptorThree) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    ASSERT_TRUE(scratch.ok());
    const std::string flag = scratch / "running";
    std::vector<std::string> words = c.words;
    for (std::string& word : words) {
      if (word == "FLAG") word = flag;
    }
    UniqueFd report_read;
    pid_t tether = start_tether(words, c.report, &report_read);
    ASSERT_GT(tether, 0);
    if (c.signal != 0) {
      ASSERT_TRUE(eventually([&] { return access(flag.c_str(), F_OK) == 0; }));
      kill(tether, c.signal);
    }
    int status = 0;
    ASSERT_TRUE(wait_end(tether, &status)) << "the tether did not end";
    if (c.exited) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), c.code);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.code);
    }
    if (c.report) {
      int error = 0;
      bool got = read_all(report_read.get(), &error, sizeof error);
      EXPECT_EQ(got ? error : 0, c.reported);
    }
  }
}

}  // namespace
