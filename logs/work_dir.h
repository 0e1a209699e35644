// Choice of the working directory in which logs are staged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/scratch_names.h"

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

// Makes a fresh folder (mode 0700) named "<prefix><pid>-XXXXXX" (prefix: one of the folder
// prefixes of frame/scratch_names.h) below work_dir, which is created first when missing and must
// be a real folder of ours that nobody else can write to: nothing that stands in the working
// directory, a planted link included, is ever used. Its path into path (kPathBufSize bytes). 0,
// or -1 with errno set and nothing logged.
int make_fresh_dir(const std::string& work_dir, const char* prefix, char* path);
