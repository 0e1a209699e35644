// Runs on the machine: the appliance command itself. Nothing here writes outside the test's
// own state folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/appliance_env.h"
#include "tests/support/test_text.h"

namespace {

// Drives the appliance command from the machine's side and judges it by exit status, standard
// output and the files in its state folder. The ApplianceCommand tests share one appliance, made
// once with new, and run shell lines in it through exec. The ApplianceNew tests make their own,
// and ApplianceStart holds a running one for the length of a block. The folder's root/ is the
// appliance's own / seen from outside, which is how a write inside is told from a write on the
// machine.
struct Result {
  // Stays -1 when there is no exit status to report: the pipe could not be opened, or the command
  // was ended by a signal.
  int status = -1;
  std::string output;
};

std::string quoted(const std::string& word) {
  std::string text = "'";
  // A single quote can't stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'. An empty word becomes '' and still counts as an
  // argument.
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

// Runs the appliance command with args; its exit status and standard output.
Result appliance(const std::vector<std::string>& args) {
  std::string command = APPLIANCE_COMMAND;
  for (const std::string& arg : args) command += " " + quoted(arg);
  Result result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) result.output.append(buf, n);
  // Comes after the read loop has met the end of the output; closing the pipe earlier could end a
  // command that is still writing.
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link whose target is gone still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

class ApplianceCommand : public ::testing::Test {
 protected:
  // Runs once for the suite, so what one test writes in the appliance is still there for the next.
  static void SetUpTestSuite() { ASSERT_EQ(appliance({"new", dir()}).status, 0); }
  static std::string dir() { return test_state_dir("sandbox_command_test"); }
  // Runs a shell line inside the appliance, with extra exec options before "--".
  static Result inside(const std::string& line, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"exec", dir()};
    args.insert(args.end(), options.begin(), options.end());
    // The line travels as one quoted word, so the machine's shell leaves its $ signs alone and the
    // sh inside expands them.
    args.insert(args.end(), {"--", "sh", "-c", line});
    return appliance(args);
  }
};

TEST_F(ApplianceCommand, ExecReturnsTheCommandsStatus) {
  for (int status : {0, 1, 3, 42}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(inside("exit " + std::to_string(status)).status, status);
  }
}

TEST_F(ApplianceCommand, TokenDirectoryIsTheAppliancesNotTheMachines) {
  std::string name = "sandbox-probe-" + std::to_string(getpid());
  ASSERT_EQ(inside("mkdir -p /tmp/supp_token && : > /tmp/supp_token/" + name).status, 0);
  EXPECT_TRUE(exists(dir() + "/root/tmp/supp_token/" + name));
  EXPECT_FALSE(exists("/tmp/supp_token/" + name));
}

TEST_F(ApplianceCommand, TmpfsHasExactlyTheAskedSize) {
  struct Case {
    // All sizes are multiples of 4096, because tmpfs counts whole pages. 26214400 is 6400 pages,
    // and its neighbours are one page off, so rounding to a coarser unit would show.
    long long bytes;
  } kCases[] = {{1048576}, {26214400 - 4096}, {26214400}, {26214400 + 4096}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    // Free blocks times block size; on a tmpfs still empty that is its full size, such as 6400 *
    // 4096 = 26214400.
    Result r = inside("stat -f -c '%a %S' /root", {"--tmpfs", "/root:" + std::to_string(c.bytes)});
    ASSERT_EQ(r.status, 0);
    long long blocks = 0, block_size = 0;
    ASSERT_EQ(sscanf(r.output.c_str(), "%lld %lld", &blocks, &block_size), 2) << r.output;
    EXPECT_EQ(blocks * block_size, c.bytes);
  }
}

TEST_F(ApplianceCommand, EnvironmentIsOnlyWhatIsPassed) {
  // The command started below inherits this variable, so an empty third bracket shows that the
  // appliance drops it. GIVEN shows that only the first "=" divides name from value.
  setenv("SANDBOX_LEAK_PROBE", "leaked", 1);
  Result r = inside("echo \"[$PATH][$HOME][$SANDBOX_LEAK_PROBE][$GIVEN]\"", {"--env", "GIVEN=a=b c"});
  // Before the assertions, since a failing ASSERT returns at once and would leave the variable set
  // for later tests.
  unsetenv("SANDBOX_LEAK_PROBE");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "[/usr/kivo/bin:/usr/kivo/sbin:/usr/bin:/usr/sbin][/root][][a=b c]\n");
}

TEST_F(ApplianceCommand, BadOptionsAreRefused) {
  struct Case {
    std::vector<std::string> options;
  } kCases[] = {{{"--tmpfs", "/root"}}, {{"--tmpfs", "root:1024"}}, {{"--tmpfs", "/root:12k"}},
                {{"--env", "NOEQUALS"}}, {{"--bogus"}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options[0] + " " + (c.options.size() > 1 ? c.options[1] : ""));
    // The line itself would exit with 0, so another status comes from the refusal of the options.
    EXPECT_NE(inside("exit 0", c.options).status, 0);
  }
}

// The listener started by exec drains before exec returns, and does not outlive it.
TEST_F(ApplianceCommand, LogIsCompleteWhenExecReturns) {
  std::string marker = "drain-probe-" + std::to_string(getpid());
  ASSERT_EQ(inside("for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do logger -t probe "
                   "\"" + marker + " $i\"; done").status, 0);
  std::string log = read_text(dir() + "/root/var/log/messages");
  // The line end in the search keeps " 1" from matching the lines for 10 to 19.
  EXPECT_NE(log.find("probe: " + marker + " 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("probe: " + marker + " 20\n"), std::string::npos) << log;
  EXPECT_FALSE(exists(dir() + "/run/syslogd.pid"));
}

TEST_F(ApplianceCommand, ServerCertificateIsSignedForLoopback) {
  std::string ca = dir() + "/ca/";
  // A host name and an IP address are matched against different kinds of name in a certificate, so
  // passing one check does not imply the other.
  for (std::string check : {"-verify_hostname localhost", "-verify_ip 127.0.0.1"}) {
    SCOPED_TRACE(check);
    std::string command = "openssl verify -CAfile " + quoted(ca + "ca.pem") + " -purpose sslserver " +
                          check + " " + quoted(ca + "server.pem") + " >/dev/null 2>&1";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  EXPECT_EQ(read_text(dir() + "/root/etc/ssl/certs/ca-certificates.crt"), read_text(ca + "ca.pem"));
}

TEST(ApplianceNew, SettingsCarryAFreshTokenConstant) {
  std::string dir = test_state_dir("sandbox_new_test");
  std::string conf = dir + "/root/etc/kivo/supportform.conf";
  // Group 1 is only the start of the line; the token is group 2.
  std::regex token_line("(^|\n)token_constant=\"([A-Za-z0-9]{16})\"\n");
  std::string tokens[2];
  for (std::string& token : tokens) {
    ASSERT_EQ(appliance({"new", dir}).status, 0);
    std::smatch match;
    // Has to be a named string that outlives match, which holds positions in it and not copies.
    std::string text = read_text(conf);
    ASSERT_TRUE(std::regex_search(text, match, token_line)) << text;
    token = match[2];
    struct stat st;
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST(ApplianceNew, EmptiesAnApplianceButRefusesAnyOtherFolder) {
  std::string dir = test_state_dir("sandbox_new_test");
  // Makes the folder an appliance first, so that the second new has one to empty.
  ASSERT_EQ(appliance({"new", dir}).status, 0);
  std::ofstream(dir + "/root/var/log/messages") << "old line\n";
  std::ofstream(dir + "/stale") << "x";
  ASSERT_EQ(appliance({"new", dir}).status, 0);
  EXPECT_FALSE(exists(dir + "/stale"));
  EXPECT_EQ(read_text(dir + "/root/var/log/messages"), "");

  std::string other = test_state_dir("sandbox_not_an_appliance");
  mkdir(other.c_str(), 0755);
  std::ofstream(other + "/keep") << "mine";
  EXPECT_NE(appliance({"new", other}).status, 0);
  EXPECT_EQ(read_text(other + "/keep"), "mine");
}

}  // namespace

namespace {

// Whether an HTTP GET of url gets any answer.
bool answers(const std::string& url) {
  // Without its fail option curl exits with 0 for an error page too; a refused connection or five
  // seconds without an answer gives another status.
  std::string command = "curl -s -o /dev/null --max-time 5 " + quoted(url);
  return system(command.c_str()) == 0;
}

TEST(ApplianceStart, ServesUntilStopped) {
  // Declared outside the block because they are needed after it, when the appliance has been
  // stopped by leaving the block.
  std::string url, state;
  {
    RunningAppliance app(test_state_dir("sandbox_start_test"));
    ASSERT_TRUE(app.ok()) << app.error();
    url = app.url();
    state = app.state_dir();
    EXPECT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:[0-9]+/"))) << url;
    EXPECT_TRUE(answers(url));
    // The module and the platform are pointed at the vendor that was started.
    std::string port = read_text(state + "/run/vendor.port");
    // Cuts the line end: "4711\n" becomes "4711". For text of blanks alone the search gives npos,
    // npos + 1 wraps to 0 and everything goes, which the next line catches.
    port.erase(port.find_last_not_of(" \n") + 1);
    ASSERT_FALSE(port.empty());
    std::string server_line = "support_server=\"localhost:" + port + "\"\n";
    std::string account_line = "account_service=\"localhost:" + port + "\"\n";
    EXPECT_NE(read_text(app.root_path("/etc/kivo/supportform.conf")).find(server_line), std::string::npos);
    EXPECT_NE(read_text(app.root_path("/etc/kivo/platform.conf")).find(account_line), std::string::npos);
  }
  EXPECT_FALSE(answers(url));
  EXPECT_FALSE(exists(state + "/run/syslogd.pid"));
}

}  // namespace
