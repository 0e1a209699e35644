// The host's streaming body parsers, fed in pieces of every size so that delimiters, header
// lines and escapes fall across the pieces' ends anywhere.
#include "appliance/host/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Writes down what a sink is told: [name|filename] when a part begins, its data as it is,
// (end) when it ends.
class Recorder : public PartSink {
 public:
  // take is the answer every part_begin gives. With false the parser has to skip each part's data,
  // yet the parts after it must still be found.
  explicit Recorder(bool take = true) : take_(take) {}
  bool part_begin(const PartHead& head) override {
    // Logged before the answer is given, so a refused part still leaves its head in the log, with
    // no data and no (end) after it.
    log += "[" + head.name + "|" + head.filename + "]";
    offsets.push_back(head.data_offset);
    return take_;
  }
  void part_data(const char* data, size_t size) override {
    log.append(data, size);
    // One entry for each call, so a test can check how large the pieces were. The log alone runs
    // them together and cannot show it.
    pieces.push_back(size);
  }
  void part_end() override { log += "(end)"; }

  std::string log;
  std::vector<size_t> pieces;
  std::vector<uint64_t> offsets;  // each part's data_offset

 private:
  bool take_;
};

// What one run over a body gave. The log counts even when whole is false: parts told to the sink
// before the fault stay in it.
struct Parsed {
  std::string log;
  bool whole;
  std::vector<uint64_t> offsets;
};

// Hands body to a parser piece bytes at a time, giving back what it left each time.
Parsed multipart_in_pieces(const std::string& body, size_t piece, bool take = true) {
  // The boundary is fixed here, so every body given to this helper has to use XyZ12, as part() and
  // kEnd do.
  Recorder recorder(take);
  MultipartParser parser("XyZ12", recorder);
  std::string pending;
  for (size_t at = 0; at < body.size(); at += piece) {
    // append stops at the body's end by itself, so the last piece may be shorter: 10 bytes in
    // pieces of 4 go in as 4, 4 and 2.
    pending.append(body, at, piece);
    // feed returns how many bytes it is done with. Only those are dropped; the rest stays at the
    // front of pending and is offered again with the next piece behind it, so a delimiter or
    // header line cut in two is seen whole in the end.
    pending.erase(0, parser.feed(pending.data(), pending.size()));
  }
  // finish gets what feed left and says whether the body was complete. It runs even for an empty
  // body, where the loop never does, and it must run before the log is copied, since it is still
  // handed unparsed bytes.
  bool whole = parser.finish(pending.data(), pending.size());
  return {recorder.log, whole, recorder.offsets};
}

// The line end after data belongs to the delimiter that follows, not to the data. A part is
// therefore only complete once another part() or kEnd stands behind it, and calls can simply be
// joined with +.
std::string part(const std::string& disposition, const std::string& data) {
  return "--XyZ12\r\nContent-Disposition: " + disposition + "\r\n\r\n" + data + "\r\n";
}

// Starts without a line end because part() already ends with one. Used alone it is a body with no
// parts.
const std::string kEnd = "--XyZ12--\r\n";

TEST(MultipartParserTest, PartsWholeHoweverTheBodyIsCut) {
  std::string binary;
  // The counter is an int because 256 must be reachable for the loop to end. The data includes a
  // zero byte, so it has to be kept in a std::string by length and not as a C string.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // The cuts are counted to the byte. In part() with name="a" the delimiter line takes 9 bytes,
  // the header 40 and the two line ends 4, so data begins at byte 53: substr(0, 55) leaves "da" of
  // "data", and substr(0, 30) ends right after "Content-Disposition: ". A change to part() or the
  // boundary moves these places.
  struct Case {
    const char* note;
    std::string body;
    // The exact log, also for bodies that fail. A bad line after a delimiter comes too late to
    // undo the part before it, so that row still expects "[a|]d(end)", while a bad header block
    // must leave no trace of its part.
    std::string log;
    bool whole;
  } kCases[] = {
      {"fields and a file",
       part(R"(form-data; name="api")", "KIVO.X") + part(R"(form-data; name="n")", "") +
           "--XyZ12\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a b.txt\"\r\n"
           "Content-Type: text/plain\r\n\r\nline\r\n" +
           kEnd,
       "[api|]KIVO.X(end)[n|](end)[f|a b.txt]line(end)", true},
      {"data that nearly holds the delimiter",
       part(R"(form-data; name="x")", "\r\n--XyZ1\r\n--XyZ\r\r\n-XyZ12--XyZ12\r") + kEnd,
       "[x|]\r\n--XyZ1\r\n--XyZ\r\r\n-XyZ12--XyZ12\r(end)", true},
      {"every byte value", part(R"(form-data; name="b"; filename="b.bin")", binary) + kEnd,
       "[b|b.bin]" + binary + "(end)", true},
      {"preamble, padding after the delimiter, epilogue",
       "ignored\r\n--XyZ12 \t\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n" + kEnd +
           "ignored too",
       "[p|]v(end)", true},
      {"first delimiter after a line end", "\r\n" + part(R"(form-data; name="p")", "v") + kEnd,
       "[p|]v(end)", true},
      {"no parts", kEnd, "", true},
      {"names and values as senders spell them",
       part(R"(FORM-DATA ; Name = plain ; FILENAME="x; y=z.txt")", "d") +
           "--XyZ12\r\ncontent-disposition: form-data; filename=\"\"; name=\"e\"\r\n\r\n\r\n" +
           kEnd,
       "[plain|x; y=z.txt]d(end)[e|](end)", true},
      // File names as senders write them: escapes in quoted strings, and RFC 6266's filename*.
      {"file names of every form",
       part(R"(form-data; name="q"; filename="a\"b.txt")", "1") +
           part(R"(form-data; name="w"; filename="C:\dir\a\\b.txt")", "2") +
           part(R"(form-data; name="x"; filename*=UTF-8''%E2%82%AC%20rates.txt)", "3") +
           part(R"(form-data; name="y"; filename*=utf-8''new.txt; filename="old.txt")", "4") +
           part(R"(form-data; name="z"; filename="old.txt"; filename*=UTF-8''new.txt)", "5") +
           part(R"(form-data; name="l"; filename*=ISO-8859-1'de'%E4.txt)", "6") +
           part(R"(form-data; name="u"; filename*=KOI8-R''x.txt; filename="kept.txt")", "7") +
           part(R"(form-data; name="v"; filename*=UTF-8''bad%4; filename="kept.txt")", "8") +
           part(R"(form-data; name="n"; filename*=UTF-8''a%00b)", "9") + kEnd,
       "[q|a\"b.txt]1(end)[w|C:\\dir\\a\\b.txt]2(end)[x|\xE2\x82\xAC rates.txt]3(end)"
       "[y|new.txt]4(end)[z|new.txt]5(end)[l|\xC3\xA4.txt]6(end)[u|kept.txt]7(end)"
       "[v|kept.txt]8(end)[n|]9(end)",
       true},
      // A part without a name cannot be a form field.
      {"no name", part(R"(form-data; filename="a.txt")", "d") + kEnd, "", false},
      {"no disposition", "--XyZ12\r\nContent-Type: text/plain\r\n\r\nd\r\n" + kEnd, "", false},
      {"not form-data", part(R"(attachment; name="a")", "d") + kEnd, "", false},
      {"unclosed quote", part(R"(form-data; name="a)", "d") + kEnd, "", false},
      {"text after a delimiter", part(R"(form-data; name="a")", "d") + "--XyZ12x\r\n", "[a|]d(end)",
       false},
      {"cut in a part's data", part(R"(form-data; name="a")", "data").substr(0, 55), "[a|]da",
       false},
      {"cut in the headers", part(R"(form-data; name="a")", "d").substr(0, 30), "", false},
      {"cut before the last delimiter's dashes", part(R"(form-data; name="a")", "d") + "--XyZ12",
       "[a|]d(end)", false},
      {"no delimiter at all", "just text", "", false},
      {"empty body", "", "", false},
  };
  for (const Case& c : kCases) {
    // Runs from single bytes up to the whole body in one piece. The max gives the empty body one
    // round; without it the loop would be skipped and the row would check nothing.
    for (size_t piece = 1; piece <= std::max<size_t>(c.body.size(), 1); ++piece) {
      SCOPED_TRACE(std::string(c.note) + ", pieces of " + std::to_string(piece));
      Parsed parsed = multipart_in_pieces(c.body, piece);
      // ASSERT ends the test at the first bad size, so one fault is not reported again for each
      // size after it. The trace names the row and the size.
      ASSERT_EQ(parsed.log, c.log);
      ASSERT_EQ(parsed.whole, c.whole);
    }
  }
}

TEST(MultipartParserTest, PartsKnowWhereTheirDataBegins) {
  // Offsets count from the start of the body, preamble included, whatever the pieces were.
  // "preamble\r\n" is 10 bytes and the first part's head 53, so AAA is expected at 63.
  std::string body = "preamble\r\n" + part(R"(form-data; name="a")", "AAA") +
                     part(R"(form-data; name="e")", "") +
                     "--XyZ12\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\nFFFF\r\n" +
                     kEnd;
  // The empty part has no data to search for. Its headers' last line end, the blank line and the
  // line end of the next delimiter make three in a row; 4 bytes past their start is where its data
  // would begin, here 121.
  std::vector<uint64_t> expected = {body.find("AAA"), body.find("\r\n\r\n\r\n") + 4,
                                    body.find("FFFF")};
  for (size_t piece = 1; piece <= body.size(); ++piece) {
    SCOPED_TRACE(piece);
    Parsed parsed = multipart_in_pieces(body, piece);
    ASSERT_TRUE(parsed.whole);
    ASSERT_EQ(parsed.offsets, expected);
  }
}

TEST(MultipartParserTest, PartsTheSinkRefusesAreSkipped) {
  // The refused data holds a near delimiter, so skipping still has to match the full boundary:
  // stopping at "\r\n--XyZ1" would break the body, and not looking at all would miss the end.
  std::string body = part(R"(form-data; name="a")", "first") +
                     part(R"(form-data; name="f"; filename="f.bin")", "\r\n--XyZ1 skipped") + kEnd;
  for (size_t piece = 1; piece <= body.size(); ++piece) {
    SCOPED_TRACE(piece);
    Parsed parsed = multipart_in_pieces(body, piece, false);
    ASSERT_EQ(parsed.log, "[a|][f|f.bin]");
    // Refusing parts is the sink's choice and no fault of the body, so the body still counts as
    // whole.
    ASSERT_TRUE(parsed.whole);
  }
}

TEST(MultipartParserTest, HeaderBlockHasALimit) {
  // One line is 10 + 1000 + 2 = 1012 bytes. With the 42 bytes of the disposition line, 15 of them
  // make 15222 bytes and 17 make 17246, so the limit must lie between. No single line is long; it
  // is their sum that is refused.
  std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  auto with_headers = [&](size_t lines) {
    std::string headers;
    for (size_t i = 0; i < lines; ++i) headers += filler;
    // The line end after the headers is the blank line that closes the block, and "d" is the
    // part's data.
    return "--XyZ12\r\nContent-Disposition: form-data; name=\"a\"\r\n" + headers + "\r\nd\r\n" +
           kEnd;
  };
  // The largest size is longer than either body, so the whole block arrives at once. The limit
  // must hold there too, not only when the block grows piece by piece.
  for (size_t piece : {1, 7, 4096, 1 << 20}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(multipart_in_pieces(with_headers(15), piece).whole);
    Parsed over = multipart_in_pieces(with_headers(17), piece);
    EXPECT_FALSE(over.whole);
    // The sink must not hear of a part whose headers are refused, even though its name stood in
    // the first header line.
    EXPECT_EQ(over.log, "");
  }
}

// An empty result means there is no boundary to parse with: another type, a missing or empty
// parameter, or no header at all, which nullptr stands for. Type and parameter names match in any
// case, and a quoted boundary may hold a space or a colon.
TEST(MultipartBoundaryTest, FromTheContentType) {
  struct Case {
    const char* type;
    std::string boundary;
  } kCases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/mixed; boundary=abc", ""},
      {"application/x-www-form-urlencoded", ""},
      {nullptr, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type ? c.type : "(none)");
    EXPECT_EQ(multipart_boundary(c.type), c.boundary);
  }
  // A boundary may have 70 characters, no more.
  std::string type = "multipart/form-data; boundary=";
  // The joined string is a temporary that lives until the whole statement ends, so the pointer
  // from c_str() is good during the call.
  EXPECT_EQ(multipart_boundary((type + std::string(70, 'b')).c_str()), std::string(70, 'b'));
  EXPECT_EQ(multipart_boundary((type + std::string(71, 'b')).c_str()), "");
}

// The fields a form-urlencoded body gives, and whether it was taken.
bool urlencoded_in_pieces(const std::string& body, size_t piece, FieldList& fields) {
  UrlencodedParser parser(fields);
  std::string pending;
  for (size_t at = 0; at < body.size(); at += piece) {
    pending.append(body, at, piece);
    pending.erase(0, parser.feed(pending.data(), pending.size()));
  }
  // With no "&" after the last field, only the end of the body shows that it is complete.
  return parser.finish(pending.data(), pending.size());
}

TEST(UrlencodedParserTest, FieldsWholeHoweverTheBodyIsCut) {
  // Fields are split before they are decoded, so %26 gives an "&" inside a value and does not end
  // it. The empty stretch in "&&" gives no field, while "empty=" and "flag" both give one with an
  // empty value.
  std::string body = "api=KIVO.X&&text=a%20b+c%26d&empty=&flag";
  FieldList expected = {{"api", "KIVO.X"}, {"text", "a b c&d"}, {"empty", ""}, {"flag", ""}};
  for (size_t piece = 1; piece <= body.size(); ++piece) {
    SCOPED_TRACE(piece);
    FieldList fields;
    ASSERT_TRUE(urlencoded_in_pieces(body, piece, fields));
    ASSERT_EQ(fields, expected);
  }
}

TEST(UrlencodedParserTest, LimitsOfTheHost) {
  std::string many;
  // The <= makes kMaxFields + 1 fields, the smallest number that must be refused.
  for (size_t i = 0; i <= kMaxFields; ++i) many += "f" + std::to_string(i) + "=1&";
  std::string encoded;
  // %78 is "x", so the body holds three bytes for each byte of the value. The limit is on the
  // decoded value; measuring the encoded text would refuse this one.
  for (size_t i = 0; i < kMaxFieldValue; ++i) encoded += "%78";
  struct Case {
    const char* note;
    std::string body;
    bool taken;
  } kCases[] = {
      {"one field too many", many, false},
      {"a value at the limit, every byte escaped", "v=" + encoded, true},
      {"a value one byte past it", "v=" + encoded + "x&w=1", false},
  };
  for (const Case& c : kCases) {
    for (size_t piece : {1000, 65536}) {
      SCOPED_TRACE(std::string(c.note) + ", pieces of " + std::to_string(piece));
      FieldList fields;
      EXPECT_EQ(urlencoded_in_pieces(c.body, piece, fields), c.taken);
    }
  }
}

// A reader of body that hands out at most piece bytes a call.
BodyReader reader_of(const std::string& body, size_t piece, size_t& at) {
  return [&body, piece, &at](char* buf, size_t size) -> long {
    // At the end of the body the last bound is 0, and the 0 returned tells read_body that nothing
    // more comes.
    size_t n = std::min({piece, size, body.size() - at});
    body.copy(buf, n, at);
    at += n;
    return static_cast<long>(n);
  };
}

TEST(ReadBodyTest, FileDataComesInPiecesOfTheBuffersSize) {
  std::string data(1 << 20, 'd');
  std::string body = part(R"(form-data; name="f"; filename="f.bin")", data) + kEnd;
  constexpr size_t kBuffer = 64 * 1024;
  size_t at = 0;
  Recorder recorder;
  MultipartParser parser("XyZ12", recorder);
  // The socket hands out little at a time; the parts must still come in large pieces.
  ASSERT_TRUE(read_body(reader_of(body, 1000, at), parser, kBuffer));
  EXPECT_EQ(recorder.log, "[f|f.bin]" + data + "(end)");
  ASSERT_GE(recorder.pieces.size(), 2u);
  // The last piece holds whatever remains and may be short, so it is left out.
  for (size_t i = 0; i + 1 < recorder.pieces.size(); ++i) {
    // A piece may fall short of the buffer by the headers in front of it or by bytes held back as
    // a possible delimiter. 256 bytes allow for that, while passing on single reads of 1000 bytes
    // would fail.
    EXPECT_GE(recorder.pieces[i], kBuffer - 256) << i;
  }
}

TEST(ReadBodyTest, FailuresOfTheReadAndOfTheBody) {
  std::string body = part(R"(form-data; name="a")", "v") + kEnd;
  Recorder recorder;
  MultipartParser failed_read("XyZ12", recorder);
  size_t given = 0;
  // given is also the state: the first call hands out 10 bytes, the delimiter line and one byte of
  // the header, and the next one fails.
  BodyReader read_then_fail = [&body, &given](char* buf, size_t size) -> long {
    if (given > 0) return -1;
    given = std::min<size_t>(size, 10);
    body.copy(buf, given);
    return static_cast<long>(given);
  };
  EXPECT_FALSE(read_body(read_then_fail, failed_read, 4096));

  // A header line longer than the buffer cannot be parsed there: refused, not a hang.
  std::string long_line = "--XyZ12\r\nContent-Disposition: form-data; name=\"" +
                          std::string(2000, 'n') + "\"\r\n\r\nv\r\n" + kEnd;
  size_t at = 0;
  MultipartParser too_long("XyZ12", recorder);
  EXPECT_FALSE(read_body(reader_of(long_line, 100, at), too_long, 1024));

  // The reader goes on from at, so it must return to the start for the new body. Each body also
  // gets a new parser; the recorder can be shared because its log is not looked at here.
  at = 0;
  MultipartParser whole("XyZ12", recorder);
  EXPECT_TRUE(read_body(reader_of(body, 3, at), whole, 1024));
}

// A body of many pieces is parsed while the next ones are read: every byte in order, the
// read's failure or the body's end wherever it falls, and no wait on a parser that stopped.
TEST(ReadBodyTest, BodiesOfManyPieces) {
  std::string data;
  // The bytes repeat only every 251, so pieces lost or swapped show up unless they are off by a
  // multiple of that. Each byte is 7 above the last, modulo 251, so "\r\n" (13, 10) never occurs
  // and the data cannot hold a delimiter.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7 % 251);
  std::string body = part(R"(form-data; name="a")", "v") +
                     part(R"(form-data; name="f"; filename="f.bin")", data) +
                     part(R"(form-data; name="g"; filename="g.bin")", data) + kEnd;
  const std::string log = "[a|]v(end)[f|f.bin]" + data + "(end)[g|g.bin]" + data + "(end)";
  struct Case {
    const char* note;
    // SIZE_MAX is never reached. The first file's data runs from byte 127 to 300127, so 200000
    // falls inside it. The closing delimiter is 11 bytes, so a failure 10 before the end leaves
    // just its first dash.
    size_t fail_at;  // the read fails once this much was read
    size_t buffer;
    bool whole;
  } kCases[] = {
      {"small pieces", SIZE_MAX, 100, true},
      {"a piece longer than the body's delimiters", SIZE_MAX, 4096, true},
      {"large pieces", SIZE_MAX, 64 * 1024, true},
      {"a read fails in the first file", 200000, 4096, false},
      {"a read fails in the last piece", body.size() - 10, 64 * 1024, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    size_t at = 0;
    BodyReader read = [&](char* buf, size_t size) -> long {
      if (at >= c.fail_at) return -1;
      // Stopping at fail_at exactly makes the next call the one that fails; the check above keeps
      // the subtraction from wrapping. The cap of 5000 keeps reads from lining up with the large
      // buffers.
      size_t n = std::min({size, body.size() - at, c.fail_at - at, size_t{5000}});
      body.copy(buf, n, at);
      at += n;
      return static_cast<long>(n);
    };
    Recorder recorder;
    MultipartParser parser("XyZ12", recorder);
    EXPECT_EQ(read_body(read, parser, c.buffer), c.whole);
    if (c.whole) {
      EXPECT_EQ(recorder.log, log);
    } else {
      // What came before the failure came in order.
      EXPECT_EQ(log.compare(0, recorder.log.size(), recorder.log), 0);
    }
  }
  // A header line longer than a piece stops the parsing; the reading stops a few pieces later.
  std::string long_line = "--XyZ12\r\nX-Long: " + std::string(10000, 'n') + "\r\n" +
                          std::string(1 << 20, 'm');
  size_t at = 0;
  Recorder recorder;
  MultipartParser parser("XyZ12", recorder);
  EXPECT_FALSE(read_body(reader_of(long_line, 4096, at), parser, 4096));
  // More than 1 MiB follows the long line, so a reader that went on to the end would be far past
  // these 81920 bytes. The bound is loose because pieces are read ahead of the parser.
  EXPECT_LT(at, 20u * 4096);
}

}  // namespace
