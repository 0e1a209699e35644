// The start of a job: its record made (or a failed one taken up again) and admitted within the
// bound on background sends, before a worker is started for it.
#pragma once

#include "frame/raii.h"
#include "supportform/job_record.h"
#include "supportform/upload.h"

// The record of a new background send of upload, before any worker has it: queued, with what
// a retry needs (the form without the account password).
JobRecord new_job_record(const Upload& upload);

// Under the records' lock: admits record (a new one, or one taken up again) when fewer than
// background_sends() + kMaxQueuedSends jobs run or wait, gives a new one its seq, holds its
// lock in starter and writes it queued; a new record makes retention run. 0; or -1 with errno
// EBUSY when too many wait (not logged), EAGAIN when its lock is held, else the write's error.
int admit_job(JobRecord& record, bool fresh, UniqueFd& starter);
