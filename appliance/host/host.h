// The web API host: the module's table, the upload directory and the sessions, and the
// request handlers that civetweb calls on its worker threads with the Host as callback data.
#pragma once

#include <civetweb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "appliance/host/accounts.h"
#include "appliance/host/connection_gate.h"
#include "appliance/host/long_requests.h"
#include "appliance/host/sessions.h"
#include "appliance/host/upload_budget.h"
#include "appliance/host/values.h"
#include "platform/webapi.h"

// The host's own error codes in the reply envelope.
enum HostError {
  kHostErrorUnknown = 100,     // the handler threw or answered nothing
  kHostErrorBadRequest = 101,  // missing or ill-typed api/version/method, unreadable body
  kHostErrorNoSuchApi = 102,
  kHostErrorNoSuchMethod = 103,
  kHostErrorNoSuchVersion = 104,
  kHostErrorNotAdministrator = 105,  // signed in, but not in the administrators group
  kHostErrorBusy = 106,              // every place for long requests is taken; try again later
  kHostErrorNeedsPost = 107,         // a call that changes state came as GET (HTTP 405 too)
  kHostErrorNoSession = 119,         // not signed in, the session ended, or no right token
  kHostErrorBadLogin = 400,          // wrong account or password
  kHostErrorLoginLocked = 407,       // too many sign-in tries just now: wait data.retry_after s
  kHostErrorTooSlow = 408,           // an upload slower than the minimum rate (HTTP 408 too)
  kHostErrorTooLarge = 413,          // a request body past the upload cap (HTTP 413 too)
};

// The host's own API: sign-in, sign-out and who is signed in.
constexpr char kAuthApi[] = "KIVO.API.Auth";
// The cookie that carries the session's identifier.
constexpr char kSessionCookie[] = "id";
// The request header that carries the session's token.
constexpr char kTokenHeader[] = "X-Kivo-Token";

// The host's settings: key="value" lines; a missing file or key leaves the default.
constexpr char kHostSettingsFile[] = "/etc/kivo/webapi-host.conf";
constexpr char kSettingUploadCap[] = "upload_cap";
constexpr uint64_t kDefaultUploadCap = 4ULL << 30;
constexpr char kSettingSessionIdle[] = "session_idle_timeout";
constexpr uint64_t kDefaultSessionIdle = 15 * 60;
constexpr char kSettingSessionsPerAccount[] = "sessions_per_account";
constexpr uint64_t kDefaultSessionsPerAccount = 16;
constexpr char kSettingConnectionsPerAddress[] = "connections_per_address";
constexpr char kSettingUploadMinRate[] = "upload_min_rate";
constexpr char kSettingUploadGrace[] = "upload_grace_seconds";
// The module's methods as the host must know them, named in its settings so that a new method
// needs no change of the host.
constexpr char kSettingModuleApiPrefix[] = "module_api_prefix";
constexpr char kDefaultModuleApiPrefix[] = "KIVO.Core.SupportForm.";
constexpr char kSettingLongMethods[] = "long_methods";
constexpr char kDefaultLongMethods[] =
    "KIVO.Core.SupportForm.Log.download,KIVO.Core.SupportForm.Form.upload,"
    "KIVO.Core.SupportForm.Job.download,KIVO.Core.SupportForm.Job.retry,"
    "KIVO.Core.SupportForm.Job.retry_without_logs";
constexpr char kSettingPostOnlyMethods[] = "post_only_methods";
constexpr char kDefaultPostOnlyMethods[] =
    "KIVO.Core.SupportForm.Form.upload,KIVO.Core.SupportForm.Service.set,"
    "KIVO.Core.SupportForm.Job.retry,KIVO.Core.SupportForm.Job.retry_without_logs,"
    "KIVO.Core.SupportForm.Job.remove,KIVO.Core.SupportForm.Job.cancel,"
    "KIVO.Core.SupportForm.Job.exclude,KIVO.Core.SupportForm.Job.send,"
    "KIVO.Core.SupportForm.Job.discard,KIVO.Core.SupportForm.Mask.lookup";

// One method of one API.
struct MethodName {
  std::string api;
  std::string method;
};
using MethodNames = std::vector<MethodName>;

// A list of methods as a setting writes it: "API.method" entries separated by commas, the
// method being what follows the last dot. False, leaving names unchanged, when an entry has
// no API or no method; "" is the empty list.
bool parse_method_names(const std::string& text, MethodNames& names);
// True when names holds api's method.
bool names_method(const MethodNames& names, const std::string& api, const std::string& method);

// What the host knows of the module's methods.
struct ModuleMethods {
  // Calls of APIs whose names begin with it need an administrator.
  std::string api_prefix = kDefaultModuleApiPrefix;
  // The methods that can hold their worker for minutes: they take a long request's place.
  MethodNames long_methods;
  // The methods that change state: never served over GET, which a link or an image can send.
  // The host's own login and logout are always among them.
  MethodNames post_only;
};

struct Host {
  const KIVOAPIEntry* table = nullptr;  // the module's, up to its row of zeros
  std::string upload_dir;
  uint64_t upload_cap = kDefaultUploadCap;  // bytes of one request body, refused past it
  UploadBudget upload_budget{kDefaultUploadCap};  // of all stored uploads in flight
  std::string default_language;  // the appliance's own, read at start
  SessionStore sessions;
  AccountFiles accounts;
  LoginThrottle throttle;
  LongRequestPlaces long_requests{kLongRequestCap};
  ConnectionGate gate;
  ModuleMethods module;
};

// Reads the host setting key into value, which keeps its value when the setting is absent. 0,
// or -1 when it is not a positive number (logged, naming unit).
int load_positive_setting(const char* key, const char* unit, uint64_t& value);
// Reads the module's method settings into module, each absent one taking its default. 0, or -1
// when a list is not one (logged).
int load_module_methods(ModuleMethods& module);

// Seconds of the monotonic clock that session times are counted in.
int64_t monotonic_seconds();
// Milliseconds of the same clock, for sign-in tries and request deadlines.
int64_t monotonic_milliseconds();

// The live session that the request's cookie names, its idle time started anew, when the
// request carries that session's token. False when there is none or the token is missing or
// another.
bool find_session(Host& host, const mg_connection* conn, SessionStore::Session& session);
// The session identifier the request's cookie carries, "" when none.
std::string session_cookie(const mg_connection* conn);

// GET|POST /webapi/entry.cgi
int handle_entry(mg_connection* conn, void* host);
// GET /webapi/notifications: the signed-in account's notifications
int handle_notifications(mg_connection* conn, void* host);
// GET /webapi/texts?lang=X, or without a query the languages that have a table
int handle_texts(mg_connection* conn, void* host);

// KIVO.API.Auth: login, logout, whoami. params are the request's values, body_fields the
// fields its body carried (a password is taken from the body only, never from the URL);
// session is the caller's, or null. Answers the request and returns its HTTP status.
int handle_auth(Host& host, mg_connection* conn, const Json::Value& params,
                const FieldList& body_fields, const std::string& language,
                const SessionStore::Session* session);

// Sends a whole reply of content type application/json, with a Set-Cookie header when
// set_cookie is not empty. 0, or -1 when the client went away.
int send_json(mg_connection* conn, int status, const std::string& body,
              const std::string& set_cookie);
