// The calls bound to the appliance's fixed paths: the information file, the factory settings,
// the serial numbers, the volume list and the faults file. Runs inside a fresh appliance.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "appliance/platform/fault.h"
#include "platform/klibc.h"
#include "platform_test_util.h"

namespace {

// Replaces a file whole, so a reader that checks size and time sees a new one.
void replace_text(const std::string& path, const std::string& text) {
  write_text(path + ".new", text);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

TEST(InfoFile, SetThenReadBack) {
  ASSERT_EQ(KLIBCINFOSetKeyValue("support_channel_expire", "1700000000"), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("support_channel_expire", ""), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("support_channel_interval", "3600"), 0);
  char buf[64] = "";
  EXPECT_EQ(KLIBCFileGetKeyValue("/etc/kivoinfo.conf", "support_channel_expire", buf, sizeof buf, 0),
            1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(KivoConf().Info("support_channel_interval", "none"), "3600");
  // What the file held before stays.
  EXPECT_EQ(KivoConf().Info("ver", ""), "5.2.1-2046");
  EXPECT_LT(KLIBCINFOSetKeyValue("support_channel_expire", "1\n2"), 0);
  EXPECT_EQ(KivoConf().Info("missing", "fallback"), "fallback");
  // The file and its lock, and no temporary copy left in /etc.
  std::istringstream names(list_dir("/etc"));
  std::string name, ours;
  while (names >> name) {
    if (name.rfind("kivoinfo", 0) == 0) ours += name + " ";
  }
  EXPECT_EQ(ours, "kivoinfo.conf kivoinfo.conf.lock ");
}

TEST(DefFile, FactorySettings) {
  KivoConf conf;
  replace_text("/etc/kivodef.conf", "upnpmodelname=\"KS-420\"\n");
  EXPECT_EQ(conf.Def("upnpmodelname", ""), "KS-420");
  EXPECT_EQ(conf.Def("missing", "fallback"), "fallback");
  ASSERT_EQ(unlink("/etc/kivodef.conf"), 0);
  EXPECT_EQ(conf.Def("upnpmodelname", "fallback"), "fallback");
}

TEST(SerialNumbers, FromFlashFile) {
  struct Case {
    const char* what;
    const char* text;  // null: no file
    int custom_result;
    const char* custom;
    int serial_result;
    const char* serial;
  } kCases[] = {
      {"both", "serial=\"KS420A\"\ncustom_serial=\"MINE\"\n", 0, "MINE", 0, "KS420A"},
      {"empty custom", "serial=\"KS420A\"\ncustom_serial=\"\"\n", 0, "", 0, "KS420A"},
      {"no custom", "serial=\"KS420A\"\n", -1, "", 0, "KS420A"},
      {"empty serial", "serial=\"\"\n", -1, "", -1, ""},
      {"no file", nullptr, -1, "", -1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.text != nullptr) {
      replace_text("/etc/kivo/flash.conf", c.text);
    } else {
      unlink("/etc/kivo/flash.conf");
    }
    char custom[36] = {};
    char serial[36] = {};
    int custom_result = KLIBGetCustomSerialNumber(custom, 31);
    int serial_result = KLIBGetSerialNumber(serial, 36);
    EXPECT_EQ(custom_result < 0 ? -1 : custom_result, c.custom_result);
    EXPECT_STREQ(custom, c.custom);
    EXPECT_EQ(serial_result < 0 ? -1 : serial_result, c.serial_result);
    EXPECT_STREQ(serial, c.serial);
  }
}

TEST(Volumes, MeasuredFromTheList) {
  KIVO_VOLUME vol = {};
  int index = -1;
  replace_text("/etc/kivo/volumes.conf", "/nonexistent 1\n/volume1 2\n");
  ASSERT_EQ(VolumeAvailGet(1, 0, &vol, &index, 0), 1);
  EXPECT_EQ(index, 1);
  EXPECT_STREQ(vol.path, "/volume1");
  EXPECT_EQ(vol.status, 2);
  EXPECT_GT(vol.avail_bytes, 0u);
  EXPECT_EQ(VolumeAvailGet(UINT64_MAX, 0, &vol, &index, 0), 0);
  ASSERT_EQ(unlink("/etc/kivo/volumes.conf"), 0);
  EXPECT_LT(VolumeAvailGet(1, 0, &vol, &index, 0), 0);
}

// Pass (+) or fail (-) of each of n mkdir uses on fresh paths.
std::string mkdir_uses(int n) {
  static int next = 0;
  std::string outcome;
  for (int i = 0; i < n; ++i) {
    std::string path = "/tmp/fault-probe/d" + std::to_string(next++);
    outcome += KIVOFSMkdirP(path.c_str(), nullptr, 1, -1, -1, -1) == 0 ? "+" : "-";
  }
  return outcome;
}

TEST(FaultsFile, DrivesFaultsAndRestartsOnChange) {
  struct Step {
    const char* text;  // null: the file is removed
    const char* outcome;
  } kSteps[] = {
      {"call KIVOFSMkdirP 2\n", "+-++"},
      // The same text again is still a new file: its counts start over.
      {"call KIVOFSMkdirP 2\n", "+-++"},
      {"program kivorelayd fail\ncall KIVOFSMkdirP 2+\n", "+---"},
      {"call KIVOFileCopy 1+\n# call KIVOFSMkdirP 1+\n", "++++"},
      {"call KIVOFSMkdirP 0\ncall KIVOFSMkdirP x+\n", "++++"},
      {"call KIVOFSMkdirP 1+\n", "----"},
      {nullptr, "++++"},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.text != nullptr ? step.text : "(removed)");
    if (step.text != nullptr) {
      replace_text(kFaultsFile, step.text);
    } else {
      ASSERT_EQ(unlink(kFaultsFile), 0);
    }
    EXPECT_EQ(mkdir_uses(4), step.outcome);
  }
}

TEST(FaultsFile, InfoSetFaultKeepsTheFile) {
  std::string before = read_text("/etc/kivoinfo.conf");
  kivo_fault_set("KLIBCINFOSetKeyValue", 1, 0);
  EXPECT_LT(KLIBCINFOSetKeyValue("ver", "changed"), 0);
  EXPECT_EQ(KLIBCErrGet(), EIO);
  kivo_fault_clear();
  EXPECT_EQ(read_text("/etc/kivoinfo.conf"), before);
}

}  // namespace
