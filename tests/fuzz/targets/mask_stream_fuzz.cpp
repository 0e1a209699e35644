// The masker over whole streams, as a download masks a log file: from a file, in pieces of
// its buffer's size, with lines longer than the buffer cut where it chooses. The output
// restores to the input from the mapping, keeps no IPv4 or e-mail address that is not of a
// kept kind (unless a line past the buffer's length holds a window without a byte the stream
// may cut after),
// and is what masking the same text line by line gives.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "frame/io.h"
#include "frame/raii.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/mask_check.h"

namespace {

struct StringSink : MaskSink {
  std::string text;
  int write(std::string_view piece) override {
    text.append(piece);
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint8_t names_choice = input.byte();
  const uint8_t shape = input.byte();
  std::string text = input.rest();
  // One input in eight is repeated past the buffer, so that long lines are cut and lines
  // cross the buffer's end.
  if ((shape & 7) == 0 && !text.empty()) {
    const size_t length = kMaskPieceMax + (shape >> 5) * 4099;
    const std::string unit = text;
    while (text.size() < length) text += unit;
  }
  // Some streams are read to a length short of the file's end.
  const bool short_read = (shape & 8) != 0;
  const std::string_view read =
      std::string_view(text).substr(0, short_read ? text.size() / 2 : text.size());

  UniqueFd file(memfd_create("mask-fuzz", MFD_CLOEXEC));
  FUZZ_CHECK(file && write_all(file.get(), text) && lseek(file.get(), 0, SEEK_SET) == 0,
             "the input cannot be put in a file");
  // Most inputs go to a kept masker; some to a new one, whose output is compared with a new
  // one's that masks the same text line by line.
  const bool compared = (shape & 16) != 0 && read.size() < kMaskPieceMax;
  std::unique_ptr<ReusedMasker> fresh;
  if (compared) {
    fresh = std::make_unique<ReusedMasker>();
    fresh->names = fuzz_mask_names(names_choice);
    fresh->stand_ins = std::make_unique<StandIns>();
    fresh->masker = std::make_unique<PrivateMasker>(fresh->names, *fresh->stand_ins);
  }
  ReusedMasker& masker = compared ? *fresh : reused_masker(names_choice);
  StringSink sink;
  FUZZ_CHECK(
      mask_stream(*masker.masker, file.get(), sink, short_read ? read.size() : UINT64_MAX) == 0,
      "the stream is not masked");
  // The stream cuts a line longer than its buffer where the masker's safe_cut says; only where
  // that finds no place that splits no value may a value be cut.
  bool value_cut = false;
  for (size_t begin = 0; begin < read.size() && !value_cut;) {
    size_t end = read.find('\n', begin);
    if (end == std::string_view::npos) end = read.size();
    std::string_view rest = read.substr(begin, end - begin);
    while (rest.size() > kMaskPieceMax) {
      const size_t cut = masker.masker->safe_cut(rest.substr(0, kMaskPieceMax));
      if (cut + 1 >= kMaskPieceMax) value_cut = true;
      rest.remove_prefix(cut == 0 ? 1 : cut);
    }
    begin = end + 1;
  }
  check_masking(read, sink.text, *masker.stand_ins, masker.names, !value_cut);
  if (compared) {
    StandIns line_stand_ins;
    PrivateMasker by_lines(masker.names, line_stand_ins);
    FUZZ_CHECK(by_lines.mask_text(read) == sink.text, "a stream masks otherwise than its lines");
  }
  return 0;
}
