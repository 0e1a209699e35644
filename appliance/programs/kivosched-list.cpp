// Lists the scheduler's stored tasks, one line each with every field, so a person (or a test)
// can see what the appliance would run and when.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "appliance/platform/sched_store.h"

int main() {
  KIVO_SCHED_TASK* list = nullptr;
  if (KIVOSchedTaskListGet(&list, nullptr) < 0) {
    fprintf(stderr, "kivosched-list: cannot list tasks: %s\n", strerror(errno));
    return 1;
  }
  for (KIVO_SCHED_TASK* task = list; task; task = KIVOSchedTaskNext(task)) {
    KivoSchedTaskFields f;
    kivo_sched_task_fields(task, &f);
    printf("id=%d once=%d state=%d listable=%d owner=%d start=%04d-%02d-%02d run=%02d:%02d "
           "app=\"%s\" command=\"%s\"\n",
           f.id, f.once, f.state, f.listable, f.owner, f.start_year, f.start_month, f.start_day,
           f.run_hour, f.run_min, f.app.c_str(), f.command.c_str());
  }
  KIVOSchedTaskListFree(&list);
  return 0;
}
