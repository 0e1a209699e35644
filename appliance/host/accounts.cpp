#include "appliance/host/accounts.h"

#include <crypt.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace {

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

// The fields of the line of a colon-separated file whose first field is name; empty when none.
std::vector<std::string> entry_of(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields = split(line, ':');
    if (!fields.empty() && fields[0] == name) return fields;
  }
  return {};
}

bool equal_in_constant_time(const std::string& a, const std::string& b) {
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return differ == 0;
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
  const std::string setting = usable ? shadow[1] : kStandInSetting;
  // crypt_data is large: kept off the worker thread's stack.
  auto data = std::make_unique<crypt_data>();
  const char* hashed = crypt_rn(password.c_str(), setting.c_str(), data.get(),
                                static_cast<int>(sizeof(crypt_data)));
  if (!usable || hashed == nullptr || !equal_in_constant_time(hashed, shadow[1])) return false;
  is_admin = in_administrators(files, name, user[3]);
  return true;
}

bool LoginThrottle::Locked(const std::string& name, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(name);
  return it != records_.end() && it->second.locked_until > now;
}

void LoginThrottle::Failed(const std::string& name, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (records_.count(name) == 0 && records_.size() >= kMaxRecords) {
    Forget(now);
    // Only locked accounts left: their locks outweigh counting one more name.
    if (records_.size() >= kMaxRecords) return;
  }
  Record& record = records_[name];
  while (!record.failures.empty() && record.failures.front() <= now - kFailureWindow) {
    record.failures.pop_front();
  }
  record.failures.push_back(now);
  if (static_cast<int>(record.failures.size()) >= kMaxFailures) {
    record.locked_until = now + kLockSeconds;
    record.failures.clear();
  }
}

void LoginThrottle::Succeeded(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.erase(name);
}

void LoginThrottle::Forget(int64_t now) {
  for (auto it = records_.begin(); it != records_.end();) {
    bool recent = it->second.locked_until > now ||
                  (!it->second.failures.empty() && it->second.failures.back() > now - kFailureWindow);
    it = recent ? std::next(it) : records_.erase(it);
  }
  if (records_.size() < kMaxRecords) return;
  // A lock is never given up for room; a count of recent failures may be.
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->second.locked_until <= now) {
      records_.erase(it);
      return;
    }
  }
}
