// The page's read-only tables: the user's desktop notifications and the UI text tables.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "appliance/host/host.h"
#include "appliance/host/values.h"

namespace {

constexpr char kNotificationsFile[] = "/var/log/notifications";
constexpr char kTextsDir[] = "/usr/kivo/kivoman/webman/texts/";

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
    if (std::filesystem::is_regular_file(entry.path() / "strings", error)) {
      codes.push_back(entry.path().filename().string());
    }
  }
  std::sort(codes.begin(), codes.end());
  for (const std::string& code : codes) {
    std::ifstream in(std::string(kTextsDir) + code + "/strings");
    Json::Value language(Json::objectValue);
    language["code"] = code;
    language["name"] = parse_text_table(in)["support_center"].get("language_name", code);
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
  // No file yet means no notifications yet.
  std::ifstream in(kNotificationsFile);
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
  std::ifstream in(std::string(kTextsDir) + lang + "/strings");
  if (!in) return refuse(conn, 404);
  send_json(conn, 200, json_text(parse_text_table(in)), "");
  return 200;
}
