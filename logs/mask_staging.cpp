#include "logs/mask_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "frame/log.h"
#include "frame/raii.h"
#include "frame/text_buffer.h"
#include "logs/mask_workers.h"
#include "platform/klibc.h"

namespace {

// A file whose first bytes hold a NUL byte is binary.
constexpr size_t kBinaryProbe = 8192;
// Files are masked in parts of about this size that begin at a line's start, each by whichever
// thread is free, so that one large file does not hold the run up. The parts' masked texts are
// written into the file's masked copy in order: one that is done before its turn is parked
// until the part before it is written. Parts are handed out by turns across the files (the
// first of each, then the second of each), so that one file's next part seldom waits.
constexpr uint64_t kPartBytes = 64 * 1024;
// A part's text that outgrows this (a long line starts in it) is written as it comes, once the
// parts before it are.
constexpr size_t kHeldMax = 2 * kPartBytes;
constexpr uid_t kFirstUserId = 1000;
constexpr uid_t kNobodyId = 65534;

// What became of one collected file.
enum class Outcome { kMasked, kBinary, kLeftOut, kFailed };

// A part's masked text, parked until its turn, with the part's errno (0 when it was masked).
struct Parked {
  std::string text;
  int error = 0;
};

struct Job {
  std::string path;      // inside the appliance
  std::string relative;  // below the staging folder, as masking.txt names it
  Outcome outcome = Outcome::kMasked;
  struct stat status = {};
  uint64_t parts = 0;
  // Under the run's lock: how many parts are written, whether a thread is writing, and the
  // parts done before their turn.
  uint64_t written = 0;
  bool writing = false;
  std::map<uint64_t, Parked> parked;
  // Only the writing thread uses these.
  int error = 0;
  // The masked copy, beside the original until it takes its place; opened by each writing
  // thread for as long as it writes, so that the files in progress hold no descriptors.
  std::string temp;
};

// One part of one file.
struct Part {
  size_t job;
  uint64_t index;
};

// The lock of a run's turns, and how many parts wait parked, all files together: a thread
// that would park more waits, so that what the run holds stays bounded. The texts' buffers
// go round: one that is written is taken again for a part to come.
struct Turns {
  std::mutex mutex;
  std::condition_variable changed;
  size_t parked = 0;
  size_t parked_max = 0;
  std::vector<std::string> spare;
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

// Where the first line that starts at or after offset starts, looking no further than limit
// for the line end before it; kNoLine when there is none so near.
constexpr uint64_t kNoLine = UINT64_MAX;
int line_start_from(int fd, uint64_t offset, uint64_t limit, uint64_t& start) {
  start = kNoLine;
  if (offset == 0) {
    start = 0;
    return 0;
  }
  char buf[16384];
  // Lines are short as a rule: a little is read first.
  size_t chunk = 512;
  for (uint64_t at = offset - 1; at < limit; chunk = sizeof(buf)) {
    ssize_t n = pread_some(fd, buf, static_cast<size_t>(std::min<uint64_t>(chunk, limit - at)), at);
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (const void* nl = memchr(buf, '\n', static_cast<size_t>(n))) {
      start = at + static_cast<uint64_t>(static_cast<const char*>(nl) - buf) + 1;
      return 0;
    }
    at += static_cast<uint64_t>(n);
  }
  return 0;
}

// Looks at one collected file: whether it is left out, left as it is, or in how many parts it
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
  const uint64_t size = static_cast<uint64_t>(job.status.st_size);
  job.parts = std::max<uint64_t>(1, (size + kPartBytes - 1) / kPartBytes);
}

// Once every part is written: the masked file takes the original's place, so a link is
// replaced by a masked copy and never written through. The original goes first: renaming over
// a file makes ext4 write the new one's data out at once, and the mapping's fsync would then
// wait for all of it, though the copy is read from memory and removed after the download.
void finish_file(Job& job, UniqueFd& out) {
  if (job.error == 0 && out.close() != 0) job.error = errno;
  out.close();
  if (job.error == 0 &&
      (chmod(job.temp.c_str(), job.status.st_mode & 0777) != 0 ||
       (unlink(job.path.c_str()) != 0 && errno != ENOENT) ||
       rename(job.temp.c_str(), job.path.c_str()) != 0)) {
    job.error = errno;
  }
  if (job.error != 0) {
    job.outcome = Outcome::kFailed;
    if (!job.temp.empty()) unlink(job.temp.c_str());
  }
}

// Writes a part's text (and its errno, 0 when it was masked) into the job's masked copy, made
// by the first, through out (opened here if it is not yet): only the writing thread calls
// it, in the parts' order.
void write_text(Job& job, UniqueFd& out, std::string_view text, int error) {
  if (job.error == 0) job.error = error;
  if (job.error != 0) return;
  if (!out && job.temp.empty()) {
    job.temp = job.path + ".mask-XXXXXX";
    out.reset(mkostemp(&job.temp[0], O_CLOEXEC));
    if (!out) job.temp.clear();
  } else if (!out) {
    out.reset(open(job.temp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  }
  if (!out || write_all(out.get(), text) != 0) job.error = errno;
}

// Takes a part's masked text: holds it until the part is done, then writes it if it is the
// part's turn, else parks it for the thread that writes the part before. A text that outgrows
// kHeldMax waits for the turn and is written as it comes.
class PartSink : public MaskSink {
 public:
  PartSink(Job& job, uint64_t index, Turns& turns) : job_(job), index_(index), turns_(turns) {
    {
      std::lock_guard<std::mutex> lock(turns_.mutex);
      if (!turns_.spare.empty()) {
        held_ = std::move(turns_.spare.back());
        turns_.spare.pop_back();
      }
    }
    // A part's masked text is about as long as the part: room for it once, not twice by growing.
    held_.reserve(kPartBytes + kPartBytes / 4);
  }

  int write(std::string_view text) override {
    if (!writing_) {
      if (held_.size() + text.size() <= kHeldMax) {
        held_ += text;
        return 0;
      }
      std::unique_lock<std::mutex> lock(turns_.mutex);
      turns_.changed.wait(lock, [this] { return job_.written == index_ && !job_.writing; });
      job_.writing = writing_ = true;
    }
    write_text(job_, out_, held_, 0);
    write_text(job_, out_, text, 0);
    held_.clear();
    return 0;
  }

  // Ends the part (error: its errno, 0 when it was masked).
  void finish(int error) {
    std::unique_lock<std::mutex> lock(turns_.mutex);
    if (!writing_) {
      if (job_.written != index_ || job_.writing) {
        job_.parked[index_] = {std::move(held_), error};
        ++turns_.parked;
        turns_.changed.wait(lock, [this] { return turns_.parked <= turns_.parked_max; });
        return;
      }
      job_.writing = writing_ = true;
    }
    lock.unlock();
    write_text(job_, out_, held_, error);
    // Then the parts parked behind it, as long as the next one is there.
    uint64_t index = index_;
    for (;;) {
      if (index + 1 == job_.parts) finish_file(job_, out_);
      lock.lock();
      held_.clear();
      turns_.spare.push_back(std::move(held_));
      job_.written = ++index;
      auto next = job_.parked.find(index);
      if (next == job_.parked.end()) break;
      held_ = std::move(next->second.text);
      error = next->second.error;
      job_.parked.erase(next);
      --turns_.parked;
      turns_.changed.notify_all();
      lock.unlock();
      write_text(job_, out_, held_, error);
    }
    if (out_ && out_.close() != 0 && job_.error == 0) job_.error = errno;
    job_.writing = false;
    turns_.changed.notify_all();
  }

 private:
  Job& job_;
  const uint64_t index_;
  Turns& turns_;
  bool writing_ = false;
  std::string held_;
  UniqueFd out_;  // the masked copy, while this part's thread writes
};

// Masks one part of a file: from the first line that starts in it up to the first that starts
// in a later part; the last runs to the file's end, should it have grown since it was planned.
// 0, or an errno.
int mask_part(PrivateMasker& masker, const Job& job, uint64_t index, MaskSink& sink) {
  UniqueFd in(open(job.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!in || fstat(in.get(), &status) != 0) return errno;
  // The same file as planned, never what has taken its place since.
  if (status.st_dev != job.status.st_dev || status.st_ino != job.status.st_ino) return ESTALE;
  const uint64_t from = index * kPartBytes;
  uint64_t start = 0;
  uint64_t end = UINT64_MAX;
  if (line_start_from(in.get(), from, from + kPartBytes, start) != 0) return errno;
  // No line starts in it: the part before takes the whole line.
  if (start == kNoLine || start >= from + kPartBytes) return 0;
  if (index + 1 < job.parts && line_start_from(in.get(), from + kPartBytes, UINT64_MAX, end) != 0) {
    return errno;
  }
  if (end == kNoLine) end = UINT64_MAX;
  if (lseek(in.get(), static_cast<off_t>(start), SEEK_SET) < 0 ||
      mask_stream(masker, in.get(), sink, end == UINT64_MAX ? UINT64_MAX : end - start) != 0) {
    return errno;
  }
  return 0;
}

// Plans and masks every file, the parts of all files spread over the workers in order, each
// slot with a masker of its own (first is the caller's), made where the slot takes its first
// part. The secret values masked in all; -1 when a masker's patterns could not be built.
long mask_jobs(std::unique_ptr<PrivateMasker> first, const MaskNames& names, StandIns& stand_ins,
               std::vector<Job>& jobs) {
  MaskWorkers& workers = MaskWorkers::shared();
  workers.run(jobs.size(), [&](unsigned, size_t j) { plan_file(jobs[j]); });
  std::vector<Part> parts;
  for (uint64_t i = 0, left = jobs.size(); left > 0; ++i) {
    left = 0;
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (i < jobs[j].parts) parts.push_back({j, i});
      left += i + 1 < jobs[j].parts;
    }
  }
  std::vector<std::unique_ptr<PrivateMasker>> maskers(workers.slots());
  maskers.back() = std::move(first);
  std::atomic<bool> unbuilt{false};
  Turns turns;
  turns.parked_max = workers.slots();
  workers.run(parts.size(), [&](unsigned slot, size_t i) {
    std::unique_ptr<PrivateMasker>& masker = maskers[slot];
    if (!masker) masker.reset(new PrivateMasker(names, stand_ins));
    Job& job = jobs[parts[i].job];
    PartSink sink(job, parts[i].index, turns);
    if (!masker->ok()) {
      unbuilt = true;
      sink.finish(EINVAL);
      return;
    }
    sink.finish(mask_part(*masker, job, parts[i].index, sink));
  });
  long secrets = 0;
  for (const auto& masker : maskers) {
    if (masker) secrets += static_cast<long>(masker->secrets_masked());
  }
  maskers.clear();
  turns.spare.clear();
  // Give back what the run freed; the host is to stay as small as it was.
  malloc_trim(0);
  return unbuilt ? -1 : secrets;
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

// Writes the mapping of this run into a new file of kMaskMapDir, its path into path_out.
// 0, or -1 (logged, nothing left).
int write_mapping(const StandIns& stand_ins, time_t now, std::string& path_out) {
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
  if (!written || fd.close() != 0) {
    LOG_MAIN("fail to write mask mapping %s", path);
    unlink(path);
    return -1;
  }
  path_out = path;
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

int mask_staging_dir(const std::string& staging, const MaskNames& names, std::string& mapping) {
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
  if (write_mapping(stand_ins, time(nullptr), mapping) != 0) return -1;
  if (write_note(staging, secrets, stand_ins, jobs, strrchr(mapping.c_str(), '/') + 1) != 0) {
    unlink(mapping.c_str());
    mapping.clear();
    return -1;
  }
  return 0;
}

int sync_mask_mapping(const std::string& mapping) {
  UniqueFd fd(open(mapping.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || fsync(fd.get()) != 0) {
    LOG_MAIN("fail to write mask mapping %s", mapping.c_str());
    return -1;
  }
  return 0;
}
