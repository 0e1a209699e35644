// Key-value files: key="value" lines (or key=value), "#" comments, optional "[section]"
// headers; the first occurrence of a key wins. Also the serial numbers and KivoConf, which
// read such files.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "appliance/platform/klibc_internal.h"
#include "frame/io.h"
#include "frame/raii.h"
#include "frame/skipped_files.h"

namespace {

constexpr char kInfoFile[] = "/etc/kivoinfo.conf";
constexpr char kDefFile[] = "/etc/kivodef.conf";
constexpr char kFlashFile[] = "/etc/kivo/flash.conf";

enum class LineKind { kOther, kSection, kPair };

// The settings files logged as skipped: each is logged once per change.
SkippedFiles g_skipped;

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Classifies one line; name receives the section or the key, value the unquoted value.
LineKind parse_line(const std::string& raw, std::string* name, std::string* value) {
  std::string line = trim(raw);
  if (line.empty() || line[0] == '#') return LineKind::kOther;
  if (line[0] == '[') {
    size_t close = line.find(']');
    if (close == std::string::npos) return LineKind::kOther;
    *name = trim(line.substr(1, close - 1));
    return LineKind::kSection;
  }
  size_t equals = line.find('=');
  if (equals == std::string::npos) return LineKind::kOther;
  *name = trim(line.substr(0, equals));
  if (name->empty()) return LineKind::kOther;
  std::string rest = trim(line.substr(equals + 1));
  value->clear();
  if (rest.empty() || rest[0] != '"') {
    *value = rest;
    return LineKind::kPair;
  }
  // Quoted: backslash escapes the next character; text after the closing quote is ignored.
  for (size_t i = 1; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < rest.size()) c = rest[++i];
    value->push_back(c);
  }
  return LineKind::kPair;
}

// Calls visit(line_begin, line_end, kind, name, value) for each line of text in order until it
// returns true; true when it did.
template <typename Visit>
bool for_each_line(const std::string& text, Visit visit) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string name, value;
    LineKind kind = parse_line(text.substr(begin, end - begin), &name, &value);
    if (visit(begin, end, kind, name, value)) return true;
    begin = end + 1;
  }
  return false;
}

// Copies value into buf of capacity bytes, cut and NUL-terminated.
void copy_out(const std::string& value, char* buf, int capacity) {
  size_t length = std::min(value.size(), static_cast<size_t>(capacity - 1));
  memcpy(buf, value.data(), length);
  buf[length] = '\0';
}

// A key the reader would find again as written: no separators, quotes, comment or section marks.
bool valid_key(const char* key) {
  if (key == nullptr || key[0] == '\0' || key[0] == '#' || key[0] == '[') return false;
  return strpbrk(key, "=\"\n\r \t") == nullptr;
}

}  // namespace

namespace kivo {

std::string quoted(const char* value) {
  std::string text("\"");
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') text.push_back('\\');
    text.push_back(*p);
  }
  text.push_back('"');
  return text;
}

int read_settings_file(const char* path, std::string& text) {
  return read_store_file_noted(g_skipped, path, kSettingsFileCap, text, [path](const std::string& why) {
    syslog(LOG_ERR, "skipped the settings file %s: %s", path, why.c_str());
  });
}

bool find_value(const std::string& text, const char* section, const char* key, std::string* value) {
  // Without a section every key counts; with one, only the keys under its header.
  bool in_section = section == nullptr;
  return for_each_line(text, [&](size_t, size_t, LineKind kind, const std::string& name,
                                 const std::string& found) {
    if (kind == LineKind::kSection && section != nullptr) in_section = name == section;
    if (kind != LineKind::kPair || !in_section || name != key) return false;
    *value = found;
    return true;
  });
}

int file_value(const char* path, const char* section, const char* key, std::string* value) {
  std::string text;
  if (read_settings_file(path, text) != 0) return fail_errno();
  return find_value(text, section, key, value) ? 1 : 0;
}

int set_file_value(const char* path, const char* key, const char* value) {
  if (!valid_key(key) || value == nullptr || strpbrk(value, "\n\r") != nullptr) {
    return fail_with(EINVAL);
  }
  // Setters of other threads and processes wait here, so none loses another's key.
  std::string lock_path = std::string(path) + ".lock";
  UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return fail_errno();
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail_errno();
  }

  std::string text;
  mode_t mode = 0644;
  struct stat st;
  if (stat(path, &st) == 0) {
    mode = st.st_mode & 07777;
    if (read_settings_file(path, text) != 0) return fail_errno();
  } else if (errno != ENOENT) {
    return fail_errno();
  }

  std::string line = std::string(key) + "=" + quoted(value);
  bool replaced = for_each_line(text, [&](size_t begin, size_t end, LineKind kind,
                                          const std::string& name, const std::string&) {
    if (kind != LineKind::kPair || name != key) return false;
    text.replace(begin, end - begin, line);
    return true;
  });
  if (!replaced) {
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text += line + "\n";
  }
  return replace_whole(path, text, mode) == 0 ? 0 : fail_errno();
}

}  // namespace kivo

namespace {

// The C form of a lookup: checks the buffer, reads, and copies out when found.
int get_value(FaultCall call, const char* file, const char* section, const char* key, char* buf,
              int capacity) {
  if (kivo::fault_injected(call)) return -1;
  if (file == nullptr || key == nullptr || buf == nullptr || capacity <= 0) {
    return kivo::fail_with(EINVAL);
  }
  std::string value;
  int found = kivo::file_value(file, section, key, &value);
  if (found == 1) copy_out(value, buf, capacity);
  return found;
}

}  // namespace

extern "C" int KLIBCFileGetKeyValue(const char* file, const char* key, char* buf, int capacity,
                                    int /*flags*/) {
  return get_value(FaultCall::kFileGetKeyValue, file, nullptr, key, buf, capacity);
}

extern "C" int KLIBCFileGetSectionValue(const char* file, const char* section, const char* key,
                                        char* buf, int capacity) {
  if (section == nullptr) {
    if (kivo::fault_injected(FaultCall::kFileGetSectionValue)) return -1;
    return kivo::fail_with(EINVAL);
  }
  return get_value(FaultCall::kFileGetSectionValue, file, section, key, buf, capacity);
}

extern "C" int KLIBCINFOSetKeyValue(const char* key, const char* value) {
  if (kivo::fault_injected(FaultCall::kInfoSetKeyValue)) return -1;
  return kivo::set_file_value(kInfoFile, key, value);
}

extern "C" int KLIBGetCustomSerialNumber(char* buf, int capacity) {
  // An empty custom serial number is a valid answer: the device has none.
  int found = get_value(FaultCall::kGetCustomSerialNumber, kFlashFile, nullptr, "custom_serial",
                        buf, capacity);
  if (found == 0) return kivo::fail_with(ENOENT);
  return found < 0 ? -1 : 0;
}

extern "C" int KLIBGetSerialNumber(char* buf, int capacity) {
  int found = get_value(FaultCall::kGetSerialNumber, kFlashFile, nullptr, "serial", buf, capacity);
  if (found < 0) return -1;
  // A device without a serial number cannot be told apart from others: that is a failure.
  if (found == 0 || buf[0] == '\0') return kivo::fail_with(ENOENT);
  return 0;
}

namespace {

std::string conf_value(FaultCall call, const char* file, const std::string& key,
                       const std::string& fallback) {
  if (kivo::fault_injected(call)) return fallback;
  std::string value;
  return kivo::file_value(file, nullptr, key.c_str(), &value) == 1 ? value : fallback;
}

}  // namespace

std::string KivoConf::Def(const std::string& key, const std::string& fallback) const {
  return conf_value(FaultCall::kConfDef, kDefFile, key, fallback);
}

std::string KivoConf::Info(const std::string& key, const std::string& fallback) const {
  return conf_value(FaultCall::kConfInfo, kInfoFile, key, fallback);
}
