// The scheduler's task file reader: a text it takes for a task, written back as a task file,
// reads back as the same task, and is written the same way again.
#include <string>

#include "appliance/platform/sched_store.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool same_task(const KivoSchedTaskFields& a, const KivoSchedTaskFields& b) {
  return a.id == b.id && a.once == b.once && a.state == b.state && a.listable == b.listable &&
         a.owner == b.owner && a.start_year == b.start_year && a.start_month == b.start_month &&
         a.start_day == b.start_day && a.run_hour == b.run_hour && a.run_min == b.run_min &&
         a.app == b.app && a.command == b.command;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  KivoSchedTaskFields task;
  if (!kivo_sched_parse_task(text, &task)) return 0;
  FUZZ_CHECK(task.id >= 0, "a task without an identifier read");
  const std::string written = kivo_sched_format_task(task);
  KivoSchedTaskFields again;
  FUZZ_CHECK(kivo_sched_parse_task(written, &again), "a written task file is refused");
  FUZZ_CHECK(same_task(again, task), "a written task file reads back otherwise");
  FUZZ_CHECK(kivo_sched_format_task(again) == written,
             "a task is written otherwise the second time");
  return 0;
}
