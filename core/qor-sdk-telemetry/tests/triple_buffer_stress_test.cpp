// Two-thread runs of the triple buffer; built in the ThreadSanitizer tree as well.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "core/qor-sdk-telemetry/src/triple_buffer.h"

namespace {

using qor_sdk_telemetry::triple_buffer::TripleBuffer;

// The writer merges a contribution of 1 N times while the reader keeps taking; the values
// taken must add up to exactly N.
TEST(TripleBufferStress, MergedContributionsAddUpExactly) {
  constexpr uint64_t kN = 200000;
  constexpr uint64_t kCheckpoint = 1024;
  auto [w, r] = TripleBuffer<uint64_t>::create(0);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> takes{0};
  std::thread writer([&, w = std::move(w)]() mutable {
    for (uint64_t i = 1; i <= kN; ++i) {
      w.publish_merged(1, w.last() + 1);
      // Now and then let the reader catch up, so that takes really overlap the merges
      // however the two threads are scheduled.
      if (i % kCheckpoint == 0) {
        while (takes.load(std::memory_order_relaxed) < i / kCheckpoint) std::this_thread::yield();
      }
    }
    done.store(true, std::memory_order_release);
  });
  uint64_t sum = 0;
  while (!done.load(std::memory_order_acquire)) {
    if (const uint64_t* p = r.take()) {
      EXPECT_GE(*p, 1u);
      sum += *p;
      takes.fetch_add(1, std::memory_order_relaxed);
    }
  }
  writer.join();
  while (const uint64_t* p = r.take()) sum += *p;
  EXPECT_EQ(sum, kN);
  EXPECT_GE(takes.load(), kN / kCheckpoint);
}

// A record much larger than a word, each publication filled entirely with its sequence
// number: a reader that ever saw a slot while the writer filled it would find mixed values.
struct Record {
  std::array<uint64_t, 64> words{};
};

TEST(TripleBufferStress, ReadersNeverSeeTornOrOlderValues) {
  constexpr uint64_t kN = 50000;
  auto [w, r] = TripleBuffer<Record>::create(Record{});
  constexpr uint64_t kCheckpoint = 512;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> seen{0};
  std::thread writer([&, w = std::move(w)]() mutable {
    for (uint64_t seq = 1; seq <= kN; ++seq) {
      w.back().words.fill(seq);
      w.publish();
      if (seq % kCheckpoint == 0) {
        while (seen.load(std::memory_order_relaxed) < seq / kCheckpoint) std::this_thread::yield();
      }
    }
    done.store(true, std::memory_order_release);
  });
  uint64_t newest = 0;
  bool alternate = false;
  for (;;) {
    const bool finished = done.load(std::memory_order_acquire);
    alternate = !alternate;
    const Record* rec = alternate ? r.read() : r.take();
    if (rec) {
      const uint64_t seq = rec->words[0];
      for (uint64_t word : rec->words) ASSERT_EQ(word, seq) << "torn publication";
      ASSERT_GE(seq, newest) << "older publication after a newer one";
      newest = seq;
      seen.fetch_add(1, std::memory_order_relaxed);
    }
    if (finished && !rec) break;
  }
  writer.join();
  EXPECT_EQ(newest, kN);
}

}  // namespace
