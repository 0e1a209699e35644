#include "appliance/programs/gzip/inflate_members.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "frame/io.h"

namespace {

constexpr size_t kChunk = 1 << 17;
constexpr unsigned char kMagic = 0x1f;

struct InflateEnd {
  void operator()(z_stream* s) const { inflateEnd(s); }
};

// Refills an empty input. false on a read error; *ended at the input's end.
bool refill(int in, z_stream& s, unsigned char* buffer, bool* ended) {
  if (s.avail_in > 0) return true;
  for (;;) {
    ssize_t n = read(in, buffer, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    *ended = n == 0;
    s.next_in = buffer;
    s.avail_in = static_cast<uInt>(n);
    return true;
  }
}

}  // namespace

InflateResult inflate_members(int in, int out, const char** why) {
  z_stream s{};
  // 16 + the largest window: gzip members only, with their header and trailer checked.
  if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) {
    *why = strerror(ENOMEM);
    return InflateResult::kBroken;
  }
  std::unique_ptr<z_stream, InflateEnd> owner(&s);
  auto input = std::make_unique<unsigned char[]>(kChunk);
  auto output = std::make_unique<unsigned char[]>(kChunk);
  bool members = false;  // at least one whole member read
  bool ended = false;
  for (;;) {
    if (!refill(in, s, input.get(), &ended)) {
      *why = strerror(errno);
      return InflateResult::kBroken;
    }
    if (ended) {
      if (members) return InflateResult::kOk;
      *why = "unexpected end of file";
      return InflateResult::kBroken;
    }
    // Between members, anything but a gzip start is trailing bytes, not a broken member.
    if (*s.next_in != kMagic) {
      if (members) return InflateResult::kTrailing;
      *why = "not in gzip format";
      return InflateResult::kBroken;
    }
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (!refill(in, s, input.get(), &ended)) {
        *why = strerror(errno);
        return InflateResult::kBroken;
      }
      if (ended) {
        *why = "unexpected end of file";
        return InflateResult::kBroken;
      }
      s.next_out = output.get();
      s.avail_out = kChunk;
      rc = inflate(&s, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        *why = s.msg ? s.msg : "invalid compressed data";
        return InflateResult::kBroken;
      }
      size_t produced = kChunk - s.avail_out;
      if (out >= 0 && produced > 0 && !write_all(out, output.get(), produced)) {
        *why = strerror(errno);
        return InflateResult::kBroken;
      }
    }
    members = true;
    inflateReset(&s);
  }
}
