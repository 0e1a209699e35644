/*
 * Sends HTTP requests to one base address through libcurl and collects each reply in an
 * HttpResponse. The request methods fill a Call, which brings a fresh handle, and pass it to
 * perform; that sets the options, runs the transfer and puts any failure into error as text. What
 * lasts from one request to the next is kept in the client: added headers, source address, token
 * and the cookie share. sign_in posts the login and stores the token found in the JSON reply, and
 * perform then sends it with later requests.
 */
#include "tests/support/http_client.h"

#include <curl/curl.h>
#include <json/json.h>

#include <cctype>
#include <cstdio>
#include <memory>

namespace {

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct FileDeleter {
  void operator()(FILE* file) const { fclose(file); }
};

// libcurl may deliver a body in several pieces, so each is appended. Returning less than the size
// received would abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Called once per header line. The status line "HTTP/1.1 200 OK" has no colon and is passed over.
// Names are stored in lower case: "Set-Cookie: id=5" becomes "set-cookie" and "id=5".
size_t on_header(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t begin = line.find_first_not_of(" \t", colon + 1);
    size_t end = line.find_last_not_of(" \t\r\n");
    // For an empty value such as "X-A:" plus its line end, begin is the carriage return at 4 and
    // end the colon at 3, hence the end < begin test.
    std::string value = begin == std::string::npos || end < begin
                            ? std::string()
                            : line.substr(begin, end - begin + 1);
    static_cast<HttpResponse*>(user)->headers.emplace_back(name, value);
  }
  return size * count;
}

std::string escape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string out = escaped ? escaped : "";
  curl_free(escaped);
  return out;
}

}  // namespace

// Names are compared exactly, so name must be in lower case. When a header is repeated, the first
// one wins.
std::string HttpResponse::header(const std::string& name) const {
  for (const auto& header : headers) {
    if (header.first == name) return header.second;
  }
  return "";
}

// Tells an absent header from one with an empty value; header() gives "" for both.
bool HttpResponse::has_header(const std::string& name) const {
  for (const auto& header : headers) {
    if (header.first == name) return true;
  }
  return false;
}

// One request on a handle of its own: options never carry over from an earlier request.
struct HttpClient::Call {
  std::unique_ptr<CURL, EasyDeleter> curl{curl_easy_init()};
  std::string method;
  std::string path;
  std::string body_file;
  std::string form_body;
  bool has_form = false;
  std::unique_ptr<curl_mime, MimeDeleter> mime;  // after curl: freed before its handle
};

// Only cookies are shared between the handles. No lock callbacks are set, so one client must not
// be used by several threads at once. A share that could not be made is reported by perform.
HttpClient::HttpClient(std::string base) : base_(std::move(base)), cookies_(curl_share_init()) {
  if (cookies_ != nullptr) curl_share_setopt(cookies_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

HttpClient::~HttpClient() { curl_share_cleanup(cookies_); }

void HttpClient::add_header(const std::string& line) { headers_.push_back(line); }

std::string HttpClient::query(const std::string& path, const HttpFields& fields) {
  std::string out = path;
  char separator = '?';
  for (const auto& field : fields) {
    // Names and values are both escaped: "/a" with q = "x y" and n = "1" gives "/a?q=x%20y&n=1".
    // Without fields the path comes back unchanged.
    out += separator + escape(field.first) + "=" + escape(field.second);
    separator = '&';
  }
  return out;
}

HttpResponse HttpClient::get(const std::string& path, const std::string& body_file) {
  Call call;
  call.method = "GET";
  call.path = path;
  call.body_file = body_file;
  return perform(call);
}

HttpResponse HttpClient::post_form(const std::string& path, const HttpFields& fields) {
  Call call;
  call.method = "POST";
  call.path = path;
  // Kept apart from form_body so that a form without fields still goes out as a form POST with an
  // empty body.
  call.has_form = true;
  call.form_body = query("", fields);
  if (!call.form_body.empty()) call.form_body.erase(0, 1);  // the '?'
  return perform(call);
}

HttpResponse HttpClient::post_multipart(const std::string& path, const HttpFields& fields,
                                        const std::vector<HttpFile>& files) {
  Call call;
  call.method = "POST";
  call.path = path;
  call.mime.reset(curl_mime_init(call.curl.get()));
  for (const auto& field : fields) {
    curl_mimepart* part = curl_mime_addpart(call.mime.get());
    curl_mime_name(part, field.first.c_str());
    curl_mime_data(part, field.second.data(), field.second.size());
  }
  for (const HttpFile& file : files) {
    curl_mimepart* part = curl_mime_addpart(call.mime.get());
    curl_mime_name(part, file.name.c_str());
    curl_mime_filedata(part, file.path.c_str());
    // Must follow curl_mime_filedata, which sets the sent file name from the local path; this call
    // replaces it. The file itself is read during the transfer, so it must exist until then.
    curl_mime_filename(part, file.filename.c_str());
  }
  return perform(call);
}

HttpResponse HttpClient::request(const std::string& method, const std::string& path) {
  Call call;
  call.method = method;
  call.path = path;
  return perform(call);
}

HttpResponse HttpClient::perform(Call& call) {
  HttpResponse response;
  CURL* curl = call.curl.get();
  if (curl == nullptr || cookies_ == nullptr) {
    response.error = "no curl handle";
    return response;
  }
  std::string url = base_ + call.path;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::vector<std::string> lines = headers_;
  if (!token_.empty()) lines.push_back("X-Kivo-Token: " + token_);
  for (const std::string& line : lines) {
    // On failure curl_slist_append returns null and leaves the old list alone, so headers still
    // owns and frees it. On success grown includes the old list, which must be released before the
    // reset or it would be freed while in use.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) {
      response.error = "out of memory";
      return response;
    }
    headers.release();
    headers.reset(grown);
  }
  std::unique_ptr<FILE, FileDeleter> body_file;
  if (!call.body_file.empty()) {
    body_file.reset(fopen(call.body_file.c_str(), "wb"));
    if (!body_file) {
      response.error = "cannot open " + call.body_file;
      return response;
    }
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (!source_address_.empty()) {
    // The "host!" prefix makes libcurl take the text as an address or host name, not as the name
    // of a network interface.
    curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + source_address_).c_str());
  }
  // The client's cookies live in the share; "" switches the engine on without a file to read.
  curl_easy_setopt(curl, CURLOPT_SHARE, cookies_);
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  // libcurl does not copy this list; it has to live until the transfer is over, as it does in this
  // function.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  if (body_file) {
    // libcurl's own writer is fwrite to the data pointer.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body_file.get());
  } else {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  }
  if (call.mime) {
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, call.mime.get());
  } else if (call.has_form) {
    // libcurl keeps only the pointer here. The text belongs to the Call, which outlives the
    // transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.form_body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(call.form_body.size()));
  } else if (call.method != "GET") {
    // This changes only the method word; no body is sent.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  CURLcode code = curl_easy_perform(curl);
  // Buffered data may fail to reach the disk only at fclose, so its result counts. release()
  // prevents a second close, and a transfer error takes precedence over a write error.
  if (body_file && fclose(body_file.release()) != 0 && code == CURLE_OK) {
    response.error = "cannot write " + call.body_file;
    return response;
  }
  // Only transport failures end here. A reply such as 404 is a completed transfer: error stays
  // empty and status holds 404.
  if (code != CURLE_OK) {
    response.error = curl_easy_strerror(code);
    return response;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

HttpResponse HttpClient::sign_in(const std::string& account, const std::string& password) {
  HttpResponse response = post_form("/webapi/entry.cgi", {{"api", "KIVO.API.Auth"},
                                                          {"version", "1"},
                                                          {"method", "login"},
                                                          {"account", account},
                                                          {"passwd", password}});
  std::string token = token_of(response);
  // A reply without a token, such as a refused login, leaves an earlier token in place.
  if (!token.empty()) token_ = token;
  return response;
}

std::string token_of(const HttpResponse& response) {
  Json::Value reply;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const char* begin = response.body.data();
  if (!reader->parse(begin, begin + response.body.size(), &reply, &errors) ||
      !reply.isObject()) {
    return "";
  }
  const Json::Value data = reply.get("data", Json::Value());
  // Member lookup works on objects only, so the type is checked at each level before going deeper.
  if (!data.isObject()) return "";
  const Json::Value token = data.get("csrf_token", Json::Value());
  return token.isString() ? token.asString() : "";
}

std::string session_id_of(const HttpResponse& response) {
  const std::string cookie = response.header("set-cookie");
  // Looks at the first Set-Cookie header only, and the cookie must be named id. For
  // "id=abc;path=/" the semicolon is at 6, so 6 - 3 = 3 characters from position 3 give "abc";
  // without a semicolon the rest is taken.
  if (cookie.rfind("id=", 0) != 0) return "";
  return cookie.substr(3, cookie.find(';') == std::string::npos ? std::string::npos
                                                                : cookie.find(';') - 3);
}
