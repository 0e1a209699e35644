// The process split in a threaded caller: whatever locks the other threads hold at the instant
// of the split (the allocator's, the system log's), the background process reaches its exec.
// Runs inside a fresh appliance, whose /dev/log has a listener.

#include <dirent.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/klibc.h"
#include "platform_test_util.h"

namespace {

size_t entries_in(const std::string& path) {
  size_t count = 0;
  UniqueDir dir(opendir(path.c_str()));
  while (dir) {
    struct dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  return count;
}

TEST(ProcFork, BackgroundExecsWhileOtherThreadsHoldLocks) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t) {
    busy.emplace_back([&stop, t] {
      for (unsigned i = 0; !stop; ++i) {
        std::vector<std::string> held(16, std::string(512 + i % 4096, 'x'));
        if (t == 0 && i % 64 == 0) syslog(LOG_DEBUG, "proc_exec_test: busy %u", i);
      }
    });
  }
  constexpr size_t kSplits = 200;
  size_t started = 0;
  for (size_t i = 0; i < kSplits; ++i) {
    std::string mark = dir / ("mark" + std::to_string(i));
    const char* const argv[] = {"/usr/bin/touch", mark.c_str(), nullptr};
    int pid = KLIBCProcFork();
    if (pid == 0) {
      execv(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    started += pid > 0 ? 1 : 0;
  }
  stop = true;
  for (std::thread& thread : busy) thread.join();
  EXPECT_EQ(started, kSplits);
  EXPECT_TRUE(eventually([&] { return entries_in(dir.path()) == kSplits; }))
      << entries_in(dir.path()) << " of " << kSplits;
}

}  // namespace
