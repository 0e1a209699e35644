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
#include "frame/text_buffer.h"
#include "logs/mask_staging.h"
#include "logs/orphans.h"
#include "logs/work_dir.h"
#include "platform/klibc.h"

namespace {

// Removes a folder of gathered logs with everything below it; a failure is only logged.
void remove_temp_logs(const char* dir) {
  if (KLIBCExecl("/bin/rm", KLIBC_EXECL_DEFAULT, "-rf", dir, nullptr) == -1) {
    LOG_MAIN("fail to remove temp logs (%s)", dir);
  }
}

// Removes the staging directory on every way out of a build, so that neither a packed nor a
// failed build leaves logs lying in the working directory.
class StagingDir {
 public:
  explicit StagingDir(const char* path) : path_(path) {}
  ~StagingDir() { remove_temp_logs(path_); }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

 private:
  const char* path_;
};

// Runs each collector into its own subdirectory of staging, in byte order of the keys;
// the first failure ends the run.
int run_collectors(const char* staging, const std::string& app_id) {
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
    if (run_log_collector(program.c_str(), out_dir) != 0) {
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

// Packs staging into "debug.dat" in a fresh folder of the working directory; its path into
// archive (kPathBufSize bytes). On failure nothing of the archive is left.
int pack_staging(const std::string& work_dir, const char* staging, char* archive) {
  char folder[kPathBufSize] = {};
  if (make_fresh_dir(work_dir, kArchiveFolderPrefix, folder) != 0) {
    LOG_MAIN("fail to create archive folder in %s", work_dir.c_str());
    return -1;
  }
  format_into(archive, kPathBufSize, "%s/debug.dat", folder);
  if (KLIBCExecl("/bin/tar", KLIBC_EXECL_DEFAULT, "-zchf", archive, staging, nullptr) == -1) {
    LOG_MAIN("fail to tar log, %s, %s", archive, staging);
    remove_debug_archive(archive);
    return -1;
  }
  return 0;
}

}  // namespace

int build_debug_archive(std::string& archive, const std::string& file_name,
                        const std::string& file_path, const std::string& app_id,
                        bool mask_private) {
  std::string work_dir;
  if (get_work_dir(work_dir) != 0) return -1;
  remove_orphans();

  char staging[kPathBufSize] = {};
  if (make_fresh_dir(work_dir, kStagingPrefix, staging) != 0) {
    LOG_MAIN("fail to KIVOFSMkdirP for log");
    return -1;
  }
  char packed[kPathBufSize] = {};
  std::string mapping;
  {
    StagingDir cleanup(staging);
    if (run_collectors(staging, app_id) != 0) return -1;
    if (mask_private && mask_staging_dir(staging, appliance_mask_names(), mapping) != 0) return -1;
    if (!file_name.empty() && copy_attach_file(staging, file_name, file_path) != 0) return -1;
    if (pack_staging(work_dir, staging, packed) != 0) return -1;
  }
  // With the staging folder gone, and before anything is sent.
  if (!mapping.empty() && sync_mask_mapping(mapping) != 0) {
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
  const std::string kept = archive.substr(0, name + 1) + kArchiveFolderPrefix + "-kept" +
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
