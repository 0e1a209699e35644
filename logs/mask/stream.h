// Masking of a file's text as a stream: read piece by piece with a buffer of fixed size, so that
// memory does not depend on the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logs/mask/masker.h"

// The longest piece of a line masked at once; longer lines are cut where PrivateMasker::safe_cut
// says, so that no value is split, and a secret's value that goes on is carried on.
constexpr size_t kMaskPieceMax = 64 * 1024;

// Where mask_stream puts the masked text.
class MaskSink {
 public:
  virtual ~MaskSink() = default;
  // 0, or -1 with errno set.
  virtual int write(std::string_view text) = 0;
};

// Masks the text read from in_fd (at most length bytes from where it stands) into out, piece
// by piece with a buffer of piece_max bytes. 0, or -1 with errno set (a read or write failed).
int mask_stream(PrivateMasker& masker, int in_fd, MaskSink& out, uint64_t length = UINT64_MAX,
                size_t piece_max = kMaskPieceMax);
// The same into a file.
int mask_stream(PrivateMasker& masker, int in_fd, int out_fd, uint64_t length = UINT64_MAX,
                size_t piece_max = kMaskPieceMax);

