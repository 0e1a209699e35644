// Log download: gathers the selected logs in a staging folder and streams them as a gzip tar.
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "catalogue/log_collector.h"
#include "diagnosis/PerformanceDiagnose.h"
#include "frame/api_table.h"
#include "frame/log.h"
#include "frame/text_buffer.h"
#include "logs/debug_archive.h"
#include "logs/manifest.h"
#include "logs/mask/mask.h"
#include "logs/staging_run.h"
#include "platform/klibc.h"

namespace {

constexpr int kStagingMode = 0700;

int make_performance_dir(const char* path) {
  if (KIVOFSMkdirP(path, nullptr, 1, -1, -1, kStagingMode) < 0) {
    LOG_MAIN("fail to KIVOFSMkdirP for log");
    return -1;
  }
  return 0;
}

// Runs a collector of source into out_dir, which the collector creates, noting it in the
// manifest. 0, or -1 (logged).
int run_collector(ArchiveManifest& manifest, const std::string& source, const char* program,
                  const char* out_dir) {
  if (manifest.run_collector(source, program, out_dir) != 0) {
    LOG_MAIN("fail to do log collector %s %s", program, out_dir);
    return -1;
  }
  return 0;
}

// Gathers the sources of app_list into the run's staging folder, each source once however
// often the list names it. A failing collector only leaves its files out and adds its entry to
// missing; -1 (logged) when the download has to be given up.
int gather_logs(const Json::Value& app_list, StagingRun& run, PerformanceDiagnose& diagnose,
                ArchiveManifest& manifest, std::string& missing) {
  const char* staging = run.staging();
  if (app_list.empty()) return run_collector(manifest, "obx", kSystemLogCollector, staging);

  // The sources already gathered: no more of them than the request's list has entries.
  std::set<std::string> gathered;
  for (const Json::Value& entry : app_list) {
    // Only texts name a source; anything else names no application and is passed over.
    if (!entry.isString()) continue;
    const std::string id = entry.asString();
    if (!gathered.insert(id).second) continue;
    char out_dir[kPathBufSize];
    FORMAT_BUF(out_dir, "%s/%s", staging, id.c_str());
    int collected = 0;
    if (id == "obx") {
      collected = run_collector(manifest, id, kSystemLogCollector, out_dir);
    } else if (id == "performance") {
      if (make_performance_dir(out_dir) < 0) return -1;
      const auto start = std::chrono::steady_clock::now();
      if (diagnose.Process(out_dir) < 0) {
        LOG_MAIN("Failed to get performance log");
        return -1;
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      manifest.note_source(id, 0, took.count(), out_dir);
    } else {
      std::string collector;
      if (get_log_collector(id, collector) != 0) continue;
      collected = run_collector(manifest, id, collector.c_str(), out_dir);
    }
    if (collected < 0) {
      // What a failed collector wrote may be cut short (a disk that filled up mid-copy), and a
      // cut file would pass for a whole one: none of it is packed. Rather no archive than one
      // holding a cut file, should the removal fail.
      if (run.remove(out_dir) != 0) return -1;
      missing += (missing.empty() ? "" : ",") + id;
    }
  }
  return 0;
}

}  // namespace

void SupportFormDownloadLog(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  KIVO::APIDownload download;
  PerformanceDiagnose diagnose;
  const Json::Value app_list = request->GetAndCheckArray("app_list", 0, nullptr).Get(Json::Value());
  const bool mask = mask_private_wanted(request->GetParam("mask_private", Json::Value()));

  StagingRun run;
  if (run.open() != 0) {
    response->SetError(kErrorGeneric, Json::Value());
    return;
  }
  std::string missing;
  ArchiveManifest manifest("download");
  int result = gather_logs(app_list, run, diagnose, manifest, missing);
  if (result == 0 && mask) result = run.mask();
  if (result == 0 && mask) manifest.note_masking(run.staging(), run.mask_run());
  if (result == 0) result = manifest.write(run.staging());
  if (result == 0) {
    if (FILE* archive = run.pack_to_stream()) {
      response->SetEnableOutput(false);
      download.SetHeader("content-disposition", "attachment; filename=debug.dat");
      // The page names the sources whose collector failed; the manifest inside says it too.
      if (!missing.empty()) download.SetHeader("x-missing-logs", missing);
      // What masking replaced, kind by kind, for the page to say.
      if (mask) download.SetHeader("x-masked-counts", run.mask_run().counts);
      // What the last check looked for and left out; the archive's masking.txt names the files.
      if (mask) {
        download.SetHeader("x-last-check",
                           "identifiers=" + std::to_string(run.mask_run().identifiers) +
                               ",left_out=" + std::to_string(run.mask_run().left_out.size()));
      }
      download.Output(archive);
    } else {
      result = -1;
    }
  }
  // Removed on every path, so no copy of the logs stays behind; the archive has gone out
  // already, so a mapping that cannot be made durable is only logged.
  run.finish();
  if (result < 0) response->SetError(kErrorGeneric, Json::Value());
}
