// Scratch files of processes that are gone (a host killed mid-download, a background upload
// that crashed): staging folders "SupportFormAttach<pid>-XXXXXX" and archive folders
// "SupportFormArchive<pid>-XXXXXX" in the working-directory candidates, and stored uploads
// "upload-<pid>-<32 hex digits>" in the host's upload folder. The pid in a name is the process
// that owns the entry; an entry whose owner still runs is never touched.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "frame/scratch_names.h"

// The owner's pid when name has the shape of one of the entries above (folder names for
// is_folder, stored upload names otherwise); 0 when it has not.
pid_t orphan_owner(const std::string& name, bool is_folder);

// Whether pid names a running process (one of another user's counts as running).
bool process_running(pid_t pid);

// Every candidate of the working-directory choice: each volume's "@tmp", "/root/@tmp",
// "/tmp/@tmp".
std::vector<std::string> work_dir_candidates();

// Removes the entries of gone owners from work_dirs and upload_dir ("" for none). Paths that
// could not be removed go to failed. 0 when everything found was removed, else -1.
int sweep_orphans(const std::vector<std::string>& work_dirs, const std::string& upload_dir,
                  std::vector<std::string>& failed);

// The module's sweep before it gathers logs: every candidate and the upload folder of the
// settings. A removal that fails is logged and does not stop the caller.
void remove_orphans();
