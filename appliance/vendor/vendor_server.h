// The vendor's two endpoints: the support server and the account service.
#pragma once

#include <httplib.h>

#include "appliance/vendor/record.h"

// Text fields of one request are kept in memory while it arrives; more than this is refused
// (413). File parts are streamed to disk and have no limit.
constexpr size_t kMaxFieldBytes = 1 << 20;

// Serves both endpoints on server: each request is recorded in store before the scripted
// reply of its kind is sent. store must outlive the server.
void vendor_routes(httplib::Server& server, RecordStore& store);
