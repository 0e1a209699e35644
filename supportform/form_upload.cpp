// Form upload: token and account checks, the attachment, the send and its outcome.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>

#include "frame/api_table.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "logs/debug_archive.h"
#include "platform/payment.h"
#include "supportform/json_read.h"
#include "supportform/replies.h"
#include "supportform/token.h"
#include "supportform/transport/transport.h"
#include "supportform/upload.h"

namespace {

constexpr uint64_t kTokenGraceSeconds = 10;

// Every ending with an attachment but acceptance leaves it on disk, out of the way of the
// sweep of scratch files that gone processes left.
void keep_attachment(Upload& upload) {
  if (upload.logs_wanted && !upload.attachment.empty() && !upload.attachment_kept) {
    upload.attachment_kept = keep_debug_archive(upload.attachment) == 0;
  }
}

// The upload in the request's process: the checks, then the send and its answer, unless an
// attachment hands the rest to the worker program.
void run_upload(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  Upload upload;
  upload.data["attach"] = false;
  upload.params = request->GetParam("", Json::Value());
  if (!upload.params.isObject()) upload.params = Json::Value(Json::objectValue);

  if (load_token_constant(upload.constant) != 0) {
    response->SetError(kErrorRefused, Json::Value());
    return;
  }
  if (check_support_token(upload.params, request->GetSessionID(), upload.constant, response) != 0) {
    return;
  }
  if (json_has(upload.params, "my_vy_password") &&
      check_online_account(upload.params, response) != 0) {
    return;
  }
  if (prepare_attachment(upload, response) == UploadRoute::kEnded) return;
  deliver_outcome(upload, send_upload(upload), response);
}

}  // namespace

int check_support_token(const Json::Value& params, const std::string& session,
                        const std::string& constant, KIVO::APIResponse* response) {
  const uint64_t timestamp = json_uint64(params, "timestamp");
  const std::string path = token_file_path(compute_token(session, timestamp, constant));

  struct stat status;
  const bool found = lstat(path.c_str(), &status) == 0;
  const bool expired = found && timestamp + kTokenGraceSeconds <
                                    static_cast<uint64_t>(static_cast<int64_t>(status.st_mtime));
  // Deleting the file claims the token: of two requests with the same token only the one whose
  // delete removed the file may pass.
  const int removed = unlink(path.c_str());
  const int remove_error = errno;

  if (!found || (removed != 0 && remove_error == ENOENT)) {
    LOG_MAIN("support token not exist");
  } else if (expired) {
    LOG_MAIN("support token expire");
  } else if (removed != 0) {
    LOG_MAIN("fail to remove token file [%s]", path.c_str());
  } else {
    return 0;
  }
  response->SetError(kErrorRefused, Json::Value());
  return -1;
}

int check_online_account(const Json::Value& params, KIVO::APIResponse* response) {
  const Json::Value* user = json_member(params, "my_vy_username");
  const Json::Value* password = json_member(params, "my_vy_password");
  const Json::Value* lang = json_member(params, "lang");
  if (user == nullptr || !user->isString() || password == nullptr || !password->isString() ||
      lang == nullptr || !lang->isString()) {
    LOG_MAIN("online account check needs my_vy_username, my_vy_password and lang as text");
    response->SetError(kErrorAccountCall, Json::Value());
    return -1;
  }
  // Zeroed so that a call failing before it writes leaves an empty reply, not garbage.
  LIBMYVY_KIVO_RESPONSE reply = {};
  int result = KIVOPaymentHTTPSAuth(user->asCString(), password->asCString(), lang->asCString(),
                                    &reply);
  const char* reply_text = reply.reply != nullptr ? reply.reply : "";
  if (result < 0) {
    LOG_MAIN("%s", reply_text);
    response->SetError(kErrorAccountCall, Json::Value());
    return -1;
  }
  Json::Value answer;
  const ReplyOutcome good = read_account_reply(reply_text, answer);
  if (good == ReplyOutcome::kUnreadable) {
    response->SetError(kErrorRefused, Json::Value());
    return -1;
  }
  if (good == ReplyOutcome::kYes) return 0;
  response->SetError(kErrorAccountRejected, answer);
  return -1;
}

SendOutcome send_upload(Upload& upload, const SendProgress& progress) {
  refresh_form_token(upload);
  SendOutcome outcome;
  if (progress) {
    outcome.size_check.on_progress = [&](int attempt, long long sent, long long total) {
      progress("checking size", attempt, sent, total);
    };
    outcome.form.on_progress = [&](int attempt, long long sent, long long total) {
      progress("sending", attempt, sent, total);
    };
  }
  if (upload.with_attachment() &&
      check_upload_size(upload.params, upload.attachment, &outcome.size_check)) {
    outcome.message = kTextTooBig;
    outcome.too_big = true;
    return outcome;
  }
  outcome.sent = send_support_form(upload.params, upload.attachment, outcome.message, &outcome.form);
  return outcome;
}

void settle_attachment(Upload& upload, const SendOutcome& outcome) {
  if (outcome.sent != 0) {
    if (upload.with_attachment()) keep_attachment(upload);
    return;
  }
  // The archive lives in a folder of its own, which goes with it.
  if (upload.logs_wanted) remove_debug_archive(upload.attachment);
  if (!upload.temp_copy.empty()) remove(upload.temp_copy.c_str());
}

void deliver_outcome(Upload& upload, const SendOutcome& outcome, KIVO::APIResponse* response) {
  const std::string user = json_string(upload.params, "obx_user");
  settle_attachment(upload, outcome);
  if (outcome.sent == 0) {
    upload.data["msg"] = outcome.message;
    if (upload.with_attachment()) {
      notify_form_result(true, user, outcome.message);
    } else {
      response->SetSuccess(upload.data);
    }
    return;
  }
  if (upload.with_attachment()) {
    notify_form_result(false, user, outcome.message);
  } else {
    response->SetError(kErrorUploadNotSent, Json::Value());
  }
}

void refresh_form_token(Upload& upload) {
  // The account name always travels with the form, null when the page did not send it.
  if (!upload.params.isMember("my_vy_username")) upload.params["my_vy_username"] = Json::Value();
  const uint64_t now = static_cast<uint64_t>(time(nullptr));
  upload.params["timestamp"] = static_cast<Json::UInt64>(now);
  upload.params["token"] =
      compute_token(json_string(upload.params, "my_vy_username"), now, upload.constant);
}

void SupportFormUpload(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  try {
    run_upload(request, response);
  } catch (const std::exception& error) {
    LOG_MAIN("upload stopped: %s", error.what());
    if (!response->IsAnswered()) response->SetError(kErrorRefused, Json::Value());
  }
}
