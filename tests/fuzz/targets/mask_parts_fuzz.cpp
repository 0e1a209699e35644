// The masker over parts: each line cut into pieces of random sizes, masked piece by piece
// with the secret carried from one to the next as a download does for a long line, and as it
// does never between a backslash and what it escapes. Wherever the cuts fall, the output restores
// to the input from the mapping (an address cut in two may stay, which the stream target rules out
// where the stream cuts).
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/mask_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  std::minstd_rand choices = input.choices();
  ReusedMasker& reused = reused_masker(input.byte());
  PrivateMasker& masker = *reused.masker;
  const size_t max_piece = 1 + input.byte();
  const std::string text = input.rest();

  std::string masked;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    MaskCarry carry;
    for (size_t at = begin; at < end;) {
      size_t piece = std::min<size_t>(1 + choices() % max_piece, end - at);
      // As the stream cuts: never between a backslash and what it escapes.
      size_t backslashes = 0;
      while (backslashes < piece && text[at + piece - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 1 && at + piece < end) piece = piece > 1 ? piece - 1 : piece + 1;
      masker.mask_piece(std::string_view(text).substr(at, piece), carry, masked);
      at += piece;
    }
    if (end == text.size()) break;
    masked += '\n';
    begin = end + 1;
  }
  check_masking(text, masked, *reused.stand_ins, reused.names, false);
  return 0;
}
