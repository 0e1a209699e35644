// The host's reader of the UI text tables that ?lang= picks: a table written back as
// sections of key="value" lines reads back the same.
#include <sstream>
#include <string>

#include "appliance/host/values.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const Json::Value table = parse_text_table(in);
  FUZZ_CHECK(table.isObject(), "a table that is no object");
  std::string written;
  for (const std::string& section : table.getMemberNames()) {
    written += "[" + section + "]\n";
    for (const std::string& key : table[section].getMemberNames()) {
      written += key + "=\"" + table[section][key].asString() + "\"\n";
    }
  }
  std::istringstream again(written);
  FUZZ_CHECK(parse_text_table(again) == table, "a table written back reads otherwise");
  return 0;
}
