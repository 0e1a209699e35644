// The host's login sessions: made at sign-in under a random identifier handed out as a
// cookie, each with its account and the UI language it chose, ended at sign-out or after a
// time without requests. Kept in memory only; a restart signs every browser out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// Fills out with bytes hex digits from the kernel's random source. False when it fails.
bool random_hex(size_t bytes, std::string& out);

class SessionStore {
 public:
  struct Session {
    std::string id;
    std::string account;
    bool is_admin = false;
    std::string language;  // "" when none was chosen
  };

  // Sessions end after idle_seconds without a request.
  explicit SessionStore(int64_t idle_seconds = 900) : idle_seconds_(idle_seconds) {}
  void SetIdleLimit(int64_t idle_seconds) { idle_seconds_ = idle_seconds; }

  // A new session of account under a fresh identifier, as of now (seconds of a monotonic
  // clock). False when no identifier could be made.
  bool Create(const std::string& account, bool is_admin, const std::string& language,
              int64_t now, Session& made);
  // The live session named by id, its idle time started anew; a non-empty language is kept
  // in it from now on. False for an unknown id or one idle past the limit, which ends it.
  bool Find(const std::string& id, const std::string& language, int64_t now, Session& found);
  void End(const std::string& id);

 private:
  struct Entry {
    Session session;
    int64_t last_use = 0;
  };

  // Past this many sessions the one unused longest is ended, so sign-ins without sign-outs
  // cannot grow the host without bound.
  static constexpr size_t kMaxSessions = 4096;

  std::mutex mutex_;
  int64_t idle_seconds_;
  std::unordered_map<std::string, Entry> sessions_;
};
