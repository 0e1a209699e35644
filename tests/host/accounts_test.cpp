// The host's accounts, sign-in throttle and sessions, on files and clocks the test chooses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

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

TEST_F(AccountsTest, APasswordIsComparedWholeAndNamesAreKnown) {
  bool is_admin = false;
  for (const std::string& password :
       {std::string("secret\0junk", 11), std::string("secret\0", 7), std::string("\0secret", 7)}) {
    SCOPED_TRACE(password.size());
    EXPECT_FALSE(check_password(files_, "bob", password, is_admin));
  }
  EXPECT_TRUE(check_password(files_, "bob", "secret", is_admin));
  EXPECT_TRUE(account_exists(files_, "eve")) << "locked, but an account";
  EXPECT_FALSE(account_exists(files_, "carol"));
  EXPECT_FALSE(account_exists(files_, ""));
}

// Tries of one record at the times given; the times at which each was let through or made to
// wait.
TEST(LoginThrottleTest, FiveTriesAtOnceThenAGrowingDelay) {
  LoginThrottle throttle;
  int64_t wait = 0;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(throttle.begin("admin", "127.0.0.2", 1000, wait)) << i;
  // Later tries wait 1, 2, 4, ... seconds after the one before; waiting tries are not counted.
  int64_t now = 1000;
  for (int64_t delay : {1000, 2000, 4000, 8000, 16000}) {
    EXPECT_FALSE(throttle.begin("admin", "127.0.0.2", now, wait));
    EXPECT_EQ(wait, delay);
    EXPECT_FALSE(throttle.begin("admin", "127.0.0.2", now + delay - 1, wait));
    EXPECT_EQ(wait, 1);
    now += delay;
    EXPECT_TRUE(throttle.begin("admin", "127.0.0.2", now, wait)) << "after " << delay;
  }
  // The delay stops growing at its ceiling.
  for (int i = 0; i < 20; ++i) {
    now += LoginThrottle::kMaxDelay;
    ASSERT_TRUE(throttle.begin("admin", "127.0.0.2", now, wait));
  }
  EXPECT_FALSE(throttle.begin("admin", "127.0.0.2", now, wait));
  EXPECT_EQ(wait, LoginThrottle::kMaxDelay);

  // Another address and another account have records of their own.
  EXPECT_TRUE(throttle.begin("admin", "127.0.0.3", now, wait));
  EXPECT_TRUE(throttle.begin("bob", "127.0.0.2", now, wait));
  // A success clears its own record only.
  throttle.succeeded("admin", "127.0.0.3");
  EXPECT_FALSE(throttle.begin("admin", "127.0.0.2", now, wait));
  throttle.succeeded("admin", "127.0.0.2");
  EXPECT_TRUE(throttle.begin("admin", "127.0.0.2", now, wait));
  // A record quiet for a day starts again.
  LoginThrottle quiet;
  for (int i = 0; i < 5; ++i) quiet.begin("bob", "127.0.0.2", 0, wait);
  EXPECT_FALSE(quiet.begin("bob", "127.0.0.2", 0, wait));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(quiet.begin("bob", "127.0.0.2", LoginThrottle::kForgetAfter + 1, wait)) << i;
  }
}

TEST(LoginThrottleTest, AFullTableStillCountsEveryTry) {
  LoginThrottle throttle;
  int64_t wait = 0;
  // Names that do not exist share one bucket per address, however many there are.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(throttle.begin(LoginThrottle::key_of("guess" + std::to_string(i), false),
                               "127.0.0.2", 10, wait));
  }
  EXPECT_FALSE(throttle.begin(LoginThrottle::key_of("another", false), "127.0.0.2", 10, wait));
  EXPECT_TRUE(throttle.begin(LoginThrottle::key_of("admin", true), "127.0.0.2", 10, wait));
  // Addresses past the table's size share the account's overflow record: their tries still
  // count, and slow each other, but not the addresses inside the table.
  LoginThrottle full;
  for (size_t i = 0; i < LoginThrottle::kMaxRecords; ++i) {
    ASSERT_TRUE(full.begin("bob", "10.0." + std::to_string(i), 20, wait));
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(full.begin("bob", "10.1." + std::to_string(i), 20, wait)) << i;
  }
  EXPECT_FALSE(full.begin("bob", "10.1.99", 20, wait)) << "the overflow record is slowed";
  EXPECT_TRUE(full.begin("bob", "10.0.7", 20, wait)) << "an address in the table";
}

TEST(SessionStoreTest, IdleSessionsEndAndIdentifiersAreFresh) {
  SessionStore store(900);
  SessionStore::Session first;
  SessionStore::Session second;
  ASSERT_TRUE(store.create("admin", true, "", 0, first));
  ASSERT_TRUE(store.create("admin", true, "", 0, second));
  EXPECT_EQ(first.id.size(), 32u);
  EXPECT_NE(first.id, second.id);

  SessionStore::Session found;
  EXPECT_TRUE(store.find(first.id, "ger", 900, found)) << "exactly at the limit";
  EXPECT_EQ(found.account, "admin");
  EXPECT_EQ(found.language, "ger");
  EXPECT_TRUE(store.find(first.id, "", 1800, found)) << "each request starts the time anew";
  EXPECT_EQ(found.language, "ger");
  EXPECT_FALSE(store.find(first.id, "", 2701, found));
  EXPECT_FALSE(store.find(first.id, "", 2701, found)) << "ended for good";
  EXPECT_FALSE(store.find(second.id, "", 901, found));

  SessionStore::Session third;
  ASSERT_TRUE(store.create("bob", false, "enu", 0, third));
  store.end(third.id);
  EXPECT_FALSE(store.find(third.id, "", 1, found));
  EXPECT_FALSE(store.find("", "", 1, found));
}

TEST(SessionStoreTest, TokensAreFreshAndAnAccountMakesRoomInItsOwnSessions) {
  SessionStore store(900, 3);
  SessionStore::Session admin;
  ASSERT_TRUE(store.create("admin", true, "", 0, admin));
  EXPECT_EQ(admin.token.size(), 32u);
  EXPECT_NE(admin.token, admin.id);
  std::vector<SessionStore::Session> bobs(5);
  for (SessionStore::Session& bob : bobs) {
    ASSERT_TRUE(store.create("bob", false, "", 1, bob));
    EXPECT_NE(bob.token, admin.token);
  }
  SessionStore::Session found;
  EXPECT_TRUE(store.find(admin.id, "", 2, found)) << "another account's session never ends";
  EXPECT_EQ(found.token, admin.token);
  // bob's two oldest made room, in the order they were made.
  EXPECT_FALSE(store.find(bobs[0].id, "", 2, found));
  EXPECT_FALSE(store.find(bobs[1].id, "", 2, found));
  for (size_t i = 2; i < bobs.size(); ++i) EXPECT_TRUE(store.find(bobs[i].id, "", 2, found)) << i;
  // An ended session gives its place back.
  store.end(bobs[4].id);
  SessionStore::Session another;
  ASSERT_TRUE(store.create("bob", false, "", 3, another));
  EXPECT_TRUE(store.find(bobs[2].id, "", 3, found));
}

// A sign-in again keeps the session's identifier and token (the browser's other tabs hold
// them), takes the administrator flag the password check found and a chosen language, and
// starts the idle time anew; an ended or idle session is not brought back.
TEST(SessionStoreTest, SigningInAgainKeepsTheSessionAndItsToken) {
  SessionStore store(900);
  SessionStore::Session made;
  ASSERT_TRUE(store.create("admin", true, "enu", 0, made));
  SessionStore::Session kept;
  ASSERT_TRUE(store.sign_in_again(made.id, false, "", 800, kept));
  EXPECT_EQ(kept.id, made.id);
  EXPECT_EQ(kept.token, made.token);
  EXPECT_EQ(kept.account, "admin");
  EXPECT_FALSE(kept.is_admin) << "left the administrators since";
  EXPECT_EQ(kept.language, "enu") << "no language asked: the session's stays";
  ASSERT_TRUE(store.sign_in_again(made.id, true, "ger", 1600, kept));
  EXPECT_EQ(kept.language, "ger");
  SessionStore::Session found;
  EXPECT_TRUE(store.find(made.id, "", 2500, found)) << "the idle time began at the sign-in";
  EXPECT_TRUE(found.is_admin);
  EXPECT_FALSE(store.sign_in_again(made.id, true, "", 3401, kept)) << "idle past the limit";
  EXPECT_FALSE(store.find(made.id, "", 3401, found));
  EXPECT_FALSE(store.sign_in_again("", true, "", 0, kept));
}

}  // namespace
