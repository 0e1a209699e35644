// Hostile requests and replies against a running appliance: JSON nested far beyond what the
// interface needs, links and folders planted where the host gathers logs, and fresh hosts
// that split a background process at once. Each request is answered and the host lives on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "supportform/json_read.h"
#include "tests/hostile/host_watch.h"
#include "tests/support/appliance_suite.h"
#include "tests/support/process_info.h"
#include "tests/support/vendor_fixture.h"
#include "tests/support/test_text.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kDeep = 100000;
// What the vendor stand-in answers an accepted form with.
constexpr char kVendorMessage[] = "Thank you. Your support request has been received.";

class Hostile : public ApplianceSuite {
 protected:
  static void SetUpTestSuite() { start_appliance("hostile_http_test"); }
  void prepare_test() override {
    client_ = std::make_unique<HttpClient>(base());
    ASSERT_TRUE(sign_in(*client_));
    host_ = find_host(app_->state_dir());
    ASSERT_GT(host_, 0);
    clear_vendor();
    clear_file("/var/log/notifications");
    clear_file("/var/log/messages");
    user_file_ = app_->state_dir() + "/notes.txt";
    std::ofstream(user_file_) << "what the user attached\n";
  }

  HttpFields upload_fields(HttpFields more = {}) {
    HttpFields fields = api_fields("KIVO.Core.SupportForm.Form", "upload",
                                   {{"timestamp", form_get_timestamp(*client_)},
                                    {"subject", "Disk 2 blinks"},
                                    {"description", "See the logs."},
                                    {"obx_user", "admin"}});
    for (const auto& field : more) {
      bool replaced = false;
      for (auto& have : fields) {
        if (have.first == field.first) {
          have.second = field.second;
          replaced = true;
        }
      }
      if (!replaced) fields.push_back(field);
    }
    return fields;
  }

  // Waits for the background process and its one notification.
  std::string notification() {
    EXPECT_TRUE(wait_for_background(app_->state_dir(), host_));
    return notifications_without_time(path("/var/log/notifications"));
  }

  bool logged(const std::string& text) { return wait_for_file_text(path("/var/log/messages"), text); }

  std::unique_ptr<HttpClient> client_;
  pid_t host_ = -1;
  std::string user_file_;
};

TEST_F(Hostile, DeepRequestValuesAreText) {
  struct Case {
    const char* name;
    HttpFields fields;
    bool download;
  } kCases[] = {
      {"Service get, an extra member",
       api_fields("KIVO.Core.SupportForm.Service", "get", {{"extra", nested_json(kDeep)}}), false},
      {"Service set, enable_support_channel",
       api_fields("KIVO.Core.SupportForm.Service", "set", {{"enable_support_channel", nested_json(kDeep)}}),
       false},
      {"Form get, an extra member", api_fields("KIVO.Core.SupportForm.Form", "get", {{"x", nested_json(kDeep)}}),
       false},
      {"Log download, app_list",
       api_fields("KIVO.Core.SupportForm.Log", "download", {{"app_list", nested_json(kDeep)}}), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpResponse response = client_->post_form(kEntry, c.fields);
    ASSERT_EQ(response.status, 200) << response.error;
    if (!c.download || !response.has_header("content-disposition")) {
      EXPECT_TRUE(json_has(json_of(response), "success")) << response.body.substr(0, 200);
    }
    EXPECT_TRUE(host_alive(host_));
  }

  // Form upload: the deep subject reaches the support server as the text it was.
  HttpResponse response = client_->post_form(kEntry, upload_fields({{"subject", nested_json(kDeep)}}));
  ASSERT_EQ(response.status, 200) << response.error;
  EXPECT_TRUE(json_bool_is(json_of(response), "success", true)) << response.body;
  std::vector<VendorRecord> records = read_vendor_records(app_->vendor_dir());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("subject"), nested_json(kDeep));
  EXPECT_TRUE(host_alive(host_));
}

TEST_F(Hostile, DeepestLegalValueIsJsonOnTheWorkerStack) {
  // 64 levels are read as JSON on a worker thread, and sent on as compact JSON text.
  const std::string deepest = nested_json(kMaxJsonDepth);
  HttpResponse response = client_->post_form(kEntry, upload_fields({{"subject", deepest}}));
  ASSERT_EQ(response.status, 200) << response.error;
  EXPECT_TRUE(json_bool_is(json_of(response), "success", true)) << response.body;
  std::vector<VendorRecord> records = read_vendor_records(app_->vendor_dir());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("subject"), deepest);
  EXPECT_TRUE(host_alive(host_));
}

TEST_F(Hostile, DeepServerRepliesAreNotJson) {
  const std::string deep = nested_json(kDeep);
  {
    SCOPED_TRACE("account service");
    script_vendor_reply(app_->vendor_dir(), "account", deep);
    HttpResponse response = client_->post_form(
        kEntry, upload_fields({{"my_vy_username", "alice@example.com"},
                               {"my_vy_password", "pw"},
                               {"lang", "enu"}}));
    ASSERT_EQ(response.status, 200) << response.error;
    Json::Value reply = json_of(response);
    EXPECT_TRUE(json_bool_is(reply, "success", false)) << response.body;
    EXPECT_EQ(reply["error"]["code"], Json::Value(4702)) << response.body;
    EXPECT_TRUE(host_alive(host_));
  }
  {
    SCOPED_TRACE("form reply without attachment");
    script_vendor_reply(app_->vendor_dir(), "account", "");
    script_vendor_reply(app_->vendor_dir(), "form", deep);
    HttpResponse response = client_->post_form(kEntry, upload_fields());
    ASSERT_EQ(response.status, 200) << response.error;
    Json::Value reply = json_of(response);
    EXPECT_EQ(reply["error"]["code"], Json::Value(117)) << response.body;
    EXPECT_TRUE(logged("failed to parse server resp: [[[["));
    EXPECT_TRUE(host_alive(host_));
  }
  {
    SCOPED_TRACE("form reply with attachment");
    clear_file("/var/log/messages");
    HttpResponse response = client_->post_multipart(kEntry, upload_fields({{"attach_log", "t"}}), {});
    ASSERT_EQ(response.status, 200) << response.error;
    EXPECT_TRUE(json_bool_is(json_of(response), "success", true)) << response.body;
    EXPECT_EQ(notification(), "admin\tsupport_center:title\tsupport_center:error_system\n");
    EXPECT_TRUE(logged("failed to parse server resp: [[[["));
  }
  {
    SCOPED_TRACE("size check reply");
    clear_file("/var/log/notifications");
    clear_file("/var/log/messages");
    fs::remove(app_->vendor_dir() + "/replies/form.json");
    script_vendor_reply(app_->vendor_dir(), "size_check", deep);
    HttpResponse response = client_->post_multipart(kEntry, upload_fields(),
                                                    {{"attach_file", user_file_, "notes.txt"}});
    ASSERT_EQ(response.status, 200) << response.error;
    EXPECT_TRUE(json_bool_is(json_of(response), "success", true)) << response.body;
    // Not JSON lets the form go.
    EXPECT_EQ(notification(), "admin\tsupport_center:title\t" + std::string(kVendorMessage) + "\n");
    EXPECT_TRUE(logged("failed to parse server resp: [[[["));
  }
  EXPECT_TRUE(host_alive(host_));
}

// Links and folders planted at the names the host used to choose (staging folders named by the
// process and thread ids, the shared debug.dat) are never used: nothing outside the working
// directory changes and no archive holds a file from elsewhere. The names it chooses now end
// in mkdtemp's random part and cannot be planted in advance.
TEST_F(Hostile, PlantedLinksAndFoldersAreNotUsed) {
  const std::string work = path("/volume1/@tmp");
  fs::create_directories(work);
  const std::string target = path("/etc/kivo");
  std::vector<std::string> planted;
  auto plant = [&](const std::string& name, bool link) {
    const std::string at = work + "/" + name;
    std::error_code ignored;
    if (link) {
      fs::create_directory_symlink("/etc/kivo", at, ignored);
    } else {
      fs::create_directories(at, ignored);
      std::ofstream(at + "/planted.txt") << "planted\n";
    }
    planted.push_back(at);
  };
  // The host, its worker threads, and the processes it splits off next.
  std::vector<std::string> ids;
  for (const std::string& task : entries_of("/proc/" + std::to_string(host_) + "/task")) {
    ids.push_back(std::to_string(host_) + "-" + fs::path(task).filename().string());
  }
  for (pid_t pid = host_; pid < host_ + 400; ++pid) ids.push_back(std::to_string(pid));
  bool link = true;
  for (const std::string& id : ids) {
    plant("SupportFormAttach" + id, link);
    link = !link;
  }
  std::error_code ignored;
  fs::create_symlink("/etc/kivo/supportform.conf", work + "/debug.dat", ignored);
  const std::vector<std::string> etc_before = tree_listing(path("/etc"));
  const std::vector<std::string> work_before = tree_listing(work);

  // A download: its archive holds no planted file and nothing of /etc/kivo.
  const std::string download = app_->state_dir() + "/planted-download.dat";
  HttpResponse response = client_->get(
      HttpClient::query(kEntry, api_fields("KIVO.Core.SupportForm.Log", "download",
                                           {{"app_list", R"(["obx","photos"])"}})),
      download);
  ASSERT_EQ(response.status, 200) << response.error;
  ASSERT_EQ(response.header("content-disposition"), "attachment; filename=debug.dat");
  const std::string listing_command = "/bin/tar -tzvf '" + download + "'";
  std::string listing;
  {
    FILE* pipe = popen(listing_command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[4096];
    for (size_t got; (got = fread(buf, 1, sizeof(buf), pipe)) > 0;) listing.append(buf, got);
    EXPECT_EQ(pclose(pipe), 0);
  }
  EXPECT_NE(listing.find("/obx/messages"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("supportform.conf"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("planted.txt"), std::string::npos) << listing;

  // An upload with logs: what the support server receives holds neither.
  HttpResponse upload = client_->post_multipart(kEntry, upload_fields({{"attach_log", "t"}}),
                                                {{"attach_file", user_file_, "notes.txt"}});
  ASSERT_EQ(upload.status, 200) << upload.error;
  EXPECT_EQ(notification(), "admin\tsupport_center:title\t" + std::string(kVendorMessage) + "\n");
  std::vector<VendorRecord> records = read_vendor_records(app_->vendor_dir());
  ASSERT_FALSE(records.empty());
  const VendorRecord& form = records.back();
  ASSERT_TRUE(form.has_file);
  const std::string sent = "/bin/tar -tzf '" + form.dir + "/file.bin' > '" + app_->state_dir() +
                           "/sent-listing.txt'";
  ASSERT_EQ(system(sent.c_str()), 0);
  const std::string sent_listing = read_text(app_->state_dir() + "/sent-listing.txt");
  EXPECT_NE(sent_listing.find("attach_notes.txt"), std::string::npos) << sent_listing;
  EXPECT_EQ(sent_listing.find("supportform.conf"), std::string::npos) << sent_listing;
  EXPECT_EQ(sent_listing.find("planted.txt"), std::string::npos) << sent_listing;

  // Nothing new outside the working directory, and every planted name as it was.
  EXPECT_EQ(tree_listing(path("/etc")), etc_before);
  EXPECT_EQ(tree_listing(work), work_before);
  EXPECT_TRUE(fs::is_symlink(work + "/debug.dat"));
  EXPECT_TRUE(host_alive(host_));
  for (const std::string& at : planted) fs::remove_all(at, ignored);
  fs::remove(work + "/debug.dat", ignored);
}

// A host that has just started splits off a background process at once: each one ends with its
// notification (libcurl's set-up never runs inside a split).
TEST(FreshHost, FirstUploadEndsWithItsNotification) {
  constexpr int kStarts = 10;
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    RunningAppliance app(test_state_dir("hostile_fresh_host"));
    ASSERT_TRUE(app.ok()) << app.error();
    HttpClient client(base_url(app));
    ASSERT_TRUE(app.sign_in(client));
    const std::string file = app.state_dir() + "/notes.txt";
    std::ofstream(file) << "what the user attached\n";
    HttpResponse response = client.post_multipart(
        kEntry,
        api_fields("KIVO.Core.SupportForm.Form", "upload",
                   {{"timestamp", form_get_timestamp(client)}, {"subject", "first"},
                    {"obx_user", "admin"}, {"attach_log", "t"}}),
        {{"attach_file", file, "notes.txt"}});
    ASSERT_EQ(response.status, 200) << response.error;
    const pid_t host = find_host(app.state_dir());
    EXPECT_TRUE(wait_for_background(app.state_dir(), host, 60000)) << "the background process spins";
    EXPECT_EQ(notifications_without_time(app.root_path("/var/log/notifications")),
              "admin\tsupport_center:title\t" + std::string(kVendorMessage) + "\n");
  }
}

}  // namespace
