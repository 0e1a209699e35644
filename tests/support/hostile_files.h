// The special files that a store's reader must neither wait on nor swallow: a FIFO, a link to
// /dev/zero, a folder and a 2 GiB sparse file, planted where a store keeps its files, and what
// tells that a call stayed clear of them (it returned, the process did not swell).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

enum class HostileKind { kFifo, kZeroLink, kDirectory, kSparse };

struct HostileFile {
  HostileKind kind;
  const char* name;  // for traces and file names: "fifo", "zero-link", "directory", "sparse"
};

// Every kind, in a fixed order.
const std::vector<HostileFile>& hostile_files();

// Puts a file of kind at path, after removing whatever stood there: a FIFO, a symbolic link to
// /dev/zero, an empty folder or a sparse file of 2 GiB. true on success.
bool plant_hostile(const std::string& path, HostileKind kind);
struct PlantedFile {
  HostileFile hostile;
  std::string path;  // as the store's reader names it
};
// Plants one file of each kind, the i-th at path_of(i) below the folder root ("" for the
// process's own /). Empty when one could not be planted.
std::vector<PlantedFile> plant_each_hostile(const std::string& root,
                                            const std::function<std::string(size_t)>& path_of);

// Removes path, a folder included.
void remove_hostile(const std::string& path);
// The reason a store's reader with cap gives for a file of kind (store_read_problem's words).
std::string hostile_reason(HostileKind kind, size_t cap);

// A hostile call's limit: one that has not returned by then is stuck (a failure, never a
// speed goal).
constexpr int kHostileCallLimitMs = 30 * 1000;

// Runs call on a thread of its own and waits for it up to kHostileCallLimitMs. false when it
// has not returned: the test has failed, and the stuck thread keeps the process from going on,
// so the process then ends at once (status 1) after saying which call.
bool returns_in_time(const std::string& what, const std::function<void()>& call);

// How far the resident memory of pid rose during step: its peak (VmHWM, reset first through
// /proc/PID/clear_refs) less its size before, in KiB; pid 0 is the calling process. -1 when it
// cannot be measured.
long peak_growth_kib(pid_t pid, const std::function<void()>& step);
// The most a process may grow while it meets the hostile files.
constexpr long kHostileGrowthLimitKib = 8 * 1024;

// The lines of text that contain every one of words.
int lines_with(const std::string& text, const std::vector<std::string>& words);
