/*
 * Replaces the process's allocation and lock functions with wrappers that count a call and then
 * forward it to the C library. Counts are kept per thread and grow only while a CountingScope is
 * open on that thread. A scope copies the running totals when it opens and reports the difference,
 * so nothing is ever reset. Sanitizer builds leave out the wrappers, and alloc_counting_available
 * tells tests so.
 */
#include "tests/support/cpp/alloc_counter.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {
// Trivial thread-locals only: malloc can run before any dynamic initialisation.
thread_local int t_depth = 0;
thread_local qor_testing::AllocCounts t_counts;

inline void count_alloc() {
  if (t_depth > 0) ++t_counts.allocations;
}
inline void count_free() {
  if (t_depth > 0) ++t_counts.frees;
}
inline void count_lock() {
  if (t_depth > 0) ++t_counts.locks;
}
}  // namespace

namespace qor_testing {

bool alloc_counting_available() {
#if defined(QOR_SANITIZED)
  return false;
#else
  return true;
#endif
}

// The depth is a counter and not a flag so that scopes can nest: closing an inner one leaves the
// outer one counting, and the outer one includes the inner one's calls. A scope must be closed on
// the thread that opened it.
CountingScope::CountingScope() : start_(t_counts) { ++t_depth; }
CountingScope::~CountingScope() { --t_depth; }

AllocCounts CountingScope::counts() const {
  // With 5 allocations at opening and 8 now, the result is 3.
  return {t_counts.allocations - start_.allocations, t_counts.frees - start_.frees,
          t_counts.locks - start_.locks};
}

}  // namespace qor_testing

#if !defined(QOR_SANITIZED)

extern "C" {
// The C library's own entry points are called directly. Looking up the real malloc with dlsym
// could allocate and so come back into the wrapper.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);

__attribute__((visibility("default"))) void* malloc(size_t size) {
  count_alloc();
  return __libc_malloc(size);
}
__attribute__((visibility("default"))) void* calloc(size_t n, size_t size) {
  count_alloc();
  return __libc_calloc(n, size);
}
// Counted as one allocation and no free, even when the block moves or shrinks.
__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
  count_alloc();
  return __libc_realloc(p, size);
}
__attribute__((visibility("default"))) void free(void* p) {
  // Freeing null releases nothing, so it is not counted.
  if (p != nullptr) count_free();
  __libc_free(p);
}
__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
  count_alloc();
  return __libc_memalign(alignment, size);
}
__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
  count_alloc();
  return __libc_memalign(alignment, size);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment,
                                                          size_t size) {
  count_alloc();
  // The alignment must be a multiple of the pointer size and have a single bit set. With 8-byte
  // pointers, 24 passes the first test but fails the second, as 24 & 23 is 16.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"

namespace {
template <typename Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

// The real function is looked up on the first call and kept. Threads that race here find the same
// address, so storing it twice does no harm. The call is counted before it is forwarded, so a
// trylock that fails counts too.
#define QOR_INTERPOSE_LOCK(ret, name, params, args)                   \
  extern "C" __attribute__((visibility("default"))) ret name params { \
    using Fn = ret(*) params;                                         \
    static std::atomic<Fn> real{nullptr};                             \
    Fn fn = real.load(std::memory_order_acquire);                     \
    if (fn == nullptr) {                                              \
      fn = next_symbol<Fn>(#name);                                    \
      real.store(fn, std::memory_order_release);                      \
    }                                                                 \
    count_lock();                                                     \
    return fn args;                                                   \
  }

QOR_INTERPOSE_LOCK(int, pthread_mutex_lock, (pthread_mutex_t * m), (m))
QOR_INTERPOSE_LOCK(int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
QOR_INTERPOSE_LOCK(int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
QOR_INTERPOSE_LOCK(int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
QOR_INTERPOSE_LOCK(int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
QOR_INTERPOSE_LOCK(int, sem_wait, (sem_t * s), (s))

#endif  // !QOR_SANITIZED
