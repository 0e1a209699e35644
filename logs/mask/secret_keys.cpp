#include "logs/mask/secret_keys.h"

#include "logs/mask/byte_scan.h"

namespace masking {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Whether word, in any letter case, is a secret word.
bool is_secret_word(std::string_view word) {
  for (std::string_view secret : kSecretWords) {
    if (word.size() != secret.size()) continue;
    size_t k = 0;
    while (k < secret.size() && ascii_lower(word[k]) == secret[k]) ++k;
    if (k == secret.size()) return true;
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
  // The last word that is not a number: [begin, end).
  size_t end = key.size();
  for (;;) {
    while (end > 0 && (key[end - 1] == '_' || key[end - 1] == '-' || key[end - 1] == '.')) --end;
    if (end == 0) return false;
    size_t begin = end - 1;
    while (begin > 0 && key[begin - 1] != '_' && key[begin - 1] != '-' && key[begin - 1] != '.' &&
           !word_break(key, begin)) {
      --begin;
    }
    if (!is_digit(key[begin])) return is_secret_word(key.substr(begin, end - begin));
    end = begin;
  }
}

}  // namespace masking
