// kivo-supportform-worker JOB-FILE: the background part of a Form upload with an attachment.
//
// The request's process writes the job and execs this program from its forked copy, so the
// send starts from a fresh image instead of a copy of the threaded host. The program takes the
// job, then watches over the send, which it forks while it is still single-threaded: past the
// job's deadline it stops the send and everything the send started, and ends the job itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "frame/log.h"
#include "frame/raii.h"
#include "frame/settings.h"
#include "logs/debug_archive.h"
#include "logs/manifest.h"
#include "logs/orphans.h"
#include "logs/review_archive.h"
#include "supportform/job_lock.h"
#include "supportform/job_reason.h"
#include "supportform/job_record.h"
#include "supportform/json_read.h"
#include "supportform/transport/transport.h"
#include "supportform/upload.h"
#include "supportform/upload_job.h"

namespace {

constexpr int kDeadlineMarginSeconds = 600;
// The attachment's send is allowed its size at this rate on top of the deadline.
constexpr long long kSlowestSendBytesPerSecond = 64 * 1024;

// What the send tells its watcher, one line each.
constexpr char kReportAttachment[] = "attachment ";

// The deadline without the setting: the collectors' limit, a transfer's attempts at the time
// limits with the pauses between them (see transport.h), and a margin.
int background_deadline() {
  const int transfer = read_seconds_setting(kSettingConnectTimeout, kDefaultConnectTimeout) +
                       read_seconds_setting(kSettingLowSpeedTime, kDefaultLowSpeedTime);
  const int fallback = read_seconds_setting(kSettingCollectorTimeout, kDefaultCollectorTimeout) +
                       kTransferAttempts * transfer + (kTransferAttempts - 1) * retry_pause() +
                       kDeadlineMarginSeconds;
  return read_seconds_setting(kSettingBackgroundDeadline, fallback);
}

void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  // A watcher that is gone has nothing to do with the report.
  if (write(fd, text.data(), text.size()) < 0) return;
}

int64_t file_size(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;
}

// Notes the notification of the job's end in the record about to be written, which is
// written before the notification is sent: the page that hears of it finds its job.
void note_notification(JobTracker& tracker, bool success, const std::string& message) {
  tracker.record().note_notification(notification_text(success, message));
}

// Ends the record of a send that failed (its reason, and what it keeps within the budget),
// then tells the user, with message as the notification's text when there is one.
void end_failed(JobTracker& tracker, const Upload& upload, JobReason reason, const std::string& message = "") {
  JobRecord& record = tracker.record();
  tracker.fail(std::move(reason));
  const std::string kept = upload.logs_wanted && upload.attachment_kept ? upload.attachment
                           : upload.logs_wanted                         ? std::string()
                                                                        : upload.temp_copy;
  if (!kept.empty() && upload.with_attachment()) {
    record.archive = kept;
    record.archive_size = file_size(kept);
    record.archive_removed.clear();
  }
  note_notification(tracker, false, message);
  {
    JobDirLock lock;
    fit_kept_archives(record);
    tracker.save();
  }
  notify_form_result(false, json_string(upload.params, "obx_user"), message);
}

// The built archive rests for the user's review: unpacked beside it for reading, its SHA-256
// noted, and the record in the resting stage review until send, discard or the timeout. The
// send ends here and its worker with it, so the job holds no slot and no deadline meanwhile.
int stop_for_review(Upload& upload, JobTracker& tracker) {
  JobRecord& record = tracker.record();
  if (!upload.attachment_kept || open_archive_review(upload.attachment) != 0 ||
      file_sha256(upload.attachment, record.review.sha256) != 0) {
    end_failed(tracker, upload, system_reason(kStageReview, "the archive cannot be opened for review"));
    return 1;
  }
  record.review.until = time(nullptr) + read_seconds_setting(kSettingReviewTimeout, kDefaultReviewTimeout);
  tracker.stage(kStageReview);
  return 0;
}

// The send itself, in the watched child. The record turns to its end before the notification,
// so a page that hears the notification finds the outcome.
int run_send(Upload& upload, JobTracker& tracker, int report_fd) {
  const std::string user = json_string(upload.params, "obx_user");
  if (!upload.attachment_kept && upload.with_attachment()) {
    ArchiveManifest manifest("upload");
    manifest.listen([&](const std::string& stage, const std::string& source) {
      tracker.stage(stage, source);
    });
    const int built = build_attachment(upload, &manifest);
    tracker.note_build(manifest);
    if (built != 0) {
      end_failed(tracker, upload, build_failure_reason(manifest, tracker.record().stage));
      return 1;
    }
    // Kept, and named by the record, from the moment it is whole: the sweep of gone
    // processes' scratch passes it by, and a send that dies from here on leaves it to a retry.
    if (upload.logs_wanted) {
      upload.attachment_kept = keep_debug_archive(upload.attachment) == 0;
      JobRecord& record = tracker.record();
      record.archive = upload.attachment;
      record.archive_size = file_size(upload.attachment);
      record.archive_removed.clear();
      tracker.save();
      if (tracker.record().review.asked) return stop_for_review(upload, tracker);
    }
  }
  report(report_fd, kReportAttachment + upload.attachment);
  SendOutcome outcome = send_upload(upload, [&](const char* stage, int attempt, long long sent,
                                                long long total) {
    tracker.transfer(stage, attempt, sent, total);
  });
  settle_attachment(upload, outcome);
  // The form's route, or the size check's when no form was sent.
  tracker.record().proxy = outcome.form.proxy.empty() ? outcome.size_check.proxy : outcome.form.proxy;
  if (outcome.sent == 0) {
    JobRecord& record = tracker.record();
    record.stage = kStageSent;
    record.message = outcome.message;
    record.reason = JobReason();
    if (upload.with_attachment()) record.archive.clear();
    note_notification(tracker, true, outcome.message);
    tracker.save();
    notify_form_result(true, user, outcome.message);
    return 0;
  }
  end_failed(tracker, upload, send_failure_reason(outcome, upload), outcome.message);
  return 1;
}

// The children of this process, which is single-threaded, as the kernel lists them.
std::vector<pid_t> own_children() {
  std::ifstream list("/proc/self/task/" + std::to_string(getpid()) + "/children");
  std::vector<pid_t> children;
  for (pid_t pid; list >> pid;) children.push_back(pid);
  return children;
}

// Kills every process below this one and reaps it. This process is their subreaper, so what a
// killed process started comes here in its turn, until none is left.
void end_descendants() {
  for (;;) {
    for (pid_t child : own_children()) kill(child, SIGKILL);
    int status;
    if (waitpid(-1, &status, 0) < 0 && errno != EINTR) return;
  }
}

// The send's reports as the watcher reads them.
struct SendProgress {
  std::string pending;  // a report not yet whole

  // Takes in what was read; the number of seconds the deadline grows by.
  int take(const char* bytes, size_t size) {
    pending.append(bytes, size);
    int extension = 0;
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      if (line.compare(0, sizeof kReportAttachment - 1, kReportAttachment) != 0) continue;
      const std::string attachment = line.substr(sizeof kReportAttachment - 1);
      struct stat status;
      if (stat(attachment.c_str(), &status) == 0) {
        extension += static_cast<int>(status.st_size / kSlowestSendBytesPerSecond);
      }
    }
    return extension;
  }
};

enum class WatchEnd { kEnded, kDeadline, kCancelled };

// Waits for the send to end, reading its reports, until the deadline or the user's cancel of
// job, which the records' folder hears of when the mark is made.
WatchEnd watch_send(int reports, const std::string& job, int& deadline, SendProgress& progress) {
  using Clock = std::chrono::steady_clock;
  UniqueFd marks(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // Without a watch the mark is still looked for, a second at a time.
  if (marks) inotify_add_watch(marks.get(), kJobDir, IN_CREATE | IN_MOVED_TO);
  constexpr int kLookMs = 1000;
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (job_cancel_asked(job)) return WatchEnd::kCancelled;
    const auto left = start + std::chrono::seconds(deadline) - Clock::now();
    const long long left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (left_ms <= 0) return WatchEnd::kDeadline;
    pollfd ready[2] = {{reports, POLLIN, 0}, {marks.get(), POLLIN, 0}};
    const int wait_ms = marks ? static_cast<int>(left_ms) : static_cast<int>(std::min(left_ms, 1LL * kLookMs));
    if (poll(ready, marks ? 2 : 1, wait_ms) <= 0) continue;
    if (ready[1].revents != 0) {
      char events[4096];
      while (read(marks.get(), events, sizeof events) > 0) {
      }
    }
    if (ready[0].revents == 0) continue;
    char bytes[4096];
    ssize_t n = read(reports, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    // The send's end closes its only copy of the pipe.
    if (n <= 0) return WatchEnd::kEnded;
    deadline += progress.take(bytes, static_cast<size_t>(n));
  }
}

// The send could not be watched: the job ends here, with the errno's words.
int fail_to_watch(JobTracker& tracker, const Upload& upload, const std::string& error) {
  LOG_MAIN("fail to watch the background send: %s", error.c_str());
  end_failed(tracker, upload, system_reason("starting", error));
  return 1;
}

// Ends the job that the stopped or dead send left without an end, with the reason why gives
// for the stage it was in; what survived of the send is kept for a retry, and the user is
// told unless the user stopped it. false when the send had ended the record itself (or
// another worker has it since).
bool end_unfinished(JobTracker& tracker, const Upload& upload,
                    const std::function<JobReason(const std::string& stage)>& why, bool tell = true) {
  // The send's staging folder and any archive it had not finished.
  remove_orphans();
  JobRecord last;
  if (read_job_record(tracker.record().id, last) != 0 || last.ended() || last.resting() ||
      last.worker != getpid()) {
    return false;
  }
  tracker.record() = last;
  tracker.fail(why(last.stage));
  keep_survivor(tracker.record());
  if (tell) note_notification(tracker, false, "");
  {
    JobDirLock lock;
    fit_kept_archives(tracker.record());
    tracker.save();
  }
  if (tell) notify_form_result(false, json_string(upload.params, "obx_user"), "");
  return true;
}

// The user cancelled the job, in its queue or its send: nothing of it runs any more, its
// record says so, and what survived stays for a retry.
int end_cancelled(JobTracker& tracker, const Upload& upload) {
  LOG_MAIN("background send cancelled by the user");
  end_unfinished(tracker, upload, cancelled_reason, false);
  clear_job_cancel(tracker.record().id);
  return 1;
}

// While every send slot is taken, the record says how many queued jobs came before it.
void note_queue_position(JobTracker& tracker) {
  JobRecord& own = tracker.record();
  int before = 0;
  for (const JobRecord& other : list_job_records()) {
    if (other.stage == kStageQueued && other.id != own.id && other.seq < own.seq) ++before;
  }
  if (own.stage == kStageQueued && before == own.queued_before) return;
  own.stage = kStageQueued;
  own.queued_before = before;
  tracker.save();
}

// Runs the send in a child once a send slot is free and ends the job past its deadline, or
// when the send ends without ending it. The exit status of the program.
int supervise(Upload& upload, JobTracker& tracker) {
  // Held by this process and its send: a slot frees itself whichever way they end.
  const std::string id = tracker.record().id;
  UniqueFd slot = take_send_slot([&] {
    note_queue_position(tracker);
    return !job_cancel_asked(id);
  });
  if (!slot && errno == ECANCELED) return end_cancelled(tracker, upload);
  if (!slot) return fail_to_watch(tracker, upload, std::string("no send slot: ") + strerror(errno));
  // A cancel that came while the slot was taken: the send never starts.
  if (job_cancel_asked(id)) return end_cancelled(tracker, upload);
  int deadline = background_deadline();
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return fail_to_watch(tracker, upload, strerror(errno));
  UniqueFd reports(ends[0]);
  UniqueFd report_end(ends[1]);
  const pid_t watcher = getpid();
  pid_t send = fork();
  if (send == 0) {
    reports.reset();
    // The send ends with its watcher, whichever way the watcher ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != watcher) _exit(1);
    return run_send(upload, tracker, report_end.get());
  }
  report_end.reset();
  if (send < 0) return fail_to_watch(tracker, upload, strerror(errno));
  SendProgress progress;
  const WatchEnd end = watch_send(reports.get(), id, deadline, progress);
  if (end == WatchEnd::kEnded) {
    int status = 0;
    while (waitpid(send, &status, 0) < 0 && errno == EINTR) {
    }
    end_descendants();
    // A send that crashed or exited before its end: its record says so, and the user hears.
    const bool ended_itself = !end_unfinished(tracker, upload, [&](const std::string& stage) {
      LOG_MAIN("background send ended without an outcome: %s", wait_status_words(status).c_str());
      return unfinished_send_reason(status, stage);
    });
    return ended_itself && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  end_descendants();
  if (end == WatchEnd::kCancelled) return end_cancelled(tracker, upload);
  LOG_MAIN("background send stopped after %d s", deadline);
  end_unfinished(tracker, upload, [&](const std::string& stage) { return deadline_reason(deadline, stage); });
  return 1;
}

// Takes over the job's record, which the request's process wrote: this process (and its send)
// holds the job's lock from here to its end, and the record names it. A retry of the form
// alone no longer offers the attachment it leaves out. -1 when the record is not there.
int take_record(const UploadJob& job, JobTracker& tracker, UniqueFd& hold) {
  // A worker of the job's earlier try may still be on its way out: its hold goes with it.
  hold = hold_job(job.upload.job_id, JobHolder::kWorker, true);
  if (!hold) {
    LOG_MAIN("fail to hold job %s (%s)", job.upload.job_id.c_str(), strerror(errno));
    return -1;
  }
  JobDirLock lock;
  JobRecord& record = tracker.record();
  if (read_job_record(job.upload.job_id, record) != 0 || record.ended()) {
    LOG_MAIN("fail to read job record %s", job_record_path(job.upload.job_id).c_str());
    return -1;
  }
  record.worker = getpid();
  if (job.form_alone) {
    remove_kept_files(record);
    if (!record.archive.empty()) record.archive_removed = kArchiveLeftOut;
    record.without_logs_try = record.retries;
  }
  tracker.set_hold(hold.get());
  tracker.save();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s JOB-FILE\n", argv[0]);
    return 2;
  }
  UploadJob job;
  if (read_upload_job(argv[1], job) != 0) return 1;
  // The lines of the send are the module's, under the ident of the process that took the request.
  openlog(job.log_ident.c_str(), 0, LOG_USER);
  // The record exists before the job is taken, so the page that hears of the job finds it.
  JobTracker tracker;
  UniqueFd hold;
  if (take_record(job, tracker, hold) != 0 || take_upload_job(argv[1]) != 0) {
    closelog();
    return 1;
  }
  int status = supervise(job.upload, tracker);
  closelog();
  return status;
}
