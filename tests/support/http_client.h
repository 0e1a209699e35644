// A small HTTP client for tests (libcurl): GET, form POST and multipart POST with a file. One
// client is one browser: the cookies it receives are sent with its later requests.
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

class HttpClient {
 public:
  // base: "http://127.0.0.1:PORT"
  explicit HttpClient(std::string base);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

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

  // Signs in at the host's /webapi/entry.cgi; the session cookie it answers is kept.
  HttpResponse sign_in(const std::string& account, const std::string& password);

  // path?name=value&... with names and values percent-encoded.
  static std::string query(const std::string& path, const HttpFields& fields);

 private:
  struct Call;
  HttpResponse perform(Call& call);

  std::string base_;
  std::vector<std::string> headers_;
  CURLSH* cookies_;  // the cookies every request of this client sends and keeps
};
