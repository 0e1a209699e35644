// Form upload called as the host calls it, inside the test's own appliance with a real vendor.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "appliance/platform/fault.h"
#include "frame/api_table.h"
#include "frame/settings.h"
#include "logs/work_dir.h"
#include "supportform/job_record.h"
#include "supportform/json_read.h"
#include "supportform/token.h"
#include "supportform/upload.h"
#include "tests/logs/log_window.h"
#include "tests/support/appliance_env.h"
#include "tests/support/silent_server.h"
#include "tests/support/vendor_fixture.h"

namespace {

namespace fs = std::filesystem;

// Default session of both issue_token and call_upload. The token file's name is derived from the
// session, so a token issued for one session is not found by an upload made in another.
const char kSession[] = "5e55105e55105e55105e55105e55105e";
const char kPassword[] = "pw-Zq81!never-logged";
const char kOutside[] = "/tmp/outside-upload.txt";
const char kUserFileText[] = "the user's own notes\n";

// A value-returning helper cannot use ASSERT, so a failed load is recorded with EXPECT and the
// test goes on with whatever the string then holds.
std::string constant() {
  std::string value;
  EXPECT_EQ(load_token_constant(value), 0);
  return value;
}

// The file name follows from session, time and constant alone, so a test can ask whether a token
// still exists without having kept anything from the moment it was issued.
std::string token_path(const std::string& session, uint64_t t) {
  return token_file_path(compute_token(session, t, constant()));
}

// Issues the token of (session, t) as Form get does, its file dated t + age.
void issue_token(uint64_t t, int64_t age, const std::string& session = kSession) {
  // A failing ASSERT in this helper returns from the helper only; the calling test is marked as
  // failed but carries on.
  ASSERT_EQ(generate_token(session, static_cast<int64_t>(t), constant()), 0);
  // The two entries are the access and the modification time, set alike. With t = now - 100 and
  // age 11 the file is dated now - 89, which is 11 s after the time written in the request.
  struct timeval times[2] = {{static_cast<time_t>(t + age), 0}, {static_cast<time_t>(t + age), 0}};
  ASSERT_EQ(utimes(token_path(session, t).c_str(), times), 0);
}

// Runs the handler in the test's own process and thread. On return the answer is complete, but a
// send with attachment may still be running in the background, so its outcome has to be awaited
// through the notifications file.
KIVO::APIResponse call_upload(const Json::Value& params, const std::string& session = kSession) {
  KIVO::APIRequest request(params, session, "enu");
  KIVO::APIResponse response;
  SupportFormUpload(&request, &response);
  return response;
}

// The names in a folder, sorted.
std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code passed in, a folder that cannot be opened gives an empty range instead of
  // an exception, so a missing folder reads as an empty one.
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order; sorting lets callers compare the result with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// The stored uploads and job files in the upload folder.
std::vector<std::string> stored_uploads(const std::string& dir) {
  std::vector<std::string> names = folder_entries(dir);
  // rfind with position 0 can match only at the start of the name. "upload-0002.supp_temp"
  // therefore stays in the list, while the "link-out" made by another test is dropped.
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& name) { return name.rfind("upload-", 0) != 0; }),
              names.end());
  return names;
}

// The line expected for a result: user, title and text, separated by tabs. The user is "admin"
// because fresh_form sends that as obx_user.
std::string note(const std::string& text) { return std::string("admin\tsupport_center:title\t") + text; }

// Gives each test a started vendor with no records or scripted replies, and empty token,
// notification, fault and log state. The usual path of a test is to script the vendor, take
// fresh_form, add members, run call_upload, and then compare the response, the vendor's records,
// the notifications and the files left on disk. The appliance's files are shared by the tests, so
// a test that changes a setting or a file mode has to put it back itself.
class UploadHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // vendor; the vendor's own log is printed as the explanation.
    ASSERT_EQ(vendor_.start(), 0) << read_text("/tmp/vendor-fixture/vendor.log");
    vendor_.clear_records();
    vendor_.clear_replies();
    ASSERT_EQ(read_setting(kSettingUploadDir, upload_dir_), 0);
    fs::create_directories(upload_dir_);
    // Token names depend only on session, second and constant, so two tests that start within the
    // same second would otherwise share a token file.
    fs::remove_all(kTokenDir);
    // Opening with trunc and dropping the stream at once empties the file, or creates it if it was
    // missing.
    std::ofstream(kNotificationsFile, std::ios::trunc);
    std::ofstream(kFaultsFile, std::ios::trunc);
    clear_system_log();
    // Taken once per test, so repeated fresh_form calls carry the same timestamp and issue the
    // same token again. A loop depends on the previous upload having used it up or on issue_token
    // writing it anew.
    now_ = static_cast<uint64_t>(time(nullptr));
  }
  void TearDown() override {
    // TearDown also runs after an ASSERT has ended a test early, so a fault that was set does not
    // reach the next test.
    kivo_fault_clear();
    std::ofstream(kFaultsFile, std::ios::trunc);
  }

  // A form with a fresh token, as the page sends it after Form get.
  Json::Value fresh_form() {
    // The file is dated exactly at the timestamp put into the form below. Both must use now_, or
    // the upload would look for a different token file.
    issue_token(now_, 0);
    Json::Value form(Json::objectValue);
    form["timestamp"] = Json::UInt64(now_);
    form["subject"] = "Volume degraded";
    // The ampersand, comma and blanks are characters that a form encoding has to escape.
    // FormWithoutAttachment checks that this text reaches the vendor unchanged.
    form["description"] = "Since the update, disk 2 & 3 flash.";
    form["obx_user"] = "admin";
    return form;
  }

  // A file the host stored for the request.
  std::string stored_upload(const std::string& name) {
    std::string path = upload_dir_ + "/" + name;
    // An upload moves or removes this file, so a loop has to call the helper again for each case
    // even when it reuses the name.
    std::ofstream(path, std::ios::trunc) << kUserFileText;
    return path;
  }

  VendorFixture vendor_{KIVO_VENDOR_BIN};
  std::string upload_dir_;
  uint64_t now_ = 0;
};

// The age that counts is the distance between the file's date and the timestamp in the request,
// with 10 s still accepted and 11 s refused. In the three cases without a usable timestamp a valid
// token does lie on disk, and the upload is refused all the same.
TEST_F(UploadHandler, TokenRule) {
  enum Stamp { kAbsent, kText, kNegative, kIssued };
  struct Case {
    const char* name;
    Stamp stamp;       // what the request's timestamp member holds
    int64_t file_age;  // the token file's date, seconds after the issued time
    int code;          // 0: the form is sent
    const char* log;
  } kCases[] = {
      {"no timestamp", kAbsent, 0, kErrorRefused, "support token not exist"},
      {"timestamp not a number", kText, 0, kErrorRefused, "support token not exist"},
      {"negative timestamp", kNegative, 0, kErrorRefused, "support token not exist"},
      {"fresh", kIssued, 0, 0, nullptr},
      {"dated exactly 10 s later", kIssued, 10, 0, nullptr},
      {"dated 11 s later", kIssued, 11, kErrorRefused, "support token expire"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    clear_system_log();
    fs::remove_all(kTokenDir);
    // Issued 100 s ago on purpose: the "fresh" case still passes, which shows that the rule
    // compares the file's date with the timestamp and not with the current clock.
    const uint64_t issued = now_ - 100;
    issue_token(issued, c.file_age);
    // A timestamp alone is enough for an accepted upload here; subject and description are not
    // needed for the form to be sent.
    Json::Value form(Json::objectValue);
    if (c.stamp == kText) form["timestamp"] = "abc";
    if (c.stamp == kNegative) form["timestamp"] = -1;
    if (c.stamp == kIssued) form["timestamp"] = Json::UInt64(issued);

    KIVO::APIResponse response = call_upload(form);
    ASSERT_TRUE(response.IsAnswered());
    if (c.code == 0) {
      EXPECT_TRUE(response.IsSuccess());
    } else {
      EXPECT_EQ(response.ErrorCode(), c.code);
      EXPECT_TRUE(response.Data().isNull());
      EXPECT_TRUE(wait_for_log(c.log)) << system_log();
    }
    // The file of the token looked up is gone whatever the outcome.
    EXPECT_FALSE(fs::exists(token_path(kSession, c.stamp == kIssued ? issued : 0)));
    // Without a password there is no account check and without an attachment no size check, so an
    // accepted form leaves exactly one record and a refused one leaves none.
    EXPECT_EQ(vendor_.records().size(), c.code == 0 ? 1u : 0u);
    vendor_.clear_records();
  }
}

// The first upload uses up the token file, so an identical second request finds none. The log is
// cleared in between so that the message can only come from the second call.
TEST_F(UploadHandler, SameRequestTwiceIsRefusedTheSecondTime) {
  Json::Value form = fresh_form();
  EXPECT_TRUE(call_upload(form).IsSuccess());
  clear_system_log();
  KIVO::APIResponse again = call_upload(form);
  EXPECT_EQ(again.ErrorCode(), kErrorRefused);
  EXPECT_TRUE(wait_for_log("support token not exist"));
  EXPECT_EQ(vendor_.records().size(), 1u);
}

TEST_F(UploadHandler, TwoUploadsWithOneTokenAtOnceExactlyOnePasses) {
  // One run could pass by lucky timing, hence ten rounds. Each round issues the token anew, as the
  // round before consumed it.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Json::Value form = fresh_form();
    std::atomic<int> ready{0};
    std::atomic<int> passed{0};
    auto upload = [&]() {
      ++ready;
      // Both threads spin until the other has arrived, so the two calls start as close together as
      // possible instead of one finishing before the other thread exists.
      while (ready.load() < 2) {
      }
      if (call_upload(form).IsSuccess()) ++passed;
    };
    std::thread first(upload), second(upload);
    first.join();
    second.join();
    // Two passes would mean that finding and using up the token can be interleaved; no pass would
    // mean that a valid token was lost between the two requests.
    EXPECT_EQ(passed.load(), 1);
  }
}

// It is the presence of the password member that triggers the account check, not its text: an
// empty password is checked, a name alone is not. The reply's code is compared without regard to
// case but over its full length. A missing language ends the upload with kErrorAccountCall before
// the service is contacted.
TEST_F(UploadHandler, AccountCheck) {
  struct Case {
    const char* name;
    bool password, user, lang;
    const char* password_text;
    const char* reply;  // null: the vendor's default acceptance
    int status;
    int code;  // 0: accepted and sent
    bool service_called;
  } kCases[] = {
      {"accepted", true, true, true, kPassword, nullptr, 0, 0, true},
      {"empty password still checks", true, true, true, "", nullptr, 0, 0, true},
      {"name alone checks nothing", false, true, true, "", nullptr, 0, 0, false},
      {"GOOD", true, true, true, kPassword, R"({"result":{"code":"GOOD"}})", 0, 0, true},
      {"GoOd", true, true, true, kPassword, R"({"result":{"code":"GoOd"}})", 0, 0, true},
      {"trailing blank", true, true, true, kPassword, R"({"result":{"code":"good "}})", 0,
       kErrorAccountRejected, true},
      // The whole text must be the word: a NUL after it does not end the comparison.
      {"NUL after the word", true, true, true, kPassword, R"({"result":{"code":"good\u0000x"}})", 0,
       kErrorAccountRejected, true},
      {"no result", true, true, true, kPassword, R"({"status":"good"})", 0, kErrorAccountRejected, true},
      {"code not text", true, true, true, kPassword, R"({"result":{"code":1}})", 0,
       kErrorAccountRejected, true},
      {"not JSON", true, true, true, kPassword, "good", 0, kErrorRefused, true},
      {"service fails", true, true, true, kPassword, "account service down", 503, kErrorAccountCall, true},
      {"no language", true, true, false, kPassword, nullptr, 0, kErrorAccountCall, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    vendor_.clear_records();
    vendor_.clear_replies();
    // Without a scripted reply the vendor falls back to its default acceptance, so clear_replies
    // above is needed to keep one case's reply out of the next.
    if (c.reply != nullptr) vendor_.script_reply("account", c.reply, c.status);
    clear_system_log();
    fs::remove_all(kTokenDir);
    Json::Value form = fresh_form();
    if (c.password) form["my_vy_password"] = c.password_text;
    if (c.user) form["my_vy_username"] = "alice@example.com";
    if (c.lang) form["lang"] = "enu";

    KIVO::APIResponse response = call_upload(form);
    std::vector<VendorRecord> records = vendor_.records();
    // Stops the test when the service should have been called but nothing was recorded; otherwise
    // records[0] below would read past the end of an empty vector.
    ASSERT_FALSE(records.empty() && c.service_called);
    // The account check comes before the form, so its record is the first. For "name alone checks
    // nothing" the first record is the form itself, which makes the left side false as expected.
    EXPECT_EQ(!records.empty() && records[0].kind == "account", c.service_called);
    if (c.service_called) {
      EXPECT_EQ(records[0].field("user"), "alice@example.com");
      EXPECT_EQ(records[0].field("password"), c.password_text);
      EXPECT_EQ(records[0].field("lang"), "enu");
    }
    if (c.code == 0) {
      ASSERT_TRUE(response.IsSuccess());
      ASSERT_FALSE(records.empty());
      // The password travels with the form, as the server may rely on it.
      EXPECT_EQ(records.back().kind, "form");
      if (c.password) {
        EXPECT_EQ(records.back().field("my_vy_password"), c.password_text);
      }
      continue;
    }
    EXPECT_EQ(response.ErrorCode(), c.code);
    // A rejection hands the vendor's reply back whole as the response data, so the page can show
    // the reason; the other errors carry no data. Each case with this code has a scripted reply,
    // so c.reply is not null here.
    if (c.code == kErrorAccountRejected) {
      Json::Value expected;
      ASSERT_TRUE(parse_json(c.reply, expected));
      EXPECT_EQ(response.Data(), expected);
    } else {
      EXPECT_TRUE(response.Data().isNull());
    }
    if (c.status == 503) {
      EXPECT_TRUE(wait_for_log("account service down")) << system_log();
    }
    EXPECT_EQ(records.size(), c.service_called ? 1u : 0u) << "a refused account sends no form";
  }
  EXPECT_EQ(system_log().find(kPassword), std::string::npos);
}

TEST_F(UploadHandler, FormWithoutAttachment) {
  struct Case {
    const char* reply;
    bool success;
    const char* msg;
  } kCases[] = {
      {R"({"success":true,"message":"Ticket 1234 opened"})", true, "Ticket 1234 opened"},
      {R"({"success":true})", true, ""},
      {R"({"success":false,"code":1,"message":"no"})", false, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reply);
    vendor_.clear_records();
    vendor_.script_reply("form", c.reply);
    Json::Value form = fresh_form();
    // A name without a password starts no account check, so the single record expected below is
    // the form. The name does go into the token sent to the vendor.
    form["my_vy_username"] = "alice@example.com";
    // Present but empty: no file, so the stored path is neither checked nor moved.
    form["attach_file"] = "";
    form["attach_file_tmp"] = "/etc/passwd";
    form["attach_log"] = "true";  // only "t" asks for logs
    // The form is stamped anew when it is sent, so its timestamp can only be bounded by the
    // seconds before and after the call. Equal values are allowed because all three are whole
    // seconds.
    const uint64_t before = static_cast<uint64_t>(time(nullptr));
    KIVO::APIResponse response = call_upload(form);
    const uint64_t after = static_cast<uint64_t>(time(nullptr));
    ASSERT_TRUE(response.IsAnswered());
    if (c.success) {
      ASSERT_TRUE(response.IsSuccess());
      EXPECT_EQ(response.Data()["attach"], Json::Value(false));
      EXPECT_EQ(response.Data()["msg"], Json::Value(c.msg));
    } else {
      // A reply that says success false counts as not sent, even though the vendor received and
      // recorded the form.
      EXPECT_EQ(response.ErrorCode(), kErrorUploadNotSent);
      EXPECT_TRUE(response.Data().isNull());
    }
    std::vector<VendorRecord> records = vendor_.records();
    ASSERT_EQ(records.size(), 1u);
    const VendorRecord& sent = records[0];
    EXPECT_FALSE(sent.has_file);
    EXPECT_FALSE(sent.has("filename"));
    EXPECT_EQ(sent.field("subject"), "Volume degraded");
    EXPECT_EQ(sent.field("description"), "Since the update, disk 2 & 3 flash.");
    uint64_t stamp = std::stoull(sent.field("timestamp"));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // This token is made from the account name and the new timestamp, unlike the page's token,
    // which is made from the session and the time of Form get.
    EXPECT_EQ(sent.field("token"), compute_token("alice@example.com", stamp, constant()));
    // Without attachment the result is already in the response, so no notification is written.
    EXPECT_TRUE(notification_lines().empty());
  }
}

// The request holds neither my_vy_username nor attach_file, yet the vendor must receive both
// members. The name is sent empty, and the token is computed over that empty name.
TEST_F(UploadHandler, AnonymousFormStillCarriesNameAndToken) {
  Json::Value form = fresh_form();
  ASSERT_TRUE(call_upload(form).IsSuccess());
  std::vector<VendorRecord> records = vendor_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].has("my_vy_username"));
  EXPECT_EQ(records[0].field("my_vy_username"), "");
  EXPECT_TRUE(records[0].has("attach_file"));
  EXPECT_EQ(records[0].field("token"),
            compute_token("", std::stoull(records[0].field("timestamp")), constant()));
}

TEST_F(UploadHandler, StoredPathOutsideTheUploadDirectoryIsRefused) {
  const std::string link = upload_dir_ + "/link-out";
  // create_symlink throws if the name is taken, for example by an earlier run. Removing a link
  // leaves its target alone.
  fs::remove(link);
  fs::create_symlink(kOutside, link);
  // Gives upload_dir_ + "/../outside-upload.txt". This path and the link both begin with the
  // upload folder's own text, so a plain prefix comparison would accept them; only the resolved
  // path shows that they lead outside.
  const std::string escape = upload_dir_ + "/../" + fs::path(kOutside).filename().string();
  // The file that the ".." path leads to has to exist, or that case would be refused merely
  // because the file is missing.
  std::ofstream(fs::path(upload_dir_).parent_path() / fs::path(kOutside).filename()) << "neighbour\n";
  struct Case {
    const char* name;
    std::string stored;
  } kCases[] = {
      {"directly", kOutside},
      {"through ..", escape},
      {"through a symbolic link", link},
      {"the directory itself", upload_dir_},
      {"missing file", upload_dir_ + "/never-stored"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(kOutside, std::ios::trunc) << kUserFileText;
    Json::Value form = fresh_form();
    form["attach_file"] = "notes.txt";
    form["attach_file_tmp"] = c.stored;
    KIVO::APIResponse response = call_upload(form);
    EXPECT_EQ(response.ErrorCode(), kErrorRefused);
    EXPECT_EQ(read_text(kOutside), kUserFileText);
    // An accepted path would be renamed with this suffix. Checking next to the target and next to
    // the path as given covers a move made before or after links are resolved.
    EXPECT_FALSE(fs::exists(std::string(kOutside) + kTempCopySuffix));
    EXPECT_FALSE(fs::exists(c.stored + kTempCopySuffix));
    EXPECT_TRUE(vendor_.records().empty());
  }
}

// The response is the same in all cases, as it only says that the background send has begun; the
// outcome shows in the notification and the files. Two records are the size check and the form,
// one means that the size check ended the send, and none that the archive could not be built.
TEST_F(UploadHandler, AttachmentOutcomes) {
  struct Case {
    const char* name;
    bool logs;
    const char* size_reply;  // null: default acceptance
    const char* form_reply;
    const char* fault;       // a line of the faults file
    std::string text;        // the notification's text
    bool kept;               // the user's file stays at its temporary copy path
    int sent_records;        // size check and form records at the vendor
  } kCases[] = {
      {"accepted", false, nullptr, nullptr, nullptr,
       "Thank you. Your support request has been received.", false, 2},
      {"accepted without message", false, nullptr, R"({"success":true})", nullptr,
       kTextSuccess, false, 2},
      {"refused with code 1", false, nullptr, R"({"success":false,"code":1})", nullptr, kTextTooBig,
       true, 2},
      {"refused without code", false, nullptr, R"({"success":false})", nullptr, kTextSystemError,
       true, 2},
      {"too big", false, R"({"success":false})", nullptr, nullptr, kTextTooBig, true, 1},
      {"archive fails", true, nullptr, nullptr, "program kivomsg_collector2 exit 3\n",
       kTextSystemError, true, 0},
      {"logs and file accepted", true, nullptr, R"({"success":true,"message":"got logs"})", nullptr,
       "got logs", false, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    vendor_.clear_records();
    vendor_.clear_replies();
    if (c.size_reply != nullptr) vendor_.script_reply("size_check", c.size_reply);
    if (c.form_reply != nullptr) vendor_.script_reply("form", c.form_reply);
    // The empty string stands in for a null fault because streaming a null char pointer is not
    // allowed. Opening with trunc also removes the fault of the case before.
    std::ofstream(kFaultsFile, std::ios::trunc) << (c.fault != nullptr ? c.fault : "");
    std::ofstream(kNotificationsFile, std::ios::trunc);

    const std::string stored = stored_upload("upload-0001");
    const std::string temp_copy = stored + kTempCopySuffix;
    Json::Value form = fresh_form();
    // The folder part is deliberate: the "filename" field must carry the user's name as given,
    // while the file part is named after the stored copy, "upload-0001.supp_temp".
    form["attach_file"] = "dir/notes.txt";
    form["attach_file_tmp"] = stored;
    if (c.logs) form["attach_log"] = "t";

    KIVO::APIResponse response = call_upload(form);
    ASSERT_TRUE(response.IsSuccess());
    EXPECT_EQ(response.Data()["attach"], Json::Value(true));
    EXPECT_EQ(response.Data()["msg"], Json::Value(""));
    // Waiting for the notification comes first because the files and records checked below settle
    // only while the background send runs.
    std::vector<std::string> lines = wait_for_notification_lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], note(c.text));

    // The stored file is gone in every case because it was renamed to the temporary copy; only
    // that copy then depends on the outcome.
    EXPECT_FALSE(fs::exists(stored));
    EXPECT_EQ(fs::exists(temp_copy), c.kept);
    if (c.kept) {
      EXPECT_EQ(read_text(temp_copy), kUserFileText);
    }
    std::vector<VendorRecord> records = vendor_.records();
    ASSERT_EQ(records.size(), static_cast<size_t>(c.sent_records));
    if (c.sent_records == 2) {
      const VendorRecord& sent = records[1];
      ASSERT_TRUE(sent.has_file);
      EXPECT_EQ(sent.file_filename, c.logs ? "debug.dat" : "upload-0001.supp_temp");
      EXPECT_EQ(sent.field("filename"), c.logs ? "debug.dat" : "dir/notes.txt");
      if (!c.logs) {
        EXPECT_EQ(sent.file_size, strlen(kUserFileText));
      }
    }
    // The next case uses the same stored name, so a kept copy would be mistaken for its own.
    // Removing a file that does not exist is no error here.
    fs::remove(temp_copy);
  }
  // No archive or staging folder stays behind in the working directory.
  std::string work_dir;
  ASSERT_EQ(get_work_dir(work_dir), 0);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(work_dir, ec)) {
    EXPECT_EQ(entry.path().filename().string().rfind("SupportForm", 0), std::string::npos)
        << entry.path();
  }
}

// A background send that cannot begin is refused at once as a failed split, and leaves nothing
// of its job behind: only the user's file, kept as after any failed split.
TEST_F(UploadHandler, BackgroundSendThatCannotBeginAnswers4702) {
  const std::string not_executable = "/tmp/worker-not-executable";
  std::ofstream(not_executable, std::ios::trunc) << "#!/bin/sh\n";
  // The file exists but has no execute bit, so exec reports "Permission denied" instead of "No
  // such file or directory".
  ASSERT_EQ(chmod(not_executable.c_str(), 0644), 0);
  struct rlimit no_room = {16, RLIM_INFINITY};
  struct rlimit saved_limit = {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  // Only the soft limit drops to 16 bytes. A process without privileges cannot raise a lowered
  // hard limit again, and undo could then not restore the old state.
  no_room.rlim_max = saved_limit.rlim_max;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string cause;  // the line that says why, where it was decided
  } kCases[] = {
      {"the split fails", [] { kivo_fault_set("KLIBCProcFork", 1, 0); }, [] { kivo_fault_clear(); },
       "main:N fail to start the background send: KLIBCProcFork: Input/output error"},
      {"the worker program is missing",
       [] { set_key_value(kSettingsFile, kSettingWorkerProgram, "/usr/kivo/libexec/none"); },
       [] { set_key_value(kSettingsFile, kSettingWorkerProgram, ""); },
       "main:N fail to start the background send: exec /usr/kivo/libexec/none: No such file or directory"},
      {"the worker program is not executable",
       [&] { set_key_value(kSettingsFile, kSettingWorkerProgram, not_executable); },
       [] { set_key_value(kSettingsFile, kSettingWorkerProgram, ""); },
       "main:N fail to start the background send: exec " + not_executable + ": Permission denied"},
      // A write past the file-size limit fails with EFBIG, as on a full disk.
      {"the job file cannot be written",
       [&] {
         // The default action of SIGXFSZ ends the process. With the signal ignored, the write past
         // the limit returns EFBIG, which the handler can report.
         signal(SIGXFSZ, SIG_IGN);
         setrlimit(RLIMIT_FSIZE, &no_room);
       },
       [&] {
         // The limit is raised before the signal gets its default action back, so no write in
         // between can end the test program.
         setrlimit(RLIMIT_FSIZE, &saved_limit);
         signal(SIGXFSZ, SIG_DFL);
       },
       "main:N fail to write job record /var/lib/supportform/jobs/ID.json (File too large)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string stored = stored_upload("upload-0002");
    Json::Value form = fresh_form();
    form["attach_file"] = "notes.txt";
    form["attach_file_tmp"] = stored;
    fs::remove_all(kJobDir);
    LogWindow window;
    // Arranged only now because a fault acts on the whole process: the 21-byte user file written
    // by stored_upload would itself exceed the 16-byte limit. Undone right after the call, before
    // any check can fail.
    c.arrange();
    KIVO::APIResponse response = call_upload(form);
    c.undo();
    EXPECT_EQ(response.ErrorCode(), kErrorRefused);
    std::vector<std::string> lines = window.lines();
    // The job's id is fresh each time.
    for (std::string& line : lines) line = std::regex_replace(line, std::regex("[0-9a-f]{32}"), "ID");
    // The comparison is exact, so the cause must be logged once, where it was found, followed by
    // the handler's own line and nothing else.
    EXPECT_EQ(lines, (std::vector<std::string>{c.cause, "main:N fail to KLIBCProcFork"}));
    // Nothing is stored: the user's file is back where the host removes it after the request,
    // and no record or lock names the job.
    EXPECT_EQ(stored_uploads(upload_dir_), std::vector<std::string>{"upload-0002"});
    EXPECT_EQ(read_text(stored), kUserFileText);
    EXPECT_TRUE(list_job_records().empty());
    std::error_code ec;
    // is_empty sets ec and returns false when the folder does not exist, so both a missing and an
    // empty job folder are accepted.
    EXPECT_TRUE(fs::is_empty(kJobDir, ec) || ec);
    EXPECT_TRUE(vendor_.records().empty());
    fs::remove(stored);
  }
  EXPECT_TRUE(notification_lines().empty());
}

// Past the job's deadline the worker stops the send and all it started, keeps the archive it
// built, and ends the job with the failure notification.
TEST_F(UploadHandler, DeadlineEndsABackgroundSendThatWaitsForEver) {
  SilentServer silent(SilentServer::Mode::kTcp);
  const int port = silent.start();
  ASSERT_GT(port, 0);
  // The whole file is kept and written back in one go, which undoes both settings below.
  const std::string saved = read_text(kSettingsFile);
  ASSERT_EQ(set_key_value(kSettingsFile, kSettingSupportServer, "localhost:" + std::to_string(port)), 0);
  ASSERT_EQ(set_key_value(kSettingsFile, kSettingBackgroundDeadline, "3"), 0);

  const std::string stored = stored_upload("upload-0003");
  Json::Value form = fresh_form();
  form["attach_file"] = "notes.txt";
  form["attach_file_tmp"] = stored;
  form["attach_log"] = "t";
  LogWindow window;
  KIVO::APIResponse response = call_upload(form);
  ASSERT_TRUE(response.IsSuccess());
  std::vector<std::string> lines = wait_for_notification_lines(1);
  // Restored only after the notification, when the send has ended, and before the checks that
  // could leave the test early.
  std::ofstream(kSettingsFile, std::ios::trunc) << saved;
  ASSERT_EQ(lines, std::vector<std::string>{note(kTextSystemError)});
  std::vector<std::string> logged = window.lines();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "main:N background send stopped after 3 s"),
            logged.end())
      << testing::PrintToString(logged);

  // No process of the send is left: the watcher ends right after the notification.
  const std::string worker = std::string(kDefaultWorkerProgram) + " " + upload_dir_;
  bool ended = false;
  // Polls for at most 200 times 50 ms, about 10 s, and stops at the first look that finds no
  // worker for this upload folder.
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = processes_with(worker, getenv("APPLIANCE_STATE")).empty();
    if (!ended) usleep(50000);
  }
  EXPECT_TRUE(ended) << testing::PrintToString(processes_with(worker, getenv("APPLIANCE_STATE")));
  std::string work_dir;
  ASSERT_EQ(get_work_dir(work_dir), 0);
  std::vector<std::string> kept;
  for (const std::string& name : folder_entries(work_dir)) {
    if (name.rfind("SupportForm", 0) == 0) kept.push_back(name);
  }
  // Exactly one entry may remain, the kept archive; a second one would be a staging folder that
  // was not cleaned up.
  ASSERT_EQ(kept.size(), 1u) << testing::PrintToString(kept);
  EXPECT_EQ(kept[0].rfind("SupportFormArchive-kept-", 0), 0u) << kept[0];
  EXPECT_TRUE(fs::is_regular_file(work_dir + "/" + kept[0] + "/debug.dat"));
  EXPECT_EQ(read_text(stored + kTempCopySuffix), kUserFileText);
  // Removed because AttachmentOutcomes expects the working folder to hold no SupportForm entry at
  // all.
  fs::remove_all(work_dir + "/" + kept[0]);
  fs::remove(stored + kTempCopySuffix);
}

// A message from the server is shown as it is, whether the form succeeded or not; only an empty
// one is replaced by the standard success or error text. The function is called directly, and the
// line is there when it returns, so no waiting is needed.
TEST_F(UploadHandler, NotificationText) {
  struct Case {
    bool success;
    const char* message;
    const char* text;
  } kCases[] = {
      {true, "", kTextSuccess},
      {false, "", kTextSystemError},
      {true, "free text from the server", "free text from the server"},
      {false, kTextTooBig, kTextTooBig},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::ofstream(kNotificationsFile, std::ios::trunc);
    notify_form_result(c.success, "", c.message);
    std::vector<std::string> lines = notification_lines();
    ASSERT_EQ(lines.size(), 1u);
    // A page that sent no obx_user gets an empty user argument.
    EXPECT_EQ(lines[0], std::string("\tsupport_center:title\t") + c.text);
  }
  // Without its execute bit the notification tool cannot be started. The call must then return
  // normally and leave only a log line; the mode is put back before the check, as other tests use
  // the tool.
  ASSERT_EQ(chmod(kNotifyTool, 0644), 0);
  notify_form_result(true, "admin", "");
  chmod(kNotifyTool, 0755);
  EXPECT_TRUE(wait_for_log("fail to KLIBCExec kivoobxnotify")) << system_log();
}

}  // namespace
