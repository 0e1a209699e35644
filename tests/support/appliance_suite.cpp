/*
 * Shares one appliance among the tests of a suite through the static app_. start_appliance must
 * set it before the first SetUp, which dereferences it; a test then stops at once if the start
 * failed. TearDownTestSuite deletes it, which ends the processes, and clears the pointer.
 */
#include "tests/support/appliance_suite.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/sent_identifiers.h"
#include "tests/support/vendor_fixture.h"

RunningAppliance* ApplianceSuite::app_ = nullptr;

std::string base_url(const RunningAppliance& app) {
  std::string url = app.url();
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool wait_for_file_text(const std::string& file, const std::string& text) {
  // 250 pauses of 20 ms make up the 5 s.
  for (int i = 0; i < 250; ++i) {
    if (read_text(file).find(text) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

void ApplianceSuite::start_appliance(const std::string& name, bool fresh) {
  app_ = new RunningAppliance(test_state_dir(name), fresh);
}

void ApplianceSuite::TearDownTestSuite() {
  if (app_ && app_->ok()) expect_no_identifiers_sent(app_->vendor_dir(), app_->root_path(""));
  delete app_;
  app_ = nullptr;
}

void ApplianceSuite::SetUp() {
  ASSERT_TRUE(app_->ok()) << app_->error();
  prepare_test();
}

void ApplianceSuite::clear_vendor() {
  namespace fs = std::filesystem;
  // Has to precede the removal below, which deletes the vendor records left by the test before.
  expect_no_identifiers_sent(app_->vendor_dir(), app_->root_path(""));
  for (const char* kind : {"/requests", "/replies"}) {
    fs::remove_all(app_->vendor_dir() + kind);
    fs::create_directories(app_->vendor_dir() + kind);
  }
}

void ApplianceSuite::clear_file(const std::string& p) {
  std::ofstream(path(p), std::ios::trunc);
}

std::vector<std::string> ApplianceSuite::wait_for_notifications(size_t count) {
  return wait_for_notification_lines(count, path(kNotificationsFile));
}
