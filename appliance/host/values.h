// Pure pieces of the host: request values, language choice, reply texts and the page's tables.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <istream>
#include <string>
#include <utility>
#include <vector>

// One name and its decoded value, in the order the request carried them.
using FieldList = std::vector<std::pair<std::string, std::string>>;

// What the host holds in memory of one request's fields; a request beyond it is refused.
constexpr size_t kMaxFields = 64;
constexpr size_t kMaxFieldValue = 256 * 1024;

// The deepest nesting of arrays and objects the host reads in a request value. The readers
// recurse once a level, on a worker thread's stack; this interface never needs more.
constexpr size_t kMaxJsonDepth = 64;

// A request value as the handler sees it: the JSON value when the whole text is strict JSON
// (numbers as JSON writes them, integers within 64 bits, nested at most kMaxJsonDepth deep),
// else the text as a JSON string.
Json::Value json_or_text(const std::string& text);

// Appends the fields of a query string (form-urlencoded) to fields. False when the limits
// above are passed.
bool parse_query_string(const char* query, FieldList& fields);

// The value of the query string's parameter name, decoded; false when it is absent or longer
// than kMaxQueryValue bytes.
constexpr size_t kMaxQueryValue = 255;
bool query_value(const char* query, const char* name, std::string& value);

// The language code that an Accept-Language header asks for, by the primary tag of the first
// range we know; "" when none.
std::string language_from_accept(const char* header);

// True for a non-empty name that is one path component.
bool is_path_component(const std::string& text);

// Compact JSON text of value.
std::string json_text(const Json::Value& value);

// The host's reply texts: {"success":true,"data":DATA} and
// {"success":false,"error":{"code":C,"data":DATA}}, data left out when null.
std::string success_reply(const Json::Value& data);
std::string error_reply(int code, const Json::Value& data);

// A UI text table, sections of key="value" lines, as {section:{key:value}}.
Json::Value parse_text_table(std::istream& in);

// The notifications of user, from lines of user, title key, text and the time in Unix seconds
// separated by tabs, as [{"title":KEY,"text":TEXT,"time":SECONDS}] in file order; time is null
// on a line without one.
Json::Value notifications_of(std::istream& in, const std::string& user);
