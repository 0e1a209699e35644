// Owning wrappers for the C handles the module opens. Destructors accept empty handles,
// never throw and keep errno, so a caller can still report the failure that made it return.
#pragma once

#include <glob.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/klibc.h"

template <typename Handle, typename Traits>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(Handle handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != Traits::empty(); }
  Handle release() {
    Handle handle = handle_;
    handle_ = Traits::empty();
    return handle;
  }
  // Closes the handle now and reports the close's own result (0 for an empty handle).
  int close() {
    int result = 0;
    if (handle_ != Traits::empty()) result = Traits::close(release());
    return result;
  }
  void reset(Handle handle = Traits::empty()) {
    int saved = errno;
    if (handle_ != Traits::empty()) Traits::close(handle_);
    handle_ = handle;
    errno = saved;
  }

 private:
  Handle handle_ = Traits::empty();
};

struct FdTraits {
  static int empty() { return -1; }
  static int close(int fd) { return ::close(fd); }
};
struct FileTraits {
  static FILE* empty() { return nullptr; }
  static int close(FILE* file) { return fclose(file); }
};
// A stream of KLIBCPopen; closing waits for its program.
struct PlatformStreamTraits {
  static FILE* empty() { return nullptr; }
  static int close(FILE* stream) { return KLIBCPclose(stream); }
};

using UniqueFd = UniqueHandle<int, FdTraits>;
using UniqueFile = UniqueHandle<FILE*, FileTraits>;
using PlatformStream = UniqueHandle<FILE*, PlatformStreamTraits>;

// The result of a path-name expansion, released on every path.
class GlobResult {
 public:
  GlobResult() = default;
  ~GlobResult() { globfree(&result_); }
  GlobResult(const GlobResult&) = delete;
  GlobResult& operator=(const GlobResult&) = delete;

  // Expands pattern (sorted, dot names not matched); the glob() result code.
  int expand(const char* pattern, int flags) { return glob(pattern, flags, nullptr, &result_); }
  size_t size() const { return result_.gl_pathc; }
  const char* operator[](size_t i) const { return result_.gl_pathv[i]; }

 private:
  glob_t result_ = {};
};
