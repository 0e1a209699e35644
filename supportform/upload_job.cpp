#include "supportform/upload_job.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "frame/io.h"
#include "frame/log.h"
#include "frame/raii.h"
#include "frame/scratch_names.h"
#include "frame/settings.h"
#include "platform/klibc.h"
#include "supportform/job_lock.h"
#include "supportform/json_read.h"

namespace {

// How long the request waits for the worker to take its job: a fresh program's start, on a
// loaded machine and in a sanitized build, is a small part of it.
constexpr int kWorkerStartSeconds = 30;
// The job nests the parameter object, whose values nest as deep as the host reads them.
constexpr size_t kJobDepth = kMaxJsonDepth + 2;
// The failure mark holds the exec's errno as the child wrote it.
constexpr size_t kExecMarkCap = 64;

// A fresh name in the shape of a stored upload of this process, so that the sweep of gone
// processes' scratch removes it should the process die before the worker takes it.
int fresh_scratch_path(const std::string& dir, std::string& path) {
  unsigned char random[kUploadHexDigits / 2];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : random) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  path = dir + "/" + stored_upload_name(getpid(), hex);
  return 0;
}

// Writes text to a new file at path, readable by its owner only; nothing is left on failure.
int write_new_file(const std::string& path, const std::string& text) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return -1;
  if (!write_all(fd.get(), text) || fd.close() != 0) {
    unlink(path.c_str());
    return -1;
  }
  return 0;
}

bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// Waits until path is gone from dir, or kWorkerStartSeconds have passed. true when it is gone.
bool wait_until_gone(const std::string& dir, const std::string& path) {
  return wait_in_dir(dir, IN_DELETE | IN_MOVED_FROM, kWorkerStartSeconds, [&] { return !exists(path); });
}

// Whether the worker took the job: the job file went away and the exec left no failure mark.
// A job still there at the end of the wait is withdrawn, unless the worker takes it first.
// The cause of a start that failed is logged here, where it is known.
bool worker_took(const std::string& dir, const std::string& job, const std::string& failed,
                 const std::string& program) {
  if (!wait_until_gone(dir, job) && unlink(job.c_str()) == 0) {
    LOG_MAIN("fail to start the background send: %s did not take its job within %d s",
             program.c_str(), kWorkerStartSeconds);
    return false;
  }
  std::string mark;
  if (read_store_file(failed, kExecMarkCap, mark) != 0) return true;
  unlink(failed.c_str());
  int error = 0;
  if (mark.size() == sizeof error) memcpy(&error, mark.data(), sizeof error);
  LOG_MAIN("fail to start the background send: exec %s: %s", program.c_str(), strerror(error));
  return false;
}

void log_start_failure(const char* step) {
  LOG_MAIN("fail to start the background send: %s: %s", step, strerror(errno));
}

}  // namespace

std::string to_job_text(const UploadJob& job) {
  Json::Value text(Json::objectValue);
  text["params"] = job.upload.params;
  text["token_constant"] = job.upload.constant;
  text["logs_wanted"] = job.upload.logs_wanted;
  text["file_attached"] = job.upload.file_attached;
  text["temp_copy"] = job.upload.temp_copy;
  text["log_ident"] = job.log_ident;
  text["job_id"] = job.upload.job_id;
  text["retry"] = job.retry;
  text["attachment"] = job.upload.attachment;
  text["form_alone"] = job.form_alone;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, text);
}

bool from_job_text(const std::string& text, UploadJob& job) {
  Json::Value parsed;
  if (!parse_json(text, parsed, kJobDepth) || !parsed.isObject()) return false;
  const Json::Value* params = json_member(parsed, "params");
  const Json::Value* logs = json_member(parsed, "logs_wanted");
  const Json::Value* file = json_member(parsed, "file_attached");
  if (params == nullptr || !params->isObject() || logs == nullptr || !logs->isBool() ||
      file == nullptr || !file->isBool()) {
    return false;
  }
  job.upload.params = *params;
  job.upload.constant = json_string(parsed, "token_constant");
  job.upload.logs_wanted = logs->asBool();
  job.upload.file_attached = file->asBool();
  job.upload.temp_copy = json_string(parsed, "temp_copy");
  job.log_ident = json_string(parsed, "log_ident");
  job.upload.job_id = json_string(parsed, "job_id");
  job.retry = json_bool_is(parsed, "retry", true);
  job.form_alone = json_bool_is(parsed, "form_alone", true);
  // Only a retry sends a file it did not build: the attachment of a kept job.
  if (job.retry) {
    job.upload.attachment = json_string(parsed, "attachment");
    job.upload.attachment_kept = !job.upload.attachment.empty();
  }
  return true;
}

int start_worker(const Upload& upload, bool retry, bool form_alone) {
  std::string dir;
  if (read_setting(kSettingUploadDir, dir) != 0) {
    LOG_MAIN("fail to start the background send: no %s", kSettingUploadDir);
    return -1;
  }
  std::string program = read_setting_or(kSettingWorkerProgram, kDefaultWorkerProgram);
  std::string job_path;
  std::string failed_path;
  if (fresh_scratch_path(dir, job_path) != 0 || fresh_scratch_path(dir, failed_path) != 0) {
    log_start_failure("getrandom");
    return -1;
  }
  UploadJob job{upload, program_invocation_short_name, retry, form_alone};
  if (write_new_file(job_path, to_job_text(job)) != 0) {
    LOG_MAIN("fail to start the background send: write %s: %s", job_path.c_str(), strerror(errno));
    return -1;
  }

  // Everything the background process needs is made here: between the split and the exec it
  // may only make async-signal-safe calls.
  char* const argv[] = {program.data(), job_path.data(), nullptr};
  const char* job_file = job_path.c_str();
  const char* failed_mark = failed_path.c_str();
  int child = KLIBCProcFork();
  if (child == 0) {
    execv(argv[0], argv);
    // The mark, with the exec's errno, is whole before the job goes, so the request that sees
    // the job gone finds the mark too.
    const int error = errno;
    const int mark = open(failed_mark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mark >= 0) {
      write_all(mark, &error, sizeof error);
      close(mark);
    }
    unlink(job_file);
    _exit(127);
  }
  if (child < 0) {
    log_start_failure("KLIBCProcFork");
    unlink(job_file);
    return -1;
  }
  return worker_took(dir, job_path, failed_path, program) ? 0 : -1;
}

int read_upload_job(const std::string& path, UploadJob& job) {
  std::string text;
  if (read_store_file(path, kUploadJobCap, text) != 0) {
    // A job that is there but no file to read is nobody's to wait for either.
    if (errno == ENOENT) return -1;
    LOG_MAIN("fail to read upload job %s: %s", path.c_str(), store_read_problem(errno, kUploadJobCap).c_str());
    unlink(path.c_str());
    return -1;
  }
  if (!from_job_text(text, job)) {
    // A file that is not a job is nobody's to wait for.
    unlink(path.c_str());
    LOG_MAIN("fail to read upload job %s", path.c_str());
    return -1;
  }
  return 0;
}

// The request that wrote it gave up waiting and has answered the page: the job is not ours.
int take_upload_job(const std::string& path) { return unlink(path.c_str()); }
