// The fixture of the HTTP suites: one running appliance shared by the tests of a suite, and
// what they ask of it: paths in its root, the host's address, a signed-in browser, the
// vendor's records, the logs and the notifications.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"

// "http://127.0.0.1:PORT" of app's host: its url() without the trailing slash.
std::string base_url(const RunningAppliance& app);

// Polls file (an outside path) until it holds text; false after 5 s. The system log is
// written by a listener of its own: a line just logged may take a moment.
bool wait_for_file_text(const std::string& file, const std::string& text);

class ApplianceSuite : public ::testing::Test {
 protected:
  // Starts the suite's appliance in test_state_dir(name); from the suite's SetUpTestSuite.
  // fresh false: in the state folder as it was made there already (settings written first).
  static void start_appliance(const std::string& name, bool fresh = true);
  // Stops it after the suite's last test.
  static void TearDownTestSuite();
  // Fails the test at once when the appliance did not start, else runs prepare_test.
  void SetUp() final;
  // What a suite does before each of its tests, once its appliance runs.
  virtual void prepare_test() {}

  // The outside path of the appliance's path p ("/var/log/messages").
  static std::string path(const std::string& p) { return app_->root_path(p); }
  static std::string base() { return base_url(*app_); }
  // Signs client in as the appliance's administrator. True on success.
  static bool sign_in(HttpClient& client) { return app_->sign_in(client); }
  // Empties the vendor's records and scripted replies.
  static void clear_vendor();
  // Empties the appliance's file p.
  static void clear_file(const std::string& p);
  // The lines of the appliance's notifications file, each without the time the tool adds as
  // its last field, once there are count of them (wait_for_notification_lines).
  static std::vector<std::string> wait_for_notifications(size_t count);

  static RunningAppliance* app_;
};
