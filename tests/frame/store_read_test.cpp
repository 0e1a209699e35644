// A store's file read (read_store_file) and the memory that logs a skipped file once per change
// (SkippedFiles), on special files in a scratch folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/io.h"
#include "frame/skipped_files.h"
#include "tests/support/hostile_files.h"
#include "tests/support/test_text.h"

namespace {

class StoreRead : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/kivo-store-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(StoreRead, OnlyARegularFileWithinTheCapIsRead) {
  constexpr size_t kCap = 16;
  ASSERT_TRUE(write_text(at("small"), "key=\"value\"\n"));
  ASSERT_TRUE(write_text(at("full"), std::string(kCap, 'x')));
  ASSERT_TRUE(write_text(at("over"), std::string(kCap + 1, 'x')));
  ASSERT_EQ(symlink(at("small").c_str(), at("link-to-small").c_str()), 0);
  for (const HostileFile& hostile : hostile_files()) {
    ASSERT_TRUE(plant_hostile(at(hostile.name), hostile.kind));
  }
  struct Case {
    const char* name;
    int error;  // 0: read
    std::string text;
  } const kCases[] = {
      {"small", 0, "key=\"value\"\n"},
      {"full", 0, std::string(kCap, 'x')},
      {"over", EFBIG, ""},
      // A link is refused even when it names a good file.
      {"link-to-small", ELOOP, ""},
      {"fifo", EINVAL, ""},
      {"zero-link", ELOOP, ""},
      {"directory", EINVAL, ""},
      {"sparse", EFBIG, ""},
      {"missing", ENOENT, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text = "left over";
    errno = 0;
    const int result = read_store_file(at(c.name), kCap, text);
    EXPECT_EQ(result, c.error == 0 ? 0 : -1);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(text, c.text);
  }
  EXPECT_EQ(store_read_problem(ELOOP, kCap), "a symbolic link");
  EXPECT_EQ(store_read_problem(EINVAL, kCap), "not a regular file");
  EXPECT_EQ(store_read_problem(EFBIG, kCap), "larger than 16 bytes");
}

TEST_F(StoreRead, ASkippedFileIsReportedOncePerChange) {
  SkippedFiles skipped;
  const std::string file = at("task");
  ASSERT_TRUE(write_text(file, "not a task\n"));
  EXPECT_TRUE(skipped.first_report(file, EBADMSG));
  EXPECT_FALSE(skipped.first_report(file, EBADMSG));
  // Another reason for the same file is news.
  EXPECT_TRUE(skipped.first_report(file, EFBIG));
  EXPECT_FALSE(skipped.first_report(file, EFBIG));
  // So is a new file at the name, whatever it holds.
  ASSERT_TRUE(plant_hostile(file, HostileKind::kFifo));
  EXPECT_TRUE(skipped.first_report(file, EFBIG));
  EXPECT_FALSE(skipped.first_report(file, EFBIG));
  // And a change of the same file: its size, then only its modification time (set, since two
  // writes may share a clock tick).
  remove_hostile(file);
  ASSERT_TRUE(write_text(file, "x"));
  EXPECT_TRUE(skipped.first_report(file, EBADMSG));
  ASSERT_TRUE(write_text(file, "yy"));
  EXPECT_TRUE(skipped.first_report(file, EBADMSG));
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_TRUE(skipped.first_report(file, EBADMSG));
  EXPECT_FALSE(skipped.first_report(file, EBADMSG));
  // A file gone since is not reported.
  remove_hostile(file);
  EXPECT_FALSE(skipped.first_report(file, EBADMSG));
}

TEST_F(StoreRead, TheMemoryKeepsItsLimitAndForgetsTheOldestFirst) {
  SkippedFiles skipped(2);
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(write_text(at(name), name));
    EXPECT_TRUE(skipped.first_report(at(name), EBADMSG)) << name;
    EXPECT_LE(skipped.size(), 2u);
  }
  // "a" was forgotten for "c"; "c" and "b" are still known until "a" comes back.
  EXPECT_FALSE(skipped.first_report(at("c"), EBADMSG));
  EXPECT_TRUE(skipped.first_report(at("a"), EBADMSG));
  EXPECT_EQ(skipped.size(), 2u);
  EXPECT_FALSE(skipped.first_report(at("c"), EBADMSG));
  EXPECT_TRUE(skipped.first_report(at("b"), EBADMSG));
}

TEST_F(StoreRead, TheNotedReadReportsOnlyARefusedFile) {
  SkippedFiles skipped;
  std::vector<std::string> reports;
  auto report = [&reports](const std::string& why) { reports.push_back(why); };
  ASSERT_TRUE(write_text(at("good"), "ok"));
  ASSERT_TRUE(plant_hostile(at("fifo"), HostileKind::kFifo));
  std::string text;
  EXPECT_EQ(read_store_file_noted(skipped, at("good"), 16, text, report), 0);
  EXPECT_EQ(text, "ok");
  EXPECT_EQ(read_store_file_noted(skipped, at("missing"), 16, text, report), -1);
  EXPECT_EQ(errno, ENOENT);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(read_store_file_noted(skipped, at("fifo"), 16, text, report), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(reports, std::vector<std::string>{"not a regular file"});
}

}  // namespace
