// The host's form-urlencoded readers: a body fed in pieces of random sizes gives the same
// fields as fed at once, and the fields written back (every byte percent-encoded) read back
// the same from a query string.
#include <string>

#include "appliance/host/multipart.h"
#include "appliance/host/values.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool read_in_pieces(const std::string& body, std::minstd_rand& choices, FieldList& fields) {
  UrlencodedParser parser(fields);
  std::string pending;
  size_t at = 0;
  const size_t max_piece = 1 + choices() % 300;
  while (at < body.size()) {
    size_t piece = 1 + choices() % max_piece;
    pending.append(body, at, piece);
    at += std::min(piece, body.size() - at);
    pending.erase(0, parser.feed(pending.data(), pending.size()));
  }
  return parser.finish(pending.data(), pending.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::minstd_rand choices = FuzzInput(data, size).choices();

  FieldList at_once;
  UrlencodedParser parser(at_once);
  size_t used = parser.feed(body.data(), body.size());
  const bool at_once_read = parser.finish(body.data() + used, body.size() - used);

  FieldList pieces;
  const bool pieces_read = read_in_pieces(body, choices, pieces);
  FUZZ_CHECK(at_once_read == pieces_read, "whether the body is read depends on its pieces");
  FUZZ_CHECK(at_once == pieces, "the fields depend on the pieces");

  // The query-string reader over the same text, up to its first NUL as the host passes it.
  FieldList query;
  parse_query_string(body.c_str(), query);

  if (!at_once_read) return 0;
  std::string written;
  for (const auto& [name, value] : at_once) {
    written += (written.empty() ? "" : "&") + percent_encoded(name) + "=" + percent_encoded(value);
  }
  FieldList again;
  FUZZ_CHECK(parse_query_string(written.c_str(), again), "the fields written back are refused");
  FUZZ_CHECK(again == at_once, "the fields written back read otherwise");
  return 0;
}
