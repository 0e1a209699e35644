// The host's settings that name the module's methods.
#include <gtest/gtest.h>

#include <string>

#include "appliance/host/host.h"

namespace {

// Writes the pairs in list order, so one string comparison checks their number, their order and
// where each name was split: Api with m gives "[Api|m]".
std::string joined(const MethodNames& names) {
  std::string text;
  for (const MethodName& name : names) text += "[" + name.api + "|" + name.method + "]";
  return text;
}

// The API names hold dots themselves, so only the last one can separate the method:
// "KIVO.Core.SupportForm.Log.download" gives "KIVO.Core.SupportForm.Log" and "download". An empty
// part on either side of that dot, or an empty item between commas or at an end, fails the whole
// text.
TEST(MethodNames, ApiAndMethodSplitAtTheLastDot) {
  struct Case {
    const char* text;
    bool ok;
    const char* names;  // as joined() writes them; unchanged when not ok
  } kCases[] = {
      {kDefaultLongMethods, true,
       "[KIVO.Core.SupportForm.Log|download][KIVO.Core.SupportForm.Form|upload]"
       "[KIVO.Core.SupportForm.Job|download][KIVO.Core.SupportForm.Job|retry]"
       "[KIVO.Core.SupportForm.Job|retry_without_logs]"},
      {kDefaultPostOnlyMethods, true,
       "[KIVO.Core.SupportForm.Form|upload][KIVO.Core.SupportForm.Service|set]"
       "[KIVO.Core.SupportForm.Job|retry][KIVO.Core.SupportForm.Job|retry_without_logs]"
       "[KIVO.Core.SupportForm.Job|remove][KIVO.Core.SupportForm.Job|cancel]"
       "[KIVO.Core.SupportForm.Job|exclude][KIVO.Core.SupportForm.Job|send]"
       "[KIVO.Core.SupportForm.Job|discard][KIVO.Core.SupportForm.Mask|lookup]"},
      {"", true, ""},
      {"Api.m", true, "[Api|m]"},
      {"Api", false, "[Old|kept]"},
      {".m", false, "[Old|kept]"},
      {"Api.", false, "[Old|kept]"},
      {"Api.m,", false, "[Old|kept]"},
      {",Api.m", false, "[Old|kept]"},
      {"Api.m,,B.n", false, "[Old|kept]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // The earlier entry shows both outcomes: success replaces it, so "Api.m" leaves just
    // "[Api|m]", while failure keeps it, even when a good item came first as in "Api.m,,B.n".
    MethodNames names = {{"Old", "kept"}};
    EXPECT_EQ(parse_method_names(c.text, names), c.ok);
    EXPECT_EQ(joined(names), c.names);
  }
}

TEST(MethodNames, AMethodIsNamedOnlyWithItsOwnApi) {
  MethodNames names;
  ASSERT_TRUE(parse_method_names(kDefaultLongMethods, names));
  EXPECT_TRUE(names_method(names, "KIVO.Core.SupportForm.Log", "download"));
  EXPECT_TRUE(names_method(names, "KIVO.Core.SupportForm.Form", "upload"));
  // Both words occur in the list, but in different entries; a match needs them in the same one.
  EXPECT_FALSE(names_method(names, "KIVO.Core.SupportForm.Form", "download"));
  EXPECT_FALSE(names_method(names, "KIVO.Core.SupportForm.Log", "get"));
  EXPECT_FALSE(names_method(MethodNames(), "KIVO.Core.SupportForm.Log", "download"));
}

}  // namespace
