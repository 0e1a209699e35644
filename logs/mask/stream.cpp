#include "logs/mask/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "frame/io.h"

int mask_stream(PrivateMasker& masker, int in_fd, MaskSink& sink, uint64_t length, size_t piece_max) {
  std::unique_ptr<char[]> buf(new char[piece_max]);
  size_t len = 0;
  bool eof = false;
  MaskCarry carry;
  std::string out;
  out.reserve(2 * piece_max);
  while (!eof || len > 0) {
    while (!eof && len < piece_max) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece_max - len, length));
      ssize_t n = want == 0 ? 0 : read(in_fd, buf.get() + len, want);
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
    if (const void* nl = memrchr(buf.get(), '\n', len)) {
      start = static_cast<const char*>(nl) + 1 - buf.get();
      masker.mask_piece(std::string_view(buf.get(), start), carry, out);
    }
    if (start < len && (eof || start == 0)) {
      const std::string_view rest(buf.get() + start, len - start);
      const size_t cut = eof ? rest.size() : masker.safe_cut(rest);
      masker.mask_piece(rest.substr(0, cut), carry, out);
      start += cut;
    }
    memmove(buf.get(), buf.get() + start, len - start);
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
