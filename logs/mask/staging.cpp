// Masking of a staging folder: its files are listed, planned (left out, left as they are, or
// masked in how many parts), masked part by part on the masking threads, and noted.
//
// Errors: the steps below return 0 or an errno value, or record one in their file's Job;
// mask_staging_dir alone logs, with the path the failure concerns.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "frame/log.h"
#include "frame/io.h"
#include "frame/raii.h"
#include "logs/mask/mapping.h"
#include "logs/mask/mask.h"
#include "logs/mask/masker.h"
#include "logs/mask/part_writer.h"
#include "logs/mask/workers.h"

namespace {

// A file whose first bytes hold a NUL byte is binary.
constexpr size_t kBinaryProbe = 8192;

// What became of one collected file. kWithheld: the last check found one of the appliance's
// identifiers in it, and it was removed.
enum class Outcome { kMasked, kBinary, kLeftOut, kWithheld, kFailed };

struct Job {
  std::string relative;  // below the staging folder, as masking.txt names it
  Outcome outcome = Outcome::kMasked;
  struct stat status = {};
  int error = 0;    // for kFailed: why
  unsigned identified = 0;  // for kWithheld: the kinds of identifiers found (1 << IdentifierKind)
  PartedFile file;  // its path inside the appliance, and how it is masked in parts
};

// One part of one file.
struct Part {
  size_t job;
  uint64_t index;
};

// Lists the entries below dir into jobs; folders are entered, everything else is a job.
// 0, or an errno value with the path it concerns in failed.
int list_files(const std::string& dir, const std::string& relative, std::vector<Job>& jobs,
               std::string& failed) {
  UniqueDir handle(opendir(dir.c_str()));
  if (!handle) {
    failed = dir;
    return errno;
  }
  while (dirent* entry = readdir(handle.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
      failed = path;
      return errno;
    }
    if (S_ISDIR(status.st_mode)) {
      if (int error = list_files(path, rel, jobs, failed)) return error;
    } else {
      Job job;
      job.file.path = path;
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
// for the line end before it; kNoLine when there is none so near. 0, or an errno value.
constexpr uint64_t kNoLine = UINT64_MAX;
int next_line_start(int fd, uint64_t offset, uint64_t limit, uint64_t& start) {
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
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const void* nl = memchr(buf, '\n', static_cast<size_t>(n))) {
      start = at + static_cast<uint64_t>(static_cast<const char*>(nl) - buf) + 1;
      return 0;
    }
    at += static_cast<uint64_t>(n);
  }
  return 0;
}

// The same for the first such line a part may begin at (masking::part_may_start_at): a part
// that began inside a private key block would not know it is one.
int line_start_from(int fd, uint64_t offset, uint64_t limit, uint64_t& start) {
  for (;;) {
    if (int error = next_line_start(fd, offset, limit, start)) return error;
    if (start == kNoLine || start == 0) return 0;
    char line[256];
    const ssize_t n = pread_some(fd, line, sizeof(line), start);
    if (n < 0) return errno;
    const std::string_view text(line, static_cast<size_t>(n));
    const size_t nl = text.find('\n');
    if (n == 0 || masking::part_may_start_at(text.substr(0, nl))) return 0;
    offset = start + 1;
  }
}

// Looks at one collected file: whether it is left out, left as it is, or in how many parts it
// is masked.
void plan_file(Job& job, uint64_t part_bytes) {
  // Non-blocking, so that a FIFO among the files cannot hold the run up.
  UniqueFd in(open(job.file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in && fstat(in.get(), &job.status) == 0 && !S_ISREG(job.status.st_mode)) {
    // A link to a folder, a device, a FIFO or a socket: tar would follow or read it unmasked.
    job.outcome = unlink(job.file.path.c_str()) == 0 ? Outcome::kLeftOut : Outcome::kFailed;
    job.error = errno;
    return;
  }
  if (!in) {
    // A dangling link carries nothing; anything else that cannot be read is a failure.
    struct stat link;
    if (errno == ENOENT && lstat(job.file.path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
        unlink(job.file.path.c_str()) == 0) {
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
  job.file.mode = job.status.st_mode;
  job.file.parts = std::max<uint64_t>(1, (size + part_bytes - 1) / part_bytes);
}

// Masks one part of a file: from the first line that starts in it up to the first that starts
// in a later part; the last runs to the file's end, should it have grown since it was planned.
// 0, or an errno.
int mask_part(PrivateMasker& masker, const Job& job, uint64_t index, const MaskCuts& cuts,
              OrderedPartWriter& sink) {
  UniqueFd in(open(job.file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!in || fstat(in.get(), &status) != 0) return errno;
  // The same file as planned, never what has taken its place since.
  if (status.st_dev != job.status.st_dev || status.st_ino != job.status.st_ino) return ESTALE;
  const uint64_t from = index * cuts.part;
  uint64_t start = 0;
  uint64_t end = UINT64_MAX;
  if (int error = line_start_from(in.get(), from, from + cuts.part, start)) return error;
  // No line starts in it: the part before takes the whole line.
  if (start == kNoLine || start >= from + cuts.part) return 0;
  if (index + 1 < job.file.parts) {
    if (int error = line_start_from(in.get(), from + cuts.part, UINT64_MAX, end)) return error;
  }
  if (end == kNoLine) end = UINT64_MAX;
  if (lseek(in.get(), static_cast<off_t>(start), SEEK_SET) < 0 ||
      mask_stream(masker, in.get(), sink, end == UINT64_MAX ? UINT64_MAX : end - start, cuts.piece) != 0) {
    return errno;
  }
  return 0;
}

// Plans and masks every file, the parts of all files spread over the workers in order, each
// slot with a masker of its own (first is slot first_slot's), made where the slot takes its
// first part; secrets: how many secret values they masked. A file whose copy could not be
// written fails. 0, or EINVAL when a masker's patterns could not be built.
int mask_jobs(std::unique_ptr<PrivateMasker> first, unsigned first_slot, const MaskNames& names,
              const MaskCuts& cuts, StandIns& stand_ins, std::vector<Job>& jobs, long& secrets) {
  MaskWorkers& workers = MaskWorkers::shared();
  workers.run(jobs.size(), [&](unsigned, size_t j) { plan_file(jobs[j], cuts.part); });
  std::vector<Part> parts;
  for (uint64_t i = 0, left = jobs.size(); left > 0; ++i) {
    left = 0;
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (i < jobs[j].file.parts) parts.push_back({j, i});
      left += i + 1 < jobs[j].file.parts;
    }
  }
  std::vector<std::unique_ptr<PrivateMasker>> maskers(workers.slots());
  maskers[first_slot] = std::move(first);
  std::atomic<bool> unbuilt{false};
  PartTurns turns;
  turns.parked_max = workers.slots();
  workers.run(parts.size(), [&](unsigned slot, size_t i) {
    std::unique_ptr<PrivateMasker>& masker = maskers[slot];
    if (!masker) masker.reset(new PrivateMasker(names, stand_ins));
    Job& job = jobs[parts[i].job];
    OrderedPartWriter sink(job.file, parts[i].index, turns);
    if (!masker->ok()) {
      unbuilt = true;
      sink.finish(EINVAL);
      return;
    }
    masker->take_in_decided();
    sink.finish(mask_part(*masker, job, parts[i].index, cuts, sink));
  });
  for (Job& job : jobs) {
    if (job.file.error != 0) {
      job.outcome = Outcome::kFailed;
      job.error = job.file.error;
    }
  }
  secrets = 0;
  for (const auto& masker : maskers) {
    if (masker) secrets += static_cast<long>(masker->secrets_masked());
  }
  // Each masker's compiled patterns and tables are freed on a thread of their own.
  workers.run(maskers.size(), [&](unsigned, size_t i) { maskers[i].reset(); });
  turns.spare.clear();
  return unbuilt ? EINVAL : 0;
}

// The last check: every file that masking left in place, binary ones too, is scanned for the
// identifiers of names.checked (the serial numbers aside, which stay); a file holding one is
// removed. The figures go into run. 0, or EINVAL when the matcher could not be built; a file
// that could not be read or removed fails.
int withhold_identified(const MaskNames& names, std::vector<Job>& jobs, MaskRun& run) {
  std::vector<Identifier> checked;
  for (const Identifier& identifier : names.checked) {
    if (std::find(names.kept.begin(), names.kept.end(), identifier.text) == names.kept.end()) {
      checked.push_back(identifier);
    }
  }
  std::vector<Identifier> long_enough;
  for (const Identifier& identifier : checked) {
    if (identifier.text.size() >= kBinaryIdentifierMin) long_enough.push_back(identifier);
  }
  const IdentifierScan text_scan(checked);
  const IdentifierScan binary_scan(long_enough);
  if (!text_scan.ok() || !binary_scan.ok()) return EINVAL;
  run.identifiers = text_scan.identifiers();
  for (const Outcome kind : {Outcome::kMasked, Outcome::kBinary}) {
    std::vector<CheckedFile> files;
    std::vector<size_t> of_job;
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (jobs[j].outcome != kind) continue;
      // A binary file may be a link, which tar follows: what it packs is what is checked.
      struct stat status;
      CheckedFile file;
      file.path = jobs[j].file.path;
      if (stat(file.path.c_str(), &status) != 0) {
        jobs[j].outcome = Outcome::kFailed;
        jobs[j].error = errno;
        continue;
      }
      file.size = static_cast<uint64_t>(status.st_size);
      files.push_back(std::move(file));
      of_job.push_back(j);
    }
    check_files(kind == Outcome::kBinary ? binary_scan : text_scan, files);
    for (size_t i = 0; i < files.size(); ++i) {
      Job& job = jobs[of_job[i]];
      if (files[i].error != 0) {
        job.outcome = Outcome::kFailed;
        job.error = files[i].error;
      } else if (files[i].kinds != 0) {
        job.outcome = unlink(files[i].path.c_str()) == 0 ? Outcome::kWithheld : Outcome::kFailed;
        job.error = errno;
        job.identified = files[i].kinds;
      }
    }
  }
  return 0;
}

// How many different values of kind were masked; for secrets, how many values.
size_t masked_count(MaskKind kind, long secrets, const StandIns& stand_ins) {
  return kind == MaskKind::kSecret ? static_cast<size_t>(secrets) : stand_ins.count(kind);
}

// The counts as x-masked-counts gives them.
std::string count_list(long secrets, const StandIns& stand_ins) {
  std::string list;
  for (int k = 0; k < kMaskKinds; ++k) {
    const MaskKind kind = static_cast<MaskKind>(k);
    list += (list.empty() ? "" : ",") + std::string(mask_kind_key(kind)) + "=" +
            std::to_string(masked_count(kind, secrets, stand_ins));
  }
  return list;
}

// Writes the note (kMaskNote) at path. 0, or an errno value.
int write_note(const std::string& path, long secrets, const StandIns& stand_ins,
               const std::vector<Job>& jobs, const std::string& mapping, size_t identifiers) {
  std::string text = "Private data in these logs was replaced on the device before they left it.\n";
  text += "Masked (different values found):\n";
  for (int k = 0; k < kMaskKinds; ++k) {
    const MaskKind kind = static_cast<MaskKind>(k);
    const size_t found = masked_count(kind, secrets, stand_ins);
    text += "  " + std::string(mask_kind_name(kind)) + ": " + std::to_string(found) + "\n";
  }
  text += "Kept: loopback and unspecified addresses, netmasks, prefix lengths, the serial number.\n";
  text += "Secret values read \"" + std::string(kSecretMark) + "\".\n";
  text += "The mapping of stand-ins stays on the device: " + mapping + "\n";
  const std::string withheld = "Left out by the last check, as they still held the device's own "
                               "identifiers (" + std::to_string(identifiers) +
                               " looked for; the kinds found, never the values):\n";
  for (Outcome outcome : {Outcome::kBinary, Outcome::kLeftOut, Outcome::kWithheld}) {
    text += outcome == Outcome::kBinary    ? "Binary files, not masked:\n"
            : outcome == Outcome::kLeftOut ? "Left out (links to folders, special files):\n"
                                           : withheld;
    size_t listed = 0;
    for (const Job& job : jobs) {
      if (job.outcome != outcome) continue;
      text += "  " + job.relative;
      const char* separator = ": ";
      for (const std::string& kind : identifier_kind_names(job.identified)) {
        text += separator + kind;
        separator = ", ";
      }
      text += "\n";
      ++listed;
    }
    if (listed == 0) text += "  none\n";
  }
  UniqueFile out(fopen(path.c_str(), "we"));
  if (!out || fwrite(text.data(), 1, text.size(), out.get()) != text.size() || out.close() != 0) {
    return errno;
  }
  return 0;
}

}  // namespace

bool mask_private_wanted(const Json::Value& value) { return value.isBool() && value.asBool(); }

Json::Value mask_kinds_json() {
  Json::Value kinds(Json::objectValue);
  for (int k = 0; k < kMaskKinds; ++k) {
    const MaskKind kind = static_cast<MaskKind>(k);
    kinds[mask_kind_name(kind)] = mask_kind_key(kind);
  }
  return kinds;
}

int mask_staging_dir(const std::string& staging, const MaskNames& names, MaskRun& run,
                     const MaskCuts& cuts) {
  std::string& mapping = run.mapping;
  StandIns stand_ins;
  // Made on a masking thread like the others, so that it lives in that thread's heap.
  std::unique_ptr<PrivateMasker> masker;
  unsigned masker_slot = 0;
  MaskWorkers::shared().run(1, [&](unsigned slot, size_t) {
    masker.reset(new PrivateMasker(names, stand_ins));
    masker_slot = slot;
  });
  if (!masker->ok()) {
    LOG_MAIN("fail to build mask patterns");
    return -1;
  }
  std::vector<Job> jobs;
  std::string failed;
  if (int error = list_files(staging, "", jobs, failed)) {
    LOG_MAIN("fail to mask %s (%s)", failed.c_str(), strerror(error));
    return -1;
  }
  long secrets = 0;
  if (mask_jobs(std::move(masker), masker_slot, names, cuts, stand_ins, jobs, secrets) != 0 ||
      withhold_identified(names, jobs, run) != 0) {
    LOG_MAIN("fail to build mask patterns");
    return -1;
  }
  for (const Job& job : jobs) {
    if (job.outcome == Outcome::kFailed) {
      LOG_MAIN("fail to mask %s (%s)", job.file.path.c_str(), strerror(job.error));
      return -1;
    }
  }
  std::sort(jobs.begin(), jobs.end(),
            [](const Job& a, const Job& b) { return a.relative < b.relative; });
  if (write_mask_mapping(stand_ins, time(nullptr), mapping) != 0) return -1;
  const std::string note = staging + "/" + kMaskNote;
  if (int error = write_note(note, secrets, stand_ins, jobs, strrchr(mapping.c_str(), '/') + 1,
                             run.identifiers)) {
    LOG_MAIN("fail to mask %s (%s)", note.c_str(), strerror(error));
    unlink(mapping.c_str());
    mapping.clear();
    return -1;
  }
  run.counts = count_list(secrets, stand_ins);
  run.left_out.clear();
  for (const Job& job : jobs) {
    if (job.outcome == Outcome::kWithheld) run.left_out.emplace_back(job.relative, job.identified);
  }
  return 0;
}
