// The upload's conversation with the support server.
#pragma once

#include <curl/curl.h>
#include <json/json.h>

#include <cstddef>
#include <functional>
#include <string>

// A growable reply buffer: len received bytes at ptr, always followed by a NUL byte.
struct mystring {
  char* ptr;
  size_t len;
};

void init_string(mystring* s);
size_t writefunc(void* ptr, size_t size, size_t nmemb, mystring* s);

// The retry policy: a transfer gets kTransferAttempts attempts, with a pause between two of
// them of the setting kSettingRetryPause, kDefaultRetryPause seconds without it.
constexpr int kTransferAttempts = 6;
constexpr char kSettingRetryPause[] = "retry_pause";
constexpr int kDefaultRetryPause = 1;

// The pause between two attempts in seconds, 0 to 86400; a value out of range is logged and the
// default used.
int retry_pause();

// What one transfer (size check or form) learnt of the support server, for the job record, and
// whom it tells of its progress.
struct TransferReport {
  std::string transport_error;  // libcurl's words for the last failed attempt; "" once one got through
  long http_status = 0;         // of the attempt that got through; 0 without one
  bool reply_parsed = false;    // the reply was a JSON text
  bool has_code = false;        // the reply held a numeric "code"
  int server_code = 0;
  std::string server_message;   // the reply's "message", "" without one
  bool local_failure = false;   // the transfer could not be prepared on the appliance
  std::string proxy;            // "HOST:PORT" of the proxy the transfer went through, "" direct
  long proxy_status = 0;        // the proxy's answer to CONNECT in the last attempt, 0 without one
  // Called as the transfer goes: attempt (1 to kTransferAttempts), bytes sent and to send.
  std::function<void(int attempt, long long sent, long long total)> on_progress;
};

// Runs the prepared transfer under the retry policy above. true when one attempt succeeded.
// report (may be null) learns the last attempt's error and status, and hears the progress; a
// failed attempt through its proxy is logged with the proxy's name and libcurl's words.
bool perform_with_retry(CURL* curl, TransferReport* report = nullptr);

// Whether the support server finds the attachment too big. params is left as it was.
bool check_upload_size(const Json::Value& params, const std::string& attachment,
                       TransferReport* report = nullptr);

// Sends the form (multipart with attachment as the part "file" when attachment is not empty).
// 0 when the server accepted it, -1 otherwise; message receives the form message.
int send_support_form(const Json::Value& params, const std::string& attachment, std::string& message,
                      TransferReport* report = nullptr);
