// Choice of the working directory on the appliance's real file systems. The SmallFs* suites
// run in appliances whose /root (and /tmp) are file systems of a chosen size (CMakeLists.txt).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "appliance/platform/fault.h"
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
    write_file(kVolumes, "/volume1 " + std::to_string(c.status) + "\n");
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
    if (c.volumes != nullptr) write_file(kVolumes, c.volumes);
    if (c.query_fails) kivo_fault_set("VolumeAvailGet", 1, 0);
    LogWindow window;
    std::string result;
    EXPECT_EQ(get_work_dir(result), 0);
    EXPECT_EQ(result, "/root/@tmp");
    EXPECT_EQ(window.lines(), Lines{});
    kivo_fault_clear();
  }
}

TEST(StagingDirPath, CarriesProcessIdAndTag) {
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(staging_dir_path("/volume1/@tmp", ""), "/volume1/@tmp/SupportFormAttach" + pid);
  EXPECT_EQ(staging_dir_path("/tmp/@tmp", "-7"), "/tmp/@tmp/SupportFormAttach" + pid + "-7");
  // The path is cut to what a 4096-byte buffer holds.
  EXPECT_EQ(staging_dir_path(std::string(5000, 'a'), "").size(), 4095u);
}

// /root is exactly 26214400 bytes.
TEST(SmallFsRootExact, RootWithExactlyTheThresholdIsChosen) {
  ASSERT_EQ(available_bytes("/root"), kWorkDirMinFree);
  write_file(kVolumes, "");
  LogWindow window;
  std::string result;
  EXPECT_EQ(get_work_dir(result), 0);
  EXPECT_EQ(result, "/root/@tmp");
  EXPECT_EQ(window.lines(), Lines{});
}

// /root is one 4 KiB page short of the threshold.
TEST(SmallFsRootShort, RootOnePageShortFallsBackToTmp) {
  ASSERT_EQ(available_bytes("/root"), kWorkDirMinFree - 4096);
  write_file(kVolumes, "");
  LogWindow window;
  std::string result;
  EXPECT_EQ(get_work_dir(result), 0);
  EXPECT_EQ(result, "/tmp/@tmp");
  EXPECT_EQ(window.lines(), Lines{"/root size = 26210304 < 26214400"});
}

// /root is one page short and /tmp holds 1 MiB.
TEST(SmallFsNoRoom, NoCandidateFailsAndLeavesResultUntouched) {
  write_file(kVolumes, "");
  const std::string tmp_line = "/tmp size = " + std::to_string(available_bytes("/tmp")) + " < 26214400";
  LogWindow window;
  std::string result = "untouched";
  EXPECT_EQ(get_work_dir(result), -1);
  EXPECT_EQ(result, "untouched");
  EXPECT_EQ(window.lines(), (Lines{"/root size = 26210304 < 26214400", tmp_line,
                                   "main:N cant find enough space to attach log"}));
}

}  // namespace
