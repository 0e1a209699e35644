// Form upload: the steps of the handler, shared by the handler and its tests.
#pragma once

#include <json/json.h>

#include <functional>
#include <string>

#include "platform/webapi.h"
#include "supportform/transport/transport.h"

// The notification tool and the texts of the upload's notifications.
constexpr char kNotifyTool[] = "/usr/kivo/bin/kivoobxnotify";
constexpr char kNotifyTitle[] = "support_center:title";
constexpr char kTextSuccess[] = "support_center:success_send_form";
constexpr char kTextSystemError[] = "support_center:error_system";
constexpr char kTextTooBig[] = "support_center:error_attach_too_big";
// Appended to the host's stored path to keep the user's file once the request is over.
constexpr char kTempCopySuffix[] = ".supp_temp";

// What one upload holds from step to step; the background send works on its own copy.
struct Upload {
  Json::Value params;                      // the parameter object, sent on as the form
  Json::Value data{Json::objectValue};     // the response data: attach and msg
  std::string constant;                    // the token constant, loaded once per request
  bool logs_wanted = false;
  bool file_attached = false;
  std::string attachment;                  // the file sent as the part "file"
  std::string temp_copy;                   // the user's file once moved aside
  std::string job_id;                      // the record of a background send
  bool attachment_kept = false;            // a retry's attachment: kept already, never rebuilt

  bool with_attachment() const { return logs_wanted || file_attached; }
};

// Spends the token of (session, timestamp): refuses, with error 4702 in response, a token
// whose file is missing, is dated more than 10 seconds after the timestamp, or was claimed by
// another request first. 0: accepted.
int check_support_token(const Json::Value& params, const std::string& session,
                        const std::string& constant, KIVO::APIResponse* response);

// Has the account service accept my_vy_username/my_vy_password. 0, or -1 with error 4701,
// 4702 or 4703 in response.
int check_online_account(const Json::Value& params, KIVO::APIResponse* response);

// The resolved path of candidate when it names a regular file inside dir (both resolved:
// links, "." and ".."); else -1.
int resolve_upload_file(const std::string& candidate, const std::string& dir, std::string& resolved);

enum class UploadRoute {
  kEnded,     // the upload is over in this process
  kContinue,  // this process sends the form
};

// Decides the attachment and moves the user's file aside. With an attachment the worker
// program takes the upload over in a background process and the request is answered at once
// (kEnded); without one this process goes on. Refusals answer 4702.
UploadRoute prepare_attachment(Upload& upload, KIVO::APIResponse* response);

class ArchiveManifest;

// The background send's first step: the debug archive when logs are wanted, else the user's
// file itself, as the attachment, with the form's filename. -1 when the archive cannot be built
// (logged). manifest (may be null) notes the build's steps and collectors.
int build_attachment(Upload& upload, ArchiveManifest* manifest = nullptr);

// What the support server made of an upload: sent 0 when it accepted the form, else -1; the
// message the outcome shows; and what each transfer learnt, for the job record.
struct SendOutcome {
  int sent = -1;
  std::string message;
  bool too_big = false;
  TransferReport size_check;
  TransferReport form;
};

// Hears a transfer's progress: its stage ("checking size", "sending"), attempt and bytes.
using SendProgress = std::function<void(const char* stage, int attempt, long long sent, long long total)>;

// The token, the size check (with an attachment) and the form.
SendOutcome send_upload(Upload& upload, const SendProgress& progress = SendProgress());

// Delivers the outcome: without attachment as the answer in response, with one as a
// notification (response unused, may be null); the attachment files are removed only when the
// server accepted the form, and a debug archive is kept otherwise.
void deliver_outcome(Upload& upload, const SendOutcome& outcome, KIVO::APIResponse* response);

// The attachment's part of deliver_outcome: removed after acceptance, else a debug archive is
// kept (upload.attachment then names it where it is kept).
void settle_attachment(Upload& upload, const SendOutcome& outcome);

// Sets timestamp to now and token to the token of (my_vy_username, now).
void refresh_form_token(Upload& upload);

// The text of the outcome's notification: the server's message, else the text key of success
// or of a system error.
std::string notification_text(bool success, const std::string& message);
// Shows the user the upload's outcome as a desktop notification.
void notify_form_result(bool success, const std::string& user, const std::string& message);
