// The fault seam: faults set by a test in its own process, and faults read from the
// appliance's faults file, each counting the uses of its call from the moment it was set.

#include "appliance/platform/fault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "frame/io.h"

namespace {

struct Fault {
  long nth = 0;
  bool onwards = false;
  long uses = 0;
};

// What identifies one version of the faults file; a change of any field means a new file.
struct FileSignature {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtime_sec = 0;
  long mtime_nsec = 0;

  bool operator==(const FileSignature& other) const {
    return present == other.present && dev == other.dev && ino == other.ino &&
           size == other.size && mtime_sec == other.mtime_sec && mtime_nsec == other.mtime_nsec;
  }
};

using FaultTable = std::map<std::string, Fault>;

std::mutex g_mutex;
FaultTable g_set_faults;
FaultTable g_file_faults;
FileSignature g_file_signature;

FileSignature signature_of(const char* path) {
  FileSignature signature;
  struct stat st;
  if (stat(path, &st) != 0) return signature;
  signature.present = true;
  signature.dev = st.st_dev;
  signature.ino = st.st_ino;
  signature.size = st.st_size;
  signature.mtime_sec = st.st_mtim.tv_sec;
  signature.mtime_nsec = st.st_mtim.tv_nsec;
  return signature;
}

// Parses "call NAME N" / "call NAME N+" lines; other lines belong to the stand-in programs.
FaultTable parse_faults(const std::string& text) {
  FaultTable faults;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, name, count, extra;
    if (!(words >> kind >> name >> count) || kind != "call" || (words >> extra)) continue;
    Fault fault;
    if (!count.empty() && count.back() == '+') {
      fault.onwards = true;
      count.pop_back();
    }
    char* end = nullptr;
    errno = 0;
    long nth = count.empty() ? 0 : strtol(count.c_str(), &end, 10);
    if (errno != 0 || nth < 1 || *end != '\0') continue;
    fault.nth = nth;
    faults[name] = fault;
  }
  return faults;
}

// Counts a use of call against table; true, with the use's number in use, when that use is
// one to fail.
bool count_use(FaultTable& table, const std::string& call, long* use) {
  auto it = table.find(call);
  if (it == table.end()) return false;
  Fault& fault = it->second;
  *use = ++fault.uses;
  return fault.uses == fault.nth || (fault.onwards && fault.uses >= fault.nth);
}

// One line a write, appended whole: the host's threads and its background processes share it.
void note_hit(const std::string& call, long use) {
  UniqueFd fd(open(kFaultsHitFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return;
  write_all(fd.get(), "call " + call + " " + std::to_string(use) + "\n");
}

}  // namespace

extern "C" int kivo_fault_hit(const char* call) {
  if (call == nullptr) return 0;
  int saved = errno;
  FileSignature signature = signature_of(kFaultsFile);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!(signature == g_file_signature)) {
    // A new or changed file replaces the file's faults and restarts their counts.
    g_file_signature = signature;
    std::string text;
    if (!signature.present || read_store_file(kFaultsFile, kFaultsFileCap, text) != 0) text.clear();
    g_file_faults = parse_faults(text);
  }
  std::string name(call);
  long use = 0;
  bool from_set = count_use(g_set_faults, name, &use);
  bool from_file = count_use(g_file_faults, name, &use);
  if (from_file) note_hit(name, use);
  errno = saved;
  return from_set || from_file ? 1 : 0;
}

extern "C" void kivo_fault_set(const char* call, int nth, int onwards) {
  if (call == nullptr || nth < 1) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  Fault fault;
  fault.nth = nth;
  fault.onwards = onwards != 0;
  g_set_faults[call] = fault;
}

extern "C" void kivo_fault_clear(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_set_faults.clear();
}
