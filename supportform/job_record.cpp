/*
 * Keeps each job as one JSON file in kJobDir and looks after those files: writing, reading,
 * listing, ageing out, and holding kept archives within a byte budget. A record is written whole
 * from memory, and reading it back also settles it: a job whose process is gone, or whose review
 * ran out, comes back as failed in memory until save_interrupted stores that. Listing gives newest
 * first, an order that retention and the budget both build on. JobTracker is the sending side,
 * which updates its own record through the stages and gives up the job's lock once the end is on
 * disk.
 */
#include "supportform/job_record.h"

#include <dirent.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/io.h"
#include "frame/log.h"
#include "logs/debug_archive.h"
#include "logs/manifest.h"
#include "supportform/job_lock.h"
#include "supportform/json_read.h"
#include "frame/settings.h"
#include "supportform/transport/transport.h"

namespace {

constexpr char kRecordSuffix[] = ".json";
// A half-written file this old has no writer left.
constexpr time_t kLeftoverSeconds = 60;
// The least time between two saves that differ only in the bytes sent.
constexpr int kProgressSeconds = 1;

// Upper-case digits do not pass, and an empty text does, so callers check the length as well.
bool is_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The id of a record's file name; "" for any other name.
std::string record_id(const std::string& name) {
  const size_t suffix = sizeof kRecordSuffix - 1;
  // The length is tested first because compare throws when its start lies past the end of a
  // shorter name.
  if (name.size() != kJobIdHexDigits + suffix || name.compare(kJobIdHexDigits, suffix, kRecordSuffix) != 0) {
    return "";
  }
  std::string id = name.substr(0, kJobIdHexDigits);
  return is_hex(id) ? id : "";
}

// Whether name is a file replace_whole left half-written: a record's name and six characters.
bool is_leftover(const std::string& name) {
  const size_t record = kJobIdHexDigits + sizeof kRecordSuffix - 1;
  // The 7 is a dot plus the six characters, as in "<id>.json.Ab12Cd"; the part before that dot
  // must itself be a valid record name.
  return name.size() == record + 7 && name[record] == '.' && !record_id(name.substr(0, record)).empty();
}

// A member that is missing or not a whole number reads as 0, so one odd number does not make the
// whole record unreadable.
int64_t member_int(const Json::Value& value, const char* name) {
  const Json::Value* member = json_member(value, name);
  return member != nullptr && member->isIntegral() ? member->asInt64() : 0;
}

// Writes only the members that mean something in the current stage; read_stage turns the absent
// ones into 0 or an empty text.
Json::Value stage_json(const JobRecord& record) {
  Json::Value stage(Json::objectValue);
  stage["name"] = record.stage;
  if (record.stage == kStageQueued) stage["before"] = record.queued_before;
  if (record.stage == kStageCollecting) stage["collector"] = record.collector;
  if (record.stage == kStageCheckingSize || record.stage == kStageSending) {
    stage["attempt"] = record.attempt;
    stage["attempts"] = kTransferAttempts;
  }
  if (record.stage == kStageSending) {
    stage["bytes_sent"] = static_cast<Json::Int64>(record.bytes_sent);
    stage["bytes_total"] = static_cast<Json::Int64>(record.bytes_total);
    // Whole percent, rounded down: 199 of 200 bytes gives 99, so 100 appears only when all bytes
    // are sent. An unknown total (0) gives 0 and avoids a division by zero.
    stage["percent"] = record.bytes_total > 0
                           ? static_cast<int>(record.bytes_sent * 100 / record.bytes_total)
                           : 0;
  }
  if (record.stage == kStageSent) stage["message"] = record.message;
  return stage;
}

// The percent is not read back, since stage_json works it out again from the two byte counts.
void read_stage(const Json::Value& stage, JobRecord& record) {
  record.stage = json_string(stage, "name");
  record.queued_before = static_cast<int>(member_int(stage, "before"));
  record.collector = json_string(stage, "collector");
  record.attempt = static_cast<int>(member_int(stage, "attempt"));
  record.bytes_sent = member_int(stage, "bytes_sent");
  record.bytes_total = member_int(stage, "bytes_total");
  record.message = json_string(stage, "message");
}

// A review past its time ends the job failed; its archive stays for a retry or a download.
void settle_if_unreviewed(JobRecord& record) {
  if (time(nullptr) < record.review.until) return;
  JobReason reason;
  reason.code = kReasonNotReviewed;
  // The step must be taken before the stage is overwritten below, or it would say failed instead
  // of where the job was waiting.
  reason.step = record.stage;
  reason.words = "The archive was not reviewed in time.";
  reason.detail["limit_seconds"] = read_seconds_setting(kSettingReviewTimeout, kDefaultReviewTimeout);
  record.stage = kStageFailed;
  record.reason = reason;
  // Nothing is written here. The flag tells save_interrupted that this end exists in memory alone.
  record.interrupted_unsaved = true;
}

// A running record whose send is gone ended without saying so: it reads failed, and what
// survived (a finished archive, else the copy of the user's file) is what a retry sends.
void settle_if_orphaned(JobRecord& record) {
  // A resting record is judged by its review time alone; whether a process holds the job is not
  // asked.
  if (record.resting()) {
    settle_if_unreviewed(record);
    return;
  }
  // A held job lock is the sign of a live send, so such a record is left as it was read.
  if (record.ended() || job_held(record.id)) return;
  JobReason reason;
  reason.code = "interrupted";
  reason.step = record.stage;
  reason.words = "The send stopped unexpectedly (its process ended while " + record.stage + ").";
  record.stage = kStageFailed;
  record.reason = reason;
  record.interrupted_unsaved = true;
  keep_survivor(record);
}

// Lines already written about files that are no records, by name: each is written again only
// when the file or its problem changes. The host lists from many threads. Past the limit the
// notes start afresh (retention keeps the folder far below it, so that is only a flood).
constexpr size_t kMaxSkippedNotes = 1024;
std::mutex skipped_mutex;
std::map<std::string, std::string> skipped_lines;

// The inode, modification time and size stand for the file's state, so a file replaced or edited
// with the same problem is logged again, while repeated listings of an unchanged one stay quiet.
void note_skipped(const std::string& path, const std::string& problem, const struct stat& status) {
  const std::string change = problem + "/" + std::to_string(status.st_ino) + "/" +
                             std::to_string(status.st_mtim.tv_sec) + "." +
                             std::to_string(status.st_mtim.tv_nsec) + "/" +
                             std::to_string(status.st_size);
  std::lock_guard<std::mutex> guard(skipped_mutex);
  // Clearing happens only when a new path would pass the limit; a path already noted can be
  // updated in a full map without losing the others.
  if (skipped_lines.size() >= kMaxSkippedNotes && skipped_lines.count(path) == 0) skipped_lines.clear();
  // A new path starts with an empty text here, which differs from any change text, so its first
  // sighting is logged.
  std::string& last = skipped_lines[path];
  if (last == change) return;
  last = change;
  LOG_MAIN("skip job record %s: %s", path.c_str(), problem.c_str());
}

// Records with a kept archive, oldest first, own last. Those of jobs still running count
// toward the total but are never taken.
std::vector<JobRecord> kept_oldest_first(const JobRecord& own) {
  std::vector<JobRecord> kept;
  std::vector<JobRecord> all = list_job_records();
  // The list comes newest first, so it is walked backwards. The own record is taken from the
  // caller, not from disk, because the caller's copy may hold changes not yet written.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->id != own.id && it->archive_kept()) kept.push_back(*it);
  }
  if (own.archive_kept()) kept.push_back(own);
  return kept;
}

}  // namespace

bool regular_file(const std::string& path) {
  struct stat status;
  // lstat does not follow links, so a symbolic link is not a regular file even when it points to
  // one.
  return !path.empty() && lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Prefers a finished archive that is still on disk; otherwise the copy of the user's file becomes
// the archive. An archive already marked as removed is not replaced, so the record goes on saying
// why it went.
void keep_survivor(JobRecord& record) {
  if (record.archive_kept() && regular_file(record.archive)) return;
  if (!record.archive_removed.empty() || !regular_file(record.file_copy)) return;
  record.archive = record.file_copy;
  record.archive_size = record.file_size;
}

void JobRecord::note_notification(const std::string& text) {
  if (notifications.size() >= kMaxJobNotifications) {
    // Keeps the newest kMaxJobNotifications - 1 entries, so the one added below brings the list to
    // exactly the limit, even if it had been longer.
    notifications.erase(notifications.begin(), notifications.end() - (kMaxJobNotifications - 1));
  }
  notifications.push_back({text, static_cast<int64_t>(time(nullptr))});
}

// The counterpart of job_record_from_json: a member added here has to be read there too, or it is
// lost at the next read and rewrite. Parts that do not apply are written as null, so the page
// finds the same keys in each record.
Json::Value job_record_json(const JobRecord& record, bool for_list) {
  Json::Value value(Json::objectValue);
  value["id"] = record.id;
  value["seq"] = static_cast<Json::Int64>(record.seq);
  value["account"] = record.account;
  value["subject"] = record.subject;
  value["sent_at"] = static_cast<Json::Int64>(record.sent_at);
  value["updated_at"] = static_cast<Json::Int64>(record.updated_at);
  value["with_logs"] = record.with_logs;
  value["stage"] = stage_json(record);
  value["reason"] = Json::Value();
  if (record.stage == kStageUnreadable) {
    Json::Value& reason = value["reason"];
    reason["code"] = "unreadable";
    reason["step"] = "";
    reason["words"] = "The record of this request cannot be read: " + record.problem + ".";
    reason["detail"]["problem"] = record.problem;
  }
  if (record.stage == kStageFailed) {
    Json::Value& reason = value["reason"];
    reason["code"] = record.reason.code;
    reason["step"] = record.reason.step;
    reason["words"] = record.reason.words;
    reason["detail"] = record.reason.detail;
  }
  value["archive"] = Json::Value();
  if (!record.archive.empty()) {
    Json::Value& archive = value["archive"];
    archive["path"] = record.archive;
    archive["size"] = static_cast<Json::Int64>(record.archive_size);
    archive["removed"] = record.archive_removed.empty() ? Json::Value() : Json::Value(record.archive_removed);
  }
  value["masking"] = Json::Value();
  if (record.masked) {
    // The explicit empty object matters: masking that replaced nothing is stored as {} and not as
    // null, and the reader sets masked from that difference.
    Json::Value& masking = value["masking"] = Json::Value(Json::objectValue);
    for (const auto& [kind, count] : record.masking) masking[kind] = static_cast<Json::Int64>(count);
  }
  value["last_check"] = record.last_check;
  value["mask_map"] = record.mask_map.empty() ? Json::Value() : Json::Value(record.mask_map);
  value["collectors"] = record.collectors;
  value["file"] = Json::Value();
  if (!record.file_name.empty()) {
    value["file"]["name"] = record.file_name;
    value["file"]["size"] = static_cast<Json::Int64>(record.file_size);
  }
  value["retries"] = record.retries;
  value["without_logs_try"] = record.without_logs_try > 0 ? Json::Value(record.without_logs_try) : Json::Value();
  value["worker"] = record.worker;
  value["proxy"] = record.proxy.empty() ? Json::Value() : Json::Value(record.proxy);
  Json::Value& notifications = value["notifications"] = Json::Value(Json::arrayValue);
  for (const JobNotification& sent : record.notifications) {
    Json::Value entry(Json::objectValue);
    entry["key"] = sent.key;
    entry["time"] = static_cast<Json::Int64>(sent.time);
    notifications.append(entry);
  }
  value["review"] = Json::Value();
  // As with masking, the object's mere presence says that a review was asked for, even when its
  // time and checksum are null.
  if (record.review.asked) {
    Json::Value& review = value["review"];
    review["until"] = record.review.until > 0 ? Json::Value(static_cast<Json::Int64>(record.review.until)) : Json::Value();
    review["sha256"] = record.review.sha256.empty() ? Json::Value() : Json::Value(record.review.sha256);
    Json::Value& left_out = review["left_out"] = Json::Value(Json::arrayValue);
    for (const std::string& name : record.review.left_out) left_out.append(name);
  }
  // Left out of lists, but write_job_record asks for them: without them the stored record would
  // lose the form and the path of the file's copy.
  if (!for_list) {
    value["form"] = record.form;
    value["file_copy"] = record.file_copy;
  }
  return value;
}

// Only a valid id and a stage object are required; other members fall back to defaults when
// missing or of the wrong type. On false the given record is untouched, on true it is replaced
// entirely.
bool job_record_from_json(const Json::Value& value, JobRecord& record) {
  if (!value.isObject() || !valid_job_id(json_string(value, "id"))) return false;
  const Json::Value* stage = json_member(value, "stage");
  if (stage == nullptr || !stage->isObject()) return false;
  record = JobRecord();
  record.id = json_string(value, "id");
  record.seq = member_int(value, "seq");
  record.account = json_string(value, "account");
  record.subject = json_string(value, "subject");
  record.sent_at = member_int(value, "sent_at");
  record.updated_at = member_int(value, "updated_at");
  record.with_logs = json_bool_is(value, "with_logs", true);
  read_stage(*stage, record);
  if (const Json::Value* reason = json_member(value, "reason"); reason != nullptr && reason->isObject()) {
    record.reason.code = json_string(*reason, "code");
    record.reason.step = json_string(*reason, "step");
    record.reason.words = json_string(*reason, "words");
    if (const Json::Value* detail = json_member(*reason, "detail"); detail != nullptr) {
      record.reason.detail = *detail;
    }
  }
  if (const Json::Value* archive = json_member(value, "archive"); archive != nullptr && archive->isObject()) {
    record.archive = json_string(*archive, "path");
    record.archive_size = member_int(*archive, "size");
    record.archive_removed = json_string(*archive, "removed");
  }
  if (const Json::Value* masking = json_member(value, "masking"); masking != nullptr && masking->isObject()) {
    record.masked = true;
    for (const std::string& kind : masking->getMemberNames()) {
      // A count that is not a whole number becomes 0, so the kind itself is still listed.
      record.masking.emplace_back(kind, (*masking)[kind].isIntegral() ? (*masking)[kind].asInt64() : 0);
    }
  }
  if (const Json::Value* last_check = json_member(value, "last_check"); last_check != nullptr && last_check->isObject()) {
    record.last_check = *last_check;
  }
  record.mask_map = json_string(value, "mask_map");
  if (const Json::Value* collectors = json_member(value, "collectors"); collectors != nullptr && collectors->isArray()) {
    record.collectors = *collectors;
  }
  if (const Json::Value* file = json_member(value, "file"); file != nullptr && file->isObject()) {
    record.file_name = json_string(*file, "name");
    record.file_size = member_int(*file, "size");
  }
  record.retries = static_cast<int>(member_int(value, "retries"));
  record.without_logs_try = static_cast<int>(member_int(value, "without_logs_try"));
  record.worker = static_cast<pid_t>(member_int(value, "worker"));
  record.proxy = json_string(value, "proxy");
  if (const Json::Value* form = json_member(value, "form"); form != nullptr && form->isObject()) {
    record.form = *form;
  }
  record.file_copy = json_string(value, "file_copy");
  if (const Json::Value* review = json_member(value, "review"); review != nullptr && review->isObject()) {
    record.review.asked = true;
    record.review.until = member_int(*review, "until");
    record.review.sha256 = json_string(*review, "sha256");
    if (const Json::Value* left_out = json_member(*review, "left_out"); left_out != nullptr && left_out->isArray()) {
      for (const Json::Value& name : *left_out) {
        if (name.isString()) record.review.left_out.push_back(name.asString());
      }
    }
  }
  if (const Json::Value* sent = json_member(value, "notifications"); sent != nullptr && sent->isArray()) {
    for (const Json::Value& entry : *sent) {
      // The limit holds for what is read as well: entries past it are skipped, and the first ones
      // in the file stay.
      if (!entry.isObject() || record.notifications.size() >= kMaxJobNotifications) continue;
      record.notifications.push_back({json_string(entry, "key"), member_int(entry, "time")});
    }
  }
  return true;
}

// Returns an empty text when the system gives too few random bytes, so callers must check before
// using the id.
std::string new_job_id() {
  unsigned char random[kJobIdHexDigits / 2];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  // Two digits a byte, high half first: 0x3f gives "3f". If it is the first byte, its leading
  // digit then becomes kHex[10 + 63 % 6], which is 'd', and the id starts "df".
  for (unsigned char byte : random) {
    id += kHex[byte >> 4];
    id += kHex[byte & 15];
  }
  // A letter first: the host reads a request value that looks like a JSON number as a number.
  id[0] = kHex[10 + random[0] % 6];
  return id;
}

// An id that passes holds no slash or dot, so the path made from it stays directly inside kJobDir.
// job_record_path does not check this itself.
bool valid_job_id(const std::string& id) { return id.size() == kJobIdHexDigits && is_hex(id); }

std::string job_record_path(const std::string& id) {
  return std::string(kJobDir) + "/" + id + kRecordSuffix;
}

int write_job_record(JobRecord& record) {
  if (make_job_dir() != 0) return -1;
  // Changes the caller's record too, and does so even if the write below fails.
  record.updated_at = time(nullptr);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  // Fractions keep at most three decimals: 1.23456 seconds is stored as 1.235.
  writer["precision"] = 3;
  writer["precisionType"] = "decimal";
  return replace_whole(job_record_path(record.id), Json::writeString(writer, job_record_json(record, false)),
                       0600);
}

int make_job_dir() {
  if (make_parent_dirs(kJobDir, 0755) != 0) return -1;
  // An existing folder counts as success and keeps the mode it has; 0700 applies only when it is
  // created here.
  return mkdir(kJobDir, 0700) == 0 || errno == EEXIST ? 0 : -1;
}

namespace {

// The record of id, or why its file is none (problem set, -1 with errno EINVAL).
int read_record_file(const std::string& id, JobRecord& record, std::string& problem) {
  // A malformed id is answered like a missing record, and no path is built from it.
  if (!valid_job_id(id)) {
    errno = ENOENT;
    return -1;
  }
  std::string text;
  if (read_store_file(job_record_path(id), kJobRecordCap, text) != 0) {
    if (errno == ENOENT) return -1;
    problem = store_read_problem(errno, kJobRecordCap);
    errno = EINVAL;
    return -1;
  }
  Json::Value value;
  if (!parse_json(text, value)) {
    // The id inside must match the file name, so a record copied under another name is rejected.
    // By then record may already be filled, so its content means nothing after -1.
    problem = "not JSON";
  } else if (!job_record_from_json(value, record) || record.id != id) {
    problem = "not a job record";
  } else {
    // Every successful read passes through here, so callers get a dead job as failed without
    // having to check the lock themselves.
    settle_if_orphaned(record);
    return 0;
  }
  errno = EINVAL;
  return -1;
}

}  // namespace

int read_job_record(const std::string& id, JobRecord& record) {
  std::string problem;
  return read_record_file(id, record, problem);
}

// Unlike read_job_record, a file that is present but unusable yields an entry in the unreadable
// stage, so it shows up in lists. A missing record still gives -1.
int read_job_entry(const std::string& id, JobRecord& record) {
  std::string problem;
  if (read_record_file(id, record, problem) == 0) return 0;
  if (errno != EINVAL) return -1;
  const std::string path = job_record_path(id);
  struct stat status = {};
  // The file may have gone since the read failed; then there is nothing to show.
  if (lstat(path.c_str(), &status) != 0) return -1;
  note_skipped(path, problem, status);
  // Wipes whatever a rejected parse left behind, such as the id of another job.
  record = JobRecord();
  record.id = id;
  record.stage = kStageUnreadable;
  record.problem = problem;
  // Retention weighs it by its age as a file.
  record.sent_at = record.updated_at = status.st_mtim.tv_sec;
  return 0;
}

// Newest first by seq, then by sending time, then by id, so equal records cannot swap places
// between calls. Unreadable entries have seq 0 and come after numbered ones. A folder that cannot
// be opened gives an empty list.
std::vector<JobRecord> list_job_records() {
  std::vector<JobRecord> records;
  UniqueDir dir(opendir(kJobDir));
  if (!dir) return records;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string id = record_id(entry->d_name);
    JobRecord record;
    if (!id.empty() && read_job_entry(id, record) == 0) records.push_back(record);
  }
  std::sort(records.begin(), records.end(), [](const JobRecord& a, const JobRecord& b) {
    if (a.seq != b.seq) return a.seq > b.seq;
    return a.sent_at != b.sent_at ? a.sent_at > b.sent_at : a.id > b.id;
  });
  return records;
}

bool save_interrupted(JobRecord& record, const std::string& notification) {
  JobDirLock lock;
  JobRecord again;
  // The record is read again under the lock because another process may have stored the end
  // meanwhile. The flag is not part of the JSON, so a failure already saved reads back without it
  // and the notification is not noted twice.
  if (read_job_record(record.id, again) != 0 || !again.interrupted_unsaved) return false;
  // Settling may have turned the file's copy into a kept archive, so the budget is applied before
  // the write, which then stores any change made to this record too.
  fit_kept_archives(again);
  again.interrupted_unsaved = false;
  again.note_notification(notification);
  if (write_job_record(again) != 0) return false;
  record = again;
  return true;
}

// One more than the highest seq, not the number of records: with 3 and 7 left the next is 8, and
// with none it is 1.
int64_t next_job_seq(const std::vector<JobRecord>& records) {
  int64_t last = 0;
  for (const JobRecord& record : records) last = std::max(last, record.seq);
  return last + 1;
}

void remove_kept_files(JobRecord& record) {
  if (record.archive_kept()) {
    // An archive built with logs is removed through remove_debug_archive; one that is just the
    // user's file, or its copy, is a single file to unlink.
    if (record.with_logs && record.archive != record.file_copy) {
      remove_debug_archive(record.archive);
    } else {
      unlink(record.archive.c_str());
    }
    // Changes memory alone; a caller that keeps the record must write it.
    record.archive_removed = "removed";
  }
  // With logs the user's file went into the archive; its copy stays for nothing else.
  if (!record.file_copy.empty() && record.file_copy != record.archive) unlink(record.file_copy.c_str());
}

// The record's own file goes last, so if the work stops halfway the job is still listed and can be
// removed again.
int remove_job(JobRecord& record) {
  remove_kept_files(record);
  unlink(job_lock_path(record.id).c_str());
  clear_job_cancel(record.id);
  const std::string path = job_record_path(record.id);
  // An unreadable entry may be an empty folder in a record's place.
  if (unlink(path.c_str()) != 0 && (errno != EISDIR || rmdir(path.c_str()) != 0)) return -1;
  return 0;
}

JobDirLock::JobDirLock() {
  if (make_job_dir() != 0) return;
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
  // the lock on after this process closes it.
  fd_.reset(open(kJobDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Waits until any other holder lets go. A failure leaves fd_ empty.
  if (fd_ && flock(fd_.get(), LOCK_EX) != 0) fd_.reset();
}

// Expects the records newest first, as list_job_records returns them, because the position is the
// rank that is compared with kMaxJobRecords. Jobs that have not ended take up places in that count
// but are not removed.
void apply_job_retention(const std::vector<JobRecord>& records) {
  const time_t now = time(nullptr);
  for (size_t i = 0; i < records.size(); ++i) {
    JobRecord record = records[i];
    const bool too_many = i >= kMaxJobRecords;
    const bool too_old = record.sent_at + kJobRecordSeconds < now;
    if (record.ended() && (too_many || too_old)) remove_job(record);
  }
  UniqueDir dir(opendir(kJobDir));
  if (!dir) return;
  while (const dirent* entry = readdir(dir.get())) {
    if (!is_leftover(entry->d_name)) continue;
    const std::string path = std::string(kJobDir) + "/" + entry->d_name;
    struct stat status;
    // A file last changed at second 1000 is kept through 1060 and removed from 1061 on, which
    // leaves a write in progress alone.
    if (lstat(path.c_str(), &status) == 0 && status.st_mtime + kLeftoverSeconds < now) {
      unlink(path.c_str());
    }
  }
}

uint64_t kept_archive_budget() {
  const std::string text = read_setting_or(kSettingKeptArchiveBudget, "");
  if (text.empty()) return kDefaultKeptArchiveBudget;
  char* end = nullptr;
  errno = 0;
  const unsigned long long bytes = strtoull(text.c_str(), &end, 10);
  // strtoull would accept a leading space or sign, even "-1", so the first character must be a
  // digit. "12k" fails on the rest of the text and a number too large on errno; a plain 0 is valid
  // and leaves no room for archives.
  if (errno != 0 || *end != '\0' || text[0] < '0' || text[0] > '9') {
    LOG_MAIN("setting %s must be a number of bytes, using %llu", kSettingKeptArchiveBudget,
             static_cast<unsigned long long>(kDefaultKeptArchiveBudget));
    return kDefaultKeptArchiveBudget;
  }
  return bytes;
}

// Removes the oldest kept archives until the total fits. With a budget of 100 and archives of 40,
// 50 and an own one of 30, the total is 120; dropping the 40 leaves 80 and the loop stops. The own
// archive goes only when the others were not enough. Changes to own stay in memory for the caller
// to write.
void fit_kept_archives(JobRecord& own) {
  const uint64_t budget = kept_archive_budget();
  std::vector<JobRecord> kept = kept_oldest_first(own);
  uint64_t total = 0;
  for (const JobRecord& record : kept) total += static_cast<uint64_t>(record.archive_size);
  for (JobRecord& record : kept) {
    if (total <= budget) return;
    if (!record.ended() && record.id != own.id) continue;
    total -= static_cast<uint64_t>(record.archive_size);
    LOG_MAIN("kept archive %s of job %s removed: kept archives would pass %llu bytes",
             record.archive.c_str(), record.id.c_str(), static_cast<unsigned long long>(budget));
    // The list holds a copy of own, so the change must be made to the caller's object or it would
    // be lost.
    JobRecord& changed = record.id == own.id ? own : record;
    remove_kept_files(changed);
    // Replaces the "removed" that remove_kept_files has just set, so the record tells the two
    // causes apart.
    changed.archive_removed = "budget";
    if (record.id != own.id) write_job_record(changed);
  }
}

// Clears the transfer counters so that a new stage does not show the attempt or bytes of the one
// before, and saves at once.
void JobTracker::stage(const std::string& name, const std::string& collector) {
  record_.stage = name;
  record_.collector = collector;
  record_.attempt = 0;
  record_.bytes_sent = record_.bytes_total = 0;
  save();
}

void JobTracker::transfer(const std::string& name, int attempt, long long sent, long long total) {
  const bool changed = record_.stage != name || record_.attempt != attempt;
  record_.stage = name;
  record_.collector.clear();
  record_.attempt = attempt;
  record_.bytes_sent = sent;
  // A total of 0 or less means it is not known yet, so the earlier value stays.
  if (total > 0) record_.bytes_total = total;
  const time_t now = time(nullptr);
  // A new stage or attempt is saved at once; mere progress waits. After a save at second 10, a
  // call still in second 10 is skipped and one at 11 is written. Skipped figures stay in memory
  // and go out with the next save.
  if (!changed && now < last_progress_ + kProgressSeconds) return;
  last_progress_ = now;
  save();
}

// Copies the build's results into the record in memory; they reach the disk with the next save.
void JobTracker::note_build(const ArchiveManifest& manifest) {
  record_.collectors = Json::Value(Json::arrayValue);
  for (const ManifestCollector& collector : manifest.collectors()) {
    Json::Value entry(Json::objectValue);
    entry["name"] = collector.name;
    entry["exit_status"] = collector_outcome_json(collector);
    entry["seconds"] = collector.seconds;
    entry["bytes"] = static_cast<Json::UInt64>(collector.bytes);
    record_.collectors.append(entry);
  }
  record_.masked = manifest.masked();
  record_.masking = manifest.masking();
  record_.last_check = manifest.last_check();
  record_.mask_map = manifest.mapping_name();
}

// Sets the end in memory only. Until save() has written it, the file still shows the earlier stage
// and the job's lock is kept.
void JobTracker::fail(JobReason reason) {
  record_.stage = kStageFailed;
  record_.reason = std::move(reason);
}

void JobTracker::save() {
  const int written = write_job_record(record_);
  // The record has its end: the job no longer runs, whoever still holds its lock.
  if (written == 0 && record_.ended() && hold_ >= 0) release_job(hold_);
  // Only the first failed write is logged, as a full disk would otherwise add a line for each
  // progress save. The send itself goes on.
  if (written == 0 || write_failed_) return;
  write_failed_ = true;
  LOG_MAIN("fail to write job record %s (%s)", job_record_path(record_.id).c_str(), strerror(errno));
}
