#include "logs/mask/pair_scan.h"

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace masking {

namespace {

void set_bits(unsigned char* low, unsigned char* high, std::string_view bytes, unsigned char bit) {
  for (char c : bytes) {
    const unsigned char byte = static_cast<unsigned char>(c);
    low[byte & 15] |= bit;
    high[byte >> 4] |= bit;
  }
}

#if defined(__x86_64__)
// Looked up once: the table lookup of sixteen bytes at a time needs SSSE3's byte shuffle.
const bool kByteShuffle = __builtin_cpu_supports("ssse3");

// Which groups each of the sixteen bytes may take part in, by the tables of its two halves.
__attribute__((target("ssse3"))) inline __m128i group_bits(__m128i bytes, __m128i low, __m128i high) {
  const __m128i halves = _mm_set1_epi8(0x0f);
  const __m128i low_half = _mm_and_si128(bytes, halves);
  const __m128i high_half = _mm_and_si128(_mm_srli_epi16(bytes, 4), halves);
  return _mm_and_si128(_mm_shuffle_epi8(low, low_half), _mm_shuffle_epi8(high, high_half));
}

__attribute__((target("ssse3"))) size_t scan_vector(std::string_view text, size_t i,
                                                    const unsigned char* first_low,
                                                    const unsigned char* first_high,
                                                    const unsigned char* second_low,
                                                    const unsigned char* second_high) {
  const auto table = [](const unsigned char* entries) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(entries));
  };
  const __m128i fl = table(first_low), fh = table(first_high);
  const __m128i sl = table(second_low), sh = table(second_high);
  const __m128i none = _mm_setzero_si128();
  for (; i + 17 <= text.size(); i += 16) {
    const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 1));
    const __m128i both = _mm_and_si128(group_bits(at, fl, fh), group_bits(next, sl, sh));
    if (const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(both, none)) ^ 0xffff) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
  return i;
}
#endif

}  // namespace

void PairScan::add(std::string_view firsts, std::string_view seconds) {
  const unsigned char bit = static_cast<unsigned char>(1u << (groups_++ % 8));
  set_bits(first_low_, first_high_, firsts, bit);
  if (seconds.empty()) {
    for (int half = 0; half < 16; ++half) {
      second_low_[half] |= bit;
      second_high_[half] |= bit;
    }
  } else {
    set_bits(second_low_, second_high_, seconds, bit);
  }
}

size_t PairScan::next_vector(std::string_view text, size_t from) const {
#if defined(__x86_64__)
  if (kByteShuffle) return scan_vector(text, from, first_low_, first_high_, second_low_, second_high_);
#endif
  return from;
}

size_t PairScan::next(std::string_view text, size_t from) const {
  if (from + 1 >= text.size()) return from;
  size_t i = next_vector(text, from);
  while (i + 1 < text.size() && !at(text, i)) ++i;
  return i;
}

}  // namespace masking
