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

bool SessionStore::Resolve(const std::string& cookie_id, const std::string& language,
                           Lookup& lookup) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = cookie_id.empty() ? sessions_.end() : sessions_.find(cookie_id);
  lookup.is_new = it == sessions_.end();
  if (lookup.is_new) {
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
    it = sessions_.emplace(id, Session()).first;
  }
  it->second.last_use = ++uses_;
  if (!language.empty()) it->second.language = language;
  lookup.id = it->first;
  lookup.language = it->second.language;
  return true;
}
