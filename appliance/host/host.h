// The web API host: the module's table, the upload directory and the sessions, and the
// request handlers that civetweb calls on its worker threads with the Host as callback data.
#pragma once

#include <civetweb.h>

#include <string>

#include "appliance/host/sessions.h"
#include "platform/webapi.h"

// The host's own error codes in the reply envelope.
enum HostError {
  kHostErrorUnknown = 100,     // the handler threw or answered nothing
  kHostErrorBadRequest = 101,  // missing or ill-typed api/version/method, unreadable body
  kHostErrorNoSuchApi = 102,
  kHostErrorNoSuchMethod = 103,
  kHostErrorNoSuchVersion = 104,
};

struct Host {
  const KIVOAPIEntry* table = nullptr;  // the module's, up to its row of zeros
  std::string upload_dir;
  std::string default_language;  // the appliance's own, read at start
  SessionStore sessions;
};

// GET|POST /webapi/entry.cgi
int handle_entry(mg_connection* conn, void* host);
// GET /webapi/notifications?user=U
int handle_notifications(mg_connection* conn, void* host);
// GET /webapi/texts?lang=X, or without a query the languages that have a table
int handle_texts(mg_connection* conn, void* host);

// Sends a whole reply of content type application/json, with a Set-Cookie header when
// set_cookie is not empty. 0, or -1 when the client went away.
int send_json(mg_connection* conn, int status, const std::string& body,
              const std::string& set_cookie);
