// The web API host objects that a handler sees: request, response, download responder, and
// the form-body writer.
#include "platform/webapi.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "appliance/platform/webapi_host.h"
#include "frame/json_text.h"

namespace KIVO {

namespace {

thread_local const DownloadTarget* t_download_target = nullptr;

// Downloads are copied in pieces of this size, so memory stays flat whatever the stream's size.
constexpr size_t kDownloadPiece = 64 * 1024;

// The parameter when it is present, of the wanted type and passes the validator.
const Json::Value* checked_param(const Json::Value& params, const std::string& name,
                                 bool (Json::Value::*is_type)() const,
                                 APIParamValidator validator) {
  if (!params.isObject() || !params.isMember(name)) return nullptr;
  const Json::Value& value = params[name];
  if (!(value.*is_type)()) return nullptr;
  if (validator != nullptr && !validator(value)) return nullptr;
  return &value;
}

// application/x-www-form-urlencoded: unreserved bytes as they are, blank as '+', the rest %XX.
void append_form_encoded(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
}

}  // namespace

void SetDownloadTarget(const DownloadTarget* target) { t_download_target = target; }

APIRequest::APIRequest(Json::Value params, std::string session_id, std::string ui_language)
    : params_(std::move(params)),
      session_id_(std::move(session_id)),
      ui_language_(std::move(ui_language)) {}

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& fallback) const {
  if (name.empty()) return params_;
  if (!params_.isObject() || !params_.isMember(name)) return fallback;
  return params_[name];
}

// A required parameter that is missing reads the same as an optional one that is missing: not
// present. The caller decides what that means, so the necessity selects nothing here.
APIParameter<bool> APIRequest::GetAndCheckBool(const std::string& name, int /*necessity*/,
                                               APIParamValidator validator) const {
  const Json::Value* value = checked_param(params_, name, &Json::Value::isBool, validator);
  return value ? APIParameter<bool>(value->asBool()) : APIParameter<bool>();
}

APIParameter<Json::Value> APIRequest::GetAndCheckArray(const std::string& name, int /*necessity*/,
                                                       APIParamValidator validator) const {
  const Json::Value* value = checked_param(params_, name, &Json::Value::isArray, validator);
  return value ? APIParameter<Json::Value>(*value) : APIParameter<Json::Value>();
}

std::string APIRequest::GetSessionID() const { return session_id_; }

std::string APIRequest::GetUILanguage() const { return ui_language_; }

void APIResponse::SetSuccess(const Json::Value& data) {
  answered_ = true;
  success_ = true;
  error_code_ = 0;
  data_ = data;
}

void APIResponse::SetError(int code, const Json::Value& data) {
  answered_ = true;
  success_ = false;
  error_code_ = code;
  data_ = data;
}

void APIResponse::SetEnableOutput(bool enable) { output_enabled_ = enable; }

struct APIDownload::Impl {
  HeaderList headers;
};

APIDownload::APIDownload() : impl_(new Impl) {}

APIDownload::~APIDownload() { delete impl_; }

void APIDownload::SetHeader(const std::string& name, const std::string& value) {
  impl_->headers.emplace_back(name, value);
}

int APIDownload::Output(FILE* stream) {
  const DownloadTarget* target = t_download_target;
  if (target == nullptr || stream == nullptr) return -1;
  if (target->begin(target->context, impl_->headers) != 0) return -1;
  std::unique_ptr<char[]> piece(new char[kDownloadPiece]);
  for (;;) {
    size_t got = fread(piece.get(), 1, kDownloadPiece, stream);
    if (got > 0 && target->write(target->context, piece.get(), got) != 0) return -1;
    if (got < kDownloadPiece) break;
  }
  // A read error leaves the body unended, so the client sees a cut transfer, not a whole file.
  if (ferror(stream)) return -1;
  return target->end(target->context);
}

namespace WebAPIUtil {

bool JsonObjTostrPair(const Json::Value& obj, std::string& out, bool encode, bool append) {
  if (!obj.isObject() && !obj.isNull()) return false;
  std::string pairs = append ? out : std::string();
  for (Json::Value::const_iterator it = obj.begin(); it != obj.end(); ++it) {
    if (!pairs.empty()) pairs += '&';
    std::string name = it.name();
    std::string text = json_field_text(*it);
    if (encode) {
      append_form_encoded(pairs, name);
      pairs += '=';
      append_form_encoded(pairs, text);
    } else {
      pairs += name;
      pairs += '=';
      pairs += text;
    }
  }
  out = std::move(pairs);
  return true;
}

}  // namespace WebAPIUtil

}  // namespace KIVO
