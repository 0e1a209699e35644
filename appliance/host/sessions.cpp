/*
 * Draws random hex strings from the kernel and keeps signed-in sessions in one map by id, beside a
 * count of sessions per account. The public session calls take the mutex first, then go through
 * the unlocked helpers use and erase. Each addition or removal must change the map and the count
 * together, since the count decides when create evicts.
 */
#include "appliance/host/sessions.h"

#include <sys/random.h>

#include <cerrno>

// Yields two digits per byte, so 16 bytes give 32 characters. More than 64 bytes is refused, and
// on failure out keeps its old content.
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

bool equal_in_constant_time(const std::string& a, const std::string& b) {
  // A length mismatch is recorded here, and the loop has no early exit, so its duration does not
  // tell where the first difference lies.
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return differ == 0;
}

bool SessionStore::create(const std::string& account, bool is_admin,
                          const std::string& language, int64_t now, Session& made) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string id;
  do {
    if (!random_hex(16, id)) return false;
  } while (sessions_.count(id) != 0);
  std::string token;
  if (!random_hex(16, token)) return false;
  size_t& held = per_account_count_[account];
  // Only this account's sessions are looked at: a busy account makes room in its own.
  while (held >= per_account_ && held > 0) {
    auto oldest = sessions_.end();
    for (auto candidate = sessions_.begin(); candidate != sessions_.end(); ++candidate) {
      if (candidate->second.session.account != account) continue;
      if (oldest == sessions_.end() || candidate->second.serial < oldest->second.serial) {
        oldest = candidate;
      }
    }
    if (oldest == sessions_.end()) break;
    // Erased directly, not through erase(): that could drop the account's count entry at zero and
    // leave held dangling.
    sessions_.erase(oldest);
    --held;
  }
  Entry& entry = sessions_[id];
  entry.session = Session{id, token, account, is_admin, language};
  entry.last_use = now;
  entry.serial = next_serial_++;
  ++held;
  made = entry.session;
  return true;
}

// The caller must hold mutex_ and copy the session before releasing it, as the pointer leads into
// the map.
SessionStore::Session* SessionStore::use(const std::string& id, const std::string& language,
                                          int64_t now) {
  auto it = id.empty() ? sessions_.end() : sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  // With a limit of 600, a gap of 600 still passes and 601 ends the session.
  if (now - it->second.last_use > idle_seconds_) {
    erase(it);
    return nullptr;
  }
  it->second.last_use = now;
  if (!language.empty()) it->second.session.language = language;
  return &it->second.session;
}

bool SessionStore::find(const std::string& id, const std::string& language, int64_t now,
                        Session& found) {
  std::lock_guard<std::mutex> lock(mutex_);
  Session* session = use(id, language, now);
  if (session == nullptr) return false;
  found = *session;
  return true;
}

// Id and token stay the same; an empty language keeps the old one.
bool SessionStore::sign_in_again(const std::string& id, bool is_admin,
                                 const std::string& language, int64_t now, Session& kept) {
  std::lock_guard<std::mutex> lock(mutex_);
  Session* session = use(id, language, now);
  if (session == nullptr) return false;
  session->is_admin = is_admin;
  kept = *session;
  return true;
}

void SessionStore::end(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) erase(it);
}

void SessionStore::erase(std::unordered_map<std::string, Entry>::iterator it) {
  // The count goes first, because the account name is read through the iterator that the last line
  // invalidates.
  auto count = per_account_count_.find(it->second.session.account);
  if (count != per_account_count_.end() && --count->second == 0) per_account_count_.erase(count);
  sessions_.erase(it);
}
