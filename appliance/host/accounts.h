// The appliance's local accounts, read from its passwd, shadow and group files, and the
// guard against guessing their passwords.
#pragma once

#include <cstdint>
#include <deque>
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

// True when name is an account of files whose shadow entry's hash matches password; is_admin
// then tells whether it belongs to the administrators group. An unknown or locked account
// costs one hash all the same, so the answer's time does not tell which accounts exist.
bool check_password(const AccountFiles& files, const std::string& name,
                    const std::string& password, bool& is_admin);

// Failed sign-ins per account: after kMaxFailures within kFailureWindow seconds, the account
// is locked for kLockSeconds, whatever password comes. Thread-safe.
class LoginThrottle {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr int64_t kFailureWindow = 300;
  static constexpr int64_t kLockSeconds = 60;

  bool Locked(const std::string& name, int64_t now);
  void Failed(const std::string& name, int64_t now);
  void Succeeded(const std::string& name);

 private:
  struct Record {
    std::deque<int64_t> failures;  // times within the window, oldest first
    int64_t locked_until = 0;
  };
  // Names guessed at random must not grow the host without bound: past this many, records
  // with nothing recent in them are dropped.
  static constexpr size_t kMaxRecords = 4096;

  void Forget(int64_t now);

  std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;
};
