// GET|POST /webapi/entry.cgi: the session, the request's values, the route to its handler
// and the reply. The body and the download have files of their own.
#include <strings.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "appliance/host/download_target.h"
#include "appliance/host/host.h"
#include "appliance/host/request_body.h"
#include "appliance/host/values.h"

namespace {

// A request without a session can only be a sign-in, whose fields are small: a larger body is
// refused unread.
constexpr long long kMaxBodyWithoutSession = 64 * 1024;

Json::Value build_params(const FieldList& fields, const std::vector<Upload>& uploads) {
  Json::Value params(Json::objectValue);
  for (const auto& field : fields) {
    if (!ends_with(field.first, kStoredPathSuffix))
      params[field.first] = json_or_text(field.second);
  }
  for (const Upload& upload : uploads) {
    bool sent_as_field = false;
    for (const auto& field : fields) sent_as_field = sent_as_field || field.first == upload.name;
    if (!sent_as_field) params[upload.name] = upload.filename;
    params[upload.name + kStoredPathSuffix] = upload.path;
  }
  return params;
}

// Takes api, version and method out of params and finds their row. 0 or a host error code.
int route(const KIVOAPIEntry* table, Json::Value& params, const KIVOAPIEntry*& found) {
  Json::Value api;
  Json::Value version;
  Json::Value method;
  params.removeMember("api", &api);
  params.removeMember("version", &version);
  params.removeMember("method", &method);
  if (!api.isString() || !method.isString() || !version.isInt()) return kHostErrorBadRequest;
  bool api_known = false;
  bool method_known = false;
  for (const KIVOAPIEntry* row = table; row->api != nullptr; ++row) {
    if (api.asString() != row->api) continue;
    api_known = true;
    if (method.asString() != row->method) continue;
    method_known = true;
    if (version.asInt() == row->version) {
      found = row;
      return 0;
    }
  }
  if (!api_known) return kHostErrorNoSuchApi;
  return method_known ? kHostErrorNoSuchVersion : kHostErrorNoSuchMethod;
}

bool has_body(const mg_connection* conn) {
  return mg_get_request_info(conn)->content_length > 0 ||
         mg_get_header(conn, "Transfer-Encoding") != nullptr;
}

// A browser sends Origin with every POST; one that names another site is a page there
// trying to drive this one. Clients that send no Origin (curl, scripts) are not browsers.
bool origin_allowed(const mg_connection* conn) {
  const char* origin = mg_get_header(conn, "Origin");
  if (origin == nullptr) return true;
  std::string port = std::to_string(mg_get_request_info(conn)->server_port);
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// True when the query string names an api other than sign-in's: such a request needs a
// session, and without one its body need not be read at all.
bool query_names_other_api(const mg_connection* conn) {
  const char* query = mg_get_request_info(conn)->query_string;
  char api[128];
  if (query == nullptr || mg_get_var(query, strlen(query), "api", api, sizeof(api)) < 0) {
    return false;
  }
  return strcmp(api, kAuthApi) != 0;
}

// The calls that change state: never served over GET, which a link or an image can send.
bool changes_state(const ModuleMethods& module, const std::string& api,
                   const std::string& method) {
  if (api == kAuthApi) return method == "login" || method == "logout";
  return names_method(module.post_only, api, method);
}

int reply_error(mg_connection* conn, int code) {
  send_json(conn, 200, error_reply(code, Json::Value()), "");
  return 200;
}

// Who sends the request being served, and its connection as the gate watches it.
struct Caller {
  bool signed_in = false;
  SessionStore::Session session;
  std::shared_ptr<ConnectionGate::Connection> watched;
};

// What the request carried: the query's fields first, then the body's, and its stored
// uploads. Declared before the reply, so its uploads go on every path out.
struct Received {
  StoredUploads stored;
  FieldList fields;
  size_t query_fields = 0;
  std::vector<Upload> uploads;
  bool readable = false;
};

// Refuses what is wrong before anything is read: another verb, another site's POST. 0, or the
// HTTP status of the refusal sent.
int refuse_unread(mg_connection* conn, bool is_post) {
  const char* verb = mg_get_request_info(conn)->request_method;
  if (!is_post && strcmp(verb, "GET") != 0) {
    mg_send_http_error(conn, 405, "%s", "GET or POST only");
    return 405;
  }
  if (is_post && !origin_allowed(conn)) {
    mg_send_http_error(conn, 403, "%s", "requests from other sites are refused");
    return 403;
  }
  return 0;
}

// Reads the body of a POST into received. 0, or the HTTP status of the refusal sent.
int receive_post_body(Host& host, mg_connection* conn, const Caller& caller, BudgetShare& share,
                      Received& received) {
  ConnectionGate::Connection* watched = caller.watched.get();
  // Only an administrator's request may leave files on disk: every module method needs one.
  // Without a session only sign-in's few fields are read.
  BodyLimits limits{host.upload_dir,
                    caller.signed_in ? host.upload_cap
                                     : static_cast<uint64_t>(kMaxBodyWithoutSession),
                    caller.signed_in && caller.session.is_admin};
  // A signed-in body must keep up the minimum rate; one without a session has its whole
  // deadline from the connection's start.
  if (caller.signed_in && watched) {
    watched->body_start_ms = monotonic_milliseconds();
    watched->phase = ConnectionGate::kReadingBody;
  }
  Body body = receive_body(conn, limits, share, received.stored, received.fields,
                           received.uploads, watched);
  if (watched) watched->phase = ConnectionGate::kServing;
  if (watched && watched->too_slow) {
    received.stored.remove_remaining();
    send_json(conn, 408, error_reply(kHostErrorTooSlow, Json::Value()), "");
    return 408;
  }
  if (body == Body::kTooLarge) {
    received.stored.remove_remaining();
    if (!caller.signed_in) return reply_error(conn, kHostErrorNoSession);
    send_json(conn, 413, error_reply(kHostErrorTooLarge, Json::Value()), "");
    return 413;
  }
  received.readable = body == Body::kRead;
  return 0;
}

// Sends the answer of row's handler, which threw when threw.
int send_answer(mg_connection* conn, const KIVOAPIEntry& row, const KIVO::APIResponse& response,
                bool threw) {
  std::string body;
  if (threw || !response.IsAnswered()) {
    fprintf(stderr, "kivo-webapi-host: %s %s gave no answer%s\n", row.api, row.method,
            threw ? " (it threw)" : "");
    body = error_reply(kHostErrorUnknown, Json::Value());
  } else if (response.IsSuccess()) {
    body = success_reply(response.Data());
  } else {
    body = error_reply(response.ErrorCode(), response.Data());
  }
  send_json(conn, 200, body, "");
  return 200;
}

// Calls row's handler with request, its downloads going to the connection, and answers.
int call_handler(mg_connection* conn, const KIVOAPIEntry& row, KIVO::APIRequest& request,
                 StoredUploads& stored) {
  KIVO::APIResponse response;
  ConnectionDownload download(conn);
  bool threw = false;
  {
    DownloadTargetScope scope(&download.target());
    try {
      row.handler(&request, &response);
    } catch (...) {
      threw = true;
    }
  }
  // Before the reply, so a client that has its answer finds its uploads gone.
  stored.remove_remaining();
  // A download answered the request: whatever came after cannot be sent any more.
  if (download.begun()) return 200;
  return send_answer(conn, row, response, threw);
}

// Routes a signed-in caller's call of the module to its handler and answers it.
int serve_module_call(Host& host, mg_connection* conn, Json::Value params,
                      const SessionStore::Session& session, StoredUploads& stored) {
  const KIVOAPIEntry* row = nullptr;
  int code = route(host.table, params, row);
  if (code != 0) return reply_error(conn, code);
  if (!session.is_admin && starts_with(row->api, host.module.api_prefix.c_str())) {
    return reply_error(conn, kHostErrorNotAdministrator);
  }
  LongRequestPlace place(host.long_requests,
                         names_method(host.module.long_methods, row->api, row->method));
  if (place.refused()) {
    send_json(conn, 503, error_reply(kHostErrorBusy, Json::Value()), "");
    return 503;
  }
  std::string language = session.language;
  if (language.empty()) language = language_from_accept(mg_get_header(conn, "Accept-Language"));
  if (language.empty()) language = host.default_language;
  KIVO::APIRequest request(std::move(params), session.id, language);
  return call_handler(conn, *row, request, stored);
}

// Serves a request whose values are read: sign-in's own calls, or the module's.
int serve(Host& host, mg_connection* conn, bool is_post, Caller& caller, Received& received) {
  // Whole: what follows is the host's own work, not the client's to stretch.
  if (caller.watched) caller.watched->phase = ConnectionGate::kServing;
  Json::Value params = build_params(received.fields, received.uploads);
  Json::Value api = params.get("api", Json::Value());
  bool is_auth = api.isString() && api.asString() == kAuthApi;
  if (!caller.signed_in && !is_auth) return reply_error(conn, kHostErrorNoSession);
  if (!received.readable) return reply_error(conn, kHostErrorBadRequest);
  Json::Value method = params.get("method", Json::Value());
  if (!is_post && api.isString() && method.isString() &&
      changes_state(host.module, api.asString(), method.asString())) {
    send_json(conn, 405, error_reply(kHostErrorNeedsPost, Json::Value()), "");
    return 405;
  }
  // Only a request that is served may change the session's language, and only to a code that
  // handlers can use as a path component.
  Json::Value ui_lang = params.get("ui_lang", Json::Value());
  std::string chosen = ui_lang.isString() ? ui_lang.asString() : "";
  if (!is_path_component(chosen)) chosen.clear();
  if (is_auth) {
    const FieldList& fields = received.fields;
    FieldList body(fields.begin() + static_cast<long>(received.query_fields), fields.end());
    return handle_auth(host, conn, params, body, chosen,
                       caller.signed_in ? &caller.session : nullptr);
  }
  SessionStore::Session& session = caller.session;
  if (!chosen.empty()) host.sessions.find(session.id, chosen, monotonic_seconds(), session);
  return serve_module_call(host, conn, std::move(params), session, received.stored);
}

}  // namespace

int64_t monotonic_seconds() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

int64_t monotonic_milliseconds() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string session_cookie(const mg_connection* conn) {
  const char* header = mg_get_header(conn, "Cookie");
  char id[65] = {};
  if (header == nullptr || mg_get_cookie(header, kSessionCookie, id, sizeof(id)) <= 0) return "";
  return id;
}

bool find_session(Host& host, const mg_connection* conn, SessionStore::Session& session) {
  const char* token = mg_get_header(conn, kTokenHeader);
  SessionStore::Session found;
  if (token == nullptr ||
      !host.sessions.find(session_cookie(conn), "", monotonic_seconds(), found) ||
      !equal_in_constant_time(token, found.token)) {
    return false;
  }
  session = found;
  return true;
}

int send_json(mg_connection* conn, int status, const std::string& body,
              const std::string& set_cookie) {
  mg_response_header_start(conn, status);
  mg_response_header_add(conn, "Content-Type", "application/json", -1);
  mg_response_header_add(conn, "Content-Length", std::to_string(body.size()).c_str(), -1);
  mg_response_header_add(conn, "Cache-Control", "no-store", -1);
  if (!set_cookie.empty()) mg_response_header_add(conn, "Set-Cookie", set_cookie.c_str(), -1);
  if (mg_response_header_send(conn) != 0) return -1;
  return mg_write(conn, body.data(), body.size()) == static_cast<int>(body.size()) ? 0 : -1;
}


int handle_entry(mg_connection* conn, void* data) {
  Host& host = *static_cast<Host*>(data);
  const mg_request_info* info = mg_get_request_info(conn);
  bool is_post = strcmp(info->request_method, "POST") == 0;
  if (int refused = refuse_unread(conn, is_post)) return refused;
  Caller caller;
  caller.watched = host.gate.find(info->remote_addr, info->remote_port);
  caller.signed_in = find_session(host, conn, caller.session);
  if (caller.signed_in && caller.watched) host.gate.signed_in(*caller.watched);
  if (!caller.signed_in &&
      (info->content_length > kMaxBodyWithoutSession || query_names_other_api(conn))) {
    return reply_error(conn, kHostErrorNoSession);
  }
  // Declared first, so the stored uploads and their space go on every path out of here.
  BudgetShare share(host.upload_budget);
  Received received;
  received.readable = parse_query_string(info->query_string, received.fields);
  received.query_fields = received.fields.size();
  if (received.readable && is_post && has_body(conn)) {
    if (int refused = receive_post_body(host, conn, caller, share, received)) return refused;
  }
  return serve(host, conn, is_post, caller, received);
}
