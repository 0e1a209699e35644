// The archives the appliance makes, a log download and an upload's debug.dat, are gzip streams
// of many members (the appliance's gzip writes one per block): each must open whole with GNU
// tar and gzip, Python's tarfile and gzip, Node's zlib, bsdtar and 7-Zip, and all of them must
// read the same tar with the same members.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "supportform/json_read.h"
#include "tests/support/appliance_env.h"
#include "tests/support/appliance_suite.h"
#include "tests/support/http_client.h"
#include "tests/support/test_text.h"
#include "tests/support/vendor_fixture.h"

namespace {

const char kEntry[] = "/webapi/entry.cgi";
// Several of the gzip's 1 MiB blocks, so that the archive has several members.
constexpr size_t kLogBytes = 3 << 20;

// A reader that turns the archive at $1 back into its tar: the SHA-256 of that tar.
struct Unpacker {
  const char* name;
  const char* command;
};
const Unpacker kUnpackers[] = {
    {"gzip -dc", "gzip -dc \"$1\" | sha256sum | cut -d' ' -f1"},
    {"python3 gzip", "/usr/bin/python3 -c 'import gzip, hashlib, sys; "
                     "print(hashlib.sha256(gzip.open(sys.argv[1]).read()).hexdigest())' \"$1\""},
    {"node zlib", "node -e 'const fs = require(\"fs\"), zlib = require(\"zlib\"), "
                  "crypto = require(\"crypto\"); console.log(crypto.createHash(\"sha256\")"
                  ".update(zlib.gunzipSync(fs.readFileSync(process.argv[1]))).digest(\"hex\"))' \"$1\""},
    {"7zz", "7zz e -tgzip -so \"$1\" 2>/dev/null | sha256sum | cut -d' ' -f1"},
};

// A reader that lists the tar's members of the archive at $1, one a line, in archive order.
struct Lister {
  const char* name;
  const char* command;
};
const Lister kListers[] = {
    {"GNU tar", "tar -tzf \"$1\""},
    {"bsdtar", "bsdtar -tf \"$1\""},
    {"python3 tarfile", "/usr/bin/python3 -c 'import sys, tarfile; "
                        "[print(m.name + (\"/\" if m.isdir() else \"\")) "
                        "for m in tarfile.open(sys.argv[1], \"r:gz\")]' \"$1\""},
};

// The gzip members of the archive at $1, counted by zlib in Python member after member.
const char kMembers[] =
    "/usr/bin/python3 -c 'import sys, zlib\n"
    "data, count = open(sys.argv[1], \"rb\").read(), 0\n"
    "while data:\n"
    "    d = zlib.decompressobj(31); d.decompress(data); assert d.eof; data = d.unused_data; count += 1\n"
    "print(count)' \"$1\"";

// Runs a reader's shell command with the archive's path as $1.
std::string run_on(const char* command, const std::string& archive, int* status) {
  return run_command("set -- '" + archive + "'; " + command, status);
}

class ArchiveReaders : public ApplianceSuite {
 protected:
  static void SetUpTestSuite() { start_appliance("archive_readers_test"); }
  void prepare_test() override {
    clear_vendor();
    clear_file("/var/log/notifications");
    // A log of varied lines, which the system log collector packs with the others.
    std::mt19937_64 random(36);
    std::string text;
    while (text.size() < kLogBytes) {
      text += "Jan  3 10:" + std::to_string(random() % 60) + " kernel: sd" +
              std::string(1, char('a' + random() % 4)) + " read error at sector " +
              std::to_string(random()) + "\n";
    }
    log_ = path("/var/log/readers.log");
    ASSERT_TRUE(write_text(log_, text));
  }

  // Checks every reader on the archive at path (an outside path).
  void check_readers(const std::string& archive) {
    int status = -1;
    run_command("gzip -t '" + archive + "'", &status);
    EXPECT_EQ(status, 0) << "gzip -t";
    std::string members = run_on(kMembers, archive, &status);
    ASSERT_EQ(status, 0) << members;
    EXPECT_GE(std::stoi(members), 3) << "a stream of one member per block";

    std::string tar;
    for (const Unpacker& reader : kUnpackers) {
      SCOPED_TRACE(reader.name);
      std::string digest = run_on(reader.command, archive, &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(digest.size(), 65u) << digest;  // 64 hex digits and the line end
      if (tar.empty()) tar = digest;
      EXPECT_EQ(digest, tar) << "reads another tar than " << kUnpackers[0].name;
    }
    std::string listing;
    for (const Lister& reader : kListers) {
      SCOPED_TRACE(reader.name);
      std::string names = run_on(reader.command, archive, &status);
      EXPECT_EQ(status, 0);
      EXPECT_NE(names.find("/readers.log\n"), std::string::npos) << names;
      if (listing.empty()) listing = names;
      EXPECT_EQ(names, listing) << "lists other members than " << kListers[0].name;
    }
    run_command("tar -xzOf '" + archive + "' --wildcards '*/readers.log' | cmp -s - '" + log_ + "'",
                &status);
    EXPECT_EQ(status, 0) << "the log comes out as it went in";
  }

  std::string log_;
};

TEST_F(ArchiveReaders, DownloadOpensWithEveryReader) {
  HttpClient browser(base());
  ASSERT_TRUE(sign_in(browser));
  const std::string archive = app_->state_dir() + "/download.dat";
  HttpResponse response = browser.get(
      HttpClient::query(kEntry, {{"api", "KIVO.Core.SupportForm.Log"}, {"version", "1"},
                                 {"method", "download"}}),
      archive);
  ASSERT_EQ(response.status, 200) << response.error;
  check_readers(archive);
}

TEST_F(ArchiveReaders, UploadArchiveOpensWithEveryReader) {
  HttpClient browser(base());
  ASSERT_TRUE(sign_in(browser));
  Json::Value got;
  ASSERT_TRUE(parse_json(browser.post_form(kEntry, {{"api", "KIVO.Core.SupportForm.Form"},
                                                    {"version", "1"}, {"method", "get"}}).body,
                         got));
  HttpFields fields = {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"},
                       {"method", "upload"},
                       {"timestamp", std::to_string(json_uint64(got["data"], "timestamp"))},
                       {"subject", "Archive readers"}, {"description", "logs attached"},
                       {"obx_user", "admin"}, {"attach_log", "t"}};
  Json::Value reply;
  ASSERT_TRUE(parse_json(browser.post_multipart(kEntry, fields, {}).body, reply));
  ASSERT_EQ(reply["success"], Json::Value(true)) << reply;
  ASSERT_EQ(wait_for_notifications(1).size(), 1u);
  std::vector<VendorRecord> records = read_vendor_records(app_->vendor_dir());
  ASSERT_EQ(records.size(), 2u);
  ASSERT_TRUE(records[1].has_file);
  EXPECT_EQ(records[1].file_filename, "debug.dat");
  check_readers(records[1].dir + "/file.bin");
}

}  // namespace
