// The reply buffer: what libcurl hands to writefunc ends up whole, in order, NUL-terminated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "supportform/transport/transport.h"

namespace {

struct Buffer {
  Buffer() { init_string(&s); }
  ~Buffer() { free(s.ptr); }
  mystring s;
};

TEST(ReplyBuffer, StartsEmptyAndTerminated) {
  Buffer b;
  EXPECT_EQ(b.s.len, 0u);
  ASSERT_NE(b.s.ptr, nullptr);
  EXPECT_EQ(b.s.ptr[0], '\0');
}

TEST(ReplyBuffer, AppendsPiecesWithTheirCountsAndKeepsEmbeddedNul) {
  Buffer b;
  std::string first = "{\"success\":";
  std::string second("tr\0ue}", 6);  // libcurl may hand over any bytes, NUL included
  // writefunc takes size * nmemb bytes; libcurl passes size 1, but the product is the contract.
  EXPECT_EQ(writefunc(&first[0], 1, first.size(), &b.s), first.size());
  EXPECT_EQ(writefunc(&second[0], 2, 3, &b.s), 6u);
  EXPECT_EQ(writefunc(&second[0], 1, 0, &b.s), 0u);
  ASSERT_EQ(b.s.len, first.size() + second.size());
  EXPECT_EQ(std::string(b.s.ptr, b.s.len), first + second);
  EXPECT_EQ(b.s.ptr[b.s.len], '\0');
  // Read as text the reply stops at its first NUL byte.
  EXPECT_STREQ(b.s.ptr, "{\"success\":tr");
}

TEST(ReplyBuffer, GrowsAcrossManyCallbacks) {
  Buffer b;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    std::string piece(static_cast<size_t>(i % 17) + 1, static_cast<char>('a' + i % 26));
    writefunc(&piece[0], 1, piece.size(), &b.s);
    expected += piece;
  }
  EXPECT_EQ(std::string(b.s.ptr, b.s.len), expected);
  EXPECT_EQ(b.s.ptr[b.s.len], '\0');
}

}  // namespace
