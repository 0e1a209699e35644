// Whole reads and writes of descriptors and files, and the owners of the directory streams and
// malloc'd blocks that the C calls hand back. Header-only: the module, the platform library
// and the programs around them all use the same code. Each function sets errno on failure.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "frame/raii.h"

// Writes all size bytes of data to fd, going on after short writes and interruptions. true, or
// false with errno set. Async-signal-safe.
inline bool write_all(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool write_all(int fd, std::string_view text) { return write_all(fd, text.data(), text.size()); }

// Reads exactly size bytes from fd into data. false at an end before size bytes (errno 0) or
// on an error (errno set). Async-signal-safe.
inline bool read_all(int fd, void* data, size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The whole file at path into text. 0, or -1 with errno set (text then holds what was read).
inline int read_file(const std::string& path, std::string& text) {
  text.clear();
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    text.append(chunk, static_cast<size_t>(n));
  }
}

// Reads a store's file (a record, a task, a setting, a table) whole, as long as it is a regular
// file of at most cap bytes: the open follows no link (ELOOP) and never blocks on a FIFO or a
// device, whatever is not a regular file is refused (EINVAL), and a file larger than cap is
// refused without reading it (EFBIG; also when it grows past cap while read). 0, or -1 with errno
// set and text empty.
inline int read_store_file(const std::string& path, size_t cap, std::string& text) {
  text.clear();
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return -1;
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return -1;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (static_cast<unsigned long long>(status.st_size) > cap) {
    errno = EFBIG;
    return -1;
  }
  text.reserve(static_cast<size_t>(status.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) return 0;
    if (text.size() + static_cast<size_t>(n) > cap) {
      errno = EFBIG;
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  const int error = errno;
  text.clear();
  errno = error;
  return -1;
}

// The words for why read_store_file refused a file, for the line that names it.
inline std::string store_read_problem(int error, size_t cap) {
  switch (error) {
    case ELOOP:
      return "a symbolic link";
    case EINVAL:
      return "not a regular file";
    case EFBIG:
      return "larger than " + std::to_string(cap) + " bytes";
    default:
      return std::strerror(error);
  }
}

// Puts text at path whole or not at all: a new file of mode beside it, written and synced, then
// renamed over path. 0, or -1 with errno set and path as it was.
inline int replace_whole(const std::string& path, std::string_view text, mode_t mode) {
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return -1;
  bool written = fchmod(fd.get(), mode) == 0 && write_all(fd.get(), text) && fsync(fd.get()) == 0;
  if (!written || fd.close() != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(temp.c_str());
    errno = error;
    return -1;
  }
  return 0;
}

// A port or process-id file: the number and a line end, put whole with replace_whole (mode
// 0644), so a reader waiting for it never sees half a number. 0, or -1 with errno set.
inline int write_number_file(const std::string& path, long number) {
  return replace_whole(path, std::to_string(number) + "\n", 0644);
}

// Creates every missing folder above path (not path itself) with mode, from the top down; a
// folder that already exists counts as made. 0, or -1 with errno set (folders made before the
// failure stay).
inline int make_parent_dirs(const std::string& path, mode_t mode) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;
    if (mkdir(path.substr(0, slash).c_str(), mode) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

// Creates path and every missing folder above it, each with mode; folders that already exist
// count as made. 0, or -1 with errno set.
inline int mkdir_p(const std::string& path, mode_t mode) {
  if (make_parent_dirs(path, mode) != 0) return -1;
  return mkdir(path.c_str(), mode) == 0 || errno == EEXIST ? 0 : -1;
}

struct DirTraits {
  static DIR* empty() { return nullptr; }
  static int close(DIR* dir) { return closedir(dir); }
};
// An open directory stream.
using UniqueDir = UniqueHandle<DIR*, DirTraits>;

struct FreeDeleter {
  void operator()(void* block) const { free(block); }
};
// A block from malloc (or a call that returns one, such as realpath), freed with it.
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;
