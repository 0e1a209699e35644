// The sanitized build's allocator keeps its own locks and, in this toolchain's runtime, does not
// take them around fork: a background upload split off while another thread was inside the
// allocator inherits a lock held for ever and hangs at its first allocation. The host's own
// definitions of the allocation functions come first in symbol lookup; in the sanitized build
// they pass every call through a gate that a fork closes for its instant, so no allocation is
// under way when the process splits. (glibc's own allocator does this by itself; the plain
// build needs none of it.)
#if defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
void* __interceptor_malloc(size_t size);
void* __interceptor_calloc(size_t count, size_t size);
void* __interceptor_realloc(void* old, size_t size);
void* __interceptor_reallocarray(void* old, size_t count, size_t size);
void __interceptor_free(void* memory);
void* __interceptor_memalign(size_t alignment, size_t size);
int __interceptor_posix_memalign(void** memory, size_t alignment, size_t size);
void* __interceptor_aligned_alloc(size_t alignment, size_t size);
}

namespace {

// Ready before any constructor runs (libraries allocate before the program's own start), and
// writers first: a fork waits only for the allocations already under way.
pthread_rwlock_t g_gate = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

// The child starts with a fresh gate: the copied one still counts the parent's threads that
// were waiting at it.
__attribute__((constructor)) void close_gate_around_fork() {
  pthread_atfork([] { pthread_rwlock_wrlock(&g_gate); }, [] { pthread_rwlock_unlock(&g_gate); },
                 [] { g_gate = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP; });
}

class Pass {
 public:
  Pass() { pthread_rwlock_rdlock(&g_gate); }
  ~Pass() { pthread_rwlock_unlock(&g_gate); }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
};

void* allocate(size_t size) {
  void* memory = malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

extern "C" {
void* malloc(size_t size) noexcept {
  Pass pass;
  return __interceptor_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  Pass pass;
  return __interceptor_calloc(count, size);
}
void* realloc(void* old, size_t size) noexcept {
  Pass pass;
  return __interceptor_realloc(old, size);
}
void* reallocarray(void* old, size_t count, size_t size) noexcept {
  Pass pass;
  return __interceptor_reallocarray(old, count, size);
}
void free(void* memory) noexcept {
  Pass pass;
  __interceptor_free(memory);
}
void* memalign(size_t alignment, size_t size) noexcept {
  Pass pass;
  return __interceptor_memalign(alignment, size);
}
int posix_memalign(void** memory, size_t alignment, size_t size) noexcept {
  Pass pass;
  return __interceptor_posix_memalign(memory, alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  Pass pass;
  return __interceptor_aligned_alloc(alignment, size);
}
}

// C++ allocations take the same gate; new and delete then pair as malloc and free do.
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void operator delete(void* memory) noexcept { free(memory); }
void operator delete[](void* memory) noexcept { free(memory); }
void operator delete(void* memory, size_t) noexcept { free(memory); }
void operator delete[](void* memory, size_t) noexcept { free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { free(memory); }
#endif
