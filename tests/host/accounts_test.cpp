// The host's accounts, sign-in throttle and sessions, on files and clocks the test chooses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "appliance/host/accounts.h"
#include "appliance/host/sessions.h"

namespace {

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/accounts-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    files_ = {dir_ + "/passwd", dir_ + "/shadow", dir_ + "/group"};
    std::ofstream(files_.passwd) << "root:x:0:0::/root:/bin/sh\n"
                                    "admin:x:1024:100::/home/admin:/sbin/nologin\n"
                                    "bob:x:1025:100::/home/bob:/sbin/nologin\n"
                                    "dave:x:1026:101::/home/dave:/sbin/nologin\n"
                                    "eve:x:1027:100::/home/eve:/sbin/nologin\n"
                                    "ghost:x:1028:100::/home/ghost:/sbin/nologin\n";
    // All of them have the password "secret" (openssl passwd -6 -salt testsalt secret); eve's
    // account is locked with "!" before it, ghost has no shadow line.
    const std::string hash =
        "$6$testsalt$51yaaBMXXXt5vK522YOlIMZ267vqHtMIzc2klcsu3EEv/bkRDU9g3UmkypXf.NvlpPpIPK1nX5zdbCeJBiQbB/";
    std::ofstream(files_.shadow) << "root:*:0:0:99999:7:::\n"
                                 << "admin:" << hash << ":0:0:99999:7:::\n"
                                 << "bob:" << hash << ":0:0:99999:7:::\n"
                                 << "dave:" << hash << ":0:0:99999:7:::\n"
                                 << "eve:!" << hash << ":0:0:99999:7:::\n";
    std::ofstream(files_.group) << "users:x:100:\nadministrators:x:101:carol,admin\n";
  }
  void TearDown() override {
    for (const std::string& file : {files_.passwd, files_.shadow, files_.group}) unlink(file.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  AccountFiles files_;
};

TEST_F(AccountsTest, PasswordAndAdministrators) {
  struct Case {
    const char* name;
    const char* password;
    bool ok;
    bool is_admin;
  } kCases[] = {
      {"admin", "secret", true, true},   // listed as a member
      {"dave", "secret", true, true},    // administrators is his primary group
      {"bob", "secret", true, false},
      {"bob", "Secret", false, false},
      {"bob", "", false, false},
      {"eve", "secret", false, false},   // locked
      {"ghost", "secret", false, false}, // no hash at all
      {"root", "", false, false},        // "*": no password signs in
      {"carol", "secret", false, false}, // a member name without an account
      {"", "", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.password);
    bool is_admin = true;
    EXPECT_EQ(check_password(files_, c.name, c.password, is_admin), c.ok);
    EXPECT_EQ(is_admin, c.is_admin);
  }
}

TEST(LoginThrottleTest, FiveFailuresWithinTheWindowLockForAMinute) {
  LoginThrottle throttle;
  for (int i = 0; i < 4; ++i) throttle.Failed("admin", 1000 + i);
  EXPECT_FALSE(throttle.Locked("admin", 1004));
  throttle.Failed("admin", 1004);
  EXPECT_TRUE(throttle.Locked("admin", 1004));
  EXPECT_TRUE(throttle.Locked("admin", 1063));
  EXPECT_FALSE(throttle.Locked("admin", 1064)) << "60 s after the fifth failure";
  EXPECT_FALSE(throttle.Locked("bob", 1004)) << "per account";

  // Failures older than five minutes no longer count.
  LoginThrottle spread;
  for (int when : {0, 100, 200, 250}) spread.Failed("bob", when);
  spread.Failed("bob", 300);
  EXPECT_FALSE(spread.Locked("bob", 300)) << "the failure at 0 fell out of the window";
  spread.Failed("bob", 301);
  EXPECT_TRUE(spread.Locked("bob", 301)) << "five within 300 s";

  // A success forgets the failures before it.
  LoginThrottle reset;
  for (int i = 0; i < 4; ++i) reset.Failed("carol", i);
  reset.Succeeded("carol");
  reset.Failed("carol", 5);
  EXPECT_FALSE(reset.Locked("carol", 5));
}

TEST(LoginThrottleTest, GuessedNamesCannotPushOutALock) {
  LoginThrottle throttle;
  for (int i = 0; i < 5; ++i) throttle.Failed("admin", 10);
  for (int i = 0; i < 10000; ++i) throttle.Failed("guess" + std::to_string(i), 11);
  EXPECT_TRUE(throttle.Locked("admin", 12));
}

TEST(SessionStoreTest, IdleSessionsEndAndIdentifiersAreFresh) {
  SessionStore store(900);
  SessionStore::Session first;
  SessionStore::Session second;
  ASSERT_TRUE(store.Create("admin", true, "", 0, first));
  ASSERT_TRUE(store.Create("admin", true, "", 0, second));
  EXPECT_EQ(first.id.size(), 32u);
  EXPECT_NE(first.id, second.id);

  SessionStore::Session found;
  EXPECT_TRUE(store.Find(first.id, "ger", 900, found)) << "exactly at the limit";
  EXPECT_EQ(found.account, "admin");
  EXPECT_EQ(found.language, "ger");
  EXPECT_TRUE(store.Find(first.id, "", 1800, found)) << "each request starts the time anew";
  EXPECT_EQ(found.language, "ger");
  EXPECT_FALSE(store.Find(first.id, "", 2701, found));
  EXPECT_FALSE(store.Find(first.id, "", 2701, found)) << "ended for good";
  EXPECT_FALSE(store.Find(second.id, "", 901, found));

  SessionStore::Session third;
  ASSERT_TRUE(store.Create("bob", false, "enu", 0, third));
  store.End(third.id);
  EXPECT_FALSE(store.Find(third.id, "", 1, found));
  EXPECT_FALSE(store.Find("", "", 1, found));
}

}  // namespace
