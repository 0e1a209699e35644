#include "logs/private_mask.h"

#include <arpa/inet.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kNone = std::string_view::npos;

// Key names that hold secrets, matched anywhere in the key and in any letter case.
const char* const kSecretWords[] = {"pass", "pwd",        "secret", "token", "key",
                                    "auth", "credential", "cookie", "psk",   "session"};
// How far around its secret word a key reaches, as the pattern bounds it.
constexpr size_t kKeyAround = 24;
// The most bytes a secret word takes: RE2 folds "k" to the Kelvin sign (3 bytes) and "s" to the
// long s (2 bytes).
constexpr size_t kSecretWordMaxBytes = 10;  // "credential", or "session" with three long s
// The longest local part of an e-mail address.
constexpr size_t kLocalMax = 64;

// Classes of bytes, looked up in a table: the library's calls go through the locale and cost
// more than the scans that use them.
enum ByteClass : unsigned char {
  kDigit = 1,      // 0-9
  kHexDigit = 2,   // 0-9 A-F a-f
  kWordChar = 4,   // \w in ASCII
  kKeyChar = 8,    // [\w.-], what a key is made of
  kLocalChar = 16, // [A-Za-z0-9._%+-], an e-mail address's local part
  kBlank = 32,     // [\t\f\r ], between a key and its separator
};

struct ByteClasses {
  unsigned char of[256] = {};
  constexpr ByteClasses() {
    for (int c = 0; c < 256; ++c) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      const bool word = digit || letter || c == '_';
      unsigned char bits = 0;
      if (digit) bits |= kDigit;
      if (hex) bits |= kHexDigit;
      if (word) bits |= kWordChar;
      if (word || c == '.' || c == '-') bits |= kKeyChar;
      if (digit || letter || c == '.' || c == '_' || c == '%' || c == '+' || c == '-') bits |= kLocalChar;
      if (c == ' ' || c == '\t' || c == '\f' || c == '\r') bits |= kBlank;
      of[c] = bits;
    }
  }
};
constexpr ByteClasses kByteClasses;

bool has_class(char c, ByteClass bits) {
  return (kByteClasses.of[static_cast<unsigned char>(c)] & bits) != 0;
}
bool is_word(char c) { return has_class(c, kWordChar); }
bool is_hex(char c) { return has_class(c, kHexDigit); }
bool is_digit(char c) { return has_class(c, kDigit); }
bool is_ascii_alnum(char c) { return has_class(c, kWordChar) && c != '_'; }
bool is_key_char(char c) { return has_class(c, kKeyChar); }
bool is_blank(char c) { return has_class(c, kBlank); }
bool is_local_char(char c) { return has_class(c, kLocalChar); }

// The first place at or after from where text holds c, or text.size().
size_t find_byte(std::string_view text, size_t from, char c) {
  if (from >= text.size()) return text.size();
  const void* found = memchr(text.data() + from, c, text.size() - from);
  return found ? static_cast<const char*>(found) - text.data() : text.size();
}

// How many different bytes find_byte_of looks for at most.
constexpr size_t kFewBytes = 6;

// The first place at or after from where text holds one of bytes (at most kFewBytes), or
// text.size(). Sixteen bytes at a time where the processor has SSE2 (every x86-64 one).
size_t find_byte_of(std::string_view text, size_t from, std::string_view bytes) {
  size_t i = from;
#if defined(__SSE2__)
  const size_t count = std::min(bytes.size(), kFewBytes);
  __m128i each[kFewBytes];
  for (size_t k = 0; k < count; ++k) each[k] = _mm_set1_epi8(bytes[k]);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    __m128i hits = _mm_setzero_si128();
    for (size_t k = 0; k < count; ++k) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, each[k]));
    if (const int mask = _mm_movemask_epi8(hits)) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < text.size(); ++i) {
    if (bytes.find(text[i]) != std::string_view::npos) return i;
  }
  return text.size();
}

// Letter case folded in ASCII only, without the locale's call.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// How long word (ASCII) is at text[at], spelled in any letter case as RE2's (?i) takes it,
// the Kelvin sign for "k" and the long s for "s" among them; 0 when it is not there.
size_t folded_length_at(std::string_view text, size_t at, std::string_view word) {
  size_t i = at;
  for (char w : word) {
    const char lower_w = ascii_lower(w);
    if (i < text.size() && ascii_lower(text[i]) == lower_w) {
      ++i;
    } else if (lower_w == 'k' && text.compare(i, 3, "\xe2\x84\xaa") == 0) {
      i += 3;
    } else if (lower_w == 's' && text.compare(i, 2, "\xc5\xbf") == 0) {
      i += 2;
    } else {
      return 0;
    }
  }
  return i - at;
}

// The first bytes of the spellings RE2's (?i) takes for the ASCII letter c.
std::string folded_first_bytes(char c) {
  const char lower_c = ascii_lower(c);
  std::string bytes(1, lower_c);
  if (lower_c >= 'a' && lower_c <= 'z') bytes += static_cast<char>(lower_c - ('a' - 'A'));
  if (lower_c == 'k') bytes += '\xe2';
  if (lower_c == 's') bytes += '\xc5';
  return bytes;
}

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
size_t secret_word_at(std::string_view text, size_t at) {
  static const SecretWordsByFirst words;
  for (std::string_view word : words.of[static_cast<unsigned char>(text[at])]) {
    if (size_t n = folded_length_at(text, at, word)) return n;
  }
  return 0;
}

// The patterns, in the order of PrivateMasker::Form.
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
  PrivateMasker::Form form() const {
    if (json_) return PrivateMasker::kJsonSecret;
    return text_[separator_] == '=' ? PrivateMasker::kAssignSecret : PrivateMasker::kLineSecret;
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
    unsigned forms;  // bits 1 << PrivateMasker::Form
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
        if (ipv6_plausible(end - hex)) add(end - hex, PrivateMasker::kIpv6);
        if (hex >= 2 && mac_plausible(end - 2, ':')) add(end - 2, PrivateMasker::kMac);
        break;
      case '-':
        if (hex >= 2 && mac_plausible(end - 2, '-')) add(end - 2, PrivateMasker::kMac);
        break;
      case '.': {
        if (hex == 4 && at(end + 5) == '.' && text_.size() >= end + 10) {
          add(end - 4, PrivateMasker::kMac);
        }
        size_t digits = 0;
        while (digits < hex && digits < 3 && is_digit(text_[end - digits - 1])) ++digits;
        if (digits > 0 && ipv4_plausible(end - digits)) add(end - digits, PrivateMasker::kIpv4);
        break;
      }
    }
  }

  // Adds a start, keeping them in order (at most two for a separator).
  void add(size_t start, PrivateMasker::Form form) {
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

// The stand-in text of number n (from 1) for a value spelled as original.
std::string render(MaskKind kind, size_t n, const std::string& original) {
  char buf[64];
  switch (kind) {
    case MaskKind::kIpv4: {
      // 198.18.0.0/15 is set aside for benchmarks: never a device's real address.
      uint32_t address = (198u << 24 | 18u << 16) + static_cast<uint32_t>(n);
      snprintf(buf, sizeof(buf), "%u.%u.%u.%u", address >> 24, (address >> 16) & 255,
               (address >> 8) & 255, address & 255);
      return buf;
    }
    case MaskKind::kIpv6: {
      // 2001:db8::/32 is the documentation prefix.
      unsigned char bytes[16] = {0x20, 0x01, 0x0d, 0xb8};
      for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<unsigned char>(n >> (8 * i));
      inet_ntop(AF_INET6, bytes, buf, sizeof(buf));
      return buf;
    }
    case MaskKind::kMac: {
      // Locally administered addresses (02:...), written in the original's own form.
      unsigned v = static_cast<unsigned>(n) & 0xffffff;
      if (original.find('.') != std::string::npos) {
        snprintf(buf, sizeof(buf), "0200.00%02x.%04x", v >> 16, v & 0xffff);
      } else {
        char sep = original.find('-') != std::string::npos ? '-' : ':';
        snprintf(buf, sizeof(buf), "02%c00%c00%c%02x%c%02x%c%02x", sep, sep, sep, v >> 16, sep,
                 (v >> 8) & 255, sep, v & 255);
      }
      return buf;
    }
    case MaskKind::kEmail:
      snprintf(buf, sizeof(buf), "email-%zu@masked.invalid", n);
      return buf;
    case MaskKind::kHost:
      snprintf(buf, sizeof(buf), "host-%zu", n);
      return buf;
    case MaskKind::kUser:
      snprintf(buf, sizeof(buf), "user-%zu", n);
      return buf;
    case MaskKind::kSecret:
      break;
  }
  return kSecretMark;
}

// The length of the start of text that a secret value of carry still covers; carry becomes
// kNone when the value ends inside text.
size_t carried_secret(std::string_view text, SecretCarry& carry) {
  size_t i = 0;
  switch (carry) {
    case SecretCarry::kNone:
      return 0;
    case SecretCarry::kToLineEnd:
      return text.size();
    case SecretCarry::kToBlank:
      while (i < text.size() && !isspace(static_cast<unsigned char>(text[i])) &&
             strchr(",;&\"'}]", text[i]) == nullptr) {
        ++i;
      }
      break;
    case SecretCarry::kToDoubleQuote:
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      i = std::min(i, text.size());
      break;
    case SecretCarry::kToSingleQuote:
      while (i < text.size() && text[i] != '\'') ++i;
      break;
  }
  if (i < text.size()) carry = SecretCarry::kNone;
  return i;
}

}  // namespace

const char* mask_kind_name(MaskKind kind) {
  static const char* const kNames[kMaskKinds] = {"IPv4 address", "IPv6 address", "MAC address",
                                                 "e-mail address", "host name", "user name",
                                                 "secret value"};
  return kNames[static_cast<int>(kind)];
}

const StandIns::Decided* StandIns::find(MaskKind kind, std::string_view spelling) const {
  const auto& spelled = spelled_[static_cast<int>(kind)];
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = spelled.find(std::string(spelling));
  return found == spelled.end() ? nullptr : &*found;
}

const StandIns::Decided* StandIns::decide(MaskKind kind, std::string_view spelling,
                                          const std::string& normal, size_t taken) {
  const int k = static_cast<int>(kind);
  std::lock_guard<std::mutex> lock(mutex_);
  auto [decided, added] = spelled_[k].try_emplace(std::string(spelling));
  if (!added || normal.empty()) return &*decided;
  const size_t number = numbers_[k].emplace(normal, numbers_[k].size() + 1).first->second;
  std::string original(spelling.substr(0, taken));
  decided->second = {render(kind, number, original), taken};
  // "fe80::1:" and "fe80::1" have one line in the mapping.
  if (listed_[k].insert(original).second) entries_.push_back({kind, decided->second.text, original});
  return &*decided;
}

std::vector<MaskMapEntry> StandIns::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

size_t StandIns::count(MaskKind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return numbers_[static_cast<int>(kind)].size();
}

PrivateMasker::PrivateMasker(const MaskNames& names, StandIns& stand_ins)
    : names_(names), stand_ins_(stand_ins) {
  // A serial number is never masked, even where it is also a name.
  auto kept = [this](const std::string& name) { return is_kept(name); };
  names_.users.erase(std::remove_if(names_.users.begin(), names_.users.end(), kept),
                     names_.users.end());
  names_.users.erase(std::remove(names_.users.begin(), names_.users.end(), std::string()),
                     names_.users.end());
  if (is_kept(names_.host)) names_.host.clear();
  // Longest first, so that of "al" and "alice" the whole name is taken.
  std::sort(names_.users.begin(), names_.users.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& user : names_.users) {
    users_by_first_[static_cast<unsigned char>(user[0])].push_back(user);
    allow_name_start(user[0], user.size() > 1 ? std::string(1, user[1]) : std::string());
  }

  re2::RE2::Options options;
  options.set_log_errors(false);
  re2::RE2::Options no_groups = options;
  no_groups.set_never_capture(true);
  const std::string& host = names_.host;
  if (!host.empty() && is_ascii(host)) {
    // The first two letters in either case; RE2 also takes the Kelvin sign for "k" and the
    // long s for "s", whose first bytes are followed by fixed ones.
    const std::string second = host.size() > 1 ? folded_first_bytes(host[1]) : std::string();
    for (char first : folded_first_bytes(host[0])) {
      if (first == '\xe2') {
        allow_name_start(first, "\x84");
      } else if (first == '\xc5') {
        allow_name_start(first, "\xbf");
      } else {
        allow_name_start(first, second);
      }
    }
  } else if (!host.empty()) {
    // Beyond ASCII RE2 folds the letters in Unicode's way and decides wherever the first
    // letter may begin: at its ASCII letters if it is one, else at any letter beyond ASCII
    // (the Kelvin sign and the long s also at "k" and "s").
    host_.reset(new re2::RE2("(?i:" + re2::RE2::QuoteMeta(host) + ")", no_groups));
    if (!host_->ok()) return;
    std::string firsts;
    if (static_cast<unsigned char>(host[0]) < 0x80) {
      firsts = folded_first_bytes(host[0]);
    } else {
      for (int byte = 0xc0; byte < 0x100; ++byte) firsts += static_cast<char>(byte);
      if (host.compare(0, 3, "\xe2\x84\xaa") == 0) firsts += "kK";
      if (host.compare(0, 2, "\xc5\xbf") == 0) firsts += "sS";
    }
    for (char first : firsts) allow_name_start(first, std::string());
  }

  // Each pattern alone, to be run anchored where its match may start.
  const std::vector<std::string> patterns = build_patterns();
  for (size_t i = 0; i < patterns.size(); ++i) {
    patterns_[i].reset(new re2::RE2(patterns[i], no_groups));
    if (!patterns_[i]->ok()) return;
  }
  ok_ = true;
}

void PrivateMasker::allow_name_start(char first, const std::string& seconds) {
  const unsigned c = static_cast<unsigned char>(first);
  name_start_[c] = true;
  for (unsigned second = 0; second < 256; ++second) {
    if (seconds.empty() || seconds.find(static_cast<char>(second)) != std::string::npos) {
      name_pairs_.set(c | second << 8);
    }
  }
  if (seconds.empty()) few_pairs_ = false;
  for (char second : seconds) {
    const std::pair<char, char> pair(first, second);
    if (std::find(pair_list_.begin(), pair_list_.end(), pair) == pair_list_.end()) pair_list_.push_back(pair);
  }
  if (pair_list_.size() > kFewPairs) few_pairs_ = false;
}

// Sixteen places at a time where the pairs are few and SSE2 is there; the caller checks the
// place it gets (the last byte of piece, where no pair fits, included).
size_t PrivateMasker::next_name_pair(std::string_view piece, size_t from) const {
  size_t i = from;
#if defined(__SSE2__)
  if (few_pairs_) {
    __m128i firsts[kFewPairs];
    __m128i seconds[kFewPairs];
    const size_t count = pair_list_.size();
    for (size_t k = 0; k < count; ++k) {
      firsts[k] = _mm_set1_epi8(pair_list_[k].first);
      seconds[k] = _mm_set1_epi8(pair_list_[k].second);
    }
    for (; i + 17 <= piece.size(); i += 16) {
      const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece.data() + i));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece.data() + i + 1));
      __m128i hits = _mm_setzero_si128();
      for (size_t k = 0; k < count; ++k) {
        hits = _mm_or_si128(hits, _mm_and_si128(_mm_cmpeq_epi8(at, firsts[k]), _mm_cmpeq_epi8(next, seconds[k])));
      }
      if (const int mask = _mm_movemask_epi8(hits)) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
#endif
  return i;
}

bool PrivateMasker::is_kept(std::string_view text) const {
  for (const std::string& kept : names_.kept) {
    if (!kept.empty() && text == kept) return true;
  }
  return false;
}

bool PrivateMasker::match_at(Form form, const re2::StringPiece& text, size_t start,
                             size_t& end) const {
  re2::StringPiece found;
  if (!patterns_[form]->Match(text, start, text.size(), re2::RE2::ANCHOR_START, &found, 1) ||
      found.empty()) {
    return false;
  }
  end = start + found.size();
  return true;
}

// How long the host name is at text[at] in any letter case as RE2's (?i) takes it; 0 when it
// is not there.
size_t PrivateMasker::host_length_at(std::string_view text, size_t at) const {
  if (!host_) return folded_length_at(text, at, names_.host);
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece found;
  if (!host_->Match(whole, at, text.size(), re2::RE2::ANCHOR_START, &found, 1)) return 0;
  return found.size();
}

// Names are literal texts: looking for them with a table of their first two bytes spares a
// search by the patterns in logs where each line holds the host name.
bool PrivateMasker::find_name(std::string_view piece, size_t from, NameMatch& name) const {
  const bool host = !names_.host.empty();
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(piece.data());
  for (size_t i = from; i < piece.size(); ++i) {
    i = next_name_pair(piece, i);
    if (i >= piece.size()) break;
    const unsigned char c = bytes[i];
    if (i + 1 < piece.size() ? !name_pairs_[c | bytes[i + 1] << 8] : !name_start_[c]) continue;
    if (host) {
      if (size_t n = host_length_at(piece, i)) {
        name = {i, n, MaskKind::kHost};
        return true;
      }
    }
    for (const std::string& user : users_by_first_[c]) {
      if (piece.compare(i, user.size(), user) == 0) {
        name = {i, user.size(), MaskKind::kUser};
        return true;
      }
    }
  }
  return false;
}

void PrivateMasker::mask_secret(Form form, std::string_view piece, size_t start, size_t end,
                                SecretCarry& carry, std::string& out) {
  // Within the match: the key holds no separator, so its first one ends the key; the value
  // follows the blanks after it, in quotes or bare, as the pattern took it.
  size_t value_at = piece.find(form == kAssignSecret ? '=' : ':', start) + 1;
  const bool line = form == kLineSecret;
  while (value_at < end && (line ? piece[value_at] == ' ' || piece[value_at] == '\t' : is_blank(piece[value_at]))) {
    ++value_at;
  }
  const char quote = value_at < end && !line ? piece[value_at] : '\0';
  const bool quoted = quote == '"' || (quote == '\'' && form == kAssignSecret);
  size_t value_end = end;
  bool closed = false;
  if (quoted && form == kJsonSecret) {
    // Up to the first quote not escaped; a lone backslash at the line end is no part of it.
    size_t i = ++value_at;
    while (i < end && piece[i] != '"' && !(piece[i] == '\\' && i + 1 >= end)) i += piece[i] == '\\' ? 2 : 1;
    value_end = std::min(i, end);
    closed = value_end < end && piece[value_end] == '"';
  } else if (quoted) {
    ++value_at;
    closed = end > value_at && piece[end - 1] == quote;
    if (closed) value_end = end - 1;
  }
  // The key and separator stay, the value becomes the mark.
  const std::string_view value = piece.substr(value_at, value_end - value_at);
  // The key stays, but an address or a name in it ("10.0.0.5token=") is masked as anywhere.
  SecretCarry no_carry = SecretCarry::kNone;
  in_key_ = true;
  mask_piece(piece.substr(start, value_at - start), no_carry, out);
  in_key_ = false;
  const bool at_end = end == piece.size();
  SecretCarry goes_on = SecretCarry::kNone;
  if (line && at_end) {
    goes_on = SecretCarry::kToLineEnd;
  } else if (quoted && !closed) {
    goes_on = quote == '"' ? SecretCarry::kToDoubleQuote : SecretCarry::kToSingleQuote;
  } else if (!quoted && !line && at_end) {
    goes_on = SecretCarry::kToBlank;
  }
  if (is_kept(value)) {
    out.append(value);
    // Kept only if it ends here: what it goes on with in the next piece is marked there.
    mark_owed_ = goes_on != SecretCarry::kNone;
  } else {
    out += kSecretMark;
    ++secrets_;
  }
  out.append(piece.data() + value_end, end - value_end);
  if (goes_on != SecretCarry::kNone) carry = goes_on;
}

// The normalised form of a value of kind, which decides its number (empty: it is no value to
// mask), and how much of value it covers.
std::string PrivateMasker::normal_form(MaskKind kind, std::string_view value, size_t& taken) const {
  taken = value.size();
  if (is_kept(value)) return std::string();
  std::string normal;
  const std::string spelling(value);
  switch (kind) {
    case MaskKind::kIpv4: {
      in_addr address;
      if (inet_pton(AF_INET, spelling.c_str(), &address) != 1) return std::string();
      uint32_t host = ntohl(address.s_addr);
      // Loopback, unspecified and netmasks say nothing about the device.
      if (host >> 24 == 127 || host == 0 || host >> 24 == 255) return std::string();
      normal.assign(reinterpret_cast<const char*>(&host), sizeof(host));
      break;
    }
    case MaskKind::kIpv6: {
      in6_addr address;
      if (inet_pton(AF_INET6, spelling.c_str(), &address) != 1) {
        // A colon that ends a sentence or a field ("fe80::1: up") is not part of it.
        if (value.size() < 2 || value.back() != ':' || value[value.size() - 2] == ':') return std::string();
        taken = value.size() - 1;
        if (inet_pton(AF_INET6, spelling.substr(0, taken).c_str(), &address) != 1) return std::string();
      }
      if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) return std::string();
      if (IN6_IS_ADDR_V4MAPPED(&address) &&
          (address.s6_addr[12] == 127 || (address.s6_addr32[3] == 0))) {
        return std::string();
      }
      normal.assign(reinterpret_cast<const char*>(address.s6_addr), 16);
      break;
    }
    case MaskKind::kMac:
      for (char c : value) {
        if (is_hex(c)) normal += ascii_lower(c);
      }
      break;
    case MaskKind::kEmail:
      normal = lower(value);
      break;
    case MaskKind::kHost:
      // Whatever its spelling, it is the one host name.
      normal = names_.host;
      break;
    case MaskKind::kUser:
      normal = spelling;
      break;
    case MaskKind::kSecret:
      break;
  }
  return normal;
}

const StandIn& PrivateMasker::known(MaskKind kind, std::string_view value) {
  auto& known = known_[static_cast<int>(kind)];
  auto found = known.find(value);
  if (found != known.end()) return *found->second;
  const StandIns::Decided* decided = stand_ins_.find(kind, value);
  if (decided == nullptr) {
    size_t taken = 0;
    const std::string normal = normal_form(kind, value, taken);
    decided = stand_ins_.decide(kind, value, normal, taken);
  }
  known.emplace(decided->first, &decided->second);
  return decided->second;
}

const StandIn* PrivateMasker::replacement(MaskKind kind, std::string_view piece,
                                                       size_t at, std::string_view value) {
  const char prev = at > 0 ? piece[at - 1] : ' ';
  auto next_at = [&](size_t i) {
    return at + value.size() + i < piece.size() ? piece[at + value.size() + i] : ' ';
  };
  bool fits = true;
  switch (kind) {
    case MaskKind::kIpv4:
      // Part of a longer dotted number (a version, an OID) is no address.
      fits = !(is_digit(prev) || prev == '.' || is_digit(next_at(0)) ||
               (next_at(0) == '.' && is_digit(next_at(1))));
      break;
    case MaskKind::kIpv6:
      fits = !(is_word(prev) || prev == ':' || prev == '.');
      break;
    case MaskKind::kMac: {
      // A separator after it only goes on with a longer sequence where a hex digit follows
      // ("aa:bb:cc:dd:ee:ff:00:11"), not in "aa:bb:cc:dd:ee:ff: up".
      const char next = next_at(0);
      fits = !(is_hex(prev) || prev == ':' || prev == '-' || prev == '.' || is_hex(next) ||
               ((next == ':' || next == '-' || next == '.') && is_hex(next_at(1))));
      break;
    }
    case MaskKind::kHost:
    case MaskKind::kUser:
      fits = !(is_word(prev) || is_word(next_at(0)));
      break;
    case MaskKind::kEmail:
    case MaskKind::kSecret:
      break;
  }
  if (!fits) return nullptr;
  const StandIn* result = &known(kind, value);
  // An IPv6 address runs into no word, unless the colon it ended with was left out.
  if (kind == MaskKind::kIpv6 && result->taken == value.size() && is_word(next_at(0))) return nullptr;
  return result->text.empty() ? nullptr : result;
}

size_t PrivateMasker::joined_email_end(const re2::StringPiece& text, size_t at, size_t end) const {
  size_t joined = 0;
  while (end < text.size() && text[end] == '@') {
    size_t local = end;
    while (local > at && is_local_char(text[local - 1])) --local;
    if (local == end || !match_at(kEmail, text, local, joined) || joined <= end) break;
    end = joined;
  }
  return end;
}

void PrivateMasker::mask_piece(std::string_view piece, SecretCarry& carry, std::string& out) {
  size_t pos = carried_secret(piece, carry);
  if (mark_owed_ && pos > 0) {
    out += kSecretMark;
    ++secrets_;
  }
  mark_owed_ = false;
  const re2::StringPiece text(piece.data(), piece.size());
  EmailStarts emails(piece);
  SecretStarts secrets(piece);
  AddressStarts addresses(piece);
  NameMatch name = {kNone, 0, MaskKind::kUser};
  size_t names_from = pos;  // names are looked for from here on
  // Replaces [at, end) of piece with the stand-in of a value of kind, if it is one.
  auto stand_in = [&](MaskKind kind, size_t at, size_t end) {
    const std::string_view value = piece.substr(at, end - at);
    const StandIn* stand_in = replacement(kind, piece, at, value);
    if (stand_in == nullptr) return false;
    out.append(piece.data() + pos, at - pos);
    out += stand_in->text;
    out.append(value.substr(stand_in->taken));
    pos = end;
    return true;
  };
  static const MaskKind kAddressKinds[] = {MaskKind::kMac, MaskKind::kIpv6, MaskKind::kIpv4};
  while (pos < piece.size()) {
    const size_t secret_at = in_key_ ? kNone : secrets.peek(pos);
    const size_t email_at = emails.peek(pos);
    const size_t address_at = addresses.peek(pos);
    if (name.at == kNone || name.at < pos) {
      if (names_from == kNone || !find_name(piece, std::max(pos, names_from), name)) {
        names_from = name.at = kNone;
      }
    }
    const size_t at = std::min({secret_at, email_at, address_at, name.at});
    if (at == kNone) break;
    // Whatever may start here, in order of preference; a value that turns out to be none (a
    // loopback address, part of a longer number) leaves the place to the others.
    size_t end = 0;
    if (secret_at == at) {
      const Form form = secrets.form();
      if (match_at(form, text, at, end)) {
        out.append(piece.data() + pos, at - pos);
        mask_secret(form, piece, at, end, carry, out);
        pos = end;
        continue;
      }
      secrets.pass();
    }
    if (email_at == at) {
      if (match_at(kEmail, text, at, end) && stand_in(MaskKind::kEmail, at, joined_email_end(text, at, end))) {
        continue;
      }
      emails.pass();
    }
    if (address_at == at) {
      const unsigned forms = addresses.forms();
      bool replaced = false;
      for (Form form : {kMac, kIpv6, kIpv4}) {
        if ((forms & 1u << form) == 0 || !match_at(form, text, at, end)) continue;
        // An address that runs into an e-mail address's '@' ("2001:db8::5@example.com") is
        // one value with it, masked whole as the e-mail address: else the domain would stay.
        const size_t joined = joined_email_end(text, at, end);
        if (joined > end && stand_in(MaskKind::kEmail, at, joined)) {
          replaced = true;
          break;
        }
        if (stand_in(kAddressKinds[form - kMac], at, end)) {
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
      addresses.pass();
    }
    if (name.at == at) {
      if (stand_in(name.kind, at, at + name.size)) continue;
      names_from = at + 1;
      name.at = kNone;
    }
  }
  if (pos < piece.size()) out.append(piece.data() + pos, piece.size() - pos);
}

std::string PrivateMasker::mask_text(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    SecretCarry carry = SecretCarry::kNone;
    mask_piece(text.substr(0, nl), carry, out);
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ends_no_value(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return c == '\0' || (byte < 0x80 && !is_local_char(c) && strchr(":@\\=\"'", c) == nullptr);
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int mask_stream(PrivateMasker& masker, int in_fd, MaskSink& sink, uint64_t length) {
  std::unique_ptr<char[]> buf(new char[kMaskPieceMax]);
  size_t len = 0;
  bool eof = false;
  SecretCarry carry = SecretCarry::kNone;
  std::string out;
  out.reserve(2 * kMaskPieceMax);
  while (!eof || len > 0) {
    while (!eof && len < kMaskPieceMax) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kMaskPieceMax - len, length));
      ssize_t n = want == 0 ? 0 : read(in_fd, buf.get() + len, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) eof = true;
      len += static_cast<size_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    size_t start = 0;
    while (start < len) {
      const char* line = buf.get() + start;
      // The patterns never take a line end, so the whole lines in the buffer are masked in one
      // go, unless a cut line's secret goes on in the first.
      const char* nl = static_cast<const char*>(
          carry == SecretCarry::kNone ? memrchr(line, '\n', len - start) : memchr(line, '\n', len - start));
      if (nl != nullptr) {
        masker.mask_piece(std::string_view(line, nl - line), carry, out);
        out += '\n';
        carry = SecretCarry::kNone;
        start = nl + 1 - buf.get();
        continue;
      }
      size_t cut = len - start;
      if (!eof) {
        // A line longer than the buffer: cut it after a blank near the end if there is one.
        if (start > 0) break;
        bool clean = false;
        for (size_t i = cut; i > cut - kCutWindow; --i) {
          if (line[i - 1] == ' ' || line[i - 1] == '\t') {
            cut = i;
            clean = true;
            break;
          }
        }
        // Else after a byte there that is no part of an address, an e-mail address, a name, a
        // key or its separator, so that none of them is cut in two.
        for (size_t i = cut; !clean && i > cut - kCutWindow; --i) {
          if (ends_no_value(line[i - 1])) {
            cut = i;
            clean = true;
          }
        }
        // Else never between a backslash and what it escapes (a quote inside a JSON value).
        size_t backslashes = 0;
        while (!clean && backslashes < cut && line[cut - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 1) --cut;
      }
      masker.mask_piece(std::string_view(line, cut), carry, out);
      start += cut;
      break;
    }
    memmove(buf.get(), buf.get() + start, len - start);
    len -= start;
    if (out.size() >= kMaskPieceMax || (eof && len == 0)) {
      if (!out.empty() && sink.write(out) != 0) return -1;
      out.clear();
    }
  }
  return out.empty() ? 0 : sink.write(out);
}

int mask_stream(PrivateMasker& masker, int in_fd, int out_fd, uint64_t length) {
  struct FileSink : MaskSink {
    int fd;
    explicit FileSink(int out) : fd(out) {}
    int write(std::string_view text) override { return write_all(fd, text); }
  } sink(out_fd);
  return mask_stream(masker, in_fd, sink, length);
}
