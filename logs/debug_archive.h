// The debug archive: the platform's logs, one application's logs and the user's file, packed
// as a gzip tar.
#pragma once

#include <string>
#include <vector>

#include "logs/mask/last_check.h"

class ArchiveManifest;

constexpr char kSystemLogCollector[] = "/usr/kivo/bin/kivomsg_collector2";

// Builds the archive and puts its path into archive. file_name/file_path: the user's file
// ("" for none); app_id: the application whose logs go in ("" for none).
// Every build gathers in a staging folder of its own and packs "debug.dat" into a fresh folder
// of the working directory ("SupportFormArchive<pid>-XXXXXX"), so builds that overlap never
// write or send the same file, and nothing planted at a name in the working directory is used.
// 0: the archive exists at archive (the caller owns it; remove_debug_archive disposes of it);
// -1: failure (logged, archive untouched, neither staging directory nor archive left).
// mask_private: the collected logs are masked before the user's file joins them.
// manifest.json (logs/manifest.h) goes in last, before packing; manifest (may be null) is the
// one noted and told of the steps, so a caller learns which collector failed. form: the
// form's own identifiers (online account, e-mail address) that the masking's last check looks
// for besides the appliance's.
int build_debug_archive(std::string& archive, const std::string& file_name,
                        const std::string& file_path, const std::string& app_id,
                        bool mask_private = false, ArchiveManifest* manifest = nullptr,
                        const std::vector<Identifier>& form = {});

// Removes an archive of build_debug_archive and its own folder. Failures are not reported:
// a removal that fails leaves only scratch files in the working directory.
void remove_debug_archive(const std::string& archive);

// An archive that an ending keeps stays on disk after its process: its folder is renamed
// "SupportFormArchive-kept-XXXXXX", without the owner's pid, so the sweep of scratch folders of
// gone processes passes it by. archive is updated to the new path. 0, or -1 (logged) when it
// keeps its name.
int keep_debug_archive(std::string& archive);
