// Scratch files of processes gone are removed; those of running processes, and anything not
// named as ours, stay. Inside a fresh appliance.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logs/debug_archive.h"
#include "logs/orphans.h"

namespace {

namespace fs = std::filesystem;

const std::string kHex(32, 'a');

// The pid of a process that has ended (and been reaped).
pid_t gone_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(OrphanOwner, ReadsThePidOfOurNamesOnly) {
  struct Case {
    const char* name;
    bool folder;
    pid_t owner;
  } kCases[] = {
      {"SupportFormAttach123-Ab9xYz", true, 123},
      {"SupportFormArchive77-q1W2e3", true, 77},
      // A thread's id after the dash, as downloads name their folders.
      {"SupportFormAttach123-456", true, 123},
      {"SupportFormAttach123", true, 0},   // no dash: not a name of the sweep's
      {"SupportFormAttach123-", true, 0},  // nothing after the dash
      {"SupportFormArchiveAbC123", true, 0},
      {"SupportFormArchive-kept-q1W2e3", true, 0},  // kept by an ending: no one's scratch
      {"SupportFormAttach-12-x", true, 0},
      {"SupportFormAttach0-x", true, 0},
      {"SupportFormAttach99999999999-x", true, 0},  // beyond any pid
      {"supportformattach12-x", true, 0},
      {"upload-42-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, 0},  // a file's name, asked as folder
      {"upload-42-0123456789abcdef0123456789abcdef", false, 42},
      {"upload-42-0123456789ABCDEF0123456789ABCDEF", false, 0},
      {"upload-42-0123456789abcdef0123456789abcde", false, 0},    // 31 digits
      {"upload-42-0123456789abcdef0123456789abcdef0", false, 0},  // 33 digits
      {"upload-42-0123456789abcdef0123456789abcdef.supp_temp", false, 0},
      {"upload-0123456789abcdef0123456789abcdef", false, 0},
      {"SupportFormAttach12-x", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orphan_owner(c.name, c.folder), c.owner);
  }
}

TEST(ProcessRunning, TellsRunningFromGone) {
  EXPECT_TRUE(process_running(getpid()));
  EXPECT_TRUE(process_running(1));
  EXPECT_FALSE(process_running(gone_pid()));
}

TEST(WorkDirCandidates, AreEveryVolumeAndTheTwoFallbacks) {
  fs::create_directories("/volume1/@tmp");
  std::vector<std::string> dirs = work_dir_candidates();
  EXPECT_EQ(dirs, (std::vector<std::string>{"/volume1/@tmp", "/root/@tmp", "/tmp/@tmp"}));
}

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"/volume1/@tmp", "/root/@tmp", "/tmp/@tmp", "/var/tmp/uploads"}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
  }

  static void make_folder(const std::string& path) {
    fs::create_directories(path + "/obx");
    std::ofstream(path + "/obx/messages") << "logs\n";
  }
  static void make_file(const std::string& path) { std::ofstream(path) << "data\n"; }
};

TEST_F(Sweep, RemovesWhatProcessesGoneLeftInEveryCandidate) {
  const std::string gone = std::to_string(gone_pid());
  const std::string live = std::to_string(getpid());
  struct Entry {
    std::string path;
    bool folder;
    bool removed;
  } entries[] = {
      {"/volume1/@tmp/SupportFormAttach" + gone + "-Ab9xYz", true, true},
      {"/root/@tmp/SupportFormArchive" + gone + "-q1W2e3", true, true},
      {"/tmp/@tmp/SupportFormAttach" + gone + "-77", true, true},
      {"/var/tmp/uploads/upload-" + gone + "-" + kHex, false, true},
      // A running owner's entries stay.
      {"/volume1/@tmp/SupportFormAttach" + live + "-Ab9xYz", true, false},
      {"/tmp/@tmp/SupportFormArchive" + live + "-q1W2e3", true, false},
      {"/var/tmp/uploads/upload-" + live + "-" + kHex, false, false},
      // Names that are not the sweep's, and entries of the wrong kind for their name.
      {"/volume1/@tmp/SupportFormAttach" + gone, true, false},
      {"/volume1/@tmp/SupportFormArchiveAbC123", true, false},
      {"/var/tmp/uploads/upload-" + gone + "-" + kHex + ".supp_temp", false, false},
      {"/root/@tmp/SupportFormAttach" + gone + "-file", false, false},
      {"/var/tmp/uploads/folder-" + gone, true, false},
  };
  for (const Entry& e : entries) {
    if (e.folder) {
      make_folder(e.path);
    } else {
      make_file(e.path);
    }
  }
  // A stored upload's name on a folder stays too.
  make_folder("/var/tmp/uploads/upload-" + gone + "-" + std::string(32, 'b'));

  std::vector<std::string> failed;
  EXPECT_EQ(sweep_orphans(work_dir_candidates(), "/var/tmp/uploads", failed), 0);
  EXPECT_TRUE(failed.empty());
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(fs::exists(e.path), !e.removed);
  }
  EXPECT_TRUE(fs::exists("/var/tmp/uploads/upload-" + gone + "-" + std::string(32, 'b')));
}

TEST_F(Sweep, AnArchiveBuildSweepsFirst) {
  const std::string left = "/tmp/@tmp/SupportFormAttach" + std::to_string(gone_pid()) + "-Ab9xYz";
  make_folder(left);
  std::string archive;
  ASSERT_EQ(build_debug_archive(archive, "", "", ""), 0);
  remove_debug_archive(archive);
  EXPECT_FALSE(fs::exists(left));
}

}  // namespace
