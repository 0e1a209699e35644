// Form get over HTTP against a running appliance: sessions by cookie and their token files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "supportform/token.h"
#include "tests/support/appliance_env.h"
#include "tests/support/appliance_suite.h"
#include "tests/support/http_client.h"
#include "tests/support/test_text.h"

namespace {

// Runs a whole appliance and checks over HTTP that the files in its token directory are the ones
// its Form get replies call for. The expected names are computed here, from the session id given
// at sign-in, the timestamp in each reply and the constant read from the appliance's settings. The
// same set then grows by a second browser's token, so each comparison also shows that earlier
// files stayed and nothing else appeared.
std::string token_constant_of(const RunningAppliance& appliance) {
  std::ifstream in(appliance.root_path("/etc/kivo/supportform.conf"));
  std::regex line("^token_constant=\"(.{16})\"$");
  // Only a quoted value of exactly 16 characters matches; with any other, the function returns an
  // empty string and the caller's size check stops the test.
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line)) return match[1];
  }
  return "";
}

struct FormGetReply {
  HttpResponse http;
  Json::Value data;
};

FormGetReply form_get(HttpClient& client) {
  FormGetReply reply;
  reply.http = client.post_form("/webapi/entry.cgi", {{"api", "KIVO.Core.SupportForm.Form"},
                                                      {"version", "1"},
                                                      {"method", "get"}});
  Json::Value envelope;
  Json::Reader().parse(reply.http.body, envelope);
  // An ASSERT cannot be used in a function that returns a value, so a failed call is recorded here
  // and the reply still goes back to the caller.
  EXPECT_EQ(envelope["success"], true) << reply.http.body;
  reply.data = envelope["data"];
  return reply;
}

TEST(FormGetOverHttp, ASessionKeepsItsCookieAndEachCallRecordsItsToken) {
  // Taken before the appliance starts, so that the last check can tell a directory the machine
  // already had from one made during the test.
  bool machine_had_token_dir = access("/tmp/supp_token", F_OK) == 0;
  RunningAppliance appliance(test_state_dir("form_get_http"));
  ASSERT_TRUE(appliance.ok()) << appliance.error();
  std::string base = base_url(appliance);
  std::string token_dir = appliance.root_path("/tmp/supp_token");
  std::string constant = token_constant_of(appliance);
  ASSERT_EQ(constant.size(), 16u);

  HttpClient browser(base);
  HttpResponse signed_in = browser.sign_in("admin", admin_password(appliance.state_dir()));
  std::string session = session_id_of(signed_in);
  ASSERT_FALSE(session.empty()) << "signing in gives the browser a session";
  EXPECT_NE(signed_in.header("set-cookie").find("HttpOnly"), std::string::npos);
  FormGetReply first = form_get(browser);
  // An empty id means the reply set no new session cookie.
  EXPECT_EQ(session_id_of(first.http), "") << "Form get keeps the session it is called in";
  FormGetReply second = form_get(browser);
  EXPECT_EQ(session_id_of(second.http), "") << "the kept cookie is still valid";

  std::set<std::string> expected;
  for (const FormGetReply* reply : {&first, &second}) {
    ASSERT_TRUE(reply->data["timestamp"].isIntegral());
    expected.insert(compute_token(session, reply->data["timestamp"].asUInt64(), constant));
  }
  EXPECT_EQ(dir_names(token_dir), expected);  // one file when both calls fell in the same second

  HttpClient other_browser(base);
  std::string other_session =
      session_id_of(other_browser.sign_in("admin", admin_password(appliance.state_dir())));
  FormGetReply third = form_get(other_browser);
  ASSERT_FALSE(other_session.empty());
  EXPECT_NE(other_session, session);
  // The session is part of the token, so this name differs from the first browser's even when the
  // timestamps are equal.
  expected.insert(compute_token(other_session, third.data["timestamp"].asUInt64(), constant));
  EXPECT_EQ(dir_names(token_dir), expected);

  // The token directory is the appliance's own, never the machine's.
  EXPECT_EQ(access("/tmp/supp_token", F_OK) == 0, machine_had_token_dir);
}

}  // namespace
