// The appliance's own view of the task scheduler's store, beside the operations of
// platform/sched.h: where tasks live and every field of a task, for the listing command.
#pragma once

#include <string>

#include "platform/sched.h"

// One file "<id>.task" of key="value" lines per task; the identifier counter "next_id" and the
// lock file ".lock" sit beside them.
constexpr char kSchedSpoolDir[] = "/var/spool/kivosched";

struct KivoSchedTaskFields {
  int id = -1;  // -1 until the task is first saved
  int once = 0;
  int state = 0;
  int listable = 0;
  int owner = 0;
  int start_year = 0;
  int start_month = 0;
  int start_day = 0;
  int run_hour = 0;
  int run_min = 0;
  std::string app;
  std::string command;
};

// Copies every field of task into fields. Negative (errno EINVAL) when task is null.
int kivo_sched_task_fields(const KIVO_SCHED_TASK* task, KivoSchedTaskFields* fields);

// The text of a task file, and the fields read back from one: false for a text that is not
// a task file of ours (a line that is no key="value", an unknown key, a number out of range).
std::string kivo_sched_format_task(const KivoSchedTaskFields& fields);
bool kivo_sched_parse_task(const std::string& text, KivoSchedTaskFields* fields);
