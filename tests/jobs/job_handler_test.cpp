// The records of background sends and KIVO.Core.SupportForm.Job, called as the host calls
// them, inside the test's own appliance with a real vendor: each failure's reason, retries that
// send the kept archive as it is, the budget, and the manifest the vendor receives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/platform/fault.h"
#include "appliance/platform/webapi_host.h"
#include "frame/api_table.h"
#include "frame/io.h"
#include "logs/manifest.h"
#include "logs/mask/mask.h"
#include "logs/review_archive.h"
#include "supportform/job_lock.h"
#include "supportform/job_record.h"
#include "supportform/json_read.h"
#include "frame/settings.h"
#include "supportform/token.h"
#include "supportform/upload.h"
#include "tests/logs/log_window.h"
#include "tests/support/appliance_env.h"
#include "tests/support/silent_server.h"
#include "tests/support/vendor_fixture.h"

namespace {

namespace fs = std::filesystem;

const char kSession[] = "5e55105e55105e55105e55105e55105e";
// Holds the control bytes 1 and 2 and no NUL, so strlen gives its full size while a step that
// alters raw bytes would still show.
const char kUserFileText[] = "the user's own notes\n\x01\x02 and some bytes\n";

// EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that returns
// a value; on failure the test is marked failed and goes on with whatever was loaded.
std::string constant() {
  std::string value;
  EXPECT_EQ(load_token_constant(value), 0);
  return value;
}

// Runs the handler directly in the test process. Only the work that the handler hands to a
// background worker has to be waited for afterwards.
KIVO::APIResponse call(KIVOAPIHandler handler, const Json::Value& params) {
  KIVO::APIRequest request(params, kSession, "enu");
  KIVO::APIResponse response;
  handler(&request, &response);
  return response;
}

// The id is passed on unchecked, which lets ClearErrors hand malformed ids to the handlers.
Json::Value with_id(const std::string& id) {
  Json::Value params(Json::objectValue);
  params["id"] = id;
  return params;
}

std::string sha256_of(const std::string& path) {
  std::string digest;
  EXPECT_EQ(file_sha256(path, digest), 0) << path;
  return digest;
}

// Waits (up to 120 s) until the job's record has ended; its record.
JobRecord wait_for_end(const std::string& id) {
  JobRecord record;
  // 2400 rounds of 50 ms make the 120 s. A read that fails counts as "not ended yet", so polling
  // may begin before the record can be read.
  for (int i = 0; i < 2400; ++i) {
    if (read_job_record(id, record) == 0 && record.ended()) return record;
    usleep(50000);
  }
  // Not fatal: the caller gets the unfinished record back and its own checks run on it.
  ADD_FAILURE() << "job " << id << " did not end: " << job_record_json(record, true).toStyledString();
  return record;
}

// The text of the last notification ("" for none): user, title key and text, tab-separated.
std::string last_notification_text() {
  std::ifstream in(kNotificationsFile);
  std::string last;
  for (std::string line; std::getline(in, line);) last = line;
  std::vector<std::string> fields;
  std::istringstream split(last);
  for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
  return fields.size() > 2 ? fields[2] : "";
}

// The fields of every notification line: user, title key, text and the time.
std::vector<std::vector<std::string>> notification_fields() {
  std::ifstream in(kNotificationsFile);
  std::vector<std::vector<std::string>> lines;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    lines.push_back(fields);
  }
  return lines;
}

// Waits (up to 120 s) until the job's record reads stage; its record.
JobRecord wait_for_stage(const std::string& id, const std::string& stage) {
  JobRecord record;
  for (int i = 0; i < 2400; ++i) {
    if (read_job_record(id, record) == 0 && record.stage == stage) return record;
    usleep(50000);
  }
  ADD_FAILURE() << "job " << id << " never read " << stage;
  return record;
}

// The send's process: the child of the worker that keeps the record.
pid_t send_of(pid_t worker) {
  // The sandbox's /proc is the appliance's; the machine's processes are at /.kproc.
  const std::string proc = fs::is_directory("/.kproc") ? "/.kproc/" : "/proc/";
  std::ifstream list(proc + std::to_string(worker) + "/task/" + std::to_string(worker) + "/children");
  pid_t child = -1;
  list >> child;
  return child;
}

// Waits until count notifications arrived: the last thing a worker does.
void wait_for_notifications(size_t count) {
  EXPECT_GE(wait_for_notification_lines(count).size(), count);
}

// No staging folder or archive of a send is left in the working directory.
void expect_no_scratch_left() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/volume1/@tmp", ec)) {
    EXPECT_EQ(entry.path().filename().string().rfind("SupportForm", 0), std::string::npos) << entry.path();
  }
}

class JobHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vendor_.start(), 0) << read_text("/tmp/vendor-fixture/vendor.log");
    vendor_.clear_records();
    vendor_.clear_replies();
    saved_settings_ = read_text(kSettingsFile);
    ASSERT_EQ(read_setting(kSettingUploadDir, upload_dir_), 0);
    fs::create_directories(upload_dir_);
    fs::remove_all(kTokenDir);
    fs::remove_all(kJobDir);
    std::ofstream(kNotificationsFile, std::ios::trunc);
    std::ofstream(kFaultsFile, std::ios::trunc);
  }
  void TearDown() override {
    std::ofstream(kFaultsFile, std::ios::trunc);
    std::ofstream(kSettingsFile, std::ios::trunc) << saved_settings_;
  }

  // Sends a form with the user's file (and the logs) as the page does; the job's id.
  std::string upload(bool logs, const std::string& subject = "Volume degraded", bool review = false) {
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    EXPECT_EQ(generate_token(kSession, static_cast<int64_t>(now), constant()), 0);
    const std::string stored = upload_dir_ + "/upload-" + std::to_string(++uploads_);
    std::ofstream(stored, std::ios::trunc | std::ios::binary) << kUserFileText;
    Json::Value form(Json::objectValue);
    form["timestamp"] = Json::UInt64(now);
    form["subject"] = subject;
    form["description"] = "Since the update, disk 2 & 3 flash.";
    form["obx_user"] = "admin";
    form["attach_file"] = "dir/notes.txt";
    form["attach_file_tmp"] = stored;
    if (logs) form["attach_log"] = "t";
    if (review) form["review"] = true;
    KIVO::APIResponse response = call(SupportFormUpload, form);
    EXPECT_TRUE(response.IsSuccess());
    const Json::Value& data = response.Data();
    EXPECT_EQ(data["attach"], true);
    EXPECT_EQ(data["msg"], "");
    EXPECT_EQ(data.getMemberNames(), (std::vector<std::string>{"attach", "job", "msg"}));
    EXPECT_TRUE(valid_job_id(json_string(data, "job"))) << data.toStyledString();
    return json_string(data, "job");
  }

  std::string vendor_server() const { return "localhost:" + std::to_string(vendor_.port()); }

  VendorFixture vendor_{KIVO_VENDOR_BIN};
  std::string upload_dir_;
  std::string saved_settings_;
  int uploads_ = 0;
};

// Each way a background send fails gives its record a reason: the code, the step, the words
// and the detail; the notification stays as it was.
TEST_F(JobHandler, EachFailureHasItsReasonInTheRecord) {
  SilentServer silent(SilentServer::Mode::kTcp);
  const int silent_port = silent.start();
  ASSERT_GT(silent_port, 0);
  struct Case {
    const char* name;
    bool logs;
    std::function<void()> arrange;
    const char* code;
    const char* step;
    const char* words;       // a part of the words
    const char* detail;      // a member of the detail
    Json::Value value;       // its value (null: any)
  } kCases[] = {
      {"vendor down", false, [&] { vendor_.stop(); }, "vendor_down", "sending",
       "could not be reached: Couldn't connect to server", "transport_error",
       "Couldn't connect to server"},
      {"HTTP 500", false, [&] { vendor_.script_reply("form", "<html>oops</html>", 500); },
       "http_status", "sending", "answered HTTP 500", "http_status", 500},
      // A server that answers 500 has not taken the form, whatever its body says.
      {"HTTP 500 with a success body", false,
       [&] { vendor_.script_reply("form", R"({"success":true,"message":"Thank you"})", 500); },
       "http_status", "sending", "answered HTTP 500", "http_status", 500},
      {"HTTP 302 with a success body", false,
       [&] { vendor_.script_reply("form", R"({"success":true})", 302); },
       "http_status", "sending", "answered HTTP 302", "http_status", 302},
      {"refused with a code", false,
       [&] { vendor_.script_reply("form", R"({"success":false,"code":7,"message":"unknown product"})"); },
       "refused", "sending", "refused the request (code 7: unknown product)", "server_code", 7},
      {"too big", false, [&] { vendor_.script_reply("size_check", R"({"success":false})"); },
       "too_big", "checking size", "does not take an attachment of", "bytes",
       static_cast<Json::Int64>(strlen(kUserFileText))},
      {"a collector fails", true,
       [] { std::ofstream(kFaultsFile, std::ios::trunc) << "program kivomsg_collector2 exit 3\n"; },
       "collector_failed", "collecting", "The log collector obx failed (exit status 3)", "collectors",
       Json::Value()},
      {"a collector past its limit", true,
       [] {
         set_key_value(kSettingsFile, kSettingCollectorTimeout, "1");
         std::ofstream(kFaultsFile, std::ios::trunc) << "program kivomsg_collector2 slow 3601\n";
       },
       "collector_timeout", "collecting", "ran past its limit of 1 s", "limit_seconds", 1},
      {"the overall deadline", false,
       [&] {
         set_key_value(kSettingsFile, kSettingSupportServer, "localhost:" + std::to_string(silent_port));
         set_key_value(kSettingsFile, kSettingBackgroundDeadline, "3");
       },
       "deadline", "checking size", "stopped after 3 s", "limit_seconds", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(vendor_.start(), 0);
    vendor_.clear_replies();
    std::ofstream(kFaultsFile, std::ios::trunc);
    std::ofstream(kSettingsFile, std::ios::trunc) << saved_settings_;
    ASSERT_EQ(set_key_value(kSettingsFile, kSettingSupportServer, vendor_server()), 0);
    std::ofstream(kNotificationsFile, std::ios::trunc);
    c.arrange();
    const std::string id = upload(c.logs);
    JobRecord record = wait_for_end(id);
    wait_for_notifications(1);
    EXPECT_EQ(record.stage, kStageFailed);
    EXPECT_EQ(record.reason.code, c.code);
    EXPECT_EQ(record.reason.step, c.step);
    EXPECT_EQ(last_notification_text(), std::string(c.code) == "too_big" ? kTextTooBig : kTextSystemError);
    EXPECT_NE(record.reason.words.find(c.words), std::string::npos) << record.reason.words;
    ASSERT_TRUE(record.reason.detail.isMember(c.detail)) << record.reason.detail.toStyledString();
    if (!c.value.isNull()) {
      EXPECT_EQ(record.reason.detail[c.detail], c.value);
    }
    EXPECT_EQ(record.account, "admin");
    EXPECT_EQ(record.subject, "Volume degraded");
    EXPECT_EQ(record.file_name, "dir/notes.txt");
    EXPECT_EQ(record.file_size, static_cast<int64_t>(strlen(kUserFileText)));
    EXPECT_LE(record.sent_at, time(nullptr));
    EXPECT_TRUE(record.form.isMember("description"));
    if (std::string(c.code) == "collector_failed") {
      EXPECT_EQ(record.reason.detail["collectors"][0]["name"], "obx");
      EXPECT_EQ(record.reason.detail["collectors"][0]["exit_status"], 3);
    }
    // A file sent alone is kept as its copy; a built archive as the kept archive.
    if (!c.logs) {
      EXPECT_TRUE(record.archive_kept());
      EXPECT_EQ(read_text(record.archive), kUserFileText);
    } else {
      EXPECT_TRUE(record.archive.empty()) << "no archive was built";
    }
    JobRecord removed = record;
    remove_job(removed);
  }
}

// A send that ends without an outcome, or whose worker is gone, ends in its real state: its
// reason says how, the user hears of it where someone is left to tell, and what survived of it
// (the kept archive, else the user's file) is what a retry sends, to the same SHA-256.
TEST_F(JobHandler, EveryKilledJobEndsInItsRealStateAndIsSentAgain) {
  SilentServer silent(SilentServer::Mode::kTcp);
  const int silent_port = silent.start();
  ASSERT_GT(silent_port, 0);
  struct Case {
    const char* name;
    bool logs;
    bool kill_worker;  // else the send
    int signal;
    const char* code;
    const char* detail;  // a member of the detail ("" for none)
    Json::Value value;
  } kCases[] = {
      {"the send killed by SIGSEGV", true, false, SIGSEGV, "crashed", "signal_name", "SIGSEGV"},
      {"the send alone killed by SIGKILL", false, false, SIGKILL, "crashed", "signal", SIGKILL},
      {"the worker killed by SIGKILL", true, true, SIGKILL, "interrupted", "", Json::Value()},
      {"the worker of the file alone killed", false, true, SIGKILL, "interrupted", "", Json::Value()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(kNotificationsFile, std::ios::trunc);
    vendor_.clear_records();
    ASSERT_EQ(set_key_value(kSettingsFile, kSettingSupportServer, "localhost:" + std::to_string(silent_port)), 0);
    // In a sanitized build the worker's own handler would catch the SIGSEGV and exit: the
    // worker started here lets the signal end it, as it ends a plain build's send.
    const char* sanitizer = getenv("ASAN_OPTIONS");
    const std::string saved_options = sanitizer != nullptr ? sanitizer : "";
    setenv("ASAN_OPTIONS", (saved_options + (saved_options.empty() ? "" : ":") + "handle_segv=0").c_str(), 1);
    const std::string id = upload(c.logs);
    if (sanitizer != nullptr) {
      setenv("ASAN_OPTIONS", saved_options.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
    // The size check waits on the silent server: the attachment is whole by then.
    JobRecord running = wait_for_stage(id, kStageCheckingSize);
    const std::string survivor = c.logs ? running.archive : running.file_copy;
    ASSERT_TRUE(fs::exists(survivor)) << survivor;
    const std::string survivor_sha = sha256_of(survivor);
    const pid_t target = c.kill_worker ? running.worker : send_of(running.worker);
    ASSERT_GT(target, 0);
    ASSERT_EQ(kill(target, c.signal), 0);

    JobRecord ended = wait_for_end(id);
    EXPECT_EQ(ended.stage, kStageFailed);
    EXPECT_EQ(ended.reason.code, c.code);
    EXPECT_EQ(ended.reason.step, kStageCheckingSize);
    if (*c.detail != '\0') {
      EXPECT_EQ(ended.reason.detail[c.detail], c.value) << ended.reason.detail.toStyledString();
    }
    // With the worker gone, the first list stores the end and tells the user; the list
    // after it does not again.
    for (int list = 0; list < 2; ++list) {
      KIVO::APIResponse listed = call(SupportFormJobList, Json::Value(Json::objectValue));
      ASSERT_TRUE(listed.IsSuccess());
      EXPECT_EQ(listed.Data()["jobs"][0]["reason"]["code"], c.code);
    }
    wait_for_notifications(1);
    EXPECT_EQ(last_notification_text(), kTextSystemError);
    EXPECT_EQ(notification_lines().size(), 1u);
    // Whoever stored the end (the worker, or the list for a gone worker) noted its notification.
    JobRecord stored;
    ASSERT_EQ(read_job_record(id, stored), 0);
    ASSERT_EQ(stored.notifications.size(), 1u);
    EXPECT_EQ(stored.notifications[0].key, kTextSystemError);
    ASSERT_TRUE(ended.archive_kept());
    EXPECT_EQ(ended.archive, survivor);
    EXPECT_EQ(sha256_of(ended.archive), survivor_sha);

    ASSERT_EQ(set_key_value(kSettingsFile, kSettingSupportServer, vendor_server()), 0);
    vendor_.clear_records();
    KIVO::APIResponse retried = call(SupportFormJobRetry, with_id(id));
    ASSERT_TRUE(retried.IsSuccess()) << retried.ErrorCode();
    JobRecord sent = wait_for_end(id);
    EXPECT_EQ(sent.stage, kStageSent);
    wait_for_notifications(2);
    EXPECT_EQ(last_notification_text(), "Thank you. Your support request has been received.");
    std::vector<VendorRecord> records = vendor_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].file_sha256, survivor_sha);
    EXPECT_FALSE(fs::exists(survivor)) << "a sent job keeps nothing";
  }
  // Nothing of the killed sends is left in the working directory.
  expect_no_scratch_left();
}

// A running or queued job cancelled by the user: the cancel answers once nothing of the send
// runs, the record says the user cancelled it (no notification: the user asked), what it kept
// stays, and a retry sends the same bytes; the vendor gets nothing of the cancelled try.
TEST_F(JobHandler, CancelStopsTheSendAndKeepsItsAttachment) {
  SilentServer silent(SilentServer::Mode::kTcp);
  const int silent_port = silent.start();
  ASSERT_GT(silent_port, 0);
  struct Case {
    const char* name;
    bool logs;
    bool queued;  // every slot held, so the job waits; else its size check hangs
    const char* stage;
  } kCases[] = {
      {"a send with logs in its size check", true, false, kStageCheckingSize},
      {"the file alone in its size check", false, false, kStageCheckingSize},
      {"a job waiting for a slot", false, true, kStageQueued},
      // What survives of a queued job with logs is the user's file: no archive was built.
      {"a job with logs waiting for a slot", true, true, kStageQueued},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(kNotificationsFile, std::ios::trunc);
    vendor_.clear_records();
    ASSERT_EQ(set_key_value(kSettingsFile, kSettingSupportServer,
                            c.queued ? vendor_server() : "localhost:" + std::to_string(silent_port)), 0);
    std::vector<UniqueFd> held;
    for (int i = 0; c.queued && i < kDefaultBackgroundSends; ++i) {
      held.push_back(take_send_slot(nullptr));
      ASSERT_TRUE(held.back());
    }
    LogWindow window;
    const std::string id = upload(c.logs);
    JobRecord running = wait_for_stage(id, c.stage);
    const std::string survivor = c.logs && !c.queued ? running.archive : running.file_copy;
    ASSERT_TRUE(fs::exists(survivor)) << survivor;
    const std::string survivor_sha = sha256_of(survivor);
    const pid_t send = c.queued ? -1 : send_of(running.worker);
    if (!c.queued) {
      ASSERT_GT(send, 0);
    }

    KIVO::APIResponse cancelled = call(SupportFormJobCancel, with_id(id));
    ASSERT_TRUE(cancelled.IsSuccess()) << cancelled.ErrorCode();
    EXPECT_EQ(cancelled.Data()["job"], id);
    // The answer comes once the send is gone (its worker reaped it), not while it stops.
    if (send > 0) {
      EXPECT_EQ(kill(send, 0), -1);
      EXPECT_EQ(errno, ESRCH);
    }
    JobRecord ended;
    ASSERT_EQ(read_job_record(id, ended), 0);
    EXPECT_EQ(ended.stage, kStageFailed);
    EXPECT_EQ(ended.reason.code, "cancelled");
    EXPECT_EQ(ended.reason.step, c.stage);
    EXPECT_EQ(ended.reason.words, "The send was cancelled by the user.");
    ASSERT_TRUE(ended.archive_kept());
    EXPECT_EQ(ended.archive, survivor);
    EXPECT_EQ(sha256_of(ended.archive), survivor_sha);
    const std::vector<std::string> lines = window.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "main:N background send cancelled by the user"), lines.end())
        << testing::PrintToString(lines);
    EXPECT_EQ(call(SupportFormJobCancel, with_id(id)).ErrorCode(), kErrorJobEnded);
    EXPECT_TRUE(ended.notifications.empty()) << "no one is told of a cancel";

    // The slots free again: a cancelled job left in the queue would send now.
    held.clear();
    ASSERT_EQ(set_key_value(kSettingsFile, kSettingSupportServer, vendor_server()), 0);
    KIVO::APIResponse retried = call(SupportFormJobRetry, with_id(id));
    ASSERT_TRUE(retried.IsSuccess()) << retried.ErrorCode();
    JobRecord sent = wait_for_end(id);
    EXPECT_EQ(sent.stage, kStageSent);
    wait_for_notifications(1);
    EXPECT_EQ(notification_lines().size(), 1u) << "only the retry's outcome is told";
    std::vector<VendorRecord> records = vendor_.records();
    ASSERT_EQ(records.size(), 2u) << "the vendor gets the retry alone";
    EXPECT_EQ(records[1].kind, "form");
    EXPECT_EQ(records[1].file_sha256, survivor_sha);
    EXPECT_FALSE(fs::exists(survivor)) << "a sent job keeps nothing";
  }
  // Nothing of the cancelled sends is left in the working directory.
  expect_no_scratch_left();
}

// Each end that tells the user notes its notification in the record (its text and when),
// so the page can show it with its job; the notification's line stays as peers read it.
TEST_F(JobHandler, TheRecordNotesTheNotificationOfEachEnd) {
  struct Case {
    const char* name;
    const char* kind;  // the vendor's reply scripted ("" for none)
    const char* reply;
    int status;
    const char* key;
  } kCases[] = {
      {"sent", "", "", 0, "Thank you. Your support request has been received."},
      {"refused", "form", R"({"success":false,"code":7})", 0, kTextSystemError},
      {"too big", "size_check", R"({"success":false})", 0, kTextTooBig},
      {"HTTP 500", "form", "<html>oops</html>", 500, kTextSystemError},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    vendor_.clear_replies();
    if (*c.kind != '\0') vendor_.script_reply(c.kind, c.reply, c.status);
    std::ofstream(kNotificationsFile, std::ios::trunc);
    const int64_t before = time(nullptr);
    const std::string id = upload(false, std::string("noted ") + c.name);
    JobRecord ended = wait_for_end(id);
    wait_for_notifications(1);
    ASSERT_EQ(ended.notifications.size(), 1u);
    EXPECT_EQ(ended.notifications[0].key, c.key);
    EXPECT_GE(ended.notifications[0].time, before);
    const std::vector<std::vector<std::string>> lines = notification_fields();
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].size(), 4u) << "user, title key, text, time";
    EXPECT_EQ(lines[0][0], "admin");
    EXPECT_EQ(lines[0][1], kNotifyTitle);
    EXPECT_EQ(lines[0][2], c.key);
    // Noted, then sent: the tool's time is the noted time or later.
    EXPECT_GE(std::stoll(lines[0][3]), ended.notifications[0].time);
    KIVO::APIResponse listed = call(SupportFormJobList, Json::Value(Json::objectValue));
    ASSERT_TRUE(listed.IsSuccess());
    EXPECT_EQ(listed.Data()["jobs"][0]["notifications"][0]["key"], c.key);
    if (ended.stage == kStageSent) continue;
    // A retry's end notes its own beside the first.
    vendor_.clear_replies();
    ASSERT_TRUE(call(SupportFormJobRetry, with_id(id)).IsSuccess());
    JobRecord again = wait_for_end(id);
    wait_for_notifications(2);
    ASSERT_EQ(again.notifications.size(), 2u);
    EXPECT_EQ(again.notifications[0].key, c.key);
    EXPECT_EQ(again.notifications[1].key, "Thank you. Your support request has been received.");
  }
}

// Uploads at once from one session: at most background_sends run, 32 more wait (each record
// says how many wait before it), and the rest are refused with nothing stored; every one let
// in ends sent with its notification, and nothing is left over.
TEST_F(JobHandler, BackgroundSendsAreBounded) {
  // The test holds every slot at first, so that the queue fills whatever the machine's speed.
  std::vector<UniqueFd> held;
  for (int i = 0; i < kDefaultBackgroundSends; ++i) {
    held.push_back(take_send_slot(nullptr));
    ASSERT_TRUE(held.back());
  }
  constexpr int kUploads = 200;
  constexpr int kLetIn = kDefaultBackgroundSends + kMaxQueuedSends;
  const uint64_t now = static_cast<uint64_t>(time(nullptr));
  std::vector<Json::Value> forms;
  for (int i = 0; i < kUploads; ++i) {
    // A token of its own for each: Form get of the same session at successive times.
    ASSERT_EQ(generate_token(kSession, static_cast<int64_t>(now + i), constant()), 0);
    const std::string stored = upload_dir_ + "/upload-many-" + std::to_string(i);
    std::ofstream(stored, std::ios::trunc) << kUserFileText << i;
    Json::Value form(Json::objectValue);
    form["timestamp"] = Json::UInt64(now + i);
    form["subject"] = "many " + std::to_string(i);
    form["obx_user"] = "admin";
    form["attach_file"] = "notes.txt";
    form["attach_file_tmp"] = stored;
    forms.push_back(form);
  }
  std::vector<int> codes(kUploads, -1);
  std::vector<std::string> jobs(kUploads);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i) {
      threads.emplace_back([&, i] {
        KIVO::APIResponse response = call(SupportFormUpload, forms[i]);
        codes[i] = response.IsSuccess() ? 0 : response.ErrorCode();
        if (response.IsSuccess()) jobs[i] = json_string(response.Data(), "job");
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  std::vector<std::string> let_in;
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    if (codes[i] == 0) {
      let_in.push_back(jobs[i]);
      continue;
    }
    EXPECT_EQ(codes[i], kErrorSendsQueueFull);
    // Refused: the file is where the host removes it after the request, and no record is made.
    EXPECT_TRUE(fs::exists(json_string(forms[i], "attach_file_tmp")));
  }
  ASSERT_EQ(let_in.size(), static_cast<size_t>(kLetIn));
  std::vector<JobRecord> listed = list_job_records();
  ASSERT_EQ(listed.size(), static_cast<size_t>(kLetIn));
  std::set<int> positions;
  for (const JobRecord& record : listed) {
    EXPECT_EQ(record.stage, kStageQueued);
    positions.insert(record.queued_before);
  }
  EXPECT_EQ(positions.size(), static_cast<size_t>(kLetIn)) << "each waits behind those before it";
  EXPECT_EQ(*positions.rbegin(), kLetIn - 1);

  // The slots go back; the records show how many send at once until every job has ended.
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread watcher([&] {
    while (!done) {
      int sending = 0;
      for (const JobRecord& record : list_job_records()) sending += record.ended() || record.stage == kStageQueued ? 0 : 1;
      most = std::max(most.load(), sending);
    }
  });
  held.clear();
  for (const std::string& id : let_in) EXPECT_EQ(wait_for_end(id).stage, kStageSent) << id;
  done = true;
  watcher.join();
  EXPECT_LE(most.load(), kDefaultBackgroundSends);
  EXPECT_GT(most.load(), 0);
  wait_for_notifications(kLetIn);
  EXPECT_EQ(notification_lines().size(), static_cast<size_t>(kLetIn));
  ASSERT_EQ(vendor_.records().size(), static_cast<size_t>(2 * kLetIn));
  // Nothing left over: no copy of a sent file, no job file, no scratch of a send.
  for (const auto& entry : fs::directory_iterator(upload_dir_)) {
    const std::string name = entry.path().filename();
    EXPECT_EQ(name.rfind("upload-many-", 0), 0u) << name;
    EXPECT_EQ(name.find(kTempCopySuffix), std::string::npos) << name;
    fs::remove(entry.path());
  }
  expect_no_scratch_left();
}

// Sends made one after another within a second list newest first in the order they were sent.
TEST_F(JobHandler, SendsListNewestFirstInTheOrderSent) {
  std::vector<std::string> sent;
  for (int i = 0; i < 8; ++i) sent.push_back(upload(false, "order " + std::to_string(i)));
  for (const std::string& id : sent) wait_for_end(id);
  wait_for_notifications(sent.size());
  KIVO::APIResponse listed = call(SupportFormJobList, Json::Value(Json::objectValue));
  ASSERT_TRUE(listed.IsSuccess());
  std::vector<std::string> ids;
  for (const Json::Value& job : listed.Data()["jobs"]) ids.push_back(json_string(job, "id"));
  EXPECT_EQ(ids, std::vector<std::string>(sent.rbegin(), sent.rend()));
}

// A failed send with the user's file, sent again: the vendor gets the very same bytes, the job
// turns sent, and its kept copy goes. With logs, the kept archive itself is sent again.
TEST_F(JobHandler, RetrySendsTheKeptAttachmentAsItWas) {
  for (bool logs : {false, true}) {
    SCOPED_TRACE(logs ? "with logs" : "the file alone");
    vendor_.clear_records();
    vendor_.script_reply("form", "<html>oops</html>", 500);
    std::ofstream(kNotificationsFile, std::ios::trunc);
    const std::string id = upload(logs);
    JobRecord failed = wait_for_end(id);
    wait_for_notifications(1);
    ASSERT_EQ(failed.reason.code, "http_status");
    ASSERT_TRUE(failed.archive_kept());
    const std::string kept_sha = sha256_of(failed.archive);
    std::vector<VendorRecord> first = vendor_.records();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].file_sha256, kept_sha);

    vendor_.clear_replies();
    vendor_.clear_records();
    KIVO::APIResponse retried = call(SupportFormJobRetry, with_id(id));
    ASSERT_TRUE(retried.IsSuccess()) << retried.ErrorCode();
    EXPECT_EQ(retried.Data()["job"], id);
    JobRecord sent = wait_for_end(id);
    wait_for_notifications(2);
    EXPECT_EQ(sent.stage, kStageSent);
    EXPECT_EQ(sent.retries, 1);
    EXPECT_EQ(sent.message, "Thank you. Your support request has been received.");
    std::vector<VendorRecord> again = vendor_.records();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].kind, "size_check");
    EXPECT_EQ(again[1].kind, "form");
    ASSERT_TRUE(again[1].has_file);
    EXPECT_EQ(again[1].file_sha256, kept_sha);
    EXPECT_EQ(again[1].field("filename"), logs ? "debug.dat" : "dir/notes.txt");
    EXPECT_EQ(again[1].field("subject"), "Volume degraded");
    if (!logs) {
      EXPECT_EQ(read_text(again[1].dir + "/file.bin"), kUserFileText);
    }
    EXPECT_FALSE(fs::exists(failed.archive)) << "a sent job keeps nothing";
    EXPECT_TRUE(sent.archive.empty());
    // A job that was sent is not sent again.
    EXPECT_EQ(call(SupportFormJobRetry, with_id(id)).ErrorCode(), kErrorJobNotFailed);
  }
}

TEST_F(JobHandler, RetryWithoutLogsSendsTheFormAlone) {
  std::ofstream(kFaultsFile, std::ios::trunc) << "program kivomsg_collector2 exit 3\n";
  const std::string id = upload(true);
  ASSERT_EQ(wait_for_end(id).reason.code, "collector_failed");
  wait_for_notifications(1);
  // Nothing was built, so nothing can be sent again but the form.
  EXPECT_EQ(call(SupportFormJobRetry, with_id(id)).ErrorCode(), kErrorJobArchiveGone);
  vendor_.clear_records();
  ASSERT_TRUE(call(SupportFormJobRetryWithoutLogs, with_id(id)).IsSuccess());
  JobRecord sent = wait_for_end(id);
  EXPECT_EQ(sent.stage, kStageSent);
  EXPECT_EQ(sent.without_logs_try, 1);
  std::vector<VendorRecord> records = vendor_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "form");
  EXPECT_FALSE(records[0].has_file);
  EXPECT_EQ(records[0].field("subject"), "Volume degraded");
}

// A job that kept its archive and is sent again without it says so: which try went without
// the logs, and the archive is no longer offered (nor kept), whatever that try's outcome.
TEST_F(JobHandler, RetryWithoutLogsNoLongerOffersTheArchive) {
  for (bool second_fails : {true, false}) {
    SCOPED_TRACE(second_fails ? "the try without logs fails too" : "the try without logs is sent");
    vendor_.script_reply("form", "<html>oops</html>", 500);
    std::ofstream(kNotificationsFile, std::ios::trunc);
    const std::string id = upload(true);
    JobRecord failed = wait_for_end(id);
    ASSERT_TRUE(failed.archive_kept());
    wait_for_notifications(1);
    if (!second_fails) vendor_.clear_replies();
    vendor_.clear_records();
    ASSERT_TRUE(call(SupportFormJobRetryWithoutLogs, with_id(id)).IsSuccess());
    JobRecord again = wait_for_end(id);
    wait_for_notifications(2);
    EXPECT_EQ(again.stage, second_fails ? kStageFailed : kStageSent);
    EXPECT_EQ(again.retries, 1);
    EXPECT_EQ(again.without_logs_try, 1);
    EXPECT_FALSE(again.archive_kept());
    EXPECT_FALSE(fs::exists(failed.archive));
    EXPECT_FALSE(fs::exists(failed.file_copy));
    const Json::Value listed = job_record_json(again, true);
    EXPECT_EQ(listed["without_logs_try"], 1);
    EXPECT_EQ(call(SupportFormJobDownload, with_id(id)).ErrorCode(), kErrorJobArchiveGone);
    if (second_fails) {
      EXPECT_EQ(listed["archive"]["removed"], kArchiveLeftOut);
      EXPECT_EQ(call(SupportFormJobRetry, with_id(id)).ErrorCode(), kErrorJobArchiveGone);
    }
    std::vector<VendorRecord> records = vendor_.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].has_file);
    vendor_.clear_replies();
  }
}

// Bad ids, running jobs and archives already gone get their own errors.
TEST_F(JobHandler, ClearErrors) {
  JobRecord running;
  running.id = new_job_id();
  running.stage = kStageSending;
  running.sent_at = time(nullptr);
  ASSERT_EQ(write_job_record(running), 0);
  UniqueFd holder = hold_job(running.id, JobHolder::kWorker);
  ASSERT_TRUE(holder);
  JobRecord gone;
  gone.id = new_job_id();
  gone.stage = kStageFailed;
  gone.sent_at = time(nullptr);
  gone.with_logs = true;
  gone.archive = "/volume1/@tmp/SupportFormArchive-kept-gone00/debug.dat";
  gone.archive_size = 10;
  gone.archive_removed = "budget";
  ASSERT_EQ(write_job_record(gone), 0);
  struct Case {
    KIVOAPIHandler handler;
    Json::Value params;
    int code;
  } kCases[] = {
      {SupportFormJobRetry, Json::Value(Json::objectValue), kErrorJobUnknown},
      {SupportFormJobRetry, with_id("../../etc/passwd"), kErrorJobUnknown},
      {SupportFormJobDownload, with_id(std::string(32, 'f')), kErrorJobUnknown},
      {SupportFormJobRemove, with_id("7"), kErrorJobUnknown},
      {SupportFormJobRetry, with_id(running.id), kErrorJobRunning},
      {SupportFormJobRetryWithoutLogs, with_id(running.id), kErrorJobRunning},
      {SupportFormJobRemove, with_id(running.id), kErrorJobRunning},
      {SupportFormJobRetry, with_id(gone.id), kErrorJobArchiveGone},
      {SupportFormJobDownload, with_id(gone.id), kErrorJobArchiveGone},
      {SupportFormJobCancel, with_id(std::string(32, 'f')), kErrorJobUnknown},
      {SupportFormJobCancel, with_id(gone.id), kErrorJobEnded},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.params.toStyledString());
    KIVO::APIResponse response = call(c.handler, c.params);
    EXPECT_EQ(response.ErrorCode(), c.code);
  }
  JobRecord read;
  ASSERT_EQ(read_job_record(running.id, read), 0);
  EXPECT_EQ(read.stage, kStageSending) << "a refused call changes nothing";
  EXPECT_TRUE(vendor_.records().empty());
}

// Collects what a download streams. The callbacks below receive it as their untyped context
// pointer, so that pointer must always be a Capture.
struct Capture {
  std::string body;
  KIVO::HeaderList headers;
};
int capture_begin(void* context, const KIVO::HeaderList& headers) {
  static_cast<Capture*>(context)->headers = headers;
  return 0;
}
// May be called several times for one download, so it appends; passing the size keeps NUL bytes,
// which a compressed archive may contain.
int capture_write(void* context, const char* data, size_t size) {
  static_cast<Capture*>(context)->body.append(data, size);
  return 0;
}
int capture_end(void*) { return 0; }

// The list shows the jobs newest first; download streams a kept archive; remove takes the
// record and the archive.
TEST_F(JobHandler, ListDownloadAndRemove) {
  vendor_.script_reply("form", R"({"success":false,"code":7})");
  const std::string older = upload(true, "first");
  wait_for_end(older);
  const std::string newer = upload(false, "second");
  wait_for_end(newer);
  wait_for_notifications(2);

  KIVO::APIResponse listed = call(SupportFormJobList, Json::Value(Json::objectValue));
  ASSERT_TRUE(listed.IsSuccess());
  const Json::Value& jobs = listed.Data()["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["id"], newer);
  for (const Json::Value& job : jobs) {
    EXPECT_FALSE(job.isMember("form"));
    EXPECT_EQ(job["stage"]["name"], "failed");
    EXPECT_EQ(job["reason"]["code"], "refused");
    EXPECT_EQ(job["reason"]["detail"]["server_code"], 7);
  }
  EXPECT_EQ(listed.Data()["kept_archive_budget"], static_cast<Json::UInt64>(kDefaultKeptArchiveBudget));
  // The page words a record's masking with the kinds' keys the list gives it.
  EXPECT_EQ(listed.Data()["mask_kinds"], mask_kinds_json());

  JobRecord record;
  ASSERT_EQ(read_job_record(older, record), 0);
  ASSERT_TRUE(record.archive_kept());
  EXPECT_FALSE(record.collectors.empty());
  Capture capture;
  KIVO::DownloadTarget target = {capture_begin, capture_write, capture_end, &capture};
  KIVO::SetDownloadTarget(&target);
  KIVO::APIResponse downloaded = call(SupportFormJobDownload, with_id(older));
  KIVO::SetDownloadTarget(nullptr);
  EXPECT_FALSE(downloaded.OutputEnabled());
  std::string kept;
  ASSERT_EQ(read_file(record.archive, kept), 0);
  EXPECT_EQ(capture.body, kept);
  const KIVO::HeaderList disposition = {{"content-disposition", "attachment; filename=debug.dat"}};
  EXPECT_NE(std::search(capture.headers.begin(), capture.headers.end(), disposition.begin(),
                        disposition.end()),
            capture.headers.end());

  ASSERT_TRUE(call(SupportFormJobRemove, with_id(older)).IsSuccess());
  EXPECT_FALSE(fs::exists(record.archive));
  EXPECT_FALSE(fs::exists(fs::path(record.archive).parent_path()));
  EXPECT_FALSE(fs::exists(record.file_copy)) << "the user's file goes with its job";
  EXPECT_EQ(call(SupportFormJobRemove, with_id(older)).ErrorCode(), kErrorJobUnknown);
  listed = call(SupportFormJobList, Json::Value(Json::objectValue));
  ASSERT_EQ(listed.Data()["jobs"].size(), 1u);
  EXPECT_EQ(listed.Data()["jobs"][0]["id"], newer);
}

// With the budget set small, a new kept archive makes the oldest go, with its line, and that
// job says so.
TEST_F(JobHandler, TheOldestKeptArchiveGoesPastTheBudget) {
  vendor_.script_reply("form", R"({"success":false})");
  const std::string first = upload(true);
  JobRecord oldest = wait_for_end(first);
  wait_for_notifications(1);
  ASSERT_TRUE(oldest.archive_kept());
  // One and a half times the first archive: if it has 1000 bytes, the budget is 1500, so one
  // archive fits but two of about that size, 2000 bytes, do not.
  ASSERT_EQ(set_key_value(kSettingsFile, kSettingKeptArchiveBudget,
                          std::to_string(oldest.archive_size * 3 / 2)), 0);
  // Opened after the first job has finished and before the second is sent, so the removal falls
  // within the window.
  LogWindow window;
  const std::string second = upload(true);
  JobRecord newest = wait_for_end(second);
  wait_for_notifications(2);
  // The removal comes about through the second job's send, so the copy of the first record read
  // earlier does not show it yet.
  ASSERT_EQ(read_job_record(first, oldest), 0);
  EXPECT_EQ(oldest.archive_removed, "budget");
  EXPECT_FALSE(oldest.archive_kept());
  EXPECT_FALSE(fs::exists(oldest.archive));
  EXPECT_TRUE(newest.archive_kept());
  EXPECT_TRUE(fs::exists(newest.archive));
  const std::vector<std::string> lines = window.lines();
  // The record keeps the path and size of the removed archive, so the expected line can be built
  // from it; the budget is worked out as it was for the setting.
  const std::string line = "main:N kept archive " + oldest.archive + " of job " + first +
                           " removed: kept archives would pass " +
                           std::to_string(oldest.archive_size * 3 / 2) + " bytes";
  EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << testing::PrintToString(lines);
  EXPECT_EQ(call(SupportFormJobRetry, with_id(first)).ErrorCode(), kErrorJobArchiveGone);
}

// The archive the vendor receives starts with its manifest: the collectors with their
// outcomes and the user's file with the SHA-256 of what the vendor got inside it.
TEST_F(JobHandler, TheUploadsArchiveCarriesItsManifest) {
  const std::string id = upload(true);
  JobRecord sent = wait_for_end(id);
  EXPECT_EQ(sent.stage, kStageSent);
  std::vector<VendorRecord> records = vendor_.records();
  ASSERT_EQ(records.size(), 2u);
  const std::string received = records[1].dir + "/file.bin";
  const std::string out = "/tmp/received-archive";
  fs::remove_all(out);
  fs::create_directories(out);
  ASSERT_EQ(system(("tar -xzf '" + received + "' -C " + out).c_str()), 0);
  std::string manifest_path;
  std::string user_copy;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.path().filename() == kManifestName) manifest_path = entry.path();
    if (entry.path().filename() == "attach_notes.txt") user_copy = entry.path();
  }
  ASSERT_FALSE(manifest_path.empty());
  ASSERT_FALSE(user_copy.empty());
  std::string text;
  ASSERT_EQ(read_file(manifest_path, text), 0);
  Json::Value manifest;
  ASSERT_TRUE(parse_json(text, manifest)) << text;
  EXPECT_EQ(manifest["user_file"]["name"], "dir/notes.txt");
  EXPECT_EQ(manifest["user_file"]["size"].asUInt64(), strlen(kUserFileText));
  EXPECT_EQ(manifest["user_file"]["sha256"], sha256_of(user_copy));
  EXPECT_EQ(read_text(user_copy), kUserFileText);
  ASSERT_EQ(manifest["collectors"].size(), 1u);
  EXPECT_EQ(manifest["collectors"][0]["name"], "obx");
  EXPECT_EQ(manifest["collectors"][0]["exit_status"], 0);
  // The record lists the same collectors.
  ASSERT_EQ(sent.collectors.size(), 1u);
  EXPECT_EQ(sent.collectors[0]["name"], "obx");
  fs::remove_all(out);
}

// The files of an archive the vendor received, unpacked below out: their names below the
// archive's top (the folder with the manifest) and the manifest itself.
struct ReceivedArchive {
  std::set<std::string> names;
  Json::Value manifest;
};
ReceivedArchive unpack_received(const std::string& archive, const std::string& out) {
  ReceivedArchive received;
  fs::remove_all(out);
  fs::create_directories(out);
  EXPECT_EQ(system(("tar -xzf '" + archive + "' -C " + out).c_str()), 0);
  fs::path top;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.path().filename() == kManifestName) top = entry.path().parent_path();
  }
  EXPECT_FALSE(top.empty());
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (entry.is_regular_file()) received.names.insert(fs::relative(entry.path(), top).string());
  }
  std::string text;
  EXPECT_EQ(read_file((top / kManifestName).string(), text), 0);
  EXPECT_TRUE(parse_json(text, received.manifest)) << text;
  fs::remove_all(out);
  return received;
}

Json::Value review_params(const std::string& id, const char* name, const Json::Value& value) {
  Json::Value params = with_id(id);
  params[name] = value;
  return params;
}

// A review stops the job with its archive built and nothing sent; no process of it runs and
// it holds no slot, yet it never reads interrupted. The user reads a file, leaves it out and
// sends: the vendor gets exactly the reviewed archive, without that file, its manifest naming
// it as left out by the user.
TEST_F(JobHandler, AReviewSendsExactlyTheReviewedArchive) {
  const std::string id = upload(true, "Volume degraded", true);
  JobRecord resting = wait_for_stage(id, kStageReview);
  EXPECT_TRUE(vendor_.records().empty()) << "nothing goes before the review";
  // Its worker ends: a list must not read it interrupted.
  for (int i = 0; i < 2400 && job_held(id); ++i) usleep(50000);
  EXPECT_FALSE(job_held(id));
  KIVO::APIResponse listed = call(SupportFormJobList, Json::Value(Json::objectValue));
  ASSERT_TRUE(listed.IsSuccess());
  EXPECT_EQ(listed.Data()["jobs"][0]["stage"]["name"], kStageReview);
  EXPECT_TRUE(listed.Data()["jobs"][0]["reason"].isNull());
  EXPECT_EQ(listed.Data()["jobs"][0]["review"]["sha256"], sha256_of(resting.archive));

  KIVO::APIResponse contents = call(SupportFormJobContents, with_id(id));
  ASSERT_TRUE(contents.IsSuccess()) << contents.ErrorCode();
  std::set<std::string> names;
  for (const Json::Value& file : contents.Data()["files"]) names.insert(file["name"].asString());
  EXPECT_EQ(names.count("attach_notes.txt"), 1u);
  EXPECT_EQ(names.count(kManifestName), 1u);
  for (const Json::Value& file : contents.Data()["files"]) {
    if (file["name"] == "attach_notes.txt") EXPECT_EQ(file["size"].asUInt64(), strlen(kUserFileText));
  }

  // Paged: a first piece, then the rest from where it stopped.
  Json::Value first_piece = review_params(id, "path", "attach_notes.txt");
  first_piece["length"] = 5;
  KIVO::APIResponse piece = call(SupportFormJobRead, first_piece);
  ASSERT_TRUE(piece.IsSuccess()) << piece.ErrorCode();
  EXPECT_EQ(piece.Data()["text"], std::string(kUserFileText, 5));
  EXPECT_EQ(piece.Data()["next"].asUInt64(), 5u);
  Json::Value rest = review_params(id, "path", "attach_notes.txt");
  rest["offset"] = 5;
  piece = call(SupportFormJobRead, rest);
  ASSERT_TRUE(piece.IsSuccess());
  EXPECT_EQ(piece.Data()["text"], std::string(kUserFileText + 5));
  EXPECT_TRUE(piece.Data()["next"].isNull());

  KIVO::APIResponse excluded = call(SupportFormJobExclude, review_params(id, "paths", "attach_notes.txt"));
  ASSERT_TRUE(excluded.IsSuccess()) << excluded.ErrorCode();
  const std::string reviewed = excluded.Data()["sha256"].asString();
  EXPECT_NE(reviewed, resting.review.sha256);
  contents = call(SupportFormJobContents, with_id(id));
  for (const Json::Value& file : contents.Data()["files"]) EXPECT_NE(file["name"], "attach_notes.txt");
  EXPECT_EQ(contents.Data()["sha256"], reviewed);

  KIVO::APIResponse sent = call(SupportFormJobSend, with_id(id));
  ASSERT_TRUE(sent.IsSuccess()) << sent.ErrorCode();
  JobRecord ended = wait_for_end(id);
  EXPECT_EQ(ended.stage, kStageSent);
  EXPECT_EQ(ended.review.sha256, reviewed);
  EXPECT_EQ(ended.review.left_out, std::vector<std::string>{"attach_notes.txt"});
  std::vector<VendorRecord> records = vendor_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].file_sha256, reviewed);
  const ReceivedArchive received = unpack_received(records[1].dir + "/file.bin", "/tmp/received-review");
  EXPECT_EQ(received.names.count("attach_notes.txt"), 0u);
  Json::Value left_out(Json::arrayValue);
  left_out.append("attach_notes.txt");
  EXPECT_EQ(received.manifest["review"]["left_out_by_user"], left_out);
  for (const Json::Value& file : received.manifest["review"]["files"]) {
    EXPECT_EQ(received.names.count(file["name"].asString()), 1u) << file["name"];
  }
  EXPECT_EQ(received.manifest["review"]["files"].size() + 1, received.names.size());
  // Sent: the archive goes with its folder, the review's copy included.
  EXPECT_FALSE(fs::exists(fs::path(resting.archive).parent_path()));
}

// Discard ends the job and leaves nothing of it: no record, no archive, no scratch.
TEST_F(JobHandler, ADiscardedReviewLeavesNothing) {
  const std::string id = upload(true, "Volume degraded", true);
  const JobRecord resting = wait_for_stage(id, kStageReview);
  EXPECT_TRUE(fs::exists(resting.archive));
  ASSERT_TRUE(call(SupportFormJobDiscard, with_id(id)).IsSuccess());
  JobRecord gone;
  EXPECT_NE(read_job_record(id, gone), 0);
  EXPECT_FALSE(fs::exists(fs::path(resting.archive).parent_path()));
  EXPECT_FALSE(fs::exists(job_lock_path(id)));
  EXPECT_TRUE(vendor_.records().empty());
}

// A review not finished in review_timeout ends the job failed, not_reviewed, its archive kept
// for a retry or a download; the list stores that end once and tells the user.
TEST_F(JobHandler, AnExpiredReviewEndsFailed) {
  ASSERT_EQ(set_key_value(kSettingsFile, kSettingReviewTimeout, "1"), 0);
  const std::string id = upload(true, "Volume degraded", true);
  const JobRecord ended = wait_for_end(id);
  EXPECT_EQ(ended.stage, kStageFailed);
  EXPECT_EQ(ended.reason.code, kReasonNotReviewed);
  EXPECT_EQ(ended.reason.step, kStageReview);
  EXPECT_TRUE(ended.archive_kept());
  EXPECT_TRUE(fs::exists(ended.archive));
  KIVO::APIResponse listed = call(SupportFormJobList, Json::Value(Json::objectValue));
  ASSERT_TRUE(listed.IsSuccess());
  EXPECT_EQ(listed.Data()["jobs"][0]["reason"]["code"], kReasonNotReviewed);
  EXPECT_EQ(last_notification_text(), kTextSystemError);
  EXPECT_FALSE(fs::exists(fs::path(ended.archive).parent_path() / "review"));
  EXPECT_EQ(call(SupportFormJobSend, with_id(id)).ErrorCode(), kErrorJobNotInReview);
  EXPECT_TRUE(vendor_.records().empty());
}

// The review calls refuse a job that does not wait in review, a name that is no file of the
// archive, and a read past the most one call gives; a refused call changes nothing.
TEST_F(JobHandler, ReviewCallsRefuseWhatTheyCannotDo) {
  const std::string sent_id = upload(true);
  ASSERT_EQ(wait_for_end(sent_id).stage, kStageSent);
  vendor_.clear_records();
  const std::string id = upload(true, "Volume degraded", true);
  const JobRecord resting = wait_for_stage(id, kStageReview);
  Json::Value too_long = review_params(id, "path", "attach_notes.txt");
  too_long["length"] = static_cast<Json::UInt64>(kReviewReadMax + 1);
  Json::Value negative = review_params(id, "path", "attach_notes.txt");
  negative["offset"] = -1;
  Json::Value names(Json::arrayValue);
  names.append("attach_notes.txt");
  names.append("../../etc/passwd");
  struct Case {
    KIVOAPIHandler handler;
    Json::Value params;
    int code;
  } kCases[] = {
      {SupportFormJobContents, with_id(std::string(32, 'f')), kErrorJobUnknown},
      {SupportFormJobContents, with_id(sent_id), kErrorJobNotInReview},
      {SupportFormJobRead, review_params(sent_id, "path", "manifest.json"), kErrorJobNotInReview},
      {SupportFormJobExclude, review_params(sent_id, "paths", "manifest.json"), kErrorJobNotInReview},
      {SupportFormJobSend, with_id(sent_id), kErrorJobNotInReview},
      {SupportFormJobDiscard, with_id(sent_id), kErrorJobNotInReview},
      {SupportFormJobRead, with_id(id), kErrorReviewBadRequest},
      {SupportFormJobRead, review_params(id, "path", "../../../../etc/passwd"), kErrorReviewBadRequest},
      {SupportFormJobRead, review_params(id, "path", "/etc/passwd"), kErrorReviewBadRequest},
      {SupportFormJobRead, review_params(id, "path", "no such file"), kErrorReviewBadRequest},
      {SupportFormJobRead, review_params(id, "path", "obx"), kErrorReviewBadRequest},  // a folder
      {SupportFormJobRead, too_long, kErrorReviewBadRequest},
      {SupportFormJobRead, negative, kErrorReviewBadRequest},
      {SupportFormJobExclude, with_id(id), kErrorReviewBadRequest},
      {SupportFormJobExclude, review_params(id, "paths", kManifestName), kErrorReviewBadRequest},
      {SupportFormJobExclude, review_params(id, "paths", "no such file"), kErrorReviewBadRequest},
      // One bad name among good ones: none goes.
      {SupportFormJobExclude, review_params(id, "paths", names), kErrorReviewBadRequest},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.params.toStyledString());
    EXPECT_EQ(call(c.handler, c.params).ErrorCode(), c.code);
  }
  JobRecord read;
  ASSERT_EQ(read_job_record(id, read), 0);
  EXPECT_EQ(read.stage, kStageReview);
  EXPECT_EQ(sha256_of(read.archive), resting.review.sha256) << "a refused call changes nothing";
  Json::Value whole = review_params(id, "path", "attach_notes.txt");
  whole["length"] = static_cast<Json::UInt64>(kReviewReadMax);
  KIVO::APIResponse at_most = call(SupportFormJobRead, whole);
  ASSERT_TRUE(at_most.IsSuccess());
  EXPECT_EQ(at_most.Data()["text"], kUserFileText);
  EXPECT_TRUE(vendor_.records().empty());
}

// No process of a job in review runs, so a cancel ends it at once; its archive stays for a
// retry, without its unpacked copy.
TEST_F(JobHandler, ACancelEndsAReviewAtOnce) {
  const std::string id = upload(true, "Volume degraded", true);
  const JobRecord resting = wait_for_stage(id, kStageReview);
  KIVO::APIResponse cancelled = call(SupportFormJobCancel, with_id(id));
  ASSERT_TRUE(cancelled.IsSuccess()) << cancelled.ErrorCode();
  JobRecord ended;
  ASSERT_EQ(read_job_record(id, ended), 0);
  EXPECT_EQ(ended.stage, kStageFailed);
  EXPECT_EQ(ended.reason.code, "cancelled");
  EXPECT_EQ(ended.reason.step, kStageReview);
  EXPECT_TRUE(ended.archive_kept());
  EXPECT_EQ(sha256_of(ended.archive), resting.review.sha256);
  EXPECT_FALSE(fs::exists(fs::path(ended.archive).parent_path() / "review"));
  EXPECT_TRUE(vendor_.records().empty());
}

}  // namespace
