// Small helpers of the system-library tests: a scratch folder, whole-file reads and writes,
// open-descriptor counts and bounded polling.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "frame/io.h"
#include "tests/support/test_text.h"

// A fresh folder under $TMPDIR (or /tmp), removed with its contents at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/kivo-platform-XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (!path_.empty()) {
      nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
           16, FTW_DEPTH | FTW_PHYS);
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Names in a folder other than "." and "..", sorted, joined by blanks.
inline std::string list_dir(const std::string& path) {
  std::string names;
  for (const std::string& name : dir_names(path)) names += (names.empty() ? "" : " ") + name;
  return names;
}

// The number of descriptors this process has open.
inline int open_fd_count() {
  int count = 0;
  UniqueDir dir(opendir("/proc/self/fd"));
  if (!dir) return -1;
  while (struct dirent* e = readdir(dir.get())) {
    if (e->d_name[0] != '.') ++count;
  }
  return count - 1;  // the listing's own descriptor
}

// Polls until done() holds, for at most ten seconds; the final answer.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}
