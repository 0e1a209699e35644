// The appliance's own names to mask, read from its files and the platform.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>

#include "frame/log.h"
#include "frame/skipped_files.h"
#include "frame/text_buffer.h"
#include "logs/mask/mask.h"
#include "platform/klibc.h"

namespace {

constexpr uid_t kFirstUserId = 1000;
constexpr uid_t kNobodyId = 65534;
// The most of /etc/hostname and /etc/passwd that is read.
constexpr size_t kHostNameFileCap = 4096;
constexpr size_t kAccountFileCap = 4 * 1024 * 1024;

// The files logged as skipped: each is logged once per change.
SkippedFiles g_skipped;

// The file's text; "" when there is none or it is a link, no regular file or past cap (logged).
std::string file_text(const char* path, size_t cap) {
  std::string text;
  read_store_file_noted(g_skipped, path, cap, text, [path](const std::string& why) {
    LOG_MAIN("skipped %s for masking: %s", path, why.c_str());
  });
  return text;
}

std::string first_line(const char* path) {
  std::string line = file_text(path, kHostNameFileCap);
  line.resize(std::min(line.size(), line.find('\n')));
  while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

}  // namespace

MaskNames appliance_mask_names(const std::vector<Identifier>& extra) {
  MaskNames names;
  names.host = first_line("/etc/hostname");
  if (names.host.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0) names.host = host;
  }
  if (names.host == "localhost") names.host.clear();

  std::istringstream passwd(file_text("/etc/passwd", kAccountFileCap));
  for (std::string line; std::getline(passwd, line);) {
    // name:password:uid:...
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos || first == 0) continue;
    char* end = nullptr;
    unsigned long uid = strtoul(line.c_str() + second + 1, &end, 10);
    if (end == line.c_str() + second + 1 || *end != ':') continue;
    if (uid >= kFirstUserId && uid != kNobodyId) names.users.push_back(line.substr(0, first));
  }

  if (!names.host.empty()) names.checked.push_back({IdentifierKind::kHost, names.host});
  for (const std::string& user : names.users) names.checked.push_back({IdentifierKind::kUser, user});
  for (Identifier& address : interface_identifiers()) names.checked.push_back(std::move(address));
  names.checked.insert(names.checked.end(), extra.begin(), extra.end());

  char serial[kShortBufSize] = {};
  if (KLIBGetSerialNumber(serial, sizeof(serial)) >= 0 && serial[0]) names.kept.push_back(serial);
  char custom[kShortBufSize] = {};
  if (KLIBGetCustomSerialNumber(custom, sizeof(custom)) >= 0 && custom[0]) {
    names.kept.push_back(custom);
  }
  return names;
}
