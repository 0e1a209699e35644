// The host's multipart/form-data parser. Two bodies per input: one the target builds from the
// input's parts (every part must come out whole, at its place, and the body well formed), and
// the input itself as a body; each is fed in pieces of random sizes as the host feeds it
// (what the parser leaves comes again at the front of the next piece), and the input as a
// body must give the same parts in any pieces as in one.
#include <algorithm>
#include <string>
#include <vector>

#include "appliance/host/multipart.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Part {
  std::string name;
  std::string filename;
  std::string data;
  uint64_t offset = 0;
  bool operator==(const Part& other) const {
    return name == other.name && filename == other.filename && data == other.data &&
           offset == other.offset;
  }
};

// Keeps the parts it takes, and checks that the parser calls it in order.
class CollectingSink : public PartSink {
 public:
  explicit CollectingSink(uint32_t refused) : refused_(refused) {}
  bool part_begin(const PartHead& head) override {
    FUZZ_CHECK(!open_, "a part begins inside another");
    bool take = (refused_ >> (begun_++ % 32) & 1) == 0;
    if (!take) return false;
    parts.push_back({head.name, head.filename, std::string(), head.data_offset});
    open_ = true;
    return true;
  }
  void part_data(const char* data, size_t size) override {
    FUZZ_CHECK(open_, "data outside a part that was taken");
    FUZZ_CHECK(size > 0, "an empty piece of data");
    parts.back().data.append(data, size);
  }
  void part_end() override {
    FUZZ_CHECK(open_, "a part ends that did not begin");
    open_ = false;
  }
  bool open() const { return open_; }
  std::vector<Part> parts;

 private:
  uint32_t refused_;  // bit k: the sink refuses the k-th part (mod 32)
  uint32_t begun_ = 0;
  bool open_ = false;
};

// Feeds body in pieces of 1 to max_piece bytes; what Finish says.
bool feed(BodyParser& parser, const std::string& body, std::minstd_rand& choices,
          size_t max_piece) {
  std::string pending;
  size_t at = 0;
  while (at < body.size()) {
    size_t piece = 1 + choices() % max_piece;
    pending.append(body, at, piece);
    at += std::min(piece, body.size() - at);
    size_t used = parser.feed(pending.data(), pending.size());
    FUZZ_CHECK(used <= pending.size(), "the parser consumed more than it was given");
    pending.erase(0, used);
    // The host's pieces must always have room for what is left and the next piece.
    FUZZ_CHECK(pending.size() < kMaxPartHeaders + 80, "the parser left too much unconsumed");
  }
  return parser.finish(pending.data(), pending.size());
}

std::string keep_only(const std::string& text, const std::string& allowed, size_t most) {
  std::string out;
  for (char c : text) {
    if (out.size() < most && allowed.find(c) != std::string::npos) out += c;
  }
  return out;
}

std::string drop(const std::string& text, const std::string& refused, size_t most) {
  std::string out;
  for (char c : text) {
    if (out.size() < most && refused.find(c) == std::string::npos) out += c;
  }
  return out;
}

// A boundary of the allowed characters whose delimiter occurs in no part's data, nor across
// its end.
std::string choose_boundary(const std::string& seed, const std::vector<Part>& parts) {
  static const std::string kBoundaryChars =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'()+_,-./:=?";
  std::string base = keep_only(seed, kBoundaryChars, 40);
  for (unsigned k = 0;; ++k) {
    std::string boundary =
        base + (k == 0 && !base.empty() ? std::string() : "x" + std::to_string(k));
    std::string delimiter = "\r\n--" + boundary;
    bool clear = true;
    for (const Part& part : parts) {
      clear = clear && (part.data + delimiter).find(delimiter) == part.data.size();
    }
    if (clear) return boundary;
  }
}

// A quoted string's text as a browser writes it: a backslash escaped, so that it reads back as
// it was (the quotes themselves were dropped from the input).
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void check_built_body(FuzzInput& input, std::minstd_rand& choices) {
  const uint8_t flags = input.byte();
  const uint32_t refused = input.byte();
  const std::string boundary_seed = input.field('\xff');
  std::vector<Part> parts;
  while (!input.empty() && parts.size() < 16) {
    Part part;
    part.name = drop(input.field('\xff'), "\"\r\n", 512);
    part.filename = drop(input.field('\xff'), "\"\r\n", 512);
    part.data = input.field('\xfe');
    parts.push_back(part);
  }
  const std::string boundary = choose_boundary(boundary_seed, parts);

  // The Content-Type names it, quoted or not.
  const std::string type = (flags & 1) ? "multipart/form-data; boundary=\"" + boundary + "\""
                                       : "Multipart/Form-Data;charset=utf-8; boundary=" + boundary;
  FUZZ_CHECK(multipart_boundary(type.c_str()) == boundary, "the boundary read from the type");

  std::string body = (flags & 2) ? "a preamble, ignored\r\n" : "";
  std::vector<Part> expected;
  for (size_t k = 0; k < parts.size(); ++k) {
    Part& part = parts[k];
    body += (body.empty() ? "--" : "\r\n--") + boundary;
    if (flags & 4) body += " \t";  // padding after the delimiter
    body += "\r\nContent-Disposition: form-data; name=\"" + escaped(part.name) + "\"";
    if (!part.filename.empty()) body += "; filename=\"" + escaped(part.filename) + "\"";
    body += "\r\n";
    if (flags & 8) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n";
    part.offset = body.size();
    body += part.data;
    if ((refused >> (k % 32) & 1) == 0) expected.push_back(part);
  }
  body += "\r\n--" + boundary + "--";
  if (flags & 16) body += "\r\nan epilogue, ignored\r\n";

  CollectingSink sink(refused);
  MultipartParser parser(boundary, sink);
  const bool whole = feed(parser, body, choices, 1 + (flags >> 5) * 700);
  FUZZ_CHECK(whole, "a well-formed body read as malformed");
  FUZZ_CHECK(!sink.open(), "a part left open at the end");
  FUZZ_CHECK(sink.parts == expected, "the parts came out otherwise than they went in");
}

void check_raw_body(const std::string& body, std::minstd_rand& choices) {
  const std::string boundary = "fz";
  CollectingSink at_once_sink(0);
  MultipartParser at_once(boundary, at_once_sink);
  size_t used = at_once.feed(body.data(), body.size());
  const bool at_once_whole = at_once.finish(body.data() + used, body.size() - used);

  CollectingSink pieces_sink(0);
  MultipartParser pieces(boundary, pieces_sink);
  const bool pieces_whole = feed(pieces, body, choices, 1 + choices() % 64);
  FUZZ_CHECK(at_once_whole == pieces_whole, "whether the body is whole depends on its pieces");
  FUZZ_CHECK(at_once_sink.parts == pieces_sink.parts, "the parts depend on the pieces");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  std::minstd_rand choices = input.choices();
  check_raw_body(std::string(reinterpret_cast<const char*>(data), size), choices);
  check_built_body(input, choices);
  multipart_boundary(std::string(reinterpret_cast<const char*>(data), size).c_str());
  return 0;
}
