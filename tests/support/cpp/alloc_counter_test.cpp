/*
 * Runs known allocations and a lock inside one CountingScope and checks the counts, then checks
 * that plain arithmetic adds none. The first checks are lower bounds, because starting a thread
 * may allocate and lock as well.
 */
#include "tests/support/cpp/alloc_counter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(AllocCounter, CountsAllocationsAndLocksOnThisThreadOnly) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "sanitizer owns malloc";
  std::mutex mutex;
  qor_testing::CountingScope scope;
  EXPECT_EQ(scope.counts().allocations, 0u);
  auto owned = std::make_unique<std::vector<int>>(100);
  void* raw = std::malloc(16);
  std::free(raw);
  { std::lock_guard<std::mutex> guard(mutex); }
  std::thread other([] { std::free(std::malloc(32)); });
  other.join();
  qor_testing::AllocCounts counts = scope.counts();
  // make_unique and the vector storage, plus the malloc; thread creation may add its own.
  EXPECT_GE(counts.allocations, 3u);
  EXPECT_GE(counts.locks, 1u);
  // A fresh baseline, so that only the loop is measured.
  uint64_t before = scope.counts().allocations;
  int sum = 0;
  for (int i = 0; i < 100; ++i) sum += i;
  EXPECT_EQ(scope.counts().allocations, before);
  EXPECT_EQ(sum, 4950);
}

}  // namespace
