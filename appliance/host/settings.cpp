// The host's own settings file.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "appliance/host/host.h"
#include "frame/number_text.h"
#include "platform/klibc.h"

namespace {

// The longest text setting; one that fills the buffer may have been cut and is refused.
constexpr int kTextSettingCapacity = 16 * 1024;

// Reads the host setting key into value, which keeps its value when the setting is absent. 0,
// or -1 when it is too long (logged).
int load_text_setting(const char* key, std::string& value) {
  std::string buf(kTextSettingCapacity, '\0');
  if (KLIBCFileGetKeyValue(kHostSettingsFile, key, &buf[0], kTextSettingCapacity, 0) <= 0) {
    return 0;
  }
  // With 16384 bytes of room, 16382 bytes of text pass and 16383 are refused, since a full buffer
  // looks the same as a cut one.
  buf.resize(strlen(buf.c_str()));
  if (buf.size() + 1 >= static_cast<size_t>(kTextSettingCapacity)) {
    fprintf(stderr, "kivo-webapi-host: %s in %s is longer than %d bytes\n", key,
            kHostSettingsFile, kTextSettingCapacity - 1);
    return -1;
  }
  value = buf;
  return 0;
}

// Starts from fallback, so an absent key sends the default through the same parser as a configured
// list. On -1 names is left as it was.
int load_method_names(const char* key, const char* fallback, MethodNames& names) {
  std::string text = fallback;
  if (load_text_setting(key, text) != 0) return -1;
  if (!parse_method_names(text, names)) {
    fprintf(stderr, "kivo-webapi-host: %s in %s is not a list of API.method names: %s\n", key,
            kHostSettingsFile, text.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int load_positive_setting(const char* key, const char* unit, uint64_t& value) {
  char buf[64] = {};
  int found = KLIBCFileGetKeyValue(kHostSettingsFile, key, buf, sizeof(buf), 0);
  // No file or no key: the default stands.
  if (found <= 0) return 0;
  uint64_t number = 0;
  if (!parse_bounded_number(buf, 1, UINT64_MAX, number)) {
    fprintf(stderr, "kivo-webapi-host: %s in %s is not a positive number of %s: %s\n", key,
            kHostSettingsFile, unit, buf);
    return -1;
  }
  value = number;
  return 0;
}

// Splits at commas, then at each entry's last dot: "A.B.list" gives api "A.B" and method "list".
// Blanks are not trimmed and stay in the names.
bool parse_method_names(const std::string& text, MethodNames& names) {
  MethodNames parsed;
  size_t start = 0;
  // A trailing comma leaves start equal to the size, so one more, empty entry is read and refused.
  while (!text.empty() && start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string entry = text.substr(start, comma - start);
    size_t dot = entry.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == entry.size()) return false;
    parsed.push_back(MethodName{entry.substr(0, dot), entry.substr(dot + 1)});
    start = comma + 1;
  }
  names = std::move(parsed);
  return true;
}

bool names_method(const MethodNames& names, const std::string& api, const std::string& method) {
  for (const MethodName& name : names) {
    if (name.api == api && name.method == method) return true;
  }
  return false;
}

// Loading stops at the first failure, so on -1 module may be partly filled. Without its key, the
// prefix keeps what the caller put there.
int load_module_methods(ModuleMethods& module) {
  if (load_text_setting(kSettingModuleApiPrefix, module.api_prefix) != 0 ||
      load_method_names(kSettingLongMethods, kDefaultLongMethods, module.long_methods) != 0 ||
      load_method_names(kSettingPostOnlyMethods, kDefaultPostOnlyMethods, module.post_only) !=
          0) {
    return -1;
  }
  return 0;
}
