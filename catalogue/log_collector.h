// Which installed package declares a log collector.
#pragma once

#include <string>

// 0 with the package's "log_collector" value in collector; -1 otherwise (collector untouched).
// Reads only real files below /var/packages/.
int get_log_collector(const std::string& id, std::string& collector);

// Runs a log collector with out_dir as its one argument, in a process group of its own under
// /usr/bin/timeout: past the collector time limit of the module's settings the collector and
// everything it started get SIGTERM, and SIGKILL 5 s later. The collector's exit status (0 is
// success), or negative when it could not be run. A collector stopped at the limit gives a
// non-zero status and is logged as "log collector PROGRAM stopped after N s".
int run_log_collector(const char* program, const char* out_dir);

// One collector's run as the archive's manifest lists it.
struct CollectorOutcome {
  int status = 0;        // as run_log_collector returns it
  bool stopped = false;  // stopped at the time limit
  double seconds = 0;    // how long it ran
};

// run_log_collector, telling besides whether the limit stopped it and how long it ran.
CollectorOutcome run_log_collector_timed(const char* program, const char* out_dir);
