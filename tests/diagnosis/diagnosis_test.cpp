// The disk probes and the two diagnosis logs inside a fresh appliance, against its fake disks,
// its hdparm and its blockdev stand-in, with the real dd.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/platform/fault.h"
#include "diagnosis/PerformanceDiagnose.h"
#include "tests/diagnosis/disks.h"
#include "tests/support/appliance_env.h"
#include "tests/support/test_text.h"

namespace {

// Must stay within the names show_disks knows: one unknown name makes it return false, and SetUp
// then fails every test of the fixture.
const std::vector<std::string> kAllDisks = {"sda", "sda1", "sda2", "sdb", "sas1",
                                            "md0", "md1",  "md2",  "md10"};

// What the probes write, caught in memory.
class Capture {
 public:
  // open_memstream keeps both addresses and updates the two members on each flush or close, so a
  // Capture must stay where it was built.
  Capture() : stream_(open_memstream(&data_, &size_)) {}
  // Closing comes first because it writes the buffer's address and size one last time; the buffer
  // belongs to the caller, hence the free.
  ~Capture() {
    if (stream_) fclose(stream_);
    free(data_);
  }
  FILE* stream() { return stream_; }
  std::string text() {
    // Until a flush, data_ and size_ may lag behind what was written. The copy is needed because
    // later writes can move the buffer.
    fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  // Declared last so that the initialisers of data_ and size_ have already run when open_memstream
  // gets their addresses.
  FILE* stream_;
};

// Timing and model lines vary with the clock and the disk; the layout around them must not.
std::string normalized(const std::string& log) {
  // The minus signs are accepted because a clock that steps back during a run gives negative
  // figures. Two decimals are still required, so a change of format shows up as a mismatch.
  static const std::regex kTiming("^real\t-?[0-9]+m -?[0-9]+\\.[0-9]{2}s$");
  static const std::regex kModel(
      "^ Model=KIVO KD4000-[A-Z0-9]+, FwRev=KV01, SerialNo=KV[0-9A-F]{12}$");
  std::istringstream lines(log);
  std::string out;
  std::string line;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, kTiming)) line = "real";
    if (std::regex_match(line, kModel)) line = "model";
    // Each line gets a newline, even a last one that had none, so a missing final newline can't be
    // seen in the result; DiskInformationCopiesModelLinesWhole checks the raw text for that.
    out += line + "\n";
  }
  return out;
}

// The order is that of BasicInformationGet, RAID status first. Both files are read at the call, so
// a test has to compare before it changes the disks again.
std::string kernel_texts() { return read_text("/proc/mdstat") + read_text("/proc/partitions"); }

// The expected text for one array after normalized(): a header, then for each of the four values
// its own line and the two timing lines of one PerformanceTest, 13 lines in all.
std::string readahead_block(const std::string& device) {
  std::string block = device + ":\n";
  for (const char* value : {"512", "4096", "8192", "16384"}) {
    block += std::string("Readahead set to ") + value + "\nreal\nreal\n";
  }
  return block;
}

// Puts back everything that outlives a single test: armed faults, fault lines, kept read-ahead
// values, the kernel tables and the system log. Tests may therefore unlink a /proc file or leave a
// fault armed without repairing it.
class Diagnosis : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo_fault_clear();
    ASSERT_TRUE(set_faults(""));
    ASSERT_TRUE(reset_readahead());
    ASSERT_TRUE(show_disks(kAllDisks));
    // The log checks search the whole system log, so a line left by an earlier test would satisfy
    // them.
    clear_system_log();
    dir_ = "/tmp/diagnosis-" + std::to_string(getpid());
    // create_directory returns false for a folder that already exists, so a leftover one would
    // fail the assertion below.
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override {
    kivo_fault_clear();
    std::filesystem::remove_all(dir_);
  }

  std::string readahead_log() { return read_text(dir_ + "/readahead.log"); }
  std::string disk_log() { return read_text(dir_ + "/disk_performance.log"); }

  std::string dir_;
  PerformanceDiagnose diagnose_;
};

// 75.256 s holds 75 whole seconds, giving 1 minute and 15.256 s, printed as 15.26. 59.999 s holds
// 59 whole seconds, giving 0 minutes, and the rest rounds to 60.00 without carrying into the
// minutes.
TEST(TimingLine, MinutesFromTruncatedSecondsAndSecondsRoundedOnlyWhenPrinted) {
  struct Case {
    timeval start;
    timeval end;
    const char* line;
  } const kCases[] = {
      {{1000, 0}, {1075, 256000}, "real\t1m 15.26s\n"},
      {{1000, 0}, {1059, 999000}, "real\t0m 60.00s\n"},
      {{1000, 0}, {1120, 0}, "real\t2m 0.00s\n"},
      // The microseconds go negative while the seconds step on.
      {{1000, 900000}, {1001, 100000}, "real\t0m 0.20s\n"},
      // A wall clock that stepped back is written as computed.
      {{1000, 500000}, {1000, 200000}, "real\t0m -0.30s\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(timing_line(c.start, c.end), c.line);
  }
}

TEST_F(Diagnosis, BasicInformationCopiesBothKernelTextsUnchanged) {
  Capture log;
  ASSERT_EQ(diagnose_.BasicInformationGet(log.stream()), 0);
  EXPECT_EQ(log.text(), kernel_texts());
}

TEST_F(Diagnosis, BasicInformationFailures) {
  EXPECT_EQ(diagnose_.BasicInformationGet(nullptr), -1);
  EXPECT_TRUE(wait_for_module_line("PerformanceDiagnose", "Bad parameter."));

  // Only the second file is missing, so the call fails after it has already copied the first.
  ASSERT_EQ(unlink("/proc/partitions"), 0);
  Capture log;
  EXPECT_EQ(diagnose_.BasicInformationGet(log.stream()), -1);
  EXPECT_TRUE(wait_for_module_line("PerformanceDiagnose", "Failed to open /proc/partitions"));
  // The RAID status copied before the failure stays.
  EXPECT_EQ(log.text(), read_text("/proc/mdstat"));
}

// A device that is passed over is no error: the call still returns 0 and writes nothing, not even
// the header. /dev/md2 is passed over with an empty prefix too, so the prefix is not what excludes
// it.
TEST_F(Diagnosis, DiskInformationDescribesWholeDisksOnly) {
  struct Case {
    const char* device;
    const char* prefix;
    bool described;
  } const kCases[] = {
      {"/dev/md2", "", false},
      {"/dev/sdb", "", true},
      {"/dev/sas1", "", true},
      {"/dev/sda3", "/dev/sda", false},  // a partition of the disk described last
      {"/dev/sdb", "/dev/sda", true},
      {"/dev/sda1", "", true},  // without a prefix nothing is passed over
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.device) + " prefix " + c.prefix);
    Capture log;
    ASSERT_EQ(diagnose_.DiskInformationGet(log.stream(), c.device, c.prefix), 0);
    EXPECT_EQ(normalized(log.text()), c.described ? std::string(c.device) + ":\nmodel\n" : "");
  }
}

TEST_F(Diagnosis, DiskInformationCopiesModelLinesWhole) {
  Capture log;
  ASSERT_EQ(diagnose_.DiskInformationGet(log.stream(), "/dev/sdb", ""), 0);
  std::string text = log.text();
  ASSERT_EQ(text.rfind("/dev/sdb:\n Model=KIVO KD4000-SDB, FwRev=KV01, SerialNo=KV", 0), 0u)
      << text;
  EXPECT_EQ(text.back(), '\n');
  // Two newlines mean the header and one model line, with nothing else of hdparm's output copied.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// A disk that reports no model is not a failure: the result is 0 and the header stands alone.
TEST_F(Diagnosis, DiskInformationWithoutModelLineWritesTheHeaderOnly) {
  ASSERT_TRUE(set_faults("program hdparm nomodel\n"));
  Capture log;
  ASSERT_EQ(diagnose_.DiskInformationGet(log.stream(), "/dev/sdb", ""), 0);
  EXPECT_EQ(log.text(), "/dev/sdb:\n");
}

TEST_F(Diagnosis, DiskInformationFailures) {
  Capture log;
  EXPECT_EQ(diagnose_.DiskInformationGet(log.stream(), nullptr, ""), -1);
  EXPECT_EQ(diagnose_.DiskInformationGet(log.stream(), "/dev/sdb", nullptr), -1);
  EXPECT_EQ(diagnose_.DiskInformationGet(nullptr, "/dev/sdb", ""), -1);
  EXPECT_TRUE(wait_for_module_line("PerformanceDiagnose", "Bad parameters."));
  // Still empty after the call with a good stream and a null device, so the parameters are checked
  // before the header is written.
  EXPECT_EQ(log.text(), "");

  kivo_fault_set("KLIBCPopen", 1, 0);
  EXPECT_EQ(diagnose_.DiskInformationGet(log.stream(), "/dev/sdb", ""), -1);
  EXPECT_TRUE(wait_for_module_line("PerformanceDiagnose", "Failed to pipe hdparm -i /dev/sdb"));
  // The header goes out before hdparm is started, so it remains when the pipe can't be opened.
  EXPECT_EQ(log.text(), "/dev/sdb:\n");
}

TEST_F(Diagnosis, PerformanceTestWritesTwoTimingLines) {
  Capture log;
  ASSERT_EQ(diagnose_.PerformanceTest(log.stream(), "/dev/sdb"), 0);
  EXPECT_EQ(normalized(log.text()), "real\nreal\n");
}

// The cut operand counts its "if=": 3 characters plus the first 28 of the path make 31, which
// drops the final "name".
TEST_F(Diagnosis, PerformanceTestFailures) {
  struct Case {
    const char* device;
    int failing_run;  // the dd run that the fault seam fails; 0 for none
    const char* message;
    // A failed second run leaves the first run's timing line in the log; a failed first run leaves
    // nothing.
    const char* left_in_log;
  } const kCases[] = {
      {"/dev/sdb", 1, "Failed to  dd if=/dev/sdb of=/dev/null bs=4k count=512k 2>&1", ""},
      {"/dev/sdb", 2, "Failed to  dd if=/dev/sdb of=/dev/null bs=4k count=512k 2>&1", "real\n"},
      // The operand is cut after 31 characters, so dd is asked for a device that is not there.
      {"/dev/sdb-with-a-much-longer-name", 0,
       "Failed to  dd if=/dev/sdb-with-a-much-longer- of=/dev/null bs=4k count=512k 2>&1", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    kivo_fault_clear();
    // The first two rows expect the same message, so without this the second would pass on the
    // first row's line.
    clear_system_log();
    if (c.failing_run) kivo_fault_set("KLIBCExecl", c.failing_run, 0);
    Capture log;
    EXPECT_EQ(diagnose_.PerformanceTest(log.stream(), c.device), -1);
    EXPECT_TRUE(wait_for_module_line("PerformanceDiagnose", c.message));
    EXPECT_EQ(normalized(log.text()), c.left_in_log);
  }
  Capture log;
  EXPECT_EQ(diagnose_.PerformanceTest(log.stream(), nullptr), -1);
  EXPECT_EQ(diagnose_.PerformanceTest(nullptr, "/dev/sdb"), -1);
  EXPECT_TRUE(wait_for_module_line("PerformanceDiagnose", "Bad parameters."));
}

TEST_F(Diagnosis, FullRunWritesBothLogsAndRestoresEveryArray) {
  ASSERT_TRUE(show_disks({"sda", "sda1", "sda2", "sdb", "sas1", "md0", "md1", "md2"}));
  // A saved value that is one of the test values must still come back last.
  ASSERT_TRUE(set_readahead("md2", "16384"));
  // Neither the default nor a test value, so it shows that md0 was left alone; md1 is never set
  // and must still read as the default 256.
  ASSERT_TRUE(set_readahead("md0", "1024"));

  ASSERT_EQ(diagnose_.Process(dir_.c_str()), 0);

  // The partitions sda1 and sda2 and the arrays are listed too, but get no description.
  const std::string disks = "/dev/sda:\nmodel\n/dev/sdb:\nmodel\n/dev/sas1:\nmodel\n";
  // The read-ahead log describes all disks first and then tests the arrays, while the disk log
  // puts each disk's timings right below its description. Only md2 gets a read-ahead block; md0
  // and md1 are skipped.
  EXPECT_EQ(normalized(readahead_log()), kernel_texts() + disks + readahead_block("/dev/md2"));
  EXPECT_EQ(normalized(disk_log()), kernel_texts() +
                                        "/dev/sda:\nmodel\nreal\nreal\n"
                                        "/dev/sdb:\nmodel\nreal\nreal\n"
                                        "/dev/sas1:\nmodel\nreal\nreal\n");
  EXPECT_EQ(readahead_of("md2"), "16384");
  EXPECT_EQ(readahead_of("md0"), "1024");
  EXPECT_EQ(readahead_of("md1"), "256");
}

// Having no array to test is a success: the read-ahead log simply ends after the disk
// descriptions.
TEST_F(Diagnosis, OnlySystemArraysGiveNoReadaheadLines) {
  ASSERT_TRUE(show_disks({"sda", "sda1", "sda2", "md0", "md1"}));
  // A directory given with a trailing slash joins with a doubled one, which works.
  ASSERT_EQ(diagnose_.Process((dir_ + "/").c_str()), 0);
  EXPECT_EQ(std::string(diagnose_.readaheadLogPath), dir_ + "//readahead.log");
  EXPECT_EQ(normalized(readahead_log()), kernel_texts() + "/dev/sda:\nmodel\n");
  EXPECT_EQ(normalized(disk_log()), kernel_texts() + "/dev/sda:\nmodel\nreal\nreal\n");
}

// Of the two arrays listed only md2 gets a block. With no plain disk in the table, no description
// comes between the kernel texts and that block.
TEST_F(Diagnosis, Md10CountsAsMd1AndIsNotDiagnosed) {
  ASSERT_TRUE(show_disks({"md2", "md10"}));
  ASSERT_EQ(diagnose_.Process(dir_.c_str()), 0);
  EXPECT_EQ(normalized(readahead_log()), kernel_texts() + readahead_block("/dev/md2"));
}

TEST_F(Diagnosis, ReadaheadFailuresRestoreTheArrayAndStopTheDiagnosis) {
  struct Case {
    // The number picks the call that fails. Read 1 fetches the value to save and read 2 is the
    // first read-back. Sets 1 to 4 are the test values and set 5 restores the saved one. Without a
    // number every set fails.
    const char* blockdev_fault;  // "program blockdev ..." line, or ""
    int failing_execl;           // KLIBCExecl use failed by the seam, or 0
    std::vector<std::string> messages;
    // 1024 means the saved value came back or was never replaced. Only when set 5 alone fails does
    // the last test value, 16384, stay.
    const char* value_after;
  } const kCases[] = {
      // The first read-back prints extra text.
      {"extra 2", 0, {"Failed to set readahead."}, "1024"},
      {"silent 1", 0, {"Failed to fgets readahead /dev/md2"}, "1024"},
      {"silent 2", 0, {"Failed to fgets readahead"}, "1024"},
      {"setfail 1", 0, {"blockdev --setra 512 /dev/md2 failed"}, "1024"},
      // Setting the saved value back after the failure fails too: logged the same way.
      {"setfail",
       0,
       {"blockdev --setra 512 /dev/md2 failed", "blockdev --setra 1024 /dev/md2 failed"},
       "1024"},
      // Every test value passed; only setting the saved value back fails.
      {"setfail 5", 0, {"blockdev --setra 1024 /dev/md2 failed"}, "16384"},
      // Use 1 sets 512, use 2 is the first read.
      {"", 2, {"Failed to  dd if=/dev/md2 of=/dev/null bs=4k count=512k 2>&1",
               "Failed to test performance"}, "1024"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.blockdev_fault) + " execl " + std::to_string(c.failing_execl));
    kivo_fault_clear();
    clear_system_log();
    std::filesystem::remove(dir_ + "/disk_performance.log");
    ASSERT_TRUE(reset_readahead());
    // 1024 is neither the default nor a test value, so the value found afterwards tells whether
    // the array was restored.
    ASSERT_TRUE(set_readahead("md2", "1024"));
    ASSERT_TRUE(show_disks({"sdb", "md2"}));
    const std::string fault_line =
        *c.blockdev_fault ? std::string("program blockdev ") + c.blockdev_fault + "\n" : "";
    // An empty text matters as well: it removes the previous row's fault line.
    ASSERT_TRUE(set_faults(fault_line));
    if (c.failing_execl) kivo_fault_set("KLIBCExecl", c.failing_execl, 0);

    EXPECT_EQ(diagnose_.Process(dir_.c_str()), -1);

    for (const std::string& message : c.messages) {
      EXPECT_TRUE(wait_for_module_line("PerformanceDiagnose", message)) << message;
    }
    EXPECT_TRUE(wait_for_module_line("PerformanceDiagnose", "Failed to get readahead log"));
    EXPECT_EQ(readahead_of("md2"), c.value_after);
    // The disk log comes second, so a failed read-ahead diagnosis must end the run before that
    // file is created.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/disk_performance.log"));
    // Only the start is compared: what was written before the failure stays, and how far the log
    // goes after that depends on the row.
    EXPECT_EQ(readahead_log().rfind(kernel_texts() + "/dev/sdb:\n", 0), 0u);
  }
}

TEST_F(Diagnosis, ProcessFailures) {
  struct Case {
    const char* name;
    bool remove_mdstat;
    bool missing_dir;
    int failing_execl;
    // Ordered from the innermost cause to the step that Process gave up on; each level logs its
    // own line.
    std::vector<std::string> messages;
  } const kCases[] = {
      {"log not writable", false, true, 0, {"Failed to open file.", "Failed to get readahead log"}},
      {"no RAID status",
       true,
       false,
       0,
       {"Failed to open /proc/mdstat", "Failed to get basic information",
        "Failed to get readahead log"}},
      // Without arrays the first dd run belongs to the disk log.
      {"disk read fails",
       false,
       false,
       1,
       {"Failed to  dd if=/dev/sdb of=/dev/null bs=4k count=512k 2>&1",
        "Failed to test performance", "Failed to get disk_performance log"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kivo_fault_clear();
    clear_system_log();
    // Also writes /proc/mdstat again, which the row without RAID status removed.
    ASSERT_TRUE(show_disks({"sdb"}));
    if (c.remove_mdstat) {
      ASSERT_EQ(unlink("/proc/mdstat"), 0);
    }
    if (c.failing_execl) kivo_fault_set("KLIBCExecl", c.failing_execl, 0);
    // Process does not create the directory it is given, so opening the log inside a missing one
    // fails.
    std::string dir = c.missing_dir ? dir_ + "/missing" : dir_;
    EXPECT_EQ(diagnose_.Process(dir.c_str()), -1);
    for (const std::string& message : c.messages) {
      EXPECT_TRUE(wait_for_module_line("PerformanceDiagnose", message)) << message;
    }
  }
  EXPECT_EQ(diagnose_.Process(nullptr), -1);
  EXPECT_TRUE(wait_for_module_line("PerformanceDiagnose", "Bad parameter."));
}

// The log paths are filled in by Process. Called before it, both loads fail on opening an empty
// path instead of writing a log somewhere.
TEST_F(Diagnosis, BuilderWithoutProcessFailsOnItsEmptyPath) {
  PerformanceDiagnose fresh;
  EXPECT_EQ(fresh.readaheadLogPath[0], '\0');
  EXPECT_EQ(fresh.ReadaheadDiagnoseLoad(), -1);
  EXPECT_EQ(fresh.DiskPerformanceDiagnoseLoad(), -1);
  EXPECT_TRUE(wait_for_module_line("PerformanceDiagnose", "Failed to open file."));
}

}  // namespace
