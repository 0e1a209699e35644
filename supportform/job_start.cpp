#include "supportform/job_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "supportform/job_lock.h"
#include "supportform/json_read.h"

JobRecord new_job_record(const Upload& upload) {
  JobRecord record;
  record.id = upload.job_id;
  record.account = json_string(upload.params, "obx_user");
  record.subject = json_string(upload.params, "subject");
  record.sent_at = time(nullptr);
  record.with_logs = upload.logs_wanted;
  // Only a built archive is reviewed: a user's file alone is what the user chose already.
  record.review.asked = upload.logs_wanted && json_bool_is(upload.params, "review", true);
  if (upload.file_attached) {
    struct stat status;
    record.file_name = json_string(upload.params, "attach_file");
    record.file_size = stat(upload.temp_copy.c_str(), &status) == 0 ? status.st_size : 0;
    record.file_copy = upload.temp_copy;
  }
  // What a retry sends again; the account password is never stored.
  record.form = upload.params;
  record.form.removeMember("my_vy_password");
  record.worker = getpid();
  return record;
}

int admit_job(JobRecord& record, bool fresh, UniqueFd& starter) {
  std::vector<JobRecord> records = list_job_records();
  int active = 0;
  int queued = 0;
  for (const JobRecord& other : records) {
    // A job resting in review holds no slot and no place in the queue.
    if (other.ended() || other.resting() || other.id == record.id) continue;
    ++active;
    if (other.stage == kStageQueued) ++queued;
  }
  if (active >= background_sends() + kMaxQueuedSends) {
    errno = EBUSY;
    return -1;
  }
  starter = hold_job(record.id, JobHolder::kStarter);
  if (!starter) return -1;
  record.stage = kStageQueued;
  record.queued_before = queued;
  record.worker = getpid();
  if (fresh) record.seq = next_job_seq(records);
  // A cancel that came as an earlier try ended by itself is not this try's.
  clear_job_cancel(record.id);
  if (write_job_record(record) != 0) {
    const int error = errno;
    starter.reset();
    if (fresh) unlink(job_lock_path(record.id).c_str());
    errno = error;
    return -1;
  }
  if (fresh) {
    records.insert(records.begin(), record);
    apply_job_retention(records);
  }
  return 0;
}
