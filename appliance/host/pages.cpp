// The page's read-only tables: the user's desktop notifications and the UI text tables.
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/host/host.h"
#include "appliance/host/values.h"
#include "frame/skipped_files.h"

namespace {

constexpr char kNotificationsFile[] = "/var/log/notifications";
constexpr char kTextsDir[] = "/usr/kivo/kivoman/webman/texts/";
// The most of each table that is read: a notification is one short line, a text table a few
// hundred.
constexpr size_t kNotificationsCap = 8 * 1024 * 1024;
constexpr size_t kTextTableCap = 1024 * 1024;

// The tables logged as skipped: each is logged once per change.
SkippedFiles g_skipped;

// The table at path, read as a store's file: a link, a FIFO, a device, a folder or a file past
// cap is refused and logged. 0, or -1 with errno set (ENOENT: there is none).
int read_table(const std::string& path, size_t cap, std::string& text) {
  return read_store_file_noted(g_skipped, path, cap, text, [&path](const std::string& why) {
    syslog(LOG_ERR, "skipped the table %s: %s", path.c_str(), why.c_str());
  });
}

// The text table of the language code; false when it has none that can be read.
bool text_table(const std::string& code, Json::Value& table) {
  std::string text;
  if (read_table(std::string(kTextsDir) + code + "/strings", kTextTableCap, text) != 0) return false;
  std::istringstream in(text);
  table = parse_text_table(in);
  return true;
}

int refuse(mg_connection* conn, int status) {
  send_json(conn, status, error_reply(kHostErrorBadRequest, Json::Value()), "");
  return status;
}

// [{"code":X,"name":NAME}] of the languages that have a text table, by code; NAME is the
// table's own support_center:language_name, else the code.
Json::Value text_languages() {
  Json::Value list(Json::arrayValue);
  std::error_code error;
  std::vector<std::string> codes;
  for (const auto& entry : std::filesystem::directory_iterator(kTextsDir, error)) {
    codes.push_back(entry.path().filename().string());
  }
  std::sort(codes.begin(), codes.end());
  for (const std::string& code : codes) {
    Json::Value table;
    if (!text_table(code, table)) continue;
    Json::Value language(Json::objectValue);
    language["code"] = code;
    language["name"] = table["support_center"].get("language_name", code);
    list.append(language);
  }
  return list;
}

}  // namespace

int handle_notifications(mg_connection* conn, void* host) {
  // Each account reads its own notifications only.
  SessionStore::Session session;
  if (!find_session(*static_cast<Host*>(host), conn, session)) {
    send_json(conn, 200, error_reply(kHostErrorNoSession, Json::Value()), "");
    return 200;
  }
  // No file yet means no notifications yet; one that cannot be read is no empty list.
  std::string text;
  if (read_table(kNotificationsFile, kNotificationsCap, text) != 0 && errno != ENOENT) {
    send_json(conn, 500, error_reply(kHostErrorUnknown, Json::Value()), "");
    return 500;
  }
  std::istringstream in(text);
  send_json(conn, 200, json_text(notifications_of(in, session.account)), "");
  return 200;
}

int handle_texts(mg_connection* conn, void* /*host*/) {
  std::string lang;
  if (mg_get_request_info(conn)->query_string == nullptr) {
    send_json(conn, 200, json_text(text_languages()), "");
    return 200;
  }
  if (!query_value(mg_get_request_info(conn)->query_string, "lang", lang) ||
      !is_path_component(lang)) {
    return refuse(conn, 400);
  }
  Json::Value table;
  if (!text_table(lang, table)) return refuse(conn, 404);
  send_json(conn, 200, json_text(table), "");
  return 200;
}
