// The last failure of each thread, and the file reader the other pieces share.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "appliance/platform/fault.h"
#include "appliance/platform/klibc_internal.h"
#include "frame/raii.h"

namespace {
thread_local int t_last_error = 0;
}

namespace kivo {

int fail_with(int err) {
  t_last_error = err;
  errno = err;
  return -1;
}

int fail_errno() { return fail_with(errno != 0 ? errno : EIO); }

bool fault_injected(const char* call) {
  if (kivo_fault_hit(call) == 0) return false;
  fail_with(EIO);
  return true;
}

int read_file(const char* path, std::string* text) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_errno();
  text->clear();
  char chunk[8192];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno();
    if (n == 0) return 0;
    text->append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace kivo

extern "C" int KLIBCErrGet(void) {
  if (kivo::fault_injected("KLIBCErrGet")) return EIO;
  return t_last_error;
}
