/*
 * Records what goes into a log archive and writes it as indented JSON into the staging folder.
 * Collector runs, the user's file and the masking result are noted in members of ArchiveManifest
 * as they happen; to_json turns them into a document and write stores it. So write has to follow
 * the last note, and note_masking has to follow the masking, whose note file it reads back from
 * staging. A failed collector is recorded too, and its status is handed back for the caller to act
 * on.
 */
#include "logs/manifest.h"

#include <fcntl.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "catalogue/log_collector.h"
#include "frame/io.h"
#include "frame/log.h"
#include "logs/mask/mask.h"

namespace {

// nftw's callback has no context argument; one walk at a time per thread sums here.
thread_local uint64_t walked_bytes = 0;

int add_file_size(const char*, const struct stat* status, int type, struct FTW*) {
  // With FTW_PHYS a link arrives as FTW_SL, so neither it nor its target is counted; returning 0
  // keeps the walk going.
  if (type == FTW_F && S_ISREG(status->st_mode)) walked_bytes += static_cast<uint64_t>(status->st_size);
  return 0;
}

// The bytes of the regular files below dir (links not followed); 0 when it does not exist.
uint64_t folder_bytes(const char* dir) {
  // The total of this thread's previous walk is still here, and for a missing dir nftw never calls
  // back to change it.
  walked_bytes = 0;
  nftw(dir, add_file_size, 16, FTW_PHYS);
  return walked_bytes;
}

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

int ArchiveManifest::run_collector(const std::string& name, const char* program,
                                   const char* out_dir) {
  stage("collecting", name);
  const CollectorOutcome outcome = run_log_collector_timed(program, out_dir);
  ManifestCollector collector;
  collector.name = name;
  collector.program = program;
  collector.status = outcome.status;
  collector.stopped = outcome.stopped;
  collector.seconds = outcome.seconds;
  // Measured right after the run, since the download removes a failed collector's folder; the
  // entry then still tells how much had been written.
  collector.bytes = folder_bytes(out_dir);
  collectors_.push_back(collector);
  return outcome.status;
}

void ArchiveManifest::note_source(const std::string& name, int status, double seconds,
                                  const char* out_dir) {
  ManifestCollector source;
  source.name = name;
  source.status = status;
  source.seconds = seconds;
  source.bytes = folder_bytes(out_dir);
  collectors_.push_back(source);
}

int ArchiveManifest::note_user_file(const std::string& name, const std::string& path) {
  struct stat status;
  // The flag is set only after both steps succeed, so a file that could not be read leaves
  // user_file null in the manifest.
  if (stat(path.c_str(), &status) != 0 || file_sha256(path, user_file_sha256_) != 0) return -1;
  has_user_file_ = true;
  user_file_name_ = name;
  user_file_size_ = static_cast<uint64_t>(status.st_size);
  return 0;
}

void ArchiveManifest::note_masking(const char* staging, const MaskRun& run) {
  masked_ = true;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  mapping_name_ = run.mapping.substr(run.mapping.rfind('/') + 1);
  last_check_ = Json::Value(Json::objectValue);
  last_check_["identifiers"] = static_cast<Json::UInt64>(run.identifiers);
  last_check_["files_left_out"] = static_cast<Json::UInt64>(run.left_out.size());
  Json::Value& left_out = last_check_["left_out"] = Json::Value(Json::arrayValue);
  for (const auto& [name, kinds] : run.left_out) {
    Json::Value entry(Json::objectValue);
    entry["name"] = name;
    Json::Value& names = entry["kinds"] = Json::Value(Json::arrayValue);
    for (const std::string& kind : identifier_kind_names(kinds)) names.append(kind);
    left_out.append(entry);
  }
  masking_.clear();
  // The note's counts: "  KIND: N" lines under its "Masked" heading.
  std::ifstream note(std::string(staging) + "/" + kMaskNote);
  bool in_counts = false;
  for (std::string line; std::getline(note, line);) {
    if (line.rfind("Masked", 0) == 0) {
      in_counts = true;
      continue;
    }
    if (!in_counts) continue;
    const std::string::size_type colon = line.rfind(": ");
    // The first line of another shape ends the counts, so later text in the note is never taken
    // for one.
    if (line.rfind("  ", 0) != 0 || colon == std::string::npos) break;
    // For "  KIND: 7" the colon is at 6: the name is the 4 characters from 2, and the number
    // starts at 8.
    masking_.emplace_back(line.substr(2, colon - 2), std::atoll(line.c_str() + colon + 2));
  }
}

Json::Value ArchiveManifest::to_json() const {
  Json::Value manifest(Json::objectValue);
  manifest["format"] = 1;
  manifest["kind"] = kind_;
  manifest["started"] = utc_time_text(started_);
  manifest["finished"] = utc_time_text(time(nullptr));
  Json::Value& collectors = manifest["collectors"] = Json::Value(Json::arrayValue);
  for (const ManifestCollector& collector : collectors_) {
    Json::Value entry(Json::objectValue);
    entry["name"] = collector.name;
    entry["program"] = collector.program;
    entry["exit_status"] = collector_outcome_json(collector);
    entry["seconds"] = collector.seconds;
    entry["bytes"] = static_cast<Json::UInt64>(collector.bytes);
    collectors.append(entry);
  }
  // The key is there even without a user file, as null; the first assignment below makes it an
  // object.
  Json::Value& file = manifest["user_file"] = Json::Value();
  if (has_user_file_) {
    file["name"] = user_file_name_;
    file["size"] = static_cast<Json::UInt64>(user_file_size_);
    file["sha256"] = user_file_sha256_;
  }
  // Both keys are left out when nothing was masked, which differs from a masking that replaced
  // nothing.
  if (masked_) {
    Json::Value& counts = manifest["masking"] = Json::Value(Json::objectValue);
    for (const auto& [kind, count] : masking_) counts[kind] = static_cast<Json::Int64>(count);
    manifest["last_check"] = last_check_;
  }
  return manifest;
}

int ArchiveManifest::write(const char* staging) const {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  // Milliseconds are enough for a collector's time.
  writer["precision"] = 3;
  // Makes the 3 count places after the point; as significant digits it would cut 123.456 to 123.
  writer["precisionType"] = "decimal";
  const std::string path = std::string(staging) + "/" + kManifestName;
  if (replace_whole(path, Json::writeString(writer, to_json()) + "\n", 0644) != 0) {
    LOG_MAIN("fail to write manifest %s (%s)", path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

Json::Value collector_outcome_json(const ManifestCollector& collector) {
  // The JSON type varies with the outcome: a text for a stopped collector, a number for one that
  // ended by itself.
  if (collector.stopped) return "stopped at its limit";
  return collector.status;
}

std::string utc_time_text(time_t when) {
  struct tm parts = {};
  gmtime_r(&when, &parts);
  char text[32] = {};
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

int file_sha256(const std::string& path, std::string& digest) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    // OpenSSL reports through its own error queue, while callers log errno.
    errno = ENOMEM;
    return -1;
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), chunk, static_cast<size_t>(n));
  }
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), bytes, &size);
  static const char kHex[] = "0123456789abcdef";
  // Cleared only once the whole file is read, so a failure leaves digest as it was.
  digest.clear();
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: byte 0xa7 becomes "a7", and the 32 bytes of SHA-256 become 64 characters.
    digest += kHex[bytes[i] >> 4];
    digest += kHex[bytes[i] & 15];
  }
  return 0;
}
