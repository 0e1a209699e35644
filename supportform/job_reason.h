// Why a background send failed, in the job record's terms: a code the page words in its
// languages, the step, English words and the detail. The codes are listed in the README.
#pragma once

#include <string>

#include "supportform/job_record.h"
#include "supportform/upload.h"

class ArchiveManifest;

// The archive build failed at stage: a collector that failed or ran past its limit, else the
// masking or the packing.
JobReason build_failure_reason(const ArchiveManifest& manifest, const std::string& stage);
// The size check or the form did not get the form accepted.
JobReason send_failure_reason(const SendOutcome& outcome, const Upload& upload);
// The worker stopped the send past its overall deadline, during stage.
JobReason deadline_reason(int seconds, const std::string& stage);
// The code of a send the user cancelled.
constexpr char kReasonCancelled[] = "cancelled";
// The user cancelled the send during stage.
JobReason cancelled_reason(const std::string& stage);
// How a process ended, from its wait status: "killed by signal 11 (SIGSEGV)", "exited with
// status 3".
std::string wait_status_words(int status);
// The send ended (wait status) during stage without ending its record.
JobReason unfinished_send_reason(int status, const std::string& stage);
// The appliance could not go on at step (a failed split, a file it could not read).
JobReason system_reason(const std::string& step, const std::string& error);
