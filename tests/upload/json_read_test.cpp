// Typed reads of request members and server replies: the wrong type reads as absent, never throws.
#include <gtest/gtest.h>

#include <string>

#include "supportform/json_read.h"

namespace {

Json::Value parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(parse_json(text, value)) << text;
  return value;
}

TEST(JsonRead, MembersOfTheWrongTypeReadAsAbsent) {
  struct Case {
    const char* json;
    uint64_t timestamp;
    std::string text;  // member "s"
    bool success_true;
    bool has_code;
    int code;
  } kCases[] = {
      {R"({"timestamp":1700000000,"s":"x","success":true,"code":1})", 1700000000, "x", true, true, 1},
      {R"({"timestamp":18446744073709551615})", 18446744073709551615ULL, "", false, false, 0},
      // jsoncpp throws on asUInt64 of these, on asString of an object, on asInt of a huge number.
      {R"({"timestamp":"abc","s":{"a":1},"success":1,"code":"1"})", 0, "", false, false, 0},
      {R"({"timestamp":-5,"s":5,"success":"true","code":1.0})", 0, "", false, false, 0},
      {R"({"timestamp":1.5,"s":null,"code":99999999999})", 0, "", false, false, 0},
      {R"({"code":-1})", 0, "", false, true, -1},
      {R"([1,2,3])", 0, "", false, false, 0},  // not an object: no member at all
      {R"("text")", 0, "", false, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Json::Value v = parse(c.json);
    EXPECT_EQ(json_uint64(v, "timestamp"), c.timestamp);
    EXPECT_EQ(json_string(v, "s"), c.text);
    EXPECT_EQ(json_bool_is(v, "success", true), c.success_true);
    int code = 12345;
    EXPECT_EQ(json_int(v, "code", code), c.has_code);
    if (c.has_code) {
      EXPECT_EQ(code, c.code);
    }
  }
}

TEST(JsonRead, PresenceIsNotTheValue) {
  Json::Value v = parse(R"({"my_vy_password":"","n":null})");
  EXPECT_TRUE(json_has(v, "my_vy_password"));
  EXPECT_TRUE(json_has(v, "n"));
  EXPECT_FALSE(json_has(v, "absent"));
  EXPECT_FALSE(json_has(Json::Value("x"), "x"));
  EXPECT_TRUE(json_bool_is(parse(R"({"success":false})"), "success", false));
  EXPECT_FALSE(json_bool_is(parse(R"({})"), "success", false));
}

TEST(JsonRead, FieldTextOfEachType) {
  struct Case {
    const char* json;
    std::string text;
  } kCases[] = {
      {R"("plain text")", "plain text"}, {"null", ""},        {"true", "true"},
      {"false", "false"},                {"-42", "-42"},      {"18446744073709551615", "18446744073709551615"},
      {R"(["obx",1])", R"(["obx",1])"},  {R"({"a":1})", R"({"a":1})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_field_text(parse(c.json)), c.text);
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

TEST(JsonRead, NestingBeyondTheLimitIsNotJson) {
  // 100000 levels would overflow the stack if the reader were not stopped early.
  for (size_t depth : {kMaxJsonDepth, kMaxJsonDepth + 1, size_t{100000}}) {
    for (bool objects : {false, true}) {
      SCOPED_TRACE(std::to_string(depth) + (objects ? " objects" : " arrays"));
      Json::Value out;
      EXPECT_EQ(parse_json(nested(depth, objects), out), depth <= kMaxJsonDepth);
    }
  }
}

TEST(JsonRead, InvalidTextIsRefusedWithoutThrowing) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  for (const std::string& text : {std::string(), std::string("good "), std::string("{\"a\":"), deep}) {
    SCOPED_TRACE(text.substr(0, 20));
    Json::Value out("unchanged");
    EXPECT_FALSE(parse_json(text, out));
    EXPECT_EQ(out, Json::Value("unchanged"));
  }
}

}  // namespace
