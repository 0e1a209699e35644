// The job records of background sends: one file per upload that went on in the background,
// kept up to date by its worker, so that any session sees each send's stage, its true outcome
// and its reason, and the kept archive that a retry sends again.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "frame/raii.h"

class ArchiveManifest;

constexpr char kJobDir[] = "/var/lib/supportform/jobs";
constexpr size_t kJobIdHexDigits = 32;
// A record is read whole only up to this size: anything larger is no record of ours.
constexpr size_t kJobRecordCap = 1 << 20;
// Retention: the newest records up to this many, none older than this.
constexpr size_t kMaxJobRecords = 100;
constexpr time_t kJobRecordSeconds = 30 * 24 * 60 * 60;
// The kept archives of all records together stay within this many bytes.
constexpr char kSettingKeptArchiveBudget[] = "kept_archive_budget";
constexpr uint64_t kDefaultKeptArchiveBudget = 2ULL << 30;

// The stages; the last two are the ends.
constexpr char kStageQueued[] = "queued";
constexpr char kStageCollecting[] = "collecting";
constexpr char kStageMasking[] = "masking";
constexpr char kStagePacking[] = "packing";
constexpr char kStageCheckingSize[] = "checking size";
constexpr char kStageSending[] = "sending";
// A resting stage: the archive is built and waits for the user's review; no process runs.
constexpr char kStageReview[] = "review";
constexpr char kStageSent[] = "sent";
constexpr char kStageFailed[] = "failed";
// A record's file that cannot be read as a record: listed under its id, and removable.
constexpr char kStageUnreadable[] = "unreadable";

// The notifications of a job's ends that its record notes, newest last; older ones go.
constexpr size_t kMaxJobNotifications = 16;

// One notification a job's end sent: its text (a text key, or the server's message) and the
// time it was sent, so that the page can show it with its job.
struct JobNotification {
  std::string key;
  int64_t time = 0;
};

// How long a built archive waits for its review before the job ends failed (not_reviewed).
constexpr char kSettingReviewTimeout[] = "review_timeout";
constexpr int kDefaultReviewTimeout = 24 * 60 * 60;
constexpr char kReasonNotReviewed[] = "not_reviewed";

// The user's review of an archive before it is sent: its deadline, the SHA-256 of the archive
// as reviewed, what the user left out (names below the archive's top) and the files it holds.
struct JobReview {
  bool asked = false;      // the form asked for a review
  int64_t until = 0;       // review: the job ends failed past this time (Unix seconds)
  std::string sha256;      // the archive as reviewed (and sent)
  std::vector<std::string> left_out;
};

// archive.removed of a kept attachment that a retry without it took away.
constexpr char kArchiveLeftOut[] = "without_logs";

// Why a send failed: a code the page words in its languages, the step, English words, and the
// detail (transport error, HTTP status, the server's code and message, collectors, limits).
struct JobReason {
  std::string code;
  std::string step;
  std::string words;
  Json::Value detail{Json::objectValue};
};

struct JobRecord {
  std::string id;
  int64_t seq = 0;           // the order of creation, 1 up; 0 in records older than it
  std::string account;  // the account the page named (obx_user)
  std::string subject;
  int64_t sent_at = 0;
  int64_t updated_at = 0;
  bool with_logs = false;
  std::string stage = kStageQueued;
  std::string collector;     // collecting: which source
  int queued_before = 0;     // queued: how many sends wait before this one
  std::string problem;       // unreadable: why the file is no record
  int attempt = 0;           // checking size, sending: 1 to 6
  int64_t bytes_sent = 0;    // sending
  int64_t bytes_total = 0;
  std::string message;       // sent: the server's message
  JobReason reason;          // failed
  std::string archive;       // the kept archive (debug.dat or the user's file), "" for none
  int64_t archive_size = 0;
  std::string archive_removed;  // why the kept archive is gone ("budget"), "" while it is there
  bool masked = false;
  std::vector<std::pair<std::string, long long>> masking;
  Json::Value last_check;    // the masking's last check, as the manifest writes it; null without
  std::string mask_map;      // the masking's mapping, a file name below kMaskMapDir; "" without
  Json::Value collectors{Json::arrayValue};  // each source's outcome, as the manifest lists them
  std::string file_name;     // the user's file, "" for none
  int64_t file_size = 0;
  std::string file_copy;     // its copy on the appliance (the ".supp_temp")
  int retries = 0;
  int without_logs_try = 0;  // the retry (1 up) that sent the form alone; 0 for none
  pid_t worker = 0;          // the process that keeps the record while it runs
  std::string proxy;         // "HOST:PORT" of the proxy the send went through, "" direct
  Json::Value form{Json::objectValue};  // what a retry sends, without the account password
  bool interrupted_unsaved = false;  // read as interrupted; the stored record still runs
  std::vector<JobNotification> notifications;  // at most kMaxJobNotifications, newest last
  JobReview review;

  // Notes the notification of text, sent now (after the record that notes it is written).
  void note_notification(const std::string& text);

  bool ended() const { return stage == kStageSent || stage == kStageFailed || stage == kStageUnreadable; }
  // Waits for the user, with no process of its own: neither running nor interrupted.
  bool resting() const { return stage == kStageReview; }
  bool archive_kept() const { return !archive.empty() && archive_removed.empty(); }
};

// The record as stored; public: without the form and the copy's path, as the list shows it.
Json::Value job_record_json(const JobRecord& record, bool for_list);
// false when value is not a record.
bool job_record_from_json(const Json::Value& value, JobRecord& record);

// A fresh id (kJobIdHexDigits random lower-case hex digits, a letter first, so that no id
// reads as a number), "" when the kernel gives none.
std::string new_job_id();
bool valid_job_id(const std::string& id);
std::string job_record_path(const std::string& id);

// Writes the record whole: a new file (0600) beside it, then renamed over it; the folder is
// made (0700) when missing. updated_at is set to now. 0, or -1 with errno set (not logged).
int write_job_record(JobRecord& record);
// 0, or -1 with errno set (ENOENT: no such job; EINVAL: not a record). A running record whose
// worker is gone reads as failed, reason "interrupted", and what survived of its send (a
// finished archive, else the user's file) is its kept attachment.
int read_job_record(const std::string& id, JobRecord& record);
// As read_job_record, but a file of the id that is no record (not a regular file, a link,
// past kJobRecordCap, not JSON, not a record) reads as an unreadable record with its problem,
// logged once per change of the file. -1 (ENOENT) only when there is no file of the id.
int read_job_entry(const std::string& id, JobRecord& record);
// Every record and unreadable entry, newest first (by seq, then sent_at, then id).
std::vector<JobRecord> list_job_records();
// Stores the end of a job read as interrupted (under the lock, when it still reads so, with
// its surviving attachment within the budget and the notification of text noted; record
// becomes what was stored). true when this call stored it, so the caller tells the user.
bool save_interrupted(JobRecord& record, const std::string& notification);
// The seq of a record made now, after those of records.
int64_t next_job_seq(const std::vector<JobRecord>& records);
// Whether path names a regular file (not through a link).
bool regular_file(const std::string& path);
// What survived of a send that did not end by itself becomes what a retry sends: its kept
// archive while it is there, else the copy of the user's file (unless a choice removed it).
void keep_survivor(JobRecord& record);

// Makes the records' folder (0700) and the folders above it when missing. 0, or -1 with errno.
int make_job_dir();

// Removes the record's kept archive and the copy of the user's file; the record says so.
void remove_kept_files(JobRecord& record);
// Removes the record, its kept archive and its copy of the user's file. 0, or -1 with errno.
int remove_job(JobRecord& record);

// Holds the lock of the records' folder, which every change of another process's record and
// every decision on a record's stage takes.
class JobDirLock {
 public:
  JobDirLock();
  bool held() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

// Retention (under the lock) over records, newest first as listed: records past the newest
// kMaxJobRecords or older than kJobRecordSeconds go with their files, running ones excepted,
// and so do half-written files a writer that was killed left.
void apply_job_retention(const std::vector<JobRecord>& records);

// Makes room for the kept archive of own (under the lock): while all kept archives together
// would pass the budget, the oldest kept archive goes (own's last), with a log line, and its
// record says so.
void fit_kept_archives(JobRecord& own);

// The budget of the settings in bytes.
uint64_t kept_archive_budget();

// The record of the send in this process, written whole at each change; progress within a
// transfer is written at most once a second. Write failures are logged once.
class JobTracker {
 public:
  JobTracker() = default;

  JobRecord& record() { return record_; }
  // The job's lock (job_lock.h), released once the record is written with its end.
  void set_hold(int fd) { hold_ = fd; }
  // Sets the stage (clearing its progress) and writes.
  void stage(const std::string& name, const std::string& collector = "");
  // The attempt and bytes of a transfer of stage.
  void transfer(const std::string& name, int attempt, long long sent, long long total);
  // Takes the collectors and the masking counts of a build.
  void note_build(const ArchiveManifest& manifest);
  void fail(JobReason reason);
  void save();

 private:
  JobRecord record_;
  time_t last_progress_ = 0;
  bool write_failed_ = false;
  int hold_ = -1;
};
