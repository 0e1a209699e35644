#include "channel/supportform_util.h"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "channel/expiry_time.h"
#include "frame/log.h"
#include "frame/raii.h"
#include "frame/text_buffer.h"
#include "platform/klibc.h"

namespace {

constexpr char kInfoFile[] = "/etc/kivoinfo.conf";
constexpr char kRelayDaemon[] = "/usr/kivo/sbin/kivorelayd";
constexpr char kExpiryChecker[] = "/usr/kivo/bin/kivosupportchannelchecker";
constexpr char kExpireKey[] = "support_channel_expire";
constexpr uint64_t kDefaultInterval = 1209600;  // 14 days
constexpr uint64_t kCheckerDelay = 120;

// A scheduler listing, or a single new task, released with KIVOSchedTaskListFree.
struct SchedListTraits {
  static KIVO_SCHED_TASK* empty() { return nullptr; }
  static int close(KIVO_SCHED_TASK* list) { return KIVOSchedTaskListFree(&list); }
};
using SchedList = UniqueHandle<KIVO_SCHED_TASK*, SchedListTraits>;

// The stored expiry tasks; false (logged) when the scheduler cannot list them.
bool list_expiry_tasks(SchedList& list) {
  KIVO_SCHED_TASK* head = nullptr;
  int result = KIVOSchedTaskListGet(&head, is_expire_task);
  list.reset(head);
  if (result < 0) {
    LOG_UTIL("KIVOSchedTaskListGet failed. ");
    return false;
  }
  return true;
}

// Points the first expiry task (or a new one) at expiry + 120 s. Failures are logged only:
// the channel is on either way.
void schedule_expiry_check(uint64_t expiry) {
  SchedList list;
  if (!list_expiry_tasks(list)) return;
  if (!list) {
    list.reset(KIVOSchedTaskAlloc());
    if (!list || KIVOSchedTaskLoad(-1, list.get()) < 0) {
      LOG_UTIL("KIVOSchedTaskAlloc failed. ");
      return;
    }
  }
  KIVO_SCHED_TASK* task = list.get();
  struct tm run = {};
  // A run time past the end of the calendar cannot be set up; it must not wrap to 1970.
  bool ok = expiry <= UINT64_MAX - kCheckerDelay && local_time_of(expiry + kCheckerDelay, &run) &&
            KIVOSchedCTaskSetOnce(task, 1) >= 0 && KIVOSchedCTaskSetState(task, 1) >= 0 &&
            KIVOSchedCTaskSetListable(task, 0) >= 0 && KIVOSchedCTaskSetOwner(task, 0) >= 0 &&
            KIVOSchedCTaskSetStartYear(task, run.tm_year + 1900) >= 0 &&
            KIVOSchedCTaskSetStartMonth(task, run.tm_mon + 1) >= 0 &&
            KIVOSchedCTaskSetStartDay(task, run.tm_mday) >= 0 &&
            KIVOSchedCTaskSetRunHour(task, run.tm_hour) >= 0 &&
            KIVOSchedCTaskSetRunMin(task, run.tm_min) >= 0 &&
            KIVOSchedCTaskSetApp(task, kExpireTaskApp) >= 0 &&
            KIVOSchedCTaskSetCommand(task, kExpiryChecker) >= 0 && KIVOSchedTaskSave(task) >= 0;
  if (!ok) LOG_UTIL("failed to set expire task. ");
}

// Removes every expiry task, stopping at the first failure (logged only).
void remove_expiry_tasks() {
  SchedList list;
  if (!list_expiry_tasks(list)) return;
  for (KIVO_SCHED_TASK* task = list.get(); task; task = KIVOSchedTaskNext(task)) {
    int id = -1;
    if (KIVOSchedCTaskGetID(&id, task) < 0 || KIVOSchedTaskRemove(id) < 0) {
      LOG_UTIL("failed to remove expire task. ");
      return;
    }
  }
}

}  // namespace

int SUPPORTFORMUtil::turnOnSupportChannel() {
  uint64_t interval = kDefaultInterval;
  char interval_text[kShortBufSize] = {};
  if (KLIBCFileGetKeyValue(kInfoFile, "support_channel_interval", interval_text,
                           sizeof(interval_text), 0) > 0)
    interval = parse_prefixed_number(interval_text);
  uint64_t expiry = current_seconds() + interval;
  char expiry_text[kShortBufSize] = {};
  FORMAT_BUF(expiry_text, "%llu", static_cast<unsigned long long>(expiry));

  // A daemon that ran but failed has not switched: the key and the task must not claim it did.
  if (KLIBCExec(kRelayDaemon, "--support", "on", nullptr, nullptr) != 0) {
    LOG_UTIL("fail to start support channel");
    return -1;
  }
  if (KLIBCINFOSetKeyValue(kExpireKey, expiry_text) < 0) {
    LOG_UTIL("fail to KLIBCINFOSetKeyValue");
    return -1;
  }
  schedule_expiry_check(expiry);
  return 0;
}

int SUPPORTFORMUtil::turnOffSupportChannel() {
  if (KLIBCExec(kRelayDaemon, "--support", "off", nullptr, nullptr) != 0) {
    LOG_UTIL("fail to stop support channel");
    return -1;
  }
  if (KLIBCINFOSetKeyValue(kExpireKey, "") < 0) {
    LOG_UTIL("fail to KLIBCINFOSetKeyValue");
    return -1;
  }
  remove_expiry_tasks();
  return 0;
}

extern "C" int is_expire_task(KIVO_SCHED_TASK* task) {
  char app[kShortBufSize] = {};
  KIVOSchedCTaskGetApp(app, sizeof(app), task);
  // The terminating NUL takes part, so a longer name that starts the same does not match.
  return memcmp(app, kExpireTaskApp, sizeof(kExpireTaskApp)) == 0 ? 1 : 0;
}
