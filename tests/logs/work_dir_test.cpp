// Choice of the working directory on the appliance's real file systems. The SmallFs* suites
// run in appliances whose /root (and /tmp) are file systems of a chosen size (CMakeLists.txt).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "appliance/platform/fault.h"
#include "frame/text_buffer.h"
#include "logs/work_dir.h"
#include "tests/logs/log_window.h"

namespace {

constexpr char kVolumes[] = "/etc/kivo/volumes.conf";
constexpr char kVolumeWorkDir[] = "/volume1/@tmp";
using Lines = std::vector<std::string>;

bool exists(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0;
}

unsigned long long available_bytes(const char* path) {
  struct statfs info = {};
  EXPECT_EQ(statfs(path, &info), 0) << path;
  return static_cast<unsigned long long>(info.f_bavail) * info.f_bsize;
}

TEST(JudgeFreeSpace, ThresholdAndRejectionLine) {
  struct Case {
    uint64_t blocks;
    uint64_t block_size;
    int result;
    const char* line;
  } kCases[] = {
      {26214400, 1, 0, ""},
      // One byte short: no tmpfs can show this, its free space is whole pages.
      {26214399, 1, -1, "/root size = 26214399 < 26214400"},
      {6400, 4096, 0, ""},
      {6399, 4096, -1, "/root size = 26210304 < 26214400"},
      {0, 4096, -1, "/root size = 0 < 26214400"},
      // 2^32 blocks of 4 KiB: a product of 32 bits would wrap to 0.
      {1ULL << 32, 4096, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.blocks) + " x " + std::to_string(c.block_size));
    char line[128] = {};
    EXPECT_EQ(judge_free_space("/root", c.blocks, c.block_size, line, sizeof(line)), c.result);
    EXPECT_STREQ(line, c.line);
  }
}

TEST(CheckFreeSpace, NullPathIsSilentUnmeasurablePathIsLogged) {
  LogWindow window;
  EXPECT_EQ(check_free_space(nullptr), -1);
  EXPECT_EQ(check_free_space("/no/such/dir"), -1);
  EXPECT_EQ(window.lines(), Lines{"/no/such/dir faild"});
}

class WorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo_fault_clear();
    rmdir(kVolumeWorkDir);
    ASSERT_FALSE(exists(kVolumeWorkDir));
  }
  void TearDown() override { kivo_fault_clear(); }
};

TEST_F(WorkDir, VolumeStatusDecidesBetweenVolumeAndRoot) {
  struct Case {
    int status;
    const char* expected;
  } kCases[] = {
      {1, "/volume1/@tmp"}, {2, "/volume1/@tmp"}, {3, "/volume1/@tmp"}, {4, "/volume1/@tmp"},
      {7, "/volume1/@tmp"}, {0, "/root/@tmp"},    {5, "/root/@tmp"},    {6, "/root/@tmp"},
      {8, "/root/@tmp"},    {-1, "/root/@tmp"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("status " + std::to_string(c.status));
    write_text(kVolumes, "/volume1 " + std::to_string(c.status) + "\n");
    LogWindow window;
    std::string result;
    EXPECT_EQ(get_work_dir(result), 0);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(window.lines(), Lines{});
    EXPECT_FALSE(exists(kVolumeWorkDir)) << "the choice must create nothing";
  }
}

TEST_F(WorkDir, QueryWithoutVolumeFallsBackToRootSilently) {
  struct Case {
    const char* name;
    const char* volumes;  // null: no volume list at all
    bool query_fails;
  } kCases[] = {
      {"no volume listed (0)", "", false},
      {"volume list unreadable (negative)", nullptr, false},
      {"query call fails (negative)", "/volume1 1\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink(kVolumes);
    if (c.volumes != nullptr) write_text(kVolumes, c.volumes);
    if (c.query_fails) kivo_fault_set("VolumeAvailGet", 1, 0);
    LogWindow window;
    std::string result;
    EXPECT_EQ(get_work_dir(result), 0);
    EXPECT_EQ(result, "/root/@tmp");
    EXPECT_EQ(window.lines(), Lines{});
    kivo_fault_clear();
  }
}

TEST(MakeFreshDir, FreshPrivateFolderNamedByProcess) {
  const std::string work = "/volume1/fresh/@tmp";  // made with its parents
  char first[kPathBufSize] = {};
  char second[kPathBufSize] = {};
  ASSERT_EQ(make_fresh_dir(work, kStagingPrefix, first), 0) << strerror(errno);
  ASSERT_EQ(make_fresh_dir(work, kStagingPrefix, second), 0) << strerror(errno);
  const std::regex name(work + "/SupportFormAttach" + std::to_string(getpid()) + "-[A-Za-z0-9]{6}");
  EXPECT_TRUE(std::regex_match(first, name)) << first;
  EXPECT_TRUE(std::regex_match(second, name)) << second;
  EXPECT_STRNE(first, second);
  struct stat status;
  ASSERT_EQ(lstat(first, &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST(MakeFreshDir, RefusesAWorkingDirectoryOthersCouldRedirect) {
  struct Case {
    const char* name;
    const char* setup;  // shell commands that prepare /volume1/planted/@tmp
  } kCases[] = {
      {"link to another folder", "mkdir -p /volume1/elsewhere && ln -s /volume1/elsewhere @tmp"},
      {"link to nowhere", "ln -s /volume1/nowhere @tmp"},
      {"writable by everyone", "mkdir -m 0777 @tmp"},
      {"a file", "echo x > @tmp"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system("rm -rf /volume1/planted /volume1/elsewhere /volume1/nowhere && "
                     "mkdir -p /volume1/planted"), 0);
    ASSERT_EQ(system((std::string("cd /volume1/planted && ") + c.setup).c_str()), 0);
    char path[kPathBufSize] = {};
    EXPECT_EQ(make_fresh_dir("/volume1/planted/@tmp", kArchiveFolderPrefix, path), -1);
    EXPECT_FALSE(exists("/volume1/nowhere"));
    EXPECT_EQ(system("test -z \"$(ls -A /volume1/elsewhere 2>/dev/null)\""), 0);
  }
}

TEST(MakeFreshDir, FailsWhenTheWorkingDirectoryCannotBeMadeOrNamed) {
  char path[kPathBufSize] = {};
  kivo_fault_set("KIVOFSMkdirP", 1, 0);
  EXPECT_EQ(make_fresh_dir("/volume1/faulty/@tmp", kStagingPrefix, path), -1);
  kivo_fault_clear();
  EXPECT_FALSE(exists("/volume1/faulty"));
  // A working directory that can be made, but whose folder's name a buffer would cut, losing
  // mkdtemp's characters.
  std::string deep = "/volume1/deep";
  while (deep.size() < 4070) deep += "/" + std::string(std::min<size_t>(199, 4069 - deep.size()), 'd');
  EXPECT_EQ(make_fresh_dir(deep, kStagingPrefix, path), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(system("test -z \"$(find /volume1/deep -name 'SupportForm*')\""), 0);
}

// /root is exactly 26214400 bytes.
TEST(SmallFsRootExact, RootWithExactlyTheThresholdIsChosen) {
  ASSERT_EQ(available_bytes("/root"), kWorkDirMinFree);
  write_text(kVolumes, "");
  LogWindow window;
  std::string result;
  EXPECT_EQ(get_work_dir(result), 0);
  EXPECT_EQ(result, "/root/@tmp");
  EXPECT_EQ(window.lines(), Lines{});
}

// /root is one 4 KiB page short of the threshold.
TEST(SmallFsRootShort, RootOnePageShortFallsBackToTmp) {
  ASSERT_EQ(available_bytes("/root"), kWorkDirMinFree - 4096);
  write_text(kVolumes, "");
  LogWindow window;
  std::string result;
  EXPECT_EQ(get_work_dir(result), 0);
  EXPECT_EQ(result, "/tmp/@tmp");
  EXPECT_EQ(window.lines(), Lines{"/root size = 26210304 < 26214400"});
}

// /root is one page short and /tmp holds 1 MiB.
TEST(SmallFsNoRoom, NoCandidateFailsAndLeavesResultUntouched) {
  write_text(kVolumes, "");
  const std::string tmp_line = "/tmp size = " + std::to_string(available_bytes("/tmp")) + " < 26214400";
  LogWindow window;
  std::string result = "untouched";
  EXPECT_EQ(get_work_dir(result), -1);
  EXPECT_EQ(result, "untouched");
  EXPECT_EQ(window.lines(), (Lines{"/root size = 26210304 < 26214400", tmp_line,
                                   "main:N cant find enough space to attach log"}));
}

}  // namespace
