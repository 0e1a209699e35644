// Runs on the machine: `appliance start` and the commands' conventions. One start owns its
// state folder, --reset starts from a fresh appliance, and every command's --help is usage on
// standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "appliance/programs/process_end.h"
#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"
#include "tests/support/process_info.h"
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
  std::string out_file = testing::TempDir() + "start_test.out";
  std::string err_file = testing::TempDir() + "start_test.err";
  Result result;
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "r", stdin);
    freopen(out_file.c_str(), "w", stdout);
    freopen(err_file.c_str(), "w", stderr);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  result.out = read_text(out_file);
  result.err = read_text(err_file);
  return result;
}

const std::string kAppliance = std::string(SOURCE_DIR) + "/appliance/sandbox/appliance";

// What a second start must leave alone: settings, logs and the vendor's records.
std::map<std::string, std::string> what_a_start_touches(const RunningAppliance& app) {
  std::map<std::string, std::string> files;
  for (const char* p : {"/etc/kivo/supportform.conf", "/etc/kivo/platform.conf", "/etc/kivoinfo.conf"}) {
    files[p] = read_text(app.root_path(p));
  }
  files["admin-password"] = read_text(app.state_dir() + "/admin-password");
  for (const auto& entry : fs::recursive_directory_iterator(app.state_dir() + "/run")) {
    if (entry.is_regular_file()) files[entry.path()] = read_text(entry.path());
  }
  for (const auto& entry : fs::recursive_directory_iterator(app.vendor_dir())) {
    files[entry.path()] = entry.is_regular_file() ? read_text(entry.path()) : "(folder)";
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

// How long a killed appliance may take to end at most before the test fails; it is meant to
// take well under 2 s, which the test prints.
constexpr int kEndLimitMs = 20000;

// A command line of sleep that no other test run has: two runs of the suite see the same
// machine.
std::string own_sleep(int which) {
  return "sleep 30" + std::to_string(which) + "." + std::to_string(getpid());
}

bool runs(const std::string& cmdline, const char* program) {
  return cmdline.rfind(std::string(program) + " ", 0) == 0;
}

// Kills one process of a running appliance: the supervisor itself, or one of its servers. What
// the appliance had running ends, and a new start on its folder serves at once.
TEST(ApplianceStart, AKilledSupervisorHostOrVendorLeavesNothingAndTheNextStartServes) {
  struct Case {
    const char* what;
    const char* program;  // null: the supervisor, as the start's caller knows it
  } kCases[] = {{"supervisor", nullptr}, {"host", HOST_BIN}, {"vendor", VENDOR_BIN}};
  std::string dir = test_state_dir("start_test_killed");
  bool fresh = true;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("kill -KILL of the ") + c.what);
    RunningAppliance app(dir, fresh);
    fresh = false;
    ASSERT_TRUE(app.ok()) << app.error();
    std::vector<ApplianceProcess> before = appliance_processes(dir);
    // The launcher and its keeper, the listener, the vendor, the scheduler and the host, each
    // of those two with its sandbox and relay, at least.
    EXPECT_GE(before.size(), 10u);
    auto killed_at = std::chrono::steady_clock::now();
    if (c.program == nullptr) {
      ASSERT_EQ(kill(app.launcher(), SIGKILL), 0);
    } else {
      auto target = std::find_if(before.begin(), before.end(), [&](const ApplianceProcess& p) {
        return runs(p.cmdline, c.program);
      });
      ASSERT_NE(target, before.end());
      ASSERT_EQ(signal_pidfd(target->pidfd.get(), SIGKILL), 0);
    }
    EXPECT_EQ(running_after(before, kEndLimitMs), std::vector<std::string>());
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - killed_at)
                             .count();
    std::cout << "after kill -KILL of the " << c.what << ": all " << before.size()
              << " processes ended within " << ms << " ms\n";
    EXPECT_TRUE(app.wait_for_end(kEndLimitMs));
  }
  RunningAppliance next(dir, false);
  ASSERT_TRUE(next.ok()) << next.error();
  HttpClient client(next.url().substr(0, next.url().size() - 1));
  EXPECT_TRUE(next.sign_in(client));
}

// Two appliances of one checkout: the end of one, killed, leaves every process of the other.
TEST(ApplianceStart, TwoAppliancesLeaveEachOtherAlone) {
  RunningAppliance kept(test_state_dir("start_test_kept"));
  ASSERT_TRUE(kept.ok()) << kept.error();
  std::vector<ApplianceProcess> kept_processes = appliance_processes(kept.state_dir());
  {
    RunningAppliance ended(test_state_dir("start_test_ended"));
    ASSERT_TRUE(ended.ok()) << ended.error();
    std::vector<ApplianceProcess> ended_processes = appliance_processes(ended.state_dir());
    ASSERT_FALSE(ended_processes.empty());
    for (const ApplianceProcess& process : ended_processes) {
      for (const ApplianceProcess& other : kept_processes) EXPECT_NE(process.pid, other.pid);
    }
    ASSERT_EQ(kill(ended.launcher(), SIGKILL), 0);
    EXPECT_EQ(running_after(ended_processes, kEndLimitMs), std::vector<std::string>());
  }
  EXPECT_EQ(running_after(kept_processes, 0).size(), kept_processes.size());
  EXPECT_TRUE(send_support_request(kept));
}

// appliance stop: the start ends in order and says nothing; with no start, it says so.
TEST(ApplianceStart, StopEndsTheRunningStart) {
  RunningAppliance app(test_state_dir("start_test_stop"));
  ASSERT_TRUE(app.ok()) << app.error();
  std::vector<ApplianceProcess> processes = appliance_processes(app.state_dir());
  Result stop = run({kAppliance, "stop", app.state_dir()});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.err, "");
  // Stopped means ended: stop returns once the last of them is gone.
  EXPECT_EQ(running_after(processes, 0), std::vector<std::string>());
  EXPECT_TRUE(app.wait_for_end(kEndLimitMs));
  // The scheduler and the host ended by their own SIGTERM, so their last lines are there.
  EXPECT_NE(read_text(app.state_dir() + "/run/host.log").find("kivo-webapi-host"),
            std::string::npos);

  Result again = run({kAppliance, "stop", app.state_dir()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "appliance: no appliance runs in " + app.state_dir() + "\n");
}

// appliance test: the command's own leftovers, in a session of their own, end with it, also
// when the test's appliance is killed midway.
TEST(ApplianceTest, WhatTheCommandLeavesEndsWithIt) {
  const std::string dir = test_state_dir("start_test_command");
  const std::string left = own_sleep(1);
  Result done = run({kAppliance, "test", dir, "--", "/bin/sh", "-c",
                     "setsid " + left + " </dev/null >/dev/null 2>&1 & exit 3"});
  EXPECT_EQ(done.status, 3) << done.err;
  // test returns once all of the appliance has ended: nothing to wait for.
  EXPECT_EQ(processes_with(left), std::vector<std::string>());

  const std::string held = own_sleep(2);
  pid_t test = fork();
  if (test == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    execl(kAppliance.c_str(), kAppliance.c_str(), "test", dir.c_str(), "--", "/bin/sh", "-c",
          ("setsid " + held + " </dev/null >/dev/null 2>&1 & exec sleep 300").c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(test, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndLimitMs);
  while (processes_with(held).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(processes_with(held).empty());
  ASSERT_EQ(kill(test, SIGKILL), 0);
  waitpid(test, nullptr, 0);
  while (!processes_with(held).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(processes_with(held), std::vector<std::string>());
}

// What ./test runs its ctest with: the program's leftovers are listed and ended, the program's
// own status kept.
TEST(Reap, ListsAndEndsWhatTheProgramLeft) {
  const std::string report = testing::TempDir() + "start_test.leftovers";
  const std::string supervisor = std::string(BINARY_DIR) + "/appliance/sandbox/kivo-supervisor";
  const std::string left = own_sleep(3);
  struct Case {
    std::string line;
    int status;
    bool leaves;
  } kCases[] = {
      {"exit 4", 4, false},
      {"setsid " + left + " </dev/null >/dev/null 2>&1 & exit 0", 0, true},
      // A grandchild whose parent waits for it ends as well, once that parent is ended.
      {"(" + left + "; true) </dev/null >/dev/null 2>&1 & exit 0", 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    Result r = run({supervisor, "reap", report, "--", "/bin/sh", "-c", c.line});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(read_text(report).find(left) != std::string::npos, c.leaves)
        << read_text(report);
    EXPECT_EQ(processes_with(left), std::vector<std::string>());
  }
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
    fs::create_directories(app.root_path("/var/lib/kivorelayd"));
    std::ofstream(app.root_path("/var/lib/kivorelayd/support")) << "on\n";
  }
  struct Case {
    bool reset;
    bool old_state_kept;
  } kCases[] = {{false, true}, {true, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reset ? "start --reset" : "start");
    RunningAppliance app(dir, false, c.reset);
    ASSERT_TRUE(app.ok()) << app.error();
    std::string notifications = read_text(app.root_path("/var/log/notifications"));
    std::string info = read_text(app.root_path("/etc/kivoinfo.conf"));
    EXPECT_EQ(notifications.find("\told\n") != std::string::npos, c.old_state_kept) << notifications;
    EXPECT_EQ(info.find("support_channel_expire=\"4102444800\"") != std::string::npos, c.old_state_kept)
        << info;
    EXPECT_EQ(read_text(app.root_path("/var/lib/kivorelayd/support")) == "on\n", c.old_state_kept);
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
