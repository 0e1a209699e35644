#include "logs/mask/pair_scan.h"

#if defined(__x86_64__)
#include <immintrin.h>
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
// Looked up once, as the library is loaded: the table lookup of thirty-two bytes at a time
// needs AVX2's byte shuffle (the processor's features are read first, since this runs among
// the library's constructors).
const bool kByteShuffle = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// Which groups each of the bytes may take part in, by the tables of its two halves (the same
// sixteen entries in both halves of the register, where the shuffle looks them up).
__attribute__((target("avx2"))) inline __m256i group_bits(__m256i bytes, __m256i low,
                                                          __m256i high) {
  const __m256i halves = _mm256_set1_epi8(0x0f);
  const __m256i low_half = _mm256_and_si256(bytes, halves);
  const __m256i high_half = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), halves);
  return _mm256_and_si256(_mm256_shuffle_epi8(low, low_half), _mm256_shuffle_epi8(high, high_half));
}

// A table's sixteen entries in both halves.
__attribute__((target("avx2"))) inline __m256i table(const unsigned char* entries) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(entries)));
}

__attribute__((target("avx2"))) size_t scan_vector(std::string_view text, size_t i,
                                                   const unsigned char* first_low,
                                                   const unsigned char* first_high,
                                                   const unsigned char* second_low,
                                                   const unsigned char* second_high) {
  const __m256i fl = table(first_low), fh = table(first_high);
  const __m256i sl = table(second_low), sh = table(second_high);
  const __m256i none = _mm256_setzero_si256();
  for (; i + 33 <= text.size(); i += 32) {
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i + 1));
    const __m256i both = _mm256_and_si256(group_bits(at, fl, fh), group_bits(next, sl, sh));
    // A bit for each place where no group's pair is.
    const __m256i empty = _mm256_cmpeq_epi8(both, none);
    const unsigned mask = ~static_cast<unsigned>(_mm256_movemask_epi8(empty));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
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
