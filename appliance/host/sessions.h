// The host's login sessions: made at sign-in under a random identifier handed out as a
// cookie, each with its account, the UI language it chose and a random token that every later
// call must carry in a header (a page of another site can make the browser send the cookie,
// but cannot read or send the token). Ended at sign-out or after a time without requests.
// Kept in memory only; a restart signs every browser out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// Fills out with bytes hex digits from the kernel's random source. False when it fails.
bool random_hex(size_t bytes, std::string& out);

// True when a and b are the same bytes, in a time that does not tell where they differ.
bool equal_in_constant_time(const std::string& a, const std::string& b);

class SessionStore {
 public:
  struct Session {
    std::string id;
    std::string token;  // the request header's value that proves a call comes from our page
    std::string account;
    bool is_admin = false;
    std::string language;  // "" when none was chosen
  };

  // Sessions end after idle_seconds without a request; an account holds at most
  // per_account sessions at once.
  explicit SessionStore(int64_t idle_seconds = 900, size_t per_account = 16)
      : idle_seconds_(idle_seconds), per_account_(per_account) {}
  void set_idle_limit(int64_t idle_seconds) { idle_seconds_ = idle_seconds; }
  int64_t idle_limit() const { return idle_seconds_; }
  void set_per_account_limit(size_t per_account) { per_account_ = per_account; }

  // A new session of account under a fresh identifier and token, as of now (seconds of a
  // monotonic clock). When the account already holds its limit, its own oldest session ends;
  // no other account's ever does. False when no identifier could be made.
  bool create(const std::string& account, bool is_admin, const std::string& language,
              int64_t now, Session& made);
  // The live session named by id, its idle time started anew; a non-empty language is kept
  // in it from now on. False for an unknown id or one idle past the limit, which ends it.
  bool find(const std::string& id, const std::string& language, int64_t now, Session& found);
  // The live session id signed in again by its own account: its idle time started anew, its
  // administrator flag as this sign-in found it, a non-empty language kept; its identifier
  // and token stay. False when it has ended (idle past the limit ends it).
  bool sign_in_again(const std::string& id, bool is_admin, const std::string& language,
                     int64_t now, Session& kept);
  void end(const std::string& id);

 private:
  struct Entry {
    Session session;
    int64_t last_use = 0;
    uint64_t serial = 0;  // the order of creation: the smallest of an account is its oldest
  };

  // The live session id with its idle time started anew and a non-empty language kept; null
  // for an unknown id or one idle past the limit, which ends it. The caller holds mutex_.
  Session* use(const std::string& id, const std::string& language, int64_t now);
  // Ends the session of it, with its place in its account's count.
  void erase(std::unordered_map<std::string, Entry>::iterator it);

  std::mutex mutex_;
  int64_t idle_seconds_;
  size_t per_account_;
  uint64_t next_serial_ = 0;
  std::unordered_map<std::string, Entry> sessions_;
  std::unordered_map<std::string, size_t> per_account_count_;
};
