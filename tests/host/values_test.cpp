// The host's pure pieces: request values, query strings, language, the page's tables.
#include "appliance/host/values.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Text that is not strict JSON is kept whole as a string, never cut or rounded.
// 18446744073709551615 is the largest unsigned 64-bit integer and still a number; "5 x" must not
// become 5.
TEST(JsonOrText, StrictJsonIsTheValueElseText) {
  struct Case {
    const char* text;
    Json::ValueType type;
    const char* compact;  // the value as compact JSON
  } kCases[] = {
      {"123", Json::intValue, "123"},
      {"-5", Json::intValue, "-5"},
      {"1.5", Json::realValue, "1.5"},
      {"true", Json::booleanValue, "true"},
      {"null", Json::nullValue, "null"},
      {R"(["obx"])", Json::arrayValue, R"(["obx"])"},
      {R"("text")", Json::stringValue, R"("text")"},
      {R"({"a":[1,"0123"]})", Json::objectValue, R"({"a":[1,"0123"]})"},
      {"18446744073709551615", Json::uintValue, "18446744073709551615"},
      {"plain text", Json::stringValue, R"("plain text")"},
      {"", Json::stringValue, R"("")"},
      // Not JSON, though jsoncpp alone would read them as numbers: they keep every character.
      {"0123", Json::stringValue, R"("0123")"},
      {"-", Json::stringValue, R"("-")"},
      {"[01]", Json::stringValue, R"("[01]")"},
      {"1.", Json::stringValue, R"("1.")"},
      // Beyond 64 bits an integer would come back rounded.
      {"123456789012345678901234", Json::stringValue, R"("123456789012345678901234")"},
      {"5 x", Json::stringValue, R"("5 x")"},
      {"{'a':1}", Json::stringValue, R"("{'a':1}")"},
      {"1 // note", Json::stringValue, R"("1 // note")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Json::Value value = json_or_text(c.text);
    // The type is checked apart from the text, since signed and unsigned integers can print alike.
    EXPECT_EQ(value.type(), c.type);
    EXPECT_EQ(json_text(value), c.compact);
  }
}

// Arrays and objects nested depth deep, innermost holding 1.
std::string nested(size_t depth, bool objects) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(JsonOrText, NestingBeyondTheLimitIsText) {
  // 100000 levels would overflow any thread's stack if the reader were not stopped early.
  for (size_t depth : {kMaxJsonDepth - 1, kMaxJsonDepth, kMaxJsonDepth + 1, size_t{100000}}) {
    for (bool objects : {false, true}) {
      SCOPED_TRACE(std::to_string(depth) + (objects ? " objects" : " arrays"));
      const std::string text = nested(depth, objects);
      Json::Value value = json_or_text(text);
      // The limit itself is still allowed; one level more turns the whole text into a string.
      if (depth <= kMaxJsonDepth) {
        EXPECT_EQ(value.type(), objects ? Json::objectValue : Json::arrayValue);
        EXPECT_EQ(json_text(value), text);
      } else {
        // ASSERT, because asString throws on an array or object and would hide the real failure.
        ASSERT_EQ(value.type(), Json::stringValue);
        EXPECT_EQ(value.asString(), text);
      }
    }
  }
}

// Repeated names stay as separate fields in their order. "&&" gives nothing, but "=v" gives a
// field with an empty name. A null query is taken as one without fields.
TEST(ParseQueryString, DecodesFieldsInOrder) {
  FieldList fields;
  ASSERT_TRUE(parse_query_string("a=1&b=x+y%26z&&flag&=v&a=2", fields));
  FieldList expected = {{"a", "1"}, {"b", "x y&z"}, {"flag", ""}, {"", "v"}, {"a", "2"}};
  EXPECT_EQ(fields, expected);
  FieldList none;
  EXPECT_TRUE(parse_query_string(nullptr, none));
  EXPECT_TRUE(none.empty());
}

TEST(ParseQueryString, RefusesBeyondLimits) {
  std::string many;
  // One more than kMaxFields, because of the <=.
  for (size_t i = 0; i <= kMaxFields; ++i) many += "f" + std::to_string(i) + "=1&";
  FieldList fields;
  EXPECT_FALSE(parse_query_string(many.c_str(), fields));
  // The limit counts the value alone, without the "v=" in front.
  std::string longest = "v=" + std::string(kMaxFieldValue, 'x');
  // Drops whatever the refused call left in the list, so the next parse starts empty.
  fields.clear();
  EXPECT_TRUE(parse_query_string(longest.c_str(), fields));
  std::string too_long = longest + "x";
  fields.clear();
  EXPECT_FALSE(parse_query_string(too_long.c_str(), fields));
}

// Only the part before the dash decides, in any case: "FR-ca" gives "fre". Ranges with no known
// language are passed over, so "es-ES, de;q=0.5" gives "ger"; when none is left, or there is no
// header, the result is empty.
TEST(LanguageFromAccept, MapsPrimaryTags) {
  struct Case {
    const char* header;
    const char* code;
  } kCases[] = {
      {"en", "enu"},    {"de-DE,de;q=0.9,en;q=0.8", "ger"},
      {"FR-ca", "fre"}, {"es-ES, de;q=0.5", "ger"},  // the first range we know
      {"es, it", ""},   {"", ""},
      {"*", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(language_from_accept(c.header), c.code);
  }
  EXPECT_EQ(language_from_accept(nullptr), "");
}

// Just the exact names "." and ".." are refused, not every leading dot, so "..enu" passes. A slash
// anywhere makes it more than one component.
TEST(IsPathComponent, OnlyOneComponent) {
  struct Case {
    const char* text;
    bool ok;
  } kCases[] = {{"enu", true},  {"", false},     {".", false},   {"..", false},
                {"a/b", false}, {"/enu", false}, {"..enu", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_path_component(c.text), c.ok);
  }
}

// A null value leaves the data key out altogether. jsoncpp writes an object's keys sorted, which
// is why "data" comes before "success" whatever order they were set in.
TEST(Replies, EnvelopeLeavesOutNullData) {
  EXPECT_EQ(success_reply(Json::Value()), R"({"success":true})");
  Json::Value data(Json::objectValue);
  data["k"] = "v";
  EXPECT_EQ(success_reply(data), R"({"data":{"k":"v"},"success":true})");
  EXPECT_EQ(error_reply(102, Json::Value()), R"({"error":{"code":102},"success":false})");
  EXPECT_EQ(error_reply(4703, data), R"({"error":{"code":4703,"data":{"k":"v"}},"success":false})");
}

TEST(TextTable, SectionsOfQuotedValues) {
  std::istringstream in(
      "# comment\n"
      "orphan=\"no section\"\n"
      "[support_center]\n"
      "title=\"Support Center\"\n"
      "  error_system = \"System error: \"x\"\"  \r\n"
      "\n"
      "[common]\n"
      "ok=OK\n"
      "broken line\n");
  Json::Value table = parse_text_table(in);
  // Only the outermost quotes are taken off, after spaces and the carriage return around the
  // value, so the quotes around x stay and show up escaped here. A value without quotes is taken
  // as it is; an entry before the first section and a line without "=" are dropped.
  EXPECT_EQ(json_text(table),
            R"({"common":{"ok":"OK"},"support_center":{"error_system":"System error: \"x\"",)"
            R"("title":"Support Center"}})");
}

// The user must match the whole first field, so "admin2" is not "admin", and neither is a line
// that only mentions the name.
TEST(Notifications, OnlyTheUsersLinesInOrderWithTheirTime) {
  std::istringstream in(
      "admin\tsupport_center:sent\tfirst\t1766550000\n"
      "admin2\tsupport_center:sent\tother user\t1766550001\n"
      "bob\tsupport_center:failed\tnot admin's\t1766550002\n"
      // Lines written before the tool recorded the time.
      "admin\tsupport_center:failed\tsecond\twith tab\n"
      "admin\tsupport_center:sent\tcode 12\n"
      "admin\tsupport_center:sent\ttoo long a time\t12345678901234567890\n"
      "admin\tno text field\n");
  // The last field is the time only if it is a usable number after a tab of its own. "code 12" has
  // no such tab and "with tab" is no number, so both remain text with a null time, as does the
  // 20-digit number. A line with only two fields is dropped.
  Json::Value list = notifications_of(in, "admin");
  EXPECT_EQ(json_text(list),
            R"([{"text":"first","time":1766550000,"title":"support_center:sent"},)"
            R"({"text":"second\twith tab","time":null,"title":"support_center:failed"},)"
            R"({"text":"code 12","time":null,"title":"support_center:sent"},)"
            R"({"text":"too long a time\t12345678901234567890","time":null,"title":"support_center:sent"}])");
}

}  // namespace
