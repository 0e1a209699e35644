// The host's login sessions: random identifiers handed out as a cookie, each with the UI
// language it chose. Kept in memory only; a restart starts every browser anew.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// Fills out with bytes hex digits from the kernel's random source. False when it fails.
bool random_hex(size_t bytes, std::string& out);

class SessionStore {
 public:
  struct Lookup {
    std::string id;
    bool is_new = false;
    std::string language;  // the session's kept language, "" when none
  };

  // The session named by cookie_id when it is known, else a new one. A non-empty language is
  // kept in the session from now on. False when no identifier could be made.
  bool Resolve(const std::string& cookie_id, const std::string& language, Lookup& lookup);

 private:
  struct Session {
    std::string language;
    uint64_t last_use = 0;
  };

  // Past this many sessions the one unused longest is forgotten, so a client that never keeps
  // its cookie cannot grow the host without bound.
  static constexpr size_t kMaxSessions = 4096;

  std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;
  uint64_t uses_ = 0;
};
