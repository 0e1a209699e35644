#include "catalogue/log_collector.h"

#include <chrono>
#include <cstdlib>

#include "frame/log.h"
#include "frame/settings.h"
#include "frame/text_buffer.h"
#include "platform/klibc.h"

namespace {

constexpr char kTimeoutTool[] = "/usr/bin/timeout";
// timeout's statuses for a command it had to stop: with SIGTERM, and with SIGKILL after it.
constexpr int kStoppedStatus = 124;
constexpr int kKilledStatus = 128 + 9;

}  // namespace

int get_log_collector(const std::string& id, std::string& collector) {
  std::string info_path = "/var/packages/" + id + "/INFO";
  char resolved[kPathBufSize] = {};
  if (!realpath(info_path.c_str(), resolved)) return -1;
  // The whole confinement rule: "..", doubled slashes and symbolic links on the way all make
  // the resolved path differ from the one built.
  if (info_path != resolved) {
    LOG_MAIN("info_path & realpath differ, %s %s", info_path.c_str(), resolved);
    return -1;
  }
  char value[kPathBufSize] = {};
  if (KLIBCFileGetKeyValue(info_path.c_str(), "log_collector", value, sizeof(value), 0) <= 0)
    return -1;
  collector = value;
  return 0;
}

int run_log_collector(const char* program, const char* out_dir) {
  return run_log_collector_timed(program, out_dir).status;
}

CollectorOutcome run_log_collector_timed(const char* program, const char* out_dir) {
  int limit = read_seconds_setting(kSettingCollectorTimeout, kDefaultCollectorTimeout);
  char limit_arg[kShortBufSize] = {};
  FORMAT_BUF(limit_arg, "%ds", limit);
  auto start = std::chrono::steady_clock::now();
  CollectorOutcome outcome;
  outcome.status = KLIBCExec(kTimeoutTool, "--kill-after=5", limit_arg, program, out_dir);
  const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - start;
  outcome.seconds = ran.count();
  // A collector may exit 124 of its own; only one that also ran the whole limit was stopped.
  if ((outcome.status == kStoppedStatus || outcome.status == kKilledStatus) &&
      ran >= std::chrono::seconds(limit)) {
    outcome.stopped = true;
    LOG_MAIN("log collector %s stopped after %d s", program, limit);
  }
  return outcome;
}
