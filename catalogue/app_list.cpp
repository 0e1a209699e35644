#include "catalogue/app_list.h"

#include <cstring>

#include "catalogue/log_collector.h"
#include "frame/raii.h"
#include "frame/text_buffer.h"
#include "platform/klibc.h"

namespace {

constexpr char kPackagesDir[] = "/var/packages/";
constexpr size_t kBuiltinNameSize = 256;

// A language code names a folder of the text tables only when it is one path component.
bool is_path_component(const std::string& code) {
  return !code.empty() && code != "." && code != ".." &&
         code.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::string builtin_name(const char* text_path, const char* section, const char* key) {
  char name[kBuiltinNameSize] = {};
  if (text_path[0] != '\0') KLIBCFileGetSectionValue(text_path, section, key, name, sizeof(name));
  return name;
}

// The package's display name in language, else its plain one; false when it has neither.
bool package_name(const std::string& id, const std::string& language, std::string& name) {
  std::string info_path = kPackagesDir + id + "/INFO";
  for (const std::string& key : {"displayname_" + language, std::string("displayname")}) {
    char text[kPathBufSize] = {};
    if (KLIBCFileGetKeyValue(info_path.c_str(), key.c_str(), text, sizeof(text), 0) > 0) {
      name = text;
      return true;
    }
  }
  return false;
}

void append_entry(Json::Value& list, const std::string& id, const std::string& name, bool enable) {
  Json::Value entry(Json::objectValue);
  entry["id"] = id;
  entry["name"] = name;
  entry["enable"] = enable;
  list.append(entry);
}

}  // namespace

void get_app_list(const std::string& language, Json::Value& list) {
  list = Json::Value(Json::arrayValue);
  char text_path[kPathBufSize] = {};
  if (is_path_component(language)) {
    int length = FORMAT_BUF(text_path, "/usr/kivo/kivoman/webman/texts/%s/strings", language.c_str());
    // A code too long for the buffer would be cut to some other path: no text file then.
    if (length >= static_cast<int>(sizeof(text_path))) text_path[0] = '\0';
  }
  append_entry(list, "obx", builtin_name(text_path, "helpbrowser", "system_app"), true);
  append_entry(list, "performance", builtin_name(text_path, "rsrcmonitor", "performance"), false);

  GlobResult packages;
  if (packages.expand((std::string(kPackagesDir) + "*").c_str(), GLOB_ERR) != 0) return;
  for (size_t i = 0; i < packages.size(); ++i) {
    std::string id = packages[i] + strlen(kPackagesDir);
    std::string collector;
    std::string name;
    if (get_log_collector(id, collector) < 0 || !package_name(id, language, name)) continue;
    append_entry(list, id, name, false);
  }
}
