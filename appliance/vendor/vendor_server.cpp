#include "appliance/vendor/vendor_server.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "appliance/vendor/vendor_log.h"
#include "frame/io.h"

namespace {

// Why a request was not recorded: an HTTP status and a short text for the log and the reply.
struct Refusal {
  int status = 0;
  const char* reason = "";
  explicit operator bool() const { return status != 0; }
};

// Collects the parts of a multipart body into the record: text parts as fields, the one
// part that carries a file name as the record's file. After a refusal the rest of the body is
// still read, and dropped, so the client gets the answer instead of a reset connection.
class MultipartSink {
 public:
  explicit MultipartSink(RequestRecord& record) : record_(record) {}

  bool on_part(const httplib::MultipartFormData& part) {
    finish();
    if (refusal_) return true;
    if (part.filename.empty()) {
      state_ = kText;
      name_ = part.name;
    } else if (record_.has_file()) {
      refuse(400, "more than one file part");
    } else if (record_.begin_file(part.name, part.filename) < 0) {
      refuse(500, "cannot store the file part");
    } else {
      state_ = kFile;
    }
    return true;
  }

  bool on_data(const char* data, size_t size) {
    if (state_ == kFile && record_.write_file(data, size) < 0) {
      refuse(500, "cannot store the file part");
    } else if (state_ == kText) {
      text_bytes_ += size;
      if (text_bytes_ > kMaxFieldBytes) {
        refuse(413, "fields too large");
      } else {
        text_.append(data, size);
      }
    }
    return true;
  }

  // Ends the part under way; called before each new part and after the body.
  void finish() {
    State ended = state_;
    state_ = kNone;
    if (ended == kFile && record_.end_file() < 0) refuse(500, "cannot store the file part");
    if (ended == kText) record_.add_field(std::move(name_), std::move(text_));
    name_.clear();
    text_.clear();
  }

  const Refusal& refusal() const { return refusal_; }

 private:
  enum State { kNone, kText, kFile };

  void refuse(int status, const char* reason) {
    if (!refusal_) refusal_ = {status, reason};
    state_ = kNone;
  }

  RequestRecord& record_;
  State state_ = kNone;
  std::string name_;
  std::string text_;
  size_t text_bytes_ = 0;
  Refusal refusal_;
};

// Splits an application/x-www-form-urlencoded body into the record's fields, in order.
void add_urlencoded_fields(const std::string& body, RequestRecord& record) {
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      size_t equals = pair.find('=');
      std::string name = pair.substr(0, equals);
      std::string text = equals == std::string::npos ? "" : pair.substr(equals + 1);
      record.add_field(httplib::detail::decode_url(name, true),
                       httplib::detail::decode_url(text, true));
    }
    start = end + 1;
  }
}

// Reads the whole body into the record. A refusal when it cannot be had whole or is not
// acceptable.
Refusal receive(const httplib::Request& req, const httplib::ContentReader& reader,
                RequestRecord& record) {
  const Refusal broken = {400, "request not received whole"};
  if (req.is_multipart_form_data()) {
    MultipartSink sink(record);
    bool whole = reader(
        [&sink](const httplib::MultipartFormData& part) { return sink.on_part(part); },
        [&sink](const char* data, size_t size) { return sink.on_data(data, size); });
    if (!whole) return broken;
    sink.finish();
    return sink.refusal();
  }
  std::string body;
  bool too_large = false;
  bool whole = reader([&body, &too_large](const char* data, size_t size) {
    too_large = too_large || body.size() + size > kMaxFieldBytes;
    if (!too_large) body.append(data, size);
    return true;
  });
  if (!whole) return broken;
  if (too_large) return {413, "fields too large"};
  add_urlencoded_fields(body, record);
  return {};
}

// The most of a scripted reply file that is read.
constexpr size_t kReplyFileCap = 16 * 1024 * 1024;

// Reads a whole reply file. 1: read; 0: absent; -1: present but unreadable, a link, no regular
// file or past kReplyFileCap (logged).
int read_text_file(const std::string& path, std::string* text) {
  if (read_store_file(path, kReplyFileCap, *text) == 0) return 1;
  if (errno == ENOENT) return 0;
  vendor_log("cannot read %s: %s", path.c_str(), store_read_problem(errno, kReplyFileCap).c_str());
  return -1;
}

struct Reply {
  int status;
  std::string body;
};

const char* default_body(const std::string& kind) {
  if (kind == "form") {
    return "{\"success\":true,\"message\":\"Thank you. Your support request has been received.\"}";
  }
  if (kind == "account") return "{\"result\":{\"code\":\"good\"}}";
  return "{\"success\":true}";
}

// The reply to a request of kind: DIR/replies/KIND.json and KIND.status when they exist,
// read anew for every request so a test can change them between requests.
Reply scripted_reply(const std::string& replies_dir, const std::string& kind) {
  Reply reply = {200, default_body(kind)};
  std::string base = replies_dir + "/" + kind;
  std::string body;
  if (read_text_file(base + ".json", &body) > 0) reply.body = body;
  std::string status_text;
  if (read_text_file(base + ".status", &status_text) > 0) {
    char* end = nullptr;
    long status = strtol(status_text.c_str(), &end, 10);
    while (end != nullptr && (*end == '\n' || *end == '\r' || *end == ' ')) ++end;
    if (end == status_text.c_str() || *end != '\0' || status < 200 || status > 599) {
      vendor_log("ignoring %s.status: not an HTTP status", base.c_str());
    } else {
      reply.status = static_cast<int>(status);
    }
  }
  return reply;
}

using KindOf = std::string (*)(const RequestRecord&);

std::string support_kind(const RequestRecord& record) {
  const std::string* method = record.field("method");
  return method != nullptr && *method == "chkUploadFileSize" ? "size_check" : "form";
}

std::string account_kind(const RequestRecord&) { return "account"; }

void handle(const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& reader, RecordStore& store, KindOf kind_of) {
  RequestRecord record(store);
  Refusal refusal;
  if (record.open() < 0) {
    refusal = {500, "cannot make a record folder"};
  } else {
    refusal = receive(req, reader, record);
  }
  std::string kind;
  std::string name;
  if (!refusal) {
    kind = kind_of(record);
    if (record.commit(kind, &name) < 0) refusal = {500, "cannot write the record"};
  }
  if (refusal) {
    res.status = refusal.status;
    res.set_content(std::string(refusal.reason) + "\n", "text/plain");
    vendor_log("%s not recorded, status %d: %s", req.path.c_str(), refusal.status,
               refusal.reason);
    return;
  }
  Reply reply = scripted_reply(store.replies_dir(), kind);
  res.status = reply.status;
  res.set_content(reply.body, "application/json");
  vendor_log("%s %s, status %d", kind.c_str(), name.c_str(), reply.status);
}

// The paths as the patterns of the router, which reads them as regular expressions.
constexpr char kSupportPattern[] = "/support/obx_supportform/cgi/receive_support\\.php";
constexpr char kAccountPattern[] = "/account/auth";

}  // namespace

void vendor_routes(httplib::Server& server, RecordStore& store) {
  server.Post(kSupportPattern, [&store](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    handle(req, res, reader, store, support_kind);
  });
  server.Post(kAccountPattern, [&store](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    handle(req, res, reader, store, account_kind);
  });
}
