// The appliance's gzip as tar and a shell run it: what it writes the machine's gzip reads back
// whole, one member per block; what it reads it reads as gzip does, with gzip's exit statuses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <string>

#include "appliance/programs/gzip/deflate_blocks.h"
#include "tests/support/test_text.h"

namespace {

class GzipProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/gzip-program-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { run_command("rm -rf '" + dir_ + "'"); }

  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  // Runs the appliance's gzip with args in the test's folder; its stderr goes to "err".
  int gzip(const std::string& args) const {
    int status = -1;
    run_command("cd '" + dir_ + "' && " KIVO_GZIP " " + args + " 2>err", &status);
    return status;
  }
  std::string errors() const { return read_text(file("err")); }

  std::string dir_;
};

// Text that compresses somewhat, as logs do, and differs from block to block.
std::string sample(size_t size) {
  std::mt19937_64 random(size);
  std::string text;
  while (text.size() < size) text += "line " + std::to_string(random() % 100000) + " of a log\n";
  text.resize(size);
  return text;
}

TEST_F(GzipProgram, WritesOneMemberPerBlockThatGzipReadsBack) {
  const size_t kCases[] = {0, 1, kBlockBytes - 1, kBlockBytes, kBlockBytes + 1, 5 * kBlockBytes + 7};
  for (size_t size : kCases) {
    SCOPED_TRACE(size);
    const std::string text = sample(size);
    ASSERT_TRUE(write_text(file("in"), text));
    ASSERT_EQ(gzip("< in > in.gz"), 0) << errors();
    int status = -1;
    EXPECT_EQ(run_command("gzip -dc '" + file("in.gz") + "'", &status), text);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(gzip("-d < in.gz > out"), 0) << errors();
    EXPECT_EQ(read_text(file("out")), text);
    // Each member starts with the magic, the method and no flags; an empty input still gets one.
    const std::string packed = read_text(file("in.gz"));
    size_t members = 0;
    for (size_t at = packed.find("\x1f\x8b\x08\x00"); at != std::string::npos;
         at = packed.find("\x1f\x8b\x08\x00", at + 1)) {
      ++members;
    }
    EXPECT_GE(members, size == 0 ? 1 : (size + kBlockBytes - 1) / kBlockBytes);
  }
}

TEST_F(GzipProgram, ReadsAsGzipDoes) {
  ASSERT_TRUE(write_text(file("text"), sample(300000)));
  ASSERT_EQ(run_command("cd '" + dir_ + "' && gzip -c text > one.gz && gzip -c text > two.gz && "
                        "cat one.gz two.gz > both.gz && cat one.gz text > trailing.gz && "
                        "head -c 1000 one.gz > cut.gz && : > empty && "
                        "cp one.gz crc.gz && printf '\\377' | dd of=crc.gz bs=1 "
                        "seek=$(($(stat -c %s one.gz) - 6)) conv=notrunc 2>/dev/null; echo $?"),
            "0\n");
  struct Case {
    const char* name;
    const char* args;
    int status;
    const char* message;  // in the errors; "" for none at all
    const char* output;   // the file the output must equal, or nullptr
  } kCases[] = {
      {"one member", "-d < one.gz > out", 0, "", "text"},
      {"members of another gzip, in turn", "-dc both.gz > out", 0, "", nullptr},
      {"test only", "-t one.gz both.gz", 0, "", nullptr},
      {"trailing bytes", "-d < trailing.gz > out", 2, "stdin: decompression OK, trailing garbage ignored", "text"},
      {"trailing bytes, quiet", "-dq < trailing.gz > out", 2, "", "text"},
      {"not gzip", "-t text", 1, "text: not in gzip format", nullptr},
      {"cut short", "-t cut.gz", 1, "cut.gz: unexpected end of file", nullptr},
      {"empty", "-d < empty", 1, "stdin: unexpected end of file", nullptr},
      // The damage is in the trailer's check value: zlib names it.
      {"damaged", "-t crc.gz", 1, "crc.gz: incorrect data check", nullptr},
      {"an error outweighs a warning", "-tq trailing.gz cut.gz", 1, "unexpected end of file", nullptr},
      {"missing file", "-t nothing.gz", 1, "nothing.gz: No such file or directory", nullptr},
      {"a file is never replaced", "text", 1, "text: files are not replaced here", nullptr},
      {"unknown option", "-x < text", 1, "unknown option -x", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gzip(c.args), c.status);
    if (*c.message == '\0') {
      EXPECT_EQ(errors(), "");
    } else {
      EXPECT_NE(errors().find(c.message), std::string::npos) << errors();
    }
    if (c.output) {
      EXPECT_EQ(read_text(file("out")), read_text(file(c.output)));
    }
  }
  EXPECT_EQ(gzip("-dc both.gz > out"), 0);
  EXPECT_EQ(read_text(file("out")), read_text(file("text")) + read_text(file("text")));
  EXPECT_EQ(read_text(file("text.gz")), "") << "no file is made beside its input";
}

}  // namespace
