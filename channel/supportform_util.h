// Switching the relay's remote support channel, with its expiry key and scheduler task.
#pragma once

#include "platform/sched.h"

constexpr char kExpireTaskApp[] = "KIVO.TUK.SupportChannel.Expire";

class SUPPORTFORMUtil {
 public:
  // 0 when the relay was switched and the expiry key written; -1 otherwise (logged).
  static int turnOnSupportChannel();
  static int turnOffSupportChannel();
};

// 1 when task is the channel's expiry task, else 0 (the scheduler listing's filter).
extern "C" int is_expire_task(KIVO_SCHED_TASK* task);
