// KIVO.API.Auth: signing in and out of the host.
#include <syslog.h>

#include <cstring>
#include <string>

#include "appliance/host/host.h"

namespace {

// The longest account name the system log is given.
constexpr size_t kMaxLoggedName = 64;

std::string cookie_of(const std::string& id) {
  return std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict";
}

// A value as the page sends it (JSON text) or as typed (curl): a digits-only password stays
// the digits it was.
bool body_text(const FieldList& fields, const char* name, std::string& text) {
  for (const auto& field : fields) {
    if (field.first != name) continue;
    Json::Value value = json_or_text(field.second);
    text = value.isString() ? value.asString() : field.second;
    return true;
  }
  return false;
}

// The name as the log may show it: one line of printable characters, cut short.
std::string loggable(const std::string& name) {
  std::string shown;
  for (char c : name.substr(0, kMaxLoggedName)) shown += c >= 0x20 && c < 0x7f ? c : '?';
  return shown;
}

// The session's account and token, the largest body the host takes, so that the page
// refuses a file past it before sending a byte, and the seconds without a request after which
// a session ends, so that it warns before.
Json::Value account_data(const Host& host, const SessionStore::Session& session) {
  Json::Value data(Json::objectValue);
  data["account"] = session.account;
  data["is_admin"] = session.is_admin;
  data["csrf_token"] = session.token;
  data["upload_cap"] = static_cast<Json::UInt64>(host.upload_cap);
  data["idle_timeout"] = static_cast<Json::Int64>(host.sessions.idle_limit());
  return data;
}

// What a browser says of where a call comes from: a page of this host itself, another page
// (of another site or port), or nothing (neither header: a program such as curl). The front
// door has refused every POST whose Origin names another page already, so an Origin on a POST
// here is this host's; a browser sends one on a GET only to another origin.
enum class CallSource { kOwnPage, kOtherPage, kUnsaid };

CallSource call_source(const mg_connection* conn) {
  const char* site = mg_get_header(conn, "Sec-Fetch-Site");
  const char* origin = mg_get_header(conn, "Origin");
  bool post = strcmp(mg_get_request_info(conn)->request_method, "POST") == 0;
  if (site != nullptr && strcmp(site, "same-origin") != 0) return CallSource::kOtherPage;
  if (origin != nullptr && !post) return CallSource::kOtherPage;
  return site != nullptr || origin != nullptr ? CallSource::kOwnPage : CallSource::kUnsaid;
}

// The caller's session: the one its token proves, or else, for a POST from a page of this
// host, the one its cookie alone names. So a tab without the token (a new one) learns it,
// while another site, which can make the browser send the cookie, never can: its call fails
// the origin check, and the answer carries no CORS permission for it to read.
const SessionStore::Session* browser_session(Host& host, const mg_connection* conn,
                                             const SessionStore::Session* proven,
                                             SessionStore::Session& by_cookie) {
  if (proven != nullptr) return proven;
  if (strcmp(mg_get_request_info(conn)->request_method, "POST") != 0 ||
      call_source(conn) != CallSource::kOwnPage) {
    return nullptr;
  }
  std::string id = session_cookie(conn);
  if (id.empty() || !host.sessions.find(id, "", monotonic_seconds(), by_cookie)) return nullptr;
  return &by_cookie;
}

int answer(mg_connection* conn, const std::string& body, const std::string& set_cookie = "") {
  send_json(conn, 200, body, set_cookie);
  return 200;
}

int login(Host& host, mg_connection* conn, const FieldList& body_fields,
          const std::string& language, const SessionStore::Session* session) {
  std::string account;
  std::string password;
  if (!body_text(body_fields, "account", account) || !body_text(body_fields, "passwd", password)) {
    return answer(conn, error_reply(kHostErrorBadRequest, Json::Value()));
  }
  int64_t now = monotonic_seconds();
  int64_t now_ms = monotonic_milliseconds();
  const std::string address = mg_get_request_info(conn)->remote_addr;
  const std::string key = LoginThrottle::key_of(account, account_exists(host.accounts, account));
  int64_t wait = 0;
  if (!host.throttle.begin(key, address, now_ms, wait)) {
    Json::Value data(Json::objectValue);
    data["retry_after"] = static_cast<Json::Int64>((wait + 999) / 1000);
    return answer(conn, error_reply(kHostErrorLoginLocked, data));
  }
  bool is_admin = false;
  if (!check_password(host.accounts, account, password, is_admin)) {
    syslog(LOG_AUTHPRIV | LOG_WARNING, "login failed for %s from %s", loggable(account).c_str(),
           address.c_str());
    return answer(conn, error_reply(kHostErrorBadLogin, Json::Value()));
  }
  host.throttle.succeeded(key, address);
  // The browser's session of this account stays, with its token: its other tabs go on. A
  // session is made only by a sign-in, so a cookie planted before names one of an account
  // whose password the planter knew: keeping it gives nothing away.
  SessionStore::Session kept;
  if (session != nullptr && session->account == account &&
      host.sessions.sign_in_again(session->id, is_admin, language, now, kept)) {
    return answer(conn, success_reply(account_data(host, kept)), cookie_of(kept.id));
  }
  // Another account's session in this browser ends: its cookie is replaced now.
  std::string kept_language = language;
  if (session != nullptr) {
    if (kept_language.empty()) kept_language = session->language;
    host.sessions.end(session->id);
  }
  SessionStore::Session made;
  if (!host.sessions.create(account, is_admin, kept_language, now, made)) {
    fprintf(stderr, "kivo-webapi-host: no random bytes for a session\n");
    return answer(conn, error_reply(kHostErrorUnknown, Json::Value()));
  }
  return answer(conn, success_reply(account_data(host, made)), cookie_of(made.id));
}

}  // namespace

int handle_auth(Host& host, mg_connection* conn, const Json::Value& params,
                const FieldList& body_fields, const std::string& language,
                const SessionStore::Session* session) {
  Json::Value version = params.get("version", Json::Value());
  Json::Value method = params.get("method", Json::Value());
  if (!version.isInt() || !method.isString()) {
    return answer(conn, error_reply(kHostErrorBadRequest, Json::Value()));
  }
  if (version.asInt() != 1) return answer(conn, error_reply(kHostErrorNoSuchVersion, Json::Value()));
  const std::string name = method.asString();
  if (name != "login" && name != "logout" && name != "whoami") {
    return answer(conn, error_reply(kHostErrorNoSuchMethod, Json::Value()));
  }
  if (name == "logout") {
    // Sign-out needs the token: another site's page cannot sign the browser out.
    if (session == nullptr) return answer(conn, error_reply(kHostErrorNoSession, Json::Value()));
    host.sessions.end(session->id);
    return answer(conn, success_reply(Json::Value()),
                  std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  }
  // Another site's page gets no token, and does not sign the browser in to an account of its
  // choosing.
  if (call_source(conn) == CallSource::kOtherPage) {
    return answer(conn, error_reply(kHostErrorNoSession, Json::Value()));
  }
  SessionStore::Session by_cookie;
  const SessionStore::Session* known = browser_session(host, conn, session, by_cookie);
  if (name == "login") return login(host, conn, body_fields, language, known);
  if (known == nullptr) return answer(conn, error_reply(kHostErrorNoSession, Json::Value()));
  return answer(conn, success_reply(account_data(host, *known)));
}
