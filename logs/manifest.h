// What an archive holds, as manifest.json at its top says it: each collector's outcome, the
// user's file, the masking counts and the times, so that the vendor's engineer sees at once
// what is missing. The same record tells a background send's job how the build went.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct MaskRun;

constexpr char kManifestName[] = "manifest.json";

struct ManifestCollector {
  std::string name;     // the source: "obx", an application's id, "performance"
  std::string program;  // "" for the performance diagnosis
  int status = 0;       // the exit status, 0 for success
  bool stopped = false;  // stopped at its time limit
  double seconds = 0;
  uint64_t bytes = 0;   // what it left in its folder
};

class ArchiveManifest {
 public:
  // Told of each step of the build: "collecting" (with the source), "masking", "packing".
  using StageListener = std::function<void(const std::string& stage, const std::string& source)>;

  explicit ArchiveManifest(std::string kind) : kind_(std::move(kind)), started_(time(nullptr)) {}

  void listen(StageListener listener) { listener_ = std::move(listener); }
  void stage(const std::string& name, const std::string& source = "") const {
    if (listener_) listener_(name, source);
  }

  // Runs a collector into out_dir, noting its outcome and its bytes under name. Its status.
  int run_collector(const std::string& name, const char* program, const char* out_dir);
  // Notes a source gathered otherwise (the performance diagnosis), with status and seconds.
  void note_source(const std::string& name, int status, double seconds, const char* out_dir);
  // Notes the user's file: name as the form gave it, path of its copy. 0, or -1 when it cannot
  // be read (errno set).
  int note_user_file(const std::string& name, const std::string& path);
  // Notes the counts of the masking note in staging (logs/mask/mask.h's kMaskNote) and the
  // figures of the masking's last check.
  void note_masking(const char* staging, const MaskRun& run);

  // Writes manifest.json into staging. 0, or -1 (logged).
  int write(const char* staging) const;

  Json::Value to_json() const;
  const std::vector<ManifestCollector>& collectors() const { return collectors_; }
  bool masked() const { return masked_; }
  const std::vector<std::pair<std::string, long long>>& masking() const { return masking_; }
  // The last check as the manifest writes it: {"identifiers", "files_left_out", "left_out":
  // [{"name", "kinds"}]}; null when masking did not run.
  const Json::Value& last_check() const { return last_check_; }
  // The file name of the masking's mapping below kMaskMapDir, "" when masking did not run. Not
  // in manifest.json: the archive's masking.txt names it.
  const std::string& mapping_name() const { return mapping_name_; }

 private:
  std::string kind_;  // "upload" or "download"
  time_t started_;
  StageListener listener_;
  std::vector<ManifestCollector> collectors_;
  bool has_user_file_ = false;
  std::string user_file_name_;
  uint64_t user_file_size_ = 0;
  std::string user_file_sha256_;
  bool masked_ = false;
  std::vector<std::pair<std::string, long long>> masking_;  // kind, values masked
  Json::Value last_check_;
  std::string mapping_name_;
};

// A collector's outcome as the manifest and the job record write it: the exit status, or the
// text "stopped at its limit".
Json::Value collector_outcome_json(const ManifestCollector& collector);

// UTC time as "YYYY-mm-ddTHH:MM:SSZ".
std::string utc_time_text(time_t when);

// The lower-case hex SHA-256 of the file at path into digest. 0, or -1 with errno set.
int file_sha256(const std::string& path, std::string& digest);
