// How a JSON value is written as text wherever the appliance sends one on: the module's form
// fields and the platform's form encoder must give the same text for the same value.
// Header-only, like frame/io.h, for both.
#pragma once

#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

// Compact JSON, with text beyond ASCII as UTF-8.
inline std::string compact_json(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

// The shortest decimal text that reads back as the same double.
inline std::string real_text(double value) {
  if (!std::isfinite(value)) return compact_json(Json::Value(value));
  char buf[64];
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(buf, sizeof(buf), "%.*g", precision, value);
    if (strtod(buf, nullptr) == value) break;
  }
  return buf;
}

// A form field's text: a string as it is, null as nothing, a number or a truth value as its
// JSON text, an array or an object as compact JSON.
inline std::string json_field_text(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return std::string();
    case Json::stringValue:
      return value.asString();
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    case Json::intValue:
      return std::to_string(value.asLargestInt());
    case Json::uintValue:
      return std::to_string(value.asLargestUInt());
    case Json::realValue:
      return real_text(value.asDouble());
    case Json::arrayValue:
    case Json::objectValue:
      break;
  }
  return compact_json(value);
}
