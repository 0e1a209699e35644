#include "logs/mask/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "frame/io.h"

namespace {

// Where a line longer than the buffer is cut, of its first size bytes: after a blank near the
// end if there is one, else never between a backslash and what it escapes (a quote inside a
// JSON value).
size_t long_line_cut(const char* line, size_t size) {
  for (size_t i = size; i > size - kCutWindow; --i) {
    if (line[i - 1] == ' ' || line[i - 1] == '\t') return i;
  }
  size_t backslashes = 0;
  while (backslashes < size && line[size - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1 ? size - 1 : size;
}

}  // namespace

int mask_stream(PrivateMasker& masker, int in_fd, MaskSink& sink, uint64_t length) {
  std::unique_ptr<char[]> buf(new char[kMaskPieceMax]);
  size_t len = 0;
  bool eof = false;
  SecretCarry carry = SecretCarry::kNone;
  std::string out;
  out.reserve(2 * kMaskPieceMax);
  while (!eof || len > 0) {
    while (!eof && len < kMaskPieceMax) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kMaskPieceMax - len, length));
      ssize_t n = want == 0 ? 0 : read(in_fd, buf.get() + len, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) eof = true;
      len += static_cast<size_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    size_t start = 0;
    while (start < len) {
      const char* line = buf.get() + start;
      // The patterns never take a line end, so the whole lines in the buffer are masked in one
      // go, unless a cut line's secret goes on in the first.
      const char* nl = static_cast<const char*>(
          carry == SecretCarry::kNone ? memrchr(line, '\n', len - start) : memchr(line, '\n', len - start));
      if (nl != nullptr) {
        masker.mask_piece(std::string_view(line, nl - line), carry, out);
        out += '\n';
        carry = SecretCarry::kNone;
        start = nl + 1 - buf.get();
        continue;
      }
      size_t cut = len - start;
      if (!eof) {
        // A line longer than the buffer.
        if (start > 0) break;
        cut = long_line_cut(line, cut);
      }
      masker.mask_piece(std::string_view(line, cut), carry, out);
      start += cut;
      break;
    }
    memmove(buf.get(), buf.get() + start, len - start);
    len -= start;
    if (out.size() >= kMaskPieceMax || (eof && len == 0)) {
      if (!out.empty() && sink.write(out) != 0) return -1;
      out.clear();
    }
  }
  return out.empty() ? 0 : sink.write(out);
}

int mask_stream(PrivateMasker& masker, int in_fd, int out_fd, uint64_t length) {
  struct FileSink : MaskSink {
    int fd;
    explicit FileSink(int out) : fd(out) {}
    int write(std::string_view text) override { return write_all(fd, text) ? 0 : -1; }
  } sink(out_fd);
  return mask_stream(masker, in_fd, sink, length);
}
