#include "diagnosis/PerformanceDiagnose.h"

#include <cstdint>
#include <cstring>

#include "frame/log.h"
#include "frame/raii.h"
#include "frame/text_buffer.h"
#include "platform/klibc.h"

namespace {

constexpr char kMdstat[] = "/proc/mdstat";
constexpr char kPartitions[] = "/proc/partitions";
constexpr char kHdparm[] = "/usr/kivo/bin/hdparm";
constexpr char kBlockdev[] = "/sbin/blockdev";
constexpr char kDd[] = "/bin/dd";

// Kernel texts and tool output are handled in pieces of at most 255 characters.
constexpr size_t kPieceSize = 256;
// Device paths, whole-disk prefixes and read-ahead values: at most 31 characters.
constexpr size_t kDeviceSize = 32;

// Applied to every diagnosed array in this order, in the tool's unit (512-byte sectors).
const char kReadaheadValues[][8] = {"512", "4096", "8192", "16384"};

void copy_text(FILE* from, FILE* to) {
  char piece[kPieceSize];
  while (fgets(piece, sizeof(piece), from)) fputs(piece, to);
}

// The device path of one line of the partition table; false for a line without a space.
bool partition_device(char* line, char (&device)[kDeviceSize]) {
  line[strcspn(line, "\n")] = '\0';
  const char* last_space = strrchr(line, ' ');
  if (!last_space) return false;
  FORMAT_BUF(device, "/dev/%s", last_space + 1);
  return true;
}

// The device's read-ahead value as the tool prints it: its first line, without the newline.
// device_in_message: the failure line for a silent tool names the device.
int readahead_get(const char* device, char (&value)[kDeviceSize], bool device_in_message) {
  PlatformStream stream(KLIBCPopen(kBlockdev, "r", "--getra", device, (char*)nullptr));
  if (!stream) {
    LOG_PERF("Failed to pipe blockdev --getra %s", device);
    return -1;
  }
  if (!fgets(value, sizeof(value), stream.get())) {
    if (device_in_message) {
      LOG_PERF("Failed to fgets readahead %s", device);
    } else {
      LOG_PERF("Failed to fgets readahead");
    }
    return -1;
  }
  value[strcspn(value, "\n")] = '\0';
  return 0;
}

int readahead_set(const char* value, const char* device) {
  if (KLIBCExecl(kBlockdev, KLIBC_EXECL_DEFAULT, "--setra", value, device, (char*)nullptr) < 0) {
    LOG_PERF("blockdev --setra %s %s failed", value, device);
    return -1;
  }
  return 0;
}

// Times reads of one array at every test value. Once its own value has been read, the array
// gets it back whatever happens, so a failed diagnosis leaves the setting as it was.
int diagnose_array(PerformanceDiagnose& diagnose, FILE* log, const char* device) {
  fprintf(log, "%s:\n", device);
  char saved[kDeviceSize] = {};
  if (readahead_get(device, saved, true) < 0) return -1;

  int result = 0;
  for (const char* value : kReadaheadValues) {
    if (readahead_set(value, device) < 0) {
      result = -1;
      break;
    }
    char read_back[kDeviceSize] = {};
    if (readahead_get(device, read_back, false) < 0) {
      result = -1;
      break;
    }
    if (strncmp(value, read_back, kDeviceSize) != 0) {
      LOG_PERF("Failed to set readahead.");
      result = -1;
      break;
    }
    fprintf(log, "Readahead set to %s\n", value);
    if (diagnose.PerformanceTest(log, device) < 0) {
      LOG_PERF("Failed to test performance");
      result = -1;
      break;
    }
  }
  if (readahead_set(saved, device) < 0) return -1;
  return result;
}

// Opens the log at path and writes the kernel texts into it; the partition table is opened
// for the walk. 0, or -1 (logged; the caller's handles close what was opened).
int open_diagnosis_log(PerformanceDiagnose& diagnose, const char* path, UniqueFile& log,
                       UniqueFile& table) {
  log.reset(fopen(path, "w"));
  if (!log) {
    LOG_PERF("Failed to open file.");
    return -1;
  }
  if (diagnose.BasicInformationGet(log.get()) < 0) {
    LOG_PERF("Failed to get basic information");
    return -1;
  }
  table.reset(fopen(kPartitions, "r"));
  if (!table) {
    LOG_PERF("Failed to open /proc/partitions");
    return -1;
  }
  return 0;
}

// Reads the next device line of the partition table into device and describes it in the log
// (a whole disk gets its header and model lines). 1: a device; 0: the table's end;
// -1: the description failed (logged).
int next_described_device(PerformanceDiagnose& diagnose, FILE* table, FILE* log,
                          const char* prefix, char (&device)[kDeviceSize]) {
  char line[kPieceSize];
  while (fgets(line, sizeof(line), table)) {
    if (!partition_device(line, device)) continue;
    if (diagnose.DiskInformationGet(log, device, prefix) < 0) {
      LOG_PERF("Failed to get disk information");
      return -1;
    }
    return 1;
  }
  return 0;
}

}  // namespace

std::string timing_line(const struct timeval& start, const struct timeval& end) {
  int32_t delta_s = static_cast<int32_t>(end.tv_sec - start.tv_sec);
  int32_t delta_us = static_cast<int32_t>(end.tv_usec - start.tv_usec);
  double elapsed = (delta_s * 1000.0 + delta_us / 1000.0) / 1000.0;
  int whole = static_cast<int>(elapsed);
  int minutes = whole / 60;
  double seconds = elapsed - minutes * 60.0;
  char line[kShortBufSize];
  FORMAT_BUF(line, "real\t%dm %.2lfs\n", minutes, seconds);
  return line;
}

PerformanceDiagnose::PerformanceDiagnose() {
  memset(readaheadLogPath, 0, sizeof(readaheadLogPath));
  memset(diskPerformanceLogPath, 0, sizeof(diskPerformanceLogPath));
}

int PerformanceDiagnose::BasicInformationGet(FILE* log) {
  if (!log) {
    LOG_PERF("Bad parameter.");
    return -1;
  }
  for (const char* path : {kMdstat, kPartitions}) {
    UniqueFile text(fopen(path, "r"));
    if (!text) {
      LOG_PERF("Failed to open %s", path);
      return -1;
    }
    copy_text(text.get(), log);
  }
  return 0;
}

int PerformanceDiagnose::DiskInformationGet(FILE* log, const char* device,
                                            const char* whole_disk_prefix) {
  if (!log || !device || !whole_disk_prefix) {
    LOG_PERF("Bad parameters.");
    return -1;
  }
  if (!strstr(device, "sd") && !strstr(device, "sas")) return 0;
  if (whole_disk_prefix[0] != '\0' && strstr(device, whole_disk_prefix)) return 0;

  fprintf(log, "%s:\n", device);
  PlatformStream tool(KLIBCPopen(kHdparm, "r", "-i", device, (char*)nullptr));
  if (!tool) {
    LOG_PERF("Failed to pipe hdparm -i %s", device);
    return -1;
  }
  char piece[kPieceSize];
  while (fgets(piece, sizeof(piece), tool.get())) {
    if (strstr(piece, "Model")) fputs(piece, log);
  }
  return 0;
}

int PerformanceDiagnose::PerformanceTest(FILE* log, const char* device) {
  if (!device || !log) {
    LOG_PERF("Bad parameters.");
    return -1;
  }
  char input[kDeviceSize];
  FORMAT_BUF(input, "if=%s", device);
  for (int pass = 0; pass < 2; ++pass) {
    struct timeval start = {};
    struct timeval end = {};
    gettimeofday(&start, nullptr);
    if (KLIBCExecl(kDd, KLIBC_EXECL_DEFAULT, input, "of=/dev/null", "bs=4k", "count=512k",
                   (char*)nullptr) < 0) {
      LOG_PERF("Failed to  dd %s of=/dev/null bs=4k count=512k 2>&1", input);
      return -1;
    }
    gettimeofday(&end, nullptr);
    fputs(timing_line(start, end).c_str(), log);
  }
  return 0;
}

int PerformanceDiagnose::ReadaheadDiagnoseLoad() {
  UniqueFile log;
  UniqueFile table;
  if (open_diagnosis_log(*this, readaheadLogPath, log, table) < 0) return -1;

  char prefix[kDeviceSize] = {};
  char device[kDeviceSize];
  int next;
  while ((next = next_described_device(*this, table.get(), log.get(), prefix, device)) > 0) {
    if (prefix[0] == '\0' || !strstr(device, prefix)) FORMAT_BUF(prefix, "%s", device);
    // md0 and md1 are the platform's own arrays; only the data arrays are diagnosed.
    if (!strstr(device, "md") || strstr(device, "md0") || strstr(device, "md1")) continue;
    if (diagnose_array(*this, log.get(), device) < 0) return -1;
  }
  return next;
}

int PerformanceDiagnose::DiskPerformanceDiagnoseLoad() {
  UniqueFile log;
  UniqueFile table;
  if (open_diagnosis_log(*this, diskPerformanceLogPath, log, table) < 0) return -1;

  char prefix[kDeviceSize] = {};
  char device[kDeviceSize];
  int next;
  while ((next = next_described_device(*this, table.get(), log.get(), prefix, device)) > 0) {
    if (prefix[0] != '\0' && strstr(device, prefix)) continue;
    FORMAT_BUF(prefix, "%s", device);
    if (strstr(device, "sd") || strstr(device, "sas")) {
      if (PerformanceTest(log.get(), device) < 0) {
        LOG_PERF("Failed to test performance");
        return -1;
      }
    }
  }
  return next;
}

int PerformanceDiagnose::Process(const char* dir) {
  if (!dir) {
    LOG_PERF("Bad parameter.");
    return -1;
  }
  FORMAT_BUF(readaheadLogPath, "%s/%s", dir, "readahead.log");
  FORMAT_BUF(diskPerformanceLogPath, "%s/%s", dir, "disk_performance.log");
  if (ReadaheadDiagnoseLoad() < 0) {
    LOG_PERF("Failed to get readahead log");
    return -1;
  }
  if (DiskPerformanceDiagnoseLoad() < 0) {
    LOG_PERF("Failed to get disk_performance log");
    return -1;
  }
  return 0;
}
