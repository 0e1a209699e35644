// The start finders of the masking: plain byte scans that find the places where a value may
// start, for RE2 to decide there, anchored, whether one does and how far it reaches. Each
// walks one piece of text forwards: peek(pos) gives the first place at or after pos, pass()
// gives up the place peek gave. Defined here in full so that the masking loop inlines them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "logs/mask/byte_scan.h"
#include "logs/mask/patterns.h"

namespace masking {

// The secret words by the first byte of their spellings.
struct SecretWordsByFirst {
  std::vector<std::string_view> of[256];
  SecretWordsByFirst() {
    for (const char* word : kSecretWords) {
      for (char first : folded_first_bytes(word[0])) of[static_cast<unsigned char>(first)].push_back(word);
    }
  }
};

// The length of the secret word at text[at], or 0.
inline size_t secret_word_at(std::string_view text, size_t at) {
  static const SecretWordsByFirst words;
  for (std::string_view word : words.of[static_cast<unsigned char>(text[at])]) {
    if (size_t n = folded_length_at(text, at, word)) return n;
  }
  return 0;
}

// The places where an e-mail address may start: before each '@', as far back as a local part
// reaches. Where the pattern fails for one, it fails for every later start before that '@'.
class EmailStarts {
 public:
  explicit EmailStarts(std::string_view text) : text_(text) {}

  // The first place at or after pos, or kNone.
  size_t peek(size_t pos) {
    for (;;) {
      if (at_ == kNone || at_ < pos) {
        at_ = find_byte(text_, std::max(pos, after_), '@');
        if (at_ >= text_.size()) {
          at_ = kNone;
          after_ = text_.size();
          return kNone;
        }
        start_ = kNone;
      }
      if (start_ == kNone || start_ < pos) {
        const size_t lowest = std::max(pos, at_ >= kLocalMax ? at_ - kLocalMax : 0);
        start_ = at_;
        while (start_ > lowest && is_local_char(text_[start_ - 1])) --start_;
      }
      if (start_ < at_ && at_ + 1 < text_.size() &&
          (is_ascii_alnum(text_[at_ + 1]) || text_[at_ + 1] == '-')) {
        return start_;
      }
      pass();
    }
  }
  void pass() {
    after_ = at_ + 1;
    at_ = kNone;
  }

 private:
  std::string_view text_;
  size_t after_ = 0;    // where the next '@' is looked for
  size_t at_ = kNone;   // the '@' looked at
  size_t start_ = kNone;
};

// The places where a secret's key may start: before each '=' and ':' that follows a key with a
// secret word in it, as far back as the key reaches. Where the pattern fails for one, it fails
// for every later start of the same key: what decides is after the separator.
class SecretStarts {
 public:
  explicit SecretStarts(std::string_view text) : text_(text) {}

  // The first place at or after pos, or kNone.
  size_t peek(size_t pos) {
    for (;;) {
      if (separator_ == kNone || separator_ < pos) {
        if (!next_separator(std::max(pos, after_))) return kNone;
        looked_ = false;
      }
      if (!looked_ || (start_ != kNone && start_ < pos)) {
        start_ = key_start(pos);
        looked_ = true;
      }
      if (start_ != kNone) return start_;
      pass();
    }
  }
  // Which pattern the key's start is for.
  Form form() const {
    if (json_) return kJsonSecret;
    return text_[separator_] == '=' ? kAssignSecret : kLineSecret;
  }
  void pass() {
    after_ = separator_ + 1;
    separator_ = kNone;
  }

 private:
  bool next_separator(size_t from) {
    auto next = [&](char c, size_t& cached) {
      if (cached == kNone || cached < from) cached = find_byte(text_, from, c);
      return cached;
    };
    separator_ = std::min(next('=', equals_), next(':', colon_));
    if (separator_ < text_.size()) return true;
    separator_ = kNone;
    after_ = text_.size();
    return false;
  }

  // Where the key before separator_ starts at the earliest (not before pos), or kNone.
  size_t key_start(size_t pos) {
    size_t end = separator_;
    while (end > pos && is_blank(text_[end - 1])) --end;
    json_ = text_[separator_] == ':' && end > pos && text_[end - 1] == '"';
    if (json_) --end;
    // A JSON key's opening quote must be at or after pos.
    const size_t lowest = json_ ? pos + 1 : pos;
    const size_t reach = 2 * kKeyAround + kSecretWordMaxBytes;
    size_t run = end;
    while (run > lowest && end - run < reach &&
           (is_key_char(text_[run - 1]) || static_cast<unsigned char>(text_[run - 1]) >= 0x80)) {
      --run;
    }
    // The first secret word with no more than the pattern allows after it; the key starts as
    // far before it as allowed. Later words give no earlier start.
    size_t tail_from = end;  // [tail_from, end) are key characters
    while (tail_from > run && is_key_char(text_[tail_from - 1])) --tail_from;
    for (size_t word = run; word < end; ++word) {
      const size_t length = secret_word_at(text_, word);
      if (length == 0 || word + length > end) continue;
      const size_t after = word + length;
      if (after < tail_from || end - after > kKeyAround) continue;
      size_t start = word;
      while (start > lowest && word - start < kKeyAround && is_key_char(text_[start - 1])) --start;
      if (!json_) return start;
      if (start > 0 && start - 1 >= pos && text_[start - 1] == '"') return start - 1;
    }
    return kNone;
  }

  std::string_view text_;
  size_t after_ = 0;  // where the next separator is looked for
  size_t equals_ = kNone;
  size_t colon_ = kNone;
  size_t separator_ = kNone;
  bool looked_ = false;
  bool json_ = false;
  size_t start_ = kNone;
};

// The places where a MAC, IPv6 or IPv4 address may start: before each ':', '-' and '.', as far
// back as the hex digits of the group before it reach, and at a ':' after none. Cheap looks at
// what follows leave out most (times, version numbers, words).
class AddressStarts {
 public:
  explicit AddressStarts(std::string_view text) : text_(text) {}

  // The first place at or after pos, or kNone; forms() tells for which patterns.
  size_t peek(size_t pos) {
    // A match that ended among the digits before the separator leaves fewer of them.
    if (separator_ != kNone && pos > digits_from_ && pos <= separator_) {
      add_starts(pos);
    }
    for (;;) {
      while (next_ < count_ && starts_[next_].at < pos) ++next_;
      if (next_ < count_) return starts_[next_].at;
      if (!next_separator(std::max(pos, scan_))) return kNone;
      add_starts(pos);
    }
  }
  unsigned forms() const { return starts_[next_].forms; }
  void pass() { ++next_; }

 private:
  struct Start {
    size_t at;
    unsigned forms;  // bits 1 << Form
  };

  char at(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  bool next_separator(size_t from) {
    const size_t i = find_byte_of(text_, from, ":-.");
    if (i >= text_.size()) {
      scan_ = text_.size();
      separator_ = kNone;
      count_ = next_ = 0;
      return false;
    }
    separator_ = i;
    scan_ = i + 1;
    return true;
  }

  // The starts before separator_, with the hex digits before it counted from lowest on.
  void add_starts(size_t lowest) {
    count_ = next_ = 0;
    digits_from_ = lowest;
    const size_t end = separator_;
    size_t hex = 0;  // hex digits just before the separator (up to 4 are counted)
    while (hex < 4 && end - hex > lowest && is_hex(text_[end - hex - 1])) ++hex;
    switch (text_[end]) {
      case ':':
        if (ipv6_plausible(end - hex)) add(end - hex, kIpv6);
        if (hex >= 2 && mac_plausible(end - 2, ':')) add(end - 2, kMac);
        break;
      case '-':
        if (hex >= 2 && mac_plausible(end - 2, '-')) add(end - 2, kMac);
        break;
      case '.': {
        if (hex == 4 && at(end + 5) == '.' && text_.size() >= end + 10) {
          add(end - 4, kMac);
        }
        size_t digits = 0;
        while (digits < hex && digits < 3 && is_digit(text_[end - digits - 1])) ++digits;
        if (digits > 0 && ipv4_plausible(end - digits)) add(end - digits, kIpv4);
        break;
      }
    }
  }

  // Adds a start, keeping them in order (at most two for a separator).
  void add(size_t start, Form form) {
    for (size_t k = 0; k < count_; ++k) {
      if (starts_[k].at == start) {
        starts_[k].forms |= 1u << form;
        return;
      }
    }
    starts_[count_++] = {start, 1u << form};
    if (count_ == 2 && starts_[0].at > starts_[1].at) std::swap(starts_[0], starts_[1]);
  }

  // Each IPv6 form has "::", eight groups, or at least two colons before an IPv4 tail.
  bool ipv6_plausible(size_t start) const {
    size_t colons = 0;
    bool double_colon = false;
    size_t i = start;
    for (; i < text_.size() && i - start < 72 && (is_hex(text_[i]) || text_[i] == ':'); ++i) {
      if (text_[i] == ':') {
        ++colons;
        double_colon |= i > start && text_[i - 1] == ':';
      }
    }
    return double_colon || colons >= 7 || (colons >= 2 && at(i) == '.');
  }
  // Six groups of two, each separator the same.
  bool mac_plausible(size_t start, char separator) const {
    for (size_t k = 2; k <= 14; k += 3) {
      if (at(start + k) != separator) return false;
    }
    return text_.size() >= start + 17;
  }
  // Four groups need three dots.
  bool ipv4_plausible(size_t start) const {
    size_t dots = 0;
    for (size_t i = start; i < text_.size() && i - start < 16; ++i) {
      if (text_[i] == '.') {
        ++dots;
      } else if (!is_digit(text_[i])) {
        break;
      }
    }
    return dots >= 3;
  }

  std::string_view text_;
  size_t scan_ = 0;  // where the next separator is looked for
  size_t separator_ = kNone;
  size_t digits_from_ = 0;  // where the digits before it were counted from
  Start starts_[2] = {};
  size_t count_ = 0;
  size_t next_ = 0;
};

}  // namespace masking
