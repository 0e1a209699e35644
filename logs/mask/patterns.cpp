#include "logs/mask/patterns.h"

namespace masking {

std::vector<std::string> build_patterns() {
  // Every repetition that may run on without matching is bounded, so that no search looks
  // further ahead than a few dozen bytes past where its match ends: with a search at each
  // place a match may start, that keeps a line of near-matches linear.
  return {
      // Tried only where EmailStarts puts the start, at most kLocalMax before the '@'; the
      // domain runs on as far as its characters go, which no later start looks at again.
      "[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}",
      "[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}|[0-9A-Fa-f]{2}(?:-[0-9A-Fa-f]{2}){5}"
      "|[0-9A-Fa-f]{4}\\.[0-9A-Fa-f]{4}\\.[0-9A-Fa-f]{4}",
      // Candidates only: inet_pton decides. The form with an IPv4 tail comes first so that
      // its tail is not left behind. Eight groups, or fewer around one "::": times such as
      // 12:34:56 are not even candidates.
      "(?:[0-9A-Fa-f]{0,4}:){2,6}\\d{1,3}(?:\\.\\d{1,3}){3}"
      "|[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){7}"
      "|(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,6})?::(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,6})?",
      "\\d{1,3}(?:\\.\\d{1,3}){3}",
  };
}

re2::RE2::Options pattern_options() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);
  return options;
}

}  // namespace masking
