// The fault loop: each of the five methods, with its usual good request, against a running
// appliance, once for every use N of every platform call it makes failing ("call NAME N"), and
// once for every use from N on failing ("call NAME N+"), until a run no longer reaches use N.
// After every run: the host lives, the request got a reply, nothing is left behind that the
// methods do not keep, and the host holds no more descriptors or children than before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/platform/fault.h"
#include "supportform/json_read.h"
#include "tests/hostile/host_watch.h"
#include "tests/support/process_info.h"
#include "tests/support/vendor_fixture.h"

namespace {

namespace fs = std::filesystem;

// What the vendor stand-in answers an accepted form with.
constexpr char kVendorMessage[] = "Thank you. Your support request has been received.";

enum class Method { kServiceGet, kServiceSet, kFormGet, kFormUpload, kLogDownload };

struct MethodRow {
  Method method;
  const char* name;
};
const MethodRow kMethods[] = {
    {Method::kServiceGet, "Service get"},   {Method::kServiceSet, "Service set"},
    {Method::kFormGet, "Form get"},         {Method::kFormUpload, "Form upload"},
    {Method::kLogDownload, "Log download"},
};

class FaultLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<RunningAppliance>(test_state_dir("fault_loop_test"));
    ASSERT_TRUE(app_->ok()) << app_->error();
    base_ = app_->url().substr(0, app_->url().size() - 1);
    client_ = std::make_unique<HttpClient>(base_);
    ASSERT_TRUE(app_->sign_in(*client_));
    host_ = find_host(app_->state_dir());
    ASSERT_GT(host_, 0);
    upload_dir_ = app_->root_path("/var/tmp/webapi-upload");
    user_file_ = app_->state_dir() + "/notes.txt";
    std::ofstream(user_file_) << "what the user attached\n";
    // One good run of each method first: later runs are measured against a host that has
    // opened what it keeps open.
    for (const MethodRow& row : kMethods) {
      Outcome warm = run(row.method, "");
      ASSERT_TRUE(warm.answered) << row.name << ": " << warm.problem;
    }
    fds_ = host_fds(host_);
    children_ = host_children(host_);
  }

  std::string path(const std::string& p) const { return app_->root_path(p); }

  struct Outcome {
    bool answered = false;
    bool success = false;  // the reply said success (a download: the archive came)
    std::string problem;   // why answered is false
  };

  // Removes what earlier runs may legitimately have kept, so each run starts alike.
  void reset_state() {
    // A background send of an earlier run may be removing its own folder at the same time.
    std::error_code gone;
    for (const std::string& entry : work_dir_entries(*app_)) fs::remove_all(entry, gone);
    for (const std::string& entry : entries_of(upload_dir_)) fs::remove_all(entry, gone);
    fs::remove_all(path("/tmp/supp_token"), gone);
    std::ofstream(path("/var/log/notifications"), std::ios::trunc);
    std::ofstream(path("/var/log/faults-hit"), std::ios::trunc);
    std::ofstream(path("/var/log/messages"), std::ios::trunc);
  }

  // Sends the method's usual good request (an upload with the timestamp of a Form get).
  HttpResponse send(Method method, const std::string& timestamp) {
    switch (method) {
      case Method::kServiceGet:
        return client_->post_form(kEntry, api_fields("KIVO.Core.SupportForm.Service", "get"));
      case Method::kServiceSet:
        return client_->post_form(
            kEntry, api_fields("KIVO.Core.SupportForm.Service", "set",
                               {{"enable_support_channel", "true"}}));
      case Method::kFormGet:
        return client_->post_form(kEntry, api_fields("KIVO.Core.SupportForm.Form", "get"));
      case Method::kFormUpload:
        return client_->post_multipart(
            kEntry,
            api_fields("KIVO.Core.SupportForm.Form", "upload",
                       {{"timestamp", timestamp}, {"subject", "Disk 2 blinks"},
                        {"description", "See the logs."}, {"obx_user", "admin"},
                        {"attach_log", "t"}, {"pkg_id", "photos"},
                        {"my_vy_username", "alice@example.com"}, {"my_vy_password", "pw"},
                        {"lang", "enu"}}),
            {{"attach_file", user_file_, "notes.txt"}});
      case Method::kLogDownload:
        return client_->get(
            HttpClient::query(kEntry, api_fields("KIVO.Core.SupportForm.Log", "download",
                                                 {{"app_list", R"(["obx","photos","performance"])"}})),
            app_->state_dir() + "/download.dat");
    }
    return HttpResponse();
  }

  Outcome run(Method method, const std::string& faults) {
    reset_state();
    std::string timestamp;
    if (method == Method::kFormUpload) timestamp = form_get_timestamp(*client_);
    std::ofstream(path("/etc/kivo/faults"), std::ios::trunc) << faults;

    HttpResponse response = send(method, timestamp);
    // The background process of an upload counts its uses under the same faults.
    background_done_ = wait_for_background(app_->state_dir(), host_);
    std::ofstream(path("/etc/kivo/faults"), std::ios::trunc);

    Outcome outcome;
    if (response.status != 200) {
      outcome.problem = "no reply: " + std::to_string(response.status) + " " + response.error;
      return outcome;
    }
    if (method == Method::kLogDownload &&
        response.header("content-disposition") == "attachment; filename=debug.dat") {
      outcome.answered = outcome.success = true;
      return outcome;
    }
    if (method == Method::kLogDownload) {
      std::ifstream in(app_->state_dir() + "/download.dat");
      response.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    Json::Value reply = json_of(response);
    if (!json_has(reply, "success")) {
      outcome.problem = "not a reply: " + response.body.substr(0, 200);
      return outcome;
    }
    outcome.answered = true;
    outcome.success = json_bool_is(reply, "success", true);
    return outcome;
  }

  // Uses of call that the last run made fail.
  std::set<long> hits(const char* call) const {
    std::set<long> uses;
    std::ifstream in(path("/var/log/faults-hit"));
    for (std::string kind, name; in >> kind >> name;) {
      long use = 0;
      in >> use;
      if (name == call) uses.insert(use);
    }
    return uses;
  }

  bool logged(const std::string& text) const {
    return read_text(path("/var/log/messages")).find(text) != std::string::npos;
  }

  // The checks after a run; every mismatch is a failure of its own, named by the run.
  void check(const std::string& run_name, Method method, const Outcome& outcome) {
    SCOPED_TRACE(run_name);
    EXPECT_TRUE(host_alive(host_)) << "the host is gone";
    EXPECT_TRUE(outcome.answered) << outcome.problem;
    EXPECT_TRUE(background_done_) << "a background process did not end";

    // The reply may be complete a moment before the handler has removed its staging folder.
    EXPECT_TRUE(wait_for_host_at_most(host_, fds_, children_))
        << "descriptors " << host_fds(host_) << " (were " << fds_ << "), children "
        << host_children(host_) << " (were " << children_ << ")";
    for (int i = 0; i < 100 && !staging_folders().empty(); ++i) usleep(20000);

    // What the methods keep: the archive and the user's copy after an upload that was not
    // sent, and a staging folder that rm could not remove.
    const bool upload_kept =
        method == Method::kFormUpload &&
        read_text(path("/var/log/notifications")).find(kVendorMessage) == std::string::npos;
    for (const std::string& entry : work_dir_entries(*app_)) {
      const std::string name = fs::path(entry).filename();
      if (name.rfind("SupportFormAttach", 0) == 0) {
        EXPECT_TRUE(logged("fail to remove temp logs")) << "staging folder left: " << entry;
      } else {
        EXPECT_TRUE(fs::exists(entry + "/debug.dat")) << "empty archive folder left: " << entry;
        EXPECT_TRUE(upload_kept) << "archive left after success: " << entry;
      }
    }
    for (const std::string& entry : entries_of(upload_dir_)) {
      const bool copy = entry.size() > 10 && entry.compare(entry.size() - 10, 10, ".supp_temp") == 0;
      EXPECT_TRUE(copy && (upload_kept)) << "upload left: " << entry;
    }
    EXPECT_EQ(temp_files(*app_), std::vector<std::string>{});
    if ((method == Method::kFormUpload) && outcome.success) {
      EXPECT_EQ(entries_of(path("/tmp/supp_token")), std::vector<std::string>{})
          << "the token of an accepted upload is left";
    }
  }

  std::vector<std::string> staging_folders() const {
    std::vector<std::string> found;
    for (const std::string& entry : work_dir_entries(*app_)) {
      if (fs::path(entry).filename().string().rfind("SupportFormAttach", 0) == 0) found.push_back(entry);
    }
    return found;
  }

  std::unique_ptr<RunningAppliance> app_;
  std::unique_ptr<HttpClient> client_;
  std::string base_;
  std::string upload_dir_;
  std::string user_file_;
  pid_t host_ = -1;
  int fds_ = 0;
  int children_ = 0;
  bool background_done_ = true;
};

TEST_F(FaultLoop, EveryUseOfEveryCallFails) {
  int runs = 0;
  std::set<std::pair<std::string, long>> faults;
  for (const MethodRow& row : kMethods) {
    // Every call that carries the fault seam, from the platform's own list.
    for (const char* call : kFaultCallNames) {
      bool made = false;  // whether the method makes this call at all
      for (const char* mode : {"", "+"}) {
        for (long nth = 1;; ++nth) {
          const std::string line = std::string("call ") + call + " " + std::to_string(nth) + mode;
          Outcome outcome = run(row.method, line + "\n");
          ++runs;
          const bool reached = hits(call).count(nth) != 0;
          if (reached) faults.insert({call, nth});
          made |= reached;
          check(std::string(row.name) + ": " + line, row.method, outcome);
          if (!reached) {
            if (nth > 1) std::cout << row.name << ": " << call << " " << nth - 1 << mode << "\n";
            break;
          }
          ASSERT_LT(nth, 500) << "a run that never ends reaching " << line;
        }
        // A call the method never makes needs no run from use 1 on.
        if (!made) break;
      }
    }
  }
  std::cout << "fault loop: " << runs << " runs, " << faults.size() << " distinct (call, N) faults"
            << std::endl;
}

}  // namespace
