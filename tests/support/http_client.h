// A small HTTP client for tests (libcurl): GET, form POST and multipart POST with a file. One
// client is one browser page: the cookies it receives are sent with its later requests, and
// the session token its sign-in answered goes in the X-Kivo-Token header of each, as the
// page sends it.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpFile {
  std::string name;      // the part's name
  std::string path;      // the file sent
  std::string filename;  // the file name the part carries
};

struct HttpResponse {
  long status = 0;  // 0: no answer (error says why)
  std::string error;
  HttpFields headers;  // names in lower case, in the order received
  std::string body;    // empty when the body went to a file

  // The value of the first header called name (lower case); "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// The csrf_token of a sign-in's or whoami's answer; "" when it has none.
std::string token_of(const HttpResponse& response);

// The session identifier of the response's Set-Cookie header "id=...; ..."; "" when it sets
// none.
std::string session_id_of(const HttpResponse& response);

class HttpClient {
 public:
  // base: "http://127.0.0.1:PORT"
  explicit HttpClient(std::string base);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The local address this client's connections come from (127.0.0.2, ...); "" for the
  // system's choice.
  void set_source_address(const std::string& address) { source_address_ = address; }
  // Request headers ("Name: value") sent with every later request of this client.
  void add_header(const std::string& line);
  // body_file: when not empty, the body is written there instead of into the response.
  HttpResponse get(const std::string& path, const std::string& body_file = "");
  // An application/x-www-form-urlencoded body of fields.
  HttpResponse post_form(const std::string& path, const HttpFields& fields);
  // A multipart/form-data body: the fields, then the files.
  HttpResponse post_multipart(const std::string& path, const HttpFields& fields,
                              const std::vector<HttpFile>& files);
  // Any method without a body (OPTIONS, DELETE, ...).
  HttpResponse request(const std::string& method, const std::string& path);

  // Signs in at the host's /webapi/entry.cgi; the session cookie and token it answers are
  // kept (a refused sign-in keeps the earlier ones).
  HttpResponse sign_in(const std::string& account, const std::string& password);

  // The token sent with each request; "" sends none.
  const std::string& token() const { return token_; }
  void set_token(const std::string& token) { token_ = token; }

  // path?name=value&... with names and values percent-encoded.
  static std::string query(const std::string& path, const HttpFields& fields);

 private:
  struct Call;
  HttpResponse perform(Call& call);

  std::string base_;
  std::vector<std::string> headers_;
  std::string token_;
  std::string source_address_;
  CURLSH* cookies_;  // the cookies every request of this client sends and keeps
};
