#include "logs/mask/patterns.h"

namespace masking {

std::vector<std::string> build_patterns() {
  // Every repetition that may run on without matching is bounded, so that no search looks
  // further ahead than a few dozen bytes past where its match ends: with a search at each
  // place a match may start, that keeps a line of near-matches linear.
  std::string words;
  for (const char* word : kSecretWords) words += (words.empty() ? "" : "|") + std::string(word);
  const std::string around = "[\\w.-]{0," + std::to_string(kKeyAround) + "}";
  const std::string key = around + "(?i:" + words + ")" + around;
  // No part of a match takes a line end, and "$" is where a line ends, so that several lines
  // are searched at once as if one by one: \s without \n, [^"] as [^"\n].
  const std::string blank = "[\\t\\f\\r ]";
  const std::string eol = "(?m:$)";
  return {
      // "key": "value" (with escapes, up to the closing quote or the line end), "key": 1234
      "\"" + key + "\"" + blank + "*:" + blank + "*(?:\"(?:[^\"\\\\\\n]|\\\\.)*(?:\"|\\\\?" + eol +
          ")|[^\\s,}\\]\"]+)",
      // key="value", key='value', key=value
      key + blank + "*=" + blank + "*(?:\"[^\"\\n]*(?:\"|" + eol + ")|'[^'\\n]*(?:'|" + eol +
          ")|[^\\s,;&\"']+|" + eol + ")",
      // key: value up to the line end; not "TokenStore::load", a name rather than a key.
      key + "[ \\t]*:[ \\t]*(?:[^:\\r\\n][^\\r\\n]*|" + eol + ")",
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
