// Form upload end to end: a browser's requests to the running host, the real vendor behind it,
// the notifications and the files the appliance keeps. Runs outside the sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "supportform/json_read.h"
#include "supportform/token.h"
#include "supportform/transport/transport.h"
#include "tests/support/appliance_env.h"
#include "tests/support/appliance_suite.h"
#include "tests/support/http_client.h"
#include "tests/support/silent_server.h"
#include "tests/support/upload_round.h"
#include "tests/support/vendor_fixture.h"

namespace {

namespace fs = std::filesystem;

// One path serves all calls; the api, version and method fields sent with a request select what is
// run.
const char kEntry[] = "/webapi/entry.cgi";
const char kPassword[] = "pw-Hq27?never-in-a-log";
// The vendor's default message. It comes back as "msg" in the reply when there is no attachment,
// and as the notification's text when there is one.
const char kVendorMessage[] = "Thank you. Your support request has been received.";

// A key of a key="value" file.
std::string key_value(const std::string& file, const std::string& key) {
  // With multiline, ^ matches at the start of each line, so a key is not found in the middle of
  // another one. The key goes into the pattern unescaped and must hold no regex characters.
  std::regex re("^" + key + "=\"([^\"]*)\"", std::regex::multiline);
  std::smatch m;
  // The match results point into this string, so it has to be a named variable that lives until
  // the value has been copied out. A missing key and an empty value both return "".
  std::string text = read_text(file);
  return std::regex_search(text, m, re) ? m[1].str() : std::string();
}

// A body that is not JSON fails the test but still returns a null value. Looking up members of a
// null value gives null again, so the caller's comparisons fail instead of throwing.
Json::Value reply_of(const HttpResponse& response) {
  Json::Value reply;
  EXPECT_TRUE(parse_json(response.body, reply)) << response.status << " " << response.error;
  return reply;
}

// Drives one appliance that is started once for the whole suite, so its settings, logs and folders
// outlive a test. A typical test gets a token with form_get, posts upload_fields through the same
// browser, waits for the notification and then compares vendor records and leftovers. Tests that
// change settings or keep files have to restore or remove them.
class UploadHttp : public ApplianceSuite {
 protected:
  static void SetUpTestSuite() { start_appliance("upload_http_test"); }
  void prepare_test() override {
    clear_vendor();
    clear_file("/var/log/notifications");
    clear_file("/etc/kivo/faults");
    // The setting holds a path as the appliance sees it; path() turns it into the place where the
    // test can read it.
    upload_dir_ = path(key_value(path("/etc/kivo/supportform.conf"), "upload_dir"));
    constant_ = key_value(path("/etc/kivo/supportform.conf"), "token_constant");
    // key_value returns "" for a key it cannot find, so the length check also catches a constant
    // that was not read; expected tokens would otherwise be computed from nothing.
    ASSERT_EQ(constant_.size(), 16u);
  }

  // Signs the browser in, then Form get in its session: the timestamp of its token.
  std::string form_get(HttpClient& browser) {
    // The token belongs to the session opened here, so the upload that follows has to go through
    // the same HttpClient.
    EXPECT_TRUE(sign_in(browser));
    Json::Value reply = reply_of(browser.post_form(
        kEntry, {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "get"}}));
    EXPECT_EQ(reply["success"], Json::Value(true)) << reply;
    // A missing or mistyped timestamp reads as 0, and the upload made with it would then be
    // refused. Returned as text because it goes straight into a form field.
    return std::to_string(json_uint64(reply["data"], "timestamp"));
  }

  HttpFields upload_fields(const std::string& timestamp) {
    return {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "upload"},
            {"timestamp", timestamp}, {"subject", "Volume 1 degraded"},
            {"description", "After the update disk 2 blinks; see attached."},
            {"obx_user", "admin"}};
  }

  // Entries of the working and upload folders that an upload may leave behind.
  std::vector<std::string> leftovers() {
    // Working folders may hold entries of others, so only names that begin with SupportForm count
    // there; in the upload folder every entry counts. Folders that do not exist are skipped
    // through the error code.
    std::vector<std::string> found;
    std::error_code ec;
    for (const char* dir : {"/volume1/@tmp", "/root/@tmp", "/tmp/@tmp"}) {
      for (const auto& entry : fs::directory_iterator(path(dir), ec)) {
        if (entry.path().filename().string().rfind("SupportForm", 0) == 0) {
          found.push_back(entry.path());
        }
      }
    }
    for (const auto& entry : fs::directory_iterator(upload_dir_, ec)) found.push_back(entry.path());
    return found;
  }

  std::string user_file(const std::string& text) {
    // The path is the same for each call, so a new call replaces the contents of the one before.
    // The file lies outside the upload folder and is therefore never counted by leftovers.
    std::string file = app_->state_dir() + "/notes.txt";
    std::ofstream(file, std::ios::trunc) << text;
    return file;
  }

  std::string upload_dir_;
  std::string constant_;
};

TEST_F(UploadHttp, FormWithoutAttachmentAndAnAccount) {
  HttpClient browser(base());
  HttpFields fields = upload_fields(form_get(browser));
  fields.push_back({"my_vy_username", "alice@example.com"});
  fields.push_back({"my_vy_password", kPassword});
  fields.push_back({"lang", "enu"});
  const uint64_t before = static_cast<uint64_t>(time(nullptr));
  Json::Value reply = reply_of(browser.post_form(kEntry, fields));
  const uint64_t after = static_cast<uint64_t>(time(nullptr));
  ASSERT_EQ(reply["success"], Json::Value(true)) << reply;
  EXPECT_EQ(reply["data"]["attach"], Json::Value(false));
  EXPECT_EQ(reply["data"]["msg"], Json::Value(kVendorMessage));

  std::vector<VendorRecord> records = read_vendor_records(app_->vendor_dir());
  // The password triggers the account check, which is recorded before the form. Without attachment
  // there is no size check, so these two are all.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, "account");
  const VendorRecord& form = records[1];
  EXPECT_EQ(form.kind, "form");
  // Everything the browser sent must arrive unchanged, password included. The exceptions are the
  // fields that only select the call, and the timestamp, which is replaced by the time of sending.
  for (const auto& field : fields) {
    if (field.first == "api" || field.first == "version" || field.first == "method" ||
        field.first == "timestamp") {
      continue;
    }
    EXPECT_EQ(form.field(field.first), field.second) << field.first;
  }
  uint64_t stamp = std::stoull(form.field("timestamp"));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(form.field("token"), compute_token("alice@example.com", stamp, constant_));

  // The password went to the vendor, and into no log of the appliance's.
  std::error_code ec;
  std::vector<std::string> logs = {path("/var/log/messages")};
  // Besides the system log this takes in the regular files of the run folder; subfolders are not
  // searched.
  for (const auto& entry : fs::directory_iterator(app_->state_dir() + "/run", ec)) {
    if (entry.is_regular_file()) logs.push_back(entry.path());
  }
  for (const std::string& log : logs) {
    EXPECT_EQ(read_text(log).find(kPassword), std::string::npos) << log;
  }
}

// The reply is the same for each case, because it is given before the send has ended; the
// notification, the leftovers and the vendor's records tell the cases apart. A case with a size
// reply or a fault ends before a form is sent and skips the checks on the form.
TEST_F(UploadHttp, AttachmentCases) {
  struct Case {
    const char* name;
    bool logs;
    bool file;
    const char* form_reply;   // null: the vendor's default acceptance
    const char* size_reply;
    const char* fault;        // a line of the appliance's faults file
    const char* text;         // the notification's text
    bool kept;                // the user's file stays as its temporary copy
  } kCases[] = {
      {"file", false, true, nullptr, nullptr, nullptr, kVendorMessage, false},
      {"logs", true, false, nullptr, nullptr, nullptr, kVendorMessage, false},
      {"logs and file", true, true, R"({"success":true})", nullptr, nullptr,
       "support_center:success_send_form", false},
      {"file refused", false, true, R"({"success":false,"code":1})", nullptr, nullptr,
       "support_center:error_attach_too_big", true},
      {"file too big", false, true, nullptr, R"({"success":false})", nullptr,
       "support_center:error_attach_too_big", true},
      {"archive fails", true, true, nullptr, nullptr, "program kivomsg_collector2 exit 3\n",
       "support_center:error_system", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Run again for each case to empty records, scripted replies, notifications and faults;
    // otherwise wait_for_notifications(1) would be satisfied by the line of the case before.
    SetUp();
    if (c.form_reply != nullptr) script_vendor_reply(app_->vendor_dir(), "form", c.form_reply);
    if (c.size_reply != nullptr) script_vendor_reply(app_->vendor_dir(), "size_check", c.size_reply);
    if (c.fault != nullptr) std::ofstream(path("/etc/kivo/faults")) << c.fault;
    // The text names the case, so a file left over from another case cannot pass for this one.
    const std::string contents = std::string("notes of ") + c.name + "\n";

    HttpClient browser(base());
    HttpFields fields = upload_fields(form_get(browser));
    if (c.logs) fields.push_back({"attach_log", "t"});
    std::vector<HttpFile> files;
    if (c.file) files.push_back({"attach_file", user_file(contents), "notes.txt"});
    Json::Value reply = reply_of(browser.post_multipart(kEntry, fields, files));
    ASSERT_EQ(reply["success"], Json::Value(true)) << reply;
    EXPECT_EQ(reply["data"]["attach"], Json::Value(true));
    EXPECT_EQ(reply["data"]["msg"], Json::Value(""));

    // The files are looked at only after the notification, since until then the background send
    // may still be using them.
    std::vector<std::string> lines = wait_for_notifications(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("admin\tsupport_center:title\t") + c.text);

    std::vector<std::string> left = leftovers();
    if (c.kept) {
      // Exactly one entry is allowed: the user's file. For "archive fails" this also shows that
      // the staging folder of the unfinished archive is gone.
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(fs::path(left[0]).filename().string().find(".supp_temp") != std::string::npos);
      EXPECT_EQ(read_text(left[0]), contents);
      // A kept copy would be counted among the next case's leftovers.
      fs::remove(left[0]);
    } else {
      // The streamed left[0] is evaluated only if the check fails, which is when the vector has an
      // element.
      EXPECT_TRUE(left.empty()) << left[0];
    }

    std::vector<VendorRecord> records = read_vendor_records(app_->vendor_dir());
    // A failing collector ends the send before the vendor is contacted, so there is no record; a
    // refused size check leaves just its own.
    if (c.fault != nullptr || c.size_reply != nullptr) {
      EXPECT_EQ(records.size(), c.fault != nullptr ? 0u : 1u) << "nothing is sent";
      continue;
    }
    ASSERT_EQ(records.size(), 2u);
    const VendorRecord& form = records[1];
    ASSERT_TRUE(form.has_file);
    EXPECT_EQ(form.file_name, "file");
    EXPECT_EQ(form.file_position, 0);
    // Two names travel with the form: "filename" is what is actually sent, the archive or the
    // user's file, while "attach_file" stays the user's file name, and is empty when only logs
    // were asked for.
    EXPECT_EQ(form.field("filename"), c.logs ? "debug.dat" : "notes.txt");
    EXPECT_EQ(form.field("attach_file"), c.file ? "notes.txt" : "");
    if (!c.logs) {
      // A file sent without logs goes out directly from its temporary copy, which is why the file
      // part bears that name and not "notes.txt".
      EXPECT_TRUE(std::regex_match(form.file_filename, std::regex(".+\\.supp_temp")));
      EXPECT_EQ(read_text(form.dir + "/file.bin"), contents);
      continue;
    }
    EXPECT_EQ(form.file_filename, "debug.dat");
    // The archive holds the platform's logs and, when given, the user's file.
    std::string listing_file = app_->state_dir() + "/listing.txt";
    // system() returns only an exit status, so the listing goes through a file. A damaged archive
    // makes tar fail and ends the test at the next line.
    std::string command = "tar -tzf '" + form.dir + "/file.bin' > '" + listing_file + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    std::string listing = read_text(listing_file);
    EXPECT_TRUE(std::regex_search(listing, std::regex("SupportFormAttach[0-9]+-[A-Za-z0-9]{6}/obx/"))) << listing;
    // Comparing with c.file checks both directions: the user's file must be in the archive when
    // one was sent, and must be absent when only logs were asked for.
    EXPECT_EQ(listing.find("/attach_notes.txt") != std::string::npos, c.file) << listing;
  }
}

// The package's collector hangs: past the time limit (2 s here) it is stopped with what it
// started, and the upload ends with the failure notification, leaving nothing behind.
TEST_F(UploadHttp, HangingPackageCollectorEndsWithTheFailureNotification) {
  const std::string settings = path("/etc/kivo/supportform.conf");
  ASSERT_EQ(set_key_value(settings, "collector_timeout", "2"), 0);
  // The odd duration makes the collector's child recognisable: "sleep 3603" can be searched for
  // below without matching other sleeping processes.
  std::ofstream(path("/etc/kivo/faults")) << "program photos slow 3603\n";
  HttpClient browser(base());
  HttpFields fields = upload_fields(form_get(browser));
  fields.push_back({"attach_log", "t"});
  fields.push_back({"pkg_id", "photos"});
  Json::Value reply = reply_of(browser.post_multipart(kEntry, fields, {}));
  ASSERT_EQ(reply["success"], Json::Value(true)) << reply;
  EXPECT_EQ(reply["data"]["attach"], Json::Value(true));

  std::vector<std::string> lines = wait_for_notifications(1);
  // The limit is put back before the notification is checked, so a failure there does not leave 2
  // s to the tests that follow.
  ASSERT_TRUE(set_key_value(settings, "collector_timeout", "300") == 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "admin\tsupport_center:title\tsupport_center:error_system");
  // The system log listener writes asynchronously.
  std::string log;
  // Looks at once and then up to 99 times more, 50 ms apart, about 5 s in all. It waits for the
  // collector's failure line and then expects the line about the time limit to be there as well.
  for (int i = 0; i < 100 && log.find("fail to do log collector photos") == std::string::npos; ++i) {
    if (i > 0) usleep(50000);
    log = read_text(path("/var/log/messages"));
  }
  EXPECT_NE(log.find("log collector /var/packages/photos/scripts/log_collector stopped after 2 s"),
            std::string::npos) << log;
  EXPECT_NE(log.find("fail to do log collector photos /var/packages/photos/scripts/log_collector"),
            std::string::npos) << log;
  // The collector's child was signalled with it; it may take a moment to be gone.
  std::vector<std::string> sleepers = processes_with("sleep 3603");
  // Allows about 10 s, 200 times 50 ms, for the child to disappear, and goes on as soon as none is
  // found.
  for (int i = 0; i < 200 && !sleepers.empty(); ++i) {
    usleep(50000);
    sleepers = processes_with("sleep 3603");
  }
  EXPECT_EQ(sleepers, std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(read_vendor_records(app_->vendor_dir()).empty()) << "nothing is sent";
}

// A support server that accepts TCP and never answers: each attempt ends at the connect limit
// (1 s here, no pause between attempts). Without attachment the request itself answers 117 after
// every attempt failed; with
// attachment the background process ends with the failure notification and is gone.
TEST_F(UploadHttp, SilentSupportServerEndsTheUploadAtTheTimeLimits) {
  const std::string settings = path("/etc/kivo/supportform.conf");
  // Kept so that the real vendor can be put back at the end, as the appliance serves the whole
  // suite.
  const std::string vendor_server = key_value(settings, "support_server");
  SilentServer silent(SilentServer::Mode::kTcp);
  int port = silent.start();
  ASSERT_GT(port, 0);
  ASSERT_EQ(set_key_value(settings, "support_server", "localhost:" + std::to_string(port)), 0);
  ASSERT_EQ(set_key_value(settings, "connect_timeout", "1"), 0);
  ASSERT_EQ(set_key_value(settings, "low_speed_time", "1"), 0);
  ASSERT_EQ(set_key_value(settings, kSettingRetryPause, "0"), 0);
  // Emptied so that the retry lines counted below can only come from this test.
  std::ofstream(path("/var/log/messages"), std::ios::trunc);

  for (bool with_attachment : {false, true}) {
    SCOPED_TRACE(with_attachment ? "with attachment" : "without attachment");
    std::ofstream(path("/var/log/notifications"), std::ios::trunc);
    HttpClient browser(base());
    HttpFields fields = upload_fields(form_get(browser));
    if (with_attachment) fields.push_back({"attach_log", "t"});
    // A steady clock is not moved by changes of the system time, which would distort the measured
    // wait.
    auto start = std::chrono::steady_clock::now();
    Json::Value reply = reply_of(browser.post_multipart(kEntry, fields, {}));
    if (!with_attachment) {
      double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(reply["error"]["code"], Json::Value(117)) << reply;
      // With a connect limit of 1 s and no pause, the request must take at least as many seconds
      // as there are attempts. A shorter wait would mean that an attempt was skipped or gave up
      // early.
      EXPECT_GE(waited, 1.0 * kTransferAttempts) << "every attempt runs to the connect limit";
      EXPECT_LT(waited, 60.0);
      // The listener writes asynchronously: the last attempt's line may still be on its way.
      const std::string last = "Timeout was reached (28) retry:0\n";
      std::string log = read_text(path("/var/log/messages"));
      // The counter in the log runs down to 0, so the line with retry:0 belongs to the last
      // attempt. It is awaited for about 10 s, 500 times 20 ms.
      for (int i = 0; i < 500 && log.find(last) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = read_text(path("/var/log/messages"));
      }
      for (int retry = kTransferAttempts - 1; retry >= 0; --retry) {
        SCOPED_TRACE(retry);
        // Each attempt must be logged exactly once. The newline ends the pattern so that a number
        // is matched whole: "retry:1" would otherwise also be found in "retry:10".
        const std::regex line("curl_easy_perform\\(\\) failed: Timeout was reached \\(28\\) retry:" +
                              std::to_string(retry) + "\n");
        EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), line),
                                std::sregex_iterator()),
                  1)
            << log;
      }
      continue;
    }
    ASSERT_EQ(reply["success"], Json::Value(true)) << reply;
    // The size check and the form: every attempt of each runs to the connect limit.
    std::vector<std::string> lines = wait_for_notifications(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "admin\tsupport_center:title\tsupport_center:error_system");
    // Only the host itself is left of the appliance's processes, no worker program; background
    // sends of the tests before may still be ending on a slow machine.
    std::vector<std::string> hosts;
    std::vector<std::string> workers;
    // Waits up to about 30 s, 600 times 50 ms, for the process list to settle. Leaving the loop
    // proves nothing by itself; the checks after it decide.
    for (int i = 0; i < 600; ++i) {
      hosts = processes_with("kivo-webapi-host", app_->state_dir());
      workers = processes_with("/usr/kivo/libexec/kivo-supportform-worker /", app_->state_dir());
      if (hosts.size() <= 1 && workers.empty()) break;
      usleep(50000);
    }
    std::string seen;
    for (const std::string& host : hosts) seen += host + "\n";
    EXPECT_EQ(hosts.size(), 1u) << seen;
    EXPECT_EQ(workers, std::vector<std::string>{});
    // A timeout process still running would mean that some helper program started under a time
    // limit had outlived its upload.
    EXPECT_EQ(processes_with("/usr/bin/timeout", app_->state_dir()), std::vector<std::string>{});
    // An archive that could not be sent is kept; the next tests start without it.
    for (const std::string& left : leftovers()) fs::remove_all(left);
  }
  // The suite goes on with this appliance, so the vendor's address and the longer limits are
  // needed again.
  ASSERT_EQ(set_key_value(settings, "support_server", vendor_server), 0);
  ASSERT_EQ(set_key_value(settings, "connect_timeout", "10"), 0);
  ASSERT_EQ(set_key_value(settings, "low_speed_time", "30"), 0);
}

// Sends logs twice, first refused and then accepted. The refused archive must stay under its
// "kept" name, and building the second archive must not remove it.
TEST_F(UploadHttp, ARefusedArchiveIsKeptPastTheNextSweep) {
  auto send_with_logs = [this](const std::string& subject) {
    HttpClient browser(base());
    HttpFields fields = upload_fields(form_get(browser));
    fields.push_back({"attach_log", "t"});
    fields.push_back({"subject", subject});
    Json::Value reply = reply_of(browser.post_form(kEntry, fields));
    EXPECT_EQ(reply["success"], Json::Value(true)) << reply;
  };
  script_vendor_reply(app_->vendor_dir(), "form", R"({"success":false,"code":1})");
  send_with_logs("refused");
  ASSERT_EQ(wait_for_notifications(1).size(), 1u);
  std::vector<std::string> left = leftovers();
  // Only logs were sent, so there is no copy of a user file, and the single entry left is the
  // archive's folder.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(std::regex_match(fs::path(left[0]).filename().string(),
                               std::regex("SupportFormArchive-kept-.{6}")))
      << left[0];
  EXPECT_TRUE(fs::is_regular_file(left[0] + "/debug.dat"));

  // The next build sweeps what gone processes left, but not an archive an ending kept.
  SetUp();
  send_with_logs("accepted");
  ASSERT_EQ(wait_for_notifications(1).size(), 1u);
  // Equality covers both halves of the rule: the first archive is still there, and the accepted
  // send added nothing of its own.
  EXPECT_EQ(leftovers(), left);
  fs::remove_all(left[0]);
}

TEST_F(UploadHttp, StoredPathOutsideTheUploadDirectoryIsRefused) {
  const std::string victim = path("/etc/kivo/victim.txt");
  std::ofstream(victim) << "keep me\n";
  HttpClient browser(base());
  HttpFields fields = upload_fields(form_get(browser));
  // The name must not be empty: without an attachment name the stored path would not be looked at,
  // and the form would simply be sent.
  fields.push_back({"attach_file", "victim.txt"});
  fields.push_back({"attach_file_tmp", "/etc/kivo/victim.txt"});
  Json::Value reply = reply_of(browser.post_form(kEntry, fields));
  EXPECT_EQ(reply["success"], Json::Value(false));
  EXPECT_EQ(reply["error"]["code"], Json::Value(4702));
  EXPECT_EQ(read_text(victim), "keep me\n");
  // A file taken as an attachment is renamed with this suffix, so its absence shows that the
  // victim was not moved.
  EXPECT_FALSE(fs::exists(victim + ".supp_temp"));
  EXPECT_TRUE(read_vendor_records(app_->vendor_dir()).empty());
}

TEST_F(UploadHttp, FourUploadsWithLogsAtOnce) {
  constexpr int kUploads = 4;
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never reallocates; no lock is needed.
  std::vector<Json::Value> replies(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    // The index is captured by value because the loop changes it while threads start. Each thread
    // signs in with its own browser, so each upload has its own session and token.
    threads.emplace_back([this, i, &replies]() {
      HttpClient browser(base());
      HttpFields fields = upload_fields(form_get(browser));
      fields.push_back({"attach_log", "t"});
      fields.push_back({"subject", "upload " + std::to_string(i)});
      replies[i] = reply_of(browser.post_form(kEntry, fields));
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Json::Value& reply : replies) EXPECT_EQ(reply["data"]["attach"], Json::Value(true)) << reply;

  std::vector<std::string> lines = wait_for_notifications(kUploads);
  EXPECT_EQ(lines.size(), static_cast<size_t>(kUploads));
  std::set<std::string> archives;
  for (const VendorRecord& record : read_vendor_records(app_->vendor_dir())) {
    if (record.kind != "form") continue;
    EXPECT_EQ(record.file_filename, "debug.dat");
    // Equal hashes collapse in the set, so reaching four entries proves that no archive was
    // delivered in place of another.
    archives.insert(record.file_sha256);
  }
  EXPECT_EQ(archives.size(), static_cast<size_t>(kUploads)) << "four distinct archives delivered";
  std::vector<std::string> left = leftovers();
  EXPECT_TRUE(left.empty()) << left[0];
}

}  // namespace

// Background sends start from a fresh program, never from a copy of the threaded host: every
// one ends with its notification, on fresh hosts (whose first TLS runs in other requests'
// threads at the same moment) and on a host that checks accounts over TLS meanwhile.
// bench/upload/background_stress runs the same rounds many times.
TEST_F(UploadHttp, EveryBackgroundSendEndsWithItsNotification) {
  for (int host = 0; host < 2; ++host) {
    SCOPED_TRACE("fresh host " + std::to_string(host));
    // A separate appliance that lives only for this pass of the loop, so its first sends really
    // meet a host that has just started.
    RunningAppliance fresh(test_state_dir("upload_http_fresh_host"));
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    UploadRound round = send_upload_round(fresh, 2, 2, false, 30);
    EXPECT_EQ(round.answered, 4) << testing::PrintToString(round.failures);
    // Of the four requests answered, two are background sends, and each of these must produce its
    // notification; a hung send would leave the second number short.
    EXPECT_EQ(round.background, 2);
    EXPECT_EQ(round.notified, 2);
  }
  UploadRound round = send_upload_round(*app_, 8, 0, true, 60);
  EXPECT_EQ(round.answered, 8) << testing::PrintToString(round.failures);
  EXPECT_EQ(round.background, 8);
  EXPECT_EQ(round.notified, 8);
  for (const std::string& left : leftovers()) {
    // Temporary copies of user files are tolerated here; any other leftover, such as an archive or
    // a staging folder, is reported by name.
    if (left.find(".supp_temp") == std::string::npos) ADD_FAILURE() << left;
  }
}
