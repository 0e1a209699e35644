// The online-account service client: one HTTPS POST to the account service named by the
// platform's settings, through the appliance's proxy when its setting says so, with the
// server's certificate and host name verified against the system's trust store.

#include "platform/payment.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "appliance/platform/klibc_internal.h"
#include "frame/curl_proxy.h"
#include "frame/number_text.h"
#include "frame/settings.h"

namespace {

constexpr char kPlatformConf[] = "/etc/kivo/platform.conf";
constexpr long kTimeoutSeconds = 30;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A time limit of the module's settings file, which also governs this call; fallback when it
// is absent or not a number of seconds from 1 to kMaxSettingSeconds.
long seconds_setting(const char* key, long fallback) {
  char text[32] = "";
  if (KLIBCFileGetKeyValue(kSettingsFile, key, text, sizeof text, 0) <= 0) return fallback;
  uint64_t seconds = 0;
  return parse_bounded_number(text, 1, kMaxSettingSeconds, seconds) ? static_cast<long>(seconds)
                                                                   : fallback;
}

// Puts text in the response's reply, cut to fit and always NUL-terminated.
void set_reply(LIBMYVY_KIVO_RESPONSE* response, const char* text) {
  snprintf(response->reply_buf, sizeof response->reply_buf, "%s", text);
  response->reply = response->reply_buf;
}

// Where the answer goes: the response's reply buffer and how much of it is used.
struct ReplySink {
  LIBMYVY_KIVO_RESPONSE* response;
  size_t used;
};

// Appends the received bytes to the reply while it has room; the rest is dropped, not refused,
// so an over-long answer still completes the transfer and arrives cut.
size_t take_reply(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  size_t bytes = size * count;
  size_t room = sizeof sink->response->reply_buf - 1 - sink->used;
  size_t taken = bytes < room ? bytes : room;
  memcpy(sink->response->reply_buf + sink->used, data, taken);
  sink->used += taken;
  sink->response->reply_buf[sink->used] = '\0';
  return bytes;
}

// The setting is "host:port"; anything that could turn it into another URL is refused.
bool is_host_and_port(const char* text) {
  if (*text == '\0') return false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (!isalnum(static_cast<unsigned char>(*c)) && strchr(".-:[]", *c) == nullptr) return false;
  }
  return true;
}

// Appends name=value, the value escaped for a form-urlencoded body. false without memory.
bool append_field(CURL* curl, const char* name, const char* value, std::string* body) {
  char* escaped = curl_easy_escape(curl, value, 0);
  if (escaped == nullptr) return false;
  if (!body->empty()) *body += '&';
  *body += name;
  *body += '=';
  *body += escaped;
  // The escaped password must not linger in freed memory.
  memset(escaped, 0, strlen(escaped));
  curl_free(escaped);
  return true;
}

// Runs the POST; the reply gets the body, or curl's error text when the transfer failed.
int post_auth(const char* host, const char* user, const char* password, const char* lang,
              LIBMYVY_KIVO_RESPONSE* response) {
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    set_reply(response, "curl_easy_init failed");
    return -1;
  }
  std::string body;
  if (!append_field(curl.get(), "user", user, &body) ||
      !append_field(curl.get(), "password", password, &body) ||
      !append_field(curl.get(), "lang", lang, &body)) {
    set_reply(response, "out of memory");
    explicit_bzero(body.data(), body.size());
    return -1;
  }
  std::string url = std::string("https://") + host + "/account/auth";
  char error[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  std::string proxy;
  if (route_transfer(c, url, proxy) != 0) {
    std::string words = std::string("KIVOPaymentHTTPSAuth: cannot read the proxy setting: ") +
                        strerror(KLIBCErrGet());
    set_reply(response, words.c_str());
    explicit_bzero(body.data(), body.size());
    return -1;
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
  // A silent service gives up well before the overall limit: at connect (TLS included), or
  // once nothing has moved for the low-speed time.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT,
                   seconds_setting(kSettingConnectTimeout, kDefaultConnectTimeout));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   seconds_setting(kSettingLowSpeedTime, kDefaultLowSpeedTime));
  // The host calls this from several request threads; no signals for name look-ups.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take_reply);
  ReplySink sink = {response, 0};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  CURLcode result = curl_easy_perform(c);
  explicit_bzero(body.data(), body.size());
  if (result != CURLE_OK) {
    // The proxy is named, so the line the module logs says where the call went.
    std::string words = error[0] != '\0' ? error : curl_easy_strerror(result);
    if (!proxy.empty()) words = "through the proxy " + proxy + ": " + words;
    set_reply(response, words.c_str());
    return -1;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response->http_status = static_cast<int>(status);
  return status >= 200 && status < 300 ? 0 : -1;
}

}  // namespace

extern "C" int KIVOPaymentHTTPSAuth(const char* user, const char* password, const char* lang,
                                    LIBMYVY_KIVO_RESPONSE* response) {
  if (response == nullptr) return kivo::fail_with(EINVAL);
  response->http_status = 0;
  set_reply(response, "");
  if (kivo::fault_injected(FaultCall::kPaymentHttpsAuth)) {
    set_reply(response, "KIVOPaymentHTTPSAuth: injected failure");
    return -1;
  }
  if (user == nullptr || password == nullptr || lang == nullptr) {
    set_reply(response, "KIVOPaymentHTTPSAuth: missing user, password or language");
    return kivo::fail_with(EINVAL);
  }
  char host[256] = "";
  if (KLIBCFileGetKeyValue(kPlatformConf, "account_service", host, sizeof host, 0) <= 0 ||
      !is_host_and_port(host)) {
    set_reply(response, "KIVOPaymentHTTPSAuth: no valid account_service in /etc/kivo/platform.conf");
    return kivo::fail_with(EINVAL);
  }
  if (post_auth(host, user, password, lang, response) < 0) return kivo::fail_with(EIO);
  return 0;
}
