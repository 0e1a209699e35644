// The host objects a handler sees and the form-body writer.
#include "platform/webapi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "appliance/platform/webapi_host.h"

namespace {

// The reader's result is not looked at, so each literal passed in must be valid JSON; a mistake in
// one shows up only in a later comparison.
Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

// size() counts the elements of an array, not characters: ["obx"] has 1 and passes, [1,2,3] has 3
// and is refused.
bool short_text(const Json::Value& value) { return value.size() <= 2; }
bool refuse_all(const Json::Value&) { return false; }

TEST(APIRequest, GetParamGivesOneOrAll) {
  Json::Value params = parse(R"({"a":1,"b":null})");
  KIVO::APIRequest request(params, "sid", "ger");
  // An empty name asks for the whole parameter object, not for a member called "".
  EXPECT_EQ(request.GetParam("", Json::Value()), params);
  EXPECT_EQ(request.GetParam("a", Json::Value()), Json::Value(1));
  // Present but null is the parameter's value, not the fallback.
  EXPECT_TRUE(request.GetParam("b", Json::Value(7)).isNull());
  EXPECT_EQ(request.GetParam("missing", Json::Value("dflt")), Json::Value("dflt"));
  EXPECT_EQ(request.GetSessionID(), "sid");
  EXPECT_EQ(request.GetUILanguage(), "ger");
}

TEST(APIRequest, TypedParametersNeedTypeAndValidator) {
  KIVO::APIRequest request(
      parse(R"({"t":true,"f":false,"s":"true","n":1,"arr":["obx"],"big":[1,2,3],"obj":{}})"), "",
      "");
  // A null validator leaves the decision to the type check alone; present is what IsPresent() must
  // then say.
  struct Case {
    const char* name;
    KIVO::APIParamValidator validator;
    bool present;
  } kBools[] = {
      {"t", nullptr, true},     {"f", nullptr, true},
      {"s", nullptr, false},  // the text "true" is not a boolean
      {"n", nullptr, false},    {"missing", nullptr, false},
      {"t", refuse_all, false},
  };
  for (const Case& c : kBools) {
    SCOPED_TRACE(c.name);
    KIVO::APIParameter<bool> value = request.GetAndCheckBool(c.name, 0, c.validator);
    EXPECT_EQ(value.IsPresent(), c.present);
  }
  // Each fallback is picked to tell the two outcomes apart. "f" holds false, so getting false
  // despite the fallback true proves the stored value came back; "s" has the wrong type, so the
  // fallback itself is returned.
  EXPECT_FALSE(request.GetAndCheckBool("f", 0, nullptr).Get(true));
  EXPECT_TRUE(request.GetAndCheckBool("s", 0, nullptr).Get(true));

  Case kArrays[] = {
      {"arr", nullptr, true},  {"arr", short_text, true}, {"big", short_text, false},
      {"obj", nullptr, false}, {"s", nullptr, false},     {"missing", nullptr, false},
  };
  for (const Case& c : kArrays) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request.GetAndCheckArray(c.name, 0, c.validator).IsPresent(), c.present);
  }
  EXPECT_EQ(request.GetAndCheckArray("arr", 0, nullptr).Get(Json::Value()), parse(R"(["obx"])"));
}

TEST(APIResponse, LastAnswerWins) {
  KIVO::APIResponse response;
  EXPECT_FALSE(response.IsAnswered());
  // Neither the code nor the text "why" may survive the SetSuccess that follows.
  response.SetError(4700, Json::Value("why"));
  response.SetSuccess(Json::Value(1));
  EXPECT_TRUE(response.IsAnswered());
  EXPECT_TRUE(response.IsSuccess());
  EXPECT_EQ(response.Data(), Json::Value(1));
  // Null data must replace the 1 of the earlier success, not leave it in place.
  response.SetError(4703, Json::Value());
  EXPECT_FALSE(response.IsSuccess());
  EXPECT_EQ(response.ErrorCode(), 4703);
  EXPECT_TRUE(response.Data().isNull());
}

TEST(JsonObjTostrPair, WritesFormBodies) {
  // With encode, a space becomes + and é becomes its two UTF-8 bytes, %C3%A9. Arrays and objects
  // are first written as compact JSON text and then encoded like a string, so ["a b"] ends as
  // %5B%22a+b%22%5D.
  struct Case {
    const char* object;
    bool encode;
    bool append;
    const char* before;
    const char* after;
  } kCases[] = {
      // Members come in the object's (name) order.
      {R"({"b":"2","a":"1"})", true, false, "", "a=1&b=2"},
      {R"({"t":"&=+ %"})", true, false, "", "t=%26%3D%2B+%25"},
      {R"({"t":"&=+ %"})", false, false, "", "t=&=+ %"},
      {R"({"a b":"é"})", true, false, "", "a+b=%C3%A9"},
      {R"({"keep":"-._*~"})", true, false, "", "keep=-._*%7E"},
      {R"({"n":null,"t":true,"f":false})", true, false, "", "f=false&n=&t=true"},
      {R"({"i":-42,"u":18446744073709551615,"r":1.5,"z":0.1})", false, false, "",
       "i=-42&r=1.5&u=18446744073709551615&z=0.1"},
      {R"({"arr":["obx",1],"obj":{"k":"v"}})", false, false, "", R"(arr=["obx",1]&obj={"k":"v"})"},
      {R"({"arr":["a b"]})", true, false, "", "arr=%5B%22a+b%22%5D"},
      {R"({"a":"1"})", true, true, "x=0", "x=0&a=1"},
      {R"({"a":"1"})", true, false, "x=0", "a=1"},
      {R"({})", true, true, "x=0", "x=0"},
      {R"({})", true, false, "x=0", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.object);
    // Starting from before shows what append does: without it the old text is dropped even when
    // the object is empty, so "x=0" becomes "".
    std::string out = c.before;
    EXPECT_TRUE(KIVO::WebAPIUtil::JsonObjTostrPair(parse(c.object), out, c.encode, c.append));
    EXPECT_EQ(out, c.after);
  }
  // A root that is not an object is refused before out is touched, although append is false here.
  std::string out = "kept";
  EXPECT_FALSE(KIVO::WebAPIUtil::JsonObjTostrPair(parse("[1]"), out, true, false));
  EXPECT_EQ(out, "kept");
}

// Records what APIDownload::Output sends to the connection.
class DownloadTest : public ::testing::Test {
 protected:
  // The registered pointer refers to a member of this fixture, so TearDown has to clear it before
  // the fixture is destroyed.
  void SetUp() override { KIVO::SetDownloadTarget(&target_); }
  void TearDown() override { KIVO::SetDownloadTarget(nullptr); }

  // The callbacks are static and reach the fixture through context, which target_ sets to this.
  static int Begin(void* context, const KIVO::HeaderList& headers) {
    auto* self = static_cast<DownloadTest*>(context);
    self->begins_++;
    self->headers_ = headers;
    return 0;
  }
  static int Write(void* context, const char* data, size_t size) {
    auto* self = static_cast<DownloadTest*>(context);
    self->pieces_.push_back(size);
    self->body_.append(data, size);
    // The piece is recorded before the test, so the failing one is counted too. A fail_at_piece_
    // of 0 never matches, because the size is at least 1 here.
    return self->pieces_.size() == self->fail_at_piece_ ? -1 : 0;
  }
  static int End(void* context) {
    static_cast<DownloadTest*>(context)->ends_++;
    return 0;
  }

  // A stream holding size bytes of a pattern.
  static FILE* Stream(size_t size, std::string& content) {
    content.clear();
    // The pattern repeats every 251 bytes, and 65536 leaves a remainder of 25 when divided by 251,
    // so full pieces sent twice or in the wrong order would change the body.
    for (size_t i = 0; i < size; ++i) content += static_cast<char>(i * 7 % 251);
    FILE* stream = tmpfile();
    fwrite(content.data(), 1, content.size(), stream);
    // Without this the stream would stand at its end and Output would find nothing to read.
    rewind(stream);
    return stream;
  }

  KIVO::DownloadTarget target_{Begin, Write, End, this};
  int begins_ = 0;
  int ends_ = 0;
  size_t fail_at_piece_ = 0;
  KIVO::HeaderList headers_;
  std::vector<size_t> pieces_;
  std::string body_;
};

TEST_F(DownloadTest, CopiesTheStreamInPiecesThenEnds) {
  // An empty stream, a single byte, exactly one full piece, and 196625 bytes, which is three full
  // pieces and 17 bytes over.
  struct Case {
    size_t size;
  } kCases[] = {{0}, {1}, {65536}, {65536 * 3 + 17}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    // All cases share one fixture, so the counters and the body start afresh; headers_ needs no
    // reset because Begin overwrites it.
    begins_ = ends_ = 0;
    pieces_.clear();
    body_.clear();
    std::string content;
    FILE* stream = Stream(c.size, content);
    KIVO::APIDownload download;
    download.SetHeader("content-disposition", "attachment; filename=debug.dat");
    EXPECT_EQ(download.Output(stream), 0);
    // Output leaves the stream open, and closing it stays with the caller.
    fclose(stream);
    // This holds for the empty stream as well: the headers go out and the download ends even with
    // no body.
    EXPECT_EQ(begins_, 1);
    EXPECT_EQ(ends_, 1);
    EXPECT_EQ(body_, content);
    for (size_t piece : pieces_) EXPECT_LE(piece, 65536u);
    ASSERT_EQ(headers_.size(), 1u);
    EXPECT_EQ(headers_[0].first, "content-disposition");
  }
}

TEST_F(DownloadTest, ClientGoneStopsWithoutEnding) {
  fail_at_piece_ = 2;
  std::string content;
  // At four times the piece limit there is still data to send after the second piece, so a count
  // of 2 proves that copying stopped there.
  FILE* stream = Stream(65536 * 4, content);
  KIVO::APIDownload download;
  EXPECT_EQ(download.Output(stream), -1);
  fclose(stream);
  EXPECT_EQ(pieces_.size(), 2u);
  EXPECT_EQ(ends_, 0);
}

TEST_F(DownloadTest, NoTargetNoStream) {
  KIVO::APIDownload download;
  // The target is still set here, so the missing stream alone causes the failure; the second call
  // has a stream but no target.
  EXPECT_EQ(download.Output(nullptr), -1);
  KIVO::SetDownloadTarget(nullptr);
  std::string content;
  FILE* stream = Stream(10, content);
  EXPECT_EQ(download.Output(stream), -1);
  fclose(stream);
  EXPECT_EQ(begins_, 0);
}

}  // namespace
