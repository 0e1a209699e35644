// The conversation with the support server, against the real vendor in the test's appliance.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include "frame/raii.h"
#include "supportform/transport/transport.h"
#include "tests/support/appliance_env.h"
#include "tests/support/silent_server.h"
#include "tests/support/vendor_fixture.h"

namespace {

const char kAttachment[] = "/tmp/transport-attach.log";
const char kModuleSettings[] = "/etc/kivo/supportform.conf";

// Lower-case hex, two digits a byte, the form in which the vendor's file_sha256 is compared.
// EVP_Digest sets size to the digest's real length, 32 for SHA-256, so the unused rest of the
// buffer stays out and the text is 64 characters long.
std::string sha256_hex(const std::string& data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), sum, &size, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < size; ++i) {
    snprintf(two, sizeof two, "%02x", sum[i]);
    hex += two;
  }
  return hex;
}

// The pattern is a regular expression, so callers escape literal parentheses and braces. Matches
// are counted without overlap.
size_t count_matches(const std::string& text, const std::string& pattern) {
  std::regex re(pattern);
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                                           std::sregex_iterator()));
}

// Waits until the system log holds count lines matching pattern.
bool wait_for_matches(const std::string& pattern, size_t count) {
  // Up to 100 looks 50 ms apart, about five seconds. Having more than count lines also passes, so
  // a test that needs an exact number counts again on a copy of the log.
  for (int i = 0; i < 100; ++i) {
    if (count_matches(system_log(), pattern) >= count) return true;
    usleep(50000);
  }
  return false;
}

// The form as it stands when it is sent: the page's fields and the members the upload adds.
Json::Value sample_form() {
  Json::Value form(Json::objectValue);
  form["attach_file"] = Json::Value();
  form["filename"] = "report.log";
  form["my_vy_username"] = "alice";
  form["timestamp"] = Json::UInt64(1700000000);
  form["token"] = "0123456789abcdef";
  form["subject"] = "Disk & volume = gone?";
  form["consent"] = true;
  form["newsletter"] = false;
  form["Zone"] = "upper case sorts first";
  return form;
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    contents_ = "line one\nline two\n" + std::string(100000, 'x');
    std::ofstream(kAttachment, std::ios::trunc) << contents_;
    ASSERT_EQ(vendor_.start(), 0) << read_text("/tmp/vendor-fixture/vendor.log");
    vendor_.clear_records();
    vendor_.clear_replies();
    clear_system_log();
  }

  // No work folder is given, so the default /tmp/vendor-fixture holds; the tests name its log,
  // certificate and key by that path.
  VendorFixture vendor_{KIVO_VENDOR_BIN};
  std::string contents_;
};

TEST_F(Transport, SizeCheckThenMultipartFormInNameOrder) {
  const Json::Value form = sample_form();
  Json::Value params = form;
  params["method"] = "page's own";  // a member of the page's that the size check must not eat
  // The size check sends a method and a filesize of its own; this copy shows that it adds them
  // without touching the caller's members.
  const Json::Value before = params;

  EXPECT_FALSE(check_upload_size(params, kAttachment));
  EXPECT_EQ(params, before);
  // A preset text proves that the call overwrites message instead of leaving it as it was.
  std::string message = "stale";
  EXPECT_EQ(send_support_form(form, kAttachment, message), 0);
  EXPECT_EQ(message, "Thank you. Your support request has been received.");

  std::vector<VendorRecord> records = vendor_.records();
  ASSERT_EQ(records.size(), 2u);
  const VendorRecord& size_check = records[0];
  EXPECT_EQ(size_check.kind, "size_check");
  // The page's own "method" gives way to this one on the wire, while the caller's object keeps its
  // value.
  EXPECT_EQ(size_check.field("method"), "chkUploadFileSize");
  EXPECT_EQ(size_check.field("filesize"), std::to_string(contents_.size()));
  EXPECT_EQ(size_check.field("subject"), "Disk & volume = gone?");
  EXPECT_FALSE(size_check.has_file);

  const VendorRecord& sent = records[1];
  EXPECT_EQ(sent.kind, "form");
  // The form was sent from the object without "method"; the size check's two members must not leak
  // into it.
  EXPECT_FALSE(sent.has("method"));
  EXPECT_FALSE(sent.has("filesize"));
  ASSERT_TRUE(sent.has_file);
  EXPECT_EQ(sent.file_position, 0) << "the file part comes before every text part";
  EXPECT_EQ(sent.file_name, "file");
  EXPECT_EQ(sent.file_filename, "transport-attach.log");
  EXPECT_EQ(sent.file_size, contents_.size());
  EXPECT_EQ(sent.file_sha256, sha256_hex(contents_));
  // Members go out in byte order of their names: 'Z' is 90 and 'a' is 97, so "Zone" leads although
  // it was set last.
  std::vector<std::string> expected_order = {"Zone",     "attach_file", "consent",
                                             "filename", "my_vy_username", "newsletter",
                                             "subject",  "timestamp",   "token"};
  EXPECT_EQ(sent.field_names(), expected_order);
  // A null member travels as an empty field. field() gives "" for an absent one too; the list of
  // names above shows that it was sent.
  EXPECT_EQ(sent.field("attach_file"), "");
  EXPECT_EQ(sent.field("consent"), "true");
  EXPECT_EQ(sent.field("newsletter"), "false");
  EXPECT_EQ(sent.field("timestamp"), "1700000000");
  EXPECT_EQ(sent.field("subject"), "Disk & volume = gone?");
}

// An empty path means no file part. The subject holds '&' and '=', which have to be escaped in
// this encoding: unescaped, the field would end after "Disk ".
TEST_F(Transport, FormWithoutAttachmentIsFormEncoded) {
  std::string message;
  EXPECT_EQ(send_support_form(sample_form(), "", message), 0);
  std::vector<VendorRecord> records = vendor_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "form");
  EXPECT_FALSE(records[0].has_file);
  EXPECT_EQ(records[0].field("subject"), "Disk & volume = gone?");
  EXPECT_EQ(records[0].field("my_vy_username"), "alice");
}

TEST_F(Transport, SizeCheckReplies) {
  struct Case {
    const char* reply;
    bool too_big;
    // Read as a regular expression, hence the escaped braces in the table. Null means that the log
    // is not looked at, not that it must be empty.
    const char* log;  // a line the call must have logged, or null
  } kCases[] = {
      {R"({"success":false,"message":"over 2 GB"})", true,
       R"(attachment too big, server response: \{"success":false,"message":"over 2 GB"\})"},
      {R"({"success":true})", false, nullptr},
      {R"({"success":"false"})", false, nullptr},  // only the boolean false refuses
      {R"({"message":"no verdict"})", false, nullptr},
      {"<html>busy</html>", false, "failed to parse server resp: <html>busy</html>"},
  };
  // True stands for "too big". An answer that gives no clear refusal, even one that is not JSON,
  // yields false, so a broken size check does not hold the form back.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reply);
    clear_system_log();
    vendor_.script_reply("size_check", c.reply);
    EXPECT_EQ(check_upload_size(sample_form(), kAttachment), c.too_big);
    if (c.log != nullptr) {
      EXPECT_TRUE(wait_for_matches(c.log, 1)) << system_log();
    }
  }
}

TEST_F(Transport, FormReplies) {
  struct Case {
    const char* reply;
    int result;
    // Expected even after a failure: code 1 turns into a text key, other refusals into "", and the
    // preset "stale" must be gone in both cases.
    const char* message;
    const char* log;
  } kCases[] = {
      {R"({"success":true,"message":"Ticket 42"})", 0, "Ticket 42", nullptr},
      {R"({"success":true})", 0, "", nullptr},
      {R"({"success":true,"message":{"text":"x"}})", 0, "", nullptr},  // not a string: empty
      {R"({"success":false,"code":1})", -1, "support_center:error_attach_too_big",
       R"(failed to send form server resp: \{"success":false,"code":1\})"},
      {R"({"success":false,"code":2})", -1, "", nullptr},
      {R"({"success":false,"code":"1"})", -1, "", nullptr},  // not an integer: no code
      {R"({"success":1,"message":"looks like yes"})", -1, "", nullptr},
      {"", -1, "", "main:[0-9]+ failed to parse server resp: \n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reply);
    clear_system_log();
    vendor_.script_reply("form", c.reply);
    // The two kinds of request are built differently, form-encoded or multipart, but the reply
    // must be judged the same way for both.
    for (const char* attachment : {"", kAttachment}) {
      SCOPED_TRACE(attachment);
      std::string message = "stale";
      EXPECT_EQ(send_support_form(sample_form(), attachment, message), c.result);
      EXPECT_EQ(message, c.message);
    }
    if (c.log != nullptr) {
      // Two lines, because both sends of this case ran since the log was cleared.
      EXPECT_TRUE(wait_for_matches(c.log, 2)) << system_log();
    }
  }
}

// A port that refuses every connection for as long as this lives: bound (IPv6 and IPv4 alike,
// as "localhost" may be either) but never listening, so no other process can take it meanwhile,
// as one could take the port of a stopped server.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Turning IPV6_V6ONLY off makes the one socket hold the port for IPv4 as well. It has to be
    // set before bind to have that effect.
    int no = 0;
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    // sin6_port stays 0, so the kernel picks a free port and getsockname reads back which one.
    address.sin6_addr = in6addr_any;
    socklen_t size = sizeof(address);
    if (!fd_ || setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no)) != 0 ||
        bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      // port_ stays 0 after a failure, which the test checks before it uses the port.
      return;
    }
    port_ = ntohs(address.sin6_port);
  }
  int port() const { return port_; }

 private:
  // The port stays reserved for as long as this descriptor is open.
  UniqueFd fd_;
  int port_ = 0;
};

// Every attempt is logged with the retries left; a pause that is not seconds from 0 is logged
// and the default one is made between the attempts.
TEST_F(Transport, StoppedServerGetsEveryAttemptAndTheSizeCheckLetsTheFormGo) {
  vendor_.stop();
  RefusingPort stopped;
  ASSERT_GT(stopped.port(), 0);
  ASSERT_EQ(set_key_value(kModuleSettings, "support_server",
                          "localhost:" + std::to_string(stopped.port())),
            0);
  ASSERT_EQ(set_key_value(kModuleSettings, kSettingRetryPause, "-1"), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(check_upload_size(sample_form(), kAttachment));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds((kTransferAttempts - 1) * kDefaultRetryPause))
      << "the default pause between every two attempts";
  ASSERT_TRUE(wait_for_matches("curl_easy_perform\\(\\) failed: ", kTransferAttempts));
  const std::string log = system_log();
  EXPECT_EQ(count_matches(log, "main:[0-9]+ setting retry_pause must be seconds from 0 to 86400, "
                               "using " + std::to_string(kDefaultRetryPause) + "\n"),
            1u)
      << log;
  EXPECT_EQ(count_matches(log, "curl_easy_perform\\(\\) failed: "),
            static_cast<size_t>(kTransferAttempts))
      << log;
  for (int retry = kTransferAttempts - 1; retry >= 0; --retry) {
    SCOPED_TRACE(retry);
    EXPECT_EQ(count_matches(log, "main:[0-9]+ curl_easy_perform\\(\\) failed: Couldn't connect to "
                                 "server \\(7\\) retry:" + std::to_string(retry) + "\n"),
              1u);
  }
}

// A peer that never answers costs each attempt only the time limits of the settings (1 s here,
// where libcurl alone would wait 300 s to connect and for ever once TLS is up).
TEST_F(Transport, SilentServersEndEachAttemptAtTheTimeLimits) {
  struct Case {
    const char* what;
    SilentServer::Mode mode;
    bool with_attachment;
    bool count_retry_lines;
  } kCases[] = {
      {"silent after TCP, no attachment", SilentServer::Mode::kTcp, false, true},
      {"silent after TLS, with attachment", SilentServer::Mode::kAfterTls, true, false},
  };
  ASSERT_EQ(set_key_value(kModuleSettings, "connect_timeout", "1"), 0);
  ASSERT_EQ(set_key_value(kModuleSettings, "low_speed_time", "1"), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SilentServer server(c.mode, "/tmp/vendor-fixture/server.pem",
                        "/tmp/vendor-fixture/server.key");
    int port = server.start();
    ASSERT_GT(port, 0);
    ASSERT_EQ(set_key_value(kModuleSettings, "support_server", "localhost:" + std::to_string(port)),
              0);
    clear_system_log();

    auto start = std::chrono::steady_clock::now();
    std::string message = "stale";
    EXPECT_EQ(send_support_form(sample_form(), c.with_attachment ? kAttachment : "", message), -1);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(message, "");
    // Every attempt takes at least the connect limit (libcurl judges the speed over its last
    // five seconds, so the request's own bytes delay the low-speed verdict); far below what no
    // limit would take.
    EXPECT_GE(waited, std::chrono::seconds(kTransferAttempts));
    EXPECT_LT(waited, std::chrono::seconds(60));
    if (c.mode == SilentServer::Mode::kAfterTls) {
      EXPECT_EQ(server.handshakes(), kTransferAttempts);
    }
    ASSERT_TRUE(wait_for_matches("retry:0\n", 1)) << system_log();
    if (c.count_retry_lines) {
      const std::string log = system_log();
      EXPECT_EQ(count_matches(log, "curl_easy_perform\\(\\) failed: "),
                static_cast<size_t>(kTransferAttempts))
          << log;
      for (int retry = kTransferAttempts - 1; retry >= 0; --retry) {
        SCOPED_TRACE(retry);
        EXPECT_EQ(count_matches(log, "main:[0-9]+ curl_easy_perform\\(\\) failed: Timeout was "
                                     "reached \\(28\\) retry:" + std::to_string(retry) + "\n"),
                  1u);
      }
    }
  }
  ASSERT_EQ(set_key_value(kModuleSettings, "connect_timeout", "10"), 0);
  ASSERT_EQ(set_key_value(kModuleSettings, "low_speed_time", "30"), 0);
}

TEST_F(Transport, UntrustedCertificateIsRefusedAndNothingIsSent) {
  // Starts the vendor anew over the one from SetUp, now with a certificate whose authority is not
  // in the trust store.
  ASSERT_EQ(vendor_.start(false), 0);
  vendor_.clear_records();
  clear_system_log();
  std::string message;
  EXPECT_EQ(send_support_form(sample_form(), kAttachment, message), -1);
  EXPECT_EQ(message, "");
  // 60 is libcurl's code for a peer certificate that fails verification. It is retried like other
  // errors, down to 0.
  EXPECT_TRUE(wait_for_matches("\\(60\\) retry:0", 1)) << system_log();
  // The connection ends during the handshake, before the form or the file has left the appliance.
  EXPECT_TRUE(vendor_.records().empty());
}

}  // namespace
