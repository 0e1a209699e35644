#include "logs/mask/secret_keys.h"

#include "logs/mask/byte_scan.h"

namespace masking {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_separator(char c) { return c == '_' || c == '-' || c == '.'; }

// Whether text equals word (lower case) in any letter case.
bool equals_folded(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  size_t k = 0;
  while (k < word.size() && ascii_lower(text[k]) == word[k]) ++k;
  return k == word.size();
}

template <size_t N>
bool is_one_of(std::string_view word, const std::string_view (&words)[N]) {
  for (std::string_view listed : words) {
    if (equals_folded(word, listed)) return true;
  }
  return false;
}

// Whether word ends in one of kJoinedSecretWords after other letters.
bool ends_in_joined_secret(std::string_view word) {
  for (std::string_view joined : kJoinedSecretWords) {
    if (word.size() > joined.size() && equals_folded(word.substr(word.size() - joined.size()), joined)) {
      return true;
    }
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

// Whether the last word of key that is not a number makes it a secret's.
bool last_word_is_secret(std::string_view key) {
  // The word: [begin, end).
  size_t end = key.size();
  for (;;) {
    while (end > 0 && is_separator(key[end - 1])) --end;
    if (end == 0) return false;
    size_t begin = end - 1;
    while (begin > 0 && !is_separator(key[begin - 1]) && !word_break(key, begin)) --begin;
    if (!is_digit(key[begin])) {
      const std::string_view word = key.substr(begin, end - begin);
      return is_one_of(word, kSecretWords) || ends_in_joined_secret(word);
    }
    end = begin;
  }
}

// Whether a part of key between separators begins with a word of kLeadingSecretWords.
bool part_leads_with_secret(std::string_view key) {
  for (size_t begin = 0; begin < key.size();) {
    if (is_separator(key[begin])) {
      ++begin;
      continue;
    }
    size_t end = begin + 1;
    while (end < key.size() && !is_separator(key[end]) && !word_break(key, end)) ++end;
    if (is_one_of(key.substr(begin, end - begin), kLeadingSecretWords)) return true;
    // On to the next part.
    while (end < key.size() && !is_separator(key[end])) ++end;
    begin = end;
  }
  return false;
}

}  // namespace

bool is_secret_key(std::string_view key) {
  if (key.empty() || key.size() > kKeyMax) return false;
  return last_word_is_secret(key) || part_leads_with_secret(key);
}

}  // namespace masking
