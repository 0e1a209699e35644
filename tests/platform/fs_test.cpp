// Directories, file copies, file status and the volume query.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "appliance/platform/klibc_internal.h"
#include "platform/klibc.h"
#include "platform_test_util.h"

namespace {

// Permission bits with setuid, setgid and sticky, without the file type; 0 when the path cannot be
// read. Links are followed.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Each test runs on a new fixture object, so names used in one test do not meet those of another.
// A failed assertion in SetUp keeps the test body from running.
class Files : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  ScratchDir dir_;
};

// Sets the umask for one test and puts it back.
class UmaskScope {
 public:
  // umask returns the mask it replaces, so one call both sets and saves. The mask belongs to the
  // whole process and would otherwise carry over into later tests.
  explicit UmaskScope(mode_t mask) : saved_(umask(mask)) {}
  ~UmaskScope() { umask(saved_); }

 private:
  mode_t saved_;
};

// With umask 077 a plain mkdir asking for 0755 would give 0700, so the expected 0755 shows that
// the last folder's mode is set regardless of the mask.
TEST_F(Files, MkdirCreatesWithModes) {
  UmaskScope mask(077);
  struct Case {
    const char* what;
    const char* path;
    int parents;
    int mode;
    int expected;
    // Not looked at when the call is expected to fail.
    mode_t expected_mode;
  } kCases[] = {
      {"default mode", "a", 0, -1, 0, 0755},
      // The umask would narrow 0775 to 0700; the caller's mode wins.
      {"mode beats umask", "b", 0, 0775, 0, 0775},
      {"private", "c", 0, 0700, 0, 0700},
      {"missing parents", "d/e/f", 1, 0700, 0, 0700},
      {"trailing slashes", "g/h//", 1, -1, 0, 0755},
      {"missing parent without parents", "x/y", 0, -1, -1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string path = dir_ / c.path;
    EXPECT_EQ(KIVOFSMkdirP(path.c_str(), nullptr, c.parents, -1, -1, c.mode), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(mode_of(path), c.expected_mode);
    }
  }
  // Missing parents get the default mode, which the umask does narrow.
  EXPECT_EQ(mode_of(dir_ / "d/e"), 0700u);
}

TEST_F(Files, MkdirExistingAndBlocked) {
  std::string existing = dir_ / "existing";
  ASSERT_EQ(mkdir(existing.c_str(), 0711), 0);
  // mkdir's mode is narrowed by the umask, so it is set again to start from exactly 0711.
  chmod(existing.c_str(), 0711);
  // An existing directory is success and keeps its mode.
  EXPECT_EQ(KIVOFSMkdirP(existing.c_str(), nullptr, 1, -1, -1, 0700), 0);
  EXPECT_EQ(mode_of(existing), 0711u);

  std::string file = dir_ / "file";
  write_text(file, "x");
  EXPECT_LT(KIVOFSMkdirP(file.c_str(), nullptr, 1, -1, -1, -1), 0);
  EXPECT_EQ(KLIBCErrGet(), ENOTDIR);
  // Here the file stands in the middle of the path instead of at its end; the error is the same.
  std::string below = file + "/sub";
  EXPECT_LT(KIVOFSMkdirP(below.c_str(), nullptr, 1, -1, -1, -1), 0);
  EXPECT_EQ(KLIBCErrGet(), ENOTDIR);
}

TEST_F(Files, MkdirSetsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  std::string path = dir_ / "owned";
  ASSERT_EQ(KIVOFSMkdirP(path.c_str(), nullptr, 1, 1234, -1, -1), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  // A group of -1 leaves the folder with the group it got when it was made, that of the process.
  EXPECT_EQ(st.st_gid, getegid());
}

TEST_F(Files, CopyContentAndMode) {
  // 3145745 bytes: several megabytes and an odd count, so the copy ends in a partial block
  // whatever even buffer size it uses.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  std::string src = dir_ / "src.bin";
  std::string dst = dir_ / "dst.bin";
  write_text(src, content);
  chmod(src.c_str(), 0640);
  write_text(dst, "old content to be replaced");
  ASSERT_EQ(KIVOFileCopy(src.c_str(), dst.c_str(), 0), 0);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(read_text(dst) == content);
  EXPECT_EQ(mode_of(dst), 0640u);
  // No temporary file may remain beside the copy.
  EXPECT_EQ(list_dir(dir_.path()), "dst.bin src.bin");
}

TEST_F(Files, CopyOfEmptyAndSpecialFiles) {
  std::string empty = dir_ / "empty";
  std::string dst = dir_ / "copy";
  write_text(empty, "");
  ASSERT_EQ(KIVOFileCopy(empty.c_str(), dst.c_str(), 0), 0);
  EXPECT_EQ(read_text(dst), "");
  // Kernel files claim a size of 0 yet have content.
  ASSERT_EQ(KIVOFileCopy("/proc/self/status", dst.c_str(), 0), 0);
  EXPECT_NE(read_text(dst).find("Pid:"), std::string::npos);
}

// The cases share one folder, so the same listing after each of them shows that neither a partial
// destination nor a temporary file was left, not even inside subdir.
TEST_F(Files, CopyFailuresLeaveNothingBehind) {
  std::string src = dir_ / "src";
  write_text(src, "data");
  std::string subdir = dir_ / "subdir";
  ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::string from;
    std::string to;
  } kCases[] = {
      {"missing source", dir_ / "missing", dir_ / "out"},
      {"source is a folder", subdir, dir_ / "out"},
      {"destination folder missing", src, dir_ / "nowhere/out"},
      {"destination is a folder", src, subdir},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_LT(KIVOFileCopy(c.from.c_str(), c.to.c_str(), 0), 0);
    EXPECT_NE(KLIBCErrGet(), 0);
    EXPECT_EQ(list_dir(dir_.path()), "src subdir");
    EXPECT_EQ(list_dir(subdir), "");
  }
}

TEST_F(Files, LStatOfSymlink) {
  std::string target = dir_ / "target";
  std::string link = dir_ / "link";
  write_text(target, "twelve bytes");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  KLIBC_FILE_STAT st = {};
  ASSERT_EQ(KLIBCFileLStat(link.c_str(), 1, &st), 0);
  EXPECT_TRUE(S_ISLNK(st.mode));
  // A symlink's size is the length of the path it holds, not that of the file it points to.
  EXPECT_EQ(st.size, target.size());
  EXPECT_GT(st.mtime, 0);

  // With 0 as the second argument the link is followed, and the 12 bytes of the target are
  // reported.
  ASSERT_EQ(KLIBCFileLStat(link.c_str(), 0, &st), 0);
  EXPECT_TRUE(S_ISREG(st.mode));
  EXPECT_EQ(st.size, 12u);

  std::string missing = dir_ / "missing";
  EXPECT_LT(KLIBCFileLStat(missing.c_str(), 1, &st), 0);
  EXPECT_EQ(KLIBCErrGet(), ENOENT);
}

// Two real tmpfs volumes of 2 MiB and 64 MiB, mounted in a helper process's own mount
// namespace (the machine's mounts are untouched) and reached through its /proc/PID/root.
class TmpfsVolumes : public Files {
 protected:
  void SetUp() override {
    Files::SetUp();
    std::string small = dir_ / "small";
    std::string big = dir_ / "big";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(big.c_str(), 0755), 0);
    // Two pipes join the test and its helper: ready brings back one byte telling whether the
    // mounts worked, and hold_ keeps the helper, and with it the mounts, alive until TearDown.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold_), 0);
    helper_ = fork();
    ASSERT_GE(helper_, 0);
    if (helper_ == 0) {
      // The helper must drop its own copy of the write end; otherwise its read below would never
      // see the end of the pipe and TearDown would wait for ever.
      close(hold_[1]);
      close(ready[0]);
      // The mounts are made private before the tmpfs ones are added, because on a shared root new
      // mounts would spread back to the machine. Any step may be refused, for example without
      // root, and the rest is then not tried.
      bool mounted = unshare(CLONE_NEWNS) == 0 &&
                     mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") == 0 &&
                     mount("tmpfs", big.c_str(), "tmpfs", 0, "size=64m") == 0;
      char answer = mounted ? 'y' : 'n';
      ssize_t written = write(ready[1], &answer, 1);
      char c;
      // Stays until the test closes its end.
      while (written == 1 && read(hold_[0], &c, 1) < 0 && errno == EINTR) {
      }
      // Leaves without returning into the test runner, which would run the tests a second time in
      // this process.
      _exit(0);
    }
    // With the test's own copy closed, a helper that dies without answering ends the read below
    // with 0 instead of blocking it.
    close(ready[1]);
    close(hold_[0]);
    char answer = 'n';
    ssize_t got = read(ready[0], &answer, 1);
    close(ready[0]);
    // Skipping in SetUp skips the test body, but TearDown still runs and ends the helper.
    if (got != 1 || answer != 'y') GTEST_SKIP() << "no private tmpfs mounts here";
    root_ = "/proc/" + std::to_string(helper_) + "/root";
  }
  void TearDown() override {
    // Closing comes before waiting, since it is what lets the helper exit. The checks cover a
    // SetUp that stopped early; a waitpid on -1 would reap any child.
    if (hold_[1] >= 0) close(hold_[1]);
    if (helper_ > 0) waitpid(helper_, nullptr, 0);
  }
  // The folder's path is appended to the helper's root, where the mounts are visible; the same
  // path without it shows an empty plain folder.
  std::string volume(const char* name) const { return root_ + (dir_ / name); }

  pid_t helper_ = -1;
  int hold_[2] = {-1, -1};
  std::string root_;
};

TEST_F(TmpfsVolumes, FirstVolumeWithRoomInFileOrder) {
  std::string list = dir_ / "volumes.conf";
  // The comment, the blank line and the line without a status take no index, but the folder that
  // is not mounted does: it is 0, small is 1 and big is 2.
  write_text(list,
             "# mount path and status\n"
             "\n" +
                 dir_ / "not-mounted-here" + " 1\n" +
                 "garbage-line-without-status\n" + volume("small") + " 1\n" +
                 volume("big") + " 5\n");
  constexpr uint64_t kMiB = 1024 * 1024;
  struct Case {
    const char* what;
    uint64_t min;
    int expected;
    const char* name;
    int index;
    int status;
    // The whole size of the tmpfs, which its free space cannot exceed.
    uint64_t at_most;
  } kCases[] = {
      {"small one has room", 1 * kMiB, 1, "small", 1, 1, 2 * kMiB},
      // The status is reported, not judged: a crashed volume with room is still the answer.
      {"only the big one has room", 16 * kMiB, 1, "big", 2, 5, 64 * kMiB},
      {"none has room", 128 * kMiB, 0, nullptr, -1, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so an answer from the case before cannot pass for this one.
    KIVO_VOLUME vol = {};
    int index = -1;
    // 1 MiB fits the first volume of 2 MiB; 16 MiB passes it over for the one of 64 MiB; 128 MiB
    // fits neither and gives 0, which is no error.
    ASSERT_EQ(kivo::volume_avail_from(list.c_str(), c.min, &vol, &index), c.expected);
    EXPECT_EQ(index, c.index);
    if (c.expected != 1) continue;
    EXPECT_EQ(std::string(vol.path), volume(c.name));
    EXPECT_EQ(vol.status, c.status);
    EXPECT_GE(vol.avail_bytes, c.min);
    EXPECT_LE(vol.avail_bytes, c.at_most);
  }
}

// A list that cannot be read is negative, apart from the 0 for no volume with room, and the index
// stays as the caller set it.
TEST_F(Files, VolumeListUnreadable) {
  KIVO_VOLUME vol = {};
  int index = -1;
  std::string missing = dir_ / "volumes.conf";
  EXPECT_LT(kivo::volume_avail_from(missing.c_str(), 1, &vol, &index), 0);
  EXPECT_EQ(index, -1);
}

}  // namespace
