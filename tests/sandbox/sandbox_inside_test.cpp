// Runs inside a fresh appliance: the appliance's fixed paths are its own, the machine's /usr
// is there read-only, and the system log reaches /var/log/messages whole.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/appliance_env.h"
#include "tests/support/test_text.h"

namespace {

// The appliance's root folder as the machine sees it (bound read-only at its own path).
std::string outside(const std::string& path) {
  const char* state = getenv("APPLIANCE_STATE");
  // With APPLIANCE_STATE=/s, "/etc/kivo" becomes "/s/root/etc/kivo". Without the variable the path
  // leads nowhere, so comparisons fail instead of reading the inside file twice.
  return std::string(state ? state : "/nonexistent") + "/root" + path;
}

TEST(SandboxPaths, WritesLandInTheApplianceRoot) {
  struct Case {
    const char* dir;
  } kCases[] = {{"/tmp/supp_token"}, {"/usr/kivo"}, {"/etc/kivo"}, {"/var/packages"}, {"/root"}, {"/volume1"}};
  std::string name = "sandbox-probe-" + std::to_string(getpid());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    // The result is ignored because the folder may be there already; if it could not be made, the
    // write below fails the test.
    mkdir(c.dir, 0755);
    std::string path = std::string(c.dir) + "/" + name;
    ASSERT_TRUE(write_text(path, c.dir));
    // The text is the folder's own name, so two folders bound to the same place or swapped would
    // show.
    EXPECT_EQ(read_text(outside(path)), c.dir);
    unlink(path.c_str());
  }
}

TEST(SandboxPaths, UsrIsTheMachinesReadOnly) {
  EXPECT_EQ(access("/usr/bin/tar", X_OK), 0);
  EXPECT_EQ(access("/bin/tar", X_OK), 0);  // merged /usr, as on the machine
  int fd = open("/usr/bin/sandbox-probe", O_WRONLY | O_CREAT, 0644);
  EXPECT_EQ(fd, -1);
  // EROFS comes from a read-only mount and holds for root too; a mere lack of permission would
  // give EACCES.
  EXPECT_EQ(errno, EROFS);
  if (fd >= 0) close(fd);
}

TEST(SandboxPaths, EtcFileCanBeReplacedByRename) {
  std::string before = read_text("/etc/kivoinfo.conf");
  ASSERT_NE(before.find("ver=\"5.2.1-2046\""), std::string::npos);
  std::string replaced = before + "support_channel_interval=\"3\"\n";
  ASSERT_TRUE(write_text("/etc/kivoinfo.conf.tmp", replaced));
  // Works only if both names are on the same mount and the target is not itself a mount point, so
  // /etc/kivoinfo.conf can't be bound as a single file. Programs that replace settings by rename
  // depend on this.
  ASSERT_EQ(rename("/etc/kivoinfo.conf.tmp", "/etc/kivoinfo.conf"), 0) << strerror(errno);
  EXPECT_EQ(read_text("/etc/kivoinfo.conf"), replaced);
  EXPECT_EQ(read_text(outside("/etc/kivoinfo.conf")), replaced);
}

TEST(SandboxProc, KernelFilesAreTheAppliances) {
  for (const char* name : {"/proc/mdstat", "/proc/partitions"}) {
    SCOPED_TRACE(name);
    std::string text = read_text(name);
    // Checked first, since two files that both read as empty would also be equal.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text, read_text(outside(name)));
  }
  EXPECT_NE(read_text("/proc/partitions").find(" sda1\n"), std::string::npos);
}

TEST(SandboxProc, SelfIsThisProcess) {
  char resolved[PATH_MAX];
  ASSERT_NE(realpath("/proc/self", resolved), nullptr) << strerror(errno);
  // /proc/self has to lead to the kernel's live entry for this process, although other names under
  // /proc are the appliance's fixed files.
  EXPECT_EQ(std::string(resolved), "/.kproc/" + std::to_string(getpid()));
  std::string status = read_text("/proc/self/status");
  EXPECT_NE(status.find("Pid:\t" + std::to_string(getpid()) + "\n"), std::string::npos);
}

class SystemLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before each test, so that a marker left by an earlier one can't be taken for a new line.
    clear_system_log();
    openlog("sandbox_test", LOG_PID, LOG_USER);
  }
  void TearDown() override { closelog(); }

  // The whole line of the log that carries marker, or "" when none does within 5 s.
  static std::string line_with(const std::string& marker) {
    // The listener writes some time after syslog returns, so the log is read only once the marker
    // is in it.
    if (!wait_for_log(marker)) return "";
    std::istringstream log(system_log());
    for (std::string line; std::getline(log, line);) {
      if (line.find(marker) != std::string::npos) return line;
    }
    return "";
  }
};

TEST_F(SystemLog, LineIsTheMessageAsSent) {
  struct Case {
    const char* message;
    const char* text;  // what follows "IDENT[PID]: " on the line
  } kCases[] = {
      {"main:12 fail to generate_token", "main:12 fail to generate_token"},
      {"main:13 trailing line end\n", "main:13 trailing line end"},
      {"main:14 trailing blank ", "main:14 trailing blank "},
      // A line of the log is one message: inner line ends become spaces.
      {"main:15 two\nlines\n", "main:15 two lines"},
  };
  std::string ident = "sandbox_test[" + std::to_string(getpid()) + "]: ";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    // Sent through "%s", so that a percent sign in a message would not be taken as a format.
    syslog(LOG_ERR, "%s", c.message);
    // The first seven characters, such as "main:12", differ in each case and come before any inner
    // line end, so they find the line however its text is changed.
    std::string marker = std::string(c.message).substr(0, 7);
    std::string line = line_with(marker);
    ASSERT_FALSE(line.empty());
    // The time stamp before the ident has a fixed width: 3 for the month, 2 for the day, 8 for the
    // time and 3 blanks make 16.
    size_t at = line.find(ident);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.substr(at + ident.size()), c.text);
    // "MON DD HH:MM:SS " before the ident, no "<PRI>".
    EXPECT_EQ(at, 16u) << line;
    EXPECT_NE(line[0], '<');
  }
}

TEST_F(SystemLog, LinesFromManyThreadsArriveWhole) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  // Long lines make it more likely that mixed or cut writes show. The threads hold it by
  // reference, so they are joined before it goes away.
  const std::string padding(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kEach; ++i) syslog(LOG_ERR, "burst %d %d %s end", t, i, padding.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();

  // The listener writes behind the senders: wait for the count, then check every line.
  auto count = [] {
    std::istringstream log(system_log());
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.find("burst ") != std::string::npos;
    return n;
  };
  // Ends at 8 * 200 = 1600 lines or after about five seconds of sleeping; a shortfall is reported
  // by the checks below, not here.
  for (int waited = 0; count() < kThreads * kEach && waited < 5000; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kEach, 0));
  std::istringstream log(system_log());
  int lines = 0;
  for (std::string line; std::getline(log, line);) {
    size_t at = line.find("burst ");
    if (at == std::string::npos) continue;
    ++lines;
    int t = -1, i = -1;
    // %399s leaves room for the terminating zero and stops at the blank before "end"; the whole
    // line is compared separately.
    char tail[400] = {0};
    ASSERT_EQ(sscanf(line.c_str() + at, "burst %d %d %399s", &t, &i, tail), 3) << line;
    // Must be fatal: t and i index seen below, and a garbled line could carry numbers outside it.
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kEach) << line;
    EXPECT_EQ(line.substr(at), "burst " + std::to_string(t) + " " + std::to_string(i) + " " + padding + " end");
    ++seen[t][i];
  }
  EXPECT_EQ(lines, kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    // The total alone could hide one line lost and another doubled; a count of exactly one for
    // each pair can't.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], 1) << t << " " << i;
  }
}

}  // namespace
