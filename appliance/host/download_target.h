// The download target of one request: a handler's download goes straight to the request's
// connection as a chunked reply, with the headers the handler chose but the host's framing.
#pragma once

#include <civetweb.h>

#include "appliance/platform/webapi_host.h"

class ConnectionDownload {
 public:
  explicit ConnectionDownload(mg_connection* conn);
  ConnectionDownload(const ConnectionDownload&) = delete;
  ConnectionDownload& operator=(const ConnectionDownload&) = delete;

  // True once a download answered the request: nothing else may be sent on it any more.
  bool begun() const { return begun_; }
  // The target that writes to this connection.
  const KIVO::DownloadTarget& target() const { return target_; }

 private:
  static int begin(void* context, const KIVO::HeaderList& headers);
  static int write(void* context, const char* data, size_t size);
  static int end(void* context);

  mg_connection* conn_;
  bool begun_ = false;
  KIVO::DownloadTarget target_;
};

// Installs a download target for the handler call only.
class DownloadTargetScope {
 public:
  explicit DownloadTargetScope(const KIVO::DownloadTarget* target) {
    KIVO::SetDownloadTarget(target);
  }
  ~DownloadTargetScope() { KIVO::SetDownloadTarget(nullptr); }
  DownloadTargetScope(const DownloadTargetScope&) = delete;
  DownloadTargetScope& operator=(const DownloadTargetScope&) = delete;
};
