#include "logs/mask_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>
#include <thread>

#include "frame/log.h"
#include "frame/raii.h"
#include "frame/text_buffer.h"
#include "platform/klibc.h"

namespace {

// A few threads: masking is bound by the processor, but the archive's tar and the host's
// other requests need some of it too.
constexpr unsigned kMaxMaskThreads = 4;
// A file whose first bytes hold a NUL byte is binary.
constexpr size_t kBinaryProbe = 8192;
constexpr uid_t kFirstUserId = 1000;
constexpr uid_t kNobodyId = 65534;

// What became of one collected file.
enum class Outcome { kMasked, kBinary, kLeftOut, kFailed };

struct Job {
  std::string path;      // inside the appliance
  std::string relative;  // below the staging folder, as masking.txt names it
  Outcome outcome = Outcome::kMasked;
  int error = 0;
};

std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// Lists the entries below dir into jobs; folders are entered, everything else is a job.
int list_files(const std::string& dir, const std::string& relative, std::vector<Job>& jobs) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(opendir(dir.c_str()), closedir);
  if (!handle) {
    LOG_MAIN("fail to mask %s (%s)", dir.c_str(), strerror(errno));
    return -1;
  }
  while (dirent* entry = readdir(handle.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
      LOG_MAIN("fail to mask %s (%s)", path.c_str(), strerror(errno));
      return -1;
    }
    if (S_ISDIR(status.st_mode)) {
      if (list_files(path, rel, jobs) != 0) return -1;
    } else {
      jobs.push_back({path, rel});
    }
  }
  return 0;
}

bool looks_binary(int fd) {
  char probe[kBinaryProbe];
  ssize_t n;
  do {
    n = pread(fd, probe, sizeof(probe), 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && memchr(probe, '\0', static_cast<size_t>(n)) != nullptr;
}

// Masks one file into a fresh file beside it that then takes its place, so a link is replaced
// by a masked copy and never written through.
void mask_file(const PrivateMasker& masker, Job& job) {
  // Non-blocking, so that a FIFO among the files cannot hold the run up.
  UniqueFd in(open(job.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (in && fstat(in.get(), &status) == 0 && !S_ISREG(status.st_mode)) {
    // A link to a folder, a device, a FIFO or a socket: tar would follow or read it unmasked.
    job.outcome = unlink(job.path.c_str()) == 0 ? Outcome::kLeftOut : Outcome::kFailed;
    job.error = errno;
    return;
  }
  if (!in) {
    // A dangling link carries nothing; anything else that cannot be read is a failure.
    struct stat link;
    if (errno == ENOENT && lstat(job.path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
        unlink(job.path.c_str()) == 0) {
      job.outcome = Outcome::kLeftOut;
      return;
    }
    job.outcome = Outcome::kFailed;
    job.error = errno;
    return;
  }
  int flags = fcntl(in.get(), F_GETFL);
  fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (looks_binary(in.get())) {
    job.outcome = Outcome::kBinary;
    return;
  }
  std::string temp = job.path + ".mask-XXXXXX";
  UniqueFd out(mkostemp(&temp[0], O_CLOEXEC));
  if (!out) {
    job.outcome = Outcome::kFailed;
    job.error = errno;
    return;
  }
  if (fchmod(out.get(), status.st_mode & 0777) != 0 || mask_stream(masker, in.get(), out.get()) != 0 ||
      out.close() != 0 || rename(temp.c_str(), job.path.c_str()) != 0) {
    job.outcome = Outcome::kFailed;
    job.error = errno;
    unlink(temp.c_str());
  }
}

// Runs the jobs on a few threads, the caller's among them; all have ended when it returns.
void run_jobs(const PrivateMasker& masker, std::vector<Job>& jobs) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) mask_file(masker, jobs[i]);
  };
  unsigned wanted = std::max(1u, std::min(std::thread::hardware_concurrency(), kMaxMaskThreads));
  wanted = static_cast<unsigned>(std::min<size_t>(wanted, jobs.size()));
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads only make it slower; the caller's thread does the rest.
      break;
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

// Removes mappings kept longer than kMaskMapKeepSeconds.
void remove_old_mappings(time_t now) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(kMaskMapDir), closedir);
  if (!dir) return;
  while (dirent* entry = readdir(dir.get())) {
    struct stat status;
    if (fstatat(dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(status.st_mode) && status.st_mtime < now - kMaskMapKeepSeconds) {
      unlinkat(dirfd(dir.get()), entry->d_name, 0);
    }
  }
}

// Writes the mapping of this run into a new file of kMaskMapDir; its name (without folder)
// into name. 0, or -1 (logged, nothing left).
int write_mapping(const StandIns& stand_ins, time_t now, std::string& name) {
  if (KIVOFSMkdirP(kMaskMapDir, nullptr, 1, -1, -1, 0700) < 0) {
    LOG_MAIN("fail to write mask mapping %s", kMaskMapDir);
    return -1;
  }
  remove_old_mappings(now);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
  char path[kPathBufSize];
  FORMAT_BUF(path, "%s/%s-XXXXXX.map", kMaskMapDir, stamp);
  // mkstemps makes the file with mode 0600 and never reuses a name.
  UniqueFd fd(mkostemps(path, 4, O_CLOEXEC));
  if (!fd) {
    LOG_MAIN("fail to write mask mapping %s", path);
    return -1;
  }
  std::string text = "# stand-in -> original, one line each: kind<TAB>stand-in<TAB>original\n";
  for (const MaskMapEntry& entry : stand_ins.entries()) {
    text += mask_kind_name(entry.kind);
    text += '\t' + entry.stand_in + '\t' + entry.original + '\n';
  }
  bool written = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!written || fsync(fd.get()) != 0 || fd.close() != 0) {
    LOG_MAIN("fail to write mask mapping %s", path);
    unlink(path);
    return -1;
  }
  name = strrchr(path, '/') + 1;
  return 0;
}

int write_note(const std::string& staging, const PrivateMasker& masker, const StandIns& stand_ins,
               const std::vector<Job>& jobs, const std::string& mapping) {
  std::string text = "Private data in these logs was replaced on the device before they left it.\n";
  text += "Masked (different values found):\n";
  for (int k = 0; k < kMaskKinds; ++k) {
    const MaskKind kind = static_cast<MaskKind>(k);
    const size_t found = kind == MaskKind::kSecret ? masker.secrets_masked() : stand_ins.count(kind);
    text += "  " + std::string(mask_kind_name(kind)) + ": " + std::to_string(found) + "\n";
  }
  text += "Kept: loopback and unspecified addresses, netmasks, prefix lengths, the serial number.\n";
  text += "Secret values read \"" + std::string(kSecretMark) + "\".\n";
  text += "The mapping of stand-ins stays on the device: " + mapping + "\n";
  for (Outcome outcome : {Outcome::kBinary, Outcome::kLeftOut}) {
    text += outcome == Outcome::kBinary ? "Binary files, not masked:\n"
                                        : "Left out (links to folders, special files):\n";
    size_t listed = 0;
    for (const Job& job : jobs) {
      if (job.outcome != outcome) continue;
      text += "  " + job.relative + "\n";
      ++listed;
    }
    if (listed == 0) text += "  none\n";
  }
  const std::string path = staging + "/" + kMaskNote;
  UniqueFile out(fopen(path.c_str(), "we"));
  if (!out || fwrite(text.data(), 1, text.size(), out.get()) != text.size() || out.close() != 0) {
    LOG_MAIN("fail to mask %s (%s)", path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace

bool mask_private_wanted(const Json::Value& value) { return value.isBool() && value.asBool(); }

MaskNames appliance_mask_names() {
  MaskNames names;
  names.host = first_line("/etc/hostname");
  if (names.host.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0) names.host = host;
  }
  if (names.host == "localhost") names.host.clear();

  std::ifstream passwd("/etc/passwd");
  for (std::string line; std::getline(passwd, line);) {
    // name:password:uid:...
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos || first == 0) continue;
    char* end = nullptr;
    unsigned long uid = strtoul(line.c_str() + second + 1, &end, 10);
    if (end == line.c_str() + second + 1 || *end != ':') continue;
    if (uid >= kFirstUserId && uid != kNobodyId) names.users.push_back(line.substr(0, first));
  }

  char serial[kShortBufSize] = {};
  if (KLIBGetSerialNumber(serial, sizeof(serial)) >= 0 && serial[0]) names.kept.push_back(serial);
  char custom[kShortBufSize] = {};
  if (KLIBGetCustomSerialNumber(custom, sizeof(custom)) >= 0 && custom[0]) {
    names.kept.push_back(custom);
  }
  return names;
}

int mask_staging_dir(const std::string& staging, const MaskNames& names) {
  StandIns stand_ins;
  PrivateMasker masker(names, stand_ins);
  if (!masker.ok()) {
    LOG_MAIN("fail to build mask patterns");
    return -1;
  }
  std::vector<Job> jobs;
  if (list_files(staging, "", jobs) != 0) return -1;
  run_jobs(masker, jobs);
  for (const Job& job : jobs) {
    if (job.outcome == Outcome::kFailed) {
      LOG_MAIN("fail to mask %s (%s)", job.path.c_str(), strerror(job.error));
      return -1;
    }
  }
  std::sort(jobs.begin(), jobs.end(),
            [](const Job& a, const Job& b) { return a.relative < b.relative; });
  std::string mapping;
  if (write_mapping(stand_ins, time(nullptr), mapping) != 0) return -1;
  return write_note(staging, masker, stand_ins, jobs, mapping);
}
