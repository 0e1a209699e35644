// Typed reads of request members and server replies: the wrong type reads as absent, never throws.
#include <gtest/gtest.h>

#include <string>

#include "platform/webapi.h"
#include "frame/json_text.h"
#include "supportform/json_read.h"
#include "tests/support/test_text.h"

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
      // Reals as their shortest round-trip text, and text inside a container as UTF-8.
      {"0.1", "0.1"},                    {"3.0", "3"},        {"1e300", "1e+300"},
      {"-2.5e-7", "-2.5e-07"},           {R"(["gr\u00fc\u00df"])", "[\"gr\u00fc\u00df\"]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    const Json::Value value = parse(c.json);
    EXPECT_EQ(json_field_text(value), c.text);
    // A form without attachment is written by the platform's encoder, one with an attachment
    // field by field from this text: the support server must get the same either way.
    Json::Value form(Json::objectValue);
    form["f"] = value;
    std::string encoded;
    ASSERT_TRUE(KIVO::WebAPIUtil::JsonObjTostrPair(form, encoded, false, false));
    EXPECT_EQ(encoded, "f=" + json_field_text(value));
  }
}

TEST(JsonRead, NestingBeyondTheLimitIsNotJson) {
  // 100000 levels would overflow the stack if the reader were not stopped early.
  for (size_t depth : {kMaxJsonDepth, kMaxJsonDepth + 1, size_t{100000}}) {
    for (bool objects : {false, true}) {
      SCOPED_TRACE(std::to_string(depth) + (objects ? " objects" : " arrays"));
      Json::Value out;
      EXPECT_EQ(parse_json(nested_json(depth, objects), out), depth <= kMaxJsonDepth);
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
