// KIVO.Core.SupportForm.Job over HTTP against a running appliance: the upload's reply names
// its job, the list shows its outcome and reason, download and retry work on the kept file.
// Runs outside the sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "logs/manifest.h"
#include "supportform/json_read.h"
#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"
#include "tests/support/process_info.h"
#include "tests/support/silent_server.h"
#include "tests/support/vendor_fixture.h"

namespace {

namespace fs = std::filesystem;

const char kEntry[] = "/webapi/entry.cgi";
// Compared byte for byte with the download and the vendor's copy. Its strlen is also the size
// expected in the list, so it must hold no NUL byte.
const char kContents[] = "notes the vendor must get as they are\n";

// A body that is no JSON fails the test without ending it. The caller goes on with whatever reply
// holds, so checks that later steps depend on use ASSERT on the reply's fields.
Json::Value reply_of(const HttpResponse& response) {
  Json::Value reply;
  EXPECT_TRUE(parse_json(response.body, reply)) << response.status << " " << response.error;
  return reply;
}

// An empty id leaves the field out altogether, as "list" needs. The result is a plain field list,
// so a caller can append to it, as the review test does with "path".
HttpFields job_call(const std::string& method, const std::string& id = "") {
  HttpFields fields = {{"api", "KIVO.Core.SupportForm.Job"}, {"version", "1"}, {"method", method}};
  if (!id.empty()) fields.push_back({"id", id});
  return fields;
}

// One appliance serves the whole suite, since starting one is costly compared with a request. Jobs
// of several tests can therefore stand in the same list, and each test looks its own up by id. The
// test that kills its host starts an appliance of its own, so the shared one stays usable.
class JobHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new RunningAppliance(test_state_dir("job_http_test")); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  // The start is checked here because a fatal failure in SetUp skips the test body, so no test
  // runs against an appliance that did not come up.
  void SetUp() override { ASSERT_TRUE(app_->ok()) << app_->error(); }

  // Drops the last character of the url, its closing slash, because kEntry begins with one.
  std::string base() const { return app_->url().substr(0, app_->url().size() - 1); }

  // The job of id as the list shows it; null when it is not listed.
  Json::Value listed(HttpClient& browser, const std::string& id) {
    Json::Value reply = reply_of(browser.post_form(kEntry, job_call("list")));
    EXPECT_EQ(reply["success"], true) << reply;
    for (const Json::Value& job : reply["data"]["jobs"]) {
      if (job["id"] == id) return job;
    }
    // A null value can still be indexed, so callers chain ["stage"]["name"] without a check. A job
    // that is not listed simply compares unequal to any stage name.
    return Json::Value();
  }

  // Waits (up to 120 s) until the listed job's stage is stage.
  Json::Value wait_for_stage(HttpClient& browser, const std::string& id, const std::string& stage) {
    Json::Value job;
    // 1200 rounds of 100 ms make the 120 s, with the time of the requests on top. A stage that
    // passes between two polls is missed, so wait only for one that lasts: an end, a review, or a
    // send that is held up.
    for (int i = 0; i < 1200; ++i) {
      job = listed(browser, id);
      if (job["stage"]["name"] == stage) break;
      usleep(100000);
    }
    // Running out of time is no failure here: the job comes back as last seen, and the caller must
    // check its stage.
    return job;
  }

  // Static because SetUpTestSuite runs before any fixture object exists. The suite owns it and
  // deletes it in TearDownTestSuite.
  static RunningAppliance* app_;
};

RunningAppliance* JobHttp::app_ = nullptr;

TEST_F(JobHttp, AFailedUploadIsListedDownloadedAndSentAgain) {
  // Scripted before the upload, as the send may reach the vendor at any time after the upload's
  // reply. Code 7 and "closed" come back in the job's reason below.
  script_vendor_reply(app_->vendor_dir(), "form", R"({"success":false,"code":7,"message":"closed"})");
  HttpClient browser(base());
  ASSERT_TRUE(app_->sign_in(browser));
  Json::Value got = reply_of(browser.post_form(
      kEntry, {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "get"}}));
  // The upload sends back the timestamp that the form's "get" handed out, so "get" has to come
  // first.
  const std::string timestamp = std::to_string(json_uint64(got["data"], "timestamp"));
  const std::string file = app_->state_dir() + "/job-notes.txt";
  std::ofstream(file, std::ios::trunc) << kContents;
  HttpFields fields = {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "upload"},
                       {"timestamp", timestamp}, {"subject", "Backups fail"},
                       {"description", "Every night since Monday."}, {"obx_user", "admin"}};
  Json::Value reply = reply_of(browser.post_multipart(kEntry, fields, {{"attach_file", file, "notes.txt"}}));
  // Success here means only that the job was taken on. The vendor's refusal comes later and shows
  // in the job, not in this reply.
  ASSERT_EQ(reply["success"], true) << reply;
  EXPECT_EQ(reply["data"]["attach"], true);
  EXPECT_EQ(reply["data"]["msg"], "");
  const std::string id = json_string(reply["data"], "job");
  ASSERT_EQ(id.size(), 32u) << reply;

  Json::Value job = wait_for_stage(browser, id, "failed");
  ASSERT_EQ(job["stage"]["name"], "failed") << job;
  EXPECT_EQ(job["account"], "admin");
  EXPECT_EQ(job["subject"], "Backups fail");
  EXPECT_EQ(job["reason"]["code"], "refused");
  EXPECT_EQ(job["reason"]["words"], "The support server refused the request (code 7: closed).");
  EXPECT_EQ(job["reason"]["detail"]["server_message"], "closed");
  EXPECT_EQ(job["file"]["name"], "notes.txt");
  EXPECT_EQ(job["file"]["size"].asUInt64(), strlen(kContents));
  // The stored form serves a retry and is left out of the list.
  EXPECT_FALSE(job.isMember("form"));

  // Another browser of the administrator sees the same job.
  HttpClient other(base());
  ASSERT_TRUE(app_->sign_in(other));
  EXPECT_EQ(listed(other, id)["reason"]["code"], "refused");

  const std::string downloaded = app_->state_dir() + "/job-download.bin";
  // The body goes to a file, so that it can be compared as bytes. The header must carry the name
  // the user gave, notes.txt, not that of the local job-notes.txt.
  HttpResponse response = browser.get(HttpClient::query(kEntry, job_call("download", id)), downloaded);
  EXPECT_EQ(response.status, 200) << response.error;
  EXPECT_EQ(response.header("content-disposition"), "attachment; filename=notes.txt");
  EXPECT_EQ(read_text(downloaded), kContents);

  // Must go before the retry, or the vendor would refuse the same job again.
  fs::remove(app_->vendor_dir() + "/replies/form.json");
  reply = reply_of(browser.post_form(kEntry, job_call("retry", id)));
  ASSERT_EQ(reply["success"], true) << reply;
  job = wait_for_stage(browser, id, "sent");
  EXPECT_EQ(job["stage"]["name"], "sent") << job;
  // A successful retry clears the refusal of the first attempt.
  EXPECT_EQ(job["reason"], Json::Value());
  std::vector<VendorRecord> records = read_vendor_records(app_->vendor_dir());
  ASSERT_FALSE(records.empty());
  // The last record is the retry's; the refused attempt may have left one before it.
  EXPECT_EQ(records.back().kind, "form");
  EXPECT_EQ(read_text(records.back().dir + "/file.bin"), kContents);

  reply = reply_of(browser.post_form(kEntry, job_call("remove", id)));
  EXPECT_EQ(reply["success"], true) << reply;
  // The first remove took the record, so the same id now has to give an error.
  reply = reply_of(browser.post_form(kEntry, job_call("remove", id)));
  EXPECT_EQ(reply["error"]["code"], 4710) << reply;
  fs::remove(file);
  fs::remove(downloaded);
}

// The host killed mid-send takes its worker along; after the next start the job reads failed
// "interrupted", keeps the user's file, and a retry sends it with the same SHA-256.
TEST_F(JobHttp, AJobOfAHostKilledMidSendIsSentAgainAfterTheNextStart) {
  const std::string state = test_state_dir("job_http_killed_host");
  SilentServer silent(SilentServer::Mode::kTcp);
  const int silent_port = silent.start();
  ASSERT_GT(silent_port, 0);
  const std::string file = state + "-notes.txt";
  std::ofstream(file, std::ios::trunc) << kContents;
  std::string sha;
  ASSERT_EQ(file_sha256(file, sha), 0);
  std::string id;
  {
    // The block ends the first appliance before the second starts on the same state folder. The
    // id, the hash and the silent server are declared outside because they are needed beyond it or
    // must outlast it.
    RunningAppliance app(state);
    ASSERT_TRUE(app.ok()) << app.error();
    // The size check then waits on a server that never answers.
    ASSERT_EQ(set_key_value(app.root_path(kSettingsFile), kSettingSupportServer,
                            "localhost:" + std::to_string(silent_port)), 0);
    HttpClient browser(app.url().substr(0, app.url().size() - 1));
    ASSERT_TRUE(app.sign_in(browser));
    Json::Value got = reply_of(browser.post_form(
        kEntry, {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "get"}}));
    HttpFields fields = {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "upload"},
                         {"timestamp", std::to_string(json_uint64(got["data"], "timestamp"))},
                         {"subject", "Killed mid-send"}, {"obx_user", "admin"}};
    Json::Value reply = reply_of(browser.post_multipart(kEntry, fields, {{"attach_file", file, "notes.txt"}}));
    ASSERT_EQ(reply["success"], true) << reply;
    id = json_string(reply["data"], "job");
    // The silent server holds the job at this stage, so the kill lands at a known step, which the
    // reason must name later.
    EXPECT_EQ(wait_for_stage(browser, id, "checking size")["stage"]["name"], "checking size");
    const pid_t host = find_host(app.state_dir());
    // Must stop the test on a failed lookup: kill with 0 or -1 would signal the test's own process
    // group or every process it may signal.
    ASSERT_GT(host, 0);
    ASSERT_EQ(kill(host, SIGKILL), 0);
    ASSERT_TRUE(app.wait_for_end(60000));
  }
  RunningAppliance again(state, false);
  ASSERT_TRUE(again.ok()) << again.error();
  HttpClient browser(again.url().substr(0, again.url().size() - 1));
  ASSERT_TRUE(again.sign_in(browser));
  // Listed once, without waiting: the first list after the start must already show the job as
  // failed.
  Json::Value job = listed(browser, id);
  EXPECT_EQ(job["stage"]["name"], "failed") << job;
  EXPECT_EQ(job["reason"]["code"], "interrupted") << job;
  EXPECT_EQ(job["reason"]["step"], "checking size") << job;
  // No archive had been built, so what is kept for the retry is the user's file itself, with its
  // exact size.
  EXPECT_EQ(job["archive"]["size"].asUInt64(), strlen(kContents)) << job;
  // The list that found the job so stored its end and told the user, as of any failed send.
  std::string told;
  // Up to 600 rounds of 50 ms, 30 s in all, as the notification may be written after the list has
  // answered.
  for (int i = 0; i < 600 && told.find("support_center:error_system") == std::string::npos; ++i) {
    told = read_text(again.root_path("/var/log/notifications"));
    if (told.find("support_center:error_system") == std::string::npos) usleep(50000);
  }
  EXPECT_NE(told.find("admin\tsupport_center:title\tsupport_center:error_system"), std::string::npos) << told;
  Json::Value reply = reply_of(browser.post_form(kEntry, job_call("retry", id)));
  ASSERT_EQ(reply["success"], true) << reply;
  job = wait_for_stage(browser, id, "sent");
  EXPECT_EQ(job["stage"]["name"], "sent") << job;
  std::vector<VendorRecord> records = read_vendor_records(again.vendor_dir());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().kind, "form");
  // The hash was taken before the upload, so a match shows that the file came through the kill and
  // the restart unchanged.
  EXPECT_EQ(records.back().file_sha256, sha);
  fs::remove(file);
}

// A review over the host: the contents and a file's text are read with GET, the changes
// (exclude, send, discard) are POST only; a discarded review is gone from the list.
TEST_F(JobHttp, AReviewIsReadOverGetAndChangedOverPostOnly) {
  HttpClient browser(base());
  ASSERT_TRUE(app_->sign_in(browser));
  Json::Value got = reply_of(browser.post_form(
      kEntry, {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "get"}}));
  HttpFields fields = {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "upload"},
                       {"timestamp", std::to_string(json_uint64(got["data"], "timestamp"))},
                       {"subject", "Review first"}, {"obx_user", "admin"}, {"attach_log", "t"},
                       {"review", "true"}};
  // No file is attached, only logs. With "review" set the job stops at that stage until it is sent
  // or discarded, so waiting for it is reliable.
  Json::Value reply = reply_of(browser.post_multipart(kEntry, fields, {}));
  ASSERT_EQ(reply["success"], true) << reply;
  const std::string id = json_string(reply["data"], "job");
  ASSERT_EQ(wait_for_stage(browser, id, "review")["stage"]["name"], "review");

  reply = reply_of(browser.get(HttpClient::query(kEntry, job_call("contents", id))));
  ASSERT_EQ(reply["success"], true) << reply;
  EXPECT_FALSE(reply["data"]["files"].empty());
  HttpFields read = job_call("read", id);
  read.push_back({"path", "manifest.json"});
  reply = reply_of(browser.get(HttpClient::query(kEntry, read)));
  ASSERT_EQ(reply["success"], true) << reply;
  // The quotes are part of the search, so it looks for the JSON key and not just the word.
  EXPECT_NE(reply["data"]["text"].asString().find("\"collectors\""), std::string::npos) << reply;

  for (const char* method : {"exclude", "send", "discard"}) {
    SCOPED_TRACE(method);
    // The id is a valid one, so the refusal can only come from the use of GET.
    HttpResponse refused = browser.get(HttpClient::query(kEntry, job_call(method, id)));
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(reply_of(refused)["error"]["code"], 107);
  }
  // Had a refused "send" or "discard" taken effect all the same, the job would have left this
  // stage.
  EXPECT_EQ(listed(browser, id)["stage"]["name"], "review");
  reply = reply_of(browser.post_form(kEntry, job_call("discard", id)));
  EXPECT_EQ(reply["success"], true) << reply;
  EXPECT_TRUE(listed(browser, id).isNull());
}

}  // namespace
