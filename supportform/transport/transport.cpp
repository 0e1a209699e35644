#include "supportform/transport/transport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frame/curl_proxy.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "platform/klibc.h"
#include "platform/webapi.h"
#include "frame/json_text.h"
#include "supportform/json_read.h"
#include "supportform/replies.h"

namespace {

constexpr char kFormPath[] = "/support/obx_supportform/cgi/receive_support.php";
constexpr int kRetries = kTransferAttempts - 1;

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeCleanup {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;
using MimeForm = std::unique_ptr<curl_mime, MimeCleanup>;

// A reply buffer whose block is released with the transfer that owns it.
class ReplyBuffer {
 public:
  ReplyBuffer() { init_string(&buf_); }
  ~ReplyBuffer() { free(buf_.ptr); }
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;

  mystring* get() { return &buf_; }
  // The reply up to its first NUL byte.
  const char* text() const { return buf_.ptr; }

 private:
  mystring buf_;
};

// "Expect:" keeps libcurl from waiting for a 100-continue answer before the body.
HeaderList expect_header() { return HeaderList(curl_slist_append(nullptr, "Expect:")); }

// Options both requests share: the endpoint, the proxy setting's route to it (noted in report),
// peer and host-name verification against the default trust store, HTTPS only, and the reply
// buffer. -1 when the server is not configured or the proxy setting cannot be read (logged).
int prepare_transfer(CURL* curl, mystring* reply, TransferReport* report) {
  std::string server;
  if (read_setting(kSettingSupportServer, server) != 0) return -1;
  std::string url = "https://" + server + kFormPath;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (route_transfer(curl, url, report->proxy) != 0) {
    LOG_MAIN("fail to read the proxy setting: %s", strerror(KLIBCErrGet()));
    return -1;
  }
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The host runs many threads; timeouts must not use signals.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A server that accepts and stays silent must not hold the request (and its host thread) for
  // libcurl's 300 s connect default, or for ever once TLS is up: both limits apply per attempt.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(read_seconds_setting(kSettingConnectTimeout,
                                                          kDefaultConnectTimeout)));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(read_seconds_setting(kSettingLowSpeedTime,
                                                          kDefaultLowSpeedTime)));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writefunc);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
  return 0;
}

// The multipart form: the file part first, then one text part per member in name order.
MimeForm build_multipart(CURL* curl, const Json::Value& params, const std::string& attachment) {
  MimeForm form(curl_mime_init(curl));
  if (!form) return form;
  curl_mimepart* file = curl_mime_addpart(form.get());
  // The part streams from disk and carries the path's base name as its file name.
  if (file == nullptr || curl_mime_name(file, "file") != CURLE_OK ||
      curl_mime_filedata(file, attachment.c_str()) != CURLE_OK ||
      curl_mime_type(file, "application/octet-stream") != CURLE_OK) {
    LOG_MAIN("fail to attach %s to the form", attachment.c_str());
    return MimeForm();
  }
  for (const std::string& name : params.getMemberNames()) {
    std::string text = json_field_text(params[name]);
    curl_mimepart* part = curl_mime_addpart(form.get());
    if (part == nullptr || curl_mime_name(part, name.c_str()) != CURLE_OK ||
        curl_mime_data(part, text.data(), text.size()) != CURLE_OK) {
      LOG_MAIN("fail to add form field %s", name.c_str());
      return MimeForm();
    }
  }
  return form;
}

// The progress of one attempt, handed on to the report's listener.
struct AttemptProgress {
  TransferReport* report;
  int attempt;
};

int on_transfer_progress(void* data, curl_off_t, curl_off_t, curl_off_t total, curl_off_t sent) {
  const AttemptProgress* progress = static_cast<const AttemptProgress*>(data);
  progress->report->on_progress(progress->attempt, sent, total);
  return 0;
}

// What the reply of the attempt that got through says, into report.
void note_reply(const char* text, TransferReport* report) {
  Json::Value answer;
  if (!parse_json(text, answer)) return;
  report->reply_parsed = true;
  int code = 0;
  if (json_int(answer, "code", code)) {
    report->has_code = true;
    report->server_code = code;
  }
  report->server_message = json_string(answer, "message");
}

}  // namespace

void init_string(mystring* s) {
  s->len = 0;
  s->ptr = static_cast<char*>(malloc(1));
  if (s->ptr == nullptr) {
    fprintf(stderr, "malloc() failed\n");
    exit(EXIT_FAILURE);
  }
  s->ptr[0] = '\0';
}

size_t writefunc(void* ptr, size_t size, size_t nmemb, mystring* s) {
  size_t n = size * nmemb;
  size_t new_len = s->len + n;
  char* grown = static_cast<char*>(realloc(s->ptr, new_len + 1));
  if (grown == nullptr) {
    fprintf(stderr, "realloc() failed\n");
    exit(EXIT_FAILURE);
  }
  s->ptr = grown;
  memcpy(s->ptr + s->len, ptr, n);
  s->ptr[new_len] = '\0';
  s->len = new_len;
  return n;
}

int retry_pause() { return read_seconds_setting(kSettingRetryPause, kDefaultRetryPause, 0); }

bool perform_with_retry(CURL* curl, TransferReport* report) {
  AttemptProgress progress = {report, 0};
  const bool listened = report != nullptr && report->on_progress;
  if (listened) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_transfer_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  // libcurl's own words for a failure, which name the proxy's answer to CONNECT.
  char error[CURL_ERROR_SIZE];
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const bool proxied = report != nullptr && !report->proxy.empty();
  const int pause = retry_pause();
  bool done = false;
  for (int remaining = kRetries;; --remaining) {
    progress.attempt = kTransferAttempts - remaining;
    if (listened) report->on_progress(progress.attempt, 0, 0);
    error[0] = '\0';
    CURLcode result = curl_easy_perform(curl);
    if (report != nullptr) {
      report->transport_error = result == CURLE_OK ? "" : curl_easy_strerror(result);
      report->http_status = 0;
      if (result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &report->http_status);
      report->proxy_status = 0;
      if (proxied) curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &report->proxy_status);
    }
    if (result == CURLE_OK) {
      done = true;
      break;
    }
    LOG_MAIN("curl_easy_perform() failed: %s (%d) retry:%d\n", curl_easy_strerror(result),
             static_cast<int>(result), remaining);
    if (proxied) {
      LOG_MAIN("through the proxy %s: %s\n", report->proxy.c_str(),
               error[0] != '\0' ? error : curl_easy_strerror(result));
    }
    if (remaining == 0) break;
    sleep(static_cast<unsigned>(pause));
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  return done;
}

bool check_upload_size(const Json::Value& params, const std::string& attachment,
                       TransferReport* report) {
  TransferReport own;
  if (report == nullptr) report = &own;
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    LOG_MAIN("curl_easy_init fail");
    report->local_failure = true;
    return false;
  }
  KLIBC_FILE_STAT status = {};
  if (KLIBCFileLStat(attachment.c_str(), 1, &status) < 0) {
    LOG_MAIN("KLIBCFileLStat failed, path=%s, code=%d", attachment.c_str(), KLIBCErrGet());
    report->local_failure = true;
    return false;
  }
  ReplyBuffer reply;
  HeaderList headers = expect_header();

  // The two members go into a copy, so members of the page's own with these names survive.
  Json::Value query = params;
  query["method"] = "chkUploadFileSize";
  query["filesize"] = static_cast<Json::Int64>(status.size);
  std::string body;
  KIVO::WebAPIUtil::JsonObjTostrPair(query, body, true, false);

  if (prepare_transfer(curl.get(), reply.get(), report) != 0) {
    report->local_failure = true;
    return false;
  }
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  if (!perform_with_retry(curl.get(), report)) return false;

  const ReplyOutcome too_big = read_size_reply(reply.text());
  if (too_big == ReplyOutcome::kUnreadable) {
    LOG_MAIN("failed to parse server resp: %s", reply.text());
    return false;
  }
  note_reply(reply.text(), report);
  if (too_big == ReplyOutcome::kNo) return false;
  LOG_MAIN("attachment too big, server response: %s", reply.text());
  return true;
}

int send_support_form(const Json::Value& params, const std::string& attachment, std::string& message,
                      TransferReport* report) {
  message.clear();
  TransferReport own;
  if (report == nullptr) report = &own;
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    LOG_MAIN("curl_easy_init fail");
    report->local_failure = true;
    return -1;
  }
  ReplyBuffer reply;
  if (prepare_transfer(curl.get(), reply.get(), report) != 0) {
    report->local_failure = true;
    return -1;
  }

  std::string body;
  HeaderList headers;
  MimeForm form;
  if (attachment.empty()) {
    KIVO::WebAPIUtil::JsonObjTostrPair(params, body, true, false);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  } else {
    headers = expect_header();
    form = build_multipart(curl.get(), params, attachment);
    if (!form) {
      report->local_failure = true;
      return -1;
    }
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, form.get());
  }
  if (!perform_with_retry(curl.get(), report)) return -1;

  const ReplyOutcome accepted = read_form_reply(reply.text(), message);
  if (accepted == ReplyOutcome::kUnreadable) {
    LOG_MAIN("failed to parse server resp: %s", reply.text());
    return -1;
  }
  note_reply(reply.text(), report);
  // A server that answers outside 2xx has not taken the form, whatever its body claims.
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (accepted == ReplyOutcome::kYes && status >= 200 && status < 300) return 0;
  if (accepted == ReplyOutcome::kYes) {
    message.clear();
    LOG_MAIN("failed to send form server status %ld resp: %s", status, reply.text());
    return -1;
  }
  LOG_MAIN("failed to send form server resp: %s", reply.text());
  return -1;
}
