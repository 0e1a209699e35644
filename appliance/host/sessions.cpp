#include "appliance/host/sessions.h"

#include <sys/random.h>

#include <cerrno>

bool random_hex(size_t bytes, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  unsigned char buf[64];
  if (bytes > sizeof(buf)) return false;
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(buf + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  out.clear();
  for (size_t i = 0; i < bytes; ++i) {
    out += kHex[buf[i] >> 4];
    out += kHex[buf[i] & 0x0f];
  }
  return true;
}

bool SessionStore::Create(const std::string& account, bool is_admin,
                          const std::string& language, int64_t now, Session& made) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string id;
  do {
    if (!random_hex(16, id)) return false;
  } while (sessions_.count(id) != 0);
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.begin();
    for (auto candidate = sessions_.begin(); candidate != sessions_.end(); ++candidate) {
      if (candidate->second.last_use < oldest->second.last_use) oldest = candidate;
    }
    sessions_.erase(oldest);
  }
  Entry& entry = sessions_[id];
  entry.session = Session{id, account, is_admin, language};
  entry.last_use = now;
  made = entry.session;
  return true;
}

bool SessionStore::Find(const std::string& id, const std::string& language, int64_t now,
                        Session& found) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = id.empty() ? sessions_.end() : sessions_.find(id);
  if (it == sessions_.end()) return false;
  if (now - it->second.last_use > idle_seconds_) {
    sessions_.erase(it);
    return false;
  }
  it->second.last_use = now;
  if (!language.empty()) it->second.session.language = language;
  found = it->second.session;
  return true;
}

void SessionStore::End(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(id);
}
