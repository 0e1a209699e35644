/*
 * Plants files that block or flood a careless reader and measures how a call copes with them.
 * plant_each_hostile walks the fixed list from hostile_files() and puts one of each kind on disk,
 * and hostile_reason gives the message expected for a kind. returns_in_time catches a call that
 * hangs, and peak_growth_kib shows one that reads too much into memory.
 */
#include "tests/support/hostile_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "frame/io.h"
#include "tests/support/process_info.h"

const std::vector<HostileFile>& hostile_files() {
  static const std::vector<HostileFile> kFiles = {{HostileKind::kFifo, "fifo"},
                                                  {HostileKind::kZeroLink, "zero-link"},
                                                  {HostileKind::kDirectory, "directory"},
                                                  {HostileKind::kSparse, "sparse"}};
  return kFiles;
}

void remove_hostile(const std::string& path) {
  // remove_all does not follow symbolic links, so a planted link goes and /dev/zero stays. Errors
  // are dropped here; a leftover makes the planting call that follows fail.
  std::error_code error;
  std::filesystem::remove_all(path, error);
}

bool plant_hostile(const std::string& path, HostileKind kind) {
  remove_hostile(path);
  switch (kind) {
    case HostileKind::kFifo:
      return mkfifo(path.c_str(), 0644) == 0;
    case HostileKind::kZeroLink:
      return symlink("/dev/zero", path.c_str()) == 0;
    case HostileKind::kDirectory:
      return mkdir(path.c_str(), 0755) == 0;
    case HostileKind::kSparse: {
      UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      // 2 << 30 is 2147483648, one more than a 32-bit int holds, hence off_t. ftruncate sets the
      // size without writing data, which is what makes the file sparse.
      return fd && ftruncate(fd.get(), off_t{2} << 30) == 0;
    }
  }
  return false;
}

std::vector<PlantedFile> plant_each_hostile(const std::string& root,
                                            const std::function<std::string(size_t)>& path_of) {
  std::vector<PlantedFile> planted;
  for (const HostileFile& hostile : hostile_files()) {
    const std::string path = path_of(planted.size());
    if (!plant_hostile(root + path, hostile.kind)) return {};
    planted.push_back({hostile, path});
  }
  return planted;
}

std::string hostile_reason(HostileKind kind, size_t cap) {
  switch (kind) {
    case HostileKind::kZeroLink:
      return store_read_problem(ELOOP, cap);
    case HostileKind::kSparse:
      return store_read_problem(EFBIG, cap);
    default:
      return store_read_problem(EINVAL, cap);
  }
}

bool returns_in_time(const std::string& what, const std::function<void()>& call) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread worker([done, call] {
    call();
    std::lock_guard<std::mutex> lock(done->mutex);
    done->done = true;
    done->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->mutex);
  // The predicate also covers a call that finished before this wait began, when no notification
  // would come any more.
  if (done->changed.wait_for(lock, std::chrono::milliseconds(kHostileCallLimitMs),
                             [&done] { return done->done; })) {
    lock.unlock();
    worker.join();
    return true;
  }
  fprintf(stderr, "%s: no answer within %d ms; the call is stuck\n", what.c_str(), kHostileCallLimitMs);
  fflush(stderr);
  // The stuck thread can be neither joined nor destroyed: join would hang, and the destructor of a
  // joinable std::thread calls std::terminate. _exit leaves without running either.
  _exit(1);
}

long peak_growth_kib(pid_t pid, const std::function<void()>& step) {
  const std::string clear = proc_path(pid, "clear_refs");
  // "5" resets the peak to the present size.
  UniqueFd fd(open(clear.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd || !write_all(fd.get(), "5")) return -1;
  const long before = status_kib(pid, "VmRSS");
  step();
  const long peak = status_kib(pid, "VmHWM");
  // With 20000 KiB before the step and a peak of 23000 the result is 3000.
  return before < 0 || peak < 0 ? -1 : peak - before;
}

int lines_with(const std::string& text, const std::vector<std::string>& words) {
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (const std::string& word : words) all = all && line.find(word) != std::string::npos;
    // Adds 1 or 0; with words empty, all stays true and every line counts.
    count += all;
  }
  return count;
}
