// One run of log staging, as Log download and the debug archive both make it: the working
// directory, the sweep of scratch files of processes gone, a fresh staging folder, the masking
// and the packing. The caller collects into staging() between open() and mask(), and adds
// whatever else is its own.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "frame/raii.h"
#include "frame/text_buffer.h"
#include "logs/mask/mask.h"

class StagingRun {
 public:
  StagingRun() = default;
  // Removes the staging folder, so that neither a packed nor a failed run leaves logs lying in
  // the working directory, and then makes the mapping durable (see finish()).
  ~StagingRun() { finish(); }
  StagingRun(const StagingRun&) = delete;
  StagingRun& operator=(const StagingRun&) = delete;

  // Chooses the working directory, sweeps it and makes a fresh staging folder there (a folder
  // a run: the host serves simultaneous requests in one process). 0, or -1 (logged).
  int open();
  // The staging folder (kPathBufSize bytes at most); "" before open() succeeded.
  const char* staging() const { return staging_; }

  // Removes path, below the staging folder, with everything in it. 0, or -1 (logged) when it
  // could not be removed.
  int remove(const char* path);

  // Masks the collected files (logs/mask/mask.h), the last check looking for the appliance's
  // identifiers and those of form. 0, or -1 (logged): nothing may be sent.
  int mask(const std::vector<Identifier>& form = {});
  // After mask(): its mapping, counts and last check.
  const MaskRun& mask_run() const { return mask_; }

  // Packs the staging folder into "debug.dat" in a fresh folder of the working directory
  // ("SupportFormArchive<pid>-XXXXXX"); its path into archive. 0, or -1 (logged; nothing of the
  // archive left).
  int pack_to_file(std::string& archive);
  // Starts tar writing the packed staging folder to a stream, owned by the run and ended by
  // finish() after the folder is removed; null (logged) when tar could not be started.
  FILE* pack_to_stream();

  // Once: removes the staging folder (a failure is only logged), waits for the stream's tar,
  // and then makes the mapping of mask() durable: with the
  // staging folder gone, ext4 need not first write out the staged copies. 0, or -1 (logged)
  // when the mapping could not be made durable.
  int finish();

 private:
  std::string work_dir_;
  char staging_[kPathBufSize] = {};
  MaskRun mask_;
  PlatformStream archive_;
  bool finished_ = false;
};
