// The module's reading of the support server's replies (size check, form) and the account
// service's: whatever the text, each reads it the same way again once it is written back as
// JSON, so that what decides is the value, not its spelling.
#include <string>

#include "supportform/json_read.h"
#include "supportform/replies.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Readings {
  ReplyOutcome size;
  ReplyOutcome form;
  std::string form_message;
  ReplyOutcome account;
  Json::Value account_answer;
  bool operator==(const Readings& other) const {
    return size == other.size && form == other.form && form_message == other.form_message &&
           account == other.account && account_answer == other.account_answer;
  }
};

Readings read_all(const std::string& text) {
  Readings readings;
  readings.size = read_size_reply(text);
  readings.form = read_form_reply(text, readings.form_message);
  readings.account = read_account_reply(text, readings.account_answer);
  return readings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Readings first = read_all(text);
  Json::Value value;
  const bool parsed = parse_json(text, value);
  FUZZ_CHECK(parsed == (first.size != ReplyOutcome::kUnreadable), "the readers disagree on JSON");
  FUZZ_CHECK((first.size == ReplyOutcome::kUnreadable) == (first.form == ReplyOutcome::kUnreadable),
             "the size and form readers disagree on JSON");
  if (!parsed) return 0;
  FUZZ_CHECK(first.form == ReplyOutcome::kYes || first.form_message.empty() ||
                 json_member(value, "code") != nullptr,
             "a refused form's message without a code");
  Json::StreamWriterBuilder writer;
  // As the host writes a reply the module hands on: compact, bytes beyond ASCII as they are.
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  const Readings second = read_all(Json::writeString(writer, value));
  FUZZ_CHECK(second == first, "a reply written back as JSON reads otherwise");
  return 0;
}
