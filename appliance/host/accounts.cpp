#include "appliance/host/accounts.h"

#include <crypt.h>
#include <syslog.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "appliance/host/sessions.h"
#include "frame/skipped_files.h"

namespace {

// The most of an account file that is read: a line for each of the appliance's accounts.
constexpr size_t kAccountFileCap = 4 * 1024 * 1024;

// The account files logged as skipped: each is logged once per change.
SkippedFiles g_skipped;

// Hashed in place of a missing or locked account's hash, with the cost of a real one.
constexpr char kStandInSetting[] = "$6$kivoStandInSalt$";

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, separator)) fields.push_back(field);
  if (!line.empty() && line.back() == separator) fields.emplace_back();
  return fields;
}

// The fields of the line of a colon-separated file whose first field is name; empty when none,
// and when the file is a link, no regular file or past kAccountFileCap (logged).
std::vector<std::string> entry_of(const std::string& path, const std::string& name) {
  std::string text;
  read_store_file_noted(g_skipped, path, kAccountFileCap, text, [&path](const std::string& why) {
    syslog(LOG_ERR, "skipped the account file %s: %s", path.c_str(), why.c_str());
  });
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields = split(line, ':');
    if (!fields.empty() && fields[0] == name) return fields;
  }
  return {};
}

bool in_administrators(const AccountFiles& files, const std::string& name,
                       const std::string& primary_gid) {
  std::vector<std::string> group = entry_of(files.group, kAdministratorsGroup);
  if (group.size() < 3) return false;
  if (group[2] == primary_gid) return true;
  if (group.size() < 4) return false;
  for (const std::string& member : split(group[3], ',')) {
    if (member == name) return true;
  }
  return false;
}

}  // namespace

bool check_password(const AccountFiles& files, const std::string& name,
                    const std::string& password, bool& is_admin) {
  is_admin = false;
  std::vector<std::string> user = name.empty() ? std::vector<std::string>()
                                               : entry_of(files.passwd, name);
  std::vector<std::string> shadow = user.size() < 4 ? std::vector<std::string>()
                                                    : entry_of(files.shadow, name);
  // A hash is "$id$..."; "!", "*" or an empty field mean the account cannot sign in.
  bool usable = shadow.size() >= 2 && shadow[1].size() > 3 && shadow[1][0] == '$';
  // crypt reads a C string: what follows a NUL would not be compared at all.
  bool whole = password.find('\0') == std::string::npos;
  const std::string setting = usable ? shadow[1] : kStandInSetting;
  // crypt_data is large: kept off the worker thread's stack.
  auto data = std::make_unique<crypt_data>();
  const char* hashed = crypt_rn(password.c_str(), setting.c_str(), data.get(),
                                static_cast<int>(sizeof(crypt_data)));
  if (!usable || !whole || hashed == nullptr || !equal_in_constant_time(hashed, shadow[1])) {
    return false;
  }
  is_admin = in_administrators(files, name, user[3]);
  return true;
}

bool account_exists(const AccountFiles& files, const std::string& name) {
  return !name.empty() && !entry_of(files.passwd, name).empty();
}

LoginThrottle::Record& LoginThrottle::record_of(const std::string& key, const std::string& address,
                                               int64_t now) {
  std::string id = key + '\0' + address;
  auto it = records_.find(id);
  if (it != records_.end()) return it->second;
  if (records_.size() >= kMaxRecords && now - last_forget_ > 60 * 1000) {
    last_forget_ = now;
    for (auto old = records_.begin(); old != records_.end();) {
      bool quiet = old->second.last_try <= now - kForgetAfter && old->second.not_before <= now;
      old = quiet ? records_.erase(old) : std::next(old);
    }
  }
  // The overflow records stand beside the table: one a key, and keys are accounts.
  if (records_.size() >= kMaxRecords) id = key + '\0' + kOverflowAddress;
  return records_[id];
}

bool LoginThrottle::begin(const std::string& key, const std::string& address, int64_t now,
                          int64_t& wait) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record& record = record_of(key, address, now);
  if (record.not_before > now) {
    wait = record.not_before - now;
    return false;
  }
  if (record.last_try <= now - kForgetAfter) record.tries = 0;
  ++record.tries;
  record.last_try = now;
  if (record.tries >= kFreeTries) {
    int doublings = std::min(record.tries - kFreeTries, 30);
    record.not_before = now + std::min(kFirstDelay << doublings, kMaxDelay);
  }
  return true;
}

void LoginThrottle::succeeded(const std::string& key, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.erase(key + '\0' + address);
}
