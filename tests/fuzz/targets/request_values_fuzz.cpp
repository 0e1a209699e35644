// The host's reading of a request value as JSON or text: the value written as JSON reads back
// as the same value, whatever it was read as.
#include <string>

#include "appliance/host/values.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json::Value value = json_or_text(text);
  if (value.isString() && value.asString() != text) {
    // Text that is a JSON string is read as that string, never changed otherwise.
    FUZZ_CHECK(!text.empty() && text.find('"') != std::string::npos, "a text read changed");
  }
  const std::string written = json_text(value);
  const Json::Value again = json_or_text(written);
  FUZZ_CHECK(again == value, "a value written as JSON reads back otherwise");
  FUZZ_CHECK(json_text(again) == written, "a value is written otherwise the second time");
  return 0;
}
