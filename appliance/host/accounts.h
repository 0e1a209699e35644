// The appliance's local accounts, read from its passwd, shadow and group files, and the
// guard against guessing their passwords.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// The group whose members may administer the appliance.
constexpr char kAdministratorsGroup[] = "administrators";

struct AccountFiles {
  std::string passwd = "/etc/passwd";
  std::string shadow = "/etc/shadow";
  std::string group = "/etc/group";
};

// True when name is an account of files whose shadow entry's hash matches password, byte for
// byte and in length (a password holding a NUL byte never matches); is_admin then tells whether
// it belongs to the administrators group. An unknown or locked account costs one hash all the
// same, so the answer's time does not tell which accounts exist.
bool check_password(const AccountFiles& files, const std::string& name,
                    const std::string& password, bool& is_admin);

// True when name has a line in the passwd file.
bool account_exists(const AccountFiles& files, const std::string& name);

// Sign-in tries, counted per account that exists and source address, and for names that do
// not exist in one bucket per source address. A try is counted when it begins, before its
// password is checked, so guesses sent side by side are counted too. The first kFreeTries of a
// record come at once; each later one must wait twice as long as the one before it, up to
// kMaxDelay. Nothing is ever locked for good, and a success clears its own record only: a slowed
// address slows nobody else. When the records reach kMaxRecords, those quiet for kForgetAfter go;
// if that is not enough, a new address counts in its account's one overflow record, so tries are
// always counted. Thread-safe.
class LoginThrottle {
 public:
  // Times in milliseconds of a monotonic clock.
  static constexpr int kFreeTries = 5;
  static constexpr int64_t kFirstDelay = 1000;
  static constexpr int64_t kMaxDelay = 900 * 1000;
  static constexpr int64_t kForgetAfter = 24 * 3600 * 1000LL;
  static constexpr size_t kMaxRecords = 65536;

  // The key of the tries at name: the name when it exists, else the shared bucket's.
  static std::string key_of(const std::string& name, bool exists) { return exists ? name : ""; }

  // Counts a try of key from address at now. False when it must wait: wait then says how
  // long, and the try is not counted.
  bool begin(const std::string& key, const std::string& address, int64_t now, int64_t& wait);
  // The try's password was right: its record is cleared.
  void succeeded(const std::string& key, const std::string& address);

 private:
  struct Record {
    int tries = 0;  // since the last success
    int64_t not_before = 0;
    int64_t last_try = 0;
  };
  // The overflow record of a key's addresses beyond the table.
  static constexpr char kOverflowAddress[] = "*";

  Record& record_of(const std::string& key, const std::string& address, int64_t now);

  std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;  // by key, NUL, address
  int64_t last_forget_ = 0;
};
