// The body of a request to /webapi/entry.cgi: its fields, and its file parts stored in the
// upload folder, each reserving its disk a step at a time out of the budget of all uploads.
#pragma once

#include <civetweb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "appliance/host/connection_gate.h"
#include "appliance/host/upload_budget.h"
#include "appliance/host/values.h"
#include "frame/raii.h"

// Stored upload paths are named by the host; a field of this suffix from the client would let
// it name any file as an upload, so such fields never reach a handler.
constexpr char kStoredPathSuffix[] = "_tmp";

// A file part as stored: its part name, the file name it carried, and where it lies.
struct Upload {
  std::string name;
  std::string filename;
  std::string path;
};

// The uploads a request stored, removed when it ends unless a handler moved them away.
class StoredUploads {
 public:
  StoredUploads() = default;
  StoredUploads(const StoredUploads&) = delete;
  StoredUploads& operator=(const StoredUploads&) = delete;
  ~StoredUploads() { remove_remaining(); }

  // Removes the uploads still at their stored path.
  void remove_remaining();

  // Creates an empty file of mode 0600 in dir under a fresh unguessable name that carries the
  // host's process id ("upload-PID-HEX"), so that uploads left by a host that died are known
  // as such. The open file, or an empty one with errno set.
  UniqueFd create(const std::string& dir, std::string& path);

 private:
  std::vector<std::string> paths_;
};

enum class Body { kRead, kUnreadable, kTooLarge };

// Where a body goes and how much of it may come.
struct BodyLimits {
  const std::string& upload_dir;
  uint64_t cap;      // bytes; past it the body is kTooLarge
  bool store_files;  // false: file parts are read and dropped unwritten
};

// Reads the request's body, multipart or form-urlencoded, into fields and uploads. A body
// past limits.cap bytes is refused before it is read when its length says so, else as soon
// as it passes the cap; whatever it stored stays in stored for the caller to remove. share
// is what its stored parts take of the disk of all uploads in flight. watched, when not null,
// is told how much has arrived, for the gate's deadlines.
Body receive_body(mg_connection* conn, const BodyLimits& limits, BudgetShare& share,
                  StoredUploads& stored, FieldList& fields, std::vector<Upload>& uploads,
                  ConnectionGate::Connection* watched);

// True when text ends with suffix.
bool ends_with(const std::string& text, const char* suffix);
