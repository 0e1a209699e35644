// Request bodies read as they arrive: a streaming multipart/form-data parser, a streaming
// form-urlencoded one, and the loop that feeds either from a reader in large pieces.
//
// Why not civetweb's mg_handle_form_request, which the host used at first: for a file part it
// opens the path it is given itself (overwriting what is there) and reports only once the file
// is whole, so the host could neither create the file exclusively (O_EXCL, O_NOFOLLOW, 0600)
// nor see its data arrive: no disk reservation step by step against the budget of all
// uploads, no cap while a chunked body is stored, no progress for the minimum-rate deadline.
// Its callbacks could not stop a body past the limits either: civetweb 1.15 overruns a buffer
// when a url-encoded field is aborted. It reads and writes in turn on the request's thread, and
// Debian's build (1.15) looks for filename= only, never filename*=.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "appliance/host/values.h"

// The longest header block of one part; a part beyond it makes the body malformed.
constexpr size_t kMaxPartHeaders = 16 * 1024;

// The boundary named by a Content-Type of multipart/form-data; "" when the type is another or
// its boundary is missing or not 1 to 70 characters.
std::string multipart_boundary(const char* content_type);

// What a part's Content-Disposition says of it.
struct PartHead {
  std::string name;
  std::string filename;  // "" when the part carries none
  uint64_t data_offset = 0;  // where the part's data begins in the body
};

// Receives the parts of a body in order.
class PartSink {
 public:
  virtual ~PartSink() = default;
  // A part begins. False: its data is dropped, and no PartEnd follows.
  virtual bool part_begin(const PartHead& head) = 0;
  // The next piece of the part's data.
  virtual void part_data(const char* data, size_t size) = 0;
  // The part's data is whole.
  virtual void part_end() = 0;
};

// A parser of one body: Feed takes the body's bytes from the front and says how many it
// consumed; the bytes it left (a delimiter or header line cut by the piece's end) must come
// again at the front of the next call, followed by more of the body.
class BodyParser {
 public:
  virtual ~BodyParser() = default;
  virtual size_t feed(const char* data, size_t size) = 0;
  // The body ended with rest, the bytes Feed left. True when it was whole and well formed.
  virtual bool finish(const char* rest, size_t size) = 0;
};

// multipart/form-data (RFC 7578): preamble and epilogue ignored, parts handed to sink. A
// malformed body is read on to its end and dropped, so its sender still gets the answer.
class MultipartParser : public BodyParser {
 public:
  MultipartParser(const std::string& boundary, PartSink& sink);
  size_t feed(const char* data, size_t size) override;
  bool finish(const char* rest, size_t size) override;

 private:
  enum class State { kStart, kPreamble, kAfterDelimiter, kHeaders, kData, kEpilogue, kMalformed };
  size_t step(const char* data, size_t size);
  size_t after_delimiter(const char* data, size_t size);
  size_t header_line(const char* data, size_t size);

  std::string delimiter_;  // CRLF "--" boundary
  PartSink& sink_;
  State state_ = State::kStart;
  PartHead head_;
  bool has_name_ = false;
  bool taking_ = false;
  size_t header_bytes_ = 0;
  uint64_t position_ = 0;  // the body's bytes consumed before the current step
};

// application/x-www-form-urlencoded, appended to fields under parse_query_string's limits;
// a body past them is read on to its end and refused.
class UrlencodedParser : public BodyParser {
 public:
  explicit UrlencodedParser(FieldList& fields) : fields_(fields) {}
  size_t feed(const char* data, size_t size) override;
  bool finish(const char* rest, size_t size) override;

 private:
  bool piece(const char* data, size_t size);
  FieldList& fields_;
  bool refused_ = false;
};

// Reads into buf up to size bytes: how many it read, 0 at the body's end, -1 on failure.
using BodyReader = std::function<long(char* buf, size_t size)>;

// Feeds the whole body to parser in pieces of buffer_size bytes, each filled by read before it
// is fed, so that parts come in pieces of about that size. A body longer than one piece is
// parsed on a second thread while the calling thread reads the next pieces, a few ahead at
// most: a slow sink never stalls the socket for longer than that. True when the body was read
// to its end and the parser found it whole.
bool read_body(const BodyReader& read, BodyParser& parser, size_t buffer_size);
