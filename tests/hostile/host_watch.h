// What the hostile-input tests watch of a running appliance: its host's descriptors and
// children, the background processes it split off, and the scratch files left in its root.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/appliance_env.h"
#include "tests/support/http_client.h"

constexpr char kEntry[] = "/webapi/entry.cgi";

// The host's open descriptors and direct children; -1 when the host is gone. The system-log
// connection, which the host opens again on its first line after a process split, is not
// counted.
int host_fds(pid_t host);
int host_children(pid_t host);
bool host_alive(pid_t host);

// The background processes of the appliance at state_dir: its kivo-webapi-host processes other
// than host (copies not yet exec'd) and its worker programs.
std::vector<pid_t> background_processes(const std::string& state_dir, pid_t host);
// Waits until none is left; false after timeout_ms.
bool wait_for_background(const std::string& state_dir, pid_t host, int timeout_ms = 60000);

// Waits until host has at most fds descriptors and children children (a closed connection
// and a reaped program take a moment); false after timeout_ms.
bool wait_for_host_at_most(pid_t host, int fds, int children, int timeout_ms = 5000);

// Entries named SupportForm* in the working directories of the appliance (outside paths).
std::vector<std::string> work_dir_entries(const RunningAppliance& app);
// Hidden temporary files of whole-file writes in the appliance's /etc, /etc/kivo and the
// scheduler's spool, and in the working directories.
std::vector<std::string> temp_files(const RunningAppliance& app);
// Every entry of the outside folder dir ("" names none).
std::vector<std::string> entries_of(const std::string& dir);

// The reply body as JSON; null when it is not.
Json::Value json_of(const HttpResponse& response);

// A request of api and method, version 1, with more fields.
HttpFields api_fields(const char* api, const char* method, HttpFields more = {});

// Form get in client's session: the timestamp its token was made for ("" on failure).
std::string form_get_timestamp(HttpClient& client);

// The notifications file at the outside path file, without the time that ends each line.
std::string notifications_without_time(const std::string& file);

// Every path below root (outside path), with its kind and size, to compare before and after.
std::vector<std::string> tree_listing(const std::string& root);
