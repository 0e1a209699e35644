// The memory behind "a store's file that cannot be read is logged once per change": which
// files were logged as skipped, and as what they were then. Header-only, like io.h, so the
// module, the platform library and the programs around them share it.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "frame/io.h"

// A store's skipped files, each with what told its version apart when it was logged (the entry
// itself as lstat sees it, never what a link names) and why it was skipped. At most limit files
// are remembered; a new one past that makes the one remembered longest be forgotten, which may
// then be logged once more. Safe to share between threads.
class SkippedFiles {
 public:
  static constexpr size_t kDefaultLimit = 256;

  explicit SkippedFiles(size_t limit = kDefaultLimit) : limit_(limit == 0 ? 1 : limit) {}
  SkippedFiles(const SkippedFiles&) = delete;
  SkippedFiles& operator=(const SkippedFiles&) = delete;

  // Whether path, skipped for error, is to be logged now: the first time, and again once the
  // entry at path or the reason changed. A path gone since is not logged.
  bool first_report(const std::string& path, int error) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return false;
    const Stamp stamp = {status.st_dev,          status.st_ino,          status.st_mode,
                         status.st_size,         status.st_mtim.tv_sec,  status.st_mtim.tv_nsec,
                         status.st_ctim.tv_sec,  status.st_ctim.tv_nsec, error};
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = files_.find(path);
    if (known != files_.end()) {
      if (known->second.stamp == stamp) return false;
      known->second = {stamp, ++serial_};
      return true;
    }
    if (files_.size() >= limit_) forget_oldest();
    files_.emplace(path, Entry{stamp, ++serial_});
    return true;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_.size();
  }

 private:
  struct Stamp {
    dev_t device;
    ino_t inode;
    mode_t mode;
    off_t size;
    time_t modified;
    long modified_ns;
    time_t changed;
    long changed_ns;
    int error;
    bool operator==(const Stamp& o) const {
      return device == o.device && inode == o.inode && mode == o.mode && size == o.size &&
             modified == o.modified && modified_ns == o.modified_ns && changed == o.changed &&
             changed_ns == o.changed_ns && error == o.error;
    }
  };
  struct Entry {
    Stamp stamp;
    uint64_t serial;  // when it was last logged, for forgetting the oldest
  };

  // A scan of at most limit entries, only when a new file comes past the limit.
  void forget_oldest() {
    auto oldest = files_.begin();
    for (auto it = files_.begin(); it != files_.end(); ++it) {
      if (it->second.serial < oldest->second.serial) oldest = it;
    }
    if (oldest != files_.end()) files_.erase(oldest);
  }

  const size_t limit_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> files_;
  uint64_t serial_ = 0;
};

// read_store_file, with a file that is there but refused passed once per change to
// report(reason) (the words of store_read_problem) through skipped. A missing file (ENOENT) is
// no fault of the store and is not reported. 0, or -1 with errno as read_store_file set it.
template <typename Report>
int read_store_file_noted(SkippedFiles& skipped, const std::string& path, size_t cap,
                          std::string& text, Report report) {
  if (read_store_file(path, cap, text) == 0) return 0;
  const int error = errno;
  if (error != ENOENT && skipped.first_report(path, error)) report(store_read_problem(error, cap));
  errno = error;
  return -1;
}
