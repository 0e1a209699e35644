// The host over HTTP: a real kivo-webapi-host inside this test's appliance, with the test
// module of three handlers (echo, throw, download).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/klibc.h"
#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"

// Drives the host from outside, as a browser or a hand-written client would, and judges it by its
// answers, the files it leaves and its exit status. HostProcess spawns a host and learns its port
// from a file; the fixtures keep one host per test suite, while the HostProcessTest cases start
// their own, most with a changed configuration or folder. Well-formed calls go through HttpClient,
// and cut, chunked or trickled bodies go over plain sockets with a borrowed session header. The
// hosts share fixed paths in /tmp, the configuration file and one upload folder, so the tests need
// to run one after another and leave that folder empty.
extern char** environ;

namespace {

constexpr char kWebDir[] = "/tmp/host-web";
constexpr char kEntry[] = "/webapi/entry.cgi";

// Replaces the whole content; the stream closes on return, so a host or request started next sees
// the bytes complete.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
// HostProcess::Start relies on this while the port file does not exist yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// A folder that cannot be opened gives the same empty list as an empty one. The order is whatever
// readdir yields, so callers look at the count or at single names.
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

// The folder comes from the appliance's own configuration, the same key for each test. The buffer
// starts zeroed, so when nothing is written into it the result is an empty string, which the
// upload fixture refuses.
std::string upload_dir() {
  char buf[4096] = {};
  KLIBCFileGetKeyValue("/etc/kivo/supportform.conf", "upload_dir", buf, sizeof(buf), 0);
  return buf;
}

// The parser's verdict is dropped: a body that is not JSON has to show in the caller's checks of
// the members it expects.
Json::Value json_of(const HttpResponse& response) {
  Json::Value value;
  Json::Reader().parse(response.body, value);
  return value;
}

// Every call but sign-in needs a session: the client signs in as the appliance's admin.
void sign_in(HttpClient& client) {
  // A failed sign-in is recorded but does not stop the test, so later failures in the same test
  // may only follow from this one.
  HttpResponse reply = client.sign_in("admin", own_admin_password());
  EXPECT_TRUE(json_of(reply)["success"].asBool())
      << "status " << reply.status << " " << reply.error << " " << reply.body.substr(0, 300)
      << "\nhost's errors: " << read_file("/tmp/host.err");
}

// Whether answer holds a whole reply of a Content-Length.
bool answer_is_whole(const std::string& answer) {
  // Offsets count from the start of the answer. For "HTTP/1.1 200 OK", "Content-Length: 2", a
  // blank line and "{}", length is 17 and end is 34, so the answer is whole at 34 + 4 + 2 = 40
  // bytes.
  size_t end = answer.find("\r\n\r\n");
  size_t length = answer.find("Content-Length: ");
  // The length > end test keeps a "Content-Length: " inside the body from being taken for the
  // header. An answer without that header, such as a chunked one, never counts as whole.
  if (end == std::string::npos || length == std::string::npos || length > end) return false;
  return answer.size() >= end + 4 + std::stoul(answer.substr(length + 16));
}

// Sends request as it stands on a connection of its own, ends the sending side (unless
// keep_sending: the host may expect more) and returns everything the host answered within
// 15 s: for bodies no client library would send.
std::string raw_exchange(int port, const std::string& request, bool keep_sending = false) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a connection the host
      // has closed into an error instead of a SIGPIPE that would kill the test.
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      // A failed send ends the sending but not the exchange: a host that refuses early may have
      // answered before it took the whole body, and that answer is still read below.
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // Ending the sending side tells the host that no more bytes will come, so a body shorter than
    // its Content-Length is seen as cut instead of being waited for.
    if (!keep_sending) shutdown(fd, SHUT_WR);
    // The limit applies to each recv, so the 15 seconds start again after every piece that
    // arrives.
    timeval limit = {15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char buf[4096];
    ssize_t n;
    // Ends when the host closes, on an error or when the limit passes. With the sending side left
    // open the host may hold the connection, so there a whole answer ends the loop too.
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
      answer.append(buf, static_cast<size_t>(n));
      if (keep_sending && answer_is_whole(answer)) break;
    }
  }
  close(fd);
  return answer;
}

// The Cookie header line of a session signed in as admin at the host of port.
std::string session_header(int port) {
  HttpClient client("http://127.0.0.1:" + std::to_string(port));
  HttpResponse signed_in = client.sign_in("admin", own_admin_password());
  EXPECT_EQ(signed_in.status, 200) << signed_in.error << "\nhost's errors: "
                                   << read_file("/tmp/host.err");
  // Only the name=value pair before the first ";" goes back to the host; "id=abc; Path=/" would
  // give "id=abc". The token header goes along with it, and both lines end in CRLF so that further
  // headers can be appended.
  std::string cookie = signed_in.header("set-cookie");
  return "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\nX-Kivo-Token: " +
         token_of(signed_in) + "\r\n";
}

// A POST of body to the entry with the given headers (each ending in CRLF).
std::string raw_post(const std::string& headers, const std::string& body) {
  // No length is added here: the caller states Content-Length or Transfer-Encoding itself, which
  // lets a test claim more than it sends. The lone CRLF ends the header block.
  return "POST /webapi/entry.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
}

// A multipart body of the test's boundary: routing fields of echo, then a file part of data.
std::string echo_with_file(const std::string& data) {
  std::string body;
  for (const char* field : {"api\r\n\r\nTest.Host", "version\r\n\r\n1", "method\r\n\r\necho"}) {
    std::string text = field;
    // Each entry packs a field's name, the blank line and its value. For "api\r\n\r\nTest.Host"
    // split is 3: "api" goes inside the quotes, and the rest ends the header line, adds the blank
    // line and gives the value.
    size_t split = text.find("\r\n");
    body += "--b0undary\r\nContent-Disposition: form-data; name=\"" + text.substr(0, split) + "\"" +
            text.substr(split) + "\r\n";
  }
  // The file part comes last, so data is followed by the closing delimiter alone. Its last four
  // bytes are "--\r\n", which the test of malformed bodies cuts off.
  return body +
         "--b0undary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n" +
         data + "\r\n--b0undary--\r\n";
}

// body in the chunked framing, in chunks of piece bytes.
std::string chunked_body(const std::string& body, size_t piece) {
  // Each chunk is its size in hexadecimal, CRLF, the bytes and CRLF: 7000 bytes are announced as
  // "1b58". The closing "0\r\n\r\n" is 5 bytes long. piece must not be 0, or the loop would not
  // advance.
  std::string framed;
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string chunk = body.substr(at, piece);
    char size[32];
    snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
    framed += size + chunk + "\r\n";
  }
  return framed + "0\r\n\r\n";
}

// The boundary must stay the one echo_with_file writes, or its bodies no longer parse.
constexpr char kMultipartType[] = "Content-Type: multipart/form-data; boundary=b0undary\r\n";

// The body of a raw answer and its status line's code.
int raw_status(const std::string& answer) {
  // "HTTP/1.1 " is 9 characters, so the code is the three after it: "HTTP/1.1 413 ..." gives 413.
  // An empty answer, or one that starts otherwise, gives 0.
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}
// Parses what follows the first blank line as it stands, without undoing chunked framing. An
// answer with no blank line gives a null value.
Json::Value raw_json(const std::string& answer) {
  size_t start = answer.find("\r\n\r\n");
  Json::Value value;
  if (start != std::string::npos) Json::Reader().parse(answer.substr(start + 4), value);
  return value;
}

// A host process of this test, stopped with SIGTERM.
class HostProcess {
 public:
  // Ends the host also when an assertion leaves a test early, and when Start gave up waiting while
  // the process was still running.
  ~HostProcess() { Stop(); }

  // Starts the host and waits until it wrote its port file. 0, or -1.
  int Start(const std::string& port_file) {
    // A port file left by an earlier host would otherwise be read at once as this one's, and the
    // test would talk to a dead port.
    unlink(port_file.c_str());
    // Port 0 lets the system pick a free port, so hosts can run side by side; the number chosen
    // comes back through the port file.
    std::vector<std::string> args = {HOST_BINARY, "--module", TEST_MODULE,   "--web",  kWebDir,
                                     "--port",    "0",        "--port-file", port_file};
    // The pointers lead into the strings of args, so args must stay unchanged until posix_spawn
    // returns. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams are opened for appending, so the output of all hosts gathers in the same two
    // files. A search in them can also meet what an earlier host wrote.
    posix_spawn_file_actions_addopen(&actions, 1, "/tmp/host.out", O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/tmp/host.err", O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    int spawned = posix_spawn(&pid_, HOST_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    // Waits up to 200 times 50 ms, about 10 seconds.
    for (int i = 0; i < 200; ++i) {
      int status;
      // A host that refuses its configuration exits before it writes a port. It has been reaped
      // here, so pid_ is cleared to keep Stop from signalling a process number that may by then
      // belong to another process.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return -1;
      }
      std::string text = read_file(port_file);
      // The newline is written last, so it shows that the number is complete; a read that caught
      // only "41" of "41234\n" is tried again.
      if (!text.empty() && text.back() == '\n') {
        port_ = std::stoi(text);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The process is still running and pid_ stays set, so the destructor ends it.
    return -1;
  }

  // The host's exit status after SIGTERM; -1 when it did not exit normally.
  int Stop() {
    // Nothing to stop: Start was not called or saw the host exit, or an earlier Stop took it. This
    // makes the destructor harmless after an explicit Stop.
    if (pid_ < 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    // Blocks until the host has exited, with no time limit, so a host that ignored SIGTERM would
    // hang the test here.
    pid_t waited = waitpid(pid_, &status, 0);
    pid_ = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The test framework runs the suite set-up once for HostTest and once for HostUploadTest, so each
// suite gets a host process of its own through the same static pointer. The tests within a suite
// share that process, and each signs in anew.
class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The result is ignored because the folder may already be there from another suite or test.
    mkdir(kWebDir, 0755);
    mkdir((std::string(kWebDir) + "/sub").c_str(), 0755);
    write_file(std::string(kWebDir) + "/index.html", "<h1>support</h1>\n");
    write_file(std::string(kWebDir) + "/sub/page.txt", "in sub\n");
    write_file(std::string(kWebDir) + "/run.cgi", "#!/bin/sh\necho ran\n");
    // Made executable so that the static file test means something: the host could run the script,
    // yet has to send its text.
    chmod((std::string(kWebDir) + "/run.cgi").c_str(), 0755);
    host_ = new HostProcess;
    if (host_->Start("/tmp/host.port") != 0) {
      // With the pointer null, SetUp fails each test of the suite and shows the host's errors, and
      // no test body runs.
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
  // Each failing row spoils one routing field and leaves the others right, so its code can be put
  // down to that field: 101 for a missing or unreadable one, 102 for the api, 103 for the method
  // and 104 for the version.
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
    // Routing errors still come with HTTP status 200; the failure is told only in the JSON
    // envelope.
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
  // Each value tries one reading: "0123" is no JSON number because of its leading zero and stays
  // text, a quoted JSON string loses its quotes, and "a b&c=d" holds characters that each
  // transport has to carry through.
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

  // The handler answers with the code and data the request asks for, which lets one handler
  // produce the different envelopes.
  Json::Value with_data = echo(client, {{"answer_code", "4703"}, {"answer_data", R"({"k":1})"}});
  EXPECT_FALSE(with_data["success"].asBool());
  EXPECT_EQ(with_data["error"]["code"].asInt(), 4703);
  EXPECT_EQ(with_data["error"]["data"]["k"].asInt(), 1);
  EXPECT_FALSE(with_data.isMember("data"));

  Json::Value null_data = echo(client, {{"answer_code", "4700"}});
  EXPECT_EQ(null_data["error"]["code"].asInt(), 4700);
  EXPECT_FALSE(null_data["error"].isMember("data"));

  // A handler that returns without setting any answer must still give the client a reply, with the
  // same code 100 as one that threw.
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
  // The rows show the order of choice: the parameter wins over the header ("de" with "fre" gives
  // "fre"), the header over the appliance, and a browser language the host does not match ("es")
  // falls back to the appliance's.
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
    // Each case needs a session of its own, because a language once sent stays with the session
    // and would reach into the next case.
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
  // The same account in a new session gets the browser's language again, so the remembered one
  // belongs to the session and not to the account.
  HttpClient fresh(base());
  sign_in(fresh);
  fresh.add_header("Accept-Language: en");
  EXPECT_EQ(echo(fresh)["data"]["lang"].asString(), "enu");
}

// The tests here count the entries of the upload folder, so each must leave it empty, or those
// after it fail.
class HostUploadTest : public HostTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that call, so the lines below still run;
    // they do not touch host_. The test body is skipped all the same.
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
  // The extra field tries to pass /etc/passwd off as the stored path of the upload.
  HttpResponse response =
      client.post_multipart(kEntry, call("echo", {{"attach_file_tmp", "/etc/passwd"}}),
                            {{"attach_file", "/tmp/attachment.txt", "report 1.txt"}});
  Json::Value data = json_of(response)["data"];
  EXPECT_EQ(data["params"]["attach_file"].asString(), "report 1.txt");
  std::string stored = data["params"]["attach_file_tmp"].asString();
  // The stored path is the host's, never one the client named, and carries the host's pid.
  EXPECT_TRUE(std::regex_match(
      stored, std::regex(dir_ + "/upload-" + std::to_string(host_->pid()) + "-[0-9a-f]{32}")))
      << stored;
  // Mode and content were recorded by the handler while the request ran. Together with the check
  // that the file is gone, they show that it lives for the request and no longer.
  EXPECT_EQ(data["files"]["attach_file_tmp"]["mode"].asUInt(), 0600u);
  EXPECT_EQ(data["files"]["attach_file_tmp"]["content"].asString(), "attached bytes\n");
  EXPECT_FALSE(exists(stored));
  EXPECT_TRUE(dir_entries(dir_).empty());

  HttpResponse again = client.post_multipart(
      kEntry, call("echo"), {{"attach_file", "/tmp/attachment.txt", "report 1.txt"}});
  // The same file under the same name is stored at another path the second time.
  EXPECT_NE(json_of(again)["data"]["params"]["attach_file_tmp"].asString(), stored);

  // Nor can a file part's name carry the suffix, with its file name as the "stored" path.
  HttpResponse named = client.post_multipart(
      kEntry, call("echo"), {{"attach_file_tmp", "/tmp/attachment.txt", "/etc/passwd"}});
  Json::Value named_params = json_of(named)["data"]["params"];
  EXPECT_FALSE(named_params.isMember("attach_file_tmp")) << named.body;
  EXPECT_TRUE(dir_entries(dir_).empty());
}

// Each file part may take space for the rest of the body while it is written; once stored it
// has its exact size and holds no more than that.
TEST_F(HostUploadTest, StoredFilesHaveTheirExactSize) {
  write_file("/tmp/small.bin", "0123456789");
  write_file("/tmp/large.bin", std::string(3 << 20, 'L'));
  HttpClient client(base());
  sign_in(client);
  // The small file goes first, with 3 MiB of body still to come behind it, so space reserved for
  // the rest and not given back would show in its allocated size.
  HttpResponse response = client.post_multipart(
      kEntry, call("echo"),
      {{"small", "/tmp/small.bin", "s.bin"}, {"large", "/tmp/large.bin", "l.bin"}});
  Json::Value files = json_of(response)["data"]["files"];
  struct Case {
    const char* name;
    uint64_t size;
  } kCases[] = {{"small_tmp", 10}, {"large_tmp", 3 << 20}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files[c.name]["size"].asUInt64(), c.size) << response.body.substr(0, 300);
    EXPECT_EQ(files[c.name]["content"].asString().size(), c.size);
    // The 64 KiB leave room for the file system's rounding to whole blocks and stay far below the
    // 3 MiB that a forgotten reservation would add.
    EXPECT_LT(files[c.name]["allocated"].asUInt64(), c.size + 64 * 1024);
  }
  EXPECT_EQ(files["small_tmp"]["content"].asString(), "0123456789");
  EXPECT_TRUE(dir_entries(dir_).empty());
}

TEST_F(HostUploadTest, FieldOfTheSameNameWinsAndMovedFilesStay) {
  HttpClient client(base());
  sign_in(client);
  // keep_suffix asks the handler to rename the stored file by adding that suffix, which takes it
  // from the path the host cleans up.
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
  // The host no longer knows the moved file, so the test removes it to leave the folder empty.
  unlink((stored + ".supp_temp").c_str());
}

TEST_F(HostUploadTest, RequestsBeyondTheLimitsAreRefused) {
  HttpFields many;
  // 70 fields and the three routing fields make 73, past the limit in either kind of body. The 300
  // KiB values of the other rows pass the 256 KiB limit for one value.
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
    // The multipart requests carry a file as well, and a refusal must not leave it behind.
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

TEST_F(HostUploadTest, PartCountLimitCountsEveryKindOfPart) {
  // The routing fields, 60 more fields and the file make 64 parts; one field more is too many.
  HttpFields fields;
  for (int i = 0; i < 61; ++i) fields.emplace_back("f" + std::to_string(i), "1");
  HttpClient client(base());
  sign_in(client);
  HttpFields at_limit(fields.begin(), fields.end() - 1);
  HttpResponse taken = client.post_multipart(kEntry, call("echo", at_limit),
                                             {{"attach_file", "/tmp/attachment.txt", "a.txt"}});
  EXPECT_EQ(json_of(taken)["data"]["files"]["attach_file_tmp"]["content"].asString(),
            "attached bytes\n")
      << taken.body;
  HttpResponse refused = client.post_multipart(kEntry, call("echo", fields),
                                               {{"attach_file", "/tmp/attachment.txt", "a.txt"}});
  EXPECT_EQ(json_of(refused)["error"]["code"].asInt(), 101) << refused.body;
  EXPECT_TRUE(dir_entries(dir_).empty());
}

TEST_F(HostUploadTest, CutOrMalformedBodiesAreRefused) {
  const std::string cookie = session_header(host_->port());
  std::string whole = echo_with_file(std::string(200 * 1024, 'z'));
  std::string form = "api=Test.Host&version=1&method=echo";
  // The first two rows announce more bytes than they send. The row without a closing delimiter
  // announces its true length, so only the missing "--\r\n" is wrong. The last two are complete
  // bodies that the host cannot read as a form.
  struct Case {
    const char* note;
    std::string request;
  } kCases[] = {
      {"multipart cut in the file",
       raw_post(cookie + kMultipartType + std::string("Content-Length: ") +
                    std::to_string(whole.size()) + "\r\n",
                whole.substr(0, whole.size() - 1000))},
      {"form cut short of its length",
       raw_post(cookie + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(form.size() + 10) + "\r\n",
                form)},
      {"multipart without its closing delimiter",
       raw_post(cookie + kMultipartType + std::string("Content-Length: ") +
                    std::to_string(whole.size() - 4) + "\r\n",
                whole.substr(0, whole.size() - 4))},
      {"not multipart at all",
       raw_post(cookie + kMultipartType + std::string("Content-Length: 9\r\n"), "just text")},
      {"a body type the host does not read",
       raw_post(cookie + "Content-Type: application/json\r\nContent-Length: 2\r\n", "{}")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    std::string answer = raw_exchange(host_->port(), c.request);
    EXPECT_EQ(raw_status(answer), 200) << answer;
    EXPECT_EQ(raw_json(answer)["error"]["code"].asInt(), 101) << answer;
    EXPECT_TRUE(dir_entries(dir_).empty());
  }
  // The same body whole, and chunked, is read.
  std::string chunked = raw_post(cookie + kMultipartType + "Transfer-Encoding: chunked\r\n",
                                 chunked_body(whole, 7000));
  for (const std::string& request :
       {raw_post(cookie + kMultipartType + std::string("Content-Length: ") +
                     std::to_string(whole.size()) + "\r\n",
                 whole),
        chunked}) {
    std::string answer = raw_exchange(host_->port(), request);
    // The file part is named "f", so the handler finds it as "f_tmp". Chunks of 7000 bytes do not
    // line up with the parts, and all 204800 bytes must come out regardless.
    EXPECT_EQ(raw_json(answer)["data"]["files"]["f_tmp"]["content"].asString().size(), 200u * 1024)
        << answer.substr(0, 300);
  }
  EXPECT_TRUE(dir_entries(dir_).empty());
  // Without a session a chunked body, whose length nobody announced, is read no further than
  // sign-in's fields could reach: the host answers without waiting for the body's end.
  std::string endless = chunked_body(echo_with_file(std::string(100 * 1024, 'a')), 7000);
  // The 5 bytes removed are the closing "0\r\n\r\n"; every chunk before it stays whole, so the
  // body is well formed as far as it goes.
  endless.resize(endless.size() - 5);  // no last chunk
  // The sending side stays open, so the end of the connection cannot be what makes the host
  // answer.
  std::string answer = raw_exchange(
      host_->port(),
      raw_post(std::string(kMultipartType) + "Transfer-Encoding: chunked\r\n", endless), true);
  EXPECT_EQ(raw_json(answer)["error"]["code"].asInt(), 119) << answer.substr(0, 300);
  EXPECT_TRUE(dir_entries(dir_).empty());
}

// A request body sent a piece at a time on a connection of its own, closed at the end.
class OpenBody {
 public:
  OpenBody(int port, const std::string& head) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The conditions run in order and stop at the first failure, so nothing is sent on a socket
    // that did not open or connect. Callers check ok() before sending more.
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
          Send(head);
  }
  ~OpenBody() {
    // Closing before the announced length has been sent is how the tests cut an upload off.
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  OpenBody(const OpenBody&) = delete;
  OpenBody& operator=(const OpenBody&) = delete;

  bool ok() const { return ok_; }
  // Blocks while the host does not take the data. False means that the connection broke, with part
  // of the data possibly sent.
  bool Send(const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
      ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The headers of an upload of echo claiming a body of length bytes, and its fields and file
// part's head.
std::string upload_head(const std::string& cookie, uint64_t length) {
  // The body is built with an empty file, then cut after the blank line that follows "filename".
  // Searching from there skips the blank lines of the fields before it, so the next byte sent is
  // the first byte of the file.
  std::string body = echo_with_file("");
  return raw_post(cookie + kMultipartType + "Content-Length: " + std::to_string(length) + "\r\n",
                  body.substr(0, body.find("\r\n\r\n", body.find("filename")) + 4));
}

// The disk taken by the files of dir: their allocated blocks, reservations too.
uint64_t allocated_in(const std::string& dir) {
  uint64_t bytes = 0;
  for (const std::string& name : dir_entries(dir)) {
    struct stat status;
    if (stat((dir + "/" + name).c_str(), &status) == 0) {
      // st_blocks counts units of 512 bytes whatever the file system's block size. Unlike st_size
      // it also shows space reserved past the end of the data. A file removed between the listing
      // and stat is passed over.
      bytes += static_cast<uint64_t>(status.st_blocks) * 512;
    }
  }
  return bytes;
}

// Waits until the stored uploads of dir have taken at least bytes; what they took then.
uint64_t wait_for_allocated(const std::string& dir, uint64_t bytes) {
  uint64_t taken = 0;
  // Polls for up to about 10 seconds. When the time runs out the smaller amount is returned, and
  // the caller's check fails on it.
  for (int i = 0; i < 1000 && (taken = allocated_in(dir)) < bytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return taken;
}

constexpr uint64_t kMiB = 1 << 20;

TEST_F(HostUploadTest, DiskIsReservedAsTheDataArrivesNeverTheClaim) {
  const std::string cookie = session_header(host_->port());
  {
    // The claim of 2 GiB is far above any amount the checks below accept, so reserving by the
    // claim would fail them.
    OpenBody claim(host_->port(), upload_head(cookie, 2ULL << 30));
    ASSERT_TRUE(claim.ok());
    // The host reads the body in pieces of 1 MiB: a piece and a little more reach the file.
    ASSERT_TRUE(claim.Send(std::string(kMiB + 4096, 'c')));
    uint64_t taken = wait_for_allocated(dir_, kMiB);
    EXPECT_GE(taken, kMiB);
    // The bound is 66 MiB: the piece written, one reservation step of 64 MiB and 1 MiB of slack.
    EXPECT_LE(taken, kMiB + 64 * kMiB + kMiB) << "a step ahead of the data at most";
    // Together with the first piece this is a little over 81 MiB, more than one step of 64 MiB
    // covers, so the host has to reserve again while the data arrives.
    ASSERT_TRUE(claim.Send(std::string(80 * kMiB, 'c')));
    taken = wait_for_allocated(dir_, 80 * kMiB);
    EXPECT_GE(taken, 80 * kMiB);
    EXPECT_LE(taken, 82 * kMiB + 64 * kMiB);
  }
  // Cut off: the stored part goes.
  for (int i = 0; i < 500 && !dir_entries(dir_).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(dir_entries(dir_).empty());
}

// A host whose upload cap is 100 MiB: uploads in flight together stay within it.
TEST(HostProcessTest, UploadsInFlightShareTheUploadCap) {
  mkdir(kWebDir, 0755);
  write_file("/etc/kivo/webapi-host.conf", "upload_cap=\"" + std::to_string(100 * kMiB) + "\"\n");
  HostProcess host;
  int started = host.Start("/tmp/host-shared-cap.port");
  // Start returns once the host has written its port or failed, so the file can go. It is removed
  // before the assertion so that a failed start does not leave the cap to the hosts of later
  // tests.
  unlink("/etc/kivo/webapi-host.conf");
  ASSERT_EQ(started, 0) << read_file("/tmp/host.err");
  std::string dir = upload_dir();
  const std::string cookie = session_header(host.port());
  std::string second = echo_with_file(std::string(40 * kMiB, 's'));
  auto send_second = [&] {
    return raw_exchange(host.port(), raw_post(cookie + kMultipartType + "Content-Length: " +
                                                  std::to_string(second.size()) + "\r\n",
                                              second));
  };
  {
    // The first holds its first step of 64 MiB while it trickles.
    OpenBody first(host.port(), upload_head(cookie, 90 * kMiB));
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first.Send(std::string(kMiB + 4096, 'f')));
    // The first upload must hold its reservation before the second is sent, or the second might
    // find the cap still free.
    ASSERT_GE(wait_for_allocated(dir, kMiB), kMiB);
    // 64 MiB and the second's 40 MiB would pass the cap.
    std::string refused = send_second();
    EXPECT_EQ(raw_status(refused), 413) << refused.substr(0, 300);
    EXPECT_EQ(raw_json(refused)["error"]["code"].asInt(), 413);
    // The one entry left belongs to the first upload, which is still open.
    EXPECT_EQ(dir_entries(dir).size(), 1u) << "the refused one's file is gone";
  }
  for (int i = 0; i < 500 && !dir_entries(dir).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The same 40 MiB body now passes, which shows that the cut upload gave back its share of the
  // cap.
  std::string served = send_second();
  EXPECT_TRUE(raw_json(served)["success"].asBool()) << served.substr(0, 300);
  EXPECT_TRUE(dir_entries(dir).empty());
}

// A second host whose upload cap is 64 KiB.
TEST(HostProcessTest, BodiesPastTheUploadCapAre413AndLeaveNothing) {
  mkdir(kWebDir, 0755);
  write_file("/etc/kivo/webapi-host.conf", "upload_cap=\"65536\"\n");
  HostProcess host;
  int started = host.Start("/tmp/host-cap.port");
  unlink("/etc/kivo/webapi-host.conf");
  ASSERT_EQ(started, 0) << read_file("/tmp/host.err");
  std::string dir = upload_dir();
  const std::string cookie = session_header(host.port());
  // 60 KiB of data are 61440 bytes, which leaves about 4 KiB below the cap of 65536 for the fields
  // and part headers around them.
  std::string under = echo_with_file(std::string(60 * 1024, 'u'));
  std::string over = echo_with_file(std::string(100 * 1024, 'o'));
  std::string chunked_over = raw_post(cookie + kMultipartType + "Transfer-Encoding: chunked\r\n",
                                      chunked_body(over, 16384));
  auto with_length = [&cookie](const std::string& body) {
    return raw_post(cookie + kMultipartType + std::string("Content-Length: ") +
                        std::to_string(body.size()) + "\r\n",
                    body);
  };
  struct Case {
    const char* note;
    std::string request;
    int status;
  } kCases[] = {
      {"under the cap", with_length(under), 200},
      {"length past the cap", with_length(over), 413},
      // Chunked: the cap is only seen once the host has begun to store the file.
      {"chunked past the cap", chunked_over, 413},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    std::string answer = raw_exchange(host.port(), c.request);
    EXPECT_EQ(raw_status(answer), c.status) << answer.substr(0, 300);
    if (c.status == 413) {
      EXPECT_EQ(raw_json(answer)["error"]["code"].asInt(), 413) << answer.substr(0, 300);
    } else {
      EXPECT_TRUE(raw_json(answer)["success"].asBool()) << answer.substr(0, 300);
    }
    EXPECT_TRUE(dir_entries(dir).empty());
  }
  // The client library's own upload, which waits for the host's word before its body.
  write_file("/tmp/over.bin", std::string(2 << 20, 'o'));
  HttpClient client("http://127.0.0.1:" + std::to_string(host.port()));
  sign_in(client);
  HttpResponse response =
      client.post_multipart(kEntry, {{"api", "Test.Host"}, {"version", "1"}, {"method", "echo"}},
                            {{"f", "/tmp/over.bin", "over.bin"}});
  EXPECT_EQ(response.status, 413) << response.error;
  EXPECT_TRUE(dir_entries(dir).empty());
}

TEST(HostProcessTest, UploadCapMustBeANumber) {
  mkdir(kWebDir, 0755);
  // A unit suffix, a negative number, zero and an empty value must each keep the host from
  // starting; none may fall back to a default.
  for (const char* value : {"4G", "-1", "0", ""}) {
    SCOPED_TRACE(value);
    write_file("/etc/kivo/webapi-host.conf", std::string("upload_cap=\"") + value + "\"\n");
    HostProcess host;
    EXPECT_NE(host.Start("/tmp/host-badcap.port"), 0);
  }
  unlink("/etc/kivo/webapi-host.conf");
  // The message has to name the key and its file, so that whoever runs the host can find the wrong
  // setting.
  EXPECT_NE(read_file("/tmp/host.err").find("upload_cap in /etc/kivo/webapi-host.conf"),
            std::string::npos);
}

TEST_F(HostTest, DownloadStreamsTheFileWhole) {
  // The fixed seed gives the same bytes in every run. The odd 123 bytes past 5 MiB make the last
  // piece a partial one.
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
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary data.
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
    // The status is left open, since refusing the path and not finding it are both fine; what
    // counts is that the file's text does not come back.
    EXPECT_EQ(response.body.find("secret"), std::string::npos);
  }
}

TEST_F(HostTest, NoOtherSiteMayReadTheAnswers) {
  HttpClient client(base());
  sign_in(client);
  client.add_header("Origin: http://elsewhere.example");
  client.add_header("Access-Control-Request-Method: POST");
  HttpResponse preflight = client.request("OPTIONS", kEntry);
  // Without this header a browser keeps the answer from scripts of another origin. It must be
  // missing from the preflight, the calls and the static pages alike.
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
  // Fatal, since the lines below index into the list. The entries keep the order of the file, with
  // bob's line left out.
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
    // "tst%2F.." decodes to "tst/..", which is no single folder name and gets 400 like ".." and
    // the empty value. "none" is a valid name without a table, hence 404.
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
  // The table written above gives no name for its language, so "tst" is listed under its code. The
  // list is compared whole, in order, so another language folder in the appliance changes the
  // result.
  EXPECT_EQ(listed, (std::vector<std::string>{"enu=English", "ger=Deutsch", "tst=tst"}));
}

TEST_F(HostTest, LeavesChildSignalsToTheirDefaults) {
  HttpClient client(base());
  sign_in(client);
  Json::Value data = echo(client)["data"];
  // Platform program runs wait for their own children, so SIGCHLD must stay default.
  EXPECT_TRUE(data["sigchld_default"].asBool());
  // With SIGPIPE ignored, writing to a client that has gone gives an error instead of ending the
  // host.
  EXPECT_TRUE(data["sigpipe_ignored"].asBool());
}

TEST(HostProcessTest, StopsCleanlyOnSigterm) {
  mkdir(kWebDir, 0755);
  HostProcess host;
  ASSERT_EQ(host.Start("/tmp/host-stop.port"), 0) << read_file("/tmp/host.err");
  // The output file collects the lines of many hosts, so the search is for this host's own port.
  EXPECT_NE(read_file("/tmp/host.out").find(":" + std::to_string(host.port()) + "/"),
            std::string::npos);
  HttpClient client("http://127.0.0.1:" + std::to_string(host.port()));
  sign_in(client);
  HttpFields fields = {{"api", "Test.Host"}, {"version", "1"}, {"method", "echo"}};
  EXPECT_TRUE(json_of(client.get(HttpClient::query(kEntry, fields)))["success"].asBool());
  EXPECT_EQ(host.Stop(), 0);
  HttpResponse after = client.get(HttpClient::query(kEntry, fields));
  // Status 0 with an error text means that no HTTP answer came at all: the port is closed once the
  // host has stopped.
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
  // Given back before the next start, and because the other hosts of these tests use the same
  // folder.
  ASSERT_EQ(chown(dir.c_str(), geteuid(), getegid()), 0);
  // Its own but open to others: made private again.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  HostProcess host;
  ASSERT_EQ(host.Start("/tmp/host-own.port"), 0) << read_file("/tmp/host.err");
  struct stat status;
  ASSERT_EQ(stat(dir.c_str(), &status), 0);
  // The mask 07777 takes in the set-user, set-group and sticky bits too, so none of them may be
  // left on the folder.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

}  // namespace
