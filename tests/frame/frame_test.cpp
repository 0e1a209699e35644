// The module's exported tables, the result-code lookup, text buffers, settings' numbers and
// support tokens.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "frame/api_table.h"
#include "frame/number_text.h"
#include "frame/text_buffer.h"
#include "supportform/token.h"

// Pins the frame's tables and text helpers to expected values written out by hand, so a change in
// behaviour has to be matched by a change here. The API table is walked row by row against a local
// copy, then checked one row further for its end marker. The other helpers mostly run through
// small case arrays, where SCOPED_TRACE names the failing entry and EXPECT lets the remaining ones
// run. The tests share no fixture and can run in any order.
TEST(ApiTable, HoldsTheFiveMethodsThenTheTerminator) {
  struct Row {
    const char* api;
    const char* method;
    KIVOAPIHandler handler;
  } const kRows[] = {
      {"KIVO.Core.SupportForm.Service", "get", SupportFormServiceGet},
      {"KIVO.Core.SupportForm.Service", "set", SupportFormServiceSet},
      {"KIVO.Core.SupportForm.Form", "get", SupportFormGetParameter},
      {"KIVO.Core.SupportForm.Log", "download", SupportFormDownloadLog},
      {"KIVO.Core.SupportForm.Form", "upload", SupportFormUpload},
      {"KIVO.Core.SupportForm.Job", "list", SupportFormJobList},
      {"KIVO.Core.SupportForm.Job", "retry", SupportFormJobRetry},
      {"KIVO.Core.SupportForm.Job", "retry_without_logs", SupportFormJobRetryWithoutLogs},
      {"KIVO.Core.SupportForm.Job", "download", SupportFormJobDownload},
      {"KIVO.Core.SupportForm.Job", "remove", SupportFormJobRemove},
      {"KIVO.Core.SupportForm.Job", "cancel", SupportFormJobCancel},
      {"KIVO.Core.SupportForm.Job", "contents", SupportFormJobContents},
      {"KIVO.Core.SupportForm.Job", "read", SupportFormJobRead},
      {"KIVO.Core.SupportForm.Job", "exclude", SupportFormJobExclude},
      {"KIVO.Core.SupportForm.Job", "send", SupportFormJobSend},
      {"KIVO.Core.SupportForm.Job", "discard", SupportFormJobDiscard},
      {"KIVO.Core.SupportForm.Mask", "lookup", SupportFormMaskLookup},
  };
  const KIVOAPIEntry* table = GetAPITable();
  // Stops the test here on a mismatch, since everything below indexes through this pointer.
  ASSERT_EQ(table, gTable);
  EXPECT_EQ(GetAPITable(), table);
  // Holds pairs of strings, so repeats are found by content rather than by pointer. The method
  // alone would not do: "get" and "download" each occur under two APIs.
  std::set<std::pair<std::string, std::string>> seen;
  // Rows are compared by index, so the order of kRows must follow the table's order.
  for (size_t i = 0; i < sizeof(kRows) / sizeof(kRows[0]); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(table[i].api, kRows[i].api);
    EXPECT_EQ(table[i].version, 1);
    EXPECT_STREQ(table[i].method, kRows[i].method);
    EXPECT_EQ(table[i].handler, kRows[i].handler);
    EXPECT_TRUE(seen.insert({table[i].api, table[i].method}).second);
  }
  // The index just past the listed rows, 17 here. A method added to the table but not to kRows
  // lands on this index and fails the terminator checks.
  const size_t end = sizeof(kRows) / sizeof(kRows[0]);
  EXPECT_EQ(table[end].api, nullptr);
  EXPECT_EQ(table[end].version, 0);
  EXPECT_EQ(table[end].method, nullptr);
  EXPECT_EQ(table[end].handler, nullptr);
}

TEST(ErrorCodeMap, LooksUpFromTheSecondRowAndDefaultsToTheFirst) {
  EXPECT_EQ(gErrorCodeMap[0].code, 0);
  EXPECT_STREQ(gErrorCodeMap[0].text, "");
  // Row 2 ends the table, which leaves row 1 as the single row a lookup can match.
  EXPECT_EQ(gErrorCodeMap[2].code, -1);
  EXPECT_EQ(gErrorCodeMap[2].text, nullptr);

  struct Case {
    int code;
    const char* text;
  } const kCases[] = {
      {1, "support_center:error_attach_too_big"},
      {0, ""},   // row 0 is never compared, so code 0 falls through to the default
      {-1, ""},  // the terminator never matches
      {2, ""},
      {117, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    // EXPECT_STREQ tells a null pointer from "", so the -1 case would fail if the lookup handed
    // out the terminator's null text.
    EXPECT_STREQ(error_code_text(c.code), c.text);
  }
}

TEST(TextBuffer, CutsAtTheBufferSize) {
  struct Case {
    const char* text;
    const char* kept;
  } const kCases[] = {
      {"abc", "abc"},    // N-1 characters fit whole
      {"abcd", "abc"},   // N characters: the last gives way to the NUL
      {"abcde", "abc"},  // N+1
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    char buf[4];
    // The result is the full length, as with snprintf, not what was kept: "abcde" gives 5 while
    // buf holds "abc". A result of 4 or more therefore means the text was cut.
    EXPECT_EQ(FORMAT_BUF(buf, "%s", c.text), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(buf, c.kept);
  }
}

TEST(NumberText, TakesOnlyDigitsWithinTheBounds) {
  struct Case {
    const char* text;
    uint64_t least;
    uint64_t most;
    bool taken;
  } const kCases[] = {
      {"1", 1, 86400, true},
      {"86400", 1, 86400, true},
      {"0", 0, 86400, true},  // a bound of 0 lets 0 through
      {"0", 1, 86400, false},
      {"86401", 1, 86400, false},
      {"", 1, 86400, false},
      {"-1", 0, 86400, false},  // strtoull alone would take it as a huge number
      {"+5", 0, 86400, false},
      {" 5", 0, 86400, false},
      {"5 ", 0, 86400, false},
      {"5s", 0, 86400, false},
      {"18446744073709551615", 1, UINT64_MAX, true},
      {"18446744073709551616", 1, UINT64_MAX, false},  // past uint64_t
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // No accepted case reads as 7, so this start value exposes both a refused text that writes and
    // an accepted one that doesn't.
    uint64_t value = 7;
    // A nonzero start value shows whether errno is restored, not merely cleared; strtoull sets
    // ERANGE for a text such as 18446744073709551616.
    errno = EINTR;
    EXPECT_EQ(parse_bounded_number(c.text, c.least, c.most, value), c.taken);
    EXPECT_EQ(errno, EINTR) << "the caller's errno is kept";
    if (c.taken) {
      // Printing the number back works as a check because no accepted text has leading zeros; a
      // case like "007" would need its own expected number.
      EXPECT_EQ(std::to_string(value), c.text);
    } else {
      EXPECT_EQ(value, 7u) << "a refused text leaves the value alone";
    }
  }
}

TEST(SupportToken, Md5HexMatchesKnownDigests) {
  // Digests as printed by md5sum.
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(SupportToken, ComputeTokenMatchesAnswersComputedWithMd5sum) {
  // Each answer is the first 16 digits of md5(md5(text) md5(decimal time) constant), computed
  // with the shell's printf and md5sum.
  const std::string constant = "0123456789abcdef";
  struct Case {
    const char* text;
    // Enters the digest as unsigned decimal text: the largest value has to print as
    // 18446744073709551615, not as -1.
    uint64_t time;
    const char* token;
  } const kCases[] = {
      {"session-abc", 1700000000ULL, "7a5d4f1fb790591a"},
      {"", 0, "e8d9ed3fade91af5"},  // an upload without timestamp looks for this one
      {"alice", 18446744073709551615ULL, "826820eaf2d20a56"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string token = compute_token(c.text, c.time, constant);
    EXPECT_EQ(token, c.token);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Same text and time as the first case with another constant, which shows that the constant
  // affects the token.
  EXPECT_NE(compute_token("session-abc", 1700000000ULL, "fedcba9876543210"), "7a5d4f1fb790591a");
}
