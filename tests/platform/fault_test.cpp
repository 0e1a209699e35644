// The fault seam as a test process uses it: which use fails, and that every operation asks
// the seam and fails the way it documents.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "appliance/platform/fault.h"
#include "platform/klibc.h"
#include "platform_test_util.h"

namespace {

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  void TearDown() override { kivo_fault_clear(); }
  // Pass (true) or fail of each of n uses of mkdir on fresh paths.
  std::string mkdir_uses(int n) {
    std::string outcome;
    for (int i = 0; i < n; ++i) {
      std::string path = dir_ / ("d" + std::to_string(next_++));
      outcome += KIVOFSMkdirP(path.c_str(), nullptr, 1, -1, -1, -1) == 0 ? "+" : "-";
    }
    return outcome;
  }
  ScratchDir dir_;
  int next_ = 0;
};

TEST_F(Faults, NthUseFails) {
  struct Case {
    int nth;
    int onwards;
    const char* outcome;
  } kCases[] = {
      {1, 0, "-++++"},
      {3, 0, "++-++"},
      {2, 1, "+----"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.nth) + (c.onwards ? "+" : ""));
    // Counting starts when the fault is set, whatever came before.
    mkdir_uses(2);
    kivo_fault_set("KIVOFSMkdirP", c.nth, c.onwards);
    EXPECT_EQ(mkdir_uses(5), c.outcome);
    kivo_fault_clear();
    EXPECT_EQ(mkdir_uses(2), "++");
  }
}

TEST_F(Faults, FaultOfOneCallLeavesOthersAlone) {
  kivo_fault_set("KIVOFileCopy", 1, 1);
  EXPECT_EQ(mkdir_uses(2), "++");
}

TEST_F(Faults, EveryOperationFailsAsDocumented) {
  std::string file = dir_ / "file.conf";
  write_text(file, "k=\"v\"\n[s]\nk=\"v\"\n");
  std::string copy = dir_ / "copy";
  char buf[64];
  KLIBC_FILE_STAT st;
  KIVO_VOLUME vol;
  int index;
  KivoConf conf;
  struct Case {
    const char* call;
    std::function<bool()> failed;  // ran the operation; true when it failed as documented
  } kCases[] = {
      {"KLIBCExec", [] { return KLIBCExec("/bin/true", nullptr, nullptr, nullptr, nullptr) < 0; }},
      {"KLIBCExecl", [] { return KLIBCExecl("/bin/true", KLIBC_EXECL_DEFAULT, nullptr) == -1; }},
      {"KLIBCPopen", [] { return KLIBCPopen("/bin/true", "r", nullptr) == nullptr; }},
      {"KLIBCFileGetKeyValue",
       [&] { return KLIBCFileGetKeyValue(file.c_str(), "k", buf, sizeof buf, 0) < 0; }},
      {"KLIBCFileGetSectionValue",
       [&] { return KLIBCFileGetSectionValue(file.c_str(), "s", "k", buf, sizeof buf) < 0; }},
      {"KLIBCFileLStat", [&] { return KLIBCFileLStat(file.c_str(), 1, &st) < 0; }},
      {"KLIBCProcFork",
       [] {
         int pid = KLIBCProcFork();
         if (pid == 0) _exit(0);  // a split that went through must not run the tests twice
         return pid < 0;
       }},
      {"KLIBGetCustomSerialNumber", [&] { return KLIBGetCustomSerialNumber(buf, 31) < 0; }},
      {"KLIBGetSerialNumber", [&] { return KLIBGetSerialNumber(buf, 36) < 0; }},
      {"KIVOFSMkdirP",
       [&] { return KIVOFSMkdirP((dir_ / "m").c_str(), nullptr, 1, -1, -1, -1) < 0; }},
      {"KIVOFileCopy", [&] { return KIVOFileCopy(file.c_str(), copy.c_str(), 0) < 0; }},
      {"VolumeAvailGet", [&] { return VolumeAvailGet(1, 0, &vol, &index, 0) < 0; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.call);
    kivo_fault_set(c.call, 1, 0);
    errno = 0;
    EXPECT_TRUE(c.failed());
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(KLIBCErrGet(), EIO);
  }
  // The configuration reader's failure is its fallback.
  kivo_fault_set("KivoConf::Def", 1, 0);
  kivo_fault_set("KivoConf::Info", 1, 0);
  EXPECT_EQ(conf.Def("upnpmodelname", "fallback"), "fallback");
  EXPECT_EQ(conf.Info("ver", "fallback"), "fallback");
  kivo_fault_set("KLIBCErrGet", 1, 0);
  EXPECT_EQ(KLIBCErrGet(), EIO);
  // Nothing was made by a faulted call.
  EXPECT_EQ(list_dir(dir_.path()), "file.conf");
}

TEST_F(Faults, FaultedCloseStillClosesAndWaits) {
  int fds_before = open_fd_count();
  FILE* stream = KLIBCPopen("/bin/sh", "r", "-c", "exit 0", nullptr);
  ASSERT_NE(stream, nullptr);
  kivo_fault_set("KLIBCPclose", 1, 0);
  EXPECT_LT(KLIBCPclose(stream), 0);
  EXPECT_EQ(KLIBCErrGet(), EIO);
  EXPECT_EQ(open_fd_count(), fds_before);
  // The program was waited for: nothing is left to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
