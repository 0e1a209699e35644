#include "logs/mask/secret_keys.h"

#include <cstring>

#include "logs/mask/byte_scan.h"

namespace masking {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

bool word_in(std::string_view word, const char* const* list, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const size_t n = strlen(list[i]);
    if (word.size() != n) continue;
    size_t k = 0;
    while (k < n && ascii_lower(word[k]) == list[i][k]) ++k;
    if (k == n) return true;
  }
  return false;
}

// Whether a word ends between key[i - 1] and key[i].
bool word_break(std::string_view key, size_t i) {
  const char a = key[i - 1];
  const char b = key[i];
  if ((is_lower(a) || is_digit(a)) && is_upper(b)) return true;
  if (is_upper(a) && is_upper(b) && i + 1 < key.size() && is_lower(key[i + 1])) return true;
  return is_digit(a) != is_digit(b);
}

}  // namespace

bool is_secret_key(std::string_view key) {
  if (key.empty() || key.size() > kKeyMax) return false;
  std::string_view last;
  size_t begin = 0;
  auto word_ends = [&](size_t end) {
    if (end > begin) last = key.substr(begin, end - begin);
    const bool secret = end > begin && word_in(last, kSecretWords, std::size(kSecretWords));
    begin = end;
    return secret;
  };
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '_' || c == '-' || c == '.') {
      if (word_ends(i)) return true;
      begin = i + 1;
    } else if (i > begin && word_break(key, i)) {
      if (word_ends(i)) return true;
    }
  }
  if (word_ends(key.size())) return true;
  return !last.empty() && word_in(last, kSecretEndWords, std::size(kSecretEndWords));
}

}  // namespace masking
