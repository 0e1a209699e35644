// A handler's download written to the request's connection.
#include "appliance/host/download_target.h"

#include <strings.h>

#include <string>

namespace {

// Framing is the host's: a handler's header cannot change it or split a header line.
bool header_allowed(const std::string& name, const std::string& value) {
  static const char* const kFraming[] = {"Content-Length", "Transfer-Encoding", "Connection"};
  for (const char* framing : kFraming) {
    // Header names are compared without regard to case, so "content-length" is dropped too.
    if (strcasecmp(name.c_str(), framing) == 0) return false;
  }
  // A line break in either part would begin a new header line, and a colon would end the name
  // early; a value may hold colons.
  return !name.empty() && name.find_first_of("\r\n:") == std::string::npos &&
         value.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

// The target carries this object's address as its context, which the static functions cast back,
// so the object must outlive the target's use.
ConnectionDownload::ConnectionDownload(mg_connection* conn)
    : conn_(conn), target_{begin, write, end, this} {}

int ConnectionDownload::begin(void* context, const KIVO::HeaderList& headers) {
  ConnectionDownload& download = *static_cast<ConnectionDownload*>(context);
  if (download.begun_) return -1;
  // Set before anything is sent: even when sending the headers fails, the request counts as
  // answered and no JSON reply follows.
  download.begun_ = true;
  mg_connection* conn = download.conn_;
  bool has_type = false;
  mg_response_header_start(conn, 200);
  for (const auto& header : headers) {
    if (!header_allowed(header.first, header.second)) continue;
    has_type = has_type || strcasecmp(header.first.c_str(), "Content-Type") == 0;
    mg_response_header_add(conn, header.first.c_str(), header.second.c_str(), -1);
  }
  if (!has_type) mg_response_header_add(conn, "Content-Type", "application/octet-stream", -1);
  // The body's length is not known at this point, so it goes out in chunks.
  mg_response_header_add(conn, "Transfer-Encoding", "chunked", -1);
  mg_response_header_add(conn, "Cache-Control", "no-store", -1);
  return mg_response_header_send(conn) == 0 ? 0 : -1;
}

int ConnectionDownload::write(void* context, const char* data, size_t size) {
  ConnectionDownload& download = *static_cast<ConnectionDownload*>(context);
  return mg_send_chunk(download.conn_, data, static_cast<unsigned>(size)) < 0 ? -1 : 0;
}

// A chunk of length zero is what ends a chunked body.
int ConnectionDownload::end(void* context) { return write(context, "", 0); }
