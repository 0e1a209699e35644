// A built debug archive opened for the user's review before it is sent: unpacked beside it
// ("review/" in the archive's own folder), listed and read there, and packed again without
// what the user leaves out. The names are those below the archive's top ("obx/messages",
// "manifest.json").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The most bytes one read of a reviewed file gives.
constexpr size_t kReviewReadMax = 256 * 1024;

struct ReviewFile {
  std::string name;
  uint64_t size = 0;
};

// Unpacks archive into its review folder (0700), made afresh. 0, or -1 (logged).
int open_archive_review(const std::string& archive);
// Removes the review folder of archive, if there is one.
void close_archive_review(const std::string& archive);

// The regular files of archive's review, sorted by name. -1 when there is no review folder.
int list_review_files(const std::string& archive, std::vector<ReviewFile>& files);

// Whether name is a plain relative name below the top: no "", ".", ".." component, no leading
// or doubled "/".
bool review_name_valid(const std::string& name);

// Up to length bytes of the file name from offset into text; size gets the file's size.
// -1 with errno: ENOENT (no such file, or a link, or not a regular file), else the read's.
int read_review_file(const std::string& archive, const std::string& name, uint64_t offset,
                     size_t length, std::string& text, uint64_t& size);

// Leaves names (files or whole folders) out of archive's review, notes in its manifest.json
// every name the user has left out (left_out, names only) and the files it still holds, and
// packs the archive again over its old one. -1 with errno ENOENT when a name is not in the
// review or is the manifest; -1 (logged, errno EIO) when it cannot be packed, the archive and
// its review as they were.
int exclude_from_review(const std::string& archive, const std::vector<std::string>& names,
                        const std::vector<std::string>& left_out);
