// The vendor's support server and account service, spoken to with libcurl over HTTPS; runs
// inside an appliance because the vendor fixture writes the appliance's trust store.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/hostile_files.h"
#include "tests/support/test_text.h"
#include "tests/support/vendor_fixture.h"

namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Both paths are appended to the vendor's address by url(). A request to the support path is
// recorded as size_check when its method field is chkUploadFileSize and as form otherwise; one to
// the account path is recorded as account.
constexpr char kSupport[] = "/support/obx_supportform/cgi/receive_support.php";
constexpr char kAccount[] = "/account/auth";
// The body expected for a form when no reply is scripted. The tests compare it as a whole, so any
// change in spacing or wording counts as a failure.
constexpr char kFormReply[] =
    "{\"success\":true,\"message\":\"Thank you. Your support request has been received.\"}";
// The vendor keeps at most this much field text of one request in memory.
constexpr size_t kFieldLimit = 1 << 20;

// Keeps the outcome of the transfer apart from the HTTP status: a 503 still has result CURLE_OK,
// while a connection that yields no response leaves status at 0.
struct HttpReply {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string body;
};

// Write callback for curl, which may deliver one body in several pieces, so it appends. Returning
// anything other than size * count would make curl abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// One deleter for both handle types: overload resolution picks the matching free function, so the
// two unique_ptr types in post and post_multipart can share it.
struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Gives the digest as 64 lower-case hex digits, the form in which it is compared with the record's
// file_sha256.
std::string sha256_of(const std::string& bytes) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), sum, &size, EVP_sha256(), nullptr);
  std::string text;
  // Two hex digits and the terminating null that snprintf writes.
  char digit[3];
  for (unsigned i = 0; i < size; ++i) {
    snprintf(digit, sizeof digit, "%02x", sum[i]);
    text += digit;
  }
  return text;
}

// Random content can hold null bytes and line ends, so an upload that is cut at one of them or
// altered on its way shows up in the digest. A size of 0 gives an empty string.
std::string random_bytes(size_t size) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  return bytes;
}

// One part of a multipart body: a text field, a file from disk, or bytes handed out by a
// callback that gives up halfway (a client that goes away mid-upload).
struct Part {
  std::string name;
  std::string text;
  // When not empty, this takes precedence in post_multipart over breaks_off and text.
  std::string file_path;
  bool breaks_off = false;
};

// Read callback that fills curl's buffer with 'x' until at least 256 KiB have gone out, then makes
// the transfer end with CURLE_ABORTED_BY_CALLBACK. The count is checked before filling: with 16
// KiB buffers, 16 calls deliver data and the 17th aborts.
size_t read_then_abort(char* buffer, size_t size, size_t count, void* sent) {
  auto* so_far = static_cast<size_t*>(sent);
  if (*so_far >= 256 * 1024) return CURL_READFUNC_ABORT;
  size_t n = size * count;
  memset(buffer, 'x', n);
  *so_far += n;
  return n;
}

// Gives a test its own running vendor and a work folder named after the test. Requests go out
// through post and its wrappers, and the tests then compare the reply with what vendor_->records()
// reports.
class VendorServer : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = std::string("/tmp/vendor-") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    vendor_ = std::make_unique<VendorFixture>(KIVO_VENDOR, work_);
    // A fatal failure here makes GoogleTest skip the test body, so no test talks to a vendor that
    // did not start.
    ASSERT_EQ(0, vendor_->start());
  }

  // curl checks the host name against the certificate by default, so the address must use a name
  // that the vendor's certificate carries.
  std::string url(const char* path) const {
    return "https://localhost:" + std::to_string(vendor_->port()) + path;
  }

  // POSTs with the test's CA as the only trusted one; setup chooses the body.
  template <typename Setup>
  HttpReply post(const char* path, Setup setup) const {
    HttpReply reply;
    // A new handle for each call means no options or connection carry over between requests, and
    // lets several threads call post at once, since an easy handle must not be shared between
    // them.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::string address = url(path);
    std::string ca = work_ + "/ca.pem";
    curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    // Runs before the transfer, so whatever it hands to curl by pointer must stay alive until
    // curl_easy_perform returns.
    setup(curl.get());
    // The result is stored rather than asserted because one test expects the transfer to fail.
    reply.result = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  }

  HttpReply post_form(const char* path, const std::string& body) const {
    return post(path, [&body](CURL* curl) {
      // curl keeps this pointer without copying the text. That works because body belongs to the
      // caller and post finishes the transfer before it returns.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      // With an explicit size curl does not look for a terminating null. The cast matters: the
      // option is read as a long from a variadic argument.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    });
  }

  HttpReply post_form(const char* path, const Fields& fields) const {
    return post_form(path, urlencoded(fields));
  }

  HttpReply post_multipart(const char* path, const std::vector<Part>& parts) const {
    // The counter and the mime tree live outside the setup lambda because curl still reads them
    // during the transfer, after the lambda has returned. The tree is freed when this method
    // returns, by which time post has released the easy handle.
    size_t sent = 0;
    std::unique_ptr<curl_mime, CurlDeleter> mime;
    return post(path, [&](CURL* curl) {
      mime.reset(curl_mime_init(curl));
      for (const Part& p : parts) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, p.name.c_str());
        if (!p.file_path.empty()) {
          // curl reads the file during the transfer and sends the last component of its path as
          // the file name, so /tmp/x/debug.dat arrives as debug.dat.
          curl_mime_filedata(part, p.file_path.c_str());
        } else if (p.breaks_off) {
          // The file name is what marks this part as a file, as the data comes from a callback and
          // not from disk.
          curl_mime_filename(part, "broken.bin");
          // Announces 64 MiB, far more than read_then_abort hands out, so the upload ends well
          // short of its declared length. No free callback is given because sent is a local
          // variable.
          curl_mime_data_cb(part, 64 << 20, read_then_abort, nullptr, nullptr, &sent);
        } else {
          curl_mime_data(part, p.text.data(), p.text.size());
        }
      }
      curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
    });
  }

  // Joins escaped pairs with '&' in the given order: {"user", "alice"}, {"password", "p+w d"}
  // becomes user=alice&password=p%2Bw%20d. The length 0 tells curl to measure the text itself, so
  // a value would end at its first null byte.
  static std::string urlencoded(const Fields& fields) {
    std::string body;
    for (const auto& field : fields) {
      char* name = curl_easy_escape(nullptr, field.first.c_str(), 0);
      char* text = curl_easy_escape(nullptr, field.second.c_str(), 0);
      body += (body.empty() ? "" : "&") + std::string(name) + "=" + text;
      curl_free(name);
      curl_free(text);
    }
    return body;
  }

  // The last component of the record's folder, such as 000001-form: a running number and the kind.
  static std::string record_name(const VendorRecord& record) {
    return fs::path(record.dir).filename().string();
  }

  std::string work_;  // the fixture's folder: keys, data, log
  std::unique_ptr<VendorFixture> vendor_;
};

TEST_F(VendorServer, RecordsKindAndFieldsInOrderAndAnswersByDefault) {
  struct Case {
    const char* what;
    const char* path;
    bool multipart;
    Fields fields;
    const char* kind;
    const char* reply;
  } kCases[] = {
      {"size check, method in the middle", kSupport, false,
       {{"token", "abc"}, {"method", "chkUploadFileSize"}, {"filesize", "1048576"}},
       "size_check", "{\"success\":true}"},
      // Escapes, an empty value and bytes beyond ASCII survive the round trip.
      {"form without method", kSupport, false,
       {{"subject", "disk & raid = broken"}, {"empty", ""}, {"name", "J\xc3\xbcrgen"}}, "form",
       kFormReply},
      {"another method is a form", kSupport, false, {{"method", "other"}}, "form", kFormReply},
      {"multipart size check", kSupport, true,
       {{"z", "last name first"}, {"method", "chkUploadFileSize"}, {"a", "1"}}, "size_check",
       "{\"success\":true}"},
      {"account", kAccount, false, {{"user", "alice"}, {"password", "p+w d"}, {"lang", "enu"}},
       "account", "{\"result\":{\"code\":\"good\"}}"},
  };
  // One vendor serves all the cases, so records pile up and each case must add exactly one.
  size_t count = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<Part> parts;
    for (const auto& field : c.fields) parts.push_back({field.first, field.second, "", false});
    HttpReply reply = c.multipart ? post_multipart(c.path, parts) : post_form(c.path, c.fields);
    ASSERT_EQ(CURLE_OK, reply.result);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(c.reply, reply.body);

    // Read without waiting, so the vendor must have the record in place by the time its reply has
    // arrived.
    std::vector<VendorRecord> records = vendor_->records();
    ASSERT_EQ(++count, records.size());
    const VendorRecord& record = records.back();
    char name[64];
    // The number runs on across kinds: the fourth case, a size check after two forms, is expected
    // as 000004-size_check.
    snprintf(name, sizeof name, "%06zu-%s", count, c.kind);
    EXPECT_EQ(name, record_name(record));
    EXPECT_EQ(c.kind, record.kind);
    // Comparing vectors also checks order, so a vendor that sorted the fields by name would fail
    // on the multipart case, which sends z before a.
    EXPECT_EQ(c.fields, record.fields);
    EXPECT_FALSE(record.has_file);
  }
}

TEST_F(VendorServer, StreamsTheFilePartToDiskWithSizeAndDigest) {
  struct Case {
    size_t size;
    size_t position;  // text parts before the file part
  } kCases[] = {
      {0, 2},
      // Several megabytes that do not end on a buffer boundary, first as the module sends it.
      {(5u << 20) + 123, 0},
  };
  // Here filename is an ordinary text field. It must not be mixed up with the name carried by the
  // file part, which is debug.dat.
  const Fields fields = {{"attach_file", ""}, {"filename", "report.dat"}, {"token", "0123456789abcdef"}};
  size_t count = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    const std::string bytes = random_bytes(c.size);
    const std::string path = work_ + "/debug.dat";
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before curl opens it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(c.size));
    std::vector<Part> parts;
    for (const auto& field : fields) parts.push_back({field.first, field.second, "", false});
    // Position 2 gives the order attach_file, filename, file, token; position 0 puts the file
    // ahead of all the text parts.
    parts.insert(parts.begin() + static_cast<long>(c.position), {"file", "", path, false});

    HttpReply reply = post_multipart(kSupport, parts);
    ASSERT_EQ(CURLE_OK, reply.result);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(kFormReply, reply.body);

    std::vector<VendorRecord> records = vendor_->records();
    ASSERT_EQ(++count, records.size());
    const VendorRecord& record = records.back();
    EXPECT_EQ("form", record.kind);
    EXPECT_EQ(fields, record.fields);
    ASSERT_TRUE(record.has_file);
    EXPECT_EQ("file", record.file_name);
    EXPECT_EQ("debug.dat", record.file_filename);
    EXPECT_EQ(c.size, record.file_size);
    EXPECT_EQ(static_cast<int>(c.position), record.file_position);
    EXPECT_EQ(sha256_of(bytes), record.file_sha256);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(read_text(record.dir + "/file.bin") == bytes);
  }
}

TEST_F(VendorServer, AnswersWithTheScriptedReplyReadForEachRequest) {
  struct Case {
    const char* what;
    const char* kind;
    const char* path;
    const char* body;    // null: no KIND.json
    const char* status;  // null: no KIND.status
    long expected_status;
    const char* expected_body;
  } kCases[] = {
      {"garbage refused", "form", kSupport, "not json {", "503\n", 503, "not json {"},
      {"empty body", "form", kSupport, "", nullptr, 200, ""},
      {"too big", "size_check", kSupport, "{\"success\":false}", nullptr, 200,
       "{\"success\":false}"},
      {"status alone keeps the default body", "account", kAccount, nullptr, "403", 403,
       "{\"result\":{\"code\":\"good\"}}"},
      {"a status that is no status is ignored", "form", kSupport, nullptr, "soon", 200, kFormReply},
  };
  const std::string replies = vendor_->data_dir() + "/replies/";
  size_t count = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's script. Otherwise the 503 of the first form case would still
    // apply to the second, which expects 200.
    fs::remove_all(replies);
    fs::create_directories(replies);
    // Null and empty differ: an empty string creates an empty file, which scripts an empty body,
    // while null creates none and leaves the default body in force.
    if (c.body != nullptr) std::ofstream(replies + c.kind + ".json") << c.body;
    if (c.status != nullptr) std::ofstream(replies + c.kind + ".status") << c.status;
    Fields fields = {{"method", std::string(c.kind) == "size_check" ? "chkUploadFileSize" : "x"}};

    HttpReply reply = post_form(c.path, fields);
    // An error status such as 503 passes here, because curl treats it as a completed transfer
    // unless told otherwise.
    ASSERT_EQ(CURLE_OK, reply.result);
    EXPECT_EQ(c.expected_status, reply.status);
    EXPECT_EQ(c.expected_body, reply.body);
    // Recorded whatever the reply says.
    std::vector<VendorRecord> records = vendor_->records();
    ASSERT_EQ(++count, records.size());
    EXPECT_EQ(c.kind, records.back().kind);
  }
}

TEST_F(VendorServer, GivesConcurrentRequestsDistinctRecords) {
  constexpr int kRequests = 16;
  const std::string path = work_ + "/upload.bin";
  std::ofstream(path, std::ios::binary) << random_bytes(512 << 10);
  std::promise<void> go;
  // Holds all the uploads back until set_value, so that they overlap instead of starting one by
  // one as the threads are created.
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<long>> statuses;
  for (int i = 0; i < kRequests; ++i) {
    // The async policy forces a thread per request; a deferred task would not run until get(), one
    // after another. Each task has its own copy of the shared future, while path is captured by
    // reference and outlives the tasks.
    statuses.push_back(std::async(std::launch::async, [this, start, i, &path] {
      start.wait();
      return post_multipart(kSupport, {{"file", "", path, false},
                                       {"n", std::to_string(i), "", false}})
          .status;
    }));
  }
  go.set_value();
  for (auto& status : statuses) EXPECT_EQ(200, status.get());

  std::vector<VendorRecord> records = vendor_->records();
  ASSERT_EQ(static_cast<size_t>(kRequests), records.size());
  // Sets drop duplicates, so a size of 16 shows that no two requests shared a folder name or had
  // their n fields mixed up.
  std::set<std::string> names, numbers;
  for (const VendorRecord& record : records) {
    names.insert(record_name(record));
    numbers.insert(record.field("n"));
    EXPECT_EQ(512u << 10, record.file_size);
  }
  EXPECT_EQ(static_cast<size_t>(kRequests), names.size());
  EXPECT_EQ(static_cast<size_t>(kRequests), numbers.size());
  // Zero padding makes the text order of the names equal to their numeric order, so the first and
  // last entries of the set are the lowest and highest numbers.
  EXPECT_EQ("000001-form", *names.begin());
  EXPECT_EQ("000016-form", *names.rbegin());
}

TEST_F(VendorServer, KeepsNoRecordOfARequestItDidNotTakeWhole) {
  const std::string file = work_ + "/a.bin";
  std::ofstream(file) << "attachment";
  struct Case {
    const char* what;
    std::vector<Part> parts;  // empty: a form-encoded body of body_size bytes
    size_t body_size;
    long expected_status;  // 0: the transfer itself breaks off
  } kCases[] = {
      {"two file parts", {{"file", "", file, false}, {"other", "", file, false}}, 0, 400},
      {"form-encoded fields over the limit", {}, kFieldLimit + 1, 413},
      {"a text part over the limit", {{"message", std::string(kFieldLimit + 1, 'm'), "", false}},
       0, 413},
      {"client gone mid-upload", {{"a", "1", "", false}, {"file", "", "", true}}, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The two characters of "a=" count towards body_size, so the body is 1048577 bytes long, one
    // more than kFieldLimit.
    HttpReply reply = c.parts.empty() ? post_form(kSupport, "a=" + std::string(c.body_size - 2, 'v'))
                                      : post_multipart(kSupport, c.parts);
    if (c.expected_status == 0) {
      EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, reply.result);
    } else {
      // The curl result is left unchecked here: a server may refuse a body before it has been sent
      // whole, and the status is what matters.
      EXPECT_EQ(c.expected_status, reply.status);
    }
  }
  // The vendor notices the broken-off upload when its read fails; give it a moment.
  const std::string incoming = vendor_->data_dir() + "/incoming";
  // Polls for up to 200 * 25 ms, or 5 seconds, and stops as soon as the folder is empty. is_empty
  // throws if the folder does not exist.
  for (int i = 0; i < 200 && !fs::is_empty(incoming); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(fs::is_empty(incoming));
  EXPECT_TRUE(vendor_->records().empty());

  // No number was used up: the next request is the first record.
  ASSERT_EQ(200, post_form(kSupport, Fields{{"a", "1"}}).status);
  std::vector<VendorRecord> records = vendor_->records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("000001-form", record_name(records[0]));
}

TEST_F(VendorServer, LogsEachRequestWithoutItsFieldValues) {
  // The status is asserted because the absence of the values from the log would prove nothing if
  // the requests had not been handled.
  ASSERT_EQ(200, post_form(kAccount, Fields{{"user", "bob"}, {"password", "s3cret-Pa55"}}).status);
  ASSERT_EQ(200, post_form(kSupport, Fields{{"message", "my-private-text"}}).status);
  // Stopped before the log is read, so that the vendor can no longer be writing to it.
  vendor_->stop();
  const std::string log = read_text(work_ + "/vendor.log");
  EXPECT_NE(std::string::npos, log.find("account 000001-account, status 200\n")) << log;
  EXPECT_NE(std::string::npos, log.find("form 000002-form, status 200\n")) << log;
  // Searches for just the start of the password, so a shortened value in the log would be found
  // too.
  EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
  EXPECT_EQ(std::string::npos, log.find("my-private-text")) << log;
  EXPECT_EQ(std::string::npos, log.find("bob")) << log;
}

// A reply file that is a FIFO, a link to /dev/zero, a folder or a 2 GiB sparse file is left out
// as if absent (the default reply goes out at once) and named in the log.
TEST_F(VendorServer, ASpecialReplyFileIsLeftOutAndLogged) {
  const std::string replies = vendor_->data_dir() + "/replies/";
  const std::string file = replies + "form.json";
  for (const HostileFile& hostile : hostile_files()) {
    SCOPED_TRACE(hostile.name);
    fs::remove_all(replies);
    fs::create_directories(replies);
    ASSERT_TRUE(plant_hostile(file, hostile.kind));
    HttpReply reply;
    returns_in_time("a form", [&] { reply = post_form(kSupport, Fields{{"method", "x"}}); });
    ASSERT_EQ(CURLE_OK, reply.result);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(kFormReply, reply.body);
  }
  fs::remove_all(replies);
  vendor_->stop();
  const std::string log = read_text(work_ + "/vendor.log");
  for (const HostileFile& hostile : hostile_files()) {
    SCOPED_TRACE(hostile.name);
    EXPECT_GE(lines_with(log, {"cannot read " + file + ": " + hostile_reason(hostile.kind, 16 * 1024 * 1024)}), 1)
        << log;
  }
}

}  // namespace
