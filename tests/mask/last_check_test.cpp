// The last check's matcher: each kind of identifier in the spellings masking does not take, in
// ASCII and UTF-16LE, the words and numbers it is only a part of, and files scanned range by
// range with identifiers across the ranges' ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logs/mask/last_check.h"
#include "tests/support/test_text.h"

namespace {

constexpr unsigned bit(IdentifierKind kind) { return 1u << static_cast<int>(kind); }

const std::vector<Identifier> kIdentifiers = {
    {IdentifierKind::kHost, "kivo-nas.example.net"},
    {IdentifierKind::kUser, "carol"},
    {IdentifierKind::kUser, "al"},  // too short to look for
    {IdentifierKind::kIpv4, "192.168.20.17"},
    {IdentifierKind::kIpv6, "2a02:810d:4b3f:9a00::17"},
    {IdentifierKind::kMac, "3c:7c:3f:1a:2b:9e"},
    {IdentifierKind::kAccount, "vyaccount7"},
    {IdentifierKind::kEmail, "c.smith@example.org"},
};

std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(LastCheck, FindsEachKindInTheFormsMaskingMisses) {
  struct Case {
    std::string text;
    unsigned kinds;
  } const kCases[] = {
      // Host name: any letter case, joined by '_', its first label alone; not inside a word.
      {"share KIVO-NAS.EXAMPLE.NET_photos", bit(IdentifierKind::kHost)},
      {"smb://Kivo-Nas_backup/", bit(IdentifierKind::kHost)},
      {"kivo-nasx xkivo-nas kivo-nas2", 0},
      // Users: any letter case, joined by '_'; a name too short is not looked for.
      {"/volume1/homes/carol_old", bit(IdentifierKind::kUser)},
      {"CAROL logged in", bit(IdentifierKind::kUser)},
      {"carolyn al AL", 0},
      // IPv4: inside a longer dotted number, zero-padded; not inside a longer number.
      {"oid 1.3.6.192.168.20.17", bit(IdentifierKind::kIpv4)},
      {"peer 192.168.020.017", bit(IdentifierKind::kIpv4)},
      {"192.168.20.170 1192.168.20.17", 0},
      // IPv6: every group written out, without leading zeros, in capitals.
      {"2a02:810d:4b3f:9a00:0000:0000:0000:0017", bit(IdentifierKind::kIpv6)},
      {"2A02:810D:4B3F:9A00:0:0:0:17/64", bit(IdentifierKind::kIpv6)},
      {"2a02:810d:4b3f:9a00::17:1 2a02:810d:4b3f:9a00::171", 0},
      // MAC: bare hex, dashes, dots; not inside a longer hex run.
      {"hw 3C7C3F1A2B9E", bit(IdentifierKind::kMac)},
      {"3c-7c-3f-1a-2b-9e", bit(IdentifierKind::kMac)},
      {"port 3c7c.3f1a.2b9e", bit(IdentifierKind::kMac)},
      {"sha a3c7c3f1a2b9ef", 0},
      // The form's account and e-mail address; the '@' percent-encoded.
      {"login VyAccount7 ok", bit(IdentifierKind::kAccount)},
      {"to=c.smith%40example.org", bit(IdentifierKind::kEmail)},
      {"C.SMITH@EXAMPLE.ORG", bit(IdentifierKind::kEmail)},
      {"xc.smith@example.org", 0},
      // What masking leaves holds none.
      {"host-1 user-2 198.18.0.1 2001:db8::1 02:00:00:00:00:01 email-1@masked.invalid", 0},
      // UTF-16LE, as Windows programs and binary formats write text.
      {"\x01\x02" + utf16le("KIVO-NAS") + "\xff", bit(IdentifierKind::kHost)},
      {utf16le("user carol, mac 3c7c3f1a2b9e"), bit(IdentifierKind::kUser) | bit(IdentifierKind::kMac)},
      {utf16le("xkivo-nas 1192.168.20.17"), 0},
      // Several kinds in one text, each named.
      {"kivo-nas_1 192.168.020.017", bit(IdentifierKind::kHost) | bit(IdentifierKind::kIpv4)},
  };
  IdentifierScan scan(kIdentifiers);
  ASSERT_TRUE(scan.ok());
  // "al" is too short; every other identifier is looked for.
  EXPECT_EQ(scan.identifiers(), kIdentifiers.size() - 1);
  auto scratch = scan.make_scratch();
  ASSERT_TRUE(scratch);
  for (const Case& c : kCases) {
    EXPECT_EQ(scan.scan_text(c.text, *scratch), c.kinds) << c.text;
  }
}

TEST(LastCheck, NothingToLookForFindsNothing) {
  IdentifierScan scan({{IdentifierKind::kUser, "al"}, {IdentifierKind::kAccount, ""}});
  ASSERT_TRUE(scan.ok());
  EXPECT_TRUE(scan.empty());
  EXPECT_EQ(scan.identifiers(), 0u);
}

TEST(LastCheck, KindNamesInKindOrder) {
  EXPECT_EQ(identifier_kind_names(bit(IdentifierKind::kMac) | bit(IdentifierKind::kHost)),
            (std::vector<std::string>{"host name", "MAC address"}));
  EXPECT_TRUE(identifier_kind_names(0).empty());
}

// A file is scanned in ranges of kScanRange on the masking threads: a spelling across a range's
// end is found once, and the byte before a range's first spelling still judges it.
TEST(LastCheck, FilesInRangesSeeAcrossTheirEnds) {
  const size_t range = static_cast<size_t>(kScanRange);
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, std::string>> planted;  // at, text
    unsigned kinds;
  } const kCases[] = {
      {"across the first end", {{range - 4, " kivo-nas "}}, bit(IdentifierKind::kHost)},
      {"starting a range", {{range - 1, " carol "}}, bit(IdentifierKind::kUser)},
      // The letter before it lies in the range before: no name.
      {"joined across an end", {{range - 1, "xcarol "}}, 0},
      {"at the file's end", {{3 * range - 18, " 3c:7c:3f:1a:2b:9e"}}, bit(IdentifierKind::kMac)},
      {"at its start, UTF-16LE", {{0, utf16le("kivo-nas ")}}, bit(IdentifierKind::kHost)},
      {"two ranges apart", {{10, " carol "}, {2 * range + 5, " 192.168.20.17 "}},
       bit(IdentifierKind::kUser) | bit(IdentifierKind::kIpv4)},
  };
  IdentifierScan scan(kIdentifiers);
  ASSERT_TRUE(scan.ok());
  char dir[] = "/tmp/last-check-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::vector<CheckedFile> files;
  for (const Case& c : kCases) {
    std::string text(3 * range, '.');
    for (const auto& [at, planted] : c.planted) text.replace(at, planted.size(), planted);
    text.resize(3 * range);
    CheckedFile file;
    file.path = std::string(dir) + "/" + std::to_string(files.size());
    file.size = text.size();
    write_text(file.path, text);
    files.push_back(file);
  }
  check_files(scan, files);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(files[i].error, 0);
    EXPECT_EQ(files[i].kinds, kCases[i].kinds);
    unlink(files[i].path.c_str());
  }
  // A file that cannot be read says so.
  std::vector<CheckedFile> missing = {{std::string(dir) + "/gone", 10}};
  check_files(scan, missing);
  EXPECT_EQ(missing[0].error, ENOENT);
  rmdir(dir);
}

// The appliance's interfaces as the check takes them: no loopback address, each in its form.
TEST(LastCheck, InterfaceIdentifiersLeaveLoopbackOut) {
  for (const Identifier& identifier : interface_identifiers()) {
    SCOPED_TRACE(identifier.text);
    EXPECT_NE(identifier.text.rfind("127.", 0), 0u);
    EXPECT_NE(identifier.text, "::1");
    EXPECT_NE(identifier.text, "00:00:00:00:00:00");
    if (identifier.kind == IdentifierKind::kMac) {
      EXPECT_EQ(identifier.text.size(), 17u);
    }
  }
}

}  // namespace
