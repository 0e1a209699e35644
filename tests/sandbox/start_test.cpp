// Runs on the machine: `appliance start` and the commands' conventions. One start owns its
// state folder, --reset starts from a fresh appliance, and every command's --help is usage on
// standard output.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"
#include "tests/support/vendor_fixture.h"

namespace {

namespace fs = std::filesystem;

// Starts real appliances and runs the commands directly, to check how they treat a state folder
// and their arguments. run() launches a program and keeps its exit status and two outputs apart,
// while RunningAppliance holds a started appliance for the length of a scope, so leaving a block
// ends one start before the next begins. What a start changed is judged by reading the state
// folder from the machine. The last two tests need no appliance: they expect status 0 with usage
// on standard output for --help, and status 2 with usage on standard error for a wrong option.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv (no shell) with standard input from /dev/null; its exit status and both outputs.
Result run(const std::vector<std::string>& argv) {
  // The names are fixed and each run overwrites them, so calls have to follow one another and the
  // text is copied into the result before the next.
  std::string out_file = testing::TempDir() + "start_test.out";
  std::string err_file = testing::TempDir() + "start_test.err";
  Result result;
  pid_t pid = fork();
  if (pid == 0) {
    // Done in the child, so the test's own streams stay as they are. With /dev/null as input, a
    // command that asks a question meets the end of input instead of waiting.
    freopen("/dev/null", "r", stdin);
    freopen(out_file.c_str(), "w", stdout);
    freopen(err_file.c_str(), "w", stderr);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    // execv needs the closing null pointer. It does not search PATH either, so argv[0] has to be a
    // path.
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv failed. _exit keeps the child from going on with the tests, and 127
    // differs from the statuses 0, 1 and 2 expected below.
    _exit(127);
  }
  int status = 0;
  // If the fork failed or a signal ended the program, status keeps its -1.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  result.out = read_whole_file(out_file);
  result.err = read_whole_file(err_file);
  return result;
}

const std::string kAppliance = std::string(SOURCE_DIR) + "/appliance/sandbox/appliance";

// What a second start must leave alone: settings, logs and the vendor's records.
std::map<std::string, std::string> what_a_start_touches(const RunningAppliance& app) {
  // Maps a path to its content, so comparing two snapshots shows a file that was added, removed or
  // changed.
  std::map<std::string, std::string> files;
  for (const char* p : {"/etc/kivo/supportform.conf", "/etc/kivo/platform.conf", "/etc/kivoinfo.conf"}) {
    files[p] = read_whole_file(app.root_path(p));
  }
  files["admin-password"] = read_whole_file(app.state_dir() + "/admin-password");
  for (const auto& entry : fs::recursive_directory_iterator(app.state_dir() + "/run")) {
    if (entry.is_regular_file()) files[entry.path()] = read_whole_file(entry.path());
  }
  for (const auto& entry : fs::recursive_directory_iterator(app.vendor_dir())) {
    // Folders are entered too, so even a new empty one makes the snapshots differ.
    files[entry.path()] = entry.is_regular_file() ? read_whole_file(entry.path()) : "(folder)";
  }
  return files;
}

Json::Value call(HttpClient& client, HttpFields fields) {
  Json::Value reply;
  Json::Reader reader;
  HttpResponse response = client.post_form("/webapi/entry.cgi", fields);
  // A reply that is not JSON is recorded as a failure and returned as it stands; looking up
  // "success" in it then doesn't give true, so callers fail as well.
  EXPECT_TRUE(reader.parse(response.body, reply)) << response.status << " " << response.error;
  return reply;
}

// A support request without attachment, from Form get to the vendor's answer.
bool send_support_request(const RunningAppliance& app) {
  HttpClient browser(app.url().substr(0, app.url().size() - 1));
  EXPECT_TRUE(app.sign_in(browser));
  Json::Value form = call(browser, {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"},
                                    {"method", "get"}});
  EXPECT_EQ(form["success"], true) << form;
  // Sends back the timestamp that get returned, so the two calls can't change places.
  Json::Value sent = call(browser, {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"},
                                    {"method", "upload"},
                                    {"timestamp", std::to_string(form["data"]["timestamp"].asUInt64())},
                                    {"subject", "Second start"}, {"description", "Still there?"},
                                    {"obx_user", "admin"}});
  EXPECT_EQ(sent["success"], true) << sent;
  return sent["success"] == true;
}

TEST(ApplianceStart, SecondStartOnAFolderInUseIsRefusedAndChangesNothing) {
  RunningAppliance first(test_state_dir("start_test_in_use"));
  ASSERT_TRUE(first.ok()) << first.error();
  std::map<std::string, std::string> before = what_a_start_touches(first);

  // Port 0 asks for any free port, so a clash over the port can't be the reason for the refusal.
  Result second = run({kAppliance, "start", first.state_dir(), "--port", "0"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find(first.state_dir() + " is in use by another appliance"), std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "");
  // appliance new would empty it: refused as well.
  EXPECT_EQ(run({kAppliance, "new", first.state_dir()}).status, 1);

  // Compared before the support request, which adds a vendor record of its own. Exactly one record
  // afterwards shows that the first appliance still works and that the refused starts sent
  // nothing.
  EXPECT_EQ(what_a_start_touches(first), before);
  EXPECT_TRUE(send_support_request(first));
  EXPECT_EQ(read_vendor_records(first.vendor_dir()).size(), 1u);
}

// Polls until no process of the appliance in dir is left; what is left after timeout_ms.
std::vector<std::string> left_after(const std::string& dir, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::string> left = appliance_processes(dir);
  // The list is taken again after each pause, so the result is the latest look and not an older
  // one. A timeout of 0 gives a single look.
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = appliance_processes(dir);
  }
  return left;
}

TEST(ApplianceStart, AKilledStartLeavesNothingAndTheNextStartServes) {
  std::string dir = test_state_dir("start_test_killed");
  {
    RunningAppliance first(dir);
    ASSERT_TRUE(first.ok()) << first.error();
    // The listener, the vendor, the scheduler and the host, each with its sandbox, at least.
    EXPECT_GE(appliance_processes(dir).size(), 5u);
    // SIGKILL can't be caught, so the launcher gets no chance to stop the others; they have to end
    // by themselves within the two seconds allowed below.
    ASSERT_EQ(kill(first.launcher(), SIGKILL), 0);
    EXPECT_EQ(left_after(dir, 2000), std::vector<std::string>());
  }
  // Starts on the folder just as the killed start left it, so leftovers that make it look in use
  // would fail here.
  RunningAppliance second(dir, false);
  ASSERT_TRUE(second.ok()) << second.error();
  HttpClient client(second.url().substr(0, second.url().size() - 1));
  EXPECT_TRUE(second.sign_in(client));
}

TEST(ApplianceStart, StateIsKeptBetweenStartsAndResetStartsAfresh) {
  std::string dir = test_state_dir("start_test_reset");
  {
    RunningAppliance app(dir);
    ASSERT_TRUE(app.ok()) << app.error();
    // What a user leaves behind: a notification and a remote support channel that is on.
    std::ofstream(app.root_path("/var/log/notifications"), std::ios::app) << "admin\ttitle\told\n";
    std::ofstream(app.root_path("/etc/kivoinfo.conf"), std::ios::app)
        << "support_channel_expire=\"4102444800\"\n";
    // A file stream does not create missing folders, so this has to come before the write.
    fs::create_directories(app.root_path("/var/lib/kivorelayd"));
    std::ofstream(app.root_path("/var/lib/kivorelayd/support")) << "on\n";
  }
  struct Case {
    // The order matters: the plain start has to find the old state, and the start with reset then
    // removes it. The other way round, nothing would be left to keep.
    bool reset;
    bool old_state_kept;
  } kCases[] = {{false, true}, {true, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reset ? "start --reset" : "start");
    RunningAppliance app(dir, false, c.reset);
    ASSERT_TRUE(app.ok()) << app.error();
    std::string notifications = read_whole_file(app.root_path("/var/log/notifications"));
    std::string info = read_whole_file(app.root_path("/etc/kivoinfo.conf"));
    // Comparing the search result with the expected flag lets one line demand the text after a
    // plain start and its absence after a reset.
    EXPECT_EQ(notifications.find("\told\n") != std::string::npos, c.old_state_kept) << notifications;
    EXPECT_EQ(info.find("support_channel_expire=\"4102444800\"") != std::string::npos, c.old_state_kept)
        << info;
    EXPECT_EQ(read_whole_file(app.root_path("/var/lib/kivorelayd/support")) == "on\n", c.old_state_kept);
  }
}

TEST(Commands, HelpIsUsageOnStandardOutput) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> options;  // each named in the usage
  } kCases[] = {
      {{std::string(SOURCE_DIR) + "/run", "--help"}, {"--port", "--dir", "--reset", "--help"}},
      {{std::string(SOURCE_DIR) + "/test", "--help"}, {"-R", "--help"}},
      {{std::string(SOURCE_DIR) + "/setup", "--help"}, {"--run", "--help"}},
      {{kAppliance, "--help"}, {"new", "exec", "--tmpfs", "--env", "test", "start", "--port", "--reset"}},
      {{kAppliance, "start", "--help"}, {"--port", "--reset"}},
      {{HOST_BIN, "--help"}, {"--module", "--web", "--port", "--port-file", "--help"}},
      {{VENDOR_BIN, "--help"}, {"--data", "--cert", "--key", "--port", "--port-file", "--help"}},
      {{SCHEDD_BIN, "--help"}, {"--help"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
    Result r = run(c.argv);
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 looks only at the very start, so the usage has to be the first thing
    // printed.
    EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    for (const std::string& option : c.options) {
      // The blanks on both sides keep "--port-file" from counting as "--port".
      EXPECT_NE(r.out.find(" " + option + " "), std::string::npos) << option << "\n" << r.out;
    }
  }
}

// A wrong value is named and refused at once: nothing is installed, built or started.
TEST(Commands, WrongOptionValuesAreRefusedNamingTheOption) {
  struct Case {
    // 65536 is one above the highest port and -1 lies below the range. "1x" begins with a digit,
    // so a parser that stops at the first odd character would take it for 1.
    std::vector<std::string> argv;
    std::string named;
  } kCases[] = {
      {{std::string(SOURCE_DIR) + "/run", "--port", "abc"}, "--port"},
      {{std::string(SOURCE_DIR) + "/run", "--port", "65536"}, "--port"},
      {{std::string(SOURCE_DIR) + "/run", "--dir"}, "--dir"},
      {{std::string(SOURCE_DIR) + "/run", "--bogus"}, "--bogus"},
      {{std::string(SOURCE_DIR) + "/setup", "--bogus"}, "--bogus"},
      {{kAppliance, "start", "--port", "-1"}, "--port"},
      {{HOST_BIN, "--module", "m", "--web", "w", "--port", "abc"}, "--port"},
      {{VENDOR_BIN, "--data", "d", "--cert", "c", "--key", "k", "--port", "1x"}, "--port"},
      {{SCHEDD_BIN, "--now"}, "--now"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
    Result r = run(c.argv);
    // Status 2 marks a wrong command line, apart from the 1 that a start on a folder in use gives.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
  }
}

}  // namespace
