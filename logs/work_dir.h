// Choice of the working directory in which logs are staged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The free space a working directory needs: 25 MiB.
constexpr unsigned long long kWorkDirMinFree = 26214400ULL;

// 0 when the file system holding path has kWorkDirMinFree bytes available to unprivileged
// users; -1 otherwise (null path: silently; else logged without a source position).
int check_free_space(const char* path);

// The decision of check_free_space for a file system with avail_blocks free blocks of
// block_size bytes: 0 when their 64-bit product reaches kWorkDirMinFree; otherwise -1 with
// the rejection line for path formatted into line (size bytes).
int judge_free_space(const char* path, uint64_t avail_blocks, uint64_t block_size, char* line,
                     size_t size);

// The "@tmp" folder of a volume with room, else "/root/@tmp", else "/tmp/@tmp" into result.
// 0, or -1 when none has room (logged; result untouched). Creates nothing.
int get_work_dir(std::string& result);

// The staging folder "%s/SupportFormAttach%ld" below work_dir. The name carries the process id;
// tag (may be empty) is appended so that runs of one process get folders of their own.
std::string staging_dir_path(const std::string& work_dir, const std::string& tag);
