// The job of a background send: the file through which the request's process hands an upload
// to the worker program, and the start of that program.
#pragma once

#include <string>

#include "supportform/upload.h"

// An upload as the worker receives it, with what the worker needs besides.
struct UploadJob {
  Upload upload;
  std::string log_ident;  // the system-log ident of the process that took the request
  bool retry = false;     // a retry of the record upload.job_id
  bool form_alone = false;  // a retry of the form without its attachment
};

// A job file is read whole only up to this size (the form's fields travel in it).
constexpr size_t kUploadJobCap = 8 << 20;

// The job file's text and its reading; from_job_text: false when text is not a job.
std::string to_job_text(const UploadJob& job);
bool from_job_text(const std::string& text, UploadJob& job);

// Writes the job of upload into the host's upload folder, forks, and has the background process
// exec the worker program with the job file. The record upload.job_id exists already (the
// worker takes it over). 0 once the worker has taken the job; -1 when the file cannot be
// written, the split fails or the worker does not start (nothing is left of the job file then;
// the cause logged as "fail to start the background send: ..."). retry: the job retries the
// record; form_alone: without the attachment.
int start_worker(const Upload& upload, bool retry = false, bool form_alone = false);

// Reads the job file at path. -1 when it cannot be read (not logged) or is not a job (logged).
int read_upload_job(const std::string& path, UploadJob& job);
// Removes the job file, which takes the job. -1 when the process that wrote it gave it up.
int take_upload_job(const std::string& path);
