// Pieces of the system library shared by its source files, and the file-path forms of the calls
// bound to fixed appliance paths, so their logic can be exercised on any file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "appliance/platform/fault.h"
#include "platform/klibc.h"

namespace kivo {

// Records err as the calling thread's last failure (errno and KLIBCErrGet) and returns -1.
int fail_with(int err);
// The same with the current errno (EIO when errno is 0).
int fail_errno();
// Asks the fault seam about call; when this use is to fail, records EIO and returns true.
bool fault_injected(FaultCall call);

// The most of a settings file (key-value files, package INFO files, the volume list) that is
// read: they are a few hundred bytes, and a larger file is no file of ours.
constexpr size_t kSettingsFileCap = 1024 * 1024;

// The whole settings file at path, read as a store's file: a link, a FIFO, a device, a folder
// or a file past kSettingsFileCap is refused and logged once per change ("skipped the settings
// file PATH: REASON"). 0, or -1 with errno set.
int read_settings_file(const char* path, std::string& text);

// Looks key up in the key="value" text (of section, when section is not null).
// true with the unquoted value when found; the first occurrence wins.
bool find_value(const std::string& text, const char* section, const char* key, std::string* value);

// value in double quotes, with its quotes and backslashes escaped, as find_value reads it back.
std::string quoted(const char* value);

// Looks key up in file: 1 found, 0 absent, -1 (errno set) when the file cannot be read.
int file_value(const char* path, const char* section, const char* key, std::string* value);

// Stores key="value" in file, replacing the file whole under a lock beside it. 0 or -1.
int set_file_value(const char* path, const char* key, const char* value);

// VolumeAvailGet on a volume list file of "MOUNTPATH STATUS" lines.
int volume_avail_from(const char* list, uint64_t min_bytes, KIVO_VOLUME* volume, int* index);

}  // namespace kivo
