#include "logs/mask/patterns.h"

#include "logs/mask/byte_scan.h"

namespace masking {

Patterns build_patterns() {
  // Every repetition that may run on without matching is bounded, so that no search looks
  // further ahead than a few dozen bytes past where its match ends: with a search at each
  // place a match may start, that keeps a line of near-matches linear.
  Patterns patterns;
  // Tried only where EmailStarts puts the start, at most kLocalMax before the '@'; the domain
  // runs on as far as its characters go, which no later start looks at again.
  patterns.email = "[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}";
  // Candidates only: inet_pton decides. The form with an IPv4 tail comes first so that its
  // tail is not left behind. Eight groups, or fewer around one "::": times such as 12:34:56
  // are not even candidates.
  patterns.ipv6 =
      "(?:[0-9A-Fa-f]{0,4}:){2,6}\\d{1,3}(?:\\.\\d{1,3}){3}"
      "|[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){7}"
      "|(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,6})?::(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,6})?";
  return patterns;
}

size_t mac_end(std::string_view text, size_t at) {
  if (!is_hex(byte_at(text, at)) || !is_hex(byte_at(text, at + 1))) return kNone;
  // Two hex digits, then five times the separator and two more.
  const char separator = byte_at(text, at + 2);
  if (separator == ':' || separator == '-') {
    for (size_t group = at + 2; group < at + 17; group += 3) {
      if (byte_at(text, group) != separator || !is_hex(byte_at(text, group + 1)) ||
          !is_hex(byte_at(text, group + 2))) {
        return kNone;
      }
    }
    return at + 17;
  }
  // Three groups of four hex digits joined by dots.
  for (size_t i = at + 2; i < at + 14; ++i) {
    const bool dot = i == at + 4 || i == at + 9;
    if (dot ? byte_at(text, i) != '.' : !is_hex(byte_at(text, i))) return kNone;
  }
  return at + 14;
}

size_t ipv4_end(std::string_view text, size_t at) {
  // Up to three digits a group; the groups before the last must end at their dot, and the
  // last takes as many digits as it may.
  for (int group = 0;; ++group) {
    size_t digits = 0;
    while (digits < 3 && at + digits < text.size() && is_digit(text[at + digits])) ++digits;
    if (digits == 0) return kNone;
    at += digits;
    if (group == 3) return at;
    if (at >= text.size() || text[at] != '.') return kNone;
    ++at;
  }
}

re2::RE2::Options pattern_options() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);
  return options;
}

}  // namespace masking
