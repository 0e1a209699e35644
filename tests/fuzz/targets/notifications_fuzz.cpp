// The host's reader of the notification lines: the notifications of a user, written back as
// lines of the notification tool's form, read back the same.
#include <sstream>
#include <string>

#include "appliance/host/values.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  // The user first (a line of its own), then the file.
  const std::string user = input.field('\n');
  std::istringstream file(input.rest());
  const Json::Value list = notifications_of(file, user);
  FUZZ_CHECK(list.isArray(), "the notifications are no list");

  std::string written;
  for (const Json::Value& entry : list) {
    FUZZ_CHECK(entry["title"].isString() && entry["text"].isString(),
               "a notification without texts");
    FUZZ_CHECK(entry["time"].isNull() || (entry["time"].isInt64() && entry["time"].asInt64() >= 0),
               "a notification's time is no count of seconds");
    written += user + "\t" + entry["title"].asString() + "\t" + entry["text"].asString();
    if (!entry["time"].isNull()) written += "\t" + std::to_string(entry["time"].asInt64());
    written += "\n";
  }
  if (user.find('\t') != std::string::npos) {
    FUZZ_CHECK(list.empty(), "notifications of a user name with a tab");
    return 0;
  }
  // Another user's lines in between are skipped.
  std::istringstream again(written + "other" + user + "\tt\tx\t1\n");
  FUZZ_CHECK(notifications_of(again, user) == list, "notifications written back read otherwise");
  return 0;
}
