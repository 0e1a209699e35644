// KIVO.Core.SupportForm.Job: the records of background sends, listed, retried, downloaded and
// removed. The host lets only administrators call the module.
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "frame/api_table.h"
#include "frame/log.h"
#include "frame/raii.h"
#include "logs/mask/mask.h"
#include "supportform/job_lock.h"
#include "supportform/job_reason.h"
#include "supportform/job_record.h"
#include "supportform/job_start.h"
#include "frame/settings.h"
#include "logs/manifest.h"
#include "logs/mask/mask.h"
#include "logs/review_archive.h"
#include "supportform/upload.h"
#include "supportform/upload_job.h"

namespace {

// kKeptArchive sends the attachment the record still holds, so it needs that file on disk;
// kFormAlone drops the attachment and works after the archive is gone.
enum class RetryKind { kKeptArchive, kFormAlone };

// How long a cancel waits for the job's worker to stop it: a queued worker looks each second,
// a watched send is stopped as soon as the mark is made.
constexpr int kCancelWaitSeconds = 30;

// stat() follows links, and a folder or a failed call counts as no file.
bool file_exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The record the request's id names. 0, or -1 with error 4710 in response.
int find_job(KIVO::APIRequest* request, KIVO::APIResponse* response, JobRecord& record) {
  const Json::Value id = request->GetParam("id", Json::Value());
  if (!id.isString() || read_job_entry(id.asString(), record) != 0) {
    response->SetError(kErrorJobUnknown, Json::Value());
    return -1;
  }
  return 0;
}

// A name fit for a content-disposition header: what is not a letter, digit, '.', '-' or '_'
// becomes '_', so a file name of the user's cannot end the header.
std::string header_file_name(const std::string& name) {
  // Only the part after the last slash is used: "a/b c.txt" becomes "b_c.txt", and a name ending
  // in a slash leaves nothing and falls back to "attachment".
  std::string base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  for (char& c : base) {
    // The test is per byte, so a letter that takes two bytes in UTF-8 becomes two underscores.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) c = '_';
  }
  return base.empty() || base == "." || base == ".." ? "attachment" : base;
}

// The upload a retry of record sends: the form as it was (the page's password never kept),
// and, unless the form goes alone, the kept attachment as it is.
Upload retry_upload(const JobRecord& record, RetryKind kind, const std::string& constant) {
  Upload upload;
  upload.params = record.form;
  upload.constant = constant;
  upload.job_id = record.id;
  if (kind == RetryKind::kFormAlone) {
    upload.params["attach_file"] = Json::Value();
    upload.params.removeMember("attach_file_tmp");
    upload.params.removeMember("attach_log");
    return upload;
  }
  // What survived alone of a send with logs is the user's file, sent as the file.
  const bool archive_built = record.with_logs && record.archive != record.file_copy;
  upload.logs_wanted = archive_built;
  upload.file_attached = !record.file_name.empty();
  upload.attachment = record.archive;
  upload.attachment_kept = true;
  upload.temp_copy = record.file_copy;
  upload.params["filename"] = archive_built ? Json::Value("debug.dat") : upload.params["attach_file"];
  return upload;
}

// Answers why admit_job (its errno) did not let record go on: every place taken, the job
// already held by a worker, or its record not written.
void refuse_admission(const JobRecord& record, KIVO::APIResponse* response) {
  if (errno == EBUSY) {
    LOG_MAIN("background sends full: %d running or waiting", background_sends() + kMaxQueuedSends);
    response->SetError(kErrorSendsQueueFull, Json::Value());
  } else if (errno == EAGAIN) {
    response->SetError(kErrorJobRunning, Json::Value());
  } else {
    LOG_MAIN("fail to write job record %s (%s)", job_record_path(record.id).c_str(), strerror(errno));
    response->SetError(kErrorGeneric, Json::Value());
  }
}

void retry_job(KIVO::APIRequest* request, KIVO::APIResponse* response, RetryKind kind) {
  std::string constant;
  if (load_token_constant(constant) != 0) {
    response->SetError(kErrorRefused, Json::Value());
    return;
  }
  JobRecord record;
  JobRecord before;
  // Held from the decision until the worker holds the job: the record never reads as running
  // without a holder.
  UniqueFd starter;
  {
    // Decided and marked under the lock, so two retries at once start one worker.
    JobDirLock lock;
    if (find_job(request, response, record) != 0) return;
    if (!record.ended()) {
      response->SetError(kErrorJobRunning, Json::Value());
      return;
    }
    if (record.stage == kStageSent) {
      response->SetError(kErrorJobNotFailed, Json::Value());
      return;
    }
    // An unreadable entry has no form to send, with or without its attachment.
    if (record.stage == kStageUnreadable ||
        (kind == RetryKind::kKeptArchive && (!record.archive_kept() || !file_exists(record.archive)))) {
      response->SetError(kErrorJobArchiveGone, Json::Value());
      return;
    }
    before = record;
    record.reason = JobReason();
    record.retries += 1;
    if (admit_job(record, false, starter) != 0) {
      refuse_admission(record, response);
      return;
    }
  }
  if (start_worker(retry_upload(record, kind, constant), true, kind == RetryKind::kFormAlone) != 0) {
    LOG_MAIN("fail to KLIBCProcFork");
    JobDirLock lock;
    write_job_record(before);
    response->SetError(kErrorGeneric, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["job"] = record.id;
  response->SetSuccess(data);
}

// The record of the request's id, waiting in review. 0, or -1 with 4710 or 4717 in response.
int find_review(KIVO::APIRequest* request, KIVO::APIResponse* response, JobRecord& record) {
  if (find_job(request, response, record) != 0) return -1;
  if (record.stage != kStageReview) {
    response->SetError(kErrorJobNotInReview, Json::Value());
    return -1;
  }
  return 0;
}

// The names of an exclude: one text or an array of texts, each a name below the archive's top.
bool review_names(const Json::Value& value, std::vector<std::string>& names) {
  if (value.isString()) value.asString().swap(names.emplace_back());
  if (value.isArray()) {
    for (const Json::Value& name : value) {
      if (!name.isString()) return false;
      names.push_back(name.asString());
    }
  }
  if (names.empty()) return false;
  for (const std::string& name : names) {
    if (!review_name_valid(name)) return false;
  }
  return true;
}

// A non-negative integer parameter, fallback when absent. false when present and not one.
bool size_param(KIVO::APIRequest* request, const char* name, uint64_t fallback, uint64_t& out) {
  const Json::Value value = request->GetParam(name, Json::Value());
  if (value.isNull()) {
    out = fallback;
    return true;
  }
  if (!value.isIntegral() || (value.isInt64() && value.asInt64() < 0)) return false;
  out = value.asUInt64();
  return true;
}

// Runs a handler's body; what it throws answers 4700 rather than ending the host.
template <typename Body>
void guarded(KIVO::APIResponse* response, Body body) {
  // The answer is checked before the error is set, so a handler that threw after answering does
  // not answer twice.
  try {
    body();
  } catch (const std::exception& error) {
    LOG_MAIN("job request stopped: %s", error.what());
    if (!response->IsAnswered()) response->SetError(kErrorGeneric, Json::Value());
  }
}

}  // namespace

void SupportFormJobList(KIVO::APIRequest*, KIVO::APIResponse* response) {
  guarded(response, [&] {
    Json::Value data(Json::objectValue);
    Json::Value& jobs = data["jobs"] = Json::Value(Json::arrayValue);
    long long kept = 0;
    for (JobRecord& record : list_job_records()) {
      // A job whose worker is gone ends here, once: its end is stored and the user hears of it
      // as of any failed send.
      if (record.interrupted_unsaved && save_interrupted(record, notification_text(false, ""))) {
        // An unreviewed archive is kept as it was sent for review; its unpacked copy goes.
        if (record.reason.code == kReasonNotReviewed) close_archive_review(record.archive);
        notify_form_result(false, record.account, "");
      }
      jobs.append(job_record_json(record, true));
      if (record.archive_kept()) kept += record.archive_size;
    }
    data["kept_bytes"] = static_cast<Json::Int64>(kept);
    data["kept_archive_budget"] = static_cast<Json::UInt64>(kept_archive_budget());
    data["mask_kinds"] = mask_kinds_json();
    response->SetSuccess(data);
  });
}

void SupportFormJobRetry(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  guarded(response, [&] { retry_job(request, response, RetryKind::kKeptArchive); });
}

void SupportFormJobRetryWithoutLogs(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  guarded(response, [&] { retry_job(request, response, RetryKind::kFormAlone); });
}

void SupportFormJobDownload(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  guarded(response, [&] {
    JobRecord record;
    if (find_job(request, response, record) != 0) return;
    UniqueFile archive(record.archive_kept() ? fopen(record.archive.c_str(), "rbe") : nullptr);
    if (!archive) {
      response->SetError(kErrorJobArchiveGone, Json::Value());
      return;
    }
    KIVO::APIDownload download;
    response->SetEnableOutput(false);
    const bool archive_built = record.with_logs && record.archive != record.file_copy;
    const std::string name = archive_built ? "debug.dat" : header_file_name(record.file_name);
    download.SetHeader("content-disposition", "attachment; filename=" + name);
    download.Output(archive.get());
  });
}

void SupportFormJobCancel(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  guarded(response, [&] {
    JobRecord record;
    {
      JobDirLock lock;
      if (find_job(request, response, record) != 0) return;
      if (record.ended()) {
        response->SetError(kErrorJobEnded, Json::Value());
        return;
      }
      // No process of a job in review runs to stop: it ends here, its archive kept.
      if (record.resting()) {
        close_archive_review(record.archive);
        record.reason = cancelled_reason(record.stage);
        record.stage = kStageFailed;
        if (write_job_record(record) != 0) {
          LOG_MAIN("fail to write job record %s (%s)", job_record_path(record.id).c_str(), strerror(errno));
          response->SetError(kErrorGeneric, Json::Value());
          return;
        }
        Json::Value data(Json::objectValue);
        data["job"] = record.id;
        response->SetSuccess(data);
        return;
      }
      if (ask_job_cancel(record.id) != 0) {
        LOG_MAIN("fail to cancel job %s (%s)", record.id.c_str(), strerror(errno));
        response->SetError(kErrorGeneric, Json::Value());
        return;
      }
    }
    // Answered once nothing of the send runs: after the answer the vendor gets nothing more.
    const std::string id = record.id;
    const bool ended = wait_in_dir(kJobDir, IN_MOVED_TO | IN_DELETE, kCancelWaitSeconds, [&] {
      return read_job_record(id, record) != 0 || record.ended();
    });
    if (!ended) {
      LOG_MAIN("job %s did not stop within %d s", id.c_str(), kCancelWaitSeconds);
      response->SetError(kErrorGeneric, Json::Value());
      return;
    }
    if (record.reason.code != kReasonCancelled) {
      // It ended by itself first; the mark must not cancel a retry of it (one started since
      // cleared it already, and may have a cancel of its own).
      JobDirLock lock;
      JobRecord now;
      if (read_job_record(id, now) == 0 && now.ended()) clear_job_cancel(id);
      response->SetError(kErrorJobEnded, Json::Value());
      return;
    }
    Json::Value data(Json::objectValue);
    data["job"] = id;
    response->SetSuccess(data);
  });
}

void SupportFormJobRemove(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  guarded(response, [&] {
    // Held from the read to the removal, so a retry, which takes the same lock, cannot queue the
    // job between the check that it ended and the deletion of its files.
    JobDirLock lock;
    JobRecord record;
    if (find_job(request, response, record) != 0) return;
    if (!record.ended()) {
      response->SetError(kErrorJobRunning, Json::Value());
      return;
    }
    if (remove_job(record) != 0) {
      LOG_MAIN("fail to remove job record %s (%s)", job_record_path(record.id).c_str(), strerror(errno));
      response->SetError(kErrorGeneric, Json::Value());
      return;
    }
    response->SetSuccess(Json::Value(Json::objectValue));
  });
}

void SupportFormJobContents(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  guarded(response, [&] {
    JobRecord record;
    if (find_review(request, response, record) != 0) return;
    std::vector<ReviewFile> files;
    if (list_review_files(record.archive, files) != 0) {
      LOG_MAIN("fail to list reviewed archive %s", record.archive.c_str());
      response->SetError(kErrorGeneric, Json::Value());
      return;
    }
    Json::Value data(Json::objectValue);
    data["job"] = record.id;
    data["size"] = static_cast<Json::Int64>(record.archive_size);
    data["sha256"] = record.review.sha256;
    data["until"] = static_cast<Json::Int64>(record.review.until);
    const Json::Value listed = job_record_json(record, true);
    data["masking"] = listed["masking"];
    data["last_check"] = listed["last_check"];
    data["left_out"] = listed["review"]["left_out"];
    Json::Value& list = data["files"] = Json::Value(Json::arrayValue);
    for (const ReviewFile& file : files) {
      Json::Value entry(Json::objectValue);
      entry["name"] = file.name;
      entry["size"] = static_cast<Json::UInt64>(file.size);
      // The masking counts by kind of the whole archive only; no file's own.
      entry["masked"] = Json::Value();
      list.append(entry);
    }
    response->SetSuccess(data);
  });
}

void SupportFormJobRead(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  guarded(response, [&] {
    JobRecord record;
    if (find_review(request, response, record) != 0) return;
    const Json::Value path = request->GetParam("path", Json::Value());
    uint64_t offset = 0;
    uint64_t length = 0;
    if (!path.isString() || !size_param(request, "offset", 0, offset) ||
        !size_param(request, "length", kReviewReadMax, length) || length > kReviewReadMax) {
      response->SetError(kErrorReviewBadRequest, Json::Value());
      return;
    }
    std::string text;
    uint64_t size = 0;
    if (read_review_file(record.archive, path.asString(), offset, length, text, size) != 0) {
      response->SetError(errno == ENOENT ? kErrorReviewBadRequest : kErrorGeneric, Json::Value());
      return;
    }
    Json::Value data(Json::objectValue);
    data["path"] = path.asString();
    data["offset"] = static_cast<Json::UInt64>(offset);
    data["size"] = static_cast<Json::UInt64>(size);
    data["text"] = text;
    const uint64_t next = offset + text.size();
    data["next"] = next < size ? Json::Value(static_cast<Json::UInt64>(next)) : Json::Value();
    response->SetSuccess(data);
  });
}

void SupportFormJobExclude(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  guarded(response, [&] {
    JobDirLock lock;
    JobRecord record;
    if (find_review(request, response, record) != 0) return;
    std::vector<std::string> names;
    if (!review_names(request->GetParam("paths", Json::Value()), names)) {
      response->SetError(kErrorReviewBadRequest, Json::Value());
      return;
    }
    std::vector<std::string> left_out = record.review.left_out;
    left_out.insert(left_out.end(), names.begin(), names.end());
    if (exclude_from_review(record.archive, names, left_out) != 0) {
      response->SetError(errno == ENOENT ? kErrorReviewBadRequest : kErrorGeneric, Json::Value());
      return;
    }
    record.review.left_out = left_out;
    struct stat status;
    record.archive_size = stat(record.archive.c_str(), &status) == 0 ? status.st_size : 0;
    if (file_sha256(record.archive, record.review.sha256) != 0 || write_job_record(record) != 0) {
      LOG_MAIN("fail to write job record %s (%s)", job_record_path(record.id).c_str(), strerror(errno));
      response->SetError(kErrorGeneric, Json::Value());
      return;
    }
    Json::Value data(Json::objectValue);
    data["job"] = record.id;
    data["left_out"] = job_record_json(record, true)["review"]["left_out"];
    data["size"] = static_cast<Json::Int64>(record.archive_size);
    data["sha256"] = record.review.sha256;
    response->SetSuccess(data);
  });
}

void SupportFormJobSend(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  guarded(response, [&] {
    std::string constant;
    if (load_token_constant(constant) != 0) {
      response->SetError(kErrorRefused, Json::Value());
      return;
    }
    JobRecord record;
    JobRecord before;
    UniqueFd starter;
    {
      JobDirLock lock;
      if (find_review(request, response, record) != 0) return;
      // Exactly the archive the user reviewed goes, or none.
      std::string digest;
      if (file_sha256(record.archive, digest) != 0 || digest != record.review.sha256) {
        LOG_MAIN("reviewed archive %s of job %s changed", record.archive.c_str(), record.id.c_str());
        response->SetError(kErrorGeneric, Json::Value());
        return;
      }
      before = record;
      if (admit_job(record, false, starter) != 0) {
        refuse_admission(record, response);
        return;
      }
    }
    // The review's unpacked copy is of no more use; the archive itself is what goes. Gone
    // before the send starts, whose success removes the archive's folder.
    close_archive_review(record.archive);
    if (start_worker(retry_upload(record, RetryKind::kKeptArchive, constant), true, false) != 0) {
      LOG_MAIN("fail to KLIBCProcFork");
      JobDirLock lock;
      open_archive_review(record.archive);
      write_job_record(before);
      response->SetError(kErrorGeneric, Json::Value());
      return;
    }
    Json::Value data(Json::objectValue);
    data["job"] = record.id;
    data["sha256"] = record.review.sha256;
    response->SetSuccess(data);
  });
}

void SupportFormJobDiscard(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  guarded(response, [&] {
    JobDirLock lock;
    JobRecord record;
    if (find_review(request, response, record) != 0) return;
    // Nothing of the job stays: its mapping stood for an archive that never left.
    if (!record.mask_map.empty()) unlink((std::string(kMaskMapDir) + "/" + record.mask_map).c_str());
    if (remove_job(record) != 0) {
      LOG_MAIN("fail to remove job record %s (%s)", job_record_path(record.id).c_str(), strerror(errno));
      response->SetError(kErrorGeneric, Json::Value());
      return;
    }
    response->SetSuccess(Json::Value(Json::objectValue));
  });
}
