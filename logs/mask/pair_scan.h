// The search for a few two-byte starts (a name's first two letters, the first two bytes of a
// fixed shape), thirty-two places at a time: each byte is looked up in tables by its two halves,
// which tell at once which of eight groups it may begin or go on.
#pragma once

#include <cstddef>
#include <string_view>

namespace masking {

class PairScan {
 public:
  // Adds a group: one of firsts followed by one of seconds (none: any byte). Each of the first
  // eight groups is found exactly when each of its sets has one byte, or the bytes differ only
  // in one half (as "iI"); later groups share their bits, and so are found with others' pairs.
  void add(std::string_view firsts, std::string_view seconds);

  // Whether a group's pair may be at text[i] and text[i + 1].
  bool at(std::string_view text, size_t i) const {
    return (bits(first_low_, first_high_, text[i]) & bits(second_low_, second_high_, text[i + 1])) != 0;
  }

  // The first place at or after from where at() holds, or text.size() - 1 (the last byte,
  // where no pair fits, which the caller looks at itself) when there is none; from itself when
  // it is the last byte or beyond.
  size_t next(std::string_view text, size_t from) const;

 private:
  static unsigned char bits(const unsigned char* low, const unsigned char* high, char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return low[byte & 15] & high[byte >> 4];
  }
  // Thirty-two places at a time where the processor has AVX2, up to the last thirty-two;
  // where it stopped when there is no pair.
  size_t next_vector(std::string_view text, size_t from) const;

  // Bit g of a byte's entries: group g may begin (first_) or go on (second_) with it, looked up
  // by the byte's low and high half.
  alignas(16) unsigned char first_low_[16] = {};
  alignas(16) unsigned char first_high_[16] = {};
  alignas(16) unsigned char second_low_[16] = {};
  alignas(16) unsigned char second_high_[16] = {};
  unsigned groups_ = 0;
};

}  // namespace masking
