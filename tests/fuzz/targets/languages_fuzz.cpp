// The host's language choices from outside: the Accept-Language header and the lang query
// parameter. A known range put first always wins and one put last never changes an earlier
// choice; a value written back into a query string reads back the same.
#include <cstring>
#include <string>

#include "appliance/host/values.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the headers and the query reach the host: up to the first NUL.
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = raw.substr(0, raw.find('\0'));

  const std::string chosen = language_from_accept(text.c_str());
  FUZZ_CHECK(chosen.empty() || chosen == "enu" || chosen == "ger" || chosen == "fre",
             "a language code that is none of ours");
  FUZZ_CHECK(language_from_accept(("de-AT;q=0.1, " + text).c_str()) == "ger",
             "a known first range did not win");
  FUZZ_CHECK(language_from_accept((text + ",fr").c_str()) == (chosen.empty() ? "fre" : chosen),
             "a range put last changed an earlier choice");

  std::string lang;
  if (query_value(text.c_str(), "lang", lang)) {
    FUZZ_CHECK(lang.size() <= kMaxQueryValue, "a query value past its limit");
    std::string again;
    FUZZ_CHECK(
        query_value(("x=1&lang=" + percent_encoded(lang)).c_str(), "lang", again) && again == lang,
        "a query value written back reads otherwise");
    if (is_path_component(lang)) {
      FUZZ_CHECK(lang != "." && lang != ".." && lang.find('/') == std::string::npos,
                 "a language code that leaves its folder");
    }
  }
  return 0;
}
