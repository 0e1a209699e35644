#include "logs/mask_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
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
#include <memory>
#include <system_error>
#include <thread>

#include "frame/log.h"
#include "frame/raii.h"
#include "frame/text_buffer.h"
#include "platform/klibc.h"

namespace {

// A file whose first bytes hold a NUL byte is binary.
constexpr size_t kBinaryProbe = 8192;
// Files are masked in parts of about this size that begin at a line's start, each by whichever
// thread is free, so that one large file does not hold the run up.
constexpr uint64_t kPartBytes = 2 * 1024 * 1024;
constexpr uid_t kFirstUserId = 1000;
constexpr uid_t kNobodyId = 65534;

// What became of one collected file.
enum class Outcome { kMasked, kBinary, kLeftOut, kFailed };

struct Job {
  std::string path;      // inside the appliance
  std::string relative;  // below the staging folder, as masking.txt names it
  Outcome outcome = Outcome::kMasked;
  int error = 0;
  struct stat status = {};
  std::vector<uint64_t> starts;     // where each part begins
  std::vector<std::string> temps;   // each part's masked text, in a file beside the original
  std::vector<int> errors;          // each part's errno, 0 when it was masked
};

// One part of one file.
struct Part {
  size_t job;
  size_t index;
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
      Job job;
      job.path = path;
      job.relative = rel;
      jobs.push_back(std::move(job));
    }
  }
  return 0;
}

ssize_t pread_some(int fd, char* buf, size_t size, uint64_t offset) {
  ssize_t n;
  do {
    n = pread(fd, buf, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

bool looks_binary(int fd) {
  char probe[kBinaryProbe];
  ssize_t n = pread_some(fd, probe, sizeof(probe), 0);
  return n > 0 && memchr(probe, '\0', static_cast<size_t>(n)) != nullptr;
}

// Where the parts of the file begin: each just after the first line end at least kPartBytes
// past the previous part's start. Each byte is looked at once at most, also in a long line.
int find_part_starts(int fd, uint64_t size, std::vector<uint64_t>& starts) {
  starts.assign(1, 0);
  char buf[16384];
  uint64_t at = kPartBytes;
  while (at < size) {
    ssize_t n = pread_some(fd, buf, sizeof(buf), at);
    if (n < 0) return -1;
    if (n == 0) break;
    const char* nl = static_cast<const char*>(memchr(buf, '\n', static_cast<size_t>(n)));
    if (nl == nullptr) {
      at += static_cast<uint64_t>(n);
      continue;
    }
    const uint64_t start = at + static_cast<uint64_t>(nl - buf) + 1;
    if (start >= size) break;
    starts.push_back(start);
    at = start + kPartBytes;
  }
  return 0;
}

// Looks at one collected file: whether it is left out, left as it is, or into which parts it
// is masked.
void plan_file(Job& job) {
  // Non-blocking, so that a FIFO among the files cannot hold the run up.
  UniqueFd in(open(job.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in && fstat(in.get(), &job.status) == 0 && !S_ISREG(job.status.st_mode)) {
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
  if (looks_binary(in.get())) {
    job.outcome = Outcome::kBinary;
    return;
  }
  if (find_part_starts(in.get(), static_cast<uint64_t>(job.status.st_size), job.starts) != 0) {
    job.outcome = Outcome::kFailed;
    job.error = errno;
    return;
  }
  job.temps.assign(job.starts.size(), std::string());
  job.errors.assign(job.starts.size(), 0);
}

// Masks one part of a file into a fresh file beside it. The last part runs to the file's end,
// should it have grown since it was planned. 0, or an errno.
int mask_part(PrivateMasker& masker, Job& job, size_t index) {
  UniqueFd in(open(job.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!in || fstat(in.get(), &status) != 0) return errno;
  // The same file as planned, never what has taken its place since.
  if (status.st_dev != job.status.st_dev || status.st_ino != job.status.st_ino) return ESTALE;
  const uint64_t start = job.starts[index];
  const uint64_t length =
      index + 1 < job.starts.size() ? job.starts[index + 1] - start : UINT64_MAX;
  std::string temp = job.path + ".mask-XXXXXX";
  UniqueFd out(mkostemp(&temp[0], O_CLOEXEC));
  if (!out) return errno;
  job.temps[index] = temp;
  if (lseek(in.get(), static_cast<off_t>(start), SEEK_SET) < 0 ||
      mask_stream(masker, in.get(), out.get(), length) != 0 || out.close() != 0) {
    return errno;
  }
  return 0;
}

int append_file(const std::string& from, int out) {
  UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return -1;
  for (;;) {
    ssize_t n = copy_file_range(in.get(), nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP) return -1;
    break;
  }
  // The file system cannot copy by itself: read and write from where it stopped.
  char buf[65536];
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return static_cast<int>(n);
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return -1;
      done += w;
    }
  }
}

// Once every part of the file is masked: the parts joined in the first one's file, which
// takes the file's place, so a link is replaced by a masked copy and never written through.
void finish_file(Job& job) {
  for (int error : job.errors) {
    if (error != 0 && job.error == 0) job.error = error;
  }
  if (job.error == 0) {
    // Not O_APPEND: copy_file_range refuses such a file.
    UniqueFd out(open(job.temps[0].c_str(), O_WRONLY | O_CLOEXEC));
    if (!out || lseek(out.get(), 0, SEEK_END) < 0) job.error = errno;
    for (size_t i = 1; i < job.temps.size() && job.error == 0; ++i) {
      if (append_file(job.temps[i], out.get()) != 0) job.error = errno;
    }
    if (job.error == 0 && (fchmod(out.get(), job.status.st_mode & 0777) != 0 || out.close() != 0 ||
                           rename(job.temps[0].c_str(), job.path.c_str()) != 0)) {
      job.error = errno;
    }
    if (job.error == 0) job.temps[0].clear();
  }
  if (job.error != 0) job.outcome = Outcome::kFailed;
  for (const std::string& temp : job.temps) {
    if (!temp.empty()) unlink(temp.c_str());
  }
}

// Every core but one (like the appliance's gzip), so that the host still answers meanwhile.
unsigned mask_threads() {
  cpu_set_t cpus;
  unsigned cores = std::thread::hardware_concurrency();
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) cores = static_cast<unsigned>(CPU_COUNT(&cpus));
  return cores > 1 ? cores - 1 : 1;
}

// Runs work(thread, i) for every i below count on up to threads threads, the caller's among
// them; all have ended when it returns.
template <typename Work>
void run_parallel(unsigned threads, size_t count, Work work) {
  std::atomic<size_t> next{0};
  auto loop = [&](unsigned thread) {
    for (size_t i; (i = next.fetch_add(1)) < count;) work(thread, i);
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads && t < count; ++t) {
    try {
      helpers.emplace_back(loop, t);
    } catch (const std::system_error&) {
      // Fewer threads only make it slower; the caller's thread does the rest.
      break;
    }
  }
  loop(0);
  for (std::thread& helper : helpers) helper.join();
}

// Plans and masks every file, the parts of all files spread over the threads, each thread
// with a masker of its own (first is the caller's). The secret values masked in all; -1 when
// another masker's patterns could not be built.
long mask_jobs(std::unique_ptr<PrivateMasker> first, const MaskNames& names, StandIns& stand_ins,
               std::vector<Job>& jobs) {
  const unsigned most = mask_threads();
  run_parallel(most, jobs.size(), [&](unsigned, size_t j) { plan_file(jobs[j]); });
  std::vector<Part> parts;
  for (size_t j = 0; j < jobs.size(); ++j) {
    for (size_t i = 0; i < jobs[j].starts.size(); ++i) parts.push_back({j, i});
  }
  const unsigned threads =
      static_cast<unsigned>(std::min<size_t>(most, std::max<size_t>(parts.size(), 1)));
  // All maskers are built here, one after the other: what compiling takes for a while is then
  // taken and given back on this thread only, not kept by every thread's own heap.
  std::vector<std::unique_ptr<PrivateMasker>> maskers;
  maskers.push_back(std::move(first));
  while (maskers.size() < threads) {
    maskers.emplace_back(new PrivateMasker(names, stand_ins));
    if (!maskers.back()->ok()) return -1;
  }
  std::unique_ptr<std::atomic<size_t>[]> left(new std::atomic<size_t>[jobs.size()]);
  for (size_t j = 0; j < jobs.size(); ++j) left[j] = jobs[j].starts.size();
  run_parallel(threads, parts.size(), [&](unsigned thread, size_t i) {
    Job& job = jobs[parts[i].job];
    job.errors[parts[i].index] = mask_part(*maskers[thread], job, parts[i].index);
    // The thread that masked a file's last part joins its parts.
    if (left[parts[i].job].fetch_sub(1, std::memory_order_acq_rel) == 1) finish_file(job);
  });
  long secrets = 0;
  for (const auto& masker : maskers) secrets += static_cast<long>(masker->secrets_masked());
  maskers.clear();
  // The threads' heaps would hold on to what they freed; the host is to stay as small as it was.
  malloc_trim(0);
  return secrets;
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

int write_note(const std::string& staging, long secrets, const StandIns& stand_ins,
               const std::vector<Job>& jobs, const std::string& mapping) {
  std::string text = "Private data in these logs was replaced on the device before they left it.\n";
  text += "Masked (different values found):\n";
  for (int k = 0; k < kMaskKinds; ++k) {
    const MaskKind kind = static_cast<MaskKind>(k);
    const size_t found =
        kind == MaskKind::kSecret ? static_cast<size_t>(secrets) : stand_ins.count(kind);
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
  std::unique_ptr<PrivateMasker> masker(new PrivateMasker(names, stand_ins));
  if (!masker->ok()) {
    LOG_MAIN("fail to build mask patterns");
    return -1;
  }
  std::vector<Job> jobs;
  if (list_files(staging, "", jobs) != 0) return -1;
  const long secrets = mask_jobs(std::move(masker), names, stand_ins, jobs);
  if (secrets < 0) {
    LOG_MAIN("fail to build mask patterns");
    return -1;
  }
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
  return write_note(staging, secrets, stand_ins, jobs, mapping);
}
