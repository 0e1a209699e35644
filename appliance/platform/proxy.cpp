// The proxy setting: read, stored and matched against a host. The file holds a password, so it
// is read only while it is closed to other accounts, and every copy of it is wiped after use.

#include "platform/proxy.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "appliance/platform/klibc_internal.h"
#include "frame/io.h"

namespace {

constexpr char kProxyFile[] = "/etc/kivo/proxy.conf";
constexpr size_t kProxyFileCap = 64 * 1024;

// A string whose bytes are wiped when it goes: it may hold the password.
struct WipedText {
  std::string text;
  ~WipedText() { explicit_bzero(text.data(), text.size()); }
};

bool all_of(const std::string& text, const char* extra) {
  for (unsigned char c : text) {
    if (!isalnum(c) && strchr(extra, c) == nullptr) return false;
  }
  return true;
}

bool has_control(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A host name or an address, and nothing that could make the proxy's address another URL.
bool valid_host(const std::string& host) {
  return !host.empty() && host.size() < sizeof(KIVO_PROXY_SETTING::host) && all_of(host, ".-:");
}

bool valid_direct(const std::string& list) {
  return list.size() < sizeof(KIVO_PROXY_SETTING::direct) && all_of(list, ".-:/*, ");
}

bool is_number(const std::string& text) {
  return text.find_first_not_of("0123456789") == std::string::npos;
}

// The port's decimal text as a number from 1 to 65535, else 0.
int port_of(const std::string& text) {
  if (text.empty() || text.size() > 5 || !is_number(text)) return 0;
  const int port = atoi(text.c_str());
  return port >= 1 && port <= 65535 ? port : 0;
}

bool copy_text(const std::string& value, char* out, size_t size) {
  if (value.size() >= size || has_control(value)) return false;
  memcpy(out, value.data(), value.size());
  out[value.size()] = '\0';
  return true;
}

// A proxy that is off may leave its host and port out.
bool valid_setting(const KIVO_PROXY_SETTING& setting) {
  const bool addressed = valid_host(setting.host) && setting.port >= 1 && setting.port <= 65535;
  const bool unaddressed = setting.host[0] == '\0' && setting.port == 0;
  return (setting.enabled == 1 ? addressed : setting.enabled == 0 && (addressed || unaddressed)) &&
         !has_control(setting.user) &&
         !has_control(setting.password) && valid_direct(setting.direct);
}

// The setting of the file's text; false when a value is not valid. An "enabled" other than
// "yes" or "no" is not valid either, so that a typo never sends past the proxy unnoticed.
bool parse_setting(const std::string& text, KIVO_PROXY_SETTING* setting) {
  WipedText enabled, host, port, user, password, direct;
  kivo::find_value(text, nullptr, "enabled", &enabled.text);
  kivo::find_value(text, nullptr, "host", &host.text);
  kivo::find_value(text, nullptr, "port", &port.text);
  kivo::find_value(text, nullptr, "user", &user.text);
  kivo::find_value(text, nullptr, "password", &password.text);
  kivo::find_value(text, nullptr, "direct", &direct.text);
  if (enabled.text != "yes" && enabled.text != "no") return false;
  setting->enabled = enabled.text == "yes";
  setting->port = port.text.empty() ? 0 : port_of(port.text);
  if (!port.text.empty() && setting->port == 0) return false;
  return copy_text(host.text, setting->host, sizeof setting->host) &&
         copy_text(user.text, setting->user, sizeof setting->user) &&
         copy_text(password.text, setting->password, sizeof setting->password) &&
         copy_text(direct.text, setting->direct, sizeof setting->direct) && valid_setting(*setting);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// A name without the dots around it and in lower case; an address without its brackets.
std::string plain_host(const std::string& text) {
  std::string host = lower(text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (!host.empty() && host.front() == '.') host.erase(0, 1);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// An address in network byte order: 4 bytes for IPv4, 16 for IPv6; size 0 when text is none.
struct Address {
  unsigned char bytes[16] = {};
  size_t size = 0;
};

Address address_of(const std::string& text) {
  Address address;
  if (inet_pton(AF_INET, text.c_str(), address.bytes) == 1) {
    address.size = 4;
  } else if (inet_pton(AF_INET6, text.c_str(), address.bytes) == 1) {
    address.size = 16;
  }
  return address;
}

// Whether the first bits of a and b are the same.
bool same_prefix(const Address& a, const Address& b, size_t bits) {
  if (a.size == 0 || a.size != b.size || bits > a.size * 8) return false;
  const size_t whole = bits / 8;
  if (memcmp(a.bytes, b.bytes, whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// One entry of the direct list against the host (both plain).
bool entry_matches(const std::string& entry, const std::string& host) {
  if (entry == "*") return true;
  const Address target = address_of(host);
  const size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    const std::string bits = entry.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 || !is_number(bits)) return false;
    const size_t prefix = static_cast<size_t>(atoi(bits.c_str()));
    return same_prefix(address_of(entry.substr(0, slash)), target, prefix);
  }
  const Address address = address_of(entry);
  if (address.size != 0) return same_prefix(address, target, address.size * 8);
  if (target.size != 0) return false;
  // The name itself, or a name below it: whole labels only.
  const size_t below = host.size() - entry.size() - 1;
  return host == entry || (host.size() > entry.size() && host[below] == '.' &&
                           host.compare(below + 1, entry.size(), entry) == 0);
}

bool on_direct_list(const char* list, const std::string& host) {
  const std::string entries = list;
  size_t begin = 0;
  while (begin < entries.size()) {
    size_t end = entries.find_first_of(", ", begin);
    if (end == std::string::npos) end = entries.size();
    const std::string entry = plain_host(entries.substr(begin, end - begin));
    if (!entry.empty() && entry_matches(entry, host)) return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int KIVOProxySettingGet(KIVO_PROXY_SETTING* setting) {
  if (setting == nullptr) return kivo::fail_with(EINVAL);
  memset(setting, 0, sizeof *setting);
  struct stat status;
  if (lstat(kProxyFile, &status) != 0) return errno == ENOENT ? 0 : kivo::fail_errno();
  // A link or another kind of file is refused by the store's reader, with its own cause.
  if (S_ISREG(status.st_mode) && (status.st_mode & 077) != 0) return kivo::fail_with(EPERM);
  WipedText text;
  if (read_store_file(kProxyFile, kProxyFileCap, text.text) != 0) return kivo::fail_errno();
  if (!parse_setting(text.text, setting)) {
    explicit_bzero(setting, sizeof *setting);
    return kivo::fail_with(EINVAL);
  }
  return 0;
}

extern "C" int KIVOProxySettingSet(const KIVO_PROXY_SETTING* setting) {
  if (setting == nullptr || !valid_setting(*setting)) return kivo::fail_with(EINVAL);
  WipedText text;
  text.text = std::string("enabled=\"") + (setting->enabled ? "yes" : "no") + "\"\n" +
              "host=" + kivo::quoted(setting->host) + "\n" +
              "port=\"" + (setting->port != 0 ? std::to_string(setting->port) : "") + "\"\n" +
              "user=" + kivo::quoted(setting->user) + "\n" +
              "password=" + kivo::quoted(setting->password) + "\n" +
              "direct=" + kivo::quoted(setting->direct) + "\n";
  return replace_whole(kProxyFile, text.text, 0600) == 0 ? 0 : kivo::fail_errno();
}

extern "C" int KIVOProxyForHost(const char* host, KIVO_PROXY_SETTING* setting) {
  if (kivo::fault_injected(FaultCall::kProxyForHost)) return -1;
  if (host == nullptr || setting == nullptr) return kivo::fail_with(EINVAL);
  if (KIVOProxySettingGet(setting) < 0) return -1;
  if (setting->enabled && !on_direct_list(setting->direct, plain_host(host))) return 1;
  explicit_bzero(setting->password, sizeof setting->password);
  return 0;
}
