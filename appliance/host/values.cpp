/*
 * Turns request text into values and builds the JSON texts sent back. Query strings are split and
 * percent-decoded into fields under fixed limits, while a single value goes through jsoncpp and
 * then a second scan of its numbers, falling back to plain text when either refuses it. The two
 * table readers take a stream line by line and skip lines they cannot use instead of failing. The
 * functions share no mutable state, so they need no order of calls.
 */
#include "appliance/host/values.h"

#include <civetweb.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar; an integer must also fit 64 bits, or it would come back rounded.
bool strict_number(const std::string& token) {
  size_t i = 0;
  size_t n = token.size();
  if (i < n && token[i] == '-') ++i;
  if (i == n || !is_digit(token[i])) return false;
  // A leading zero must stand alone: for "0123" the scan stops after the 0, and the check that the
  // whole token was used refuses it.
  if (token[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(token[i])) ++i;
  }
  bool integer = true;
  if (i < n && token[i] == '.') {
    integer = false;
    ++i;
    if (i == n || !is_digit(token[i])) return false;
    while (i < n && is_digit(token[i])) ++i;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    integer = false;
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    if (i == n || !is_digit(token[i])) return false;
    while (i < n && is_digit(token[i])) ++i;
  }
  if (i != n) return false;
  if (!integer) return true;
  // The conversions run only for their range check, which reports through errno, so it must be
  // cleared first. Negative integers must fit int64_t, others uint64_t: 18446744073709551615
  // passes, one more does not.
  errno = 0;
  if (token[0] == '-') {
    (void)strtoll(token.c_str(), nullptr, 10);
  } else {
    (void)strtoull(token.c_str(), nullptr, 10);
  }
  return errno != ERANGE;
}

// jsoncpp reads "0123" as 123 and "-" as 0; texts like these are not JSON and stay text, so a
// phone number keeps its leading zero.
bool numbers_are_strict(const std::string& text) {
  // Runs on text the reader has already accepted, so it only has to tell strings from the rest.
  // Digits inside strings are ignored.
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !is_digit(c)) continue;
    size_t end = i;
    while (end < text.size() && (is_digit(text[end]) || text[end] == '-' || text[end] == '+' ||
                                 text[end] == '.' || text[end] == 'e' || text[end] == 'E')) {
      ++end;
    }
    if (!strict_number(text.substr(i, end - i))) return false;
    // The loop's own increment then lands on the first character after the number.
    i = end - 1;
  }
  return true;
}

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Decodes one form-urlencoded piece ('+' is a blank).
std::string form_decode(const char* data, size_t size) {
  // Decoding never lengthens the text, so its size plus one for the terminator is enough room.
  std::string out(size + 1, '\0');
  int got = mg_url_decode(data, static_cast<int>(size), &out[0], static_cast<int>(out.size()), 1);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

}  // namespace

Json::Value json_or_text(const std::string& text) {
  Json::CharReaderBuilder builder;
  // Fills in the whole set of strict settings, so the two changes below must come after it.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;  // a lone number, boolean or string is a value too
  // The reader counts values, not containers: the innermost scalar is a level of its own.
  builder["stackLimit"] = static_cast<int>(kMaxJsonDepth) + 1;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  bool parsed = false;
  try {
    // Past the depth limit the reader throws instead of failing.
    parsed = !text.empty() && reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const std::exception&) {
    parsed = false;
  }
  // So "7" gives a number and "true" a boolean, while "007", "hello" and the empty text come back
  // as strings.
  if (parsed && numbers_are_strict(text)) return value;
  return Json::Value(text);
}

// The limit counts fields already in the list as well. On false, those appended before the refusal
// stay there. A null query counts as having no fields.
bool parse_query_string(const char* query, FieldList& fields) {
  if (query == nullptr) return true;
  const char* piece = query;
  while (*piece != '\0') {
    const char* end = strchr(piece, '&');
    if (end == nullptr) end = piece + strlen(piece);
    if (end != piece) {
      // The search stays within this piece, and the first '=' splits it: "a=b=c" gives "a" and
      // "b=c", and "flag" gives "flag" with an empty value.
      const char* equals = static_cast<const char*>(memchr(piece, '=', end - piece));
      const char* name_end = equals ? equals : end;
      const char* value = equals ? equals + 1 : end;
      if (fields.size() >= kMaxFields) return false;
      std::string decoded = form_decode(value, end - value);
      if (decoded.size() > kMaxFieldValue) return false;
      fields.emplace_back(form_decode(piece, name_end - piece), std::move(decoded));
    }
    piece = *end ? end + 1 : end;
  }
  return true;
}

bool query_value(const char* query, const char* name, std::string& value) {
  char buf[kMaxQueryValue + 1];
  if (query == nullptr || mg_get_var(query, strlen(query), name, buf, sizeof(buf)) < 0) {
    return false;
  }
  value = buf;
  return true;
}

// Ranges are tried in header order and their q weights are ignored: "pt-BR, fr-CH;q=0.8" skips pt
// and returns "fre".
std::string language_from_accept(const char* header) {
  static const struct {
    const char* tag;
    const char* code;
  } kLanguages[] = {{"en", "enu"}, {"de", "ger"}, {"fr", "fre"}};
  if (header == nullptr) return "";
  std::string ranges(header);
  size_t start = 0;
  while (start <= ranges.size()) {
    size_t comma = ranges.find(',', start);
    if (comma == std::string::npos) comma = ranges.size();
    std::string range = trim(ranges.substr(start, comma - start));
    std::string tag = range.substr(0, range.find_first_of("-;_ "));
    for (char& c : tag) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const auto& language : kLanguages) {
      if (tag == language.tag) return language.code;
    }
    start = comma + 1;
  }
  return "";
}

// A zero byte is refused too, because C file calls would end the name there.
bool is_path_component(const std::string& text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
         text.find('\0') == std::string::npos;
}

std::string json_text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

std::string success_reply(const Json::Value& data) {
  Json::Value reply(Json::objectValue);
  reply["success"] = true;
  // Only a JSON null is left out; false, 0, "" and empty containers are still sent.
  if (!data.isNull()) reply["data"] = data;
  return json_text(reply);
}

std::string error_reply(int code, const Json::Value& data) {
  Json::Value reply(Json::objectValue);
  reply["success"] = false;
  reply["error"]["code"] = code;
  if (!data.isNull()) reply["error"]["data"] = data;
  return json_text(reply);
}

// Entries before the first section header are dropped, a repeated key keeps its last value, and a
// section without entries does not appear.
Json::Value parse_text_table(std::istream& in) {
  Json::Value table(Json::objectValue);
  std::string section;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = trim(line.substr(1, line.size() - 2));
      continue;
    }
    size_t equals = line.find('=');
    if (section.empty() || equals == std::string::npos) continue;
    std::string key = trim(line.substr(0, equals));
    std::string value = trim(line.substr(equals + 1));
    // The quotes come off after trimming, so blanks inside them survive. The size check keeps a
    // lone quote from counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (!key.empty()) table[section][key] = value;
  }
  return table;
}

Json::Value notifications_of(std::istream& in, const std::string& user) {
  Json::Value list(Json::arrayValue);
  std::string line;
  while (std::getline(in, line)) {
    size_t first = line.find('\t');
    // The first tab must sit exactly at the user's length, so "ann" does not match a line of
    // "anna"; a line without tabs fails here as well.
    if (first != user.size() || line.compare(0, first, user) != 0) continue;
    size_t second = line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    Json::Value entry(Json::objectValue);
    entry["title"] = line.substr(first + 1, second - first - 1);
    // The tool keeps tabs out of the text, so a last field of digits is the time it added.
    std::string text = line.substr(second + 1);
    size_t last = text.rfind('\t');
    Json::Value time;
    // The length test allows at most 17 digits, which fit 64 bits, so stoll cannot throw. For
    // "Disk full", a tab and "1700000000", last is 9 and the size 20: the text is cut to 9
    // characters. Otherwise the text stays whole and time null.
    if (last != std::string::npos && last + 1 < text.size() && last + 19 > text.size() &&
        text.find_first_not_of("0123456789", last + 1) == std::string::npos) {
      time = Json::Value::Int64(std::stoll(text.substr(last + 1)));
      text.resize(last);
    }
    entry["text"] = text;
    entry["time"] = time;
    list.append(entry);
  }
  return list;
}
