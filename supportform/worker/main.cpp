// kivo-supportform-worker JOB-FILE: the background part of a Form upload with an attachment.
//
// The request's process writes the job and execs this program from its forked copy, so the
// send starts from a fresh image instead of a copy of the threaded host. The program takes the
// job, then watches over the send, which it forks while it is still single-threaded: past the
// job's deadline it stops the send and everything the send started, and ends the job itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frame/log.h"
#include "frame/raii.h"
#include "frame/settings.h"
#include "logs/debug_archive.h"
#include "logs/orphans.h"
#include "supportform/json_read.h"
#include "supportform/upload.h"
#include "supportform/upload_job.h"

namespace {

constexpr int kTransferAttempts = 6;
constexpr int kDeadlineMarginSeconds = 600;
// The attachment's send is allowed its size at this rate on top of the deadline.
constexpr long long kSlowestSendBytesPerSecond = 64 * 1024;

// What the send tells its watcher, one line each.
constexpr char kReportAttachment[] = "attachment ";
constexpr char kReportEnding[] = "ending";

// The deadline without the setting: the collectors' limit, six attempts at the transfer
// limits, and a margin.
int background_deadline() {
  const int transfer = read_seconds_setting(kSettingConnectTimeout, kDefaultConnectTimeout) +
                       read_seconds_setting(kSettingLowSpeedTime, kDefaultLowSpeedTime);
  const int fallback = read_seconds_setting(kSettingCollectorTimeout, kDefaultCollectorTimeout) +
                       kTransferAttempts * transfer + kDeadlineMarginSeconds;
  return read_seconds_setting(kSettingBackgroundDeadline, fallback);
}

void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  // A watcher that is gone has nothing to do with the report.
  if (write(fd, text.data(), text.size()) < 0) return;
}

// The send itself, in the watched child.
int run_send(Upload& upload, int report_fd) {
  const std::string user = json_string(upload.params, "obx_user");
  if (build_attachment(upload) != 0) {
    report(report_fd, kReportEnding);
    notify_form_result(false, user, "");
    return 1;
  }
  report(report_fd, kReportAttachment + upload.attachment);
  SendOutcome outcome = send_upload(upload);
  report(report_fd, kReportEnding);
  deliver_outcome(upload, outcome, nullptr);
  return outcome.sent == 0 ? 0 : 1;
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

// What the watcher has learnt of the send from its reports.
struct SendProgress {
  std::string attachment;
  bool ending = false;
  std::string pending;  // a report not yet whole

  // Takes in what was read; the number of seconds the deadline grows by.
  int take(const char* bytes, size_t size) {
    pending.append(bytes, size);
    int extension = 0;
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      if (line == kReportEnding) ending = true;
      if (line.compare(0, sizeof kReportAttachment - 1, kReportAttachment) != 0) continue;
      attachment = line.substr(sizeof kReportAttachment - 1);
      struct stat status;
      if (stat(attachment.c_str(), &status) == 0) {
        extension += static_cast<int>(status.st_size / kSlowestSendBytesPerSecond);
      }
    }
    return extension;
  }
};

// Waits for the send to end, reading its reports, until the deadline. true when it ended.
bool watch_send(int reports, int& deadline, SendProgress& progress) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    const auto left = start + std::chrono::seconds(deadline) - Clock::now();
    const long long left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (left_ms <= 0) return false;
    pollfd ready = {reports, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left_ms)) <= 0) continue;
    char bytes[4096];
    ssize_t n = read(reports, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    // The send's end closes its only copy of the pipe.
    if (n <= 0) return true;
    deadline += progress.take(bytes, static_cast<size_t>(n));
  }
}

// Runs the send in a child and ends the job past its deadline. The exit status of the program.
int supervise(Upload& upload) {
  int deadline = background_deadline();
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    LOG_MAIN("fail to watch the background send: %s", strerror(errno));
    notify_form_result(false, json_string(upload.params, "obx_user"), "");
    return 1;
  }
  UniqueFd reports(ends[0]);
  UniqueFd report_end(ends[1]);
  const pid_t watcher = getpid();
  pid_t send = fork();
  if (send == 0) {
    reports.reset();
    // The send ends with its watcher, whichever way the watcher ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != watcher) _exit(1);
    return run_send(upload, report_end.get());
  }
  report_end.reset();
  if (send < 0) {
    LOG_MAIN("fail to watch the background send: %s", strerror(errno));
    notify_form_result(false, json_string(upload.params, "obx_user"), "");
    return 1;
  }
  SendProgress progress;
  if (watch_send(reports.get(), deadline, progress)) {
    int status = 0;
    while (waitpid(send, &status, 0) < 0 && errno == EINTR) {
    }
    end_descendants();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  end_descendants();
  LOG_MAIN("background send stopped after %d s", deadline);
  if (!progress.ending && upload.logs_wanted && !progress.attachment.empty()) {
    keep_debug_archive(progress.attachment);
  }
  // The stopped send's staging folder and any archive it had not finished.
  remove_orphans();
  if (!progress.ending) notify_form_result(false, json_string(upload.params, "obx_user"), "");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s JOB-FILE\n", argv[0]);
    return 2;
  }
  UploadJob job;
  if (claim_upload_job(argv[1], job) != 0) return 1;
  // The lines of the send are the module's, under the ident of the process that took the request.
  openlog(job.log_ident.c_str(), 0, LOG_USER);
  int status = supervise(job.upload);
  closelog();
  return status;
}
