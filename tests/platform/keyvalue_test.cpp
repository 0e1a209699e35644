// Key-value files: reading keys and section keys, and replacing the file whole when a key is set.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "appliance/platform/klibc_internal.h"
#include "platform/klibc.h"
#include "platform_test_util.h"

namespace {

// Exercises the key-value reader and setter on real files, each test in a scratch folder of its
// own that is removed when the fixture goes. The read tests write a text and compare the return
// code and the buffer. The set tests go through kivo::set_file_value, then look at the file's
// text, mode and neighbours or read the value back. A read gives 1 for a key found, 0 for one
// absent and a negative number when the file itself cannot be read.
class KeyValueFile : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without its folder.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  // The name is the same on each call: ReadsKeys calls this once per case and counts on the new
  // text replacing the old.
  std::string file(const std::string& text) {
    std::string path = dir_ / "file.conf";
    write_text(path, text);
    return path;
  }
  ScratchDir dir_;
};

TEST_F(KeyValueFile, ReadsKeys) {
  struct Case {
    const char* what;
    const char* text;
    const char* key;
    // Counts the terminating zero: with 4, "abcdef" is cut to "abc" and the call still returns 1.
    int capacity;
    int expected;
    const char* value;  // what the buffer holds afterwards
  } kCases[] = {
      {"quoted", "a=\"1\"\nver=\"7.1-2044\"\n", "ver", 64, 1, "7.1-2044"},
      {"unquoted", "ver=7.1\n", "ver", 64, 1, "7.1"},
      {"blanks around", "  ver = \"x y\"  \n", "ver", 64, 1, "x y"},
      {"empty value", "ver=\"\"\n", "ver", 64, 1, ""},
      {"escaped quote and backslash", "k=\"a\\\"b\\\\c\"\n", "k", 64, 1, "a\"b\\c"},
      {"value holding =", "url=\"a=b\"\n", "url", 64, 1, "a=b"},
      {"first occurrence wins", "k=\"one\"\nk=\"two\"\n", "k", 64, 1, "one"},
      {"no final line end", "k=\"last\"", "k", 64, 1, "last"},
      {"carriage returns", "k=\"v\"\r\n", "k", 64, 1, "v"},
      {"cut at capacity", "k=\"abcdef\"\n", "k", 4, 1, "abc"},
      {"fits exactly", "k=\"abc\"\n", "k", 4, 1, "abc"},
      {"absent", "other=\"1\"\n", "k", 64, 0, "untouched"},
      {"longer key is another key", "kk=\"1\"\n", "k", 64, 0, "untouched"},
      {"commented out", "#k=\"1\"\n  # k=\"2\"\n", "k", 64, 0, "untouched"},
      {"empty file", "", "k", 64, 0, "untouched"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string path = file(c.text);
    char buf[64];
    // The marker tells a buffer left alone (key absent) from one set to an empty value, which
    // would otherwise look the same.
    strcpy(buf, "untouched");
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), c.key, buf, c.capacity, 0), c.expected);
    EXPECT_STREQ(buf, c.value);
  }
}

TEST_F(KeyValueFile, ReadsSectionKeys) {
  // Both sections hold a title, so a lookup that ignored the headers would return "Support" for
  // other as well. The blanks inside "[ other ]" are not part of the name.
  std::string path = file(
      "top=\"no section\"\n"
      "[support_center]\n"
      "title=\"Support\"\n"
      "[ other ]\n"
      "title=\"Other\"\n"
      "only=\"here\"\n");
  struct Case {
    const char* section;
    const char* key;
    int expected;
    const char* value;
  } kCases[] = {
      {"support_center", "title", 1, "Support"},
      {"other", "title", 1, "Other"},
      {"support_center", "only", 0, "untouched"},
      // A key before every header belongs to no section.
      {"support_center", "top", 0, "untouched"},
      {"missing", "title", 0, "untouched"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.section) + ":" + c.key);
    char buf[256];
    strcpy(buf, "untouched");
    EXPECT_EQ(KLIBCFileGetSectionValue(path.c_str(), c.section, c.key, buf, sizeof buf), c.expected);
    EXPECT_STREQ(buf, c.value);
  }
}

TEST_F(KeyValueFile, UnreadableFileIsAnError) {
  char buf[16] = "";
  std::string missing = dir_ / "missing.conf";
  EXPECT_LT(KLIBCFileGetKeyValue(missing.c_str(), "k", buf, sizeof buf, 0), 0);
  EXPECT_EQ(KLIBCErrGet(), ENOENT);
  EXPECT_LT(KLIBCFileGetSectionValue(missing.c_str(), "s", "k", buf, sizeof buf), 0);
  // A folder is no settings file: refused before anything is read.
  EXPECT_LT(KLIBCFileGetKeyValue(dir_.path().c_str(), "k", buf, sizeof buf, 0), 0);
  EXPECT_EQ(KLIBCErrGet(), EINVAL);
}

TEST_F(KeyValueFile, SetReplacesInPlaceOrAppends) {
  // The last line has no line end on purpose: the appended key must start a line of its own, or it
  // would run on from "last=1".
  std::string path = file("# settings\nver=\"7.1\"\nsupport_channel_expire=\"100\"\nlast=1");
  // Replacing a file whole puts a new one in its place, so the mode has to be carried over; 0640
  // is checked below.
  chmod(path.c_str(), 0640);
  ASSERT_EQ(kivo::set_file_value(path.c_str(), "support_channel_expire", "200"), 0);
  ASSERT_EQ(kivo::set_file_value(path.c_str(), "support_channel_interval", "60"), 0);
  EXPECT_EQ(read_text(path),
            "# settings\nver=\"7.1\"\nsupport_channel_expire=\"200\"\nlast=1\n"
            "support_channel_interval=\"60\"\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Only the file and its lock remain: no temporary file is left behind.
  EXPECT_EQ(list_dir(dir_.path()), "file.conf file.conf.lock");
}

TEST_F(KeyValueFile, SetValuesReadBackExactly) {
  std::string path = dir_ / "new.conf";  // created by the first set
  // The trailing backslash is the hard one: written unescaped, it would escape the closing quote.
  const char* kValues[] = {"", "plain", "with \"quotes\"", "back\\slash\\", "a=b # not a comment"};
  for (const char* value : kValues) {
    SCOPED_TRACE(value);
    ASSERT_EQ(kivo::set_file_value(path.c_str(), "k", value), 0);
    char buf[64] = "";
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "k", buf, sizeof buf, 0), 1);
    EXPECT_STREQ(buf, value);
  }
}

TEST_F(KeyValueFile, SetRefusesWhatCannotBeReadBack) {
  std::string path = file("k=\"kept\"\n");
  // Each of these would change how the file parses: a line end splits the entry, "=" ends the key
  // early, "#" makes a comment and "[s]" a header. A null value is refused too.
  struct Case {
    const char* key;
    const char* value;
  } kCases[] = {
      {"k", "two\nlines"}, {"k", "cr\r"}, {"", "v"},    {"a=b", "v"},
      {"a b", "v"},        {"#k", "v"},   {"[s]", "v"}, {"k", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_LT(kivo::set_file_value(path.c_str(), c.key, c.value), 0);
    EXPECT_EQ(KLIBCErrGet(), EINVAL);
  }
  EXPECT_EQ(read_text(path), "k=\"kept\"\n");
}

// A set rewrites the whole file, so two unserialised setters could each write back a copy lacking
// the other's latest key.
TEST_F(KeyValueFile, ConcurrentSettersInTwoProcessesLoseNothing) {
  std::string path = file("base=\"1\"\n");
  constexpr int kKeys = 40;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      // A gtest failure recorded in the child would not reach the parent, so the child counts
      // failures and reports them by exit status.
      int failures = 0;
      for (int i = 0; i < kKeys; ++i) {
        std::string key = "p" + std::to_string(p) + "_" + std::to_string(i);
        if (kivo::set_file_value(path.c_str(), key.c_str(), key.c_str()) != 0) ++failures;
      }
      // Ends the child here, before it can go on to run the remaining tests as a second copy.
      _exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string text = read_text(path);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kKeys; ++i) {
      std::string key = "p" + std::to_string(p) + "_" + std::to_string(i);
      std::string value;
      // Each key was stored as its own value, so a value that landed under another key shows up as
      // well as a lost one.
      EXPECT_TRUE(kivo::find_value(text, nullptr, key.c_str(), &value) && value == key) << key;
    }
  }
  EXPECT_EQ(list_dir(dir_.path()), "file.conf file.conf.lock");
}

}  // namespace
