// The web API host's side of the module contract: what a handler receives, how it answers,
// and the dispatch and error-code rows the module exports.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace KIVO {

class APIRequest;
class APIResponse;

}  // namespace KIVO

// A handler serves one api/version/method and reports only through the response.
typedef void (*KIVOAPIHandler)(KIVO::APIRequest* request, KIVO::APIResponse* response);

// One row of the module's dispatch table; the table ends with a row of zeros.
struct KIVOAPIEntry {
  const char* api;
  int32_t version;
  const char* method;
  KIVOAPIHandler handler;
};

// One row of the module's result-code table; the table ends with code -1.
struct KIVOErrorCodeEntry {
  int32_t code;
  const char* text;
};

namespace KIVO {

// A typed request parameter: holds a value only when the request carried one that passed its check.
template <typename T>
class APIParameter {
 public:
  APIParameter() = default;
  explicit APIParameter(const T& value) : value_(value), present_(true) {}
  T Get(const T& fallback) const { return present_ ? value_ : fallback; }
  bool IsPresent() const { return present_; }

 private:
  T value_{};
  bool present_ = false;
};

// Optional extra check of a parameter value; null means none.
typedef bool (*APIParamValidator)(const Json::Value& value);

class APIRequest {
 public:
  APIRequest(Json::Value params, std::string session_id, std::string ui_language);

  // The named parameter, or all parameters as one object when name is empty; fallback when absent.
  Json::Value GetParam(const std::string& name, const Json::Value& fallback) const;
  // Necessity 0: optional. The value must be a JSON boolean (or array) and pass the validator.
  APIParameter<bool> GetAndCheckBool(const std::string& name, int necessity,
                                     APIParamValidator validator) const;
  APIParameter<Json::Value> GetAndCheckArray(const std::string& name, int necessity,
                                             APIParamValidator validator) const;
  std::string GetSessionID() const;
  std::string GetUILanguage() const;

 private:
  Json::Value params_;
  std::string session_id_;
  std::string ui_language_;
};

class APIResponse {
 public:
  APIResponse() = default;

  void SetSuccess(const Json::Value& data);
  void SetError(int code, const Json::Value& data);
  // false: the host sends no JSON reply for this request (a download answered it).
  void SetEnableOutput(bool enable);

  // Read by the host after the handler returned.
  bool IsAnswered() const { return answered_; }
  bool IsSuccess() const { return success_; }
  int ErrorCode() const { return error_code_; }
  const Json::Value& Data() const { return data_; }
  bool OutputEnabled() const { return output_enabled_; }

 private:
  bool answered_ = false;
  bool success_ = false;
  int error_code_ = 0;
  Json::Value data_;
  bool output_enabled_ = true;
};

// Streams a file to the client of the current request, with headers of its own.
class APIDownload {
 public:
  APIDownload();
  ~APIDownload();
  APIDownload(const APIDownload&) = delete;
  APIDownload& operator=(const APIDownload&) = delete;

  void SetHeader(const std::string& name, const std::string& value);
  // Copies the stream's bytes to the client until its end; 0, or -1 when the client went away.
  int Output(FILE* stream);

 private:
  struct Impl;
  Impl* impl_;
};

namespace WebAPIUtil {
// Writes the members of obj as application/x-www-form-urlencoded name=value pairs into out.
// encode: percent-encode names and values; append: keep what out already holds.
bool JsonObjTostrPair(const Json::Value& obj, std::string& out, bool encode, bool append);
}  // namespace WebAPIUtil

}  // namespace KIVO
