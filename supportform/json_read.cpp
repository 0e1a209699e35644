#include "supportform/json_read.h"

#include <cstring>
#include <exception>
#include <memory>


const Json::Value* json_member(const Json::Value& obj, const char* name) {
  if (!obj.isObject()) return nullptr;
  return obj.find(name, name + strlen(name));
}

bool json_has(const Json::Value& obj, const char* name) { return json_member(obj, name) != nullptr; }

std::string json_string(const Json::Value& obj, const char* name) {
  const Json::Value* member = json_member(obj, name);
  return member != nullptr && member->isString() ? member->asString() : std::string();
}

uint64_t json_uint64(const Json::Value& obj, const char* name) {
  const Json::Value* member = json_member(obj, name);
  // isUInt64 is false for strings, negative numbers and fractions, on which asUInt64 throws.
  return member != nullptr && member->isUInt64() ? member->asUInt64() : 0;
}

bool json_bool_is(const Json::Value& obj, const char* name, bool expected) {
  const Json::Value* member = json_member(obj, name);
  return member != nullptr && member->isBool() && member->asBool() == expected;
}

bool json_int(const Json::Value& obj, const char* name, int& out) {
  const Json::Value* member = json_member(obj, name);
  if (member == nullptr) return false;
  // An integral real such as 1.0 is not an integer code.
  bool integer = member->type() == Json::intValue || member->type() == Json::uintValue;
  if (!integer || !member->isInt()) return false;
  out = member->asInt();
  return true;
}

bool parse_json(const std::string& text, Json::Value& out, size_t max_depth) {
  Json::CharReaderBuilder builder;
  // The reader counts values, not containers: the innermost scalar is a level of its own.
  builder["stackLimit"] = static_cast<int>(max_depth) + 1;
  // Comments are read past but not kept: a value that kept one would write it out again, and a
  // reply handed on to the page would carry the server's comment, or be cut short by it.
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  try {
    // The reader throws instead of failing on input nested beyond its stack limit.
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
  } catch (const std::exception&) {
    return false;
  }
  out = std::move(parsed);
  return true;
}
