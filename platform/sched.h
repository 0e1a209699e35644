// The platform's task scheduler. Tasks are opaque records; the accessors read and set fields.
#pragma once

extern "C" {

struct _tag_kivo_sched_task_;
typedef struct _tag_kivo_sched_task_ KIVO_SCHED_TASK;

// Keeps a task in a listing when it returns non-zero.
typedef int (*KIVO_SCHED_FILTER)(KIVO_SCHED_TASK* task);

// Lists the stored tasks that pass filter (null: all) into *list, in identifier order;
// *list stays null when none does. Number of tasks, or negative on failure.
int KIVOSchedTaskListGet(KIVO_SCHED_TASK** list, KIVO_SCHED_FILTER filter);
KIVO_SCHED_TASK* KIVOSchedTaskNext(KIVO_SCHED_TASK* task);
// Releases a listing, or a single task of KIVOSchedTaskAlloc; sets *list to null, also when it
// reports a failure.
int KIVOSchedTaskListFree(KIVO_SCHED_TASK** list);

KIVO_SCHED_TASK* KIVOSchedTaskAlloc(void);
// id -1: prepares task as a new task; else loads the stored task id into it.
int KIVOSchedTaskLoad(int id, KIVO_SCHED_TASK* task);
// Stores task: a new one gets a fresh identifier, a loaded or listed one is replaced.
int KIVOSchedTaskSave(KIVO_SCHED_TASK* task);
int KIVOSchedTaskRemove(int id);

int KIVOSchedCTaskGetID(int* id, KIVO_SCHED_TASK* task);
int KIVOSchedCTaskGetApp(char* buf, int capacity, KIVO_SCHED_TASK* task);

int KIVOSchedCTaskSetOnce(KIVO_SCHED_TASK* task, int once);
int KIVOSchedCTaskSetState(KIVO_SCHED_TASK* task, int state);
int KIVOSchedCTaskSetListable(KIVO_SCHED_TASK* task, int listable);
int KIVOSchedCTaskSetOwner(KIVO_SCHED_TASK* task, int owner);
int KIVOSchedCTaskSetStartYear(KIVO_SCHED_TASK* task, int year);
int KIVOSchedCTaskSetStartMonth(KIVO_SCHED_TASK* task, int month);
int KIVOSchedCTaskSetStartDay(KIVO_SCHED_TASK* task, int day);
int KIVOSchedCTaskSetRunHour(KIVO_SCHED_TASK* task, int hour);
int KIVOSchedCTaskSetRunMin(KIVO_SCHED_TASK* task, int minute);
int KIVOSchedCTaskSetApp(KIVO_SCHED_TASK* task, const char* app);
int KIVOSchedCTaskSetCommand(KIVO_SCHED_TASK* task, const char* command);

}  // extern "C"
