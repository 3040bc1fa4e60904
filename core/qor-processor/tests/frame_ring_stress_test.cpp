// The window store across two threads; built in the ThreadSanitizer tree as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/qor-processor/src/frame_ring.h"

namespace {

using Ring = qor_processor::ring::FrameRing<uint64_t>;

// The writer pushes a stream of sequence numbers 1, 2, 3, ... in chunks, publishes after every
// chunk and clears now and then. Every window the reader obtains must be exactly what one
// publication held: a run of consecutive numbers of the window's length, zeros after it, and
// never older than a window seen before. A torn window (a slot read while being filled) breaks
// the run or the zeros.
TEST(FrameRingStress, ReaderNeverSeesATornWindow) {
  constexpr size_t kWindow = 96;
  constexpr uint64_t kPublications = 20000;
  constexpr uint64_t kCheckpoint = 256;
  auto ring = Ring::create(kWindow);
  ASSERT_TRUE(ring);
  auto reader = ring->take_reader();
  ASSERT_TRUE(reader);

  std::atomic<bool> done{false};
  std::atomic<uint64_t> observed{0};
  std::thread writer([&] {
    std::vector<uint64_t> chunk;
    uint64_t next = 1;
    for (uint64_t p = 1; p <= kPublications; ++p) {
      chunk.resize(1 + p % 7);
      for (auto& v : chunk) v = next++;
      ring->push(chunk);
      if (p % 1000 == 0) {
        ring->clear();
      } else {
        ring->publish();
      }
      // Let the reader keep up now and then, so the two sides overlap however they are
      // scheduled.
      if (p % kCheckpoint == 0) {
        while (observed.load(std::memory_order_relaxed) < p / kCheckpoint)
          std::this_thread::yield();
      }
    }
    done.store(true, std::memory_order_release);
  });

  uint64_t newest = 0;
  uint64_t windows = 0;
  bool stop = false;
  while (!stop) {
    stop = done.load(std::memory_order_acquire);
    // Alternate the non-consuming read with the consuming take.
    const Ring::Window* w = windows % 2 == 0 ? reader->read() : reader->take();
    ++windows;
    if (w == nullptr) continue;
    ASSERT_EQ(w->values.size(), kWindow);
    ASSERT_LE(w->length, kWindow);
    for (size_t i = 1; i < w->length; ++i) {
      ASSERT_EQ(w->values[i], w->values[0] + i) << "torn window at " << i;
    }
    for (size_t i = w->length; i < kWindow; ++i) ASSERT_EQ(w->values[i], 0u) << "tail at " << i;
    if (w->length > 0) {
      const uint64_t last = w->values[w->length - 1];
      ASSERT_GE(last, newest) << "an older window after a newer one";
      newest = last;
    }
    observed.fetch_add(1, std::memory_order_relaxed);
  }
  writer.join();
  EXPECT_GT(newest, 0u);
}

}  // namespace
