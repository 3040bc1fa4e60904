#pragma once
// Counts heap allocations and lock calls made by the current thread, for tests of the
// real-time guarantee (an audio-thread call after initialisation allocates nothing and takes
// no lock). The test executable interposes malloc and friends and the pthread lock calls;
// only calls made on a thread while a CountingScope is open on it are counted.
//
// Under the sanitizer builds the sanitizer owns malloc, so counting is unavailable there and
// tests should GTEST_SKIP() when alloc_counting_available() is false.

#include <cstdint>

namespace qor_testing {

struct AllocCounts {
  uint64_t allocations = 0;  // malloc, calloc, realloc, aligned allocations, operator new
  uint64_t frees = 0;
  uint64_t locks = 0;  // mutex, rwlock, condition-variable and semaphore waits
};

bool alloc_counting_available();

class CountingScope {
 public:
  CountingScope();
  ~CountingScope();
  CountingScope(const CountingScope&) = delete;
  CountingScope& operator=(const CountingScope&) = delete;

  // Counts since the scope opened.
  AllocCounts counts() const;

 private:
  AllocCounts start_;
};

}  // namespace qor_testing
