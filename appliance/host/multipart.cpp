#include "appliance/host/multipart.h"

#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// The longest encoded name=value piece of a form-urlencoded body: a value at the decoded limit
// with every byte percent-encoded, and a name of up to 4 KiB.
constexpr size_t kMaxEncodedPiece = 3 * kMaxFieldValue + 4096;
// Spaces or tabs a sender may put after a delimiter before its line end.
constexpr size_t kMaxPadding = 64;

std::string trim(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

// The offset of the first whole delimiter in data (found), else of the earliest tail that may
// begin one, else size: what lies before the offset is certainly not part of a delimiter.
size_t find_delimiter(const char* data, size_t size, const std::string& delimiter, bool& found) {
  const void* hit = memmem(data, size, delimiter.data(), delimiter.size());
  found = hit != nullptr;
  if (found) return static_cast<const char*>(hit) - data;
  size_t start = size - std::min(size, delimiter.size() - 1);
  for (size_t at = start; at < size; ++at) {
    if (data[at] == delimiter[0] && memcmp(data + at, delimiter.data(), size - at) == 0) return at;
  }
  return size;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An extended value of RFC 5987, charset'language'percent-encoded bytes, as UTF-8 text.
// False for another charset, a bad escape or a NUL.
bool decode_extended_value(const std::string& value, std::string& text) {
  size_t first = value.find('\'');
  size_t second = first == std::string::npos ? first : value.find('\'', first + 1);
  if (second == std::string::npos) return false;
  std::string charset = value.substr(0, first);
  bool latin1 = strcasecmp(charset.c_str(), "ISO-8859-1") == 0;
  if (!latin1 && strcasecmp(charset.c_str(), "UTF-8") != 0) return false;
  text.clear();
  for (size_t at = second + 1; at < value.size(); ++at) {
    unsigned char byte = static_cast<unsigned char>(value[at]);
    if (byte == '%') {
      int high = at + 2 < value.size() ? hex_digit(value[at + 1]) : -1;
      int low = high < 0 ? -1 : hex_digit(value[at + 2]);
      if (low < 0) return false;
      byte = static_cast<unsigned char>(high * 16 + low);
      at += 2;
    }
    if (byte == 0) return false;
    if (latin1 && byte >= 0x80) {
      text += static_cast<char>(0xc0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3f));
    } else {
      text += static_cast<char>(byte);
    }
  }
  return true;
}

// The parameters of a Content-Disposition value. A quoted string may escape a quote or a
// backslash with a backslash; any other backslash is itself (a Windows path stays as sent).
// filename* (RFC 6266) names the file too, and wins over filename.
bool parse_disposition(const std::string& value, PartHead& head, bool& has_name) {
  size_t at = value.find(';');
  if (strcasecmp(trim(value.substr(0, at)).c_str(), "form-data") != 0) return false;
  has_name = false;
  bool extended_name = false;
  while (at != std::string::npos && at < value.size()) {
    ++at;  // past ';'
    size_t equals = value.find_first_of("=;", at);
    std::string key = trim(value.substr(at, equals == std::string::npos ? equals : equals - at));
    if (equals == std::string::npos || value[equals] == ';') {
      at = equals;
      continue;
    }
    size_t start = value.find_first_not_of(" \t", equals + 1);
    std::string text;
    if (start != std::string::npos && value[start] == '"') {
      size_t end = start + 1;
      for (; end < value.size() && value[end] != '"'; ++end) {
        bool escaped = value[end] == '\\' && end + 1 < value.size() &&
                       (value[end + 1] == '"' || value[end + 1] == '\\');
        if (escaped) ++end;
        text += value[end];
      }
      if (end >= value.size()) return false;
      at = value.find(';', end);
    } else {
      at = value.find(';', equals);
      text = trim(value.substr(equals + 1, at == std::string::npos ? at : at - equals - 1));
    }
    if (strcasecmp(key.c_str(), "name") == 0) {
      head.name = text;
      has_name = true;
    } else if (strcasecmp(key.c_str(), "filename") == 0) {
      if (!extended_name) head.filename = text;
    } else if (strcasecmp(key.c_str(), "filename*") == 0) {
      std::string decoded;
      if (decode_extended_value(text, decoded) && !decoded.empty()) {
        head.filename = decoded;
        extended_name = true;
      }
    }
  }
  return true;
}

}  // namespace

std::string multipart_boundary(const char* content_type) {
  static const char kType[] = "multipart/form-data";
  if (content_type == nullptr || strncasecmp(content_type, kType, sizeof(kType) - 1) != 0) {
    return "";
  }
  std::string rest = content_type + sizeof(kType) - 1;
  for (size_t at = rest.find(';'); at != std::string::npos; at = rest.find(';', at + 1)) {
    std::string param = trim(rest.substr(at + 1, rest.find(';', at + 1) - at - 1));
    if (strncasecmp(param.c_str(), "boundary=", 9) != 0) continue;
    std::string boundary = trim(param.substr(9));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
      boundary = boundary.substr(1, boundary.size() - 2);
    }
    return boundary.size() >= 1 && boundary.size() <= 70 ? boundary : "";
  }
  return "";
}

MultipartParser::MultipartParser(const std::string& boundary, PartSink& sink)
    : delimiter_("\r\n--" + boundary), sink_(sink) {}

size_t MultipartParser::feed(const char* data, size_t size) {
  size_t used = 0;
  while (used < size) {
    size_t taken = step(data + used, size - used);
    if (taken == 0) break;
    used += taken;
    position_ += taken;
  }
  return used;
}

// Takes what it can of data in the current state: the bytes consumed, 0 when it needs more.
size_t MultipartParser::step(const char* data, size_t size) {
  bool found = false;
  switch (state_) {
    case State::kStart: {
      // The first delimiter may open the body without the line end before it.
      const char* dashes = delimiter_.data() + 2;
      size_t length = delimiter_.size() - 2;
      if (memcmp(data, dashes, std::min(size, length)) != 0) {
        state_ = State::kPreamble;
        return step(data, size);
      }
      if (size < length) return 0;
      state_ = State::kAfterDelimiter;
      return length;
    }
    case State::kPreamble: {
      size_t at = find_delimiter(data, size, delimiter_, found);
      if (!found) return at;
      state_ = State::kAfterDelimiter;
      return at + delimiter_.size();
    }
    case State::kAfterDelimiter:
      return after_delimiter(data, size);
    case State::kHeaders:
      return header_line(data, size);
    case State::kData: {
      size_t at = find_delimiter(data, size, delimiter_, found);
      if (taking_ && at > 0) sink_.part_data(data, at);
      if (!found) return at;
      if (taking_) sink_.part_end();
      state_ = State::kAfterDelimiter;
      return at + delimiter_.size();
    }
    case State::kEpilogue:
    case State::kMalformed:
      return size;
  }
  return 0;
}

// After a delimiter: "--" ends the body; else optional padding and a line end open a part.
size_t MultipartParser::after_delimiter(const char* data, size_t size) {
  if (size < 2) return 0;
  if (data[0] == '-' && data[1] == '-') {
    state_ = State::kEpilogue;
    return 2;
  }
  size_t at = 0;
  while (at < size && (data[at] == ' ' || data[at] == '\t')) ++at;
  if (at > kMaxPadding || (at < size && data[at] != '\r') ||
      (at + 1 < size && data[at + 1] != '\n')) {
    state_ = State::kMalformed;
    return size;
  }
  if (at + 1 >= size) return 0;
  state_ = State::kHeaders;
  head_ = PartHead();
  has_name_ = false;
  header_bytes_ = 0;
  return at + 2;
}

// One header line of a part, or the empty line that ends them.
size_t MultipartParser::header_line(const char* data, size_t size) {
  const void* end = memmem(data, size, "\r\n", 2);
  size_t length = end ? static_cast<const char*>(end) - data : size;
  if (header_bytes_ + length + 2 > kMaxPartHeaders) {
    state_ = State::kMalformed;
    return size;
  }
  if (end == nullptr) return 0;
  header_bytes_ += length + 2;
  if (length == 0) {
    if (!has_name_) {
      state_ = State::kMalformed;
      return size;
    }
    head_.data_offset = position_ + 2;
    taking_ = sink_.part_begin(head_);
    state_ = State::kData;
    return 2;
  }
  std::string line(data, length);
  size_t colon = line.find(':');
  if (colon != std::string::npos &&
      strcasecmp(trim(line.substr(0, colon)).c_str(), "Content-Disposition") == 0 &&
      !parse_disposition(line.substr(colon + 1), head_, has_name_)) {
    state_ = State::kMalformed;
    return size;
  }
  return length + 2;
}

bool MultipartParser::finish(const char* /*rest*/, size_t /*size*/) {
  return state_ == State::kEpilogue;
}

size_t UrlencodedParser::feed(const char* data, size_t size) {
  if (refused_) return size;
  size_t used = 0;
  while (const void* amp = memchr(data + used, '&', size - used)) {
    size_t end = static_cast<const char*>(amp) - data;
    if (!piece(data + used, end - used)) {
      refused_ = true;
      return size;
    }
    used = end + 1;
  }
  if (size - used > kMaxEncodedPiece) {
    refused_ = true;
    return size;
  }
  return used;
}

bool UrlencodedParser::finish(const char* rest, size_t size) {
  return !refused_ && piece(rest, size);
}

bool UrlencodedParser::piece(const char* data, size_t size) {
  return parse_query_string(std::string(data, size).c_str(), fields_);
}

namespace {

// The pieces of a body on their way from the thread that reads them to the one that parses
// them, in a ring of kSlots buffers taken in turn. Each slot has room for a whole piece and,
// before it, for what the parser left of the previous piece, so that the two meet without
// moving the piece.
class PieceRing {
 public:
  static constexpr size_t kSlots = 4;

  struct Slot {
    std::unique_ptr<char[]> memory;
    char* data = nullptr;  // the piece, after room of the piece's size
    size_t size = 0;
    bool last = false;    // the body ended with this piece
    bool failed = false;  // a read failed: the piece is not the body's
  };

  explicit PieceRing(size_t piece_size) : piece_size_(piece_size) {}

  size_t piece_size() const { return piece_size_; }

  // The slot of piece k to fill, once the parser has given it back; nullptr when the parser
  // has stopped.
  Slot* to_fill(uint64_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || k - released_ < kSlots; });
    if (stopped_) return nullptr;
    Slot& slot = slots_[k % kSlots];
    if (!slot.memory) {
      slot.memory.reset(new char[2 * piece_size_]);
      slot.data = slot.memory.get() + piece_size_;
    }
    return &slot;
  }
  void filled(uint64_t k) {
    std::lock_guard<std::mutex> lock(mutex_);
    filled_ = k + 1;
    changed_.notify_all();
  }
  // Piece k once it is read.
  Slot& to_parse(uint64_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return k < filled_; });
    return slots_[k % kSlots];
  }
  // The pieces before k may be filled again.
  void release(uint64_t k) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = k;
    changed_.notify_all();
  }
  // The parser takes no more pieces.
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
 private:
  const size_t piece_size_;
  Slot slots_[kSlots];
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t filled_ = 0;    // pieces read
  uint64_t released_ = 0;  // pieces parsed and given back
  bool stopped_ = false;
};

// Reads piece k into its slot, filling it unless the body ends. False when no piece follows.
bool read_piece(const BodyReader& read, PieceRing& ring, uint64_t k) {
  PieceRing::Slot* slot = ring.to_fill(k);
  if (slot == nullptr) return false;
  slot->size = 0;
  slot->last = false;
  slot->failed = false;
  while (slot->size < ring.piece_size()) {
    long got = read(slot->data + slot->size, ring.piece_size() - slot->size);
    if (got <= 0) {
      slot->failed = got < 0;
      slot->last = got == 0;
      break;
    }
    slot->size += static_cast<size_t>(got);
  }
  ring.filled(k);
  return !slot->last && !slot->failed;
}

// Feeds the pieces to parser in order until the body ends or cannot go on. True when the
// body was read whole and the parser found it so.
bool parse_pieces(PieceRing& ring, BodyParser& parser) {
  const char* rest = nullptr;  // what the parser left of the previous piece
  size_t rest_size = 0;
  bool whole = false;
  for (uint64_t k = 0;; ++k) {
    PieceRing::Slot& slot = ring.to_parse(k);
    if (slot.failed) break;
    char* start = slot.data - rest_size;
    if (rest_size > 0) memcpy(start, rest, rest_size);
    ring.release(k);
    size_t have = rest_size + slot.size;
    size_t used = parser.feed(start, have);
    rest = start + used;
    rest_size = have - used;
    if (slot.last) {
      whole = parser.finish(rest, rest_size);
      break;
    }
    // Every parser leaves less than a piece; this guards against one that does not.
    if (rest_size >= ring.piece_size()) break;
  }
  ring.stop();
  return whole;
}

}  // namespace

bool read_body(const BodyReader& read, BodyParser& parser, size_t buffer_size) {
  PieceRing ring(buffer_size);
  // A body of one piece is parsed here; a longer one on its own thread.
  if (!read_piece(read, ring, 0)) return parse_pieces(ring, parser);
  bool whole = false;
  std::thread parsing;
  try {
    parsing = std::thread([&] { whole = parse_pieces(ring, parser); });
  } catch (const std::system_error&) {
    return false;
  }
  for (uint64_t k = 1; read_piece(read, ring, k); ++k) {
  }
  parsing.join();
  return whole;
}
