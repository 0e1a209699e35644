// Helpers for tests that meet the appliance: inside its sandbox, the system log; outside, a
// whole running appliance (vendor, host) started with `appliance start`.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The appliance's system log, /var/log/messages ("" when it cannot be read).
std::string system_log();
// Polls the system log until a line contains text; false after timeout_ms. The listener
// writes asynchronously, so a line logged a moment ago may not be there yet.
bool wait_for_log(const std::string& text, int timeout_ms = 5000);
// Empties the system log.
void clear_system_log();

// The appliance's desktop notifications: its /var/log/notifications inside the sandbox, or the
// path of that file from outside.
constexpr char kNotificationsFile[] = "/var/log/notifications";
// The notifications in file, one a line (user, title key, text), without the time the tool adds
// as the last field.
std::vector<std::string> notification_lines(const std::string& file = kNotificationsFile);
// Polls file until it holds count notifications; what there is after timeout_seconds. A
// background send's notification is the last thing it does.
std::vector<std::string> wait_for_notification_lines(size_t count,
                                                     const std::string& file = kNotificationsFile,
                                                     int timeout_seconds = 120);

// Processes whose command line (arguments joined by blanks) contains text, as "PID CMDLINE";
// the supervisor's relays, whose command line names the server they run, left out. Reads the
// machine's process list, also from inside the sandbox. With state_dir, only the processes
// inside that appliance's sandbox (their mounts name the state folder).
std::vector<std::string> processes_with(const std::string& text, const std::string& state_dir = "");

// The administrator's password of the appliance in state_dir ("" when it cannot be read).
// Readable inside the sandbox too, where the state folder lies in the bound build folder.
std::string admin_password(const std::string& state_dir);
// The password of the appliance this test runs in ($APPLIANCE_STATE).
std::string own_admin_password();

// The state folder a test outside the sandbox should use for its own appliance.
std::string test_state_dir(const std::string& name);

class HttpClient;

// An appliance in state_dir with its vendor, scheduler and host running, for tests outside the
// sandbox: a fresh one, or with fresh false the one already made there (with reset true,
// started with --reset, which makes it anew). The destructor stops it all; a test process that
// ends in any other way (a crash, an abort, SIGKILL) takes it along too: the start gets
// SIGKILL as its parent-death signal, and everything it started ends with it. Make it on the
// thread that outlives it (the parent-death signal comes when that thread ends).
class RunningAppliance {
 public:
  explicit RunningAppliance(std::string state_dir, bool fresh = true, bool reset = false);
  ~RunningAppliance();
  RunningAppliance(const RunningAppliance&) = delete;
  RunningAppliance& operator=(const RunningAppliance&) = delete;

  // True once the host answered; otherwise error() says why.
  bool ok() const { return !url_.empty(); }
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:PORT/"
  const std::string& url() const { return url_; }
  const std::string& state_dir() const { return state_dir_; }
  // Waits up to timeout_ms for the appliance to end on its own (as it does when its host
  // dies); true once it has.
  bool wait_for_end(int timeout_ms);
  // The process id of its `appliance start`.
  pid_t launcher() const { return pid_; }
  // The outside path of the appliance's path p ("/var/log/messages").
  std::string root_path(const std::string& p) const { return state_dir_ + "/root" + p; }
  std::string vendor_dir() const { return state_dir_ + "/vendor"; }
  // Signs client in as the appliance's administrator. True on success.
  bool sign_in(HttpClient& client) const;

 private:
  void stop();

  std::string state_dir_;
  std::string url_;
  std::string error_;
  pid_t pid_ = -1;
  int output_ = -1;  // kept open: the command must never write into a closed pipe
};
