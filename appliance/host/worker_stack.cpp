// civetweb sets a fixed stack of 100 KiB on every thread it starts, and has no option to change
// it. A handler's request values and the servers' replies are read by recursive JSON readers on
// that stack, and the sanitized build needs several times more of it. The host's own definition
// of pthread_attr_setstacksize comes first in symbol lookup, so civetweb's call lands here: any
// size asked for is raised to one that fits the deepest request we read, with room to spare.
#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Red zones around every local and the fake frames of the checker take several times the room.
constexpr size_t kMinWorkerStack = 8u << 20;
#else
constexpr size_t kMinWorkerStack = 1u << 20;
#endif

using SetStackSize = int (*)(pthread_attr_t*, size_t);

}  // namespace

extern "C" int pthread_attr_setstacksize(pthread_attr_t* attr, size_t size) {
  static const SetStackSize real =
      reinterpret_cast<SetStackSize>(dlsym(RTLD_NEXT, "pthread_attr_setstacksize"));
  if (real == nullptr) return 0;  // the system's default stack is larger than civetweb's
  return real(attr, size < kMinWorkerStack ? kMinWorkerStack : size);
}
