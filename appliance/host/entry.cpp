// GET|POST /webapi/entry.cgi: parameters, uploads, session, dispatch and the reply.
#include <fcntl.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "appliance/host/host.h"
#include "appliance/host/multipart.h"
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

// Reads of a request body are this large, so file parts are written in pieces of about
// this size.
constexpr size_t kBodyBuffer = 1024 * 1024;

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

  // Creates an empty file of mode 0600 in dir under a fresh unguessable name that carries the
  // host's process id ("upload-PID-HEX"), so that uploads left by a host that died are known
  // as such. The open file, or an empty one with errno set.
  UniqueFd Create(const std::string& dir, std::string& path) {
    std::string name;
    if (!random_hex(16, name)) return UniqueFd();
    path = dir + "/upload-" + std::to_string(getpid()) + "-" + name;
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) paths_.push_back(path);
    return fd;
  }

 private:
  std::vector<std::string> paths_;
};

struct Upload {
  std::string name;
  std::string filename;
  std::string path;
};

bool ends_with(const std::string& text, const char* suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// 0, or -1 with errno set.
int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return -1;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

// The parts of a multipart body: fields into fields, file parts into stored uploads, or read
// and dropped unstored when files are not to be stored. A request past the limits is refused
// once its body is read: what lies beyond them is dropped, and its sender gets the answer.
class FormReceiver : public PartSink {
 public:
  // length: the body's length, -1 when unknown. share: what the stored parts take of the
  // disk that all uploads in flight may take.
  FormReceiver(const std::string& upload_dir, bool store_files, long long length,
               StoredUploads& stored, FieldList& fields, BudgetShare& share)
      : upload_dir_(upload_dir),
        store_files_(store_files),
        length_(length),
        stored_(stored),
        fields_(fields),
        share_(share) {}

  bool PartBegin(const PartHead& head) override {
    if (refused_) return false;
    // Never the client's to send: a file part so named would pass its file name off as a
    // stored path.
    if (ends_with(head.name, kStoredPathSuffix)) return false;
    if (fields_.size() + uploads_.size() + dropped_files_ >= kMaxFields) {
      refused_ = true;
      return false;
    }
    in_field_ = head.filename.empty();
    if (in_field_) {
      fields_.emplace_back(head.name, "");
      return true;
    }
    if (!store_files_) {
      ++dropped_files_;
      return false;
    }
    std::string path;
    file_ = stored_.Create(upload_dir_, path);
    if (!file_) return Refuse("cannot store an upload in", upload_dir_);
    pending_ = Upload{head.name, head.filename, path};
    written_ = 0;
    reserved_ = 0;
    // The most the part can hold: the rest of the body, when its length is known.
    claim_ = length_ > 0 && static_cast<uint64_t>(length_) > head.data_offset
                 ? static_cast<uint64_t>(length_) - head.data_offset
                 : 0;
    return true;
  }

  void PartData(const char* data, size_t size) override {
    if (refused_) return;
    if (in_field_) {
      std::string& value = fields_.back().second;
      if (value.size() + size > kMaxFieldValue) {
        refused_ = true;
        return;
      }
      value.append(data, size);
      return;
    }
    if (written_ + size > reserved_ && !Reserve(size)) return;
    if (write_all(file_.get(), data, size) != 0) {
      Refuse("cannot write", pending_.path);
      return;
    }
    written_ += size;
  }

  void PartEnd() override {
    if (refused_ || in_field_) return;
    // Gives back what the reservation holds past the data.
    if ((reserved_ > written_ && ftruncate(file_.get(), static_cast<off_t>(written_)) != 0) ||
        file_.close() != 0) {
      Refuse("cannot write", pending_.path);
      return;
    }
    share_.Give(reserved_ - written_);
    uploads_.push_back(pending_);
  }

  bool refused() const { return refused_; }
  // Refused because the uploads in flight would pass the cap.
  bool too_large() const { return too_large_; }
  const std::vector<Upload>& uploads() const { return uploads_; }

 private:
  // Reserves the next step of the part's space, enough for size more bytes: a step, or what
  // is left of the claimed length, so that the writes find their blocks allocated. Where the
  // file system cannot reserve, the part is written as it comes; the budget counts it alike.
  bool Reserve(size_t size) {
    uint64_t step = kReserveStep;
    if (claim_ > reserved_) step = std::min(step, claim_ - reserved_);
    step = std::max<uint64_t>(step, written_ + size - reserved_);
    if (!share_.Take(step)) {
      too_large_ = true;
      refused_ = true;
      file_.reset();
      return false;
    }
    fallocate(file_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_),
              static_cast<off_t>(step));
    reserved_ += step;
    return true;
  }

  bool Refuse(const char* what, const std::string& path) {
    fprintf(stderr, "kivo-webapi-host: %s %s: %s\n", what, path.c_str(), strerror(errno));
    refused_ = true;
    file_.reset();
    return false;
  }

  const std::string& upload_dir_;
  const bool store_files_;
  const long long length_;
  StoredUploads& stored_;
  FieldList& fields_;
  std::vector<Upload> uploads_;
  size_t dropped_files_ = 0;
  bool refused_ = false;
  bool in_field_ = false;
  BudgetShare& share_;
  bool too_large_ = false;
  UniqueFd file_;  // the file part being stored
  Upload pending_;
  uint64_t written_ = 0;   // of the file part
  uint64_t reserved_ = 0;  // of the file part, from its start
  uint64_t claim_ = 0;     // the most the file part can hold; 0 when not known
};

bool is_urlencoded(const char* content_type) {
  static const char kType[] = "application/x-www-form-urlencoded";
  return content_type == nullptr || strncasecmp(content_type, kType, sizeof(kType) - 1) == 0;
}

enum class Body { kRead, kUnreadable, kTooLarge };

// Reads the request's body, multipart or form-urlencoded, into fields and uploads (file parts
// stored in upload_dir, or dropped unwritten unless store_files). A body past cap bytes is
// refused before it is read when its length says so, else as soon as it passes the cap;
// whatever it stored stays in stored for the caller to remove. watched, when not null, is told
// how much has arrived, for the gate's deadlines.
Body receive_body(mg_connection* conn, const std::string& upload_dir, uint64_t cap,
                  bool store_files, BudgetShare& share, StoredUploads& stored,
                  FieldList& fields, std::vector<Upload>& uploads,
                  ConnectionGate::Connection* watched) {
  long long length = mg_get_request_info(conn)->content_length;
  if (length > 0 && static_cast<uint64_t>(length) > cap) return Body::kTooLarge;
  const char* type = mg_get_header(conn, "Content-Type");
  std::string boundary = multipart_boundary(type);
  if (boundary.empty() && !is_urlencoded(type)) return Body::kUnreadable;

  FormReceiver receiver(upload_dir, store_files, length, stored, fields, share);
  MultipartParser multipart(boundary, receiver);
  UrlencodedParser urlencoded(fields);
  BodyParser& parser = boundary.empty() ? static_cast<BodyParser&>(urlencoded) : multipart;
  uint64_t received = 0;
  bool too_large = false;
  BodyReader read = [&](char* buf, size_t size) -> long {
    // Never more than one byte past the cap: a read waits until it is filled.
    size = static_cast<size_t>(std::min<uint64_t>(size, cap - received + 1));
    int got = mg_read(conn, buf, size);
    if (got > 0) received += static_cast<uint64_t>(got);
    if (got > 0 && watched != nullptr) watched->received = received;
    if (received > cap) {
      too_large = true;
      return -1;
    }
    return got;
  };
  bool whole = read_body(read, parser, kBodyBuffer);
  if (too_large || receiver.too_large()) return Body::kTooLarge;
  // A body cut short by its sender, whichever way the library reports the early end.
  if (!whole || receiver.refused() || (length >= 0 && received != static_cast<uint64_t>(length))) {
    return Body::kUnreadable;
  }
  uploads = receiver.uploads();
  return Body::kRead;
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

// The methods that can hold their worker for minutes.
bool is_long_request(const KIVOAPIEntry& row) {
  static const char* const kLong[][2] = {{"KIVO.Core.SupportForm.Log", "download"},
                                         {"KIVO.Core.SupportForm.Form", "upload"},
                                         {"KIVO.Core.SupportForm.Job", "download"},
                                         {"KIVO.Core.SupportForm.Job", "retry"},
                                         {"KIVO.Core.SupportForm.Job", "retry_without_logs"}};
  for (const auto& method : kLong) {
    if (strcmp(row.api, method[0]) == 0 && strcmp(row.method, method[1]) == 0) return true;
  }
  return false;
}

// The calls that change state: never served over GET, which a link or an image can send.
bool changes_state(const std::string& api, const std::string& method) {
  static const char* const kChanging[][2] = {{"KIVO.Core.SupportForm.Form", "upload"},
                                             {"KIVO.Core.SupportForm.Service", "set"},
                                             {kAuthApi, "login"},
                                             {kAuthApi, "logout"}};
  for (const auto& call : kChanging) {
    if (api == call[0] && method == call[1]) return true;
  }
  return false;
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
      !host.sessions.Find(session_cookie(conn), "", monotonic_seconds(), found) ||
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
  const mg_request_info* info = mg_get_request_info(conn);
  std::shared_ptr<ConnectionGate::Connection> watched =
      host.gate.Find(info->remote_addr, info->remote_port);
  SessionStore::Session session;
  bool signed_in = find_session(host, conn, session);
  if (signed_in && watched) host.gate.SignedIn(*watched);
  if (!signed_in && (mg_get_request_info(conn)->content_length > kMaxBodyWithoutSession ||
                     query_names_other_api(conn))) {
    return reply_error(conn, kHostErrorNoSession);
  }

  // Declared first, so the stored uploads and their space go on every path out of here.
  BudgetShare share(host.upload_budget);
  StoredUploads stored;
  FieldList fields;
  std::vector<Upload> uploads;
  bool readable = parse_query_string(mg_get_request_info(conn)->query_string, fields);
  size_t query_fields = fields.size();
  if (readable && is_post && has_body(conn)) {
    // Only an administrator's request may leave files on disk: every module method needs one.
    bool store_files = signed_in && session.is_admin;
    // Without a session only sign-in's few fields are read.
    uint64_t cap = signed_in ? host.upload_cap : static_cast<uint64_t>(kMaxBodyWithoutSession);
    // A signed-in body must keep up the minimum rate; one without a session has its whole
    // deadline from the connection's start.
    if (signed_in && watched) {
      watched->body_start_ms = monotonic_milliseconds();
      watched->phase = ConnectionGate::kReadingBody;
    }
    Body body = receive_body(conn, host.upload_dir, cap, store_files, share, stored, fields,
                             uploads, watched.get());
    if (watched) watched->phase = ConnectionGate::kServing;
    if (watched && watched->too_slow) {
      stored.RemoveRemaining();
      send_json(conn, 408, error_reply(kHostErrorTooSlow, Json::Value()), "");
      return 408;
    }
    if (body == Body::kTooLarge) {
      stored.RemoveRemaining();
      if (!signed_in) return reply_error(conn, kHostErrorNoSession);
      send_json(conn, 413, error_reply(kHostErrorTooLarge, Json::Value()), "");
      return 413;
    }
    readable = body == Body::kRead;
  }
  // Whole: what follows is the host's own work, not the client's to stretch.
  if (watched) watched->phase = ConnectionGate::kServing;
  Json::Value params = build_params(fields, uploads);
  Json::Value api = params.get("api", Json::Value());
  bool is_auth = api.isString() && api.asString() == kAuthApi;
  if (!signed_in && !is_auth) return reply_error(conn, kHostErrorNoSession);
  if (!readable) return reply_error(conn, kHostErrorBadRequest);
  Json::Value method = params.get("method", Json::Value());
  if (!is_post && api.isString() && method.isString() &&
      changes_state(api.asString(), method.asString())) {
    send_json(conn, 405, error_reply(kHostErrorNeedsPost, Json::Value()), "");
    return 405;
  }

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
  LongRequestPlace place(host.long_requests, is_long_request(*row));
  if (place.refused()) {
    send_json(conn, 503, error_reply(kHostErrorBusy, Json::Value()), "");
    return 503;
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
