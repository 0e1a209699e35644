// Byte classes and scans of the masking code: the hot loops look bytes up in tables and search
// sixteen at a time rather than going through the locale's calls.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace masking {

constexpr size_t kNone = std::string_view::npos;

// Classes of bytes, looked up in a table: the library's calls go through the locale and cost
// more than the scans that use them.
enum ByteClass : unsigned char {
  kDigit = 1,      // 0-9
  kHexDigit = 2,   // 0-9 A-F a-f
  kWordChar = 4,   // \w in ASCII
  kKeyChar = 8,    // [\w.-], what a key is made of
  kLocalChar = 16, // [A-Za-z0-9._%+-], an e-mail address's local part
  kBlank = 32,     // [\t\f\r ], between a key and its separator
  kIpv6Char = 64,  // [0-9A-Fa-f:], what an IPv6 address is made of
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
      if (hex || c == ':') bits |= kIpv6Char;
      of[c] = bits;
    }
  }
};
inline constexpr ByteClasses kByteClasses;

inline bool has_class(char c, ByteClass bits) {
  return (kByteClasses.of[static_cast<unsigned char>(c)] & bits) != 0;
}
inline bool is_word(char c) { return has_class(c, kWordChar); }
inline bool is_hex(char c) { return has_class(c, kHexDigit); }
inline bool is_digit(char c) { return has_class(c, kDigit); }
inline bool is_ascii_alnum(char c) { return has_class(c, kWordChar) && c != '_'; }
inline bool is_key_char(char c) { return has_class(c, kKeyChar); }
inline bool is_blank(char c) { return has_class(c, kBlank); }
inline bool is_local_char(char c) { return has_class(c, kLocalChar); }

inline bool is_base64(char c) { return is_ascii_alnum(c) || c == '+' || c == '/' || c == '='; }
inline bool is_token_char(char c) { return is_word(c) || c == '-'; }
inline bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// The byte at i of text, or NUL past its end.
inline char byte_at(std::string_view text, size_t i) { return i < text.size() ? text[i] : '\0'; }

// The end of the run of bytes from at that pred takes.
template <typename Pred>
size_t run_end(std::string_view text, size_t at, Pred pred) {
  while (at < text.size() && pred(text[at])) ++at;
  return at;
}

// The end of the line at at: its '\n', or the text's end.
inline size_t line_end(std::string_view text, size_t at) {
  const size_t nl = text.find('\n', at);
  return nl == std::string_view::npos ? text.size() : nl;
}

// The first place at or after from where text holds c, or text.size().
inline size_t find_byte(std::string_view text, size_t from, char c) {
  if (from >= text.size()) return text.size();
  const void* found = memchr(text.data() + from, c, text.size() - from);
  return found ? static_cast<const char*>(found) - text.data() : text.size();
}

// How many different bytes find_byte_of looks for at most.
constexpr size_t kFewBytes = 6;

// The first place at or after from where text holds one of bytes (at most kFewBytes), or
// text.size(). Sixteen bytes at a time where the processor has SSE2 (every x86-64 one).
inline size_t find_byte_of(std::string_view text, size_t from, std::string_view bytes) {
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
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// How long word (ASCII) is at text[at], spelled in any letter case as RE2's (?i) takes it,
// the Kelvin sign for "k" and the long s for "s" among them; 0 when it is not there.
inline size_t folded_length_at(std::string_view text, size_t at, std::string_view word) {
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
inline std::string folded_first_bytes(char c) {
  const char lower_c = ascii_lower(c);
  std::string bytes(1, lower_c);
  if (lower_c >= 'a' && lower_c <= 'z') bytes += static_cast<char>(lower_c - ('a' - 'A'));
  if (lower_c == 'k') bytes += '\xe2';
  if (lower_c == 's') bytes += '\xc5';
  return bytes;
}

}  // namespace masking
