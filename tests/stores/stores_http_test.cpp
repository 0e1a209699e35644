// The host's stores in a running appliance (the notifications, the text tables, the account
// files), each with a FIFO, a link to /dev/zero, a folder and a 2 GiB sparse file where its
// file is: every call answers and says so truly, the host grows by less than 8 MiB, and one
// line names the file however often it is read.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/appliance_suite.h"
#include "tests/support/hostile_files.h"
#include "tests/support/process_info.h"
#include "tests/support/test_text.h"

namespace {

constexpr char kTexts[] = "/usr/kivo/kivoman/webman/texts";

Json::Value json_of(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

bool lists_language(const HttpResponse& response, const std::string& code) {
  for (const Json::Value& language : json_of(response.body)) {
    if (language["code"].asString() == code) return true;
  }
  return false;
}

class HostStores : public ApplianceSuite {
 protected:
  static void SetUpTestSuite() { start_appliance("stores_http_test"); }
  void prepare_test() override {
    host_ = find_host(app_->state_dir());
    ASSERT_GT(host_, 0);
  }

  // A client of its own source address (so sign-in tries of one case never slow another's),
  // signed in as the administrator while the account files are whole.
  std::unique_ptr<HttpClient> client() {
    auto made = std::make_unique<HttpClient>(base());
    made->set_source_address("127.0.0." + std::to_string(10 + clients_++));
    EXPECT_TRUE(sign_in(*made));
    return made;
  }

  // Waits until every line the host logged before now is in the system log: the host names a
  // special text table of its own after them.
  void settle_log(HttpClient& client) {
    const std::string code = "sentinel" + std::to_string(++sentinels_);
    const std::string table = std::string(kTexts) + "/" + code + "/strings";
    ASSERT_TRUE(std::filesystem::create_directory(path(std::string(kTexts) + "/" + code)));
    ASSERT_TRUE(plant_hostile(path(table), HostileKind::kFifo));
    EXPECT_EQ(client.get("/webapi/texts?lang=" + code).status, 404);
    EXPECT_TRUE(wait_for_file_text(path("/var/log/messages"), "skipped the table " + table + ": "));
    std::filesystem::remove_all(path(std::string(kTexts) + "/" + code));
  }

  pid_t host_ = -1;
  int clients_ = 0;
  int sentinels_ = 0;
};

struct HostStore {
  const char* name;
  const char* file;  // the appliance's path
  size_t cap;
  const char* line;  // the line that names the skipped file, up to its path
  // Reads the store through the host (client signed in; password: the administrator's) and
  // checks the answer.
  std::function<void(HttpClient&, const std::string&)> call;
};

TEST_F(HostStores, NoSpecialFileHoldsUpOrSwellsTheHost) {
  const std::vector<HostStore> kStores = {
      // A notifications file that cannot be read is an error, never an empty list.
      {"notifications", "/var/log/notifications", 8 * 1024 * 1024, "skipped the table ",
       [](HttpClient& client, const std::string&) {
         HttpResponse response = client.get("/webapi/notifications?user=admin");
         EXPECT_EQ(response.status, 500) << response.body;
       }},
      // A language whose table cannot be read is not offered, the others still are.
      {"a text table", "/usr/kivo/kivoman/webman/texts/zz/strings", 1024 * 1024,
       "skipped the table ",
       [](HttpClient& client, const std::string&) {
         HttpResponse languages = client.get("/webapi/texts");
         EXPECT_EQ(languages.status, 200);
         EXPECT_TRUE(lists_language(languages, "enu")) << languages.body;
         EXPECT_FALSE(lists_language(languages, "zz")) << languages.body;
         EXPECT_EQ(client.get("/webapi/texts?lang=zz").status, 404);
       }},
      // Without the hashes or the accounts no one signs in; without the groups no one is an
      // administrator.
      {"the password hashes", "/etc/shadow", 4 * 1024 * 1024, "skipped the account file ",
       [](HttpClient& client, const std::string& password) {
         EXPECT_EQ(json_of(client.sign_in("admin", password).body)["error"]["code"].asInt(), 400);
       }},
      {"the accounts", "/etc/passwd", 4 * 1024 * 1024, "skipped the account file ",
       [](HttpClient& client, const std::string& password) {
         EXPECT_EQ(json_of(client.sign_in("admin", password).body)["error"]["code"].asInt(), 400);
       }},
      {"the groups", "/etc/group", 4 * 1024 * 1024, "skipped the account file ",
       [](HttpClient& client, const std::string& password) {
         Json::Value reply = json_of(client.sign_in("admin", password).body);
         EXPECT_TRUE(reply["success"].asBool());
         EXPECT_FALSE(reply["data"]["is_admin"].asBool());
       }},
  };
  const std::string password = admin_password(app_->state_dir());
  std::filesystem::create_directories(path(std::string(kTexts) + "/zz"));
  for (const HostStore& store : kStores) {
    const std::string file = path(store.file);
    struct stat status = {};
    const bool existed = lstat(file.c_str(), &status) == 0;
    const std::string original = existed ? read_text(file) : std::string();
    for (const HostileFile& hostile : hostile_files()) {
      SCOPED_TRACE(std::string(store.name) + ", " + hostile.name);
      std::unique_ptr<HttpClient> browser = client();
      ASSERT_TRUE(plant_hostile(file, hostile.kind));
      clear_file("/var/log/messages");
      // Read twice: the second read of an unchanged file logs nothing more.
      const long growth = peak_growth_kib(host_, [&] {
        for (int round = 0; round < 2; ++round) {
          returns_in_time(store.name, [&] { store.call(*browser, password); });
        }
      });
      EXPECT_GE(growth, 0);
      EXPECT_LT(growth, kHostileGrowthLimitKib);
      remove_hostile(file);
      if (existed) {
        ASSERT_TRUE(write_text(file, original));
        ASSERT_EQ(chmod(file.c_str(), status.st_mode & 07777), 0);
      }
      settle_log(*browser);
      const std::string line = store.line + std::string(store.file) + ": " + hostile_reason(hostile.kind, store.cap);
      EXPECT_EQ(lines_with(read_text(path("/var/log/messages")), {line}), 1)
          << read_text(path("/var/log/messages"));
    }
  }
  std::filesystem::remove_all(path(std::string(kTexts) + "/zz"));
}

}  // namespace
