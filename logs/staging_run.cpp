#include "logs/staging_run.h"

#include "frame/log.h"
#include "logs/debug_archive.h"
#include "logs/mask/mask.h"
#include "logs/orphans.h"
#include "logs/work_dir.h"
#include "platform/klibc.h"

int StagingRun::open() {
  if (get_work_dir(work_dir_) != 0) return -1;
  remove_orphans();
  if (make_fresh_dir(work_dir_, kStagingPrefix, staging_) != 0) {
    staging_[0] = '\0';
    LOG_MAIN("fail to KIVOFSMkdirP for log");
    return -1;
  }
  return 0;
}

int StagingRun::remove(const char* path) {
  if (KLIBCExecl("/bin/rm", KLIBC_EXECL_DEFAULT, "-rf", path, (char*)nullptr) == -1) {
    LOG_MAIN("fail to remove temp logs (%s)", path);
    return -1;
  }
  return 0;
}

int StagingRun::mask(const std::vector<Identifier>& form) {
  return mask_staging_dir(staging_, appliance_mask_names(form), mask_);
}

int StagingRun::pack_to_file(std::string& archive) {
  char folder[kPathBufSize] = {};
  if (make_fresh_dir(work_dir_, kArchiveFolderPrefix, folder) != 0) {
    LOG_MAIN("fail to create archive folder in %s", work_dir_.c_str());
    return -1;
  }
  char packed[kPathBufSize] = {};
  format_into(packed, sizeof(packed), "%s/debug.dat", folder);
  // The h in -zchf packs the files that links point to, not the links. A tar that exits non-zero
  // also gives -1 here.
  const int tar =
      KLIBCExecl("/bin/tar", KLIBC_EXECL_DEFAULT, "-zchf", packed, staging_, (char*)nullptr);
  if (tar == -1) {
    LOG_MAIN("fail to tar log, %s, %s", packed, staging_);
    remove_debug_archive(packed);
    return -1;
  }
  archive = packed;
  return 0;
}

FILE* StagingRun::pack_to_stream() {
  archive_.reset(KLIBCPopen("/bin/tar", "r", "-zchf", "-", staging_, (char*)nullptr));
  if (!archive_) LOG_MAIN("fail to get log %s", staging_);
  return archive_.get();
}

int StagingRun::finish() {
  if (finished_) return 0;
  finished_ = true;
  if (staging_[0] != '\0') remove(staging_);
  // A stream's reader has read the archive to its end by now; tar is waited for only once the
  // folder is gone.
  archive_.close();
  return mask_.mapping.empty() ? 0 : sync_mask_mapping(mask_.mapping);
}
