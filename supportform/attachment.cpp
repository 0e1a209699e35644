// The upload's attachment: the user's file moved aside, the debug archive, the start of the
// background send, and the notifications that report to the user.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "frame/api_table.h"
#include "frame/io.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "logs/debug_archive.h"
#include "logs/mask/mask.h"
#include "platform/klibc.h"
#include "supportform/job_lock.h"
#include "supportform/job_record.h"
#include "supportform/job_start.h"
#include "supportform/json_read.h"
#include "supportform/upload.h"
#include "supportform/upload_job.h"

namespace {

// The path with every link, "." and ".." resolved; "" when it cannot be resolved.
std::string real_path(const std::string& path) {
  MallocPtr<char> resolved(realpath(path.c_str(), nullptr));
  return resolved ? std::string(resolved.get()) : std::string();
}

// Moves the user's file aside after checking it lies in the host's upload directory, so the
// host's clean-up after the request leaves it alone. -1: refused, nothing moved.
int take_user_file(Upload& upload) {
  const std::string stored = json_string(upload.params, "attach_file_tmp");
  std::string dir;
  if (read_setting(kSettingUploadDir, dir) != 0) return -1;
  std::string resolved;
  if (resolve_upload_file(stored, dir, resolved) != 0) {
    LOG_MAIN("attach_file_tmp [%s] is not a file in %s", stored.c_str(), dir.c_str());
    return -1;
  }
  // The resolved path is moved, never a link that merely points into the directory.
  upload.temp_copy = resolved + kTempCopySuffix;
  // A failed move shows when the file is read for the archive or the send.
  rename(resolved.c_str(), upload.temp_copy.c_str());
  return 0;
}

// A job that does not go on stores nothing: the user's file goes back where the host removes
// it after the request.
void put_back_user_file(Upload& upload) {
  if (upload.temp_copy.empty()) return;
  const std::string stored = upload.temp_copy.substr(0, upload.temp_copy.size() - strlen(kTempCopySuffix));
  rename(upload.temp_copy.c_str(), stored.c_str());
  upload.temp_copy.clear();
}

// Admits the upload's job, moves the user's file aside and writes its record (under the
// records' lock). 0, or -1 with the error answered.
int admit_new_upload(Upload& upload, KIVO::APIResponse* response, UniqueFd& starter) {
  if (upload.file_attached && take_user_file(upload) != 0) {
    response->SetError(kErrorRefused, Json::Value());
    return -1;
  }
  JobRecord record = new_job_record(upload);
  if (admit_job(record, true, starter) == 0) return 0;
  const int error = errno;
  put_back_user_file(upload);
  if (error == EBUSY) {
    LOG_MAIN("background sends full: %d running or waiting", background_sends() + kMaxQueuedSends);
    response->SetError(kErrorSendsQueueFull, Json::Value());
    return -1;
  }
  LOG_MAIN("fail to write job record %s (%s)", job_record_path(upload.job_id).c_str(), strerror(error));
  LOG_MAIN("fail to KLIBCProcFork");
  response->SetError(kErrorRefused, Json::Value());
  return -1;
}

}  // namespace

int build_attachment(Upload& upload, ArchiveManifest* manifest) {
  if (!upload.logs_wanted) {
    upload.attachment = upload.temp_copy;
    upload.params["filename"] = json_string(upload.params, "attach_file");
    return 0;
  }
  const std::string file_name = upload.file_attached ? json_string(upload.params, "attach_file") : "";
  std::string archive;
  // The form names its sender's online account and e-mail address: masked logs must not.
  const std::vector<Identifier> form = {
      {IdentifierKind::kAccount, json_string(upload.params, "my_vy_username")},
      {IdentifierKind::kEmail, json_string(upload.params, "email")}};
  if (build_debug_archive(archive, file_name, upload.temp_copy, json_string(upload.params, "pkg_id"),
                          mask_private_wanted(upload.params.get("mask_private", Json::Value())),
                          manifest, form) != 0) {
    return -1;
  }
  upload.attachment = archive;
  upload.params["filename"] = "debug.dat";
  return 0;
}

int resolve_upload_file(const std::string& candidate, const std::string& dir, std::string& resolved) {
  const std::string file = real_path(candidate);
  const std::string base = real_path(dir);
  if (file.empty() || base.empty()) return -1;
  const std::string prefix = base == "/" ? base : base + "/";
  if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) return -1;
  struct stat status;
  if (stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  resolved = file;
  return 0;
}

UploadRoute prepare_attachment(Upload& upload, KIVO::APIResponse* response) {
  // The name always travels with the form, null when the page did not send it.
  if (!upload.params.isMember("attach_file")) upload.params["attach_file"] = Json::Value();
  upload.logs_wanted = json_string(upload.params, "attach_log") == "t";
  upload.file_attached = !json_string(upload.params, "attach_file").empty();

  if (!upload.with_attachment()) {
    if (upload.file_attached && take_user_file(upload) != 0) {
      response->SetError(kErrorRefused, Json::Value());
      return UploadRoute::kEnded;
    }
    return UploadRoute::kContinue;
  }

  // The rest goes on in the worker program, which takes over the job's record made here; a
  // job it cannot take is a split that failed.
  upload.job_id = new_job_id();
  if (upload.job_id.empty()) {
    LOG_MAIN("fail to start the background send: getrandom: %s", strerror(errno));
    LOG_MAIN("fail to KLIBCProcFork");
    response->SetError(kErrorRefused, Json::Value());
    return UploadRoute::kEnded;
  }
  UniqueFd starter;
  {
    // Admitted, moved aside and recorded under one lock, so uploads at once cannot all pass
    // the bound; one refused stores nothing (the host removes its upload).
    JobDirLock lock;
    if (admit_new_upload(upload, response, starter) != 0) return UploadRoute::kEnded;
  }
  if (start_worker(upload) != 0) {
    LOG_MAIN("fail to KLIBCProcFork");
    {
      JobDirLock lock;
      unlink(job_record_path(upload.job_id).c_str());
      unlink(job_lock_path(upload.job_id).c_str());
    }
    put_back_user_file(upload);
    response->SetError(kErrorRefused, Json::Value());
    return UploadRoute::kEnded;
  }
  upload.data["attach"] = true;
  upload.data["msg"] = "";
  upload.data["job"] = upload.job_id;
  response->SetSuccess(upload.data);
  return UploadRoute::kEnded;
}

std::string notification_text(bool success, const std::string& message) {
  return !message.empty() ? message : success ? kTextSuccess : kTextSystemError;
}

void notify_form_result(bool success, const std::string& user, const std::string& message) {
  const std::string text = notification_text(success, message);
  if (KLIBCExec(kNotifyTool, user.c_str(), kNotifyTitle, text.c_str(), nullptr) < 0) {
    LOG_MAIN("fail to KLIBCExec %s", "kivoobxnotify");
  }
}
