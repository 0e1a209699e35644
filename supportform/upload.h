// Form upload: the steps of the handler, shared by the handler and its tests.
#pragma once

#include <json/json.h>

#include <string>

#include "platform/webapi.h"

// The notification tool and the texts of the upload's notifications.
constexpr char kNotifyTool[] = "/usr/kivo/bin/kivoobxnotify";
constexpr char kNotifyTitle[] = "support_center:title";
constexpr char kTextSuccess[] = "support_center:success_send_form";
constexpr char kTextSystemError[] = "support_center:error_system";
constexpr char kTextTooBig[] = "support_center:error_attach_too_big";
// Appended to the host's stored path to keep the user's file once the request is over.
constexpr char kTempCopySuffix[] = ".supp_temp";

// What one upload holds from step to step; the background process works on its own copy.
struct Upload {
  Json::Value params;                      // the parameter object, sent on as the form
  Json::Value data{Json::objectValue};     // the response data: attach and msg
  std::string constant;                    // the token constant, loaded once per request
  bool logs_wanted = false;
  bool file_attached = false;
  std::string attachment;                  // the file sent as the part "file"
  std::string temp_copy;                   // the user's file once moved aside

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

// Decides the attachment, moves the user's file aside and, with an attachment, splits the
// process: the request's process answers at once and ends; the background process builds the
// attachment and continues. Refusals answer 4702.
UploadRoute prepare_attachment(Upload& upload, KIVO::APIResponse* response);

// Sets timestamp to now and token to the token of (my_vy_username, now).
void refresh_form_token(Upload& upload);

// Shows the user the upload's outcome as a desktop notification.
void notify_form_result(bool success, const std::string& user, const std::string& message);
