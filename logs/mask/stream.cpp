#include "logs/mask/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "frame/io.h"

namespace {

// A thread's piece buffer and masked text, kept from one part to the next: made anew for each
// part, of a run's thousands, they would fragment the masking threads' heaps, which then grow
// from run to run.
struct StreamBuffers {
  std::unique_ptr<char[]> piece;
  size_t piece_size = 0;
  std::string out;
};

StreamBuffers& stream_buffers(size_t piece_max) {
  thread_local StreamBuffers buffers;
  if (buffers.piece_size < piece_max) {
    buffers.piece.reset(new char[piece_max]);
    buffers.piece_size = piece_max;
    buffers.out.reserve(2 * piece_max);
  }
  buffers.out.clear();
  return buffers;
}

}  // namespace

int mask_stream(PrivateMasker& masker, int in_fd, MaskSink& sink, uint64_t length, size_t piece_max) {
  StreamBuffers& buffers = stream_buffers(piece_max);
  char* const piece = buffers.piece.get();
  std::string& out = buffers.out;
  size_t len = 0;
  bool eof = false;
  MaskCarry carry;
  while (!eof || len > 0) {
    while (!eof && len < piece_max) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece_max - len, length));
      ssize_t n = want == 0 ? 0 : read(in_fd, piece + len, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) eof = true;
      len += static_cast<size_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    // The patterns never take a line end, and what goes on across one is in carry, so the
    // whole lines in the buffer are masked in one go; then the rest if the file ends there,
    // or a line longer than the buffer up to a safe cut.
    size_t start = 0;
    if (const void* nl = memrchr(piece, '\n', len)) {
      start = static_cast<const char*>(nl) + 1 - piece;
      masker.mask_piece(std::string_view(piece, start), carry, out);
    }
    if (start < len && (eof || start == 0)) {
      const std::string_view rest(piece + start, len - start);
      const size_t cut = eof ? rest.size() : masker.safe_cut(rest);
      masker.mask_piece(rest.substr(0, cut), carry, out);
      start += cut;
    }
    memmove(piece, piece + start, len - start);
    len -= start;
    if (out.size() >= piece_max || (eof && len == 0)) {
      if (!out.empty() && sink.write(out) != 0) return -1;
      out.clear();
    }
  }
  masker.end_file(carry, out);
  return out.empty() ? 0 : sink.write(out);
}

int mask_stream(PrivateMasker& masker, int in_fd, int out_fd, uint64_t length, size_t piece_max) {
  struct FileSink : MaskSink {
    int fd;
    explicit FileSink(int out) : fd(out) {}
    int write(std::string_view text) override { return write_all(fd, text) ? 0 : -1; }
  } sink(out_fd);
  return mask_stream(masker, in_fd, sink, length, piece_max);
}
