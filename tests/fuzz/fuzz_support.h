// What the fuzz targets share: a check that stops the run with a report (a crash to the fuzzer
// and a failure to the replay), and a reader that takes the input apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

[[noreturn]] inline void fuzz_failed(const char* what, const char* file, int line) {
  fprintf(stderr, "fuzz: property failed at %s:%d: %s\n", file, line, what);
  abort();
}
#define FUZZ_CHECK(condition, what) \
  ((condition) ? static_cast<void>(0) : fuzz_failed(what, __FILE__, __LINE__))

// The input read from the front; past its end every read gives zeros or nothing.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return at_ >= text_.size(); }
  uint8_t byte() { return empty() ? 0 : static_cast<uint8_t>(text_[at_++]); }
  // The bytes up to the next end (which is taken too), or all the rest.
  std::string field(char end) {
    if (empty()) return std::string();
    size_t stop = text_.find(end, at_);
    if (stop == std::string::npos) stop = text_.size();
    std::string out = text_.substr(at_, stop - at_);
    at_ = stop + 1;
    return out;
  }
  std::string rest() {
    std::string out = empty() ? std::string() : text_.substr(at_);
    at_ = text_.size();
    return out;
  }
  // A generator of piece sizes and other choices, seeded from the whole input, so that one
  // input always makes the same choices.
  std::minstd_rand choices() const {
    return std::minstd_rand(static_cast<uint32_t>(std::hash<std::string>()(text_)) | 1u);
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// Every byte of text as %XX, so that a decoder must turn each one back.
inline std::string percent_encoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}
