// The scheduler's rules, apart from the daemon's loop: when a task is due, when it is next due,
// how its command line becomes an argument list, and the record of when repeating tasks last ran.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "appliance/platform/sched_store.h"

// No run recorded yet.
constexpr time_t kNeverRan = -1;

// The local time of the task's first run: its start date at its run hour and minute.
time_t first_run_time(const KivoSchedTaskFields& task);

// Whether the task is to run at clock time now. An enabled once-task is due from its run time
// on (it is removed when it starts, so it runs once). An enabled repeating task runs every day
// at its run time from its start date on, and is due when its latest run time up to now lies
// after its last run: runs missed while the scheduler was stopped make it due once, not once
// for each missed day. A disabled task is never due.
bool task_due(const KivoSchedTaskFields& task, time_t now, time_t last_run);

// The earliest clock time after now at which the task becomes due; kNeverRan when it never will
// (disabled, or a once-task already due).
time_t next_due_time(const KivoSchedTaskFields& task, time_t now);

// The task's command line as an argument list: words split at blanks (spaces and tabs), with no
// quoting, expansion or other shell syntax, so the task's text can never become a command of
// its own. Empty for a command of blanks only.
std::vector<std::string> command_words(const std::string& command);

// Last runs of repeating tasks, by task identifier: one "ID SECONDS" line each.
using LastRuns = std::map<int, time_t>;
LastRuns parse_last_runs(const std::string& text);
std::string format_last_runs(const LastRuns& runs);
