#include "tests/support/upload_round.h"

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "supportform/json_read.h"
#include "tests/support/http_client.h"

namespace {

constexpr char kEntry[] = "/webapi/entry.cgi";

Json::Value reply_of(const HttpResponse& response) {
  Json::Value reply;
  return parse_json(response.body, reply) ? reply : Json::Value();
}

// One browser's upload; the reply's data, or a text that says what failed. Each browser comes
// from an address of its own, as the administrator's machines do, so that the sign-ins of one
// round are not taken for guesses from one address.
Json::Value upload_once(const RunningAppliance& app, int index, bool with_file, bool account_check) {
  // The client's base ends at the port, so the last character of url() is dropped.
  HttpClient browser(app.url().substr(0, app.url().size() - 1));
  browser.set_source_address("127.0.0." + std::to_string(2 + index % 250));
  if (!app.sign_in(browser)) return "sign-in failed";
  HttpResponse get = browser.post_form(
      kEntry, {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "get"}});
  Json::Value got = reply_of(get);
  if (!json_bool_is(got, "success", true)) return "Form get: " + get.body + get.error;
  HttpFields fields = {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "upload"},
                       {"timestamp", std::to_string(json_uint64(got["data"], "timestamp"))},
                       {"subject", "round upload " + std::to_string(index)},
                       {"description", "one of several tabs"}, {"obx_user", "admin"}};
  if (account_check) {
    fields.push_back({"my_vy_username", "alice@example.com"});
    fields.push_back({"my_vy_password", "pw-round-" + std::to_string(index)});
    fields.push_back({"lang", "enu"});
  }
  std::vector<HttpFile> files;
  if (with_file) {
    // The index keeps parallel threads off each other's file. The unnamed stream below closes at
    // the end of its statement, so the text is on disk before the upload reads it.
    const std::string file = app.state_dir() + "/round-notes-" + std::to_string(index) + ".txt";
    std::ofstream(file, std::ios::trunc) << "notes of upload " << index << "\n";
    files.push_back({"attach_file", file, "notes.txt"});
  }
  HttpResponse sent = browser.post_multipart(kEntry, fields, files);
  Json::Value reply = reply_of(sent);
  return json_bool_is(reply, "success", true) ? reply["data"] : "upload: " + sent.body + sent.error;
}

}  // namespace

UploadRound send_upload_round(const RunningAppliance& app, int file_uploads, int plain_uploads,
                              bool account_check, int wait_seconds) {
  const std::string notifications = app.root_path(kNotificationsFile);
  const size_t before = notification_lines(notifications).size();
  const int uploads = file_uploads + plain_uploads;
  std::vector<Json::Value> replies(static_cast<size_t>(uploads));
  std::vector<std::thread> browsers;
  for (int i = 0; i < uploads; ++i) {
    browsers.emplace_back([&, i] { replies[i] = upload_once(app, i, i < file_uploads, account_check); });
  }
  for (std::thread& browser : browsers) browser.join();

  UploadRound round;
  for (const Json::Value& data : replies) {
    if (!data.isObject()) {
      round.failures.push_back(data.asString());
      continue;
    }
    ++round.answered;
    round.background += json_bool_is(data, "attach", true) ? 1 : 0;
  }
  const size_t now =
      wait_for_notification_lines(before + round.background, notifications, wait_seconds).size();
  round.notified = static_cast<int>(now - before);
  return round;
}
