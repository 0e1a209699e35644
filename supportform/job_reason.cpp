/*
 * Turns the ways a background send can go wrong into a JobReason: a code, the step it happened at,
 * an English sentence and JSON detail with the values behind it. A failed build is judged from the
 * archive manifest, a failed transfer from the reports of the size check and the form, and a dead
 * process from its wait status. The builders share one helper for code, step and words and then
 * add their own detail. Apart from looking up the collector limit and the attachment's size, they
 * work from their arguments and keep no state between calls.
 */
#include "supportform/job_reason.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

#include "logs/manifest.h"
#include "frame/settings.h"

namespace {

// Leaves detail at its default; a caller with values to report adds them to the returned object.
JobReason reason(const char* code, const std::string& step, const std::string& words) {
  JobReason made;
  made.code = code;
  made.step = step;
  made.words = words;
  return made;
}

// The server's code and message, when its reply had them, into detail.
void add_server_reply(const TransferReport& report, Json::Value& detail) {
  // The code goes in only when the reply carried one, so a missing code is not mistaken for a
  // server code of 0.
  if (report.has_code) detail["server_code"] = report.server_code;
  if (!report.server_message.empty()) detail["server_message"] = report.server_message;
}

// " (code N: message)", " (code N)", " (message)" or "".
std::string server_words(const TransferReport& report) {
  std::string words;
  if (report.has_code) words = "code " + std::to_string(report.server_code);
  // The colon is added only after a code: code 12 with "bad field" gives " (code 12: bad field)",
  // the message alone " (bad field)".
  if (!report.server_message.empty()) words += (words.empty() ? "" : ": ") + report.server_message;
  return words.empty() ? "" : " (" + words + ")";
}

// A form that failed at the proxy: it was not reached (no answer to CONNECT), refused the
// sign-in (407), or refused the connection (any other status).
JobReason proxy_reason(const TransferReport& form) {
  const std::string& proxy = form.proxy;
  JobReason made;
  if (form.proxy_status == 0) {
    made = reason("proxy_unreachable", "sending",
                  "The proxy " + proxy + " could not be reached: " + form.transport_error + ".");
    made.detail["transport_error"] = form.transport_error;
    made.detail["attempts"] = kTransferAttempts;
  } else if (form.proxy_status == 407) {
    made = reason("proxy_auth", "sending",
                  "The proxy " + proxy + " refused the sign-in (HTTP 407).");
  } else {
    made = reason("proxy_refused", "sending",
                  "The proxy " + proxy + " refused the connection (HTTP " +
                      std::to_string(form.proxy_status) + ").");
  }
  made.detail["proxy"] = proxy;
  // Status 0 means the proxy gave no answer, so there is no HTTP status to record.
  if (form.proxy_status != 0) {
    made.detail["http_status"] = static_cast<Json::Int64>(form.proxy_status);
  }
  return made;
}

}  // namespace

JobReason build_failure_reason(const ArchiveManifest& manifest, const std::string& stage) {
  const std::vector<ManifestCollector>& collectors = manifest.collectors();
  // Only the last collector in the manifest is looked at, and a non-zero status is what marks it
  // as the culprit. In any other stage, or when that status is 0, the answer is the general
  // archive_failed.
  if (stage == "collecting" && !collectors.empty() && collectors.back().status != 0) {
    const ManifestCollector& last = collectors.back();
    Json::Value failed(Json::objectValue);
    failed["name"] = last.name;
    failed["program"] = last.program;
    failed["exit_status"] = collector_outcome_json(last);
    failed["seconds"] = last.seconds;
    JobReason made;
    if (last.stopped) {
      // The limit is read from the settings now, not taken from the manifest, so the sentence
      // names the value in force when the reason is made.
      const int limit = read_seconds_setting(kSettingCollectorTimeout, kDefaultCollectorTimeout);
      made = reason("collector_timeout", stage,
                    "The log collector " + last.name + " ran past its limit of " +
                        std::to_string(limit) + " s and was stopped.");
      made.detail["limit_seconds"] = limit;
    } else {
      made = reason("collector_failed", stage,
                    "The log collector " + last.name + " failed (exit status " +
                        std::to_string(last.status) + ").");
    }
    made.detail["collectors"].append(failed);
    return made;
  }
  return reason("archive_failed", stage, "The debug archive could not be built (" + stage + ").");
}

// Expects an outcome that was not accepted. The order of the tests matters: each case relies on
// the earlier ones having been ruled out, and whatever is left at the end is reported as a
// refusal.
JobReason send_failure_reason(const SendOutcome& outcome, const Upload& upload) {
  if (outcome.too_big) {
    struct stat status;
    // If the attachment can no longer be examined, the size is reported as 0 and the reason is
    // still made.
    const long long bytes = stat(upload.attachment.c_str(), &status) == 0 ? status.st_size : 0;
    JobReason made = reason("too_big", "checking size",
                            "The support server does not take an attachment of " +
                                std::to_string(bytes) + " bytes.");
    made.detail["bytes"] = static_cast<Json::Int64>(bytes);
    // The form's report is not used here: the server's words come from the size check.
    add_server_reply(outcome.size_check, made.detail);
    return made;
  }
  const TransferReport& form = outcome.form;
  if (form.local_failure) {
    return reason("system", "sending", "The appliance could not prepare the form.");
  }
  // A proxy status of 200 means the tunnel was opened, so a transport error after it lies beyond
  // the proxy and falls through to vendor_down.
  if (!form.transport_error.empty() && !form.proxy.empty() && form.proxy_status != 200) {
    return proxy_reason(form);
  }
  if (!form.transport_error.empty()) {
    JobReason made = reason("vendor_down", "sending",
                            "The support server could not be reached: " + form.transport_error + ".");
    made.detail["transport_error"] = form.transport_error;
    made.detail["attempts"] = kTransferAttempts;
    return made;
  }
  // Anything outside 200 to 299 ends here, so a redirect such as 302 counts as a failure too.
  if (form.http_status < 200 || form.http_status >= 300) {
    JobReason made = reason("http_status", "sending",
                            "The support server answered HTTP " + std::to_string(form.http_status) +
                                server_words(form) + ".");
    made.detail["http_status"] = static_cast<Json::Int64>(form.http_status);
    add_server_reply(form, made.detail);
    return made;
  }
  if (!form.reply_parsed) {
    JobReason made = reason("bad_reply", "sending", "The support server's reply could not be read.");
    made.detail["http_status"] = static_cast<Json::Int64>(form.http_status);
    return made;
  }
  // What remains is a 2xx answer with a readable reply, so the refusal is in the reply itself and
  // its code and message are the useful part.
  JobReason made = reason("refused", "sending",
                          "The support server refused the request" + server_words(form) + ".");
  made.detail["http_status"] = static_cast<Json::Int64>(form.http_status);
  add_server_reply(form, made.detail);
  return made;
}

JobReason deadline_reason(int seconds, const std::string& stage) {
  JobReason made = reason("deadline", stage,
                          "The send was stopped after " + std::to_string(seconds) +
                              " s, its overall time limit.");
  made.detail["limit_seconds"] = seconds;
  return made;
}

JobReason cancelled_reason(const std::string& stage) {
  return reason(kReasonCancelled, stage, "The send was cancelled by the user.");
}

// With Linux's encoding, a raw status of 768 (3 * 256) reads as exit status 3, and 11 as signal
// 11. sigabbrev_np gives the name without "SIG" and null for a number it does not know; then the
// number stands alone.
std::string wait_status_words(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return "killed by signal " + std::to_string(WTERMSIG(status)) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// Even exit status 0 gives "crashed" here, because what counts is that the record was left without
// an end.
JobReason unfinished_send_reason(int status, const std::string& stage) {
  JobReason made = reason("crashed", stage,
                          "The send ended without an outcome (" + wait_status_words(status) + ").");
  if (WIFSIGNALED(status)) {
    made.detail["signal"] = WTERMSIG(status);
    const char* name = sigabbrev_np(WTERMSIG(status));
    if (name != nullptr) made.detail["signal_name"] = std::string("SIG") + name;
  } else {
    made.detail["exit_status"] = WEXITSTATUS(status);
  }
  return made;
}

JobReason system_reason(const std::string& step, const std::string& error) {
  JobReason made = reason("system", step, "A system error stopped the send: " + error + ".");
  made.detail["error"] = error;
  return made;
}
