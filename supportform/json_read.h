// Typed reads of JSON members that never throw. jsoncpp throws on a typed read of the wrong
// type, so every read here checks the type first: a member of the wrong type reads as absent.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The member name of obj, or null when obj is not an object or lacks it.
const Json::Value* json_member(const Json::Value& obj, const char* name);
bool json_has(const Json::Value& obj, const char* name);

// The member's text when it is a string, else "".
std::string json_string(const Json::Value& obj, const char* name);
// The member as an unsigned 64-bit number when it holds one, else 0.
uint64_t json_uint64(const Json::Value& obj, const char* name);
// true when the member is a boolean equal to expected.
bool json_bool_is(const Json::Value& obj, const char* name, bool expected);
// true, with the value in out, when the member is an integer that fits an int.
bool json_int(const Json::Value& obj, const char* name, int& out);

// The deepest nesting of arrays and objects parse_json reads. The reader recurses once a
// level on the calling thread's stack; no reply of the servers nests anywhere near it.
constexpr size_t kMaxJsonDepth = 64;

// Parses text as one JSON value. false when it is not valid JSON or nests deeper than
// max_depth.
bool parse_json(const std::string& text, Json::Value& out, size_t max_depth = kMaxJsonDepth);
