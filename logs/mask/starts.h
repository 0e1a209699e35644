// The start finders of the masking: plain byte scans that find the places where a value may
// start, for RE2 to decide there, anchored, whether one does and how far it reaches. Each
// walks one piece of text forwards: peek(pos) gives the first place at or after pos, pass()
// gives up the place peek gave. Defined here in full so that the masking loop inlines them.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "logs/mask/byte_scan.h"
#include "logs/mask/pair_scan.h"
#include "logs/mask/patterns.h"
#include "logs/mask/secret_keys.h"

namespace masking {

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

// The places where a secret's key may start: before each '=' and ':' that follows a key whose
// words make it a secret's (secret_keys.h), in a setting's form: "key=value", "key: value" with
// the key at a line start or after a blank and a blank or the line end after the colon, and
// JSON's "key": value. Where the value turns out to be none, the separator is passed.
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
  // Which form the key's start is for, and where its separator is.
  Form form() const {
    if (json_) return kJsonSecret;
    return text_[separator_] == '=' ? kAssignSecret : kLineSecret;
  }
  size_t separator() const { return separator_; }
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

  // Where the secret's key before separator_ starts (not before pos), or kNone.
  size_t key_start(size_t pos) {
    const char separator = text_[separator_];
    size_t end = separator_;
    while (end > pos && is_blank(text_[end - 1])) --end;
    json_ = separator == ':' && end > pos && text_[end - 1] == '"';
    if (json_) {
      size_t open = end - 1;
      while (open > pos && end - open <= kKeyMax + 1 && text_[open - 1] != '"' && text_[open - 1] != '\n') --open;
      if (open == pos || text_[open - 1] != '"') return kNone;
      return is_secret_key(text_.substr(open, end - 1 - open)) ? open - 1 : kNone;
    }
    // "key: value": nothing between key and colon, and a blank or the line end after it, so
    // that "TokenStore::load", "sessionid:0x1" and "host:443" are no settings.
    if (separator == ':') {
      const char after = separator_ + 1 < text_.size() ? text_[separator_ + 1] : '\n';
      if (end < separator_ || !(is_blank(after) || after == '\n')) return kNone;
    }
    size_t start = end;
    while (start > pos && end - start <= kKeyMax && is_key_char(text_[start - 1])) --start;
    if (start == end || end - start > kKeyMax) return kNone;
    // At a line start or after a blank: "(auth:SIMPLE)" is no setting.
    if (separator == ':' && start > 0 && !is_blank(text_[start - 1]) && text_[start - 1] != '\n') {
      return kNone;
    }
    return is_secret_key(text_.substr(start, end - start)) ? start : kNone;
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

// The places where a fixed shape may start: a private key block's BEGIN line, a URL's "://",
// the access keys of AWS, GitHub and Slack, a JSON web token and a Bearer token. Found by
// their first two bytes, many places at a time, and then compared in full.
enum class Shape { kPem, kUrl, kAwsKey, kGithubToken, kSlackToken, kJwt, kBearer };

class ShapeStarts {
 public:
  explicit ShapeStarts(std::string_view text) : text_(text) {}

  // The first place at or after pos, or kNone; shape() tells which.
  size_t peek(size_t pos) {
    if (at_ != kNone && at_ >= pos) return at_;
    for (size_t i = std::max(pos, scan_); i + 1 < text_.size(); ++i) {
      i = pairs().next(text_, i);
      if (i + 1 >= text_.size()) break;
      size_t start = kNone;
      if (shape_at(i, pos, start)) {
        scan_ = i + 1;
        at_ = start;
        return at_;
      }
    }
    scan_ = text_.size();
    at_ = kNone;
    return kNone;
  }
  Shape shape() const { return shape_; }
  // For kUrl: where the password ends (at the '@').
  size_t password_end() const { return password_end_; }
  void pass() { at_ = kNone; }

 private:
  // The shapes' first two bytes, looked for many places at a time.
  static const PairScan& pairs() {
    static const PairScan scan = [] {
      PairScan made;
      for (const char* pair : {"-B", ":/", "AK", "AS", "gh", "xo", "ey", "ea"}) {
        made.add(std::string_view(pair, 1), std::string_view(pair + 1, 1));
      }
      return made;
    }();
    return scan;
  }

  bool has(size_t at, std::string_view literal) const {
    return text_.size() - at >= literal.size() && text_.compare(at, literal.size(), literal) == 0;
  }
  // Whether a shape's literal start is at pair i (its start not before pos).
  bool shape_at(size_t i, size_t pos, size_t& start) {
    auto found = [&](size_t at, Shape shape) {
      if (at < pos) return false;
      start = at;
      shape_ = shape;
      return true;
    };
    switch (text_[i]) {
      case '-':
        return i >= 4 && has(i - 4, "-----BEGIN ") && found(i - 4, Shape::kPem);
      case ':':
        return has(i, "://") && url_password(i + 3) && found(password_, Shape::kUrl);
      case 'A':
        return (has(i, "AKIA") || has(i, "ASIA")) && found(i, Shape::kAwsKey);
      case 'g':
        return (has(i, "github_pat_") || (has(i, "gh") && i + 3 < text_.size() &&
                                         strchr("pousr", text_[i + 2]) && text_[i + 3] == '_')) &&
               found(i, Shape::kGithubToken);
      case 'x':
        return has(i, "xox") && found(i, Shape::kSlackToken);
      case 'e':
        if (text_[i + 1] == 'y') return has(i, "eyJ") && found(i, Shape::kJwt);
        return i >= 1 && (text_[i - 1] == 'B' || text_[i - 1] == 'b') && has(i, "earer ") &&
               found(i - 1, Shape::kBearer);
    }
    return false;
  }
  // The password of the user information of a URL whose "//" ends before info:
  // "user:password@", up to the last '@' before the path. Its start is where the URL's shape
  // starts, so that the user's name before it is masked as any other.
  bool url_password(size_t info) {
    size_t info_end = info;
    while (info_end < text_.size() && info_end - info < 256 &&
           strchr("/ \t\r\n?#\"'<>[]", text_[info_end]) == nullptr) {
      ++info_end;
    }
    const size_t at = info_end > info ? text_.rfind('@', info_end - 1) : kNone;
    if (at == kNone || at < info) return false;
    const size_t colon = text_.find(':', info);
    if (colon >= at || colon + 1 == at) return false;
    password_ = colon + 1;
    password_end_ = at;
    return true;
  }

  std::string_view text_;
  size_t scan_ = 0;  // where the next pair is looked for
  size_t at_ = kNone;
  Shape shape_ = Shape::kPem;
  size_t password_ = kNone;
  size_t password_end_ = kNone;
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

  char at(size_t i) const { return byte_at(text_, i); }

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
        // Without digits before it, only "::" may begin an address.
        if ((hex > 0 || at(end + 1) == ':') && ipv6_plausible(end - hex, end)) add(end - hex, kIpv6);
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

  // Each IPv6 form has "::", eight groups, or at least two colons before an IPv4 tail. Where
  // none starts at the start of a run of hex digits and colons, none starts later in it
  // either (it has fewer colons and the same end), so the run's later colons (a time's
  // second) are not counted again. separator: the colon whose run it is.
  bool ipv6_plausible(size_t start, size_t separator) {
    if (start >= no_ipv6_from_ && separator < no_ipv6_until_) return false;
    const size_t limit = std::min(text_.size(), start + 72);
    size_t colons = 0;
    bool double_colon = false;
    size_t i = start;
    for (; i < limit && has_class(text_[i], kIpv6Char); ++i) {
      if (text_[i] == ':') {
        ++colons;
        double_colon |= i > start && text_[i - 1] == ':';
      }
    }
    const bool plausible = double_colon || colons >= 7 || (colons >= 2 && at(i) == '.');
    if (!plausible && i < limit) {
      no_ipv6_from_ = start;
      no_ipv6_until_ = i;
    }
    return plausible;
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
  size_t no_ipv6_from_ = kNone;  // a run of hex digits and colons where no IPv6 address starts
  size_t no_ipv6_until_ = 0;
  Start starts_[2] = {};
  size_t count_ = 0;
  size_t next_ = 0;
};

}  // namespace masking
