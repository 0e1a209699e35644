// A libcurl transfer routed as the appliance's proxy setting says. Header-only, so the module's
// transfers and the platform's account-service client route the same way.
#pragma once

#include <curl/curl.h>

#include <cstring>
#include <string>

#include "platform/proxy.h"

// The host of url as libcurl reads it (an IPv6 address in brackets); "" when it has none.
inline std::string url_host(const std::string& url) {
  CURLU* parsed = curl_url();
  char* part = nullptr;
  std::string host;
  if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(parsed);
  return host;
}

// Routes the transfer of curl to url: through the proxy when the setting has it on and url's
// host is not on its direct list (HTTP CONNECT, so TLS and the server's verification stay end to
// end, with the proxy's Basic or Digest sign-in), else directly. The environment's proxy
// variables never count: libcurl reads them only while no proxy option is set. proxy receives
// "HOST:PORT" of the proxy, "" for a direct transfer. 0, or -1 when the setting cannot be read
// (KLIBCErrGet says why).
inline int route_transfer(CURL* curl, const std::string& url, std::string& proxy) {
  proxy.clear();
  KIVO_PROXY_SETTING setting;
  const int through = KIVOProxyForHost(url_host(url).c_str(), &setting);
  if (through < 0) return -1;
  if (through == 0) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    return 0;
  }
  const std::string host =
      strchr(setting.host, ':') != nullptr ? "[" + std::string(setting.host) + "]" : setting.host;
  proxy = host + ":" + std::to_string(setting.port);
  curl_easy_setopt(curl, CURLOPT_PROXY, ("http://" + proxy).c_str());
  curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  // The direct list has been applied; "" keeps libcurl from applying no_proxy of the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  if (setting.user[0] != '\0') {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, setting.user);
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, setting.password);
    const unsigned long schemes = CURLAUTH_BASIC | CURLAUTH_DIGEST;
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, schemes);
  }
  // libcurl keeps copies of its own.
  explicit_bzero(&setting, sizeof setting);
  return 0;
}
