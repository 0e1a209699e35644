// Whether a job's send still runs, and the slots that bound how many run at once. Both rest on
// open-file-description locks, which the kernel drops the instant the last descriptor of the
// holder closes (an exit, a kill): nothing a reused pid or a late clean-up can fake or leak.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "frame/raii.h"

// The two holders of a job's lock file (ID.lock beside its record): the request's process
// while it starts the worker, and the worker (with its send) from before it takes the job to
// its end. Each locks its own byte, so the hand-over leaves no instant without a holder.
enum class JobHolder { kStarter = 0, kWorker = 1 };

std::string job_lock_path(const std::string& id);

// Locks holder's byte of the job's lock file (made 0600 when missing); the lock lasts while
// the descriptor (or a copy made by fork) stays open. wait: until the byte is free, else not
// open when another process holds it (errno EAGAIN). Not open on failure (errno set).
UniqueFd hold_job(const std::string& id, JobHolder holder, bool wait = false);

// Drops a hold before its descriptor closes: the record has its end, so the job no longer runs.
void release_job(int fd);

// Whether some process holds a byte of the job's lock file. A missing file is held by none.
bool job_held(const std::string& id);

// The user's cancel of a running job: a mark (ID.cancel beside its record) that its worker
// watches for, since no other process may signal a job's processes by a pid. ask: 0, or -1
// with errno set; clear: the mark goes (a job taken up again starts without it).
int ask_job_cancel(const std::string& id);
bool job_cancel_asked(const std::string& id);
void clear_job_cancel(const std::string& id);

// Waits until done() holds, looking again at each event of mask (inotify) in dir and at least
// once a second, for at most seconds. true when done() held.
bool wait_in_dir(const std::string& dir, uint32_t mask, int seconds, const std::function<bool()>& done);

// The background sends that may run at once, from the settings (1 to 64, default 4).
constexpr char kSettingBackgroundSends[] = "background_sends";
constexpr int kDefaultBackgroundSends = 4;
// How many more may wait for a slot; past it an upload is refused.
constexpr int kMaxQueuedSends = 32;
int background_sends();

// Takes one of background_sends() slots, waiting while all are taken. on_wait is called when
// the wait starts and each time it may have changed (a slot freed, or a second passed); when
// it answers false the wait ends without a slot (errno ECANCELED). The slot's descriptor, held
// for as long as the send runs; not open when no slot file can be made.
UniqueFd take_send_slot(const std::function<bool()>& on_wait);
