#include "logs/debug_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "catalogue/log_collector.h"
#include "frame/log.h"
#include "frame/scratch_names.h"
#include "frame/text_buffer.h"
#include "logs/manifest.h"
#include "logs/review_archive.h"
#include "logs/staging_run.h"
#include "logs/work_dir.h"
#include "platform/klibc.h"

namespace {

// Runs each collector into its own subdirectory of staging, in byte order of the keys;
// the first failure ends the run.
int run_collectors(const char* staging, const std::string& app_id, ArchiveManifest& manifest) {
  std::map<std::string, std::string> collectors;
  collectors["obx"] = kSystemLogCollector;
  std::string app_collector;
  // An application id "obx" replaces the system log collector.
  if (!app_id.empty() && get_log_collector(app_id, app_collector) == 0) {
    collectors[app_id] = app_collector;
  }
  for (const auto& [key, program] : collectors) {
    char out_dir[kPathBufSize] = {};
    FORMAT_BUF(out_dir, "%s/%s", staging, key.c_str());
    if (manifest.run_collector(key, program.c_str(), out_dir) != 0) {
      LOG_MAIN("fail to do log collector %s %s", key.c_str(), program.c_str());
      return -1;
    }
  }
  return 0;
}

// Copies the user's file into staging as "attach_" + the last component of its name.
int copy_attach_file(const char* staging, const std::string& file_name,
                     const std::string& file_path) {
  std::string::size_type slash = file_name.rfind('/');
  const char* base = file_name.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  char dest[kPathBufSize] = {};
  FORMAT_BUF(dest, "%s/attach_%s", staging, base);
  if (KIVOFileCopy(file_path.c_str(), dest, 0) < 0) {
    LOG_MAIN("fail to copy attach file (%s > %s)", file_path.c_str(), dest);
    return -1;
  }
  return 0;
}

}  // namespace

int build_debug_archive(std::string& archive, const std::string& file_name,
                        const std::string& file_path, const std::string& app_id,
                        bool mask_private, ArchiveManifest* manifest,
                        const std::vector<Identifier>& form) {
  ArchiveManifest own_manifest("upload");
  ArchiveManifest& noted = manifest != nullptr ? *manifest : own_manifest;
  StagingRun run;
  if (run.open() != 0) return -1;
  if (run_collectors(run.staging(), app_id, noted) != 0) return -1;
  if (mask_private) {
    noted.stage("masking");
    if (run.mask(form) != 0) return -1;
    noted.note_masking(run.staging(), run.mask_run());
  }
  if (!file_name.empty() && copy_attach_file(run.staging(), file_name, file_path) != 0) return -1;
  if (!file_name.empty() && noted.note_user_file(file_name, file_path) != 0) {
    LOG_MAIN("fail to write manifest %s/%s (%s)", run.staging(), kManifestName, strerror(errno));
    return -1;
  }
  noted.stage("packing");
  if (noted.write(run.staging()) != 0) return -1;
  std::string packed;
  if (run.pack_to_file(packed) != 0) return -1;
  // With the staging folder gone, and before anything is sent.
  if (run.finish() != 0) {
    remove_debug_archive(packed);
    return -1;
  }
  archive = packed;
  return 0;
}

int keep_debug_archive(std::string& archive) {
  std::string::size_type slash = archive.rfind('/');
  std::string::size_type name = slash == std::string::npos ? slash : archive.rfind('/', slash - 1);
  std::string::size_type dash = slash == std::string::npos ? slash : archive.rfind('-', slash);
  if (name == std::string::npos || dash == std::string::npos || dash < name) {
    LOG_MAIN("fail to keep archive %s", archive.c_str());
    return -1;
  }
  const std::string folder = archive.substr(0, slash);
  const std::string kept = archive.substr(0, name + 1) + kArchiveFolderPrefix + kKeptArchiveMark +
                           archive.substr(dash, slash - dash);
  // Never over another kept archive: the mkdtemp suffix is unique only among live folders.
  if (renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) != 0) {
    LOG_MAIN("fail to keep archive %s", archive.c_str());
    return -1;
  }
  archive = kept + archive.substr(slash);
  return 0;
}

void remove_debug_archive(const std::string& archive) {
  close_archive_review(archive);
  remove(archive.c_str());
  std::string::size_type slash = archive.rfind('/');
  if (slash == std::string::npos) return;
  // Only a folder of our own naming is removed, and rmdir takes it only when it is empty.
  std::string folder = archive.substr(0, slash);
  std::string::size_type name = folder.rfind('/');
  name = name == std::string::npos ? 0 : name + 1;
  if (folder.compare(name, strlen(kArchiveFolderPrefix), kArchiveFolderPrefix) == 0) {
    rmdir(folder.c_str());
  }
}
