// The host over HTTP: a real kivo-webapi-host inside this test's appliance, with the test
// module of three handlers (echo, throw, download).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/klibc.h"
#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"

extern char** environ;

namespace {

constexpr char kWebDir[] = "/tmp/host-web";
constexpr char kEntry[] = "/webapi/entry.cgi";

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) return names;
  while (dirent* entry = readdir(handle)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(handle);
  return names;
}

std::string upload_dir() {
  char buf[4096] = {};
  KLIBCFileGetKeyValue("/etc/kivo/supportform.conf", "upload_dir", buf, sizeof(buf), 0);
  return buf;
}

Json::Value json_of(const HttpResponse& response) {
  Json::Value value;
  Json::Reader().parse(response.body, value);
  return value;
}

// Every call but sign-in needs a session: the client signs in as the appliance's admin.
void sign_in(HttpClient& client) {
  EXPECT_TRUE(json_of(client.sign_in("admin", own_admin_password()))["success"].asBool());
}

// A host process of this test, stopped with SIGTERM.
class HostProcess {
 public:
  ~HostProcess() { Stop(); }

  // Starts the host and waits until it wrote its port file. 0, or -1.
  int Start(const std::string& port_file) {
    unlink(port_file.c_str());
    std::vector<std::string> args = {HOST_BINARY, "--module", TEST_MODULE,   "--web",  kWebDir,
                                     "--port",    "0",        "--port-file", port_file};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/tmp/host.out", O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/tmp/host.err", O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    int spawned = posix_spawn(&pid_, HOST_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    for (int i = 0; i < 200; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return -1;
      }
      std::string text = read_file(port_file);
      if (!text.empty() && text.back() == '\n') {
        port_ = std::stoi(text);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // The host's exit status after SIGTERM; -1 when it did not exit normally.
  int Stop() {
    if (pid_ < 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t waited = waitpid(pid_, &status, 0);
    pid_ = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mkdir(kWebDir, 0755);
    mkdir((std::string(kWebDir) + "/sub").c_str(), 0755);
    write_file(std::string(kWebDir) + "/index.html", "<h1>support</h1>\n");
    write_file(std::string(kWebDir) + "/sub/page.txt", "in sub\n");
    write_file(std::string(kWebDir) + "/run.cgi", "#!/bin/sh\necho ran\n");
    chmod((std::string(kWebDir) + "/run.cgi").c_str(), 0755);
    host_ = new HostProcess;
    if (host_->Start("/tmp/host.port") != 0) {
      delete host_;
      host_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(host_, nullptr) << read_file("/tmp/host.err"); }

  static std::string base() { return "http://127.0.0.1:" + std::to_string(host_->port()); }

  // The fields of a call of Test.Host method, then extra.
  static HttpFields call(const std::string& method, const HttpFields& extra = {}) {
    HttpFields fields = {{"api", "Test.Host"}, {"version", "1"}, {"method", method}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return fields;
  }

  static Json::Value echo(HttpClient& client, const HttpFields& extra = {}) {
    return json_of(client.get(HttpClient::query(kEntry, call("echo", extra))));
  }

  static HostProcess* host_;
};

HostProcess* HostTest::host_ = nullptr;

TEST_F(HostTest, RoutesByApiMethodAndVersion) {
  struct Case {
    const char* note;
    HttpFields fields;
    int code;  // 0: success
  } kCases[] = {
      {"listed", {{"api", "Test.Host"}, {"version", "1"}, {"method", "echo"}}, 0},
      {"unknown api", {{"api", "Test.Nope"}, {"version", "1"}, {"method", "echo"}}, 102},
      {"unknown method", {{"api", "Test.Host"}, {"version", "1"}, {"method", "nope"}}, 103},
      {"unknown version", {{"api", "Test.Host"}, {"version", "2"}, {"method", "echo"}}, 104},
      {"no version", {{"api", "Test.Host"}, {"method", "echo"}}, 101},
      {"version not a number", {{"api", "Test.Host"}, {"version", "one"}, {"method", "echo"}}, 101},
      {"no api", {{"version", "1"}, {"method", "echo"}}, 101},
  };
  HttpClient client(base());
  sign_in(client);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    HttpResponse response = client.get(HttpClient::query(kEntry, c.fields));
    ASSERT_EQ(response.status, 200) << response.error;
    EXPECT_EQ(response.header("content-type"), "application/json");
    Json::Value reply = json_of(response);
    EXPECT_EQ(reply["success"].asBool(), c.code == 0);
    if (c.code != 0) {
      EXPECT_EQ(reply["error"]["code"].asInt(), c.code);
      EXPECT_FALSE(reply["error"].isMember("data"));
    }
  }
}

TEST_F(HostTest, ValuesAreJsonOrTextByEveryTransport) {
  HttpFields values = {
      {"num", "123"},       {"flag", "true"}, {"list", R"(["obx"])"}, {"quoted", R"("text")"},
      {"plain", "a b&c=d"}, {"zero", "0123"}, {"empty", ""}};
  Json::Value expected;
  Json::Reader().parse(R"({"num":123,"flag":true,"list":["obx"],"quoted":"text","plain":"a b&c=d",)"
                       R"("zero":"0123","empty":""})",
                       expected);
  HttpClient client(base());
  sign_in(client);
  std::vector<std::pair<const char*, HttpResponse>> replies;
  replies.emplace_back("query string", client.get(HttpClient::query(kEntry, call("echo", values))));
  replies.emplace_back("form body", client.post_form(kEntry, call("echo", values)));
  replies.emplace_back("multipart body", client.post_multipart(kEntry, call("echo", values), {}));
  // Routing fields may come in the query string while the parameters travel in the body.
  replies.emplace_back("query and body",
                       client.post_form(HttpClient::query(kEntry, call("echo")), values));
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.first);
    Json::Value data = json_of(reply.second)["data"];
    // The routing fields are the host's; the handler sees only its parameters.
    EXPECT_EQ(data["params"], expected);
  }
}

TEST_F(HostTest, EnvelopeOfEveryKindOfAnswer) {
  HttpClient client(base());
  sign_in(client);
  Json::Value success = echo(client);
  EXPECT_TRUE(success["success"].asBool());
  EXPECT_TRUE(success["data"].isObject());
  EXPECT_FALSE(success.isMember("error"));

  Json::Value with_data = echo(client, {{"answer_code", "4703"}, {"answer_data", R"({"k":1})"}});
  EXPECT_FALSE(with_data["success"].asBool());
  EXPECT_EQ(with_data["error"]["code"].asInt(), 4703);
  EXPECT_EQ(with_data["error"]["data"]["k"].asInt(), 1);
  EXPECT_FALSE(with_data.isMember("data"));

  Json::Value null_data = echo(client, {{"answer_code", "4700"}});
  EXPECT_EQ(null_data["error"]["code"].asInt(), 4700);
  EXPECT_FALSE(null_data["error"].isMember("data"));

  Json::Value silent = echo(client, {{"answer", "none"}});
  EXPECT_FALSE(silent["success"].asBool());
  EXPECT_EQ(silent["error"]["code"].asInt(), 100);

  Json::Value threw = json_of(client.get(HttpClient::query(kEntry, call("throw"))));
  EXPECT_FALSE(threw["success"].asBool());
  EXPECT_EQ(threw["error"]["code"].asInt(), 100);
  // The host lives on after a handler threw.
  EXPECT_TRUE(echo(client)["success"].asBool());
}

TEST_F(HostTest, LanguageFromParameterSessionBrowserOrAppliance) {
  std::string appliance = KivoConf().Info("language", "enu");
  struct Case {
    const char* accept;   // null: no header
    const char* ui_lang;  // null: not sent
    std::string expected;
  } kCases[] = {
      {nullptr, nullptr, appliance}, {"de-DE,de;q=0.9", nullptr, "ger"},
      {"fr", nullptr, "fre"},        {"es", nullptr, appliance},
      {"de", "fre", "fre"},
      {"de", "../../etc", "ger"},  // not one path component: ignored
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.accept ? c.accept : "-") + " " + (c.ui_lang ? c.ui_lang : "-"));
    HttpClient client(base());
    sign_in(client);
    if (c.accept) client.add_header(std::string("Accept-Language: ") + c.accept);
    HttpFields extra;
    if (c.ui_lang) extra.emplace_back("ui_lang", c.ui_lang);
    EXPECT_EQ(echo(client, extra)["data"]["lang"].asString(), c.expected);
  }

  // A language once sent stays with the session, above the browser's.
  HttpClient client(base());
  sign_in(client);
  client.add_header("Accept-Language: en");
  EXPECT_EQ(echo(client, {{"ui_lang", "ger"}})["data"]["lang"].asString(), "ger");
  EXPECT_EQ(echo(client)["data"]["lang"].asString(), "ger");
  EXPECT_EQ(echo(client, {{"ui_lang", "fre"}})["data"]["lang"].asString(), "fre");
  HttpClient fresh(base());
  sign_in(fresh);
  fresh.add_header("Accept-Language: en");
  EXPECT_EQ(echo(fresh)["data"]["lang"].asString(), "enu");
}

class HostUploadTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    dir_ = upload_dir();
    ASSERT_FALSE(dir_.empty());
    write_file("/tmp/attachment.txt", "attached bytes\n");
  }
  std::string dir_;
};

TEST_F(HostUploadTest, StoredPrivatelyAndRemovedAfterTheRequest) {
  struct stat status;
  ASSERT_EQ(stat(dir_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  HttpClient client(base());

  sign_in(client);
  HttpResponse response =
      client.post_multipart(kEntry, call("echo", {{"attach_file_tmp", "/etc/passwd"}}),
                            {{"attach_file", "/tmp/attachment.txt", "report 1.txt"}});
  Json::Value data = json_of(response)["data"];
  EXPECT_EQ(data["params"]["attach_file"].asString(), "report 1.txt");
  std::string stored = data["params"]["attach_file_tmp"].asString();
  // The stored path is the host's, never one the client named.
  EXPECT_EQ(stored.rfind(dir_ + "/", 0), 0u) << stored;
  EXPECT_EQ(data["files"]["attach_file_tmp"]["mode"].asUInt(), 0600u);
  EXPECT_EQ(data["files"]["attach_file_tmp"]["content"].asString(), "attached bytes\n");
  EXPECT_FALSE(exists(stored));
  EXPECT_TRUE(dir_entries(dir_).empty());

  HttpResponse again = client.post_multipart(
      kEntry, call("echo"), {{"attach_file", "/tmp/attachment.txt", "report 1.txt"}});
  EXPECT_NE(json_of(again)["data"]["params"]["attach_file_tmp"].asString(), stored);

  // Nor can a file part's name carry the suffix, with its file name as the "stored" path.
  HttpResponse named = client.post_multipart(
      kEntry, call("echo"), {{"attach_file_tmp", "/tmp/attachment.txt", "/etc/passwd"}});
  Json::Value named_params = json_of(named)["data"]["params"];
  EXPECT_FALSE(named_params.isMember("attach_file_tmp")) << named.body;
  EXPECT_TRUE(dir_entries(dir_).empty());
}

TEST_F(HostUploadTest, FieldOfTheSameNameWinsAndMovedFilesStay) {
  HttpClient client(base());
  sign_in(client);
  HttpResponse response = client.post_multipart(
      kEntry, call("echo", {{"attach_file", "named by field"}, {"keep_suffix", ".supp_temp"}}),
      {{"attach_file", "/tmp/attachment.txt", "browser.txt"}});
  Json::Value params = json_of(response)["data"]["params"];
  EXPECT_EQ(params["attach_file"].asString(), "named by field");
  std::string stored = params["attach_file_tmp"].asString();
  ASSERT_FALSE(stored.empty());
  // The handler moved the upload away; the host removes only what is still at its path.
  EXPECT_FALSE(exists(stored));
  EXPECT_EQ(read_file(stored + ".supp_temp"), "attached bytes\n");
  unlink((stored + ".supp_temp").c_str());
}

TEST_F(HostUploadTest, RequestsBeyondTheLimitsAreRefused) {
  HttpFields many;
  for (int i = 0; i < 70; ++i) many.emplace_back("f" + std::to_string(i), "1");
  struct Case {
    const char* note;
    HttpFields fields;
    bool multipart;
  } kCases[] = {
      {"too many parts", call("echo", many), true},
      {"too many form fields", call("echo", many), false},
      {"value too long", call("echo", {{"text", std::string(300 * 1024, 'x')}}), true},
      {"form value too long", call("echo", {{"text", std::string(300 * 1024, 'x')}}), false},
  };
  HttpClient client(base());
  sign_in(client);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    HttpResponse response =
        c.multipart ? client.post_multipart(kEntry, c.fields,
                                            {{"attach_file", "/tmp/attachment.txt", "a.txt"}})
                    : client.post_form(kEntry, c.fields);
    EXPECT_EQ(json_of(response)["error"]["code"].asInt(), 101) << response.body;
    EXPECT_TRUE(dir_entries(dir_).empty());
  }
  // At the limit a value arrives whole, however many pieces the body came in.
  std::string longest(256 * 1024, 'y');
  HttpFields fields = call("echo", {{"text", longest}});
  for (bool multipart : {true, false}) {
    SCOPED_TRACE(multipart ? "multipart at the limit" : "form at the limit");
    HttpResponse response =
        multipart ? client.post_multipart(kEntry, fields, {}) : client.post_form(kEntry, fields);
    EXPECT_EQ(json_of(response)["data"]["params"]["text"].asString(), longest);
  }
}

TEST_F(HostTest, DownloadStreamsTheFileWhole) {
  std::mt19937 random(7);
  std::string big(5 * 1024 * 1024 + 123, '\0');
  for (char& c : big) c = static_cast<char>(random());
  write_file("/tmp/big.bin", big);
  write_file("/tmp/empty.bin", "");
  struct Case {
    const char* path;
  } kCases[] = {{"/tmp/big.bin"}, {"/tmp/empty.bin"}};
  HttpClient client(base());
  sign_in(client);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    HttpResponse response =
        client.get(HttpClient::query(kEntry, call("download", {{"path", c.path}})), "/tmp/got");
    ASSERT_EQ(response.status, 200) << response.error;
    EXPECT_EQ(response.header("transfer-encoding"), "chunked");
    EXPECT_EQ(response.header("content-type"), "application/octet-stream");
    EXPECT_EQ(response.header("content-disposition"), "attachment; filename=test.bin");
    EXPECT_TRUE(read_file("/tmp/got") == read_file(c.path));
  }
  // The handler set an error instead of streaming: the JSON reply goes out as usual.
  Json::Value failed =
      json_of(client.get(HttpClient::query(kEntry, call("download", {{"path", "/tmp/none.bin"}}))));
  EXPECT_EQ(failed["error"]["code"].asInt(), 4700);
}

TEST_F(HostTest, StaticFilesOfThePageOnly) {
  struct Case {
    const char* path;
    long status;
    const char* body;  // null: not checked
  } kCases[] = {
      {"/", 200, "<h1>support</h1>\n"},
      {"/sub/page.txt", 200, "in sub\n"},
      {"/sub/", 403, nullptr},                     // no directory listing
      {"/run.cgi", 200, "#!/bin/sh\necho ran\n"},  // sent, never run
      {"/missing.html", 404, nullptr},
  };
  HttpClient client(base());
  sign_in(client);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    HttpResponse response = client.get(c.path);
    EXPECT_EQ(response.status, c.status) << response.error;
    if (c.body) {
      EXPECT_EQ(response.body, c.body);
    }
  }
  // ".." cannot climb out of the page folder, however it is spelt.
  write_file("/tmp/secret.txt", "secret\n");
  for (const char* path :
       {"/%2e%2e/secret.txt", "/sub/%2e%2e/%2e%2e/secret.txt", "/..%2fsecret.txt"}) {
    SCOPED_TRACE(path);
    HttpResponse response = client.get(path);
    EXPECT_EQ(response.body.find("secret"), std::string::npos);
  }
}

TEST_F(HostTest, NoOtherSiteMayReadTheAnswers) {
  HttpClient client(base());
  sign_in(client);
  client.add_header("Origin: http://elsewhere.example");
  client.add_header("Access-Control-Request-Method: POST");
  HttpResponse preflight = client.request("OPTIONS", kEntry);
  EXPECT_FALSE(preflight.has_header("access-control-allow-origin"));
  HttpResponse answer = client.get(HttpClient::query(kEntry, call("echo")));
  EXPECT_EQ(answer.status, 200);
  EXPECT_FALSE(answer.has_header("access-control-allow-origin"));
  EXPECT_FALSE(client.get("/").has_header("access-control-allow-origin"));
}

TEST_F(HostTest, NotificationsOfOneUser) {
  write_file("/var/log/notifications",
             "admin\tsupport_center:sent\tfirst\n"
             "bob\tsupport_center:sent\tfor bob\n"
             "admin\tsupport_center:failed\tsecond\n");
  HttpClient client(base());
  sign_in(client);
  Json::Value list = json_of(client.get("/webapi/notifications"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["title"].asString(), "support_center:sent");
  EXPECT_EQ(list[1]["text"].asString(), "second");
  // The signed-in account's own, whoever the query names.
  EXPECT_EQ(json_of(client.get("/webapi/notifications?user=bob")), list);
  HttpClient stranger(base());
  EXPECT_EQ(json_of(stranger.get("/webapi/notifications"))["error"]["code"].asInt(), 119);
}

TEST_F(HostTest, TextTablesByLanguage) {
  std::string dir = "/usr/kivo/kivoman/webman/texts/tst";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  write_file(dir + "/strings", "[support_center]\ntitle=\"Support\"\n");
  HttpClient client(base());
  sign_in(client);
  HttpResponse table = client.get("/webapi/texts?lang=tst");
  EXPECT_EQ(table.status, 200);
  EXPECT_EQ(json_of(table)["support_center"]["title"].asString(), "Support");
  struct Case {
    const char* lang;
    long status;
  } kCases[] = {{"..", 400}, {"tst%2F..", 400}, {"", 400}, {"none", 404}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(client.get(std::string("/webapi/texts?lang=") + c.lang).status, c.status);
  }
  // Without a query: the languages that have a table, each named by its own table.
  Json::Value languages = json_of(client.get("/webapi/texts"));
  std::vector<std::string> listed;
  for (const Json::Value& language : languages) {
    listed.push_back(language["code"].asString() + "=" + language["name"].asString());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"enu=English", "ger=Deutsch", "tst=tst"}));
}

TEST_F(HostTest, LeavesChildSignalsToTheirDefaults) {
  HttpClient client(base());
  sign_in(client);
  Json::Value data = echo(client)["data"];
  // Platform program runs wait for their own children, so SIGCHLD must stay default.
  EXPECT_TRUE(data["sigchld_default"].asBool());
  EXPECT_TRUE(data["sigpipe_ignored"].asBool());
}

TEST(HostProcessTest, StopsCleanlyOnSigterm) {
  mkdir(kWebDir, 0755);
  HostProcess host;
  ASSERT_EQ(host.Start("/tmp/host-stop.port"), 0) << read_file("/tmp/host.err");
  EXPECT_NE(read_file("/tmp/host.out").find(":" + std::to_string(host.port()) + "/"),
            std::string::npos);
  HttpClient client("http://127.0.0.1:" + std::to_string(host.port()));
  sign_in(client);
  HttpFields fields = {{"api", "Test.Host"}, {"version", "1"}, {"method", "echo"}};
  EXPECT_TRUE(json_of(client.get(HttpClient::query(kEntry, fields)))["success"].asBool());
  EXPECT_EQ(host.Stop(), 0);
  HttpResponse after = client.get(HttpClient::query(kEntry, fields));
  EXPECT_EQ(after.status, 0);
  EXPECT_FALSE(after.error.empty());
}

TEST(HostProcessTest, UploadFolderMustBeItsOwnAndPrivate) {
  mkdir(kWebDir, 0755);
  std::string dir = upload_dir();
  ASSERT_FALSE(dir.empty());
  // Made by someone else first: the host does not store uploads there.
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  {
    HostProcess host;
    EXPECT_NE(host.Start("/tmp/host-foreign.port"), 0);
  }
  EXPECT_NE(read_file("/tmp/host.err").find("cannot make " + dir), std::string::npos);
  ASSERT_EQ(chown(dir.c_str(), geteuid(), getegid()), 0);
  // Its own but open to others: made private again.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  HostProcess host;
  ASSERT_EQ(host.Start("/tmp/host-own.port"), 0) << read_file("/tmp/host.err");
  struct stat status;
  ASSERT_EQ(stat(dir.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

}  // namespace
