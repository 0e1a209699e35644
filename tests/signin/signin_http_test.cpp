// Sign-in over HTTP against a whole running appliance: who may call the module's methods,
// the sign-in and sign-out rows, idle sessions, other sites, and what the logs never hold.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/appliance_env.h"
#include "tests/support/appliance_suite.h"
#include "tests/support/http_client.h"
#include "tests/support/test_text.h"

namespace {

constexpr char kEntry[] = "/webapi/entry.cgi";

Json::Value json_of(const HttpResponse& response) {
  Json::Value value;
  Json::Reader().parse(response.body, value);
  return value;
}

// 0 stands for success, so one number covers both outcomes. The tests read 119 as no valid session
// or token, 105 as signed in but no administrator, and 107 as a change asked for over GET.
int error_code(const HttpResponse& response) {
  Json::Value reply = json_of(response);
  return reply["success"] == true ? 0 : reply["error"]["code"].asInt();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the appliance command; its standard output without the line end, "" when it failed.
std::string appliance_command(const std::string& args) {
  // Starts as a failure, so a status that is never filled in does not pass for success.
  int status = -1;
  std::string output = run_command(std::string(APPLIANCE_COMMAND) + " " + args, &status);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return status == 0 ? output : "";
}

// The name is more than a label: tests compare it with "Log download", "Form upload" and the names
// in kChanging to choose the expected answer. Tests also take kMethods[0] and kMethods[3] by
// position, so the order of the table matters as well.
struct Method {
  const char* name;
  HttpFields fields;
};

// The five methods, each with a request that an administrator gets served.
const Method kMethods[] = {
    {"Service get", {{"api", "KIVO.Core.SupportForm.Service"}, {"version", "1"}, {"method", "get"}}},
    {"Service set",
     {{"api", "KIVO.Core.SupportForm.Service"}, {"version", "1"}, {"method", "set"},
      {"enable_support_channel", "false"}}},
    {"Form get", {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "get"}}},
    {"Form upload",
     {{"api", "KIVO.Core.SupportForm.Form"}, {"version", "1"}, {"method", "upload"},
      {"timestamp", "1"}, {"subject", "s"}, {"description", "d"}, {"obx_user", "admin"}}},
    {"Log download",
     {{"api", "KIVO.Core.SupportForm.Log"}, {"version", "1"}, {"method", "download"},
      {"app_list", "[\"obx\"]"}}},
};

class SignIn : public ApplianceSuite {
 protected:
  // Runs once, before the first test. The output of "user add" is taken as the new account's
  // password; bob is an ordinary user and carol an administrator. If the appliance did not start,
  // both stay empty.
  static void SetUpTestSuite() {
    start_appliance("signin_http_test");
    if (app_->ok()) {
      bob_password_ = appliance_command("user add '" + app_->state_dir() + "' bob");
      carol_password_ = appliance_command("user add '" + app_->state_dir() + "' carol --admin");
    }
  }
  // An empty password means that the account was not made, so the test stops here and not at some
  // later sign-in.
  void prepare_test() override {
    ASSERT_FALSE(bob_password_.empty());
    ASSERT_FALSE(carol_password_.empty());
  }

  static std::string admin() { return admin_password(app_->state_dir()); }

  // Sent with whatever cookie and token the client holds. That makes "whoami" the tests' probe for
  // a session: 0 while it lives, 119 once it is gone.
  static HttpResponse call(HttpClient& client, const std::string& method) {
    return client.post_form(kEntry, {{"api", "KIVO.API.Auth"}, {"version", "1"}, {"method", method}});
  }

  static std::string bob_password_;
  static std::string carol_password_;
};

std::string SignIn::bob_password_;
std::string SignIn::carol_password_;

TEST_F(SignIn, OnlyAnAdministratorReachesTheModule) {
  const std::string tokens = path("/tmp/supp_token");
  HttpClient anonymous(base());
  HttpClient user(base());
  ASSERT_EQ(error_code(user.sign_in("bob", bob_password_)), 0);
  HttpClient administrator(base());
  ASSERT_TRUE(sign_in(administrator));

  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    // Taken anew for each method, so only the three refused calls lie between the two looks at the
    // folder, not the administrator's served call of the round before.
    std::set<std::string> before = dir_names(tokens);
    EXPECT_EQ(error_code(anonymous.post_form(kEntry, m.fields)), 119);
    EXPECT_EQ(error_code(anonymous.get(HttpClient::query(kEntry, m.fields))), 119);
    // bob has a valid session, so he gets 105 and not 119: the host knows him and still refuses.
    EXPECT_EQ(error_code(user.post_form(kEntry, m.fields)), 105);
    EXPECT_EQ(dir_names(tokens), before) << "no token file for a refused call";

    // Shows that the requests refused above were well formed. A download answers with a file and
    // not JSON, so its header is checked. The upload's timestamp of 1 gets as far as the module,
    // which answers 4702.
    HttpResponse served = administrator.post_form(kEntry, m.fields);
    if (std::string(m.name) == "Log download") {
      EXPECT_EQ(served.header("content-disposition"), "attachment; filename=debug.dat");
    } else if (std::string(m.name) == "Form upload") {
      EXPECT_EQ(error_code(served), 4702) << "refused for its stale token, as always";
    } else {
      EXPECT_EQ(error_code(served), 0) << served.body;
    }
  }
}

TEST_F(SignIn, AnswersWhoIsSignedIn) {
  HttpClient client(base());
  EXPECT_EQ(error_code(call(client, "whoami")), 119);
  Json::Value signed_in = json_of(client.sign_in("admin", admin()));
  EXPECT_EQ(signed_in["success"], true);
  EXPECT_EQ(signed_in["data"]["account"], "admin");
  EXPECT_EQ(signed_in["data"]["is_admin"], true);
  const std::string token = signed_in["data"]["csrf_token"].asString();
  EXPECT_EQ(token.size(), 32u);
  // The host's cap on a request body (its default here), for the page to refuse a file past it.
  EXPECT_EQ(signed_in["data"]["upload_cap"], Json::UInt64(4ULL << 30));
  // The host's idle limit (its default here), for the page to warn before it.
  EXPECT_EQ(signed_in["data"]["idle_timeout"], 900);
  EXPECT_EQ(signed_in["data"].size(), 5u);
  EXPECT_EQ(json_of(call(client, "whoami")), signed_in) << "the same account and token";

  HttpClient user(base());
  Json::Value bob = json_of(user.sign_in("bob", bob_password_));
  EXPECT_EQ(bob["data"]["is_admin"], false);
  EXPECT_NE(bob["data"]["csrf_token"], token);
  EXPECT_EQ(json_of(call(user, "whoami"))["data"]["account"], "bob");
}

// A page of another site can make the browser send the cookie, never the token: every call
// but sign-in needs the session's own token, and calls that change state need POST.
TEST_F(SignIn, EveryCallNeedsItsSessionsToken) {
  HttpClient other(base());
  ASSERT_TRUE(sign_in(other));
  HttpClient administrator(base());
  ASSERT_TRUE(sign_in(administrator));
  const std::string own = administrator.token();
  ASSERT_NE(other.token(), own);
  struct Token {
    const char* note;
    std::string value;  // "" sends none
  } kTokens[] = {{"no token", ""},
                 {"a wrong token", std::string(32, '0')},
                 {"another session's token", other.token()},
                 {"the token with more after it", own + "0"},
                 {"the session's token", own}};
  std::vector<Method> methods(std::begin(kMethods), std::end(kMethods));
  methods.push_back({"whoami", {{"api", "KIVO.API.Auth"}, {"version", "1"}, {"method", "whoami"}}});
  // The job calls that change state, on an id no job has (4710 once the call is let through).
  for (const char* method : {"retry", "retry_without_logs", "remove", "cancel"}) {
    methods.push_back({method, {{"api", "KIVO.Core.SupportForm.Job"}, {"version", "1"},
                                {"method", method}, {"id", "j0"}}});
  }
  const std::set<std::string> kChanging = {"Service set", "Form upload", "retry",
                                           "retry_without_logs", "remove", "cancel"};
  for (const Method& m : methods) {
    bool changes = kChanging.count(m.name) != 0;
    for (const Token& t : kTokens) {
      for (bool post : {false, true}) {
        SCOPED_TRACE(std::string(m.name) + ", " + t.note + (post ? ", POST" : ", GET"));
        administrator.set_token(t.value);
        HttpResponse answer = post ? administrator.post_form(kEntry, m.fields)
                                   : administrator.get(HttpClient::query(kEntry, m.fields));
        int expected = 119;
        if (t.value == own) expected = !post && changes ? 107 : 0;
        if (expected == 0 && std::string(m.name) == "Form upload") expected = 4702;
        if (expected == 0 && changes && std::string(m.name) != "Service set") expected = 4710;
        if (expected == 0 && std::string(m.name) == "Log download") {
          EXPECT_EQ(answer.header("content-disposition"), "attachment; filename=debug.dat");
          continue;
        }
        EXPECT_EQ(error_code(answer), expected) << answer.body.substr(0, 200);
        if (expected == 107) {
          EXPECT_EQ(answer.status, 405);
        }
      }
    }
  }
  // Sign-out over GET is refused too, and without the token it ends nothing.
  HttpFields logout = {{"api", "KIVO.API.Auth"}, {"version", "1"}, {"method", "logout"}};
  administrator.set_token(own);
  EXPECT_EQ(error_code(administrator.get(HttpClient::query(kEntry, logout))), 107);
  administrator.set_token("");
  EXPECT_EQ(error_code(administrator.post_form(kEntry, logout)), 119);
  administrator.set_token(own);
  EXPECT_EQ(error_code(call(administrator, "whoami")), 0) << "still signed in";
  EXPECT_EQ(error_code(administrator.post_form(kEntry, logout)), 0);
  EXPECT_EQ(error_code(call(administrator, "whoami")), 119);
  // Sign-in needs no token: a page has none before it.
  HttpClient fresh(base());
  fresh.set_token(std::string(32, '1'));
  EXPECT_EQ(error_code(fresh.sign_in("admin", admin())), 0);
}

TEST_F(SignIn, WrongPasswordsAreRefusedLoggedAndThenSlowed) {
  struct Case {
    const char* account;
    std::string password;
  } kCases[] = {
      {"admin", "wrong"},
      {"admin", ""},
      {"admin", admin() + std::string("\0junk", 5)},  // the right one, then a NUL and more
      {"nobody", "x"},         // a system account without a hash
      {"mallory", "guessed"},  // no such account
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.account) + "/" + c.password);
    HttpClient client(base());
    HttpResponse refused = client.sign_in(c.account, c.password);
    // The same code for a wrong password, an account without a hash and a name that does not
    // exist, so the answer does not tell which accounts there are.
    EXPECT_EQ(error_code(refused), 400);
    EXPECT_FALSE(refused.has_header("set-cookie"));
    EXPECT_EQ(error_code(call(client, "whoami")), 119);
  }
  for (const char* line : {"login failed for admin from 127.0.0.1",
                           "login failed for mallory from 127.0.0.1"}) {
    // The line may reach the file after the HTTP answer has arrived, so the file is waited for.
    EXPECT_TRUE(wait_for_file_text(path("/var/log/messages"), line)) << line;
  }
  HttpClient admin_client(base());
  EXPECT_TRUE(sign_in(admin_client)) << "one failure less than the limit, then success";

  // carol at one address: five failures, then even her right password waits there; at
  // another address she signs in.
  HttpClient client(base());
  client.set_source_address("127.0.0.2");
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(error_code(client.sign_in("carol", "wrong")), 400) << i;
  // The sixth try is turned away although its password is right, and the whoami below shows that
  // no session came of it. If the right password got through, a guesser would only have to keep
  // trying.
  HttpResponse slowed = client.sign_in("carol", carol_password_);
  EXPECT_EQ(error_code(slowed), 407);
  EXPECT_GE(json_of(slowed)["error"]["data"]["retry_after"].asInt(), 1);
  EXPECT_EQ(error_code(call(client, "whoami")), 119);
  HttpClient elsewhere(base());
  elsewhere.set_source_address("127.0.0.3");
  EXPECT_EQ(error_code(elsewhere.sign_in("carol", carol_password_)), 0) << "another address";
  EXPECT_TRUE(sign_in(admin_client)) << "other accounts are not slowed";
}

// A connection the host closed at once: its address held its limit of connections without a
// session.
constexpr int kRefusedConnection = -1;

// Runs count sign-ins of account with password from address on threads side by side; the
// error codes they got.
std::vector<int> sign_ins_side_by_side(const std::string& base, const std::string& address,
                                       const std::function<std::string(int)>& account,
                                       const std::string& password, int count, int threads) {
  // Sized before the threads start and never resized. Each worker writes only the slots whose
  // index it drew, so no lock is needed.
  std::vector<int> codes(count);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // The atomic next++ gives each index to exactly one worker. With a count of 5 and two
      // threads, 0 to 4 are shared out, and each worker ends when it draws a number of 5 or more.
      for (int i; (i = next++) < count;) {
        // A new client for each sign-in, so no cookie or token is carried from one to the next.
        HttpClient client(base);
        client.set_source_address(address);
        HttpResponse answer = client.sign_in(account(i), password);
        // Status 0 means that no HTTP answer came. It is told apart first, since there is no body
        // to take an error code from.
        codes[i] = answer.status == 0 ? kRefusedConnection : error_code(answer);
      }
    });
  }
  // The codes may be read only after every worker has ended.
  for (std::thread& worker : workers) worker.join();
  return codes;
}

TEST_F(SignIn, GuessesSentSideBySideAreCountedBeforeTheirPassword) {
  // 60 threads for 60 sign-ins, so that many are under way together. A host that counted a failure
  // only after checking the password would let more than five be evaluated before the count caught
  // up.
  std::vector<int> codes = sign_ins_side_by_side(
      base(), "127.0.0.4", [](int) { return "admin"; }, "wrong", 60, 60);
  int evaluated = static_cast<int>(std::count(codes.begin(), codes.end(), 400));
  EXPECT_EQ(evaluated, 5) << "the first five, then the delay";
  // The rest are either slowed or cut off at the connection limit. How they divide depends on
  // timing, so only the sum is fixed: 60 - 5 = 55.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 407) +
                std::count(codes.begin(), codes.end(), kRefusedConnection),
            55);
}

TEST_F(SignIn, MadeUpNamesShareOneBucketAndNeverStopTheCount) {
  // 4096 made-up names, five guesses each, from one address.
  std::vector<int> codes = sign_ins_side_by_side(
      base(), "127.0.0.5", [](int i) { return "made-up-" + std::to_string(i / 5); }, "x",
      4096 * 5, 16);
  // i / 5 gives one name to five guesses in a row: 0 to 4 are made-up-0, and the last, 20479, is
  // made-up-4095. The two codes together must make up all 20480, so with 16 threads no connection
  // may be refused.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 400) +
                std::count(codes.begin(), codes.end(), 407),
            4096 * 5);
  // With a count for each name, every guess would be within its five tries and all 20480 would
  // come back as 400.
  EXPECT_LE(std::count(codes.begin(), codes.end(), 400), 10) << "one bucket for them all";
  // Guesses at admin from there are still counted and slowed; admin at home is not.
  HttpClient attacker(base());
  attacker.set_source_address("127.0.0.5");
  // The full bucket of made-up names does not touch admin, who still has five tries of his own
  // from this address.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(error_code(attacker.sign_in("admin", "guess")), 400) << i;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(error_code(attacker.sign_in("admin", "guess")), 407) << i;
  EXPECT_EQ(error_code(attacker.sign_in("admin", admin())), 407) << "the right one waits too";
  HttpClient home(base());
  EXPECT_TRUE(sign_in(home)) << "the administrator at another address";
}

TEST_F(SignIn, AnAccountsSignInsEndOnlyItsOwnOldestSessions) {
  // Signed in before bob, so this is the oldest session in the test. If room were made by ending
  // the oldest session of any account, it would go first.
  HttpClient administrator(base());
  ASSERT_TRUE(sign_in(administrator));
  HttpClient first_bob(base());
  ASSERT_EQ(error_code(first_bob.sign_in("bob", bob_password_)), 0);
  // Fewer side by side than the free tries: each is counted until its password is found right.
  std::vector<int> codes = sign_ins_side_by_side(
      base(), "127.0.0.6", [](int) { return "bob"; }, bob_password_, 4200, 4);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 4200);
  EXPECT_EQ(error_code(call(administrator, "whoami")), 0) << "admin's session lives on";
  EXPECT_EQ(error_code(call(first_bob, "whoami")), 119) << "bob's oldest made room";
}

// A browser holds one cookie for all its tabs: a sign-in of the account whose session it
// names keeps that session (so the other tabs go on); any other sign-in makes a new one and
// ends the old; sign-out ends it for every tab.
TEST_F(SignIn, ASignInKeepsTheBrowsersSessionOfItsAccountAndSignOutEndsIt) {
  HttpClient client(base());
  client.add_header("Cookie: id=00000000000000000000000000000000");
  EXPECT_EQ(error_code(call(client, "whoami")), 119) << "a cookie the host never issued";
  HttpResponse planted = client.sign_in("admin", admin());
  EXPECT_NE(session_id_of(planted), "00000000000000000000000000000000");

  HttpClient browser(base());
  HttpResponse first = browser.sign_in("admin", admin());
  std::string first_id = session_id_of(first);
  ASSERT_EQ(first_id.size(), 32u);
  std::string cookie = first.header("set-cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  const std::string first_token = browser.token();

  // Again, from a tab that has the token and from one that has only the cookie: kept.
  for (const std::string& token : {first_token, std::string()}) {
    SCOPED_TRACE(token.empty() ? "cookie alone" : "with the token");
    HttpClient tab(base());
    tab.add_header("Cookie: id=" + first_id);
    tab.add_header("Origin: " + base());
    tab.set_token(token);
    HttpResponse again = tab.sign_in("admin", admin());
    EXPECT_EQ(session_id_of(again), first_id);
    EXPECT_EQ(tab.token(), first_token);
  }
  EXPECT_EQ(error_code(call(browser, "whoami")), 0) << "the first tab goes on";

  // Another account in the same browser: a new identifier and token; the old session ended.
  std::string carols_id = session_id_of(browser.sign_in("carol", carol_password_));
  ASSERT_EQ(carols_id.size(), 32u);
  EXPECT_NE(carols_id, first_id);
  EXPECT_NE(browser.token(), first_token);
  HttpClient replay(base());
  replay.add_header("Cookie: id=" + first_id);
  replay.set_token(first_token);
  EXPECT_EQ(error_code(call(replay, "whoami")), 119);

  HttpClient kept(base());
  kept.add_header("Cookie: id=" + carols_id);
  kept.set_token(browser.token());
  EXPECT_EQ(error_code(call(kept, "whoami")), 0);
  EXPECT_EQ(error_code(call(browser, "logout")), 0);
  EXPECT_EQ(error_code(call(kept, "whoami")), 119);
  EXPECT_EQ(error_code(kept.post_form(kEntry, kMethods[0].fields)), 119);
  HttpClient new_tab(base());
  new_tab.add_header("Cookie: id=" + carols_id);
  new_tab.add_header("Origin: " + base());
  EXPECT_EQ(error_code(call(new_tab, "whoami")), 119) << "signed out for every tab";
}

// A new tab has the browser's cookie but not the token: whoami answers it the token only when
// the browser says the call comes from the page itself, and only over POST. Every other call
// still needs the token.
TEST_F(SignIn, ANewTabLearnsItsTokenOnlyFromThePageItself) {
  HttpClient browser(base());
  HttpResponse signed_in = browser.sign_in("admin", admin());
  const std::string id = session_id_of(signed_in);
  ASSERT_EQ(id.size(), 32u);
  const std::string own = "Origin: " + base();
  struct Case {
    const char* note;
    std::vector<std::string> headers;
    bool post;
    bool with_token;
    long status;  // HTTP status of the answer
    int code;     // its error code, 0 for the session's data; -1: refused before any
  } kCases[] = {
      {"the page's fetch: its Origin", {own}, true, false, 200, 0},
      {"the page's fetch: same-origin", {"Sec-Fetch-Site: same-origin"}, true, false, 200, 0},
      {"the page's fetch: both", {own, "Sec-Fetch-Site: same-origin"}, true, false, 200, 0},
      {"a program that says nothing", {}, true, false, 200, 119},
      {"over GET", {"Sec-Fetch-Site: same-origin"}, false, false, 200, 119},
      {"over GET with an Origin", {own}, false, false, 200, 119},
      // The front door refuses another page's POST before anything is read.
      {"another port's page", {"Origin: http://127.0.0.1:1"}, true, false, 403, -1},
      {"a page of no origin", {"Origin: null"}, true, false, 403, -1},
      {"same-site", {own, "Sec-Fetch-Site: same-site"}, true, false, 200, 119},
      {"cross-site", {"Sec-Fetch-Site: cross-site"}, true, false, 200, 119},
      {"cross-site, with the token too", {"Sec-Fetch-Site: cross-site"}, true, true, 200, 119},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    HttpClient tab(base());
    tab.add_header("Cookie: id=" + id);
    for (const std::string& header : c.headers) tab.add_header(header);
    if (c.with_token) tab.set_token(browser.token());
    HttpFields whoami = {{"api", "KIVO.API.Auth"}, {"version", "1"}, {"method", "whoami"}};
    HttpResponse answer =
        c.post ? tab.post_form(kEntry, whoami) : tab.get(HttpClient::query(kEntry, whoami));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_FALSE(answer.has_header("access-control-allow-origin")) << "no page may read it";
    EXPECT_FALSE(answer.has_header("access-control-allow-credentials"));
    if (c.code < 0) continue;
    EXPECT_EQ(error_code(answer), c.code) << answer.body;
    if (c.code == 0) {
      EXPECT_EQ(json_of(answer), json_of(signed_in)) << "the browser's session, its token";
    } else {
      EXPECT_EQ(token_of(answer), "");
    }
    // Without the token nothing else is served, whatever the browser says.
    if (tab.token().empty()) {
      EXPECT_EQ(error_code(tab.post_form(kEntry, kMethods[0].fields)), 119);
    }
  }
  // Nor does such a page sign the browser in.
  HttpClient elsewhere(base());
  elsewhere.add_header("Cookie: id=" + id);
  elsewhere.add_header("Sec-Fetch-Site: same-site");
  HttpResponse refused = elsewhere.sign_in("admin", admin());
  EXPECT_EQ(error_code(refused), 119);
  EXPECT_FALSE(refused.has_header("set-cookie"));
  EXPECT_EQ(error_code(call(browser, "whoami")), 0);
}

TEST_F(SignIn, PostsFromAnotherSiteAreRefused) {
  struct Case {
    const char* origin;  // nullptr: none sent
    // The HTTP status is compared, not the code in the body, since the refusal is expected as a
    // plain 403.
    long status;
  } kCases[] = {
      {nullptr, 200},
      {"http://elsewhere.example", 403},
      {"null", 403},
      {"http://127.0.0.1:1", 403},  // another port is another origin
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.origin ? c.origin : "-");
    HttpClient client(base());
    ASSERT_TRUE(sign_in(client));
    // Added only after signing in, so the sign-in above succeeds and the call below is refused for
    // its Origin alone.
    if (c.origin) client.add_header(std::string("Origin: ") + c.origin);
    EXPECT_EQ(client.post_form(kEntry, kMethods[0].fields).status, c.status);
    if (c.origin) {
      // Sign-in needs no token, so the Origin check has to cover it by itself. Otherwise another
      // site could sign the browser in.
      EXPECT_EQ(client.sign_in("admin", admin()).status, c.status);
    }
  }
  HttpClient own(base());
  // The host's own address, port included, counts as the same site.
  own.add_header("Origin: " + base());
  EXPECT_EQ(error_code(own.sign_in("admin", admin())), 0);
}

// Files created in the upload folder while a request ran, seen through inotify: the host
// removes stored uploads after each request, so looking afterwards would prove nothing.
int uploads_created_by(const std::string& dir, const std::function<void()>& request) {
  // Without IN_NONBLOCK the read loop below would wait forever once the events were used up. With
  // it, read returns -1 and the loop ends.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The watch has to be in place before the request runs, as inotify reports nothing from earlier.
  // -1 equals neither of the counts the callers expect, so a missing watch fails the test and does
  // not look like 0 files.
  if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_CREATE) < 0) return -1;
  request();
  int created = 0;
  // Events are read in place through a cast pointer, so the buffer needs their alignment.
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) {
    for (char* at = buf; at < buf + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      ++created;
      // Events vary in length: a fixed part of 16 bytes, then len bytes for the padded name. With
      // a len of 16 the next one starts 32 bytes on.
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(fd);
  return created;
}

TEST_F(SignIn, ABodyWithoutSessionIsNeverStored) {
  const std::string uploads = path("/var/tmp/webapi-upload");
  const std::string file = path("/tmp/user-file");
  struct Case {
    const char* note;
    size_t size;
  } kCases[] = {{"small enough to be read", 1024}, {"too large to be read", 4 << 20}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    std::ofstream(file, std::ios::trunc) << std::string(c.size, 'x');
    HttpClient anonymous(base());
    HttpResponse refused;
    // The callback keeps the answer in refused, so the events and the reply belong to the same
    // request.
    EXPECT_EQ(uploads_created_by(uploads, [&] {
                refused = anonymous.post_multipart(kEntry, kMethods[3].fields,
                                                   {{"attach_file", file, "notes.txt"}});
              }),
              0);
    // A large body may be cut off once the answer is out: either way nothing was stored.
    if (refused.status != 0) {
      EXPECT_EQ(error_code(refused), 119);
    }
  }
  // The same request of an administrator stores its file: the watch sees what it should.
  HttpClient administrator(base());
  ASSERT_TRUE(sign_in(administrator));
  // Without this, a wrong folder or a dead watch would also give the 0 expected above. The reply
  // is not looked at, as this request's stale timestamp is refused even for an administrator; only
  // the stored file counts.
  EXPECT_EQ(uploads_created_by(uploads, [&] {
              administrator.post_multipart(kEntry, kMethods[3].fields,
                                           {{"attach_file", file, "notes.txt"}});
            }),
            1);
  remove(file.c_str());
}

TEST_F(SignIn, PasswordsAndHashesNeverReachALog) {
  struct stat status;
  ASSERT_EQ(stat((app_->state_dir() + "/admin-password").c_str(), &status), 0);
  // Readable and writable by the owner alone, for the file with the password itself and for the
  // one with the hashes.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path("/etc/shadow").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  HttpClient client(base());
  // A failed sign-in on purpose: what was typed must stay out of the logs too, since a mistyped
  // password is often close to the real one.
  client.sign_in("admin", "not-" + admin());
  ASSERT_TRUE(sign_in(client));
  std::string shadow = read_file(path("/etc/shadow"));
  std::set<std::string> secrets = {admin(), "not-" + admin(), bob_password_, carol_password_};
  // $6$ marks a SHA-512 crypt hash. In the shadow file a colon ends the field, so the match takes
  // in salt and hash and stops there.
  const std::regex hash(R"(\$6\$[^:]+)");
  for (auto it = std::sregex_iterator(shadow.begin(), shadow.end(), hash);
       it != std::sregex_iterator(); ++it) {
    secrets.insert(it->str());
  }
  // Four plain texts and at least three hashes, for admin, bob and carol. If the pattern found
  // nothing, the set would hold four and the search below would prove little.
  ASSERT_GE(secrets.size(), 7u);
  for (const std::string& log :
       {path("/var/log/messages"), app_->state_dir() + "/run/host.log",
        app_->state_dir() + "/run/vendor.log", app_->state_dir() + "/run/syslogd.log"}) {
    std::string text = read_file(log);
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << log;
    }
  }
  // Every user may normally read passwd, so the hashes belong in shadow alone.
  EXPECT_EQ(read_file(path("/etc/passwd")).find("$6$"), std::string::npos);
}

// Uses an appliance of its own and not the shared one: a limit of 2 seconds would end the sessions
// of the other tests.
TEST(SignInIdle, ASessionIdlePastItsLimitEnds) {
  std::string dir = test_state_dir("signin_idle_test");
  ASSERT_EQ(system(("'" + std::string(APPLIANCE_COMMAND) + "' new '" + dir + "'").c_str()), 0);
  // Written after "new" has made the folder and before the appliance starts, so the setting is
  // there when the host comes up.
  std::ofstream(dir + "/root/etc/kivo/webapi-host.conf") << "session_idle_timeout=\"2\"\n";
  RunningAppliance app(dir, false);
  ASSERT_TRUE(app.ok()) << app.error();
  HttpClient client(base_url(app));
  ASSERT_TRUE(app.sign_in(client));
  HttpFields whoami = {{"api", "KIVO.API.Auth"}, {"version", "1"}, {"method", "whoami"}};
  // Requests within the limit keep the session alive past it in total.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(error_code(client.post_form(kEntry, whoami)), 0) << i;
  }
  // Twice the limit without a request, so a slow machine or a coarse clock does not decide the
  // result.
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  EXPECT_EQ(error_code(client.post_form(kEntry, whoami)), 119);
}

}  // namespace
