// The disk performance diagnosis: read-ahead and raw read-speed logs of the appliance's disks.
#pragma once

#include <sys/time.h>

#include <cstdio>
#include <string>

class PerformanceDiagnose {
 public:
  PerformanceDiagnose();

  // Copies /proc/mdstat and /proc/partitions into log.
  int BasicInformationGet(FILE* log);
  // Header and model lines of a whole disk; writes nothing for other devices or for a device
  // that contains whole_disk_prefix (a partition of the disk described last).
  int DiskInformationGet(FILE* log, const char* device, const char* whole_disk_prefix);
  // Two timed 2 GiB raw reads of device, one timing line each.
  int PerformanceTest(FILE* log, const char* device);
  int ReadaheadDiagnoseLoad();
  int DiskPerformanceDiagnoseLoad();
  // Writes readahead.log and disk_performance.log into dir. 0 when both are complete.
  int Process(const char* dir);

  char readaheadLogPath[4096];
  char diskPerformanceLogPath[4096];
};

// The timing line "real\t<minutes>m <seconds>s\n" of a read that ran from start to end.
std::string timing_line(const struct timeval& start, const struct timeval& end);
