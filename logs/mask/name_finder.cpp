#include "logs/mask/name_finder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

#include "logs/mask/byte_scan.h"
#include "logs/mask/patterns.h"

namespace masking {

NameFinder::NameFinder(const std::string& host, const std::vector<std::string>& users)
    : host_(host) {
  for (const std::string& user : users) {
    users_by_first_[static_cast<unsigned char>(user[0])].push_back(user);
    allow_start(user[0], user.size() > 1 ? std::string(1, user[1]) : std::string());
  }

  if (!host.empty() && is_ascii(host)) {
    // The first two letters in either case; RE2 also takes the Kelvin sign for "k" and the
    // long s for "s", whose first bytes are followed by fixed ones.
    const std::string second = host.size() > 1 ? folded_first_bytes(host[1]) : std::string();
    for (char first : folded_first_bytes(host[0])) {
      if (first == '\xe2') {
        allow_start(first, "\x84");
      } else if (first == '\xc5') {
        allow_start(first, "\xbf");
      } else {
        allow_start(first, second);
      }
    }
  } else if (!host.empty()) {
    // Beyond ASCII RE2 folds the letters in Unicode's way and decides wherever the first
    // letter may begin: at its ASCII letters if it is one, else at any letter beyond ASCII
    // (the Kelvin sign and the long s also at "k" and "s").
    host_pattern_.reset(new re2::RE2("(?i:" + re2::RE2::QuoteMeta(host) + ")", pattern_options()));
    if (!host_pattern_->ok()) {
      ok_ = false;
      return;
    }
    std::string firsts;
    if (static_cast<unsigned char>(host[0]) < 0x80) {
      firsts = folded_first_bytes(host[0]);
    } else {
      for (int byte = 0xc0; byte < 0x100; ++byte) firsts += static_cast<char>(byte);
      if (host.compare(0, 3, "\xe2\x84\xaa") == 0) firsts += "kK";
      if (host.compare(0, 2, "\xc5\xbf") == 0) firsts += "sS";
    }
    for (char first : firsts) allow_start(first, std::string());
  }
}

void NameFinder::allow_start(char first, const std::string& seconds) {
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
size_t NameFinder::next_pair(std::string_view piece, size_t from) const {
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

// How long the host name is at text[at] in any letter case as RE2's (?i) takes it; 0 when it
// is not there.
size_t NameFinder::host_length_at(std::string_view text, size_t at) const {
  if (!host_pattern_) return folded_length_at(text, at, host_);
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece found;
  if (!host_pattern_->Match(whole, at, text.size(), re2::RE2::ANCHOR_START, &found, 1)) return 0;
  return found.size();
}

// Names are literal texts: looking for them with a table of their first two bytes spares a
// search by the patterns in logs where each line holds the host name.
bool NameFinder::find(std::string_view piece, size_t from, NameMatch& name) const {
  const bool host = !host_.empty();
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(piece.data());
  for (size_t i = from; i < piece.size(); ++i) {
    i = next_pair(piece, i);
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

}  // namespace masking
