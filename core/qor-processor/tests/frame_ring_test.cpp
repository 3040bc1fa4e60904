/*
 * Checks the window store from a single thread: pushed elements become visible to the reader only
 * as a whole window of fixed capacity W, oldest first, with zeros after the valid length. The
 * tests drive the ring as writer through push, then publish or clear, and look at the result
 * through the reader half taken from it. Expected windows come from hand-written tables and from a
 * simple queue model. Further tests cover lifetime of the two halves and the absence of
 * allocations and locks while writing.
 */
#include "core/qor-processor/src/frame_ring.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cpp/alloc_counter.h"

namespace {

using qor_processor::ring::FrameRing;
using Ring = FrameRing<uint32_t>;

// The window a reader obtains now (read does not consume, so the ring's reader can be asked
// again), as a full W-element vector plus its length.
struct Seen {
  // All W elements, including the zero tail, so a stale value past the length is caught too.
  std::vector<uint32_t> values;
  size_t length;
};

Seen read_window(Ring::Reader& reader) {
  const Ring::Window* w = reader.read();
  // No window is reported as the largest size_t, a length no real window can have, so it cannot be
  // mistaken for an empty window of length 0.
  if (w == nullptr) return {{}, std::numeric_limits<size_t>::max()};
  return {w->values, w->length};
}

TEST(FrameRingTest, ZeroCapacityIsRefused) {
  EXPECT_FALSE(Ring::create(0).has_value());
  // Half the range of size_t in 4-byte elements is more bytes than can be addressed; creation must
  // answer with an empty result instead of throwing.
  EXPECT_FALSE(Ring::create(std::numeric_limits<size_t>::max() / 2).has_value());
}

TEST(FrameRingTest, EmptyWindowAfterCreationAndAfterClear) {
  auto ring = Ring::create(4);
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->capacity(), 4u);
  EXPECT_EQ(ring->stored(), 0u);
  auto reader = ring->take_reader();
  ASSERT_TRUE(reader);
  EXPECT_FALSE(ring->take_reader()) << "the reader half is handed out once";
  // The empty window was published once: fresh middle slot 0, reader's front slot 1.
  EXPECT_EQ(reader->shared_state(), 0 | qor_sdk_telemetry::triple_buffer::kFreshBit);
  EXPECT_EQ(reader->front_index(), 1);

  Seen seen = read_window(*reader);
  EXPECT_EQ(seen.length, 0u);
  EXPECT_EQ(seen.values, (std::vector<uint32_t>{0, 0, 0, 0}));

  const std::vector<uint32_t> data = {1, 2, 3, 4, 5, 6};
  ring->push(data);
  ring->publish();
  seen = read_window(*reader);
  // Six elements go into a window of four: 1 and 2 are dropped, 3 to 6 remain.
  EXPECT_EQ(seen.length, 4u);
  EXPECT_EQ(seen.values, (std::vector<uint32_t>{3, 4, 5, 6}));

  // Clear in every slot position: the window is empty with all W values zero.
  for (int round = 0; round < 3; ++round) {
    ring->push(data);
    ring->publish();
    // No publish follows: clear has to make the empty window visible by itself, replacing the full
    // one published just before.
    ring->clear();
    EXPECT_EQ(ring->stored(), 0u);
    seen = read_window(*reader);
    EXPECT_EQ(seen.length, 0u) << "round " << round;
    EXPECT_EQ(seen.values, (std::vector<uint32_t>{0, 0, 0, 0})) << "round " << round;
  }
  // After a clear the ring restarts from nothing.
  ring->push(std::vector<uint32_t>{9});
  ring->publish();
  seen = read_window(*reader);
  EXPECT_EQ(seen.length, 1u);
  EXPECT_EQ(seen.values, (std::vector<uint32_t>{9, 0, 0, 0}));
}

struct PushCase {
  std::string name;
  size_t capacity;
  std::vector<std::vector<uint32_t>> pushes;  // each followed by a publish
  std::vector<uint32_t> expected_values;      // W values of the final window
  // The number of elements pushed, capped at the capacity.
  size_t expected_length;
};

class FrameRingPushes : public testing::TestWithParam<PushCase> {};

TEST_P(FrameRingPushes, WindowHoldsTheNewestOldestFirst) {
  const PushCase& c = GetParam();
  auto ring = Ring::create(c.capacity);
  ASSERT_TRUE(ring);
  auto reader = ring->take_reader();
  for (const auto& p : c.pushes) {
    ring->push(p);
    ring->publish();
  }
  // The first read comes after the last publish, so earlier windows are skipped and only the final
  // one is compared.
  const Seen seen = read_window(*reader);
  EXPECT_EQ(seen.values, c.expected_values);
  EXPECT_EQ(seen.length, c.expected_length);
}

// In overflow_across_wrap, 1 2 3 is followed by 4 5 6, leaving 3 4 5 6, and then 7 pushes out the
// 3.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameRingPushes,
    testing::Values(
        PushCase{"fewer_than_window", 5, {{1, 2}}, {1, 2, 0, 0, 0}, 2},
        PushCase{"fewer_in_pieces", 5, {{1}, {2, 3}}, {1, 2, 3, 0, 0}, 3},
        PushCase{"exactly_window", 3, {{1, 2, 3}}, {1, 2, 3}, 3},
        PushCase{"overflow_drops_oldest", 3, {{1, 2}, {3, 4}}, {2, 3, 4}, 3},
        PushCase{"overflow_across_wrap", 4, {{1, 2, 3}, {4, 5, 6}, {7}}, {4, 5, 6, 7}, 4},
        PushCase{"single_push_longer_than_window", 3, {{1, 2, 3, 4, 5, 6, 7}}, {5, 6, 7}, 3},
        PushCase{"long_push_over_stored", 3, {{1}, {2, 3, 4, 5}}, {3, 4, 5}, 3},
        PushCase{"empty_push", 3, {{1}, {}}, {1, 0, 0}, 1},
        PushCase{"window_of_one", 1, {{1}, {2, 3}, {4}}, {4}, 1}),
    [](const testing::TestParamInfo<PushCase>& info) { return info.param.name; });

// Random push lengths against a plain queue that keeps the newest W elements; positions wrap
// many times around twice the capacity.
TEST(FrameRingTest, RandomPushesMatchANewestWindowQueue) {
  // The fixed seed repeats the same push lengths on every run.
  std::mt19937 rng(7);
  for (size_t capacity : {1u, 2u, 5u, 16u}) {
    auto ring = Ring::create(capacity);
    ASSERT_TRUE(ring);
    auto reader = ring->take_reader();
    std::deque<uint32_t> model;
    // Numbering starts at 1 and never repeats, so a 0 can only be padding and a misplaced element
    // cannot match by chance.
    uint32_t next = 1;
    for (int step = 0; step < 300; ++step) {
      // Lengths run from 0 to 2W + 1, covering empty pushes as well as ones longer than the
      // window.
      std::vector<uint32_t> chunk(rng() % (2 * capacity + 2));
      for (auto& v : chunk) v = next++;
      ring->push(chunk);
      model.insert(model.end(), chunk.begin(), chunk.end());
      while (model.size() > capacity) model.pop_front();
      if (step % 17 == 16) {
        ring->clear();
        model.clear();
      } else {
        ring->publish();
      }
      std::vector<uint32_t> expected(model.begin(), model.end());
      expected.resize(capacity, 0);
      const Seen seen = read_window(*reader);
      ASSERT_EQ(seen.length, model.size()) << "capacity " << capacity << " step " << step;
      ASSERT_EQ(seen.values, expected) << "capacity " << capacity << " step " << step;
    }
  }
}

TEST(FrameRingTest, ComplexSpectrumWindow) {
  using C = std::complex<float>;
  auto ring = FrameRing<C>::create(3);
  ASSERT_TRUE(ring);
  auto reader = ring->take_reader();
  const std::vector<C> frame1 = {{1, -1}, {2, -2}};
  const std::vector<C> frame2 = {{3, -3}, {4, -4}};
  ring->push(frame1);
  ring->publish();
  ring->push(frame2);
  ring->publish();
  const auto* w = reader->read();
  ASSERT_NE(w, nullptr);
  // The window counts elements, not frames: four values into three slots drop only the first bin
  // of frame1.
  EXPECT_EQ(w->length, 3u);
  EXPECT_EQ(w->values, (std::vector<C>{{2, -2}, {3, -3}, {4, -4}}));
}

TEST(FrameRingTest, EitherSideMayBeReleasedFirst) {
  std::optional<Ring::Reader> reader;
  {
    auto ring = Ring::create(2);
    ASSERT_TRUE(ring);
    reader = ring->take_reader();
    ring->push(std::vector<uint32_t>{5, 6});
    ring->publish();
  }
  // The ring has been destroyed by now; the reader must still reach the last published window.
  const Seen seen = read_window(*reader);
  EXPECT_EQ(seen.values, (std::vector<uint32_t>{5, 6}));

  auto ring = Ring::create(2);
  ASSERT_TRUE(ring);
  // Destroys the reader at once; the writer calls below must still work with nobody to read.
  ring->take_reader().reset();
  ring->push(std::vector<uint32_t>{1, 2, 3});
  ring->publish();
  ring->clear();
}

TEST(FrameRingTest, PushPublishAndClearNeitherAllocateNorLock) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "allocation counting unavailable";
  auto ring = Ring::create(64);
  ASSERT_TRUE(ring);
  auto reader = ring->take_reader();
  const std::vector<uint32_t> chunk(24, 1);
  // Counting starts after the ring, reader and chunk exist, so their own allocations stay out of
  // it.
  qor_testing::CountingScope scope;
  for (int i = 0; i < 50; ++i) {
    // The third push of 24 brings the total to 72, past the 64 held, so dropping old elements is
    // measured as well.
    ring->push(chunk);
    ring->publish();
    if (i % 10 == 9) ring->clear();
  }
  EXPECT_EQ(scope.counts().allocations, 0u);
  EXPECT_EQ(scope.counts().locks, 0u);
}

}  // namespace
