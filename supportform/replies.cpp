/*
 * Sorts reply texts into a ReplyOutcome: kUnreadable is for text parse_json rejects, while valid
 * JSON whose members are missing or of the wrong type falls to kNo, because the typed reads treat
 * such members as absent.
 */
#include "supportform/replies.h"

#include <strings.h>

#include "frame/api_table.h"
#include "supportform/json_read.h"

ReplyOutcome read_size_reply(const std::string& text) {
  Json::Value answer;
  if (!parse_json(text, answer)) return ReplyOutcome::kUnreadable;
  // kYes here means too big, so it takes an explicit boolean false: {} and {"success":0} both give
  // kNo.
  return json_bool_is(answer, "success", false) ? ReplyOutcome::kYes : ReplyOutcome::kNo;
}

ReplyOutcome read_form_reply(const std::string& text, std::string& message) {
  message.clear();
  Json::Value answer;
  if (!parse_json(text, answer)) return ReplyOutcome::kUnreadable;
  if (json_bool_is(answer, "success", true)) {
    message = json_string(answer, "message");
    return ReplyOutcome::kYes;
  }
  int code = 0;
  // Without an integer code, message stays empty from the clear above.
  if (json_int(answer, "code", code)) message = error_code_text(code);
  return ReplyOutcome::kNo;
}

ReplyOutcome read_account_reply(const std::string& text, Json::Value& answer) {
  if (!parse_json(text, answer)) return ReplyOutcome::kUnreadable;
  const Json::Value* outcome = json_member(answer, "result");
  const Json::Value* code = outcome != nullptr ? json_member(*outcome, "code") : nullptr;
  // Compared with its length: a JSON text may hold a NUL byte after "good".
  const std::string word = code != nullptr && code->isString() ? code->asString() : std::string();
  // "Good" passes; "goodbye" has 7 bytes and fails on size.
  if (word.size() == 4 && strncasecmp(word.c_str(), "good", 4) == 0) return ReplyOutcome::kYes;
  return ReplyOutcome::kNo;
}
