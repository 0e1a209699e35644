// GET|POST /webapi/entry.cgi: parameters, uploads, session, dispatch and the reply.
#include <fcntl.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "appliance/host/host.h"
#include "appliance/host/values.h"
#include "appliance/platform/webapi_host.h"
#include "frame/raii.h"

namespace {

// A request without a session can only be a sign-in, whose fields are small: a larger body is
// refused unread.
constexpr long long kMaxBodyWithoutSession = 64 * 1024;
constexpr char kModulePrefix[] = "KIVO.Core.SupportForm.";
// Stored upload paths are named by the host; a field of this suffix from the client would let
// it name any file as an upload, so such fields never reach a handler.
constexpr char kStoredPathSuffix[] = "_tmp";

// The uploads a request stored, removed when it ends unless a handler moved them away.
class StoredUploads {
 public:
  StoredUploads() = default;
  StoredUploads(const StoredUploads&) = delete;
  StoredUploads& operator=(const StoredUploads&) = delete;
  ~StoredUploads() { RemoveRemaining(); }

  // Removes the uploads still at their stored path.
  void RemoveRemaining() {
    for (const std::string& path : paths_) unlink(path.c_str());
    paths_.clear();
  }

  // Creates an empty file of mode 0600 under a fresh unguessable name in dir. 0 or -1.
  int Create(const std::string& dir, std::string& path) {
    std::string name;
    if (!random_hex(16, name)) return -1;
    path = dir + "/upload-" + name;
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return -1;
    paths_.push_back(path);
    return 0;
  }

 private:
  std::vector<std::string> paths_;
};

struct Upload {
  std::string name;
  std::string filename;
  std::string path;
};

// What mg_handle_form_request hands to the callbacks below. A request past the limits is
// refused once its body is read: the callbacks skip and drop what lies beyond them rather than
// abort, because civetweb 1.15 overruns a buffer when a url-encoded field is aborted.
struct FormState {
  const std::string* upload_dir;
  StoredUploads* stored;
  FieldList* fields;
  bool store_files;  // false: file parts are read past, never written anywhere
  std::vector<Upload> uploads;
  Upload pending;
  bool refused = false;
};

bool ends_with(const std::string& text, const char* suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

int on_field_found(const char* key, const char* filename, char* path, size_t pathlen,
                   void* user_data) {
  FormState& form = *static_cast<FormState*>(user_data);
  if (form.refused) return MG_FORM_FIELD_STORAGE_SKIP;
  // Never the client's to send: a file part so named would pass its file name off as a stored path.
  if (ends_with(key, kStoredPathSuffix)) return MG_FORM_FIELD_STORAGE_SKIP;
  if (form.fields->size() + form.uploads.size() >= kMaxFields) {
    form.refused = true;
    return MG_FORM_FIELD_STORAGE_SKIP;
  }
  if (filename == nullptr || filename[0] == '\0') {
    form.fields->emplace_back(key, "");
    return MG_FORM_FIELD_STORAGE_GET;
  }
  if (!form.store_files) return MG_FORM_FIELD_STORAGE_SKIP;
  std::string stored;
  if (form.stored->Create(*form.upload_dir, stored) != 0 || stored.size() >= pathlen) {
    fprintf(stderr, "kivo-webapi-host: cannot store an upload in %s: %s\n",
            form.upload_dir->c_str(), strerror(errno));
    form.refused = true;
    return MG_FORM_FIELD_STORAGE_SKIP;
  }
  memcpy(path, stored.c_str(), stored.size() + 1);
  form.pending = Upload{key, filename, stored};
  return MG_FORM_FIELD_STORAGE_STORE;
}

// Called once or more for one field, with successive pieces of its value.
int on_field_get(const char* /*key*/, const char* value, size_t size, void* user_data) {
  FormState& form = *static_cast<FormState*>(user_data);
  if (form.fields->empty() || form.fields->back().second.size() + size > kMaxFieldValue) {
    form.refused = true;
  }
  if (!form.refused && value != nullptr) form.fields->back().second.append(value, size);
  return MG_FORM_FIELD_HANDLE_GET;
}

// Called only for a file that was stored whole.
int on_field_store(const char* path, long long /*size*/, void* user_data) {
  FormState& form = *static_cast<FormState*>(user_data);
  if (form.pending.path == path) form.uploads.push_back(form.pending);
  return MG_FORM_FIELD_HANDLE_NEXT;
}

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

// The download of the request being served, written straight to its connection.
struct ConnectionDownload {
  mg_connection* conn;
  bool begun = false;
};

// Framing is the host's: a handler's header cannot change it or split a header line.
bool header_allowed(const std::string& name, const std::string& value) {
  static const char* const kFraming[] = {"Content-Length", "Transfer-Encoding", "Connection"};
  for (const char* framing : kFraming) {
    if (strcasecmp(name.c_str(), framing) == 0) return false;
  }
  return !name.empty() && name.find_first_of("\r\n:") == std::string::npos &&
         value.find_first_of("\r\n") == std::string::npos;
}

int download_begin(void* context, const KIVO::HeaderList& headers) {
  ConnectionDownload& download = *static_cast<ConnectionDownload*>(context);
  if (download.begun) return -1;
  download.begun = true;
  mg_connection* conn = download.conn;
  bool has_type = false;
  mg_response_header_start(conn, 200);
  for (const auto& header : headers) {
    if (!header_allowed(header.first, header.second)) continue;
    has_type = has_type || strcasecmp(header.first.c_str(), "Content-Type") == 0;
    mg_response_header_add(conn, header.first.c_str(), header.second.c_str(), -1);
  }
  if (!has_type) mg_response_header_add(conn, "Content-Type", "application/octet-stream", -1);
  mg_response_header_add(conn, "Transfer-Encoding", "chunked", -1);
  mg_response_header_add(conn, "Cache-Control", "no-store", -1);
  return mg_response_header_send(conn) == 0 ? 0 : -1;
}

int download_write(void* context, const char* data, size_t size) {
  ConnectionDownload& download = *static_cast<ConnectionDownload*>(context);
  return mg_send_chunk(download.conn, data, static_cast<unsigned>(size)) < 0 ? -1 : 0;
}

int download_end(void* context) { return download_write(context, "", 0); }

// Installs the download target for the handler call only.
class DownloadTargetScope {
 public:
  explicit DownloadTargetScope(const KIVO::DownloadTarget* target) {
    KIVO::SetDownloadTarget(target);
  }
  ~DownloadTargetScope() { KIVO::SetDownloadTarget(nullptr); }
  DownloadTargetScope(const DownloadTargetScope&) = delete;
  DownloadTargetScope& operator=(const DownloadTargetScope&) = delete;
};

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

int reply_error(mg_connection* conn, int code) {
  send_json(conn, 200, error_reply(code, Json::Value()), "");
  return 200;
}

}  // namespace

int64_t monotonic_seconds() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

std::string session_cookie(const mg_connection* conn) {
  const char* header = mg_get_header(conn, "Cookie");
  char id[65] = {};
  if (header == nullptr || mg_get_cookie(header, kSessionCookie, id, sizeof(id)) <= 0) return "";
  return id;
}

bool find_session(Host& host, const mg_connection* conn, SessionStore::Session& session) {
  return host.sessions.Find(session_cookie(conn), "", monotonic_seconds(), session);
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
  const char* verb = mg_get_request_info(conn)->request_method;
  bool is_post = strcmp(verb, "POST") == 0;
  if (!is_post && strcmp(verb, "GET") != 0) {
    mg_send_http_error(conn, 405, "%s", "GET or POST only");
    return 405;
  }

  if (is_post && !origin_allowed(conn)) {
    mg_send_http_error(conn, 403, "%s", "requests from other sites are refused");
    return 403;
  }
  SessionStore::Session session;
  bool signed_in = find_session(host, conn, session);
  if (!signed_in && (mg_get_request_info(conn)->content_length > kMaxBodyWithoutSession ||
                     query_names_other_api(conn))) {
    return reply_error(conn, kHostErrorNoSession);
  }

  // Declared first, so the stored uploads go on every path out of this function.
  StoredUploads stored;
  FieldList fields;
  // Only an administrator's request may leave files on disk: every module method needs one.
  FormState form{&host.upload_dir, &stored, &fields, signed_in && session.is_admin, {}, {}, false};
  bool readable = parse_query_string(mg_get_request_info(conn)->query_string, fields);
  size_t query_fields = fields.size();
  if (readable && is_post && has_body(conn)) {
    mg_form_data_handler handler = {on_field_found, on_field_get, on_field_store, &form};
    readable = mg_handle_form_request(conn, &handler) >= 0 && !form.refused;
  }
  Json::Value params = build_params(fields, form.uploads);
  Json::Value api = params.get("api", Json::Value());
  bool is_auth = api.isString() && api.asString() == kAuthApi;
  if (!signed_in && !is_auth) return reply_error(conn, kHostErrorNoSession);
  if (!readable) return reply_error(conn, kHostErrorBadRequest);

  // Only a request that is served may change the session's language, and only to a code that
  // handlers can use as a path component.
  Json::Value ui_lang = params.get("ui_lang", Json::Value());
  std::string chosen = ui_lang.isString() ? ui_lang.asString() : "";
  if (!is_path_component(chosen)) chosen.clear();
  if (is_auth) {
    FieldList body(fields.begin() + static_cast<long>(query_fields), fields.end());
    return handle_auth(host, conn, params, body, chosen, signed_in ? &session : nullptr);
  }
  if (!chosen.empty()) host.sessions.Find(session.id, chosen, monotonic_seconds(), session);

  const KIVOAPIEntry* row = nullptr;
  int code = route(host.table, params, row);
  if (code != 0) return reply_error(conn, code);
  if (!session.is_admin && starts_with(row->api, kModulePrefix)) {
    return reply_error(conn, kHostErrorNotAdministrator);
  }
  std::string language = session.language;
  if (language.empty()) language = language_from_accept(mg_get_header(conn, "Accept-Language"));
  if (language.empty()) language = host.default_language;

  KIVO::APIRequest request(std::move(params), session.id, language);
  KIVO::APIResponse response;
  ConnectionDownload download{conn};
  KIVO::DownloadTarget target{download_begin, download_write, download_end, &download};
  bool threw = false;
  {
    DownloadTargetScope scope(&target);
    try {
      row->handler(&request, &response);
    } catch (...) {
      threw = true;
    }
  }
  // Before the reply, so a client that has its answer finds its uploads gone.
  stored.RemoveRemaining();
  // A download answered the request: whatever came after cannot be sent any more.
  if (download.begun) return 200;
  std::string body;
  if (threw || !response.IsAnswered()) {
    fprintf(stderr, "kivo-webapi-host: %s %s gave no answer%s\n", row->api, row->method,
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
