// The names of the scratch entries that the module and the host make. The sweep of gone
// processes' scratch matches exactly these shapes, so they are spelled here once: a name
// changed here changes the maker and the sweep together.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Folders below a working directory: "<prefix><pid>-XXXXXX", the pid of the process that makes
// the folder in decimal, then mkdtemp's six characters.
constexpr char kStagingPrefix[] = "SupportFormAttach";
constexpr char kArchiveFolderPrefix[] = "SupportFormArchive";

// A kept archive's folder: kArchiveFolderPrefix, this mark, then the dash and six characters of
// the folder it was ("SupportFormArchive-kept-XXXXXX"). It carries no pid, so the sweep passes
// it by.
constexpr char kKeptArchiveMark[] = "-kept";

// Stored uploads in the host's upload folder: kUploadPrefix, the owner's pid, '-', then
// kUploadHexDigits lower-case hex digits.
constexpr char kUploadPrefix[] = "upload-";
constexpr size_t kUploadHexDigits = 32;

// The name of a stored upload of owner with the given random hex digits (kUploadHexDigits of
// them, lower case).
inline std::string stored_upload_name(pid_t owner, const std::string& hex) {
  return kUploadPrefix + std::to_string(owner) + "-" + hex;
}
