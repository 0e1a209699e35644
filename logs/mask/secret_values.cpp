// A secret's value, masked whole: a plain value to its end, a JSON object or array walked
// string by string, a private key block's body line by line, and the carrying of each into
// the next piece when a piece ends inside it.
#include <algorithm>
#include <cstring>

#include "logs/mask/byte_scan.h"
#include "logs/mask/masker.h"
#include "logs/mask/starts.h"

using namespace masking;

namespace {

// The longest walk through a secret's JSON object or array: one that has not closed by then
// ends, rather than take the rest of a log for its value.
constexpr size_t kJsonWalkMax = 256 * 1024;

}  // namespace

bool PrivateMasker::mask_secret(Form form, std::string_view piece, size_t start, size_t separator,
                                size_t& pos, MaskCarry& carry, std::string& out) {
  const size_t size = piece.size();
  size_t value_at = separator + 1;
  size_t value_end = value_at;
  size_t end = value_at;  // after the value and its closing quote
  MaskCarry::Kind goes_on = MaskCarry::kNone;
  bool nested = false;
  auto bare = [&](const char* stops) {
    value_end = end = value_at;
    while (end < size && !isspace(static_cast<unsigned char>(piece[end])) && strchr(stops, piece[end]) == nullptr) ++end;
    value_end = end;
    if (end == size) goes_on = MaskCarry::kToBlank;
  };
  auto quoted = [&](char quote, bool escapes) {
    size_t i = ++value_at;
    while (i < size && piece[i] != quote && piece[i] != '\n' && !(escapes && piece[i] == '\\' && i + 1 >= size)) {
      i += escapes && piece[i] == '\\' && piece[i + 1] != '\n' ? 2 : 1;
    }
    value_end = end = std::min(i, size);
    if (end < size && piece[end] == quote) {
      ++end;
    } else if (end == size || piece[end] == '\\') {
      goes_on = quote == '"' ? MaskCarry::kToDoubleQuote : MaskCarry::kToSingleQuote;
      value_end = end = size;
    }
  };
  switch (form) {
    case kLineSecret:
      // To the line end; the blanks after the colon stay.
      value_at = run_end(piece, value_at, [](char c) { return c == ' ' || c == '\t'; });
      value_end = end = run_end(piece, value_at, [](char c) { return !is_line_end(c); });
      if (end == size) goes_on = MaskCarry::kToLineEnd;
      break;
    case kAssignSecret: {
      // "key = value" takes the blanks after '=' as it took those before; "key= next=1" has
      // an empty value.
      if (separator > start && is_blank(piece[separator - 1])) value_at = run_end(piece, value_at, is_blank);
      const char first = value_at < size ? piece[value_at] : '\n';
      if (first == '"' || first == '\'') {
        quoted(first, false);
      } else {
        bare(",;&\"'");
      }
      break;
    }
    case kJsonSecret: {
      value_at = run_end(piece, value_at, is_blank);
      const char first = value_at < size ? piece[value_at] : '\n';
      if (first == '"') {
        quoted('"', true);
      } else if (first == '{' || first == '[') {
        nested = true;
      } else {
        bare(",}]\"");
        const std::string_view literal = piece.substr(value_at, value_end - value_at);
        if (literal == "true" || literal == "false" || literal == "null") value_end = value_at;
      }
      break;
    }
    default:
      return false;
  }
  append_plain(piece, start, value_at, out);
  if (nested) {
    carry.kind = MaskCarry::kJson;
    carry.json = JsonWalk();
    ++secrets_;
    pos = walk_json(piece, value_at, carry.json, out);
    if (carry.json.depth == 0) carry.kind = MaskCarry::kNone;
    return true;
  }
  // An empty value stays empty, a kept text stays; where a kept text goes on into the next
  // piece, the rest of the value becomes the mark there.
  const std::string_view value = piece.substr(value_at, value_end - value_at);
  const bool kept = value.empty() || is_kept(value);
  if (kept) {
    out.append(value);
  } else {
    out += kSecretMark;
    ++secrets_;
  }
  out.append(piece.data() + value_end, end - value_end);
  if (!value.empty()) {
    carry.kind = goes_on;
    carry.mark_owed = kept && goes_on != MaskCarry::kNone;
  }
  pos = end;
  return true;
}

size_t PrivateMasker::walk_json(std::string_view piece, size_t at, JsonWalk& walk, std::string& out) {
  size_t copied = at;  // out holds the piece's text up to here
  // What is no value of the walk (member names, the JSON's own bytes, words that are no JSON)
  // is masked as any text is, so that an address in it does not stay.
  auto flush = [&](size_t to) {
    append_plain(piece, copied, to, out);
    copied = to;
  };
  auto in_array = [&] { return walk.depth > 64 || (walk.arrays >> (walk.depth - 1) & 1) != 0; };
  size_t i = at;
  for (; i < piece.size() && (walk.depth > 0 || i == at); ++i, ++walk.walked) {
    const char c = piece[i];
    if (walk.walked > kJsonWalkMax) {
      walk.depth = 0;
      break;
    }
    if (walk.in_string) {
      if (walk.escaped) {
        walk.escaped = false;
      } else if (c == '\\') {
        walk.escaped = true;
      } else if (c == '"' || c == '\n') {
        walk.in_string = false;
        continue;
      }
      if (walk.masking) {
        if (!walk.marked) {
          flush(i);
          out += kSecretMark;
          walk.marked = true;
        }
        copied = i + 1;
      }
      continue;
    }
    // A word outside strings: a number when it starts with a digit or '-', else (true, false,
    // null, or no JSON at all) text.
    const bool word_byte = !isspace(static_cast<unsigned char>(c)) && strchr("{}[],:\"", c) == nullptr;
    if (walk.in_number || walk.in_word) {
      if (word_byte) {
        if (walk.in_number) copied = i + 1;
        continue;
      }
      walk.in_number = walk.in_word = false;
    }
    switch (c) {
      case '{':
      case '[':
        if (walk.depth < 64) {
          walk.arrays = c == '[' ? walk.arrays | uint64_t{1} << walk.depth : walk.arrays & ~(uint64_t{1} << walk.depth);
        }
        ++walk.depth;
        walk.expect_key = c == '{';
        break;
      case '}':
      case ']':
        if (walk.depth > 0) --walk.depth;
        walk.expect_key = false;
        if (walk.depth == 0) {
          flush(i + 1);
          walk.walked = 0;
          return i + 1;
        }
        break;
      case ',':
        walk.expect_key = !in_array();
        break;
      case ':':
        walk.expect_key = false;
        break;
      case '"':
        walk.in_string = true;
        walk.masking = in_array() || !walk.expect_key;
        walk.marked = false;
        walk.escaped = false;
        break;
      default:
        // A number becomes the mark, quoted so that the JSON stays valid.
        if (is_digit(c) || c == '-') {
          flush(i);
          out += '"';
          out += kSecretMark;
          out += '"';
          copied = i + 1;
          walk.in_number = true;
        } else if (word_byte) {
          walk.in_word = true;
        }
    }
  }
  flush(i);
  return i;
}

size_t PrivateMasker::pem_lines(std::string_view piece, size_t at, MaskCarry& carry, std::string& out) {
  while (at < piece.size()) {
    const size_t nl = line_end(piece, at);
    // The rest of a body line that the last piece ended in is part of the body too.
    if (!carry.pem_line_open &&
        !pem_inner_line(piece.substr(at, nl - at), carry.kind == MaskCarry::kPemBody)) {
      end_file(carry, out);
      return at;
    }
    // The block's body becomes one line: the mark, and the line end of its last line.
    if (carry.kind == MaskCarry::kPemBegun) {
      out += kSecretMark;
      carry.kind = MaskCarry::kPemBody;
    }
    carry.pem_line_open = nl == piece.size();
    at = carry.pem_line_open ? nl : nl + 1;
  }
  return at;
}

void PrivateMasker::end_file(MaskCarry& carry, std::string& out) {
  if (carry.kind == MaskCarry::kPemBody && !carry.pem_line_open) out += '\n';
  carry = MaskCarry();
}

size_t PrivateMasker::resume(std::string_view piece, size_t at, MaskCarry& carry, std::string& out) {
  size_t i = at;
  switch (carry.kind) {
    case MaskCarry::kNone:
      return at;
    case MaskCarry::kJson:
      i = walk_json(piece, at, carry.json, out);
      if (carry.json.depth == 0) carry.kind = MaskCarry::kNone;
      return i;
    case MaskCarry::kPemBegun:
    case MaskCarry::kPemBody:
      return pem_lines(piece, at, carry, out);
    case MaskCarry::kToLineEnd:
      i = run_end(piece, at, [](char c) { return !is_line_end(c); });
      break;
    case MaskCarry::kToBlank:
      i = run_end(piece, at, [](char c) {
        return !isspace(static_cast<unsigned char>(c)) && strchr(",;&\"'}]", c) == nullptr;
      });
      break;
    case MaskCarry::kToDoubleQuote:
      while (i < piece.size() && piece[i] != '"' && piece[i] != '\n') i += piece[i] == '\\' ? 2 : 1;
      i = std::min(i, piece.size());
      break;
    case MaskCarry::kToSingleQuote:
      i = run_end(piece, at, [](char c) { return c != '\'' && c != '\n'; });
      break;
  }
  if (carry.mark_owed && i > at) {
    out += kSecretMark;
    ++secrets_;
    carry.mark_owed = false;
  }
  if (i < piece.size()) {
    carry.kind = MaskCarry::kNone;
    carry.mark_owed = false;
  }
  return i;
}
